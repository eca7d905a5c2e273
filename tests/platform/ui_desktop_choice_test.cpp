// The desktop backend without a desktop: how the host's choice falls, what a
// backend shows of a page's text, and a desktop that cannot be reached
// showing nothing (a file dialog failing with an extended error, never as a
// cancel). The real windows are tested under Xvfb in tests/ui/.
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "tests/ui/toolkit_leaks.h"

#include "platform/ui/desktop.h"
#include "platform/ui/file_dialogs.h"
#include "platform/ui/internal.h"
#include "platform/ui/settings.h"
#include "platform/ui/viewer.h"
#include "platform/ui/windows.h"
#include "tests/platform/ui_log_reader.h"

ZENQ_TOOLKIT_LEAKS_ARE_EXPECTED

namespace {

// Sets or clears an environment variable for one test and puts it back.
class EnvVar {
 public:
  EnvVar(const char* name, const char* value) : name_(name) {
    if (const char* old = ::getenv(name)) old_ = old;
    if (value) ::setenv(name, value, 1);
    else ::unsetenv(name);
  }
  ~EnvVar() {
    if (old_) ::setenv(name_.c_str(), old_->c_str(), 1);
    else ::unsetenv(name_.c_str());
  }
  EnvVar(const EnvVar&) = delete;
  EnvVar& operator=(const EnvVar&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

TEST(UiDesktopChoice, SettingThenAnswersThenDisplayThenTerminal) {
  const std::string no_tty = "/nonexistent/tty";
  struct Case {
    const char* setting;  // ZENQ_UI
    const char* display;
    const char* wayland;
    bool answers;
    UiBackendKind expected;
  } cases[] = {
      {nullptr, nullptr, nullptr, false, UiBackendKind::none},
      {nullptr, nullptr, nullptr, true, UiBackendKind::scripted},
      {nullptr, ":0", nullptr, false, UiBackendKind::desktop},
      {nullptr, nullptr, "wayland-0", false, UiBackendKind::desktop},
      {nullptr, "", "", false, UiBackendKind::none},  // set but empty: no display
      // Scripted answers win over a display.
      {nullptr, ":0", nullptr, true, UiBackendKind::scripted},
      // The setting wins over everything.
      {"desktop", nullptr, nullptr, true, UiBackendKind::desktop},
      {"terminal", ":0", nullptr, true, UiBackendKind::terminal},
      {"scripted", ":0", nullptr, false, UiBackendKind::scripted},
      {"none", ":0", nullptr, true, UiBackendKind::none},
      // A value that names no backend leaves the usual choice.
      {"gtk", ":0", nullptr, false, UiBackendKind::desktop},
      {"Desktop", nullptr, nullptr, false, UiBackendKind::none},
  };
  for (const auto& c : cases) {
    EnvVar setting("ZENQ_UI", c.setting);
    EnvVar display("DISPLAY", c.display);
    EnvVar wayland("WAYLAND_DISPLAY", c.wayland);
    EXPECT_EQ(ChooseUiBackend(c.answers, no_tty), c.expected)
        << (c.setting ? c.setting : "-") << " " << (c.display ? c.display : "-") << " " << c.answers;
  }
  UiBackendKind k;
  EXPECT_TRUE(ParseUiBackend("terminal", &k));
  EXPECT_EQ(k, UiBackendKind::terminal);
  EXPECT_FALSE(ParseUiBackend("", &k));
}

TEST(UiDesktopText, ControlAndDirectionCharactersBecomeVisible) {
  struct Case {
    std::u16string in, out;
  } cases[] = {
      {u"plain 中文 text", u"plain 中文 text"},
      {u"two\nlines\tand a tab", u"two\nlines\tand a tab"},
      {u"dos\r\nline", u"dos\r\nline"},
      {u"lone\rcr", u"lone\u240Dcr"},
      {u"esc\x1b[2J", u"esc\u241B[2J"},
      {std::u16string(u"nul\0x", 5), u"nul\u2400x"},
      {u"del\x7f", u"del\u2421"},
      {u"c1\u0085", u"c1[U+0085]"},
      // A file name that would read "invoice_exe.pdf" reversed.
      {u"invoice_\u202Efdp.exe", u"invoice_[U+202E]fdp.exe"},
      {u"\u202A\u202B\u202C\u202D\u2066\u2067\u2068\u2069\u200E\u200F\u061C",
       u"[U+202A][U+202B][U+202C][U+202D][U+2066][U+2067][U+2068][U+2069][U+200E][U+200F][U+061C]"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(ui_internal::visible_text(c.in), c.out) << zenq::utf::utf16_to_utf8(c.in);
}

// A display that does not answer: the module loads, the display does not
// open, and every element counts as not shown, with the reason in the log.
TEST(UiDesktopUnavailable, NothingIsShownAndFileDialogsFail) {
  char tmpl[] = "/tmp/zenq-ui-desktop-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  std::string dir = tmpl, log = dir + "/ui.log";
  EnvVar display("DISPLAY", ":65000");
  EnvVar wayland("WAYLAND_DISPLAY", nullptr);
  EnvVar backend_env("GDK_BACKEND", "x11");
  ResetHostUiSettings();
  ASSERT_TRUE(SetUiLogPath(log));
  SetUiBackend(UiBackendKind::desktop);

  std::string why;
  EXPECT_FALSE(DesktopUiAvailable(&why));
  EXPECT_FALSE(why.empty());
  EXPECT_EQ(MessageBoxW(nullptr, u"q", u"t", MB_YESNO), 0);
  EXPECT_FALSE(ShowViewerWindow(nullptr, u"证书信息", u"Subject: CN=Alice"));
  char buffer[256] = "";
  OPENFILENAMEA ofn{};
  ofn.lStructSize = sizeof ofn;
  ofn.lpstrFile = buffer;
  ofn.nMaxFile = sizeof buffer;
  ofn.Flags = OFN_FILEMUSTEXIST;
  EXPECT_FALSE(GetOpenFileNameA(&ofn));
  EXPECT_EQ(CommDlgExtendedError(), CDERR_DIALOGFAILURE);

  auto lines = ui_log::read(log);
  ASSERT_EQ(lines.size(), 3u);
  for (const auto& l : lines) {
    ASSERT_TRUE(l.has_value());
    EXPECT_TRUE((*l)["answer"].is_null());
    EXPECT_NE(zenq::utf::utf16_to_utf8((*l)["unavailable"].string).find("desktop"), std::string::npos);
  }
  EXPECT_EQ((*lines[2])["error"].number, CDERR_DIALOGFAILURE);
  ResetHostUiSettings();
  std::filesystem::remove_all(dir);
}

}  // namespace
