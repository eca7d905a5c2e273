#include "platform/fileio.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

namespace fs = std::filesystem;

namespace {

struct FileClose {
  void operator()(std::FILE* f) const { std::fclose(f); }
};
using FilePtr = std::unique_ptr<std::FILE, FileClose>;

class AnsiFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "zenq-fileio-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    if (const char* old = std::getenv("ZENQ_ACP")) saved_acp_ = old;
    unsetenv("ZENQ_ACP");  // GBK
  }
  void TearDown() override {
    if (!saved_acp_.empty()) setenv("ZENQ_ACP", saved_acp_.c_str(), 1);
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  fs::path dir_;
  std::string saved_acp_;
};

TEST_F(AnsiFiles, GbkNameOpensTheUtf8NamedFile) {
  std::ofstream(dir_ / fs::u8path("\xE8\xAF\x81\xE4\xB9\xA6"), std::ios::binary) << "12345";  // 证书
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
  EXPECT_TRUE(fcntl(fileno(f.get()), F_GETFD) & FD_CLOEXEC);
}

TEST_F(AnsiFiles, Failures) {
  struct Case {
    const char* what;
    const char* path;
    const char* mode;
    int error;
  };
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
    errno = 0;
    EXPECT_EQ(OpenAnsiFile(c.path, c.mode), nullptr) << c.what;
    EXPECT_EQ(errno, c.error) << c.what;
  }
  std::uint64_t size = 0;
  EXPECT_FALSE(QueryFileLength(nullptr, size));
}

}  // namespace
