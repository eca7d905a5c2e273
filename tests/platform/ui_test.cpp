// The user-interface stand-in: scripted and terminal backends, the UI log,
// windows and owners, dialogs from templates, file dialogs and their
// extended errors, the host program's path.
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/host_path.h"
#include "platform/ui/dialogs.h"
#include "platform/ui/file_dialogs.h"
#include "platform/ui/settings.h"
#include "platform/ui/viewer.h"
#include "platform/ui/windows.h"
#include "tests/platform/pty.h"
#include "tests/platform/ui_log_reader.h"

namespace fs = std::filesystem;

namespace {

// Encodes UTF-16 as UTF-8 so that strings from the log can be compared with narrow literals and
// paths. The loop first joins surrogates into one code point, then picks one to four bytes by its
// size. The unit after a high surrogate is taken as the low half without a check, so the text
// passed in must be well formed.
std::string utf8(const std::u16string& s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    char32_t c = s[i];
    // The pre-increment consumes the low half, so the loop does not encode it again. For D83D
    // DE00: 0x10000 + (0x3D << 10) + 0x200 = 0x1F600. A high surrogate in last place fails the
    // size test and goes through as a single unit.
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < s.size()) c = 0x10000 + ((c - 0xD800) << 10) + (s[++i] - 0xDC00);
    // The limits are the largest values that fit 7, 11 and 16 bits of payload; 0x1F600 is past
    // them all and comes out as F0 9F 98 80.
    if (c < 0x80) out += static_cast<char>(c);
    else if (c < 0x800) out += {static_cast<char>(0xC0 | (c >> 6)), static_cast<char>(0x80 | (c & 0x3F))};
    else if (c < 0x10000)
      out += {static_cast<char>(0xE0 | (c >> 12)), static_cast<char>(0x80 | ((c >> 6) & 0x3F)),
              static_cast<char>(0x80 | (c & 0x3F))};
    else
      out += {static_cast<char>(0xF0 | (c >> 18)), static_cast<char>(0x80 | ((c >> 12) & 0x3F)),
              static_cast<char>(0x80 | ((c >> 6) & 0x3F)), static_cast<char>(0x80 | (c & 0x3F))};
  }
  return out;
}

// Gives each test default settings and its own log in a fresh directory. The settings outlive a
// test, so they are reset both before and after it; a backend left over from one test would
// otherwise answer the boxes of the next.
class UiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ResetHostUiSettings();
    char tmpl[] = "/tmp/zenq-ui-XXXXXX";
    // mkdtemp writes the final name into the array, which is why it is not a pointer to a literal.
    // A failed assertion here skips the test's body, but TearDown still runs.
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    log_ = dir_ + "/ui.log";
    std::string error;
    ASSERT_TRUE(SetUiLogPath(log_, &error)) << error;
  }
  void TearDown() override {
    ResetHostUiSettings();
    // With an error code, a removal that fails does not throw out of TearDown.
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  // Replaces whatever answers are left rather than adding to them, so a test can call it once per
  // case and start each from a known list.
  void script(std::vector<std::string> answers) {
    SetUiBackend(UiBackendKind::scripted);
    SetUiAnswers(std::move(answers));
  }

  // Parses the log as it stands now. A line that is not a JSON object fails the test but is left
  // out of the result, moving later lines down by one; callers check the size before they index.
  std::vector<ui_log::Json> log_lines() {
    std::vector<ui_log::Json> out;
    std::vector<std::string> raw;
    auto lines = ui_log::read(log_, &raw);
    for (std::size_t i = 0; i < lines.size(); ++i) {
      EXPECT_TRUE(lines[i].has_value()) << "not one JSON object: " << raw[i];
      if (lines[i]) out.push_back(*lines[i]);
    }
    return out;
  }

  std::string touch(const std::string& name) {
    std::string p = dir_ + "/" + name;
    // The temporary stream is destroyed at the end of this statement, so the file is written and
    // closed before its path is returned.
    std::ofstream(p) << "x";
    return p;
  }

  std::string dir_;
  std::string log_;
};

// ---- message boxes and the scripted backend ----

TEST_F(UiTest, ScriptedAnswersAreTakenInOrderAndRunOut) {
  // Four answers for five boxes. "OK" is in capitals to show that case does not matter: the log
  // has it as "ok".
  script({"yes", "no", "OK", "cancel"});
  HWND front = GetForegroundWindow();
  EXPECT_EQ(MessageBoxW(front, u"one", u"t", MB_YESNO), IDYES);
  EXPECT_EQ(MessageBoxW(front, u"two", u"t", MB_YESNO), IDNO);
  EXPECT_EQ(MessageBoxW(nullptr, u"three", u"t", MB_OK | MB_ICONWARNING), IDOK);
  EXPECT_EQ(MessageBoxW(nullptr, u"four", u"t", MB_YESNOCANCEL), IDCANCEL);
  EXPECT_TRUE(RemainingUiAnswers().empty());
  // No answer left: the box cannot be shown.
  EXPECT_EQ(MessageBoxW(front, u"five", u"t", MB_YESNO), 0);

  auto lines = log_lines();
  ASSERT_EQ(lines.size(), 5u);
  const char* answers[] = {"yes", "no", "ok", "cancel"};
  for (int i = 0; i < 4; ++i) EXPECT_EQ(utf8(lines[i]["answer"].string), answers[i]);
  // Reading an absent key also gives a null value, so this check alone would pass if the log left
  // the answer out; the has() check after it rules that out.
  EXPECT_TRUE(lines[4]["answer"].is_null());
  EXPECT_TRUE(lines[4].has("answer"));
  EXPECT_EQ(utf8(lines[0]["kind"].string), "message_box");
  EXPECT_EQ(lines[0]["text"].string, u"one");
  EXPECT_EQ(lines[0]["title"].string, u"t");
  // The style is logged as the number passed in: MB_YESNO is 4, and MB_OK | MB_ICONWARNING is 0 |
  // 0x30.
  EXPECT_EQ(lines[0]["style"].number, 4);
  EXPECT_EQ(lines[2]["style"].number, 0x30);
  EXPECT_EQ(utf8(lines[0]["owner"].string), "foreground");
  EXPECT_EQ(utf8(lines[2]["owner"].string), "none");
}

TEST_F(UiTest, AnswerThatIsNotOneOfTheButtonsIsConsumedAndTheBoxFails) {
  struct Case {
    const char* answer;
    UINT style;
  } cases[] = {
      {"ok", MB_YESNO}, {"cancel", MB_YESNO}, {"yes", MB_OK}, {"/tmp/a.pfx", MB_YESNO}, {"no", MB_OKCANCEL},
  };
  for (const auto& c : cases) {
    // The spare "yes" would fit the MB_YESNO boxes. That it is still there afterwards shows that a
    // message box fails on a wrong answer instead of trying the next one, unlike the file dialogs
    // below.
    script({c.answer, "yes"});
    EXPECT_EQ(MessageBoxW(nullptr, u"q", u"t", c.style), 0) << c.answer;
    EXPECT_EQ(RemainingUiAnswers(), std::vector<std::string>{"yes"}) << c.answer;
  }
  auto lines = log_lines();
  ASSERT_EQ(lines.size(), std::size(cases));
  for (std::size_t i = 0; i < lines.size(); ++i) {
    EXPECT_TRUE(lines[i]["answer"].is_null());
    // The unusable answer is kept under its own key, which tells this failure from one where no
    // answer was left.
    EXPECT_EQ(utf8(lines[i]["rejected"].string), cases[i].answer);
  }
}

TEST_F(UiTest, NothingCanBeShownWithoutABackendButTheBoxIsLogged) {
  // SetUp's reset leaves no backend chosen, so this box has nowhere to appear. The second has a
  // backend but a device that does not exist. Both return 0, which is no button's value, and both
  // are still logged.
  EXPECT_EQ(MessageBoxW(nullptr, u"q", u"t", MB_YESNO), 0);
  SetUiBackend(UiBackendKind::terminal);
  SetUiTerminalDevice(dir_ + "/no-such-terminal");
  EXPECT_EQ(MessageBoxW(nullptr, u"q", u"t", MB_YESNO), 0);
  auto lines = log_lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(lines[0]["answer"].is_null());
  EXPECT_TRUE(lines[1]["answer"].is_null());
}

TEST_F(UiTest, InvalidOwnerOrButtonSetFails) {
  script({"yes", "yes"});
  // Its address serves as a handle that is not null yet names no window; a null owner would be
  // valid and mean "none".
  int not_a_window = 0;
  EXPECT_EQ(MessageBoxW(reinterpret_cast<HWND>(&not_a_window), u"q", u"t", MB_YESNO), 0);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_WINDOW_HANDLE);
  // The low four bits of the style choose the buttons, and 0xF is not one of the defined sets.
  EXPECT_EQ(MessageBoxW(nullptr, u"q", u"t", 0xF), 0);
  // Neither consumed an answer.
  EXPECT_EQ(RemainingUiAnswers().size(), 2u);
}

TEST_F(UiTest, ForegroundWindowAndItsProcess) {
  DWORD pid = 0;
  SetForegroundMode(ForegroundMode::self);
  HWND self = GetForegroundWindow();
  ASSERT_NE(self, nullptr);
  EXPECT_NE(GetWindowThreadProcessId(self, &pid), 0u);
  EXPECT_EQ(pid, GetCurrentProcessId());
  EXPECT_EQ(GetCurrentProcessId(), static_cast<DWORD>(::getpid()));

  SetForegroundMode(ForegroundMode::other);
  HWND other = GetForegroundWindow();
  ASSERT_NE(other, nullptr);
  EXPECT_NE(other, self);
  // Cleared so that the number stored by the call for our own window cannot pass for an answer
  // here.
  pid = 0;
  EXPECT_NE(GetWindowThreadProcessId(other, &pid), 0u);
  EXPECT_NE(pid, 0u);
  EXPECT_NE(pid, GetCurrentProcessId());

  SetForegroundMode(ForegroundMode::none);
  EXPECT_EQ(GetForegroundWindow(), nullptr);
  // An arbitrary value that must survive: a call that fails leaves the caller's variable alone.
  pid = 1234;
  EXPECT_EQ(GetWindowThreadProcessId(nullptr, &pid), 0u);
  EXPECT_EQ(pid, 1234u);

  // The window of another program still owns a box: the log says so.
  SetForegroundMode(ForegroundMode::other);
  script({"ok"});
  EXPECT_EQ(MessageBoxW(GetForegroundWindow(), u"q", u"t", MB_OK), IDOK);
  auto lines = log_lines();
  // Asking for the foreground window logs nothing, so the one box is the only line.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(utf8(lines[0]["owner"].string), "foreground");
}

TEST_F(UiTest, LogEscapesEveryTextExactly) {
  std::u16string text = u"quote \" backslash \\ line\nfeed tab\t cr\r bell\a nul-free \u2028 sep 中文 ";
  text += u"\U0001F600";  // a surrogate pair
  text += static_cast<char16_t>(0xD800);  // a lone surrogate
  text += u" end";
  script({"ok"});
  MessageBoxW(nullptr, text.c_str(), u"证书助手", MB_OK);
  // The only answer went to the box before, so this one fails as well; its line shows a missing
  // caption logged as null, not as an empty string.
  MessageBoxW(nullptr, u"", nullptr, MB_OK);  // no caption of its own
  std::vector<std::string> raw;
  auto lines = ui_log::read(log_, &raw);
  ASSERT_EQ(lines.size(), 2u);
  ASSERT_TRUE(lines[0].has_value()) << raw[0];
  EXPECT_EQ((*lines[0])["text"].string, text);
  EXPECT_EQ((*lines[0])["title"].string, u"证书助手");
  // Chinese goes out as UTF-8, not as escapes.
  EXPECT_NE(raw[0].find("证书助手"), std::string::npos);
  ASSERT_TRUE(lines[1].has_value()) << raw[1];
  EXPECT_TRUE((*lines[1])["title"].is_null());
  EXPECT_TRUE((*lines[1])["answer"].is_null());
}

TEST_F(UiTest, NarrowMessageBoxReadsTheAnsiCodePage) {
  ::unsetenv("ZENQ_ACP");  // GBK
  script({"ok"});
  // "证书" in GBK.
  EXPECT_EQ(MessageBoxA(nullptr, "\xD6\xA4\xCA\xE9", "\xD6\xA4\xCA\xE9", MB_OK), IDOK);
  auto lines = log_lines();
  ASSERT_EQ(lines.size(), 1u);
  // Four GBK bytes have become two UTF-16 units, so the text was decoded before it was logged.
  EXPECT_EQ(lines[0]["text"].string, u"证书");
  EXPECT_EQ(lines[0]["title"].string, u"证书");
}

TEST_F(UiTest, LogCannotBeOpened) {
  std::string error;
  // The file could be created but its folder is missing, and the call must say why it failed.
  EXPECT_FALSE(SetUiLogPath(dir_ + "/missing/ui.log", &error));
  EXPECT_FALSE(error.empty());
}

TEST_F(UiTest, LogFileIsPrivate) {
  struct stat st;
  // No box has been shown yet: setting the path is enough to create the file.
  ASSERT_EQ(::stat(log_.c_str(), &st), 0);
  // The mask drops the file type bits and leaves the permissions, here read and write for the
  // owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(UiSettings, ParseAnswerLists) {
  struct Case {
    const char* list;
    bool ok;
    std::vector<std::string> answers;
  } cases[] = {
      {"", true, {}},
      {"yes", true, {"yes"}},
      {"yes,no,/tmp/a b/c.pfx,cancel", true, {"yes", "no", "/tmp/a b/c.pfx", "cancel"}},
      {"yes,,no", false, {}},
      {"yes,", false, {}},
      {",yes", false, {}},
  };
  for (const auto& c : cases) {
    // The old entry must be gone after a successful parse, even for the empty list, whose result
    // is no answers at all. After a failed parse the contents are not checked.
    std::vector<std::string> out{"stale"};
    EXPECT_EQ(ParseUiAnswers(c.list, &out), c.ok) << c.list;
    if (c.ok) {
      EXPECT_EQ(out, c.answers) << c.list;
    }
  }
  ForegroundMode m;
  EXPECT_TRUE(ParseForegroundMode("other", &m));
  EXPECT_EQ(m, ForegroundMode::other);
  // Mode names must match in case, unlike the scripted button words.
  EXPECT_FALSE(ParseForegroundMode("Other", &m));
}

// ---- dialogs ----

const WCHAR kEditText[] = u"sign this\r\nplease";

// A procedure in the manner of a confirmation dialog: fills its text box on
// set-up, frames it when painting, ends with 1 for OK and 0 for Cancel. With
// stubborn set it ignores the first command.
struct ProcState {
  bool stubborn = false;
  // Counts every WM_COMMAND, including the one that stubborn ignores.
  int commands = 0;
  std::vector<DrawnLine> drawn;
  // Control 201 in the dialog's client coordinates, worked out with ScreenToClient; mapped holds
  // the same rectangle by way of MapWindowPoints, and the two must agree.
  RECT edit_client{};
  RECT mapped{};
};
// Keeps its contents after a dialog ends, so a test that reads it clears it before running one.
ProcState g_proc;

INT_PTR test_procedure(HWND dlg, UINT message, WPARAM wparam, LPARAM lparam) {
  switch (message) {
    case WM_INITDIALOG:
      // On WM_INITDIALOG, lparam is the last argument of DialogBoxParamA: the text from
      // run_dialog.
      SetDlgItemTextW(dlg, 201, reinterpret_cast<LPCWSTR>(lparam));
      return TRUE;
    case WM_PAINT: {
      PAINTSTRUCT ps;
      HDC dc = BeginPaint(dlg, &ps);
      RECT r;
      GetWindowRect(GetDlgItem(dlg, 201), &r);
      POINT tl{r.left, r.top}, br{r.right, r.bottom};
      ScreenToClient(dlg, &tl);
      ScreenToClient(dlg, &br);
      g_proc.edit_client = {tl.x, tl.y, br.x, br.y};
      POINT corners[2] = {{r.left, r.top}, {r.right, r.bottom}};
      MapWindowPoints(nullptr, dlg, corners, 2);
      g_proc.mapped = {corners[0].x, corners[0].y, corners[1].x, corners[1].y};
      HPEN pen = CreatePen(PS_SOLID, 1, RGB(126, 157, 185));
      HGDIOBJ old = SelectObject(dc, pen);
      // Starts one pixel outside the control's top left corner. LineTo moves the current position,
      // so the second line goes on from the end of the first, down the right side.
      MoveToEx(dc, tl.x - 1, tl.y - 1, nullptr);
      LineTo(dc, br.x, tl.y - 1);
      LineTo(dc, br.x, br.y);
      // The pen must be out of the device context before it is deleted below; a pen still selected
      // is in use.
      SelectObject(dc, old);
      EndPaint(dlg, &ps);
      EXPECT_TRUE(DeleteObject(pen));
      DrawnLine lines[8];
      std::size_t n = GetDrawnLines(dlg, lines, 8);
      // The count is capped at the array's size, so a larger one cannot lead to a read past its
      // end.
      g_proc.drawn.assign(lines, lines + std::min<std::size_t>(n, 8));
      return FALSE;
    }
    case WM_COMMAND:
      ++g_proc.commands;
      // The count is raised first, so the first command sees 1. Returning without EndDialog leaves
      // the dialog up, and the backend has to supply another answer.
      if (g_proc.stubborn && g_proc.commands == 1) return TRUE;
      // Compares the whole of wparam, which works because a button click has a notification code
      // of 0 in the high word.
      if (wparam == IDOK) EndDialog(dlg, 1);
      if (wparam == IDCANCEL) EndDialog(dlg, 0);
      return TRUE;
    default:
      return FALSE;
  }
}

// Positions and sizes are in dialog units, not pixels. The edit control has no text of its own;
// the procedure fills it.
const DialogItemTemplate kItems[] = {
    {DialogItemTemplate::Kind::static_text, IDC_STATIC, u"Please confirm:", 7, 7, 235, 9, 0, 0},
    {DialogItemTemplate::Kind::edit, 201, nullptr, 7, 21, 235, 126, ES_MULTILINE | ES_READONLY, 0},
    {DialogItemTemplate::Kind::button, IDOK, u"&OK", 59, 152, 50, 14, BS_DEFPUSHBUTTON, 0},
    {DialogItemTemplate::Kind::button, IDCANCEL, u"&Cancel", 140, 152, 50, 14, 0, 0},
};
// The number 301 is how run_dialog asks for this template, and it appears in the log as
// "template".
const DialogTemplate kTemplate{
    301, 1024, u"Confirm", u"Times New Roman", 11, 0, 0, 249, 175, DS_CENTER | WS_POPUP | WS_CAPTION, 0,
    kItems, std::size(kItems)};
const DialogTemplate* const kDialogs[] = {&kTemplate};
const ModuleResources kModule{kDialogs, 1};

// Returns the value given to EndDialog, 1 or 0 here, or -1 when the dialog could not be completed.
// An invalid owner also gives 0, the same as Cancel.
INT_PTR run_dialog(HWND owner = nullptr) {
  return DialogBoxParamA(&kModule, MAKEINTRESOURCEA(301), owner, test_procedure, reinterpret_cast<LPARAM>(kEditText));
}

TEST_F(UiTest, DialogAnswersPressItsButtons) {
  g_proc = {};
  script({"ok", "cancel", "yes"});
  EXPECT_EQ(run_dialog(GetForegroundWindow()), 1);
  EXPECT_EQ(run_dialog(), 0);
  EXPECT_EQ(run_dialog(), -1);  // "yes" is no button of a dialog
  EXPECT_EQ(run_dialog(), -1);  // no answer left

  auto lines = log_lines();
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(utf8(lines[0]["kind"].string), "sign_dialog");
  EXPECT_EQ(lines[0]["title"].string, u"Confirm");
  // The template leaves this text null, so finding it here shows that the log takes the control's
  // contents after WM_INITDIALOG.
  EXPECT_EQ(lines[0]["text"].string, kEditText);
  EXPECT_EQ(lines[0]["label"].string, u"Please confirm:");
  EXPECT_EQ(lines[0]["template"].number, 301);
  EXPECT_EQ(utf8(lines[0]["owner"].string), "foreground");
  EXPECT_EQ(utf8(lines[0]["answer"].string), "ok");
  EXPECT_EQ(utf8(lines[1]["owner"].string), "none");
  EXPECT_EQ(utf8(lines[1]["answer"].string), "cancel");
  EXPECT_TRUE(lines[2]["answer"].is_null());
  EXPECT_EQ(utf8(lines[2]["rejected"].string), "yes");
  EXPECT_TRUE(lines[3]["answer"].is_null());
  EXPECT_FALSE(lines[0].has("style"));
}

TEST_F(UiTest, DialogStaysUpUntilItsProcedureEndsIt) {
  g_proc = {};
  g_proc.stubborn = true;
  // "ok" arrives as the first command and is ignored; "cancel" is the second and ends the dialog
  // with 0. Had "ok" counted, the result would be 1. Each answer gets a log line, hence two.
  script({"ok", "cancel"});
  EXPECT_EQ(run_dialog(), 0);
  EXPECT_EQ(g_proc.commands, 2);
  EXPECT_EQ(log_lines().size(), 2u);
}

TEST_F(UiTest, DialogGeometryAndPainting) {
  g_proc = {};
  script({"ok"});
  ASSERT_EQ(run_dialog(), 1);
  // Control 201 at (7, 21) size 235 x 126 dialog units, two pixels each.
  EXPECT_EQ(g_proc.edit_client.left, 14);
  EXPECT_EQ(g_proc.edit_client.top, 42);
  EXPECT_EQ(g_proc.edit_client.right, 14 + 470);
  EXPECT_EQ(g_proc.edit_client.bottom, 42 + 252);
  EXPECT_EQ(g_proc.mapped.left, g_proc.edit_client.left);
  EXPECT_EQ(g_proc.mapped.top, g_proc.edit_client.top);
  EXPECT_EQ(g_proc.mapped.right, g_proc.edit_client.right);
  EXPECT_EQ(g_proc.mapped.bottom, g_proc.edit_client.bottom);
  // One line for each LineTo; MoveToEx draws nothing.
  ASSERT_EQ(g_proc.drawn.size(), 2u);
  // One pixel outside the control: 14 - 1 = 13 and 42 - 1 = 41. The line ends at the right edge,
  // 14 + 470 = 484, and the second one at the bottom, 42 + 252 = 294.
  EXPECT_EQ(g_proc.drawn[0].from.x, 13);
  EXPECT_EQ(g_proc.drawn[0].from.y, 41);
  EXPECT_EQ(g_proc.drawn[0].to.x, 484);
  // RGB puts red in the lowest byte: 126, 157 and 185 are 0x7E, 0x9D and 0xB9, which read
  // backwards in the number.
  EXPECT_EQ(g_proc.drawn[0].colour, 0x00B99D7Eu);
  EXPECT_EQ(g_proc.drawn[0].width, 1);
  EXPECT_EQ(g_proc.drawn[1].to.y, 294);
}

TEST_F(UiTest, DialogWithoutTemplateOrWithBadOwnerFails) {
  script({"ok"});
  EXPECT_EQ(DialogBoxParamA(&kModule, MAKEINTRESOURCEA(999), nullptr, test_procedure, 0), -1);
  EXPECT_EQ(GetLastError(), ERROR_RESOURCE_NAME_NOT_FOUND);
  EXPECT_EQ(DialogBoxParamA(nullptr, MAKEINTRESOURCEA(301), nullptr, test_procedure, 0), -1);
  int junk = 0;
  // A bad owner gives 0 where a missing template or module gives -1. None of the three calls used
  // up the answer.
  EXPECT_EQ(run_dialog(reinterpret_cast<HWND>(&junk)), 0);
  EXPECT_EQ(RemainingUiAnswers().size(), 1u);
}

TEST_F(UiTest, DialogCallsRefuseStaleHandles) {
  HWND stale = nullptr;
  // A member function of a local class cannot use the test's variables, so the address of stale
  // travels through lparam.
  struct Capture {
    static INT_PTR proc(HWND dlg, UINT message, WPARAM, LPARAM lparam) {
      if (message == WM_INITDIALOG) *reinterpret_cast<HWND*>(lparam) = dlg;
      if (message == WM_COMMAND) EndDialog(dlg, 1);
      return FALSE;
    }
  };
  script({"ok"});
  ASSERT_EQ(DialogBoxParamA(&kModule, MAKEINTRESOURCEA(301), nullptr, Capture::proc, reinterpret_cast<LPARAM>(&stale)), 1);
  // The handle was real while the dialog ran. From here on the window is gone, and each call has
  // to notice that from the handle alone.
  ASSERT_NE(stale, nullptr);
  EXPECT_FALSE(IsWindow(stale));
  EXPECT_FALSE(SetDlgItemTextW(stale, 201, u"x"));
  EXPECT_FALSE(EndDialog(stale, 1));
  EXPECT_EQ(GetDlgItem(stale, 201), nullptr);
}

// ---- the viewer ----

TEST_F(UiTest, ViewerWindowIsClosedByAnAnswer) {
  // One answer for two viewers: the first is closed by it, the second cannot be shown and returns
  // false.
  script({"ok"});
  EXPECT_TRUE(ShowViewerWindow(GetForegroundWindow(), u"证书信息", u"Subject: CN=Alice"));
  EXPECT_FALSE(ShowViewerWindow(nullptr, u"证书信息", u"Subject: CN=Alice"));
  auto lines = log_lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(utf8(lines[0]["kind"].string), "viewer");
  EXPECT_EQ(lines[0]["title"].string, u"证书信息");
  EXPECT_EQ(lines[0]["text"].string, u"Subject: CN=Alice");
  EXPECT_EQ(utf8(lines[0]["answer"].string), "ok");
  EXPECT_TRUE(lines[1]["answer"].is_null());
}

// ---- file dialogs ----

OPENFILENAMEA open_request(char* buffer, DWORD size, DWORD flags = OFN_FILEMUSTEXIST | OFN_ENABLESIZING) {
  OPENFILENAMEA ofn{};
  ofn.lStructSize = sizeof ofn;
  ofn.hwndOwner = GetForegroundWindow();
  ofn.lpstrFile = buffer;
  ofn.nMaxFile = size;
  ofn.Flags = flags;
  ofn.lpstrDefExt = "pfx";
  return ofn;
}

TEST_F(UiTest, OpenDialogReturnsAnExistingFile) {
  std::string existing = touch("a.pfx");
  script({dir_ + "/missing.pfx", existing});
  char buffer[256] = "";
  OPENFILENAMEA ofn = open_request(buffer, sizeof buffer);
  ASSERT_TRUE(GetOpenFileNameA(&ofn));
  EXPECT_EQ(CommDlgExtendedError(), 0u);
  EXPECT_EQ(std::string(buffer), existing);
  // Both offsets count from the start of the path. With a 19-character folder and a slash, "a.pfx"
  // starts at 20 and its extension, after the dot, at 22.
  EXPECT_EQ(std::string(buffer + ofn.nFileOffset), "a.pfx");
  EXPECT_EQ(std::string(buffer + ofn.nFileExtension), "pfx");

  // The missing file was refused, as the dialog refuses it, and the next
  // answer taken.
  auto lines = log_lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(utf8(lines[0]["kind"].string), "open_file");
  EXPECT_FALSE(lines[0]["refused"].string.empty());
  EXPECT_EQ(utf8(lines[1]["answer"].string), existing);
  EXPECT_EQ(utf8(lines[1]["default_ext"].string), "pfx");
  // OFN_ENABLESIZING, 0x00800000, together with OFN_FILEMUSTEXIST, 0x1000.
  EXPECT_EQ(lines[1]["flags"].number, 0x00801000);
  EXPECT_EQ(lines[1]["error"].number, 0);
  EXPECT_EQ(utf8(lines[1]["owner"].string), "foreground");
  EXPECT_TRUE(lines[1]["title"].is_null());
}

TEST_F(UiTest, FileDialogExtendedErrors) {
  std::string existing = touch("b.pfx");
  struct Case {
    const char* name;
    std::vector<std::string> answers;
    BOOL result;
    DWORD error;
  } cases[] = {
      {"cancel", {"cancel"}, FALSE, 0},
      {"no answer", {}, FALSE, CDERR_DIALOGFAILURE},
      // "yes" is taken as a file name: missing, refused, then no answer is left.
      {"a button word", {"yes"}, FALSE, CDERR_DIALOGFAILURE},
      {"chosen", {existing}, TRUE, 0},
  };
  for (const auto& c : cases) {
    script(c.answers);
    char buffer[256] = "";
    OPENFILENAMEA ofn = open_request(buffer, sizeof buffer);
    EXPECT_EQ(GetOpenFileNameA(&ofn), c.result) << c.name;
    // A cancel and a failure both return FALSE; only the extended error tells them apart, 0
    // meaning that the user cancelled.
    EXPECT_EQ(CommDlgExtendedError(), c.error) << c.name;
  }
  // A structure of the wrong size, or no file buffer.
  script({existing});
  char buffer[256] = "";
  OPENFILENAMEA ofn = open_request(buffer, sizeof buffer);
  ofn.lStructSize = 12;
  EXPECT_FALSE(GetOpenFileNameA(&ofn));
  EXPECT_EQ(CommDlgExtendedError(), CDERR_STRUCTSIZE);
  ofn = open_request(nullptr, 0);
  EXPECT_FALSE(GetOpenFileNameA(&ofn));
  EXPECT_EQ(CommDlgExtendedError(), CDERR_INITIALIZATION);
  // Both requests were turned down before a dialog came up, so the answer is still there.
  EXPECT_EQ(RemainingUiAnswers().size(), 1u);
}

TEST_F(UiTest, BufferTooSmallStoresTheNeededSize) {
  std::string existing = touch("a-rather-long-name.pfx");
  // The same path twice, because the call that fails for lack of room has already used up an
  // answer.
  script({existing, existing});
  std::vector<char> buffer(8, '\0');
  OPENFILENAMEA ofn = open_request(buffer.data(), 8);
  EXPECT_FALSE(GetOpenFileNameA(&ofn));
  EXPECT_EQ(CommDlgExtendedError(), FNERR_BUFFERTOOSMALL);
  // The size comes back as a 16-bit number in the first two bytes of the buffer. It is copied out
  // because a char buffer need not be aligned for a WORD. It counts the terminator, hence the + 1
  // below.
  WORD needed = 0;
  std::memcpy(&needed, buffer.data(), sizeof needed);
  EXPECT_EQ(needed, existing.size() + 1);
  // Shown once more with a buffer of that size.
  buffer.assign(needed, '\0');
  ofn = open_request(buffer.data(), needed);
  ASSERT_TRUE(GetOpenFileNameA(&ofn));
  EXPECT_EQ(std::string(buffer.data()), existing);
  auto lines = log_lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0]["error"].number, FNERR_BUFFERTOOSMALL);
  EXPECT_EQ(lines[1]["error"].number, 0);
}

TEST_F(UiTest, SaveDialogResolvesNamesAndAddsTheDefaultExtension) {
  std::string folder = dir_ + "/out";
  fs::create_directory(folder);
  // Shared by three dialogs: "backup" goes to the first, "OK" to the second, and the last three to
  // the third, which refuses two of them before the cancel.
  script({"backup", "OK", dir_ + "/nowhere/x.pfx", "ok", "cancel"});
  char buffer[256] = "proposed.pfx";
  OPENFILENAMEA ofn = open_request(buffer, sizeof buffer, OFN_OVERWRITEPROMPT | OFN_PATHMUSTEXIST | OFN_NOREADONLYRETURN);
  ofn.lpstrFilter = "\xD6\xA4\xCA\xE9(*.pfx;*.p12)\0*.pfx;*.p12\0";  // "证书(...)" in GBK
  ofn.lpstrInitialDir = folder.c_str();
  // "backup" has neither folder nor extension, so it gets the initial folder and the "pfx" set by
  // open_request.
  ASSERT_TRUE(GetSaveFileNameA(&ofn));
  EXPECT_EQ(std::string(buffer), folder + "/backup.pfx");
  // "ok" takes the proposed name.
  std::strcpy(buffer, "proposed.pfx");
  // The first call left a full path in the buffer, so the proposed name was put back before this
  // one.
  ASSERT_TRUE(GetSaveFileNameA(&ofn));
  EXPECT_EQ(std::string(buffer), folder + "/proposed.pfx");
  // A folder that does not exist is refused, so is "ok" without a proposed
  // name; then the user cancels.
  char second[256] = "";
  ofn = open_request(second, sizeof second, OFN_PATHMUSTEXIST);
  EXPECT_FALSE(GetSaveFileNameA(&ofn));
  EXPECT_EQ(CommDlgExtendedError(), 0u);

  auto lines = log_lines();
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(utf8(lines[0]["kind"].string), "save_file");
  EXPECT_EQ(lines[0]["text"].string, u"proposed.pfx");
  // The filter is a run of strings closed by an empty one; the literal's own terminator supplies
  // that last NUL. One label and one pattern make two items.
  ASSERT_EQ(lines[0]["filter"].items.size(), 2u);
  EXPECT_EQ(lines[0]["filter"].items[0].string, u"证书(*.pfx;*.p12)");
  EXPECT_EQ(lines[0]["filter"].items[1].string, u"*.pfx;*.p12");
  // The log has the path that "OK" led to, not the word itself.
  EXPECT_EQ(utf8(lines[1]["answer"].string), folder + "/proposed.pfx");
  EXPECT_FALSE(lines[2]["refused"].string.empty());
  EXPECT_FALSE(lines[3]["refused"].string.empty());
  EXPECT_EQ(utf8(lines[4]["answer"].string), "cancel");
}

TEST_F(UiTest, WideDialogAndNarrowDialogCarryTheSamePath) {
  ::unsetenv("ZENQ_ACP");
  std::string existing = touch("证书.pfx");
  script({existing, existing});
  WCHAR wide[260] = u"";
  OPENFILENAMEW w{};
  w.lStructSize = sizeof w;
  w.lpstrFile = wide;
  w.nMaxFile = 260;
  w.Flags = OFN_FILEMUSTEXIST;
  ASSERT_TRUE(GetOpenFileNameW(&w));
  EXPECT_EQ(utf8(wide), existing);
  // The offset counts units of the dialog's own buffer, UTF-16 units here and bytes in the narrow
  // call below.
  EXPECT_EQ(std::u16string(wide + w.nFileOffset), u"证书.pfx");

  char narrow[260] = "";
  OPENFILENAMEA a = open_request(narrow, sizeof narrow);
  ASSERT_TRUE(GetOpenFileNameA(&a));
  // The narrow dialog hands the name back in GBK.
  EXPECT_EQ(std::string(narrow + a.nFileOffset), "\xD6\xA4\xCA\xE9.pfx");
}

// ---- the terminal backend ----

TEST_F(UiTest, TerminalShowsTheBoxAndReadsTheAnswer) {
  Pty pty;
  // The skip returns from the test, so a machine without pseudo-terminals does not report a
  // failure.
  if (!pty.ok()) GTEST_SKIP() << "no pseudo-terminal";
  SetUiBackend(UiBackendKind::terminal);
  SetUiTerminalDevice(pty.name());
  EXPECT_TRUE(UiTerminalAvailable(pty.name()));
  // An answer that is no button is asked again; a first letter will do.
  pty.type("maybe\nN\n");
  // The input was typed ahead because this call reads it on the same thread and returns only with
  // an answer. "maybe" matches no button and "N" stands for "no".
  EXPECT_EQ(MessageBoxW(nullptr, u"删除证书？\x1b[2J", u"证书助手", MB_YESNO), IDNO);
  std::string screen = pty.screen();
  EXPECT_NE(screen.find("证书助手"), std::string::npos);
  EXPECT_NE(screen.find("删除证书？"), std::string::npos);
  EXPECT_NE(screen.find("[yes/no]"), std::string::npos);
  // The page's escape sequence does not reach the terminal.
  EXPECT_EQ(screen.find("\x1b[2J"), std::string::npos);

  // End of input: the box could not be answered.
  pty.type("\x04");
  // \x04 is Ctrl-D, which a terminal reading by lines reports as end of input.
  EXPECT_EQ(MessageBoxW(nullptr, u"q", u"t", MB_YESNO), 0);
  auto lines = log_lines();
  // One line for each box: asking again after "maybe" added none.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(utf8(lines[0]["answer"].string), "no");
  EXPECT_TRUE(lines[1]["answer"].is_null());
}

TEST_F(UiTest, HostChoosesScriptedThenTerminalThenNothing) {
  // Outside a desktop session and without the setting.
  ::unsetenv("DISPLAY");
  ::unsetenv("WAYLAND_DISPLAY");
  ::unsetenv("ZENQ_UI");
  // The display variables are cleared above because a display would be chosen ahead of the
  // terminal.
  EXPECT_EQ(ChooseUiBackend(true, dir_ + "/no-tty"), UiBackendKind::scripted);
  EXPECT_EQ(ChooseUiBackend(false, dir_ + "/no-tty"), UiBackendKind::none);
  // A file that is no terminal does not count.
  EXPECT_EQ(ChooseUiBackend(false, touch("plain")), UiBackendKind::none);
  Pty pty;
  if (!pty.ok()) GTEST_SKIP() << "no pseudo-terminal";
  EXPECT_EQ(ChooseUiBackend(false, pty.name()), UiBackendKind::terminal);
}

TEST_F(UiTest, TerminalDialogsAndFileDialogs) {
  Pty pty;
  if (!pty.ok()) GTEST_SKIP() << "no pseudo-terminal";
  SetUiBackend(UiBackendKind::terminal);
  SetUiTerminalDevice(pty.name());
  g_proc = {};
  pty.type("ok\n");
  // The same procedure as in the scripted tests, so 1 again means that OK was pressed.
  EXPECT_EQ(run_dialog(), 1);
  std::string screen = pty.screen();
  EXPECT_NE(screen.find("Please confirm:"), std::string::npos);
  EXPECT_NE(screen.find("sign this"), std::string::npos);

  std::string existing = touch("c.pfx");
  pty.type(dir_ + "/missing.pfx\n" + existing + "\n");
  char buffer[256] = "";
  OPENFILENAMEA ofn = open_request(buffer, sizeof buffer);
  ASSERT_TRUE(GetOpenFileNameA(&ofn));
  EXPECT_EQ(std::string(buffer), existing);
  EXPECT_NE(pty.screen().find("file not found"), std::string::npos);

  // Saving over an existing file asks first; "no" keeps the dialog up.
  pty.type(existing + "\nno\ncancel\n");
  // The input typed above is the existing path, then "no" to overwriting it, then "cancel" back at
  // the dialog. The extended error of 0 shows that it ended as a cancel and not for want of input.
  char save[256] = "";
  OPENFILENAMEA s = open_request(save, sizeof save, OFN_OVERWRITEPROMPT);
  EXPECT_FALSE(GetSaveFileNameA(&s));
  EXPECT_EQ(CommDlgExtendedError(), 0u);
}

// ---- the host program's path ----

TEST_F(UiTest, HostPathIsTheExecutableUnlessReplaced) {
  WCHAR buf[1024];
  DWORD n = GetModuleFileNameW(nullptr, buf, 1024);
  ASSERT_GT(n, 0u);
  // The length returned leaves out the terminator, so it can be used directly to build the string.
  EXPECT_EQ(utf8(std::u16string(buf, n)), fs::read_symlink("/proc/self/exe").string());

  // The path is handed back as given, though no such file exists here.
  SetHostProgramPath(std::string("c:\\program files\\internet explorer\\IEXPLORE.EXE"));
  n = GetModuleFileNameW(nullptr, buf, 1024);
  EXPECT_EQ(std::u16string(buf, n), u"c:\\program files\\internet explorer\\IEXPLORE.EXE");
  EXPECT_EQ(buf[n], 0);

  // Cut: size - 1 units and a terminator.
  SetLastError(0);
  WCHAR small[6];
  // Six units hold the five of "c:\pr" and the terminator. The result is the buffer's size, not
  // the length of the text, so it is the error code that reports the cut.
  EXPECT_EQ(GetModuleFileNameW(nullptr, small, 6), 6u);
  EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
  EXPECT_EQ(std::u16string(small), u"c:\\pr");

  // Set as UTF-8 and read back as UTF-16.
  SetHostProgramPath(std::string("/opt/浏览器/chrome.exe"));
  n = GetModuleFileNameW(nullptr, buf, 1024);
  EXPECT_EQ(std::u16string(buf, n), u"/opt/浏览器/chrome.exe");

  // Any address will do as a handle that is no module; only the null handle stands for the host
  // program here.
  EXPECT_EQ(GetModuleFileNameW(reinterpret_cast<HMODULE>(buf), buf, 1024), 0u);
  // An empty optional removes the replacement, and the real executable's path is back.
  SetHostProgramPath(std::nullopt);
  EXPECT_EQ(utf8(std::u16string(buf, GetModuleFileNameW(nullptr, buf, 1024))),
            fs::read_symlink("/proc/self/exe").string());
}

}  // namespace
