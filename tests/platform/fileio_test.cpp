/*
 * Exercises opening files by names in the ANSI code page, querying a stream's length, and
 * replacing a file through a temporary beside it. The fixture gives each test its own folder and a
 * known code page setting, and puts both back afterwards. The replacement test kills a child in
 * the middle of a write, surrounds its leftover with similar names, and checks which of them the
 * next writer removes. The last test checks how a process id is read from a temporary's name.
 */
#include "platform/fileio.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

struct FileClose {
  void operator()(std::FILE* f) const { std::fclose(f); }
};
using FilePtr = std::unique_ptr<std::FILE, FileClose>;

class AnsiFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X characters in place, so the pattern has to be a writable string of
    // its own.
    std::string pattern = (fs::temp_directory_path() / "zenq-fileio-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    // Copied into a string before the variable is removed, since getenv's pointer need not survive
    // that.
    if (const char* old = std::getenv("ZENQ_ACP")) saved_acp_ = old;
    unsetenv("ZENQ_ACP");  // GBK
  }
  void TearDown() override {
    if (!saved_acp_.empty()) setenv("ZENQ_ACP", saved_acp_.c_str(), 1);
    std::error_code ec;
    // The error_code overload keeps a failed cleanup from throwing out of TearDown.
    fs::remove_all(dir_, ec);
  }
  fs::path dir_;
  std::string saved_acp_;
};

TEST_F(AnsiFiles, GbkNameOpensTheUtf8NamedFile) {
  std::ofstream(dir_ / fs::u8path("\xE8\xAF\x81\xE4\xB9\xA6"), std::ios::binary) << "12345";  // 证书
  // D6 A4 CA E9 are the same two characters in GBK that the file's name holds in UTF-8, so the
  // open succeeds only if the path is converted.
  std::string gbk = dir_.string() + "/\xD6\xA4\xCA\xE9";
  FilePtr f(OpenAnsiFile(gbk.c_str(), "rb"));
  ASSERT_TRUE(f);
  std::uint64_t size = 0;
  ASSERT_TRUE(QueryFileLength(f.get(), size));
  EXPECT_EQ(size, 5u);
}

TEST_F(AnsiFiles, StreamsAreNotInherited) {
  FilePtr f(OpenAnsiFile((dir_ / "x").c_str(), "wb+"));
  ASSERT_TRUE(f);
  // Close-on-exec keeps the descriptor out of programs the process starts.
  EXPECT_TRUE(fcntl(fileno(f.get()), F_GETFD) & FD_CLOEXEC);
}

TEST_F(AnsiFiles, Failures) {
  struct Case {
    const char* what;
    const char* path;
    const char* mode;
    int error;
  };
  // Named strings, because the cases below keep only their c_str() pointers.
  const std::string dir = dir_.string();
  const std::string missing = dir + "/missing";
  const Case cases[] = {
      {"directory read", dir.c_str(), "rb", EISDIR},
      {"directory write", dir.c_str(), "wb+", EISDIR},
      {"missing", missing.c_str(), "rb", ENOENT},
      {"null path", nullptr, "rb", EINVAL},
      {"null mode", missing.c_str(), nullptr, EINVAL},
  };
  for (const auto& c : cases) {
    // Reset so that each expected value must come from this call.
    errno = 0;
    EXPECT_EQ(OpenAnsiFile(c.path, c.mode), nullptr) << c.what;
    EXPECT_EQ(errno, c.error) << c.what;
  }
  std::uint64_t size = 0;
  EXPECT_FALSE(QueryFileLength(nullptr, size));
}

}  // namespace

namespace {

std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  // Directory iteration has no defined order; sorting makes the lists comparable.
  std::sort(out.begin(), out.end());
  return out;
}

// A writer killed while it wrote leaves its temporary; the next writer of
// that file removes it, and only what is a dead writer's: not a live
// writer's (its process lives or it holds the lock), not another file's, not
// a folder, a symbolic link or what it names.
TEST_F(AnsiFiles, ReplacementRemovesTheTemporariesOfKilledWriters) {
  const std::string path = (dir_ / "out.bin").string();
  std::ofstream(path) << "old";
  pid_t killed = fork();
  if (killed == 0) {
    FileReplacement f(path.c_str());
    // The flush puts the bytes in the temporary before SIGKILL, which lets no destructor run. The
    // _exit calls end the child without running the parent's test cleanup, and show up below as a
    // normal exit, not a signal.
    if (!f.stream() || std::fputs("half", f.stream()) < 0 || std::fflush(f.stream()) != 0) _exit(1);
    ::kill(::getpid(), SIGKILL);
    _exit(2);
  }
  int status = 0;
  // Waiting also reaps the child, so its pid no longer names a process.
  ASSERT_EQ(waitpid(killed, &status, 0), killed);
  ASSERT_TRUE(WIFSIGNALED(status));
  const std::vector<std::string> left = names_in(dir_);
  ASSERT_EQ(left.size(), 2u);
  // rfind with position 0 is a prefix test. The dot sorts before "out.bin", so the temporary comes
  // first.
  EXPECT_EQ(left[0].rfind(".out.bin.new." + std::to_string(killed) + ".", 0), 0u) << left[0];

  const std::string dead = std::to_string(killed);
  const std::string mine = std::to_string(::getpid());
  std::ofstream((dir_ / "target").string()) << "kept";
  ASSERT_EQ(::symlink((dir_ / "target").c_str(), (dir_ / (".out.bin.new." + dead + ".link")).c_str()), 0);
  std::ofstream((dir_ / (".other.new." + dead + ".1")).string()) << "another file's";
  fs::create_directory(dir_ / (".out.bin.new." + dead + ".dir"));
  std::ofstream((dir_ / (".out.bin.new." + mine + ".2")).string()) << "a live process's";
  // Named for a dead pid but locked by a live writer (one of another pid
  // namespace, say).
  const int held = CreateTemporaryFile((dir_ / (".out.bin.new." + dead + ".3")).string(), 0600);
  ASSERT_GE(held, 0);

  FileReplacement f(path.c_str());
  ASSERT_TRUE(f.stream());
  ASSERT_GE(std::fputs("new", f.stream()), 0);
  ASSERT_TRUE(f.commit());
  ::close(held);
  // Everything planted is still there; only the killed child's own temporary is gone, and so is
  // the one used for this replacement.
  std::vector<std::string> expected = {".other.new." + dead + ".1", ".out.bin.new." + dead + ".3",
                                       ".out.bin.new." + dead + ".dir",
                                       ".out.bin.new." + dead + ".link", ".out.bin.new." + mine + ".2",
                                       "out.bin", "target"};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(names_in(dir_), expected);
  std::ifstream in(path);
  std::string text;
  in >> text;
  EXPECT_EQ(text, "new");
  std::ifstream target((dir_ / "target").string());
  target >> text;
  EXPECT_EQ(text, "kept");
}

TEST(TemporaryNames, OwnerIsThePidOfTheBasesTemporaries) {
  struct Case {
    const char* name;
    long owner;
  };
  // The pid follows ".new." and may be followed by a dot and more text. Zero, ten digits, trailing
  // letters and names of another base give -1.
  const Case cases[] = {
      {"keys.master.new.123", 123},       {"keys.master.new.123.abc", 123}, {"keys.master.new.", -1},
      {"keys.master.new.12x", -1},        {"keys.master.new.0", -1},        {"keys.master.new.1234567890", -1},
      {"keys.master.pw.new.123", -1},     {"keys.master", -1},              {"xkeys.master.new.5", -1},
  };
  for (const auto& c : cases) EXPECT_EQ(TemporaryOwner(c.name, "keys.master"), c.owner) << c.name;
}

}  // namespace
