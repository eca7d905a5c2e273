// Prompt texts, their owners and answers, the signing dialog's templates and
// the LangCode rules.
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "control/host_check.h"
#include "control/prompts.h"
#include "platform/bstr.h"
#include "platform/ui/dialogs.h"
#include "platform/ui/settings.h"
#include "tests/platform/ui_log_reader.h"

namespace {

// Turns the raw prompt bytes back into UTF-16 text. The terminator is kept in the result, so
// callers can check it and strip it themselves.
std::u16string text_of(const ByteBuffer& b) {
  EXPECT_EQ(b.length() % 2, 0u);
  std::u16string s(b.length() / 2, u'\0');
  std::memcpy(s.data(), b.data(), b.length());
  return s;
}

// Fixture that replaces real windows with the scripted backend: boxes and dialogs take their
// answers from SetUiAnswers and are recorded in a log inside a directory of the test's own.
class PromptsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::unsetenv("ZENQ_ACP");
    ResetHostUiSettings();
    // An array rather than a pointer to a literal, because mkdtemp overwrites the X characters in
    // place with the name it chose.
    char tmpl[] = "/tmp/zenq-pr-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    log_ = dir_ + "/ui.log";
    ASSERT_TRUE(SetUiLogPath(log_));
    SetUiBackend(UiBackendKind::scripted);
  }
  void TearDown() override {
    // The settings are reset first, so that the log path no longer points into the directory about
    // to be deleted.
    ResetHostUiSettings();
    std::filesystem::remove_all(dir_);
  }
  // Reads the log from its beginning on each call, so entries from earlier in the same test come
  // back as well; use back() for the newest.
  std::vector<ui_log::Json> log_lines() {
    return ui_log::read_all_objects(log_);
  }
  std::string dir_, log_;
};

TEST(PromptText, PiecesInOrderWithOneTerminator) {
  struct Case {
    const YesNoPrompt* prompt;
    // The two pieces put into the prompt, and the finished text without its terminator. Prompts
    // with fewer gaps get empty pieces. The row with a zero inside gives its length, 11,
    // explicitly; otherwise the string would already stop at CN=A and test nothing.
    std::u16string first, second, expected;
  } cases[] = {
      {&kRemovePrompt, u"CN=Alice, O=Org", u"", u"当前网站正在试图删除主题为“CN=Alice, O=Org”的证书。是否继续？"},
      {&kExportPrompt, u"CN=Bob", u"d:\\backup\\bob.pfx",
       u"当前网站正在试图将主题为“CN=Bob”的数字证书备份到文件：d:\\backup\\bob.pfx。是否继续？"},
      {&kExportDeletePrompt, u"", u"", u"证书已成功备份，将要删除证书，是否继续？"},
      {&kSignFilePrompt, u"/tmp/合同.pdf", u"", u"当前网站正在试图使用你的数字证书对文件“/tmp/合同.pdf”进行数字签名。是否继续？"},
      {&kImportPrompt, u"c:\\a.pfx", u"", u"当前网站正在试图将证书备份文件c:\\a.pfx导入到当前计算机。是否继续？"},
      // A piece ends at its first U+0000.
      {&kRemovePrompt, std::u16string(u"CN=A\0hidden", 11), u"", u"当前网站正在试图删除主题为“CN=A”的证书。是否继续？"},
      {&kRemovePrompt, u"", u"", u"当前网站正在试图删除主题为“”的证书。是否继续？"},
  };
  for (const auto& c : cases) {
    ByteBuffer b = BuildPromptText(*c.prompt, c.first, c.second);
    std::u16string got = text_of(b);
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got.back(), u'\0');
    // With the last zero removed, the search below proves it was the only one, so no piece brought
    // its own terminator along.
    got.pop_back();
    EXPECT_EQ(got, c.expected);
    EXPECT_EQ(got.find(u'\0'), std::u16string::npos);
  }
}

TEST(PromptText, PunctuationIsFullWidthWhereTheTextsUseIt) {
  // The characters are given by code point here, so the check does not depend on how similar the
  // quotation marks and commas look in an editor.
  std::u16string remove = text_of(BuildPromptText(kRemovePrompt, u"S"));
  EXPECT_NE(remove.find(u'\u201C'), std::u16string::npos);
  EXPECT_NE(remove.find(u'\u201D'), std::u16string::npos);
  EXPECT_NE(remove.find(u'\u3002'), std::u16string::npos);
  EXPECT_NE(remove.find(u'\uFF1F'), std::u16string::npos);
  EXPECT_EQ(remove.find(u'"'), std::u16string::npos);
  std::u16string exp = text_of(BuildPromptText(kExportPrompt, u"S", u"F"));
  EXPECT_NE(exp.find(u'\uFF1A'), std::u16string::npos);
  std::u16string del = text_of(BuildPromptText(kExportDeletePrompt));
  EXPECT_NE(del.find(u'\uFF0C'), std::u16string::npos);
  // The access-denied text uses ASCII commas and full stop and one line feed.
  std::u16string denied = kAccessDeniedText;
  EXPECT_EQ(std::count(denied.begin(), denied.end(), u'\n'), 1);
  EXPECT_EQ(std::count(denied.begin(), denied.end(), u','), 2);
  EXPECT_EQ(denied.back(), u'.');
  EXPECT_EQ(denied.find(u'\uFF0C'), std::u16string::npos);
}

TEST(PromptText, PagePiece) {
  EXPECT_TRUE(PromptPiece(static_cast<BSTR>(nullptr)).empty());
  // Five characters with a zero in the middle. The BSTR knows its full length, but the piece ends
  // after ab; a null BSTR likewise counts as empty text.
  PageString s(SysAllocStringLen(u"ab\0cd", 5));
  EXPECT_EQ(PromptPiece(s.get()), u"ab");
  PageString t(SysAllocString(u"CN=Alice"));
  EXPECT_EQ(PromptPiece(t.get()), u"CN=Alice");
}

TEST_F(PromptsTest, YesNoBoxesWithTheirOwnersAndAnswers) {
  // The foreground window belongs to another program: boxes owned by
  // PromptOwnerWindow have no owner, those owned by the foreground window
  // keep it.
  SetForegroundMode(ForegroundMode::other);
  // Used up one per box, in order. There are five answers for six boxes, so the last one meets an
  // empty list.
  SetUiAnswers({"yes", "no", "yes", "no", "yes"});
  EXPECT_EQ(AskYesNo(kRemovePrompt, u"CN=Alice"), IDYES);
  EXPECT_EQ(AskYesNo(kExportPrompt, u"CN=Alice", u"a.pfx"), IDNO);
  EXPECT_EQ(AskYesNo(kExportDeletePrompt), IDYES);
  EXPECT_EQ(AskYesNo(kSignFilePrompt, u"f.txt"), IDNO);
  EXPECT_EQ(AskYesNo(kImportPrompt, u"b.pfx"), IDYES);
  // No answer left: neither Yes nor No.
  EXPECT_EQ(AskYesNo(kRemovePrompt, u"CN=Alice"), 0);

  auto lines = log_lines();
  ASSERT_EQ(lines.size(), 6u);
  // In the order of the calls: the sign-file and import prompts belong to the foreground window
  // even when it is another program's, the others then have no owner.
  const char16_t* owners[] = {u"none", u"none", u"none", u"foreground", u"foreground", u"none"};
  for (std::size_t i = 0; i < lines.size(); ++i) {
    EXPECT_EQ(lines[i]["kind"].string, u"message_box");
    EXPECT_EQ(lines[i]["title"].string, u"证书助手");
    // 4 is MB_YESNO alone, without an icon or default-button flag.
    EXPECT_EQ(lines[i]["style"].number, 4);
    EXPECT_EQ(lines[i]["owner"].string, owners[i]) << i;
  }
  EXPECT_EQ(lines[0]["text"].string, u"当前网站正在试图删除主题为“CN=Alice”的证书。是否继续？");
  EXPECT_EQ(lines[4]["text"].string, u"当前网站正在试图将证书备份文件b.pfx导入到当前计算机。是否继续？");
  // An unanswered box is still logged, with a null answer.
  EXPECT_TRUE(lines[5]["answer"].is_null());

  // When this process owns the foreground window, every box is owned by it.
  SetForegroundMode(ForegroundMode::self);
  SetUiAnswers({"yes"});
  EXPECT_EQ(AskYesNo(kRemovePrompt, u"CN=Alice"), IDYES);
  EXPECT_EQ(log_lines().back()["owner"].string, u"foreground");
}

// A confirmation procedure as the signing operations use: the text box gets
// the page's text, OK ends with 1 and Cancel with 0.
INT_PTR confirm_procedure(HWND dlg, UINT message, WPARAM wparam, LPARAM lparam) {
  if (message == WM_INITDIALOG) {
    // The pointer given as the last argument of DialogBoxParamA arrives here unchanged. Null means
    // there is no plain text to show, and a fixed sentence takes its place.
    auto* text = reinterpret_cast<LPCWSTR>(lparam);
    SetDlgItemTextW(dlg, kSignDialogTextId, text ? text : kSignDialogNotPlainText);
    return TRUE;
  }
  if (message == WM_COMMAND) {
    // The second argument of EndDialog becomes the return value of DialogBoxParamA, which is how
    // the caller learns the decision.
    if (wparam == IDOK) EndDialog(dlg, 1);
    if (wparam == IDCANCEL) EndDialog(dlg, 0);
    return TRUE;
  }
  // Other messages are left to the dialog's default handling.
  return FALSE;
}

TEST_F(PromptsTest, SigningDialogTemplates) {
  EXPECT_EQ(SignDialogTemplateFor(kLanguageEnglish), 202);
  EXPECT_EQ(SignDialogTemplateFor(kLanguageChinese), 201);
  // Only the English code selects 202; an unknown code such as 2 falls back to the Chinese
  // template.
  EXPECT_EQ(SignDialogTemplateFor(2), 201);

  SetForegroundMode(ForegroundMode::self);
  SetUiAnswers({"ok", "cancel"});
  // Language 0 gives template 201 and the answer "ok", so the procedure ends the dialog with 1.
  // The next call has language 1, no text and "cancel", hence template 202 and 0.
  EXPECT_EQ(DialogBoxParamA(PromptResources(), MAKEINTRESOURCEA(SignDialogTemplateFor(0)), PromptOwnerWindow(),
                            confirm_procedure, reinterpret_cast<LPARAM>(u"转账 100 元")),
            1);
  EXPECT_EQ(DialogBoxParamA(PromptResources(), MAKEINTRESOURCEA(SignDialogTemplateFor(1)), PromptOwnerWindow(),
                            confirm_procedure, 0),
            0);
  auto lines = log_lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0]["kind"].string, u"sign_dialog");
  EXPECT_EQ(lines[0]["template"].number, 201);
  EXPECT_EQ(lines[0]["title"].string, u"签名确认");
  EXPECT_EQ(lines[0]["label"].string, u"当前站点正在试图使用您的数字证书对以下数据进行签名：");
  EXPECT_EQ(lines[0]["text"].string, u"转账 100 元");
  EXPECT_EQ(lines[0]["owner"].string, u"foreground");
  EXPECT_EQ(lines[1]["template"].number, 202);
  EXPECT_EQ(lines[1]["title"].string, u"Signature Confirm");
  EXPECT_EQ(lines[1]["label"].string, u"The site is trying to use your certificate to sign the following message:");
  // The substitute sentence is Chinese in the English dialog too, as it comes from the procedure
  // and not from the template.
  EXPECT_EQ(lines[1]["text"].string, u"待签名数据不是明文数据，无法显示");
}

TEST(SigningDialog, TemplateLayouts) {
  struct Expect {
    const DialogTemplate* t;
    WORD id, language;
    std::u16string font;
    // The heights that differ between the templates. They have to fit together: in 201 the text
    // box ends at 21 + 126 = 147, above the buttons at 152, which end at 166 of 175; in 202 the
    // figures are 130, 134 and 146 of 155.
    short cy, text_cy, button_y, button_cy;
    std::u16string ok, cancel;
  } cases[] = {
      {&kSignDialogTemplate201, 201, 2052, u"宋体", 175, 126, 152, 14, u"确认(&O)", u"取消(&C)"},
      {&kSignDialogTemplate202, 202, 1024, u"Times New Roman", 155, 109, 134, 12, u"&OK", u"&Cancel"},
  };
  for (const auto& c : cases) {
    const DialogTemplate& t = *c.t;
    EXPECT_EQ(t.id, c.id);
    EXPECT_EQ(t.language, c.language);
    EXPECT_EQ(std::u16string(t.font), c.font);
    EXPECT_EQ(t.point_size, 11);
    EXPECT_EQ(t.cx, 249);
    EXPECT_EQ(t.cy, c.cy);
    EXPECT_TRUE(t.style & DS_CENTER);
    EXPECT_TRUE(t.style & DS_MODALFRAME);
    EXPECT_TRUE(t.style & WS_CAPTION);
    EXPECT_TRUE(t.style & WS_SYSMENU);
    EXPECT_TRUE(t.ex_style & WS_EX_STATICEDGE);
    // Asserted, not just expected, because the items are indexed up to 3 below.
    ASSERT_EQ(t.item_count, 4u);
    const DialogItemTemplate& label = t.items[0];
    EXPECT_EQ(label.kind, DialogItemTemplate::Kind::static_text);
    EXPECT_EQ(label.x, 7);
    EXPECT_EQ(label.y, 7);
    EXPECT_EQ(label.cx, 235);
    EXPECT_EQ(label.cy, 9);
    const DialogItemTemplate& text = t.items[1];
    EXPECT_EQ(text.kind, DialogItemTemplate::Kind::edit);
    // The text box's control id happens to equal the id of the first template; the two are
    // separate numberings, and 202 uses 201 for its text box as well.
    EXPECT_EQ(text.id, 201);
    EXPECT_EQ(text.x, 7);
    EXPECT_EQ(text.y, 21);
    EXPECT_EQ(text.cx, 235);
    EXPECT_EQ(text.cy, c.text_cy);
    // Masked, so that further style bits are allowed, but these four must all be set: the text is
    // scrollable and reachable by keyboard, yet cannot be edited.
    EXPECT_EQ(text.style & (ES_MULTILINE | ES_READONLY | WS_VSCROLL | WS_TABSTOP),
              ES_MULTILINE | ES_READONLY | WS_VSCROLL | WS_TABSTOP);
    const DialogItemTemplate& ok = t.items[2];
    const DialogItemTemplate& cancel = t.items[3];
    EXPECT_EQ(ok.id, IDOK);
    EXPECT_EQ(std::u16string(ok.text), c.ok);
    // Makes OK the button that Enter triggers.
    EXPECT_TRUE(ok.style & BS_DEFPUSHBUTTON);
    EXPECT_EQ(ok.x, 59);
    EXPECT_EQ(ok.y, c.button_y);
    EXPECT_EQ(ok.cx, 50);
    EXPECT_EQ(ok.cy, c.button_cy);
    EXPECT_EQ(cancel.id, IDCANCEL);
    EXPECT_EQ(std::u16string(cancel.text), c.cancel);
    EXPECT_EQ(cancel.x, 140);
    EXPECT_EQ(cancel.y, c.button_y);
    EXPECT_TRUE(ok.ex_style & WS_EX_STATICEDGE);
    EXPECT_TRUE(cancel.ex_style & WS_EX_STATICEDGE);
  }
}

TEST(LangCode, PutThenGet) {
  ::unsetenv("ZENQ_ACP");
  struct Case {
    std::u16string value;
    // Distinguishes a null BSTR from an empty one; both must be accepted and read as CN.
    bool null;
    const char16_t* reads;
  } cases[] = {
      {u"EN", false, u"EN"},
      {u"en", false, u"EN"},
      {u"eN", false, u"EN"},
      {u"English", false, u"CN"},
      {u"CN", false, u"CN"},
      {u"", false, u"CN"},
      {u"", true, u"CN"},
      {u" EN", false, u"CN"},
      {std::u16string(u"EN\0X", 4), false, u"EN"},  // the narrow text ends at the zero
      {u"ＥＮ", false, u"CN"},                      // full-width letters are no ASCII
  };
  for (const auto& c : cases) {
    // Starts from a number that is neither language, so an EN read back can come only from
    // LangCodePut.
    std::int32_t language = 7;
    // Allocated by length so that the row with an inner zero keeps all four characters; a null row
    // passes a null pointer.
    PageString value(c.null ? nullptr : SysAllocStringLen(c.value.data(), static_cast<ULONG>(c.value.size())));
    EXPECT_EQ(LangCodePut(&language, value.get()), S_OK);
    PageString out;
    EXPECT_EQ(LangCodeGet(language, out.out()), S_OK);
    // Built from the BSTR's stored length, so extra characters behind the two letters would be
    // noticed.
    EXPECT_EQ(std::u16string(out.get(), out.length()), c.reads) << std::string(c.value.begin(), c.value.end());
  }
  PageString out;
  // A language number outside the known two reads as CN and is no error.
  EXPECT_EQ(LangCodeGet(5, out.out()), S_OK);
  EXPECT_EQ(std::u16string(out.get(), out.length()), u"CN");
  EXPECT_EQ(LangCodeGet(1, nullptr), E_POINTER);
  // It is the missing place for the result that is refused here: the table above shows that a null
  // text alone succeeds.
  EXPECT_EQ(LangCodePut(nullptr, nullptr), E_POINTER);
}

}  // namespace
