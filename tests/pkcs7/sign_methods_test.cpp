// The five signing methods in process: when the confirmation dialog and the
// file box appear and what they show, every failure's code and description,
// and the dialog procedure's painting.
#include <algorithm>

#include "control/prompts.h"
#include "encoding/codec.h"
#include "pkcs7/sign.h"
#include "platform/ui/file_dialogs.h"
#include "tests/pkcs7/sign_fixture.h"

namespace sign_test {
namespace {

// Drives the five signing methods with scripted user replies and checks the returned code, the
// error description and the prompts that reached the log. A test queues replies with SetUiAnswers,
// makes the call, then reads log_lines(). The log keeps growing, so the tables compare its size
// before and after a call. Host path, safety options, language and queued replies decide whether a
// prompt appears and how it ends, so a case has to set the ones it relies on before its call. The
// last test runs the dialog procedure itself under a wrapper that records the lines it painted.
class SignMethods : public SignTest {
 protected:
  // A fatal failure in the base SetUp only leaves that function, so it has to be asked for here;
  // otherwise make_signer would run on a half-built fixture.
  void SetUp() override {
    SignTest::SetUp();
    if (HasFatalFailure()) return;
    alice_ = make_signer(Kind::rsa, "alice");
  }
  // The host's path alone turns prompting on: with chrome.exe SignMessage asks even when the
  // safety options are 0, with the other path it does not.
  void as_browser(bool browser) {
    SetHostProgramPath(std::string(browser ? "/opt/browser/chrome.exe" : "/usr/bin/zenq-test-host"));
  }
  CCertificate* alice() { return alice_.object.get(); }

  Signer alice_;
};

// answer has three states. Null means no dialog may appear, a word is the queued reply, and ""
// means that the dialog must appear but finds no reply waiting.
struct DialogCase {
  const char* what;
  bool ex;          // SignMessageEx instead of SignMessage
  bool browser;
  std::uint32_t safety;
  VARIANT_BOOL flag;  // SignMessageEx's bFlag
  OPTION opt;
  const char16_t* msg;  // null: no string
  std::int32_t language;
  const char* answer;       // null: no dialog expected
  const char16_t* shown;    // the text box
  HRESULT expected;
  const char16_t* description;
};

// The rows pin two different rules. SignMessage asks when the host is a browser or the safety
// options are non-zero, and FUNCOPT_NOALERT silences it. SignMessageEx goes by its flag instead:
// with flag 0 it stays silent even in a browser with safety options 3, and with flag 1 it asks in
// a plain host with safety options 0.
TEST_F(SignMethods, ConfirmationDialogByHostOptionsFlagAndLanguage) {
  const char16_t* kNotPlain = u"待签名数据不是明文数据，无法显示";
  // Both methods give a cancel the same code and sentence; only the leading number tells which one
  // was left, 0568 for SignMessage and 2033 for SignMessageEx.
  const char16_t* kCancel568 = u"0568:用户取消:0x80082002(00000000)";
  const char16_t* kCancel2033 = u"2033:用户取消:0x80082002(00000000)";
  const OPTION kNoAlert = FUNCOPT_NOALERT;
  const DialogCase cases[] = {
      {"browser shows the text as passed", false, true, 0, 0, OUTPUT_BASE64, u"pay 5", 0, "ok", u"pay 5", S_OK, nullptr},
      {"browser, NOALERT", false, true, 0, 0, kNoAlert | OUTPUT_BASE64, u"pay 5", 0, nullptr, nullptr, S_OK, nullptr},
      {"no browser, no safety", false, false, 0, 0, OUTPUT_BASE64, u"pay 5", 0, nullptr, nullptr, S_OK, nullptr},
      {"safety options alone", false, false, 1, 0, OUTPUT_BASE64, u"pay 5", 0, "ok", u"pay 5", S_OK, nullptr},
      {"base64 input is not shown", false, true, 0, 0, INPUT_BASE64, u"cGF5", 0, "ok", kNotPlain, S_OK, nullptr},
      {"hex input is not shown", false, true, 0, 0, INPUT_HEX, u"706179", 0, "ok", kNotPlain, S_OK, nullptr},
      {"no message", false, true, 0, 0, 0, nullptr, 0, "ok", kNotPlain, S_OK, nullptr},
      {"UTF-8 input shows the page text", false, true, 0, 0, PLAINTEXT_UTF8, u"\u4e2d", 0, "ok", u"\u4e2d", S_OK,
       nullptr},
      {"cancel", false, true, 0, 0, OUTPUT_BASE64, u"pay 5", 0, "cancel", u"pay 5", hresult(0x80082002), kCancel568},
      {"no answer: not shown, not confirmed", false, true, 0, 0, 0, u"pay 5", 0, "", u"pay 5", hresult(0x80082002),
       kCancel568},
      {"English template, Chinese sentence", false, true, 0, 0, INPUT_HEX, u"00", 1, "ok", kNotPlain, S_OK, nullptr},
      {"Ex without the flag, in a browser", true, true, 3, 0, 0, u"x", 0, nullptr, nullptr, S_OK, nullptr},
      {"Ex with the flag, any host", true, false, 0, VARIANT_TRUE, 0, u"x", 0, "ok", u"x", S_OK, nullptr},
      {"Ex with any non-zero flag", true, false, 0, 1, 0, u"x", 0, "cancel", u"x", hresult(0x80082002), kCancel2033},
      {"Ex with the flag and NOALERT", true, false, 0, VARIANT_TRUE, kNoAlert, u"x", 0, nullptr, nullptr, S_OK,
       nullptr},
  };
  for (const DialogCase& c : cases) {
    SCOPED_TRACE(c.what);
    as_browser(c.browser);
    safety_options = c.safety;
    alice()->set_language(c.language);
    // An empty answer queues nothing. The dialog then ends without a reply, which must count as a
    // cancel (0x80082002) and not as consent.
    SetUiAnswers(c.answer && *c.answer ? std::vector<std::string>{c.answer} : std::vector<std::string>{});
    const std::size_t before = log_lines().size();
    // out goes in holding a string, so the null expected after a cancel is not just the state of a
    // fresh variable.
    PageString msg = c.msg ? page(c.msg) : PageString(), out(SysAllocString(u"stale"));
    const HRESULT hr = c.ex ? alice()->SignMessageEx(msg.get(), c.opt, c.flag, out.out())
                            : alice()->SignMessage(msg.get(), c.opt, out.out());
    EXPECT_EQ(hr, c.expected);
    EXPECT_EQ(take_description(), c.description ? std::u16string(c.description) : std::u16string());
    EXPECT_EQ(out.is_null(), hr != S_OK) << "a signature only on success, no string after a cancel";
    auto lines = log_lines();
    // ASSERT rather than EXPECT, because lines.back() below needs an entry. A wrong count ends the
    // whole test, and the remaining rows do not run.
    ASSERT_EQ(lines.size(), before + (c.answer ? 1 : 0));
    if (!c.answer) continue;
    const ui_log::Json& d = lines.back();
    EXPECT_EQ(d["kind"].string, u"sign_dialog");
    EXPECT_EQ(d["text"].string, c.shown);
    EXPECT_EQ(d["owner"].string, u"foreground");
    // The language picks the template with its title and label, but not the sentence that stands
    // in for data that cannot be shown. The INPUT_HEX row with language 1 therefore expects
    // template 202 with the Chinese sentence in the text box.
    if (c.language == 1) {
      EXPECT_EQ(d["template"].number, 202);
      EXPECT_EQ(d["title"].string, u"Signature Confirm");
      EXPECT_EQ(d["label"].string, u"The site is trying to use your certificate to sign the following message:");
    } else {
      EXPECT_EQ(d["template"].number, 201);
      EXPECT_EQ(d["title"].string, u"签名确认");
      EXPECT_EQ(d["label"].string, u"当前站点正在试图使用您的数字证书对以下数据进行签名：");
    }
  }
}

// The certificate is checked before anything else. The host is a browser and SignMessageEx gets
// VARIANT_TRUE, so a check made after the prompt would leave a line in the log. The file methods
// also report the missing certificate, not the unusable file name.
TEST_F(SignMethods, EveryMethodRefusesAnEmptyObjectAtItsOwnSite) {
  auto empty = com::make_object<CCertificate>();
  // One string serves all five calls; it carries the prefix because SignLogonData answers
  // E_INVALIDARG to text without it.
  PageString msg = page(u"LOGONDATA:1"), out;
  // 7 is neither VARIANT_TRUE (-1) nor VARIANT_FALSE (0), so a write of either value would show.
  VARIANT_BOOL ok = 7;
  auto check = [&](HRESULT hr, const char16_t* description) {
    EXPECT_EQ(hr, hresult(0x80082001));
    EXPECT_EQ(take_description(), description);
  };
  as_browser(true);
  check(empty->SignMessage(msg.get(), 4, out.out()), u"0539:证书上下文无效:0x80082001(00000000)");
  check(empty->SignMessageEx(msg.get(), 4, VARIANT_TRUE, out.out()), u"2006:证书上下文无效:0x80082001(00000000)");
  check(empty->SignLogonData(msg.get(), 8, out.out()), u"1412:证书上下文无效:0x80082001(00000000)");
  check(empty->SignFile(msg.get(), 20, out.out()), u"1442:证书上下文无效:0x80082001(00000000)");
  check(empty->SignFileEx(msg.get(), msg.get(), 4, &ok), u"1608:证书上下文无效:0x80082001(00000000)");
  EXPECT_EQ(ok, 7) << "bRet untouched";
  EXPECT_TRUE(log_lines().empty()) << "nothing asked";
}

// The same cause gives different codes: 0x80082003 from the message methods, 0x80082005 from the
// file methods and 0x80082002 from SignLogonData. That last value means a cancel in SignMessage,
// so a code can only be read together with the method that returned it.
TEST_F(SignMethods, SigningFailuresReportTheMethodsCodeNotTheBuilders) {
  // A certificate without a private key known to the system.
  Signer carol = make_signer(Kind::rsa, "carol");
  // Null data deletes the property, which is where a context names its key container. SetContext
  // comes after the deletion so that the object is given the context without its key.
  CertSetCertificateContextProperty(carol.context.get(), CERT_KEY_PROV_INFO_PROP_ID, 0, nullptr);
  carol.object->SetContext(carol.context.get());
  const std::string file = path("data.bin");
  write_file(file, bytes_of("data"));
  PageString msg = page(u"LOGONDATA:x"), out;
  PageString name = page(wide(file));
  PageString dest = page(wide(path("out.p7")));
  VARIANT_BOOL ok = 7;
  EXPECT_EQ(carol.object->SignMessage(msg.get(), 4, out.out()), hresult(0x80082003));
  EXPECT_EQ(take_description(), u"0577:签名失败:0x80082003(00000000)");
  EXPECT_EQ(carol.object->SignMessageEx(msg.get(), 4, 0, out.out()), hresult(0x80082003));
  EXPECT_EQ(take_description(), u"2042:签名数据失败:0x80082003(00000000)");
  EXPECT_EQ(carol.object->SignLogonData(msg.get(), 8, out.out()), hresult(0x80082002));
  EXPECT_EQ(take_description(), u"1425:签名失败:0x80082002(00000000)");
  EXPECT_EQ(carol.object->SignFile(name.get(), 20, out.out()), hresult(0x80082005));
  EXPECT_EQ(take_description(), u"1502:签名失败:0x80082005(00000000)");
  EXPECT_EQ(carol.object->SignFileEx(name.get(), dest.get(), 4, &ok), hresult(0x80082005));
  EXPECT_EQ(take_description(), u"1669:签名失败:0x80082005(00000000)");
  EXPECT_EQ(ok, 7) << "bRet untouched";
  // A failed signature must not leave a file at the destination, not even an empty one.
  EXPECT_FALSE(std::filesystem::exists(path("out.p7")));
}

// The browser host and safety options 3 are settings under which SignMessage would ask, so the
// empty log at the end shows that SignLogonData does not consult them.
TEST_F(SignMethods, LogonDataNeedsItsPrefixAndNeverAsks) {
  as_browser(true);
  safety_options = 3;
  // The prefix must match exactly from the first character: wrong case, a missing colon, an empty
  // string and a leading space are all refused. The refusal is a bare E_INVALIDARG without an
  // error description.
  for (const char16_t* bad : {u"logondata:123", u"LOGONDATA", u"", u" LOGONDATA:1"}) {
    PageString msg = page(bad), out;
    EXPECT_EQ(alice()->SignLogonData(msg.get(), 8, out.out()), E_INVALIDARG);
    EXPECT_EQ(take_description(), u"");
  }
  PageString out;
  EXPECT_EQ(alice()->SignLogonData(nullptr, 8, out.out()), E_INVALIDARG);
  PageString msg = page(u"LOGONDATA:123");
  ASSERT_EQ(alice()->SignLogonData(msg.get(), ONLY_SIGNATURE | INPUT_BASE64 | PLAINTEXT_UTF8 | OUTPUT_HEX, out.out()),
            S_OK);
  // The input bits are ignored: the 13 ANSI bytes are signed.
  PageString plain = page(u"LOGONDATA:123"), same;
  // SignMessage without input bits gives the reference value; the texts can only be equal if both
  // calls signed the same 13 bytes. FUNCOPT_NOALERT is needed because the host still counts as a
  // browser: a dialog would find no reply, and its log line would break the last check.
  ASSERT_EQ(alice()->SignMessage(plain.get(), ONLY_SIGNATURE | OUTPUT_HEX | FUNCOPT_NOALERT, same.out()), S_OK);
  EXPECT_EQ(text_of(out.get()), text_of(same.get()));
  EXPECT_TRUE(log_lines().empty()) << "no prompt of any kind";
}

// Three outcomes of the box are kept apart: "yes" signs, "no" is a cancel (0x80082002), and any
// other reply or none is a failure of the box itself (0x80082003) with its own site number.
TEST_F(SignMethods, FileBoxNamesTheFileAndItsAnswersDecide) {
  const std::string file = path("data.bin");
  write_file(file, bytes_of("data"));
  PageString name = page(wide(file));
  const std::string dest = path("signed.p7");
  PageString dest_page = page(wide(dest));
  as_browser(true);
  const struct {
    bool ex;
    OPTION opt;
    const char* answer;  // null: no box
    HRESULT expected;
    const char16_t* description;
  } cases[] = {
      {false, 20, "yes", S_OK, nullptr},
      {false, 20, "no", hresult(0x80082002), u"1480:用户取消:0x80082002(00000000)"},
      {false, 20, "ok", hresult(0x80082003), u"1485:OS return error:0x80082003(00000000)"},
      {false, FUNCOPT_NOALERT | 4, nullptr, S_OK, nullptr},
      {true, 4, "yes", S_OK, nullptr},
      {true, 4, "no", hresult(0x80082002), u"1647:用户取消:0x80082002(00000000)"},
      {true, 4, "", hresult(0x80082003), u"1652:OS return error:0x80082003(00000000)"},
      {true, FUNCOPT_NOALERT, nullptr, S_OK, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.ex ? "SignFileEx " : "SignFile ") + (c.answer ? c.answer : "no box"));
    SetUiAnswers(c.answer && *c.answer ? std::vector<std::string>{c.answer} : std::vector<std::string>{});
    // The SignFileEx row answered "yes" writes this file. Left in place, it would make the "no"
    // row after it look as if a cancelled call had signed.
    std::filesystem::remove(dest);
    const std::size_t before = log_lines().size();
    PageString out;
    VARIANT_BOOL ok = 7;
    const HRESULT hr = c.ex ? alice()->SignFileEx(name.get(), dest_page.get(), c.opt, &ok)
                            : alice()->SignFile(name.get(), c.opt, out.out());
    EXPECT_EQ(hr, c.expected);
    EXPECT_EQ(take_description(), c.description ? std::u16string(c.description) : std::u16string());
    if (c.ex) {
      // The result is written on success only; after "no" or a failed box the caller's 7 is still
      // there.
      EXPECT_EQ(ok, hr == S_OK ? VARIANT_TRUE : 7);
      EXPECT_EQ(std::filesystem::exists(dest), hr == S_OK);
    } else {
      EXPECT_EQ(out.is_null(), hr != S_OK);
    }
    auto lines = log_lines();
    ASSERT_EQ(lines.size(), before + (c.answer ? 1 : 0));
    if (c.answer) {
      EXPECT_EQ(lines.back()["kind"].string, u"message_box");
      EXPECT_EQ(lines.back()["text"].string,
                u"当前网站正在试图使用你的数字证书对文件“" + wide(file) +
                    u"”进行数字签名。是否继续？");
      EXPECT_EQ(lines.back()["title"].string, u"证书助手");
      // Style 4 is MB_YESNO alone: no icon, and the first button is the default.
      EXPECT_EQ(lines.back()["style"].number, 4);
    }
  }
}

// A source that cannot be read leaves the result untouched, whereas a destination that cannot be
// written sets it to VARIANT_FALSE. Both descriptions carry the same sentence, so the site and the
// code (0x80082004 or 0x80082006) are what separates them.
TEST_F(SignMethods, FileFailures) {
  PageString missing = page(u"/nonexistent/data.bin"), out;
  EXPECT_EQ(alice()->SignFile(missing.get(), 20, out.out()), hresult(0x80082004));
  EXPECT_EQ(take_description(), u"1495:读取文件失败:0x80082004(00000000)");
  VARIANT_BOOL ok = 7;
  PageString dest = page(u"/tmp/anything.p7");
  EXPECT_EQ(alice()->SignFileEx(missing.get(), dest.get(), 4, &ok), hresult(0x80082004));
  EXPECT_EQ(take_description(), u"1662:读取文件失败:0x80082004(00000000)");
  EXPECT_EQ(ok, 7);

  const std::string file = path("data.bin");
  write_file(file, bytes_of("data"));
  PageString name = page(wide(file));
  const std::string nowhere = path("no/such/folder/out.p7");
  // An empty destination is an error like a missing folder; it does not open a dialog as an empty
  // source name does.
  for (const std::string& bad : {nowhere, std::string()}) {
    PageString bad_dest = page(wide(bad));
    EXPECT_EQ(alice()->SignFileEx(name.get(), bad_dest.get(), 4, &ok), hresult(0x80082006));
    EXPECT_EQ(take_description(), u"1687:读取文件失败:0x80082006(00000000)");
    EXPECT_EQ(ok, VARIANT_FALSE);
    // Set back so that the second destination has to write VARIANT_FALSE itself.
    ok = 7;
  }
}

// Leaving the dialog is not an error here: the call returns S_OK with a null string and no
// description. A caller has to look at the string to know whether anything was signed.
TEST_F(SignMethods, OpenFileDialogWhenTheNameIsEmpty) {
  const std::string file = path("chosen.bin");
  write_file(file, bytes_of("chosen"));
  // A name longer than the first 256-byte buffer: the dialog is shown again
  // with the size it asked for.
  const std::string deep = path(std::string(120, 'd') + "/" + std::string(120, 'e') + "/long.bin");
  std::filesystem::create_directories(std::filesystem::path(deep).parent_path());
  write_file(deep, bytes_of("long"));
  // Each showing of the dialog uses up one answer, so the long name is queued twice and logs two
  // dialogs. With "cancel" as the second answer the retry is what gets cancelled, and nothing is
  // signed.
  const struct {
    std::vector<std::string> answers;
    HRESULT expected;
    bool signed_;
    std::size_t dialogs;
  } cases[] = {
      {{file}, S_OK, true, 1},
      {{"cancel"}, S_OK, false, 1},
      {{}, HRESULT_FROM_WIN32(CDERR_DIALOGFAILURE), false, 1},  // 0x8007FFFF: a failure, not a bare 0xFFFF
      {{deep, deep}, S_OK, true, 2},
      {{deep, "cancel"}, S_OK, false, 2},
  };
  as_browser(true);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answers.empty() ? "no answer" : c.answers.back());
    SetUiAnswers(c.answers);
    const std::size_t before = log_lines().size();
    PageString empty = page(u""), out(SysAllocString(u"stale"));
    EXPECT_EQ(alice()->SignFile(empty.get(), 20, out.out()), c.expected);
    EXPECT_EQ(take_description(), u"");
    EXPECT_EQ(!out.is_null(), c.signed_);
    auto lines = log_lines();
    ASSERT_EQ(lines.size(), before + c.dialogs) << "no Yes/No box for a file chosen in the dialog";
    // The first entry this call added, not the last one, so for a long name the checks look at the
    // first showing and not at the retry.
    const ui_log::Json& d = lines[before];
    EXPECT_EQ(d["kind"].string, u"open_file");
    EXPECT_EQ(d["default_ext"].string, u"pfx");
    // OFN_ENABLESIZING (0x00800000) together with OFN_FILEMUSTEXIST (0x00001000).
    EXPECT_EQ(d["flags"].number, 0x00801000);
    EXPECT_EQ(d["text"].string, u"");
  }
  // SignFileEx takes the same dialog and writes the chosen file's signature.
  SetUiAnswers({file});
  const std::string dest = path("from-dialog.p7");
  PageString empty = page(u""), dest_page = page(wide(dest));
  VARIANT_BOOL ok = 7;
  // Only one answer is queued. A Yes/No box after the dialog would find none and end the call with
  // 0x80082003, so S_OK also shows that no box followed.
  EXPECT_EQ(alice()->SignFileEx(empty.get(), dest_page.get(), 4, &ok), S_OK);
  EXPECT_EQ(ok, VARIANT_TRUE);
  EXPECT_TRUE(std::filesystem::exists(dest));
}

// The procedure under a wrapper that records what its painting drew.
struct Painted {
  std::vector<DrawnLine> lines;
  // -1 is neither TRUE nor FALSE, so it remains visible if WM_INITDIALOG never arrives.
  INT_PTR init_result = -1;
};
// A global because the dialog procedure is a plain function and its one parameter already carries
// the text to show. The test clears it before each template.
Painted g_painted;

// The real procedure runs first, so its lines are drawn by the time they are read, and its result
// is passed on unchanged. Each WM_PAINT replaces the record, which leaves the last painting for
// the test.
INT_PTR Recording(HWND dialog, UINT message, WPARAM wparam, LPARAM lparam) {
  const INT_PTR r = SignConfirmDialogProc(dialog, message, wparam, lparam);
  if (message == WM_INITDIALOG) g_painted.init_result = r;
  if (message == WM_PAINT) {
    DrawnLine lines[16];
    const std::size_t n = GetDrawnLines(dialog, lines, 16);
    // Bounds the copy by the array's 16 entries should the returned count be larger.
    g_painted.lines.assign(lines, lines + std::min<std::size_t>(n, 16));
  }
  return r;
}

TEST_F(SignMethods, DialogProcedurePaintsTheBorderOutsideTheTextBox) {
  for (WORD id : {kSignDialogChinese, kSignDialogEnglish}) {
    SCOPED_TRACE(id);
    g_painted = {};
    SetUiAnswers({"ok"});
    PageString text = page(u"to sign");
    EXPECT_EQ(DialogBoxParamA(PromptResources(), MAKEINTRESOURCEA(id), nullptr, Recording,
                              reinterpret_cast<LPARAM>(text.get())),
              1);
    EXPECT_EQ(g_painted.init_result, TRUE);
    // The text box at (7, 21) dialog units, 235 wide, 126 or 109 high; two
    // pixels a unit in the client area.
    const LONG left = 14, top = 42, right = 14 + 470, bottom = 42 + (id == kSignDialogChinese ? 252 : 218);
    ASSERT_EQ(g_painted.lines.size(), 4u);
    // right and bottom are already the first pixels outside the box, so only left and top are
    // moved by one. The first point is repeated at the end to close the frame: four lines need
    // five points.
    const POINT corners[] = {{left - 1, top - 1}, {right, top - 1}, {right, bottom}, {left - 1, bottom},
                             {left - 1, top - 1}};
    for (std::size_t i = 0; i < 4; ++i) {
      EXPECT_EQ(g_painted.lines[i].from.x, corners[i].x);
      EXPECT_EQ(g_painted.lines[i].from.y, corners[i].y);
      EXPECT_EQ(g_painted.lines[i].to.x, corners[i + 1].x);
      EXPECT_EQ(g_painted.lines[i].to.y, corners[i + 1].y);
      EXPECT_EQ(g_painted.lines[i].colour, 0x00B99D7Eu);
      EXPECT_EQ(g_painted.lines[i].width, 1);
    }
  }
  // Without a parameter the text box says the data is not plain text.
  SetUiAnswers({"cancel"});
  EXPECT_EQ(DialogBoxParamA(PromptResources(), MAKEINTRESOURCEA(kSignDialogChinese), nullptr, SignConfirmDialogProc, 0),
            0);
  auto lines = log_lines();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back()["text"].string, u"待签名数据不是明文数据，无法显示");
}

}  // namespace
}  // namespace sign_test
