/*
 * Checks loading and saving of byte buffers through the real file system, and the exceptions those
 * operations raise. Each fixture test works in its own temporary directory and mostly prepares and
 * inspects files with the standard library, so that the code under test does not vouch for itself.
 * failure_of turns an expected FileException into its message, which lets a test compare the
 * failed step, the file name and the system's reason as one text. The reasons are worded as the C
 * library on Linux words them. The tests at the end need no directory and look at the exceptions
 * alone.
 */
#include "encoding/file.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "encoding/text.h"
#include "platform/types.h"
#include "tests/encoding/acp_setting.h"

namespace fs = std::filesystem;

namespace {

std::string str(const ByteBuffer& b) { return std::string(reinterpret_cast<const char*>(b.data()), b.length()); }

// A fresh directory for each test, removed afterwards.
class FileLayer : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "zenq-file-XXXXXX").string();
    // mkdtemp writes the final name over the X characters, so it needs the string's own writable
    // storage; dir_ is set only after it succeeds.
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override {
    // With an error_code, file system errors in these calls do not throw, so a failed cleanup does
    // not fail the test. Owner rights are added first because removing entries needs write access
    // to the directory.
    std::error_code ec;
    fs::permissions(dir_, fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(dir_, ec);
  }

  std::string path(const std::string& name) const { return (dir_ / name).string(); }

  void write_file(const std::string& name, const std::string& contents) const {
    std::ofstream(dir_ / name, std::ios::binary) << contents;
  }

  std::string read_file(const fs::path& p) const {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }

  // Runs f, which must throw FileException; returns its message.
  template <typename F>
  std::string failure_of(F&& f) const {
    // Only FileException is caught; another exception passes through and fails the test in the
    // framework. If nothing is thrown, the failure is recorded and an empty string returned.
    try {
      f();
    } catch (const FileException& e) {
      EXPECT_STREQ(e.type_name().data(), "FileException");
      return e.message().data();
    }
    ADD_FAILURE() << "no FileException";
    return {};
  }

  fs::path dir_;
};

TEST_F(FileLayer, LoadReadsWholeFiles) {
  struct Case {
    const char* name;
    std::string contents;
  };
  std::string big(3 * 1024 * 1024 + 17, '\0');
  // As a char, i * 7 repeats every 256 bytes; adding i >> 9 changes the pattern from one 512-byte
  // block to the next, so a lost or swapped neighbouring block is noticed.
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7 + (i >> 9));
  const Case cases[] = {
      {"empty", ""},
      {"text", "hello\r\n"},
      {"binary", std::string("\0\xFF\0\x80", 4)},
      {"big", big},  // well past the stream's buffer
  };
  for (const auto& c : cases) {
    write_file(c.name, c.contents);
    ByteBuffer b;
    // Old contents have to be replaced, not appended to: after loading the empty file the length
    // must be 0.
    b.assign("old", 3);
    b.load_from_file(path(c.name).c_str());
    EXPECT_EQ(b.length(), c.contents.size()) << c.name;
    EXPECT_TRUE(str(b) == c.contents) << c.name;
  }
}

TEST_F(FileLayer, LoadFailuresKeepTheBufferAndSayWhy) {
  struct Case {
    std::string path;
    std::string message;
  };
  // On Linux a directory can be opened for reading and only the read fails, with EISDIR; the
  // expected message still calls it a failed open.
  fs::create_directory(dir_ / "sub");
  const Case cases[] = {
      {path("missing"), "Failed to open file " + path("missing") + ". Reason: No such file or directory"},
      {path("sub"), "Failed to open file " + path("sub") + ". Reason: Is a directory"},
      {path("nodir/x"), "Failed to open file " + path("nodir/x") + ". Reason: No such file or directory"},
      {"", "Failed to open file . Reason: No such file or directory"},
  };
  for (const auto& c : cases) {
    ByteBuffer b;
    b.assign("keep", 4);
    EXPECT_EQ(failure_of([&] { b.load_from_file(c.path.c_str()); }), c.message);
    EXPECT_EQ(str(b), "keep");
  }
}

TEST_F(FileLayer, UnreadableFile) {
  if (geteuid() == 0) GTEST_SKIP() << "root reads every file";
  write_file("secret", "x");
  fs::permissions(dir_ / "secret", fs::perms::none);
  ByteBuffer b;
  EXPECT_EQ(failure_of([&] { b.load_from_file(path("secret").c_str()); }),
            "Failed to open file " + path("secret") + ". Reason: Permission denied");
}

TEST_F(FileLayer, SaveCreatesOrReplacesCompletely) {
  ByteBuffer data;
  data.assign("\x01\x02\x00\x03", 4);
  data.save_to_file(path("new").c_str());
  EXPECT_EQ(read_file(dir_ / "new"), std::string("\x01\x02\x00\x03", 4));

  write_file("long", std::string(10000, 'z'));
  data.save_to_file(path("long").c_str());
  EXPECT_EQ(read_file(dir_ / "long"), std::string("\x01\x02\x00\x03", 4));

  // An empty buffer has no block, yet saving it must still truncate or create the file.
  ByteBuffer empty;
  empty.save_to_file(path("long").c_str());
  EXPECT_TRUE(fs::exists(dir_ / "long"));
  EXPECT_EQ(fs::file_size(dir_ / "long"), 0u);
  empty.save_to_file(path("fresh-empty").c_str());
  EXPECT_EQ(fs::file_size(dir_ / "fresh-empty"), 0u);
}

TEST_F(FileLayer, SaveFailures) {
  ByteBuffer data;
  data.assign("abc", 3);
  fs::create_directory(dir_ / "sub");
  EXPECT_EQ(failure_of([&] { data.save_to_file(path("nodir/x").c_str()); }),
            "Failed to open file " + path("nodir/x") + ". Reason: No such file or directory");
  EXPECT_EQ(failure_of([&] { data.save_to_file(path("sub").c_str()); }),
            "Failed to open file " + path("sub") + ". Reason: Is a directory");
  // Data the device cannot take is a write failure, not a silent loss when
  // the stream's buffer is flushed at the close.
  if (fs::exists("/dev/full")) {
    EXPECT_EQ(failure_of([&] { data.save_to_file("/dev/full"); }),
              "Failed to write file /dev/full. Reason: No space left on device");
  }
}

// A save that fails part-way (here: the file-size limit stops the write)
// leaves the old file whole and no temporary file behind.
TEST_F(FileLayer, FailedSaveLeavesTheOldFileIntact) {
  write_file("keep", "old contents");
  ByteBuffer big;
  big.assign(std::string(200000, 'n').data(), 200000);
  struct rlimit old_limit {};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old_limit), 0);
  // SIGXFSZ ends the process by default. Ignoring it before the limit is lowered makes the
  // oversized write fail with EFBIG instead.
  void (*old_handler)(int) = std::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = old_limit;
  // Only the soft limit is lowered, so the process may raise it again without privileges. 65536 is
  // below the 200000 bytes to be saved.
  small.rlim_cur = 65536;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  // The message is kept for later so that the limit and the handler are back in place before the
  // checks on the result run.
  const std::string message = failure_of([&] { big.save_to_file(path("keep").c_str()); });
  setrlimit(RLIMIT_FSIZE, &old_limit);
  std::signal(SIGXFSZ, old_handler);
  EXPECT_EQ(message, "Failed to write file " + path("keep") + ". Reason: File too large");
  EXPECT_EQ(read_file(dir_ / "keep"), "old contents");
  int entries = 0;
  for (const auto& e : fs::directory_iterator(dir_)) entries += e.path().filename() != "keep";
  EXPECT_EQ(entries, 0);
}

// The replacement takes the old file's permissions; through a symbolic link
// the file it names is replaced and the link stays; a device is written in
// place.
TEST_F(FileLayer, SaveReplacesWhatThePathNames) {
  ByteBuffer data;
  data.append_text("new");
  write_file("target", "old");
  fs::permissions(dir_ / "target", fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  fs::create_symlink(dir_ / "target", dir_ / "link");
  data.save_to_file(path("link").c_str());
  EXPECT_TRUE(fs::is_symlink(dir_ / "link"));
  EXPECT_EQ(read_file(dir_ / "target"), "new");
  EXPECT_EQ(fs::status(dir_ / "target").permissions(),
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  data.save_to_file("/dev/null");
  // Renaming a temporary file over the path would, when run as root, leave a regular file here.
  EXPECT_TRUE(fs::is_character_file("/dev/null"));
}

TEST_F(FileLayer, StreamMisuseIsReportedWithTheRightStep) {
  write_file("f", "abc");
  {
    File f(path("f").c_str(), "rb");
    // The name came from a temporary string that is gone by now, so File must hold its own copy to
    // report it.
    EXPECT_EQ(failure_of([&] { f.write("x", 1); }),
              "Failed to write file " + path("f") + ". Reason: Bad file descriptor");
  }
  {
    // Append mode leaves abc in the file for the next block, where wb would empty it; the scopes
    // close each File before the next opens.
    File f(path("f").c_str(), "ab");
    char buf[4];
    EXPECT_EQ(failure_of([&] { f.read(buf, 4); }), "Failed to read file " + path("f") + ". Reason: Bad file descriptor");
  }
  {
    File f(path("f").c_str(), "rb");
    char buf[8];
    EXPECT_EQ(f.read(buf, 8), 3u);  // short at the end of the file: no failure
    EXPECT_EQ(f.read(buf, 8), 0u);
  }
}

TEST_F(FileLayer, ReadAllKeepsOnlyTheBytesActuallyRead) {
  // Attribute files of the kernel report a page as their size but hold a
  // few bytes: the size query promises more than the read delivers.
  for (const char* p : {"/sys/devices/system/cpu/online", "/sys/kernel/mm/transparent_hugepage/enabled",
                        "/sys/power/state"}) {
    struct stat st;
    if (stat(p, &st) != 0 || st.st_size <= 0) continue;
    std::string expected = read_file(p);
    // Only a file that holds something, but less than its reported size, exercises this case; the
    // first one found is enough.
    if (expected.empty() || expected.size() >= static_cast<std::size_t>(st.st_size)) continue;
    File f(p, "rb");
    ByteBuffer b = f.read_all();
    EXPECT_EQ(str(b), expected) << p;
    return;
  }
  GTEST_SKIP() << "no file whose size overstates its contents";
}

TEST_F(FileLayer, NamesAreAnsiTextConvertedAtTheOpen) {
  struct Case {
    const char* acp;
    std::u16string name;
    std::string on_disk;  // UTF-8
  };
  const Case cases[] = {
      {nullptr, u"\u8BC1\u4E66.txt", "\xE8\xAF\x81\xE4\xB9\xA6.txt"},  // 证书.txt through GBK
      {"1252", u"caf\u00E9.txt", "caf\xC3\xA9.txt"},
      {"65001", u"\u8BC1.txt", "\xE8\xAF\x81.txt"},
      {nullptr, u"x\u0E01.txt", "x?.txt"},  // outside GBK: the file gets its ANSI form
  };
  for (const auto& c : cases) {
    // The setting has to last through conversion, save and load, since the same code page must
    // make the bytes and read them back into a name. U+8BC1 becomes D6 A4 under GBK and then E8 AF
    // 81 on disk.
    AcpSetting acp(c.acp);
    PageString page(SysAllocStringLen(c.name.data(), static_cast<ULONG>(c.name.size())));
    NarrowString ansi = to_ansi_string(page.get());
    NarrowString full((dir_.string() + "/").c_str());
    full += ansi;
    ByteBuffer data;
    data.append_text("contents");
    data.save_to_file(full.data());
    EXPECT_EQ(read_file(dir_ / fs::u8path(c.on_disk)), "contents") << c.on_disk;
    ByteBuffer back;
    back.load_from_file(full.data());
    EXPECT_EQ(str(back), "contents");
    // The exception names the file as the caller did: in ANSI text.
    NarrowString missing = full + ".missing";
    std::string message = failure_of([&] { back.load_from_file(missing.data()); });
    // rfind from position 0 is a prefix test; the reason after the name is left unchecked.
    EXPECT_EQ(message.rfind(std::string("Failed to open file ") + missing.data(), 0), 0u) << message;
  }
}

TEST(Exceptions, TextsAndTypeNames) {
  Exception e("boom");
  EXPECT_STREQ(e.type_name().data(), "Exception");
  EXPECT_STREQ(e.message().data(), "boom");
  EXPECT_STREQ(e.what(), "boom");
  EXPECT_STREQ(Exception(nullptr).message().data(), "");

  // The one-argument constructor takes its reason from errno, so the value is set immediately
  // before.
  errno = ENOENT;
  FileException f("Failed to open file x");
  EXPECT_STREQ(f.type_name().data(), "FileException");
  EXPECT_STREQ(f.message().data(), "Failed to open file x. Reason: No such file or directory");
  EXPECT_STREQ(FileException("t", EACCES).message().data(), "t. Reason: Permission denied");
}

TEST(Exceptions, ConstructionLeavesErrorValuesAlone) {
  for (int round = 0; round < 2; ++round) {  // the first capture of a process loads the unwinder
    SetLastError(1234);
    errno = EDOM;
    Exception e("x");
    EXPECT_EQ(GetLastError(), 1234u);
    EXPECT_EQ(errno, EDOM);
    EXPECT_FALSE(e.return_addresses().empty());
    // f is given no code and reads errno, so its text also shows that building e left EDOM in
    // place.
    FileException f("y");
    EXPECT_EQ(GetLastError(), 1234u);
    EXPECT_STREQ(f.message().data(), "y. Reason: Numerical argument out of domain");
  }
}

TEST(Exceptions, CaughtAsTheBaseAndCopiedWhole) {
  try {
    throw FileException("Failed to read file z", EIO);
  } catch (const Exception& e) {
    // Copying to the base drops the derived part, so the type name has to travel in the base; a
    // virtual override in FileException would not be reached through this copy.
    Exception copy(e);
    EXPECT_STREQ(copy.message().data(), "Failed to read file z. Reason: Input/output error");
    EXPECT_STREQ(copy.type_name().data(), "FileException");
    EXPECT_EQ(copy.return_addresses(), e.return_addresses());
  }
}

}  // namespace
