// The zenq sm2, sm3 and sm4 commands against files made by the openssl
// command.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "sm_test_util.h"

namespace fs = std::filesystem;

namespace {

// The status stays -1 when the shell could not be started or was itself ended by a signal, so it
// differs from every real exit status.
struct Result {
  int status = -1;
  std::string out;  // standard output and standard error together
};

// Runs a shell command in the fixture's folder.
Result run(const fs::path& dir, const std::string& command) {
  // The braces make 2>&1 cover the whole command list, and && keeps the command from running
  // elsewhere when cd fails. Redirections inside the command are applied later than this one, so a
  // command ending in "> /dev/null" still has its standard error captured.
  const std::string full = "cd '" + dir.string() + "' && { " + command + " ; } 2>&1";
  Result r;
  FILE* p = popen(full.c_str(), "r");
  if (p == nullptr) return r;
  // Appending by count keeps zero bytes, which binary output such as a decrypted message can hold.
  // Reading to the end before pclose lets the command finish writing.
  char buf[4096];
  std::size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, n);
  const int st = pclose(p);
  // This is the shell's exit status, hence that of the last command run; for a pipeline it is the
  // status of the last stage.
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return r;
}

// A file that cannot be opened reads as an empty string, with no error raised.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// An existing file is truncated. The temporary stream is destroyed at the end of the statement, so
// the data is flushed and the file closed before a later command opens it.
void write_file(const fs::path& path, const std::string& data) {
  std::ofstream(path, std::ios::binary) << data;
}

// Counts newline characters, so a last line without one is not counted: "a\nb" gives 1.
int lines(const std::string& s) {
  int n = 0;
  for (char c : s) n += c == '\n';
  return n;
}

// The keys, certificates, message and signature are made once and shared by the tests through one
// folder. Whatever else a test reads it makes itself, so it does not depend on another test having
// run first.
class ZenqSmCommands : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    zenq_ = std::string(ZENQ_BINARY_DIR) + "/zenq";
    // The process id keeps test processes that run at the same time out of each other's folders.
    dir_ = fs::temp_directory_path() / ("zenq-sm-cli-" + std::to_string(getpid()));
    fs::create_directories(dir_);
    smtest::Random rnd(101);
    // 3000 is 187 * 16 + 8, so SM4 encryption has to pad the message, and the message itself can
    // never pass as whole SM4 blocks. The failing decryption cases rely on that.
    const smtest::Bytes msg = rnd.bytes(3000);
    write_file(dir_ / "msg.bin", std::string(msg.begin(), msg.end()));
    const smtest::Bytes key16 = rnd.bytes(16);
    write_file(dir_ / "key16.bin", std::string(key16.begin(), key16.end()));
    // The && chain stops at the first failing step and returns its status. The signer's identity
    // goes into the hash that SM2 signs, so msg.sig verifies only under the same distid; the zenq
    // command lines below pass none. The RSA certificate serves the wrong-key-type cases, and
    // -nodes avoids a passphrase prompt.
    const Result made = run(dir_,
        "openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:SM2 -out sm2.key &&"
        " openssl req -new -x509 -key sm2.key -subj /CN=zenq-sm -sm3"
        "   -sigopt distid:1234567812345678 -days 2 -out sm2.pem &&"
        " openssl x509 -in sm2.pem -outform DER -out sm2.der &&"
        " openssl dgst -sm3 -sign sm2.key -sigopt distid:1234567812345678 -out msg.sig msg.bin &&"
        " openssl req -new -x509 -newkey rsa:2048 -nodes -keyout rsa.key -subj /CN=rsa"
        "   -days 2 -out rsa.pem");
    ASSERT_EQ(made.status, 0) << made.out;
  }
  static void TearDownTestSuite() {
    // With an error code, a failed removal does not throw out of the teardown.
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  // Only the program's path is quoted. The shell still splits the arguments and acts on
  // redirections in them.
  Result zenq(const std::string& args) { return run(dir_, "'" + zenq_ + "' " + args); }

  // Static because the suite setup runs without a fixture object, and each test gets a new one.
  static std::string zenq_;
  static fs::path dir_;
};

std::string ZenqSmCommands::zenq_;
fs::path ZenqSmCommands::dir_;

}  // namespace

TEST_F(ZenqSmCommands, Sm3OfFileAndStandardInputMatchesOpenSsl) {
  // The -r form prints the digest first, then the file name; cut keeps the digest and its newline,
  // so the comparison covers zenq's line ending too.
  const Result expected = run(dir_, "openssl dgst -sm3 -r msg.bin | cut -d' ' -f1");
  ASSERT_EQ(expected.status, 0);
  EXPECT_EQ(zenq("sm3 msg.bin").out, expected.out);
  EXPECT_EQ(run(dir_, "'" + zenq_ + "' sm3 < msg.bin").out, expected.out);
  // printf adds no newline, so exactly three bytes are hashed. The expected value is the
  // well-known SM3 digest of "abc".
  EXPECT_EQ(run(dir_, "printf abc | '" + zenq_ + "' sm3").out,
            "66c7f0f462eeedd9d1f2d46bdc10e4e24167c4875cf2f7a2297da02b8f4ba8e0\n");
}

TEST_F(ZenqSmCommands, Sm4InteroperatesWithOpenSslEnc) {
  const std::string key = "0123456789abcdeffedcba9876543210";
  ASSERT_EQ(zenq("sm4 encrypt --key " + key + " --in msg.bin --out msg.sm4").status, 0);
  ASSERT_EQ(run(dir_, "openssl enc -d -sm4-ecb -K " + key + " -in msg.sm4 -out msg.back").status, 0);
  EXPECT_EQ(read_file(dir_ / "msg.back"), read_file(dir_ / "msg.bin"));
  // ECB uses no random value, so both programs must give the same ciphertext, padding included.
  ASSERT_EQ(run(dir_, "openssl enc -e -sm4-ecb -K " + key + " -in msg.bin -out msg.ossl").status, 0);
  EXPECT_EQ(read_file(dir_ / "msg.ossl"), read_file(dir_ / "msg.sm4"));
  const Result piped = run(dir_, "'" + zenq_ + "' sm4 decrypt --key " + key + " < msg.ossl");
  EXPECT_EQ(piped.status, 0);
  // Standard error is captured together with standard output, so equality also shows that nothing
  // was printed beside the plaintext.
  EXPECT_EQ(piped.out, read_file(dir_ / "msg.bin"));
}

TEST_F(ZenqSmCommands, Sm2VerifiesOpenSslSignaturesOfPemAndDerCertificates) {
  for (const char* cert : {"sm2.pem", "sm2.der"}) {
    const Result ok = zenq(std::string("sm2 verify --cert ") + cert + " --sig msg.sig --in msg.bin");
    EXPECT_EQ(ok.status, 0) << cert << ": " << ok.out;
  }
  // The same signature in the system's 70-byte form (when r and s are 32 bytes).
  const Result fixed = run(dir_,
      "openssl asn1parse -inform DER -in msg.sig | awk -F: '/INTEGER/{print $NF}'");
  // awk prints what follows the last colon of each INTEGER line, giving r on the first line and s
  // on the second.
  ASSERT_EQ(fixed.status, 0);
  std::string r = fixed.out.substr(0, fixed.out.find('\n'));
  std::string s = fixed.out.substr(fixed.out.find('\n') + 1);
  s = s.substr(0, s.find('\n'));
  while (r.size() < 64) r = "0" + r;
  while (s.size() < 64) s = "0" + s;
  // 0x30 0x44 opens a sequence of 68 bytes, which is two integers of 2 + 32 bytes; 0x02 0x20 opens
  // each integer. That makes 70 bytes in all. Strict DER would put a zero byte before a value
  // whose top bit is set and drop needless leading zeros; here both values are always 32 bytes,
  // padded on the left with zeros.
  const smtest::Bytes form = smtest::from_hex("30440220" + r + "0220" + s);
  write_file(dir_ / "msg.sig70", std::string(form.begin(), form.end()));
  EXPECT_EQ(zenq("sm2 verify --cert sm2.pem --sig msg.sig70 --in msg.bin").status, 0);

  std::string altered = read_file(dir_ / "msg.bin");
  // One flipped message bit leaves certificate and signature well formed, so the result must be
  // status 1, not the status of an input error.
  altered[100] ^= 1;
  write_file(dir_ / "altered.bin", altered);
  const Result bad = zenq("sm2 verify --cert sm2.pem --sig msg.sig --in altered.bin");
  EXPECT_EQ(bad.status, 1) << bad.out;
}

TEST_F(ZenqSmCommands, Sm2EncryptsForOpenSslToDecrypt) {
  // The key derivation yields 32 bytes per SM3 call: 16 bytes need one block, 3000 bytes need 94.
  // SM2 encryption is randomised, so the test decrypts the ciphertext instead of comparing it.
  for (const char* in : {"key16.bin", "msg.bin"}) {
    ASSERT_EQ(zenq(std::string("sm2 encrypt --cert sm2.pem --in ") + in + " --out ct.der").status, 0);
    const Result opened = run(dir_, "openssl pkeyutl -decrypt -inkey sm2.key -in ct.der");
    EXPECT_EQ(opened.status, 0) << in;
    EXPECT_EQ(opened.out, read_file(dir_ / in)) << in;
  }
  const Result piped = run(dir_, "'" + zenq_ + "' sm2 encrypt --cert sm2.der < key16.bin |"
                                 " openssl pkeyutl -decrypt -inkey sm2.key");
  EXPECT_EQ(piped.status, 0);
  EXPECT_EQ(piped.out, read_file(dir_ / "key16.bin"));
}

TEST_F(ZenqSmCommands, BadInputGivesOneLineAndNonZeroExit) {
  const char* cases[] = {
      "sm3 no-such-file",
      "sm3 a b",
      "sm4 encrypt --key 0123 --in msg.bin",
      "sm4 encrypt --key zz23456789abcdeffedcba9876543210 --in msg.bin",
      "sm4 encrypt --in msg.bin",
      "sm4 scramble --key 0123456789abcdeffedcba9876543210",
      "sm4 decrypt --key 0123456789abcdeffedcba9876543210 --in msg.bin",
      "sm4 encrypt --key 0123456789abcdeffedcba9876543210 --in msg.bin --bogus 1",
      "sm2 verify --cert rsa.pem --sig msg.sig --in msg.bin",
      "sm2 verify --cert msg.bin --sig msg.sig --in msg.bin",
      "sm2 verify --cert sm2.pem --sig msg.bin --in msg.bin",
      "sm2 verify --cert sm2.pem --in msg.bin",
      "sm2 verify --cert missing.pem --sig msg.sig --in msg.bin",
      "sm2 encrypt --cert rsa.pem --in key16.bin",
      "sm2 encrypt --in key16.bin",
      "sm2 sign --cert sm2.pem",
      "sm2",
  };
  for (const char* args : cases) {
    // Dropping standard output leaves only standard error in r.out, so the line count below
    // measures the error message alone.
    const Result r = zenq(std::string(args) + " > /dev/null");
    EXPECT_NE(r.status, 0) << args;
    EXPECT_NE(r.status, 1) << args << " (1 is kept for a signature that does not verify)";
    EXPECT_EQ(lines(r.out), 1) << args << ": " << r.out;
  }
}

TEST_F(ZenqSmCommands, OutputToAPipeOrDeviceIsWrittenThroughNotReplaced) {
  // --out naming a named pipe (as it could name /dev/null or a terminal)
  // writes into it; the pipe stays a pipe, not a regular file put in its
  // place (which, for a device, would replace the device itself).
  const std::string key = "0123456789abcdeffedcba9876543210";
  const std::string commands[] = {
      "sm4 encrypt --key " + key + " --in msg.bin --out out.fifo",
      "sm4 decrypt --key " + key + " --in msg.sm4 --out out.fifo",
      "sm2 encrypt --cert sm2.pem --in key16.bin --out out.fifo",
  };
  // Written to a regular file first, this is both the input of the decrypt case and the expected
  // output of the encrypt case.
  ASSERT_EQ(zenq("sm4 encrypt --key " + key + " --in msg.bin --out msg.sm4").status, 0);
  for (const std::string& args : commands) {
    // Opening a pipe for writing waits for a reader, so cat starts first in the background. The
    // timeouts end both sides if they never meet, for instance if the pipe was replaced. The
    // status is saved in s before wait and test overwrite $?, and wait makes sure got.bin is
    // complete.
    const Result r = run(dir_, "rm -f out.fifo got.bin && mkfifo out.fifo && { timeout 20 cat out.fifo > got.bin & }"
                               " && timeout 20 '" + zenq_ + "' " + args + "; s=$?; wait; test -p out.fifo || echo "
                               "'not a pipe any more'; exit $s");
    EXPECT_EQ(r.status, 0) << args << ": " << r.out;
    EXPECT_EQ(r.out, "") << args;
    const std::string got = read_file(dir_ / "got.bin");
    if (args.starts_with("sm4 encrypt")) {
      EXPECT_EQ(got, read_file(dir_ / "msg.sm4")) << args;
    } else if (args.starts_with("sm4 decrypt")) {
      EXPECT_EQ(got, read_file(dir_ / "msg.bin")) << args;
    } else {
      write_file(dir_ / "got.der", got);
      EXPECT_EQ(run(dir_, "openssl pkeyutl -decrypt -inkey sm2.key -in got.der").out, read_file(dir_ / "key16.bin"));
    }
  }
  fs::remove(dir_ / "out.fifo");
}

TEST_F(ZenqSmCommands, FailedDecryptionLeavesTheOutputFileAlone) {
  write_file(dir_ / "keep.txt", "earlier content");
  const Result r =
      zenq("sm4 decrypt --key 0123456789abcdeffedcba9876543210 --in msg.bin --out keep.txt");
  EXPECT_NE(r.status, 0);
  EXPECT_EQ(read_file(dir_ / "keep.txt"), "earlier content");
  // Counts names that begin with "keep.txt.", such as a temporary file beside the target. The
  // final dot leaves keep.txt itself out.
  int leftovers = 0;
  for (const auto& e : fs::directory_iterator(dir_))
    leftovers += e.path().filename().string().rfind("keep.txt.", 0) == 0;
  EXPECT_EQ(leftovers, 0);
}

namespace {

// The sanitizer build reserves far more address space than any limit here.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kAddressLimitsWork = false;
#else
constexpr bool kAddressLimitsWork = true;
#endif

// A command line run with its address space limited to the given MiB.
std::string limited(int mib, const std::string& command) {
  // ulimit -v counts in KiB, so 24 MiB becomes 24576. exec puts the command in place of the
  // limited shell, whose status is then the command's own. The command sits inside single quotes,
  // so callers quote paths with double quotes.
  return "sh -c 'ulimit -v " + std::to_string(mib * 1024) + " && exec " + command + "'";
}

}  // namespace

TEST_F(ZenqSmCommands, Sm3AndSm4StreamInputsLargerThanTheirMemoryLimit) {
  if (!kAddressLimitsWork) GTEST_SKIP() << "address-space limits do not apply under the sanitizers";
  // 40 MiB of input against 24 MiB of address space: only a streamed
  // command gets through. The file is sparse, so making it costs nothing.
  std::ofstream(dir_ / "big.bin").close();
  fs::resize_file(dir_ / "big.bin", 40u << 20);
  const std::string key = "0123456789abcdeffedcba9876543210";
  const Result digest = run(dir_, limited(24, "\"" + zenq_ + "\" sm3 big.bin"));
  EXPECT_EQ(digest.status, 0) << digest.out;
  EXPECT_EQ(digest.out, run(dir_, "openssl dgst -sm3 -r big.bin | cut -d' ' -f1").out);

  const Result enc = run(dir_, limited(24, "\"" + zenq_ + "\" sm4 encrypt --key " + key + " --in big.bin --out big.sm4"));
  EXPECT_EQ(enc.status, 0) << enc.out;
  // Comparing digests avoids loading two 40 MiB ciphertexts into the test.
  EXPECT_EQ(run(dir_, "openssl dgst -sm3 -r big.sm4 | cut -d' ' -f1").out,
            run(dir_, "openssl enc -e -sm4-ecb -K " + key + " -in big.bin | openssl dgst -sm3 -r | cut -d' ' -f1").out);
  // cmp runs outside the limit and supplies the pipeline's status: it fails on a differing byte
  // and also when the decrypted stream ends early.
  const Result dec = run(dir_, limited(24, "\"" + zenq_ + "\" sm4 decrypt --key " + key + " < big.sm4") +
                                   " | cmp - big.bin");
  EXPECT_EQ(dec.status, 0) << dec.out;
  fs::remove(dir_ / "big.sm4");
  fs::remove(dir_ / "big.bin");
}

TEST_F(ZenqSmCommands, AllocationFailureIsOneLineAndAFailureNotAnAbort) {
  if (!kAddressLimitsWork) GTEST_SKIP() << "address-space limits do not apply under the sanitizers";
  // SM2 encryption holds its whole input: 40 MiB cannot fit in 24.
  std::ofstream(dir_ / "big.bin").close();
  fs::resize_file(dir_ / "big.bin", 40u << 20);
  const Result r = run(dir_, limited(24, "\"" + zenq_ + "\" sm2 encrypt --cert sm2.pem --in big.bin --out big.ct"));
  fs::remove(dir_ / "big.bin");
  EXPECT_EQ(r.status, 2) << r.out;
  EXPECT_EQ(r.out, "zenq sm2: out of memory\n");
  EXPECT_FALSE(fs::exists(dir_ / "big.ct"));
}

TEST_F(ZenqSmCommands, OutputThatCannotBeWrittenFailsTheCommand) {
  const std::string key = "0123456789abcdeffedcba9876543210";
  ASSERT_EQ(zenq("sm4 encrypt --key " + key + " --in msg.bin --out msg.enc").status, 0);
  write_file(dir_ / "print.js", "print('hello');\n");
  // The sm commands give 2 here because 1 means a signature that does not verify; run and version
  // give 1.
  struct Case {
    const char* args;
    int status;
  };
  const Case cases[] = {
      {"sm3 msg.bin", 2},
      {"sm4 encrypt --in msg.bin --key 0123456789abcdeffedcba9876543210", 2},
      {"sm4 decrypt --in msg.enc --key 0123456789abcdeffedcba9876543210", 2},
      {"sm2 verify --cert sm2.pem --sig msg.sig --in msg.bin", 2},
      {"sm2 encrypt --cert sm2.pem --in key16.bin", 2},
      {"run print.js --no-register", 1},
      {"version", 1},
  };
  // A closed standard output, a file that cannot grow, and the full device
  // where the system has one.
  std::vector<std::string> sinks = {">&-", "> out.txt"};
  if (run(dir_, "test -c /dev/full").status == 0) sinks.push_back("> /dev/full");
  for (const Case& c : cases) {
    for (const std::string& sink : sinks) {
      // With a file size limit of 0 the first write raises SIGXFSZ, which by default kills the
      // process. An ignored signal stays ignored across exec, so the write fails with an error
      // instead and the command can report it.
      const std::string limit = sink == "> out.txt" ? "trap '' XFSZ; ulimit -f 0; " : "";
      // The parentheses confine the limit and the redirection to a subshell. Standard error still
      // goes to the captured pipe, which the file size limit does not affect.
      const Result r = run(dir_, "(" + limit + "exec '" + zenq_ + "' " + c.args + " " + sink + ")");
      EXPECT_EQ(r.status, c.status) << c.args << " " << sink << ": " << r.out;
      EXPECT_EQ(lines(r.out), 1) << c.args << " " << sink << ": " << r.out;
      EXPECT_NE(r.out.find("standard output"), std::string::npos) << c.args << " " << sink << ": " << r.out;
    }
  }
  fs::remove(dir_ / "out.txt");
}

// Opening descriptor 3 waits until the command opens the pipe for reading. The shell then keeps it
// open, so after 3000 bytes the command sees no end of input and cannot finish before the kill.
// Signal 9 cannot be caught, so no cleanup code can run.
TEST_F(ZenqSmCommands, KilledSm4LeavesNoFileBehind) {
  // A folder of its own lets ls -A, which shows hidden names too, list just what this run left.
  const fs::path sub = dir_ / "killed";
  fs::create_directories(sub);
  // The command has made its output file before it opens its input, so
  // once the pipe is open it is killed in the middle of its work.
  const Result r = run(sub,
      "mkfifo in.fifo && { '" + zenq_ + "' sm4 encrypt --key 0123456789abcdeffedcba9876543210"
      " --in in.fifo --out out.sm4 & pid=$!; exec 3>in.fifo; cat ../msg.bin >&3;"
      " kill -9 $pid; wait $pid; exec 3>&-; rm in.fifo; echo files:; ls -A; }");
  // The shell may say how the command ended; then come the folder's files.
  EXPECT_EQ(r.out.substr(r.out.find("files:\n")), "files:\n");
  fs::remove_all(sub);
}
