// The desktop backend's real windows under Xvfb: each kind of box, the
// signing dialog of both templates, the file dialogs and the viewer are put
// up, and so is the passphrase prompt, answered with synthetic input
// (xdotool), and the answer that reaches the caller is checked. A screenshot of every window is kept in
// build/artifacts/ui/ for a person to look at. Skipped when Xvfb, xdotool or
// ImageMagick's import is not installed.
#include <stdlib.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/ui/toolkit_leaks.h"

#include "control/consent.h"
#include "control/prompts.h"
#include "control/requester.h"
#include "pkcs7/sign.h"
#include "platform/ui/desktop.h"
#include "platform/ui/dialogs.h"
#include "platform/ui/file_dialogs.h"
#include "platform/ui/password.h"
#include "platform/ui/settings.h"
#include "platform/ui/viewer.h"
#include "platform/ui/windows.h"
#include "tests/platform/ui_log_reader.h"
#include "tests/ui/xvfb.h"

ZENQ_TOOLKIT_LEAKS_ARE_EXPECTED

namespace fs = std::filesystem;

namespace {

std::string utf8(const std::u16string& s) { return zenq::utf::utf16_to_utf8(s); }

// A screenshot in binary PPM, for counting pixels of a colour.
struct Picture {
  int width = 0, height = 0;
  std::vector<unsigned char> rgb;

  static Picture read(const std::string& path) {
    Picture p;
    std::ifstream in(path, std::ios::binary);
    std::string magic;
    int max = 0;
    in >> magic >> p.width >> p.height >> max;
    in.get();
    if (magic != "P6" || max != 255 || p.width <= 0 || p.height <= 0) return Picture{};
    p.rgb.resize(static_cast<std::size_t>(p.width) * p.height * 3);
    in.read(reinterpret_cast<char*>(p.rgb.data()), static_cast<std::streamsize>(p.rgb.size()));
    if (!in) return Picture{};
    return p;
  }
  std::size_t count(unsigned char r, unsigned char g, unsigned char b) const {
    std::size_t n = 0;
    for (std::size_t i = 0; i + 2 < rgb.size(); i += 3)
      if (rgb[i] == r && rgb[i + 1] == g && rgb[i + 2] == b) ++n;
    return n;
  }
};

// What the driver does with a window once it is up: its expected title, the
// screenshot's name, and xdotool commands (each one argument list; {"@shot",
// NAME} takes another screenshot there instead).
struct Step {
  std::string title;
  std::string shot;
  std::vector<std::vector<std::string>> actions;
};

class DesktopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const xvfb::Display& display = xvfb::Display::get();
    if (display.name.empty()) GTEST_SKIP() << display.why;
    // Built without GTK's development files: there is no desktop module.
    if (::access(ZENQ_BINARY_DIR "/libzenq-gtk.so", F_OK) != 0) GTEST_SKIP() << "libzenq-gtk.so was not built";
    // The platform's own buttons in Chinese, as on the system's users' desktops.
    ::setenv("LANG", "zh_CN.UTF-8", 1);
    ::unsetenv("LC_ALL");
    ::unsetenv("LC_MESSAGES");
    std::string why;
    ASSERT_TRUE(DesktopUiAvailable(&why)) << why;
    artifacts_ = std::string(ZENQ_BINARY_DIR) + "/artifacts/ui";
    fs::create_directories(artifacts_);
    char tmpl[] = "/tmp/zenq-desktop-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    log_ = dir_ + "/ui.log";
    ResetHostUiSettings();
    ASSERT_TRUE(SetUiLogPath(log_));
    SetUiBackend(UiBackendKind::desktop);
  }
  void TearDown() override {
    ResetHostUiSettings();
    if (!dir_.empty()) fs::remove_all(dir_);
  }

  // Runs call on this thread (it blocks while its windows are up) while a
  // driver takes each step on the next window that comes up.
  template <typename Call>
  auto answered(std::vector<Step> steps, Call call) {
    std::thread driver([this, steps] {
      for (const Step& s : steps) drive(s);
    });
    auto result = call();
    driver.join();
    return result;
  }

  void drive(const Step& step) {
    std::optional<xvfb::Windows::Shown> w = windows_.next(kWindowLimit);
    if (!w) {
      ADD_FAILURE() << "no window came up for " << step.shot;
      return;
    }
    EXPECT_EQ(w->title, step.title) << step.shot;
    std::string id = std::to_string(w->id);
    shoot(id, step.shot);
    EXPECT_TRUE(xvfb::focus(id, std::chrono::steady_clock::now() + kWindowLimit))
        << step.shot << " never had the keyboard";
    for (auto action : step.actions) {
      if (action.size() == 2 && action[0] == "@shot") {
        shoot(id, action[1]);
        continue;
      }
      action.insert(action.begin(), "xdotool");
      EXPECT_EQ(xvfb::run(action), 0) << step.shot;
    }
  }

  void shoot(const std::string& id, const std::string& name) {
    std::string png = artifacts_ + "/" + name + ".png";
    std::string ppm = dir_ + "/" + name + ".ppm";
    // With the window manager's frame: the caption is part of what users see.
    EXPECT_EQ(xvfb::run({"import", "-frame", "-window", id, png}), 0) << png;
    EXPECT_EQ(xvfb::run({"import", "-window", id, "-depth", "8", ppm}), 0) << ppm;
    pictures_.push_back(ppm);
  }

  std::vector<ui_log::Json> log_lines() {
    return ui_log::read_all_objects(log_);
  }

  // Answers the one window the program puts up: waits for a window of that
  // very process (never one a program of an earlier case left behind) to be
  // on the screen with the keyboard, hands its id to up, takes the actions
  // once, and waits for the answer to close it. Failures are the test's.
  void answer_window_of(const xvfb::Program& program, const std::string& what,
                        const std::vector<std::vector<std::string>>& actions,
                        const std::function<void(const std::string&)>& up = {}) {
    using std::chrono::steady_clock;
    auto deadline = steady_clock::now() + kWindowLimit;
    std::string id;
    while (id.empty()) {
      if (program.ended()) {
        ADD_FAILURE() << what << ": the program ended before its window came up";
        return;
      }
      if (steady_clock::now() >= deadline) {
        ADD_FAILURE() << "no window came up for " << what;
        return;
      }
      // On the screen is not yet focused: the keys go where the focus is.
      std::vector<std::string> ids = xvfb::visible_windows_of(program.pid());
      if (!ids.empty() && xvfb::focus(ids.front(), deadline))
        id = ids.front();
      else
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (up) up(id);
    for (auto action : actions) {
      action.insert(action.begin(), "xdotool");
      EXPECT_EQ(xvfb::run(action), 0) << what;
    }
    deadline = steady_clock::now() + kWindowLimit;
    while (!program.ended() && !xvfb::visible_windows_of(program.pid()).empty()) {
      if (steady_clock::now() >= deadline) {
        ADD_FAILURE() << what << ": the window stayed up after it was answered";
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }

  static std::vector<std::string> key(const std::string& k) { return {"key", "--clearmodifiers", k}; }
  static std::vector<std::string> type(const std::string& text) { return {"type", "--delay", "5", text}; }

  // How long a window may take to come up, or to go once answered, and how
  // long a zenq command may run: generous, for a loaded two-core machine.
  static constexpr std::chrono::seconds kWindowLimit{60};
  static constexpr std::chrono::seconds kProgramLimit{150};

  xvfb::Windows windows_;
  std::string artifacts_, dir_, log_;
  std::vector<std::string> pictures_;
};

// ---- message boxes ----

TEST_F(DesktopTest, MessageBoxesOfEveryButtonSetAnswerAsPressed) {
  std::u16string long_text;
  for (int i = 0; i < 300; ++i) long_text += u"当前网站正在试图删除主题为“CN=Alice”的证书。\n";
  struct Case {
    const char* shot;
    UINT style;
    const char16_t* text;
    std::vector<std::string> keys;
    int expected;
    const char* answer;
  } cases[] = {
      // The system's yes/no prompt, answered by its mnemonic.
      {"box-yesno", MB_YESNO, u"当前网站正在试图删除主题为“CN=Alice, O=Org”的证书。是否继续？", {"alt+n"}, IDNO, "no"},
      {"box-ok-warning", MB_OK | MB_ICONWARNING,
       u"当前IE安全设置拒绝访问您的计算机上的证书,\n请将当前网站加入IE浏览器的可信站点,然后重新尝试.", {"Return"}, IDOK, "ok"},
      {"box-okcancel-question", MB_OKCANCEL | MB_ICONQUESTION, u"Escape cancels.", {"Escape"}, IDCANCEL, "cancel"},
      // The second button is the default: Enter presses it.
      {"box-abortretryignore-error", MB_ABORTRETRYIGNORE | MB_ICONHAND | MB_DEFBUTTON2, u"Enter retries.", {"Return"},
       IDRETRY, "retry"},
      // Tab moves from Yes to No, space presses it.
      {"box-yesnocancel-information", MB_YESNOCANCEL | MB_ICONINFORMATION, u"Tab, then space.", {"Tab", "space"}, IDNO,
       "no"},
      {"box-retrycancel", MB_RETRYCANCEL, u"Alt+R retries.", {"alt+r"}, IDRETRY, "retry"},
      // A page's text: its direction override is shown, not obeyed.
      {"box-page-text", MB_YESNO, u"当前网站正在试图使用你的数字证书对文件“invoice_\u202Efdp.exe”进行数字签名。是否继续？",
       {"alt+y"}, IDYES, "yes"},
      // However long the text, the box stays on the screen with its buttons.
      {"box-long-text", MB_OKCANCEL, long_text.c_str(), {"Return"}, IDOK, "ok"},
  };
  for (const auto& c : cases) {
    std::vector<std::vector<std::string>> actions;
    for (const auto& k : c.keys) actions.push_back(key(k));
    int result = answered({{"证书助手", c.shot, actions}},
                          [&] { return MessageBoxW(GetForegroundWindow(), c.text, u"证书助手", c.style); });
    EXPECT_EQ(result, c.expected) << c.shot;
  }
  ASSERT_EQ(pictures_.size(), std::size(cases));
  Picture longest = Picture::read(pictures_.back());
  EXPECT_GT(longest.height, 0);
  EXPECT_LE(longest.height, 768);
  auto lines = log_lines();
  ASSERT_EQ(lines.size(), std::size(cases));
  for (std::size_t i = 0; i < lines.size(); ++i) {
    EXPECT_EQ(utf8(lines[i]["answer"].string), cases[i].answer) << cases[i].shot;
    // The log keeps the exact text, the override included.
    EXPECT_EQ(lines[i]["text"].string, cases[i].text);
    EXPECT_EQ(lines[i]["style"].number, cases[i].style);
  }
}

TEST_F(DesktopTest, YesNoBoxIgnoresEscapeUntilAButtonIsPressed) {
  // A yes/no box has no Cancel: Escape does nothing, the answer comes later.
  int result = answered({{"证书助手", "box-yesno-escape", {key("Escape"), key("alt+y")}}},
                        [] { return MessageBoxW(nullptr, u"证书已成功备份，将要删除证书，是否继续？", u"证书助手", MB_YESNO); });
  EXPECT_EQ(result, IDYES);
}

// ---- the signing dialog ----

TEST_F(DesktopTest, SigningDialogOfBothTemplates) {
  const WCHAR message[] = u"转账：100.00 元\r\n收款人：张三\r\nPay 100.00 to Zhang San";
  struct Case {
    const char* shot;
    WORD template_id;
    const WCHAR* text;  // the dialog parameter
    const char* title;
    std::vector<std::string> keys;
    INT_PTR expected;
  } cases[] = {
      {"sign-201-message", kSignDialogChinese, message, "签名确认", {"alt+o"}, 1},
      {"sign-201-not-plain-text", kSignDialogChinese, nullptr, "签名确认", {"alt+c"}, 0},
      // Enter in the text box presses the default button.
      {"sign-202-message", kSignDialogEnglish, message, "Signature Confirm", {"Return"}, 1},
      {"sign-202-not-plain-text", kSignDialogEnglish, nullptr, "Signature Confirm", {"Escape"}, 0},
  };
  for (const auto& c : cases) {
    std::vector<std::vector<std::string>> actions;
    for (const auto& k : c.keys) actions.push_back(key(k));
    INT_PTR result = answered({{c.title, c.shot, actions}}, [&] {
      // The system's own dialog: its templates and its procedure.
      return DialogBoxParamA(PromptResources(), MAKEINTRESOURCEA(c.template_id), GetForegroundWindow(),
                             SignConfirmDialogProc, reinterpret_cast<LPARAM>(c.text));
    });
    EXPECT_EQ(result, c.expected) << c.shot;
  }
  // The frame the procedure painted is on the screen, around the text box:
  // at least its four sides in the frame's colour.
  ASSERT_EQ(pictures_.size(), std::size(cases));
  for (std::size_t i = 0; i < pictures_.size(); ++i) {
    Picture p = Picture::read(pictures_[i]);
    ASSERT_GT(p.width, 0) << pictures_[i];
    EXPECT_GE(p.width, 498) << cases[i].shot;  // 249 dialog units
    EXPECT_GE(p.count(126, 157, 185), 2u * (470 + 218)) << cases[i].shot;
  }
  auto lines = log_lines();
  ASSERT_EQ(lines.size(), std::size(cases));
  EXPECT_EQ(lines[0]["text"].string, message);
  EXPECT_EQ(lines[0]["label"].string, u"当前站点正在试图使用您的数字证书对以下数据进行签名：");
  EXPECT_EQ(utf8(lines[0]["answer"].string), "ok");
  EXPECT_EQ(lines[1]["text"].string, u"待签名数据不是明文数据，无法显示");
  EXPECT_EQ(utf8(lines[1]["answer"].string), "cancel");
  EXPECT_EQ(lines[2]["title"].string, u"Signature Confirm");
  EXPECT_EQ(lines[2]["template"].number, kSignDialogEnglish);
  EXPECT_EQ(utf8(lines[3]["answer"].string), "cancel");
}

// ---- consent: who asks, and what ----

TEST_F(DesktopTest, KeyPromptsShowTheRequesterAndTheDataOnLinesOfTheirOwn) {
  ScopedRequester who("https://shop.example");
  ByteBuffer data;
  data.append("\x00\x01\x02\xff\x41", 5);
  int removal = answered({{"证书助手", "consent-remove-box", {key("alt+n")}}}, [] {
    ScopedPromptNotes notes(KeyPromptNotes());
    return AskYesNo(kRemovePrompt, u"C=CN, CN=Alice");
  });
  EXPECT_EQ(removal, IDNO);
  struct Case {
    const char* shot;
    WORD template_id;
    std::int32_t language;
    const char* title;
    long min_height;  // the template's height in pixels and four 20-pixel lines
  } cases[] = {
      {"consent-sign-201", kSignDialogChinese, kLanguageChinese, "签名确认", 175 * 2 + 80},
      {"consent-sign-202", kSignDialogEnglish, kLanguageEnglish, "Signature Confirm", 155 * 2 + 80},
  };
  for (const auto& c : cases) {
    INT_PTR result = answered({{c.title, c.shot, {key("Return")}}}, [&] {
      ScopedPromptNotes notes(KeyPromptNotes(c.language, &data));
      return DialogBoxParamA(PromptResources(), MAKEINTRESOURCEA(c.template_id), GetForegroundWindow(),
                             SignConfirmDialogProc, 0);
    });
    EXPECT_EQ(result, 1) << c.shot;
  }
  ASSERT_EQ(pictures_.size(), 3u);
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    Picture p = Picture::read(pictures_[i + 1]);
    EXPECT_GE(p.height, cases[i].min_height) << cases[i].shot;
    EXPECT_GE(p.count(126, 157, 185), 2u * (470 + 218)) << cases[i].shot;  // the text box's frame still drawn
  }
  auto lines = log_lines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0]["text"].string, u"当前网站正在试图删除主题为“C=CN, CN=Alice”的证书。是否继续？");
  for (const auto& l : lines) EXPECT_EQ(utf8(l["origin"].string), "https://shop.example");
  EXPECT_EQ(lines[1]["text"].string, kSignDialogNotPlainText);
  EXPECT_EQ(lines[2]["data_size"].number, 5);
}

// ---- the passphrase prompt ----

TEST_F(DesktopTest, PassphrasePromptHidesWhatIsTypedAndCancels) {
  const std::u16string text =
      u"The keys of the zenq profile /home/user/.local/share/zenq are protected by a passphrase. Enter it to use them.";
  struct Case {
    const char* shot;
    std::vector<std::vector<std::string>> actions;
    PasswordOutcome outcome;
    const char* passphrase;
    const char* answer;
  } cases[] = {
      // Enter on the empty entry is no answer yet; what is typed shows as
      // dots; Enter then gives it.
      {"password-prompt",
       {key("Return"), type("s3cret pass"), {"@shot", "password-typed"}, key("Return")},
       PasswordOutcome::given,
       "s3cret pass",
       "ok"},
      // OK itself, reached with Tab once something is typed.
      {"password-button", {type("by button"), key("Tab"), {"@shot", "password-button-focused"}, key("space")}, PasswordOutcome::given, "by button", "ok"},
      {"password-cancel", {type("half"), key("Escape")}, PasswordOutcome::cancelled, "", "cancel"},
  };
  for (const auto& c : cases) {
    zenq::secret::Passphrase pass;
    std::string why;
    PasswordOutcome outcome =
        answered({{"zenq", c.shot, c.actions}}, [&] { return AskPassword(u"zenq", text, &pass, &why); });
    EXPECT_EQ(outcome, c.outcome) << c.shot << ": " << why;
    EXPECT_EQ(pass.text(), c.passphrase) << c.shot;
  }
  // What was typed drew in the entry (its dots): the window after typing is
  // not the window before. The log has the prompt, never the passphrase.
  ASSERT_EQ(pictures_.size(), 5u);
  Picture before = Picture::read(pictures_[0]), typed = Picture::read(pictures_[1]);
  ASSERT_GT(before.width, 0);
  EXPECT_EQ(before.width, typed.width);
  EXPECT_NE(before.rgb, typed.rgb);
  std::size_t bad = 0;
  std::string all;
  auto lines = ui_log::read_objects(log_, &bad, &all);
  EXPECT_EQ(bad, 0u);
  ASSERT_EQ(lines.size(), std::size(cases));
  for (std::size_t i = 0; i < lines.size(); ++i) {
    EXPECT_EQ(utf8(lines[i]["kind"].string), "password");
    EXPECT_EQ(lines[i]["text"].string, text);
    EXPECT_EQ(utf8(lines[i]["answer"].string), cases[i].answer);
  }
  EXPECT_EQ(all.find("s3cret"), std::string::npos);
}

// A page's call that brings the passphrase prompt up names the page, as the
// consent prompts do: the requester's lines below the prompt's text make the
// window taller than the same prompt without them, and the log keeps the
// text as given with the requester in "origin".
TEST_F(DesktopTest, PassphrasePromptNamesThePageThatAsks) {
  const std::u16string text = u"The keys of the zenq profile /home/user/.local/share/zenq are protected by a passphrase.";
  zenq::secret::Passphrase pass;
  std::string why;
  const auto ask = [&] { return AskPassword(u"zenq", text, &pass, &why); };
  EXPECT_EQ(answered({{"zenq", "password-no-requester", {key("Escape")}}}, ask), PasswordOutcome::cancelled);
  {
    ScopedRequester who("https://example.test");
    ScopedPromptNotes notes(KeyPromptNotes());
    EXPECT_EQ(answered({{"zenq", "password-requester", {key("Escape")}}}, ask), PasswordOutcome::cancelled);
  }
  ASSERT_EQ(pictures_.size(), 2u);
  Picture plain = Picture::read(pictures_[0]), named = Picture::read(pictures_[1]);
  ASSERT_GT(plain.height, 0);
  EXPECT_GE(named.height, plain.height + 15) << "the requester's lines are not drawn";
  auto lines = log_lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_FALSE(lines[0].has("origin"));
  EXPECT_EQ(lines[1]["text"].string, text);
  EXPECT_EQ(utf8(lines[1]["origin"].string), "https://example.test");
}

// ---- the viewer ----

TEST_F(DesktopTest, ViewerShowsTheCertificateFields) {
  const ViewerField fields[] = {
      {u"Subject", u"CN=张三, O=Org, C=CN"},
      {u"Issuer", u"CN=Test CA, O=Org, C=CN"},
      {u"Serial number", u"00c3"},
      {u"Valid from", u"2026-01-01 08:00:00"},
      {u"Valid to", u"2028-01-01 08:00:00"},
      {u"Key usage", u"digitalSignature, nonRepudiation (c0)"},
      {u"Thumbprint (SHA-1)", u"0123456789abcdef0123456789abcdef01234567"},
  };
  BOOL shown = answered({{"证书信息", "viewer", {key("Return")}}},
                        [&] { return ShowViewerFields(GetForegroundWindow(), u"证书信息", fields, std::size(fields)); });
  EXPECT_TRUE(shown);
  auto lines = log_lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(utf8(lines[0]["kind"].string), "viewer");
  EXPECT_EQ(utf8(lines[0]["answer"].string), "ok");
  const std::u16string start = u"Subject: CN=张三, O=Org, C=CN\nIssuer: CN=Test CA";
  EXPECT_EQ(lines[0]["text"].string.substr(0, start.size()), start);
}

// ---- file dialogs ----

OPENFILENAMEA request(char* buffer, DWORD size, DWORD flags) {
  OPENFILENAMEA ofn{};
  ofn.lStructSize = sizeof ofn;
  ofn.hwndOwner = GetForegroundWindow();
  ofn.lpstrFile = buffer;
  ofn.nMaxFile = size;
  ofn.Flags = flags;
  ofn.lpstrDefExt = "pfx";
  ofn.lpstrFilter = "\xD6\xA4\xCA\xE9\xB1\xB8\xB7\xDD\xCE\xC4\xBC\xFE(*.pfx;*.p12)\0*.pfx;*.p12\0";  // GBK
  return ofn;
}

TEST_F(DesktopTest, OpenDialogReturnsTheTypedFileAndCancelIsACancel) {
  ::unsetenv("ZENQ_ACP");
  // The list selects a.pfx first: the answer must be the typed name.
  std::ofstream(dir_ + "/a.pfx") << "x";
  std::string existing = dir_ + "/user.pfx";
  std::ofstream(existing) << "x";
  char buffer[256] = "";
  OPENFILENAMEA ofn = request(buffer, sizeof buffer, OFN_FILEMUSTEXIST | OFN_ENABLESIZING);
  ofn.lpstrInitialDir = dir_.c_str();
  // The location field takes a typed path.
  BOOL ok = answered({{"Open", "open-file", {key("ctrl+l"), type(existing), key("Return")}}},
                     [&] { return GetOpenFileNameA(&ofn); });
  EXPECT_TRUE(ok);
  EXPECT_EQ(CommDlgExtendedError(), 0u);
  EXPECT_EQ(std::string(buffer), existing);

  char second[256] = "";
  OPENFILENAMEA cancel = request(second, sizeof second, OFN_FILEMUSTEXIST);
  BOOL cancelled = answered({{"Open", "open-file-cancel", {key("Escape")}}}, [&] { return GetOpenFileNameA(&cancel); });
  EXPECT_FALSE(cancelled);
  EXPECT_EQ(CommDlgExtendedError(), 0u);
  auto lines = log_lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0]["filter"].items[0].string, u"证书备份文件(*.pfx;*.p12)");
  EXPECT_EQ(utf8(lines[1]["answer"].string), "cancel") << utf8(lines[1]["unavailable"].string);
}

TEST_F(DesktopTest, SaveDialogAddsTheExtensionAndAsksBeforeReplacing) {
  std::string existing = dir_ + "/backup.pfx";
  std::ofstream(existing) << "x";
  char buffer[256] = "proposed.pfx";
  OPENFILENAMEA ofn =
      request(buffer, sizeof buffer, OFN_OVERWRITEPROMPT | OFN_PATHMUSTEXIST | OFN_NOREADONLYRETURN | OFN_ENABLESIZING);
  ofn.lpstrInitialDir = dir_.c_str();
  // "backup" becomes backup.pfx, which exists: the question comes up; No
  // keeps the dialog up, then "fresh" is saved.
  BOOL ok = answered(
      {
          {"Save As", "save-file", {key("ctrl+a"), type("backup"), key("Return")}},
          {"Confirm Save As", "save-file-replace-question", {key("alt+n")}},
          {"Save As", "save-file-again", {key("ctrl+a"), type("fresh"), key("Return")}},
      },
      [&] { return GetSaveFileNameA(&ofn); });
  EXPECT_TRUE(ok);
  EXPECT_EQ(std::string(buffer), dir_ + "/fresh.pfx");
  auto lines = log_lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(utf8(lines[0]["answer"].string), existing);
  EXPECT_NE(utf8(lines[0]["refused"].string).find("not replaced"), std::string::npos);
  EXPECT_EQ(utf8(lines[1]["answer"].string), dir_ + "/fresh.pfx");
}


TEST_F(DesktopTest, RefusedFileNameIsExplainedAndTheDialogStaysUp) {
  // A file that must exist and does not: the reason comes up, then the
  // dialog again, where Escape cancels. (The proposed name is there so that
  // the typing replaces it: an empty name field is reset once the folder
  // has loaded, which would eat keys typed before.)
  char buffer[256] = "proposed.pfx";
  OPENFILENAMEA ofn = request(buffer, sizeof buffer, OFN_FILEMUSTEXIST);
  ofn.lpstrInitialDir = dir_.c_str();
  BOOL ok = answered(
      {
          {"Save As", "save-file-missing", {key("ctrl+a"), type("missing"), key("Return")}},
          {"Save As", "save-file-refused", {key("Return")}},
          {"Save As", "save-file-cancel", {key("Escape")}},
      },
      [&] { return GetSaveFileNameA(&ofn); });
  EXPECT_FALSE(ok);
  EXPECT_EQ(CommDlgExtendedError(), 0u);
  auto lines = log_lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(utf8(lines[0]["refused"].string), dir_ + "/missing.pfx: file not found.");
  EXPECT_EQ(utf8(lines[1]["answer"].string), "cancel");
}

// ---- a page script's prompts, through the zenq command ----

// zenq run without --answers on a desktop: the component's prompts are
// windows, and the page sees the answer given there.
TEST_F(DesktopTest, PageScriptPromptsAreAnsweredOnTheDesktop) {
  const std::string zenq = std::string(ZENQ_BINARY_DIR) + "/zenq";
  const std::string scripts = std::string(ZENQ_SOURCE_DIR) + "/tests/scripts/";
  // The zenq command loads the toolkit too: under LeakSanitizer it gets the
  // same allowance as this program.
  const std::string leaks = dir_ + "/toolkit-leaks.supp";
  std::ofstream(leaks) << kToolkitLeakSuppressions;
  const char* remove = "try { alice.Remove(); print('removed'); }\n";
  const char* sign = "try { print(alice.SignMessage('\u652f\u4ed8 100 \u5143', 4).substr(0, 3)); }\n";
  struct Case {
    const char* name;
    const char* profile;  // the setup script of tests/scripts
    const char* call;
    const char* key;
    const char* output;
    const char* answer;
  } cases[] = {
      {"remove-no", "listing_profile.sh", remove, "alt+n", "refused 80082002\n", "no"},
      {"remove-yes", "listing_profile.sh", remove, "alt+y", "removed\n", "yes"},
      // The signing dialog on its real path: SignMessage in a browser.
      {"sign-ok", "sign_profile.sh", sign, "alt+o", "MII\n", "ok"},
      {"sign-cancel", "sign_profile.sh", sign, "Escape", "refused 80082002\n", "cancel"},
  };
  for (const auto& c : cases) {
    const std::string work = dir_ + "/" + c.name;
    fs::create_directories(work);
    const std::vector<std::string> env = {"env",
                                          "-u",
                                          "ZENQ_UI",
                                          "-u",
                                          "ZENQ_LIBRARY_PATH",
                                          "ZENQ_HOME=" + work + "/home",
                                          "ZENQ_MACHINE_HOME=" + work + "/machine",
                                          "LSAN_OPTIONS=suppressions=" + leaks};
    std::vector<std::string> setup = env;
    setup.insert(setup.end(), {"ZENQ=" + zenq, "bash", scripts + c.profile, work + "/pki"});
    std::string ignored;
    ASSERT_EQ(xvfb::capture(setup, &ignored), 0) << c.name;
    const std::string script = work + "/page.js";
    std::ofstream(script) << "var alice = new ActiveXObject('MirtZenq.MirtZenq').MyCertificates.Item(1);\n"
                          << c.call << "catch (e) { print('refused ' + (e.number >>> 0).toString(16)); }\n";
    std::vector<std::string> run = env;
    run.insert(run.end(), {zenq, "run", script, "--host-path", "/opt/browser/iexplore.exe", "--ui-log",
                           work + "/ui.log", "--", work});
    xvfb::Program program(run);
    std::thread driver([&] { answer_window_of(program, c.name, {key(c.key)}); });
    EXPECT_EQ(program.wait(kProgramLimit), 0) << c.name << (program.timed_out() ? ": ended at the time limit" : "");
    driver.join();
    const std::string& out = program.output();
    EXPECT_EQ(out, c.output) << c.name;
    auto lines = ui_log::read(work + "/ui.log");
    ASSERT_EQ(lines.size(), 1u) << c.name;
    ASSERT_TRUE(lines[0].has_value());
    EXPECT_EQ(utf8((*lines[0])["answer"].string), c.answer) << c.name;
  }
}

// A page signs with a profile whose keys are under a passphrase: zenq run on
// the desktop puts the passphrase window up at the first use of a key,
// naming the page (password-page-script.png), the signature follows, and
// the second key of the profile does not ask again.
TEST_F(DesktopTest, PageScriptSignsWithAPassphraseProfile) {
  const std::string zenq = std::string(ZENQ_BINARY_DIR) + "/zenq";
  const std::string scripts = std::string(ZENQ_SOURCE_DIR) + "/tests/scripts/";
  const std::string leaks = dir_ + "/toolkit-leaks.supp";
  std::ofstream(leaks) << kToolkitLeakSuppressions;
  const std::string work = dir_ + "/passphrase", passphrase = "desk top pass";
  fs::create_directories(work);
  const std::vector<std::string> env = {"env", "-u", "ZENQ_UI", "-u", "ZENQ_LIBRARY_PATH", "-u", "ZENQ_PASSIN",
                                        "ZENQ_HOME=" + work + "/home", "ZENQ_MACHINE_HOME=" + work + "/machine",
                                        "LSAN_OPTIONS=suppressions=" + leaks};
  std::vector<std::string> setup = env;
  setup.insert(setup.end(),
               {"ZQ_PASS=" + passphrase, "ZENQ=" + zenq, "bash", scripts + "sign_passphrase_profile.sh", work + "/pki"});
  std::string ignored;
  ASSERT_EQ(xvfb::capture(setup, &ignored), 0);
  const std::string script = work + "/page.js";
  std::ofstream(script) << "var mine = new ActiveXObject('MirtZenq.MirtZenq').MyCertificates;\n"
                        << "print(mine.Item(1).SignMessage('pay 5', 4).substr(0, 3));\n"
                        << "print(mine.Item(2).SignMessage('pay 5', 4).substr(0, 3));\n";
  std::vector<std::string> run = env;
  run.insert(run.end(),
             {zenq, "run", script, "--origin", "https://example.test", "--ui-log", work + "/ui.log", "--", work});
  xvfb::Program program(run);
  std::thread driver([&] {
    answer_window_of(program, "the passphrase prompt", {type(passphrase), key("Return")}, [&](const std::string& id) {
      xvfb::run({"import", "-frame", "-window", id, artifacts_ + "/password-page-script.png"});
    });
  });
  EXPECT_EQ(program.wait(kProgramLimit), 0) << (program.timed_out() ? "ended at the time limit" : "");
  driver.join();
  const std::string& out = program.output();
  EXPECT_EQ(out, "MII\nMII\n");
  std::size_t bad = 0;
  std::string all;
  auto lines = ui_log::read_objects(work + "/ui.log", &bad, &all);
  EXPECT_EQ(bad, 0u);
  ASSERT_EQ(lines.size(), 1u) << "asked once";
  EXPECT_EQ(utf8(lines[0]["kind"].string), "password");
  EXPECT_EQ(utf8(lines[0]["answer"].string), "ok");
  EXPECT_EQ(utf8(lines[0]["origin"].string), "https://example.test") << "the window names the page";
  EXPECT_EQ(all.find(passphrase), std::string::npos);
}

}  // namespace
