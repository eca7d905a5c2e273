// zenq key end to end: the built command against private profiles and a
// token folder, its keys then used in this process through the providers
// and checked with OpenSSL.
#include <openssl/pem.h>

#include <sstream>

#include "csp_fixture.h"
#include "run_command.h"

namespace csp_test {
namespace {

using run_command::Outcome;
using run_command::zenq;

std::size_t line_count(const std::string& s) { return static_cast<std::size_t>(std::count(s.begin(), s.end(), '\n')); }

const std::string kRsa = "Microsoft Enhanced Cryptographic Provider v1.0";
const std::string kStrongName = "Microsoft Strong Cryptographic Provider";
const std::string kSm2 = "Velmocorp Cryptographic Service Provider v1.0.0";
const std::string kToken = "CIDC Cryptographic Service Provider v3.0.0";

class KeyCommand : public CspTest {
 protected:
  void SetUp() override {
    CspTest::SetUp();
    ASSERT_TRUE(std::filesystem::exists(std::string(ZENQ_BINARY_DIR) + "/zenq")) << "build the zenq command first";
  }

  std::string write_key(const std::string& name, EVP_PKEY* key, const EVP_CIPHER* cipher = nullptr) {
    std::string path = dir_.path() + "/" + name;
    std::FILE* f = std::fopen(path.c_str(), "w");
    EXPECT_TRUE(f);
    char pass[] = "secret";
    EXPECT_EQ(PEM_write_PrivateKey(f, key, cipher, nullptr, 0, nullptr, cipher ? pass : nullptr), 1);
    std::fclose(f);
    return path;
  }

  Key public_pem(const std::string& text) {
    BIO* b = BIO_new_mem_buf(text.data(), static_cast<int>(text.size()));
    EVP_PKEY* k = PEM_read_bio_PUBKEY(b, nullptr, nullptr, nullptr);
    BIO_free(b);
    return Key(k, store_test::PkeyFree());
  }

  // Signs in this process with the container's key (SM2: over Z || M) and
  // checks the result with OpenSSL and the exported public key.
  bool signs(const std::string& provider, const char16_t* wprov, const char16_t* container, DWORD flags, DWORD spec,
             EVP_PKEY* pub) {
    Prov p;
    if (!CryptAcquireContextW(p.out(), container, wprov, PROV_RSA_FULL, flags)) return false;
    bool sm2 = provider != kRsa && provider != kStrongName;
    ALG_ID alg = provider == kToken ? CIDC_CALG_SM3 : sm2 ? CALG_SM3 : CALG_SHA1;
    Bytes msg = bytes_of("signed through a container the command made");
    Bytes data = msg;
    if (sm2) {
      Bytes z = sm2_z(pub);
      data = concat({&z, &msg});
    }
    HashH h;
    DWORD len = 512;
    Bytes sig(len);
    if (!CryptCreateHash(p.get(), alg, 0, 0, h.out()) ||
        !CryptHashData(h.get(), data.data(), static_cast<DWORD>(data.size()), 0) ||
        !CryptSignHashW(h.get(), spec, nullptr, 0, sig.data(), &len))
      return false;
    sig.resize(len);
    if (sm2) return openssl_sm2_verify(pub, msg, der_of_raw_sig(sig));
    std::reverse(sig.begin(), sig.end());
    EVP_MD_CTX* md = EVP_MD_CTX_new();
    bool ok = EVP_DigestVerifyInit(md, nullptr, EVP_sha1(), nullptr, pub) == 1 &&
              EVP_DigestVerify(md, sig.data(), sig.size(), msg.data(), msg.size()) == 1;
    EVP_MD_CTX_free(md);
    return ok;
  }
};

TEST_F(KeyCommand, CreateExportPublicAndSign) {
  Outcome r = zenq({"key", "create", "--provider", kRsa, "--container", "rsa-made", "--keyspec", "2"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, kRsa + "\trsa-made\t2\trsa\t2048\tnon-exportable\t" + kRsa + "\n");
  r = zenq({"key", "export-public", "--provider", kRsa, "--container", "rsa-made", "--keyspec", "2"});
  ASSERT_EQ(r.status, 0) << r.err;
  Key rsa_pub = public_pem(r.out);
  ASSERT_TRUE(rsa_pub);
  EXPECT_TRUE(signs(kRsa, kEnhanced, u"rsa-made", 0, AT_SIGNATURE, rsa_pub.get()));

  r = zenq({"key", "create", "--provider", kSm2, "--container", "sm2-made", "--keyspec", "1", "--exportable"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, kSm2 + "\tsm2-made\t1\tsm2\t256\texportable\t" + kSm2 + "\n");
  r = zenq({"key", "export-public", "--provider", kSm2, "--container", "sm2-made", "--keyspec", "1"});
  Key sm2_pub = public_pem(r.out);
  ASSERT_TRUE(sm2_pub) << r.err;
  EXPECT_TRUE(signs(kSm2, kVelmo, u"sm2-made", 0, AT_KEYEXCHANGE, sm2_pub.get()));

  r = zenq({"key", "create", "--provider", kToken, "--container", "card", "--keyspec", "2"});
  ASSERT_EQ(r.status, 0) << r.err;
  r = zenq({"key", "export-public", "--provider", kToken, "--container", "card", "--keyspec", "2"});
  Key token_pub = public_pem(r.out);
  ASSERT_TRUE(token_pub) << r.err;
  EXPECT_TRUE(signs(kToken, kCidc, u"card", CIDC_OPEN_KEYSET, AT_SIGNATURE, token_pub.get()));

  // Not exportable unless asked.
  Prov p;
  ASSERT_TRUE(CryptAcquireContextW(p.out(), u"rsa-made", kEnhanced, PROV_RSA_FULL, 0));
  KeyH k;
  ASSERT_TRUE(CryptGetUserKey(p.get(), AT_SIGNATURE, k.out()));
  DWORD len = 0;
  EXPECT_FALSE(CryptExportKey(k.get(), 0, PRIVATEKEYBLOB, 0, nullptr, &len));
  EXPECT_EQ(GetLastError(), NTE_BAD_KEY_STATE);

  // The RSA containers are listed once, under the type's default provider,
  // each key with the provider it was made in.
  r = zenq({"key", "list"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, kStrongName + "\trsa-made\t2\trsa\t2048\tnon-exportable\t" + kRsa + "\n" + kSm2 +
                       "\tsm2-made\t1\tsm2\t256\texportable\t" + kSm2 + "\n" + kToken +
                       "\tcard\t2\tsm2\t256\tnon-exportable\t" + kToken + "\n");
  EXPECT_EQ(r.err, "");
}

// A key made or deleted whose output cannot be written stays made or
// deleted, and one line says exactly that.
TEST_F(KeyCommand, ChangeKeptWhenStandardOutputCannotBeWritten) {
  const std::string reason = ", but standard output could not be written: Bad file descriptor\n";
  Outcome r = run_command::zenq_without_stdout(
      {"key", "create", "--provider", kRsa, "--container", "quiet", "--keyspec", "2"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "zenq key: created quiet in " + kRsa + reason);
  r = zenq({"key", "export-public", "--provider", kRsa, "--container", "quiet", "--keyspec", "2"});
  EXPECT_EQ(r.status, 0) << r.err;

  r = run_command::zenq_without_stdout({"key", "delete", "--provider", kRsa, "--container", "quiet"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "zenq key: deleted quiet from " + kRsa + reason);
  r = zenq({"key", "export-public", "--provider", kRsa, "--container", "quiet", "--keyspec", "2"});
  EXPECT_EQ(r.status, 1);
}

TEST_F(KeyCommand, ImportedKeysAreTheFilesKeys) {
  Key sm2 = store_test::shared_key("sm2");
  Key rsa = store_test::shared_key("rsa");
  std::string sm2_file = write_key("sm2.pem", sm2.get());
  std::string rsa_file = write_key("rsa.pem", rsa.get());
  struct Case {
    std::string provider;
    const char16_t* wprov;
    std::string keyspec;
    std::string file;
    EVP_PKEY* key;
    DWORD open_flags;
  };
  const Case cases[] = {
      {kSm2, kVelmo, "2", sm2_file, sm2.get(), 0},
      {kSm2, kVelmo, "1", sm2_file, sm2.get(), 0},  // the same container's other key
      {kToken, kCidc, "1", sm2_file, sm2.get(), CIDC_OPEN_KEYSET},
      {kRsa, kEnhanced, "1", rsa_file, rsa.get(), 0},
  };
  for (const auto& c : cases) {
    Outcome r = zenq({"key", "import", "--provider", c.provider, "--container", "imported", "--keyspec", c.keyspec,
                      c.file});
    ASSERT_EQ(r.status, 0) << c.provider << ": " << r.err;
    EXPECT_EQ(line_count(r.out), 1u) << r.out;
    r = zenq({"key", "export-public", "--provider", c.provider, "--container", "imported", "--keyspec", c.keyspec});
    ASSERT_EQ(r.status, 0) << r.err;
    Key pub = public_pem(r.out);
    ASSERT_TRUE(pub);
    EXPECT_EQ(EVP_PKEY_eq(pub.get(), c.key), 1) << c.provider;
    EXPECT_TRUE(signs(c.provider, c.wprov, u"imported", c.open_flags, c.keyspec == "1" ? AT_KEYEXCHANGE : AT_SIGNATURE,
                      c.key))
        << c.provider;
  }
  // The file's private scalar is nowhere in the profile.
  Bytes d = bn_bytes(sm2.get(), OSSL_PKEY_PARAM_PRIV_KEY, 32);
  EXPECT_FALSE(contains(folder_bytes(user_home_), d));
  EXPECT_FALSE(contains(folder_bytes(token_dir_), d));

  Outcome r = zenq({"key", "delete", "--provider", kSm2, "--container", "imported"});
  EXPECT_EQ(r.status, 0) << r.err;
  r = zenq({"key", "list", "--provider", kSm2});
  EXPECT_EQ(r.out, "");
}

TEST_F(KeyCommand, BadInputIsOneLineAndLeavesNothing) {
  Key sm2 = store_test::shared_key("sm2");
  std::string sm2_file = write_key("sm2.pem", sm2.get());
  std::string rsa_file = write_key("rsa.pem", store_test::shared_key("rsa").get());
  std::string locked = write_key("locked.pem", sm2.get(), EVP_aes_256_cbc());
  std::string junk = dir_.path() + "/junk.pem";
  std::ofstream(junk) << "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n";
  ASSERT_EQ(zenq({"key", "create", "--provider", kSm2, "--container", "taken", "--keyspec", "2"}).status, 0);
  std::string before = zenq({"key", "list"}).out;

  struct Case {
    const char* what;
    std::vector<std::string> args;
  };
  const std::vector<Case> cases = {
      {"no subcommand", {"key"}},
      {"unknown subcommand", {"key", "make"}},
      {"no container", {"key", "create", "--provider", kSm2, "--keyspec", "1"}},
      {"no key specification", {"key", "create", "--provider", kSm2, "--container", "x"}},
      {"key specification 3", {"key", "create", "--provider", kSm2, "--container", "x", "--keyspec", "3"}},
      {"option twice", {"key", "create", "--provider", kSm2, "--provider", kSm2, "--container", "x", "--keyspec", "1"}},
      {"unknown option", {"key", "create", "--provider", kSm2, "--container", "x", "--keyspec", "1", "--force"}},
      {"option without value", {"key", "create", "--provider", kSm2, "--container", "x", "--keyspec"}},
      {"unknown provider", {"key", "create", "--provider", "Nope", "--container", "x", "--keyspec", "1"}},
      {"RSA on the SM2 provider", {"key", "create", "--provider", kSm2, "--container", "x", "--keyspec", "1", "--alg", "rsa2048"}},
      {"unknown algorithm", {"key", "create", "--provider", kRsa, "--container", "x", "--keyspec", "1", "--alg", "dsa"}},
      {"exportable on the token", {"key", "create", "--provider", kToken, "--container", "x", "--keyspec", "1", "--exportable"}},
      {"the token for the machine", {"key", "create", "--provider", kToken, "--container", "x", "--keyspec", "1", "--machine"}},
      {"key already there", {"key", "create", "--provider", kSm2, "--container", "taken", "--keyspec", "2"}},
      {"import of a missing file", {"key", "import", "--provider", kSm2, "--container", "x", "--keyspec", "1", dir_.path() + "/none.pem"}},
      {"import of an RSA key to SM2", {"key", "import", "--provider", kSm2, "--container", "x", "--keyspec", "1", rsa_file}},
      {"import of an SM2 key to RSA", {"key", "import", "--provider", kRsa, "--container", "x", "--keyspec", "1", sm2_file}},
      {"import of an encrypted key", {"key", "import", "--provider", kSm2, "--container", "x", "--keyspec", "1", locked}},
      {"import of junk", {"key", "import", "--provider", kSm2, "--container", "x", "--keyspec", "1", junk}},
      {"import over a key", {"key", "import", "--provider", kSm2, "--container", "taken", "--keyspec", "2", sm2_file}},
      {"import without a file", {"key", "import", "--provider", kSm2, "--container", "x", "--keyspec", "1"}},
      {"delete of a missing container", {"key", "delete", "--provider", kSm2, "--container", "x"}},
      {"export of a missing key", {"key", "export-public", "--provider", kSm2, "--container", "taken", "--keyspec", "1"}},
      {"invalid container name", {"key", "create", "--provider", kSm2, "--container", "a\tb", "--keyspec", "1"}},
      {"list with a container", {"key", "list", "--container", "taken"}},
  };
  for (const auto& c : cases) {
    Outcome r = zenq(c.args);
    EXPECT_NE(r.status, 0) << c.what;
    EXPECT_EQ(r.out, "") << c.what;
    EXPECT_EQ(line_count(r.err), 1u) << c.what << ": " << r.err;
    EXPECT_EQ(r.err.rfind("zenq key: ", 0), 0u) << c.what << ": " << r.err;
  }
  EXPECT_EQ(zenq({"key", "list"}).out, before);

  // A token that is not plugged in.
  std::filesystem::remove_all(token_dir_);
  Outcome r = zenq({"key", "create", "--provider", kToken, "--container", "x", "--keyspec", "1"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("not plugged in"), std::string::npos) << r.err;
  r = zenq({"key", "list"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, before);
  EXPECT_NE(r.err.find(kToken + ": the token is not plugged in"), std::string::npos) << r.err;
}

TEST_F(KeyCommand, MachineContainersAreApart) {
  Outcome r = zenq({"key", "create", "--provider", kSm2, "--container", "shared", "--keyspec", "2", "--machine"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(zenq({"key", "list"}).out, "");
  EXPECT_EQ(zenq({"key", "list", "--machine"}).out, kSm2 + "\tshared\t2\tsm2\t256\tnon-exportable\t" + kSm2 + "\n");
  Prov p;
  EXPECT_TRUE(CryptAcquireContextW(p.out(), u"shared", kVelmo, PROV_RSA_FULL, CRYPT_MACHINE_KEYSET));
  EXPECT_EQ(zenq({"key", "delete", "--provider", kSm2, "--container", "shared"}).status, 1);
  EXPECT_EQ(zenq({"key", "delete", "--provider", kSm2, "--container", "shared", "--machine"}).status, 0);
}

// A database of the version before containers recorded their provider:
// its keys are listed (maker "-") and still sign, and the first change
// brings it up to date, after which new containers record their provider.
TEST_F(KeyCommand, DatabaseOfTheOlderSchemaKeepsWorking) {
  Outcome r = zenq({"key", "create", "--provider", kRsa, "--container", "old", "--keyspec", "2"});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string db = user_home_ + "/profile.db";
  run_sql(db,
          "ALTER TABLE key_containers DROP COLUMN provider;"
          "UPDATE schema_versions SET version = 1 WHERE component = 'key-containers';");
  const std::string old_line = kStrongName + "\told\t2\trsa\t2048\tnon-exportable\t-\n";
  r = zenq({"key", "list", "--provider", kStrongName});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, old_line);

  r = zenq({"key", "create", "--provider", kRsa, "--container", "new", "--keyspec", "1"});
  ASSERT_EQ(r.status, 0) << r.err;
  r = zenq({"key", "list", "--provider", kStrongName});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, old_line + kStrongName + "\tnew\t1\trsa\t2048\tnon-exportable\t" + kRsa + "\n");
  r = zenq({"key", "export-public", "--provider", kRsa, "--container", "old", "--keyspec", "2"});
  Key pub = public_pem(r.out);
  ASSERT_TRUE(pub) << r.err;
  EXPECT_TRUE(signs(kRsa, kEnhanced, u"old", 0, AT_SIGNATURE, pub.get()));
}

// A container without a key, as a create that was stopped left it in older
// versions: key list removes it and says so, or where the location is
// read-only lists it and says how to remove it.
TEST_F(KeyCommand, ListRemovesContainersLeftWithoutAKey) {
  Outcome r = zenq({"key", "create", "--provider", kSm2, "--container", "kept", "--keyspec", "2"});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string db = user_home_ + "/profile.db";
  const std::string kept = kSm2 + "\tkept\t2\tsm2\t256\tnon-exportable\t" + kSm2 + "\n";
  const std::string what = "zenq key: container 'left' of " + kSm2 + " holds no key (left by a create that was stopped)";
  run_sql(db, "INSERT INTO key_containers (family, name) VALUES ('velmocorp-sm2', 'left')");
  r = zenq({"key", "list", "--provider", kSm2});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, kept);
  EXPECT_EQ(r.err, what + ": removed\n");
  r = zenq({"key", "list", "--provider", kSm2});
  EXPECT_EQ(r.out, kept);
  EXPECT_EQ(r.err, "");
  // One whose key cannot be read is no leftover: it stays.
  r = zenq({"key", "create", "--provider", kSm2, "--container", "broken", "--keyspec", "1"});
  ASSERT_EQ(r.status, 0) << r.err;
  run_sql(db,
          "UPDATE container_keys SET public_key = x'00' WHERE container_id = (SELECT id FROM key_containers"
          " WHERE name = 'broken')");
  r = zenq({"key", "list", "--provider", kSm2});
  EXPECT_EQ(r.out, kept + kSm2 + "\tbroken\t?\n");
  EXPECT_EQ(r.err, "");
  run_sql(db, "PRAGMA foreign_keys = ON; DELETE FROM key_containers WHERE name = 'broken'");

  run_sql(db, "INSERT INTO key_containers (family, name) VALUES ('velmocorp-sm2', 'left')");
  std::ofstream(user_home_ + "/policy.conf") << "store-access = read-only\n";
  r = zenq({"key", "list", "--provider", kSm2});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, kept + kSm2 + "\tleft\t-\n");
  EXPECT_EQ(r.err, what + "; zenq key delete removes it\n");
}

// The key files openssl writes, every form, and the passphrase sources
// openssl's -passin knows.
TEST_F(KeyCommand, ImportsEveryFormOpensslWrites) {
  auto openssl = [](const std::vector<std::string>& args) {
    std::vector<std::string> full = {"openssl"};
    full.insert(full.end(), args.begin(), args.end());
    Outcome r = run_command::run(full);
    EXPECT_EQ(r.status, 0) << r.err;
  };
  const std::string d = dir_.path() + "/";
  openssl({"genrsa", "-traditional", "-out", d + "pkcs1.pem", "2048"});
  openssl({"rsa", "-in", d + "pkcs1.pem", "-traditional", "-outform", "DER", "-out", d + "pkcs1.der"});
  openssl({"pkcs8", "-topk8", "-nocrypt", "-in", d + "pkcs1.pem", "-outform", "DER", "-out", d + "pkcs8.der"});
  openssl({"pkcs8", "-topk8", "-in", d + "pkcs1.pem", "-passout", "pass:s3cret", "-out", d + "pkcs8-enc.pem"});
  openssl({"pkcs8", "-topk8", "-in", d + "pkcs1.pem", "-passout", "pass:s3cret", "-outform", "DER", "-out",
           d + "pkcs8-enc.der"});
  openssl({"rsa", "-in", d + "pkcs1.pem", "-traditional", "-aes128", "-passout", "pass:s3cret", "-out",
           d + "pkcs1-enc.pem"});
  openssl({"genpkey", "-algorithm", "SM2", "-out", d + "sm2.pem"});
  openssl({"ec", "-in", d + "sm2.pem", "-out", d + "sm2-sec1.pem"});
  openssl({"ec", "-in", d + "sm2.pem", "-outform", "DER", "-out", d + "sm2-sec1.der"});
  std::ofstream(d + "pass.txt") << "s3cret\nnot this line\n";
  setenv("ZENQ_TEST_PASS", "s3cret", 1);

  struct Case {
    std::string provider, file;
    std::vector<std::string> passin;
  };
  const std::vector<Case> cases = {
      {kRsa, "pkcs1.pem", {}},
      {kRsa, "pkcs1.der", {}},
      {kRsa, "pkcs8.der", {}},
      {kRsa, "pkcs8-enc.pem", {"--passin", "pass:s3cret"}},
      {kRsa, "pkcs8-enc.der", {"--passin", "env:ZENQ_TEST_PASS"}},
      {kRsa, "pkcs1-enc.pem", {"--passin", "file:" + d + "pass.txt"}},
      {kSm2, "sm2.pem", {}},
      {kSm2, "sm2-sec1.pem", {}},
      {kSm2, "sm2-sec1.der", {}},
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::string container = "k" + std::to_string(++n);
    std::vector<std::string> args = {"key", "import", "--provider", c.provider, "--container", container,
                                     "--keyspec", "2"};
    args.insert(args.end(), c.passin.begin(), c.passin.end());
    args.push_back(d + c.file);
    Outcome r = zenq(args);
    ASSERT_EQ(r.status, 0) << c.file << ": " << r.err;
    r = zenq({"key", "export-public", "--provider", c.provider, "--container", container, "--keyspec", "2"});
    ASSERT_EQ(r.status, 0) << r.err;
    Key pub = public_pem(r.out);
    // The imported key is the file's key: openssl's own public key of it.
    Outcome mine = run_command::run({"openssl", "pkey", "-in", d + (c.provider == kRsa ? "pkcs1.pem" : "sm2.pem"),
                                     "-pubout"});
    EXPECT_EQ(EVP_PKEY_eq(pub.get(), public_pem(mine.out).get()), 1) << c.file;
  }
  // The passphrase from a descriptor and from standard input, through a shell.
  for (const std::string& source : {std::string("fd:3"), std::string("stdin")}) {
    const std::string container = source == "stdin" ? "from-stdin" : "from-fd";
    std::string cmd = "echo s3cret | \"$0\" key import --provider \"$1\" --container " + container +
                      " --keyspec 1 --passin " + source + " \"$2\" 3<&0";
    Outcome r = run_command::run({"sh", "-c", cmd, run_command::zenq_path(), kRsa, d + "pkcs1-enc.pem"});
    EXPECT_EQ(r.status, 0) << source << ": " << r.err;
  }
  // A wrong passphrase, a bad source, no passphrase without a terminal:
  // one line, nothing made.
  const std::string before = zenq({"key", "list", "--provider", kRsa}).out;
  const std::vector<std::pair<std::vector<std::string>, std::string>> refused = {
      {{"--passin", "pass:wrong"}, "wrong passphrase"},
      {{"--passin", "env:ZENQ_NO_SUCH_VARIABLE"}, "ZENQ_NO_SUCH_VARIABLE"},
      {{"--passin", "file:" + d + "missing"}, "missing"},
      {{"--passin", "s3cret"}, "--passin: a passphrase source is pass:TEXT"},
      {{}, "give its passphrase with --passin"},
  };
  for (const auto& [extra, mentions] : refused) {
    std::vector<std::string> args = {"key", "import", "--provider", kRsa, "--container", "refused", "--keyspec", "1"};
    args.insert(args.end(), extra.begin(), extra.end());
    args.push_back(d + "pkcs8-enc.pem");
    // Without a controlling terminal nothing can be asked.
    args.insert(args.begin(), {"setsid", "-w", run_command::zenq_path()});
    Outcome r = run_command::run(args);
    EXPECT_EQ(r.status, 1) << mentions;
    EXPECT_NE(r.err.find(mentions), std::string::npos) << r.err;
    EXPECT_EQ(line_count(r.err), 1u) << r.err;
    EXPECT_EQ(r.err.find("s3cret"), std::string::npos) << "a passphrase shown: " << r.err;
  }
  EXPECT_EQ(zenq({"key", "list", "--provider", kRsa}).out, before);
  // The plaintext private key is nowhere in the profile.
  Key sm2_key;
  {
    std::FILE* f = std::fopen((d + "sm2.pem").c_str(), "r");
    ASSERT_TRUE(f);
    sm2_key = Key(PEM_read_PrivateKey(f, nullptr, nullptr, nullptr), store_test::PkeyFree());
    std::fclose(f);
  }
  ASSERT_TRUE(sm2_key);
  EXPECT_FALSE(contains(folder_bytes(user_home_), bn_bytes(sm2_key.get(), OSSL_PKEY_PARAM_PRIV_KEY, 32)));
}

TEST_F(KeyCommand, RsaKeySizes) {
  for (const char* alg : {"rsa1024", "rsa3072"}) {
    Outcome r = zenq({"key", "create", "--provider", kRsa, "--container", alg, "--keyspec", "2", "--alg", alg});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find(std::string("\trsa\t") + (alg + 3) + "\t"), std::string::npos) << r.out;
  }
  Outcome r = zenq({"key", "create", "--provider", kRsa, "--container", "x", "--keyspec", "2", "--alg", "rsa512"});
  EXPECT_EQ(r.status, 2);
}

}  // namespace
}  // namespace csp_test
