// The browser check, the prompt owner, the prompt condition and the
// access-denied box.
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "control/host_check.h"
#include "control/prompts.h"
#include "platform/ui/settings.h"
#include "tests/platform/ui_log_reader.h"

namespace {

class HostCheckTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::unsetenv("ZENQ_ACP");  // GBK
    ResetHostUiSettings();
    safety_options = 0;
    store_read_only = 0;
  }
  void TearDown() override {
    ResetHostUiSettings();
    safety_options = 0;
    store_read_only = 0;
  }
};

std::string repeat(const std::string& unit, std::size_t n) {
  std::string s;
  for (std::size_t i = 0; i < n; ++i) s += unit;
  return s;
}

TEST_F(HostCheckTest, BrowserHostsByPath) {
  const std::string cjk = "\xE4\xB8\xAD";  // 中: one UTF-16 unit, two GBK bytes
  struct Case {
    std::string path;  // UTF-8
    bool browser;
  } cases[] = {
      {"c:\\program files\\internet explorer\\iexplore.exe", true},
      {"c:\\program files\\internet explorer\\IEXPLORE.EXE", true},
      {"C:\\Program Files\\Mozilla Firefox\\firefox.exe", true},
      {"C:\\Program Files\\Google\\Chrome\\Application\\Chrome.exe", true},
      {"/opt/browsers/chrome.exe", true},
      {"d:\\tools\\myfirefox.exe", true},  // any name that ends like a browser's
      {"c:\\x\\chromeXexe", true},         // the dot before "exe" is any character
      {"c:\\x\\chrome_exe", true},
      {"c:\\x\\chrome.exe.bak", false},
      {"chrome.exe", false},  // nothing before the name
      {"xchrome.exe", true},
      {"c:\\x\\chrome.ex", false},
      {"c:\\x\\msedge.exe", false},
      {"/usr/bin/firefox", false},
      {"/usr/lib/chromium/chromium", false},
      {"c:\\" + cjk + "\\iexplore.exe", true},
      {"c:\\x\\chrome" + cjk + "exe", false},  // two bytes where the pattern takes one
      {"c:\\\xF0\x9F\x98\x80\\firefox.exe", true},  // no GBK form: the default character
      {"c:\\x\\\xEF\xBC\xA3HROME.EXE", false},     // a full-width letter is not lower-cased
      {"", false},
  };
  for (const auto& c : cases) {
    SetHostProgramPath(c.path);
    EXPECT_EQ(IsBrowserHost(), c.browser) << c.path;
  }
}

TEST_F(HostCheckTest, LongPathsAreCutAtTheBufferEnd) {
  const std::string tail = "\\chrome.exe";  // 11 units, 11 bytes
  struct Case {
    std::string path;
    bool browser;
  } cases[] = {
      // 1023 units fit the 1024-unit buffer with its terminator.
      {"c:" + repeat("a", 1023 - 2 - 11) + tail, true},
      {"c:" + repeat("a", 1024 - 2 - 11) + tail, false},
      {"c:" + repeat("a", 2000) + tail, false},
      // 500 CJK characters: 1000 bytes narrow, the name still fits.
      {"c:" + repeat("\xE4\xB8\xAD", 500) + tail, true},
      // 600 of them fit the wide buffer, but 1200 bytes do not fit the narrow one.
      {"c:" + repeat("\xE4\xB8\xAD", 600) + tail, false},
      // The narrow text is cut at a character boundary, keeping the 1023
      // bytes that fit: here they end with the browser's name.
      {"c:" + repeat("\xE4\xB8\xAD", 400) + repeat("a", 210) + tail + repeat("\xE4\xB8\xAD", 5), true},
  };
  for (const auto& c : cases) {
    SetHostProgramPath(c.path);
    EXPECT_EQ(IsBrowserHost(), c.browser) << c.path.size();
  }
}

TEST_F(HostCheckTest, EvaluatedAfreshAtEveryCall) {
  SetHostProgramPath(std::string("c:\\x\\firefox.exe"));
  EXPECT_TRUE(IsBrowserHost());
  SetHostProgramPath(std::string("c:\\x\\notepad.exe"));
  EXPECT_FALSE(IsBrowserHost());
  // The real executable (this test) is no browser.
  SetHostProgramPath(std::nullopt);
  EXPECT_FALSE(IsBrowserHost());
  // The same path read in another code page: 600 CJK characters take 1200
  // bytes in GBK, which cut the name off, and 600 in a single-byte page
  // (each the default character), which keep it.
  SetHostProgramPath("c:" + repeat("\xE4\xB8\xAD", 600) + "\\chrome.exe");
  EXPECT_FALSE(IsBrowserHost());
  ::setenv("ZENQ_ACP", "1252", 1);
  EXPECT_TRUE(IsBrowserHost());
  ::unsetenv("ZENQ_ACP");
  EXPECT_FALSE(IsBrowserHost());
}

TEST_F(HostCheckTest, PromptOwnerIsTheForegroundWindowOnlyWhenItIsOurs) {
  SetForegroundMode(ForegroundMode::self);
  EXPECT_NE(PromptOwnerWindow(), nullptr);
  EXPECT_EQ(PromptOwnerWindow(), GetForegroundWindow());
  SetForegroundMode(ForegroundMode::other);
  EXPECT_NE(GetForegroundWindow(), nullptr);
  EXPECT_EQ(PromptOwnerWindow(), nullptr);
  SetForegroundMode(ForegroundMode::none);
  EXPECT_EQ(PromptOwnerWindow(), nullptr);
}

TEST_F(HostCheckTest, PromptCondition) {
  struct Case {
    const char* host;
    std::uint32_t safety;
    bool holds;
  } cases[] = {
      {"/usr/bin/zenq", 0, false},
      {"/usr/bin/zenq", 1, true},
      {"/usr/bin/zenq", 2, true},
      {"/usr/bin/zenq", 3, true},
      {"c:\\x\\iexplore.exe", 0, true},
      {"c:\\x\\iexplore.exe", 1, true},
  };
  for (const auto& c : cases) {
    SetHostProgramPath(std::string(c.host));
    safety_options = c.safety;
    EXPECT_EQ(PromptConditionHolds(), c.holds) << c.host << " " << c.safety;
  }
}

TEST_F(HostCheckTest, AccessDeniedBoxIsOwnedByTheForegroundWindowOfAnyProcess) {
  char tmpl[] = "/tmp/zenq-hc-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  std::string log = std::string(tmpl) + "/ui.log";
  ASSERT_TRUE(SetUiLogPath(log));
  SetUiBackend(UiBackendKind::scripted);
  SetUiAnswers({"ok"});
  SetForegroundMode(ForegroundMode::other);
  ShowAccessDenied();
  // With no answer left it still goes out (and is logged), and nothing fails.
  SetForegroundMode(ForegroundMode::none);
  ShowAccessDenied();

  auto lines = ui_log::read(log);
  ASSERT_EQ(lines.size(), 2u);
  ASSERT_TRUE(lines[0] && lines[1]);
  const ui_log::Json& first = *lines[0];
  EXPECT_EQ(first["text"].string, kAccessDeniedText);
  EXPECT_EQ(first["title"].string, u"证书助手");
  EXPECT_EQ(first["style"].number, 0x30);
  EXPECT_EQ(first["owner"].string, u"foreground");
  EXPECT_EQ(first["answer"].string, u"ok");
  EXPECT_EQ((*lines[1])["owner"].string, u"none");
  EXPECT_TRUE((*lines[1])["answer"].is_null());
  std::filesystem::remove_all(tmpl);
}

}  // namespace
