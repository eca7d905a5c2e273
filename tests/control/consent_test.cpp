// Consent that names who asks and what, and the key-use entry every call
// leaves: the requester beside the system's own texts (which the UI log keeps
// unchanged), the data line of the signing dialog, and what a call does when
// the key-use log cannot be written. Against a real profile database.
#include <openssl/sha.h>

#include "control/consent.h"
#include "control/requester.h"
#include "platform/hex.h"
#include "platform/ui/password.h"
#include "platform/ui/settings.h"
#include "tests/platform/pty.h"
#include "tests/platform/store_fixture.h"
#include "tests/platform/ui_log_reader.h"

namespace {

using namespace store_test;

std::string utf8(const std::u16string& s) { return zenq::utf::utf16_to_utf8(s); }

class ConsentTest : public ProfileTest {
 protected:
  void SetUp() override {
    ProfileTest::SetUp();
    ResetHostUiSettings();
    log_ = dir_.path() + "/ui.log";
    std::string error;
    ASSERT_TRUE(SetUiLogPath(log_, &error)) << error;
    CertSpec spec;
    spec.subject = {{"C", "CN"}, {"CN", "Alice"}};
    spec.key = shared_key("ec");
    x509_ = make_cert(spec);
    const Bytes der = der_of(x509_.get());
    cert_ = CertCreateCertificateContext(X509_ASN_ENCODING, der.data(), static_cast<DWORD>(der.size()));
    ASSERT_NE(cert_, nullptr);
  }
  void TearDown() override {
    CertFreeCertificateContext(cert_);
    ResetHostUiSettings();
    ProfileTest::TearDown();
  }
  void answers(std::vector<std::string> a) {
    SetUiBackend(UiBackendKind::scripted);
    SetUiAnswers(std::move(a));
  }
  std::vector<ui_log::Json> ui_lines() {
    return ui_log::read_all_objects(log_);
  }
  std::vector<zenq::keylog::Entry> key_log() {
    std::vector<zenq::keylog::Entry> out;
    EXPECT_EQ(zenq::keylog::List("", &out), ERROR_SUCCESS);
    return out;
  }
  std::string openssl_thumbprint() {
    unsigned char md[20];
    unsigned int n = 0;
    X509_digest(x509_.get(), EVP_sha1(), md, &n);
    return zenq::hex::encode(md, n, true);
  }

  std::string log_;
  Cert x509_;
  PCCERT_CONTEXT cert_ = nullptr;
};

std::u16string system_text(const YesNoPrompt& p, std::u16string_view first = {}, std::u16string_view second = {}) {
  ByteBuffer b = BuildPromptText(p, first, second);
  return std::u16string(reinterpret_cast<const char16_t*>(b.data()), b.length() / 2 - 1);
}

TEST_F(ConsentTest, EveryKeyBoxNamesTheRequesterAndTheLogKeepsTheSystemsText) {
  ScopedRequester who("https://shop.example");
  struct Case {
    const YesNoPrompt* prompt;
    std::u16string first, second;
    const char* answer;
  } cases[] = {
      {&kRemovePrompt, u"C=CN, CN=Alice", u"", "no"},
      {&kExportPrompt, u"C=CN, CN=Alice", u"/tmp/a.pfx", "yes"},
      {&kExportDeletePrompt, u"", u"", "no"},
      {&kSignFilePrompt, u"/tmp/合同.pdf", u"", "yes"},
      {&kImportPrompt, u"/tmp/a.pfx", u"", "yes"},
  };
  std::vector<std::string> words;
  for (const auto& c : cases) words.push_back(c.answer);
  words.push_back("cancel");
  answers(words);
  KeyUse use(KeyOperation::export_key, "ExportPKCS12", cert_);
  for (const auto& c : cases) use.AskYesNo(*c.prompt, c.first, c.second);
  // The passphrase prompt that the key's first use brings up from below
  // (the provider) names the requester too.
  zenq::secret::Passphrase pass;
  std::string why;
  EXPECT_EQ(AskPassword(u"zenq", u"Enter the passphrase.", &pass, &why), PasswordOutcome::cancelled);
  // A box that is not about a key carries no requester.
  MessageBoxW(nullptr, u"not about a key", kPromptTitle, MB_OK);
  EXPECT_EQ(use.Finish(S_OK), S_OK);

  auto lines = ui_lines();
  ASSERT_EQ(lines.size(), std::size(cases) + 2);
  const ui_log::Json& password = lines[std::size(cases)];
  EXPECT_EQ(utf8(password["kind"].string), "password");
  EXPECT_EQ(password["text"].string, u"Enter the passphrase.");
  EXPECT_EQ(utf8(password["origin"].string), "https://shop.example");
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(lines[i]["text"].string, system_text(*cases[i].prompt, cases[i].first, cases[i].second));
    EXPECT_EQ(utf8(lines[i]["origin"].string), "https://shop.example");
    EXPECT_FALSE(lines[i].has("data_size"));
    EXPECT_EQ(utf8(lines[i]["answer"].string), cases[i].answer);
  }
  EXPECT_FALSE(lines.back().has("origin"));
  EXPECT_EQ(lines.back()["text"].string, u"not about a key");

  auto log = key_log();
  ASSERT_EQ(log.size(), 1u);  // one entry for the call, whatever it asked
  EXPECT_EQ(log[0].operation, "export");
  EXPECT_EQ(log[0].method, "ExportPKCS12");
  EXPECT_EQ(log[0].requester, "https://shop.example");
  EXPECT_EQ(log[0].thumbprint, openssl_thumbprint());
  EXPECT_EQ(log[0].subject, "C=CN, CN=Alice");
  EXPECT_EQ(log[0].answer, "no,yes,no,yes,yes");
  EXPECT_EQ(log[0].result, 0u);
}

INT_PTR text_proc(HWND dialog, UINT message, WPARAM wparam, LPARAM) {
  if (message == WM_INITDIALOG) SetDlgItemTextW(dialog, kSignDialogTextId, kSignDialogNotPlainText);
  if (message == WM_COMMAND) EndDialog(dialog, wparam == IDOK ? 1 : 0);
  return message == WM_INITDIALOG || message == WM_COMMAND;
}

TEST_F(ConsentTest, TheUserSeesTheRequesterAndTheDataOnLinesOfTheirOwn) {
  Pty pty;
  if (!pty.ok()) GTEST_SKIP() << "no pseudo-terminal";
  SetUiBackend(UiBackendKind::terminal);
  SetUiTerminalDevice(pty.name());
  // A requester with an escape sequence cannot repaint the terminal.
  ScopedRequester who("https://shop.example\x1b[2J");
  KeyUse use(KeyOperation::remove, "Remove", cert_);
  pty.type("yes\n");
  EXPECT_EQ(use.AskYesNo(kRemovePrompt, u"C=CN, CN=Alice"), IDYES);
  std::string screen = pty.screen();
  const std::string text = utf8(system_text(kRemovePrompt, u"C=CN, CN=Alice"));
  auto at = screen.find(text);
  ASSERT_NE(at, std::string::npos) << screen;
  auto line = screen.find("请求者：https://shop.example", at + text.size());
  ASSERT_NE(line, std::string::npos) << screen;
  EXPECT_EQ(screen.find("\x1b[2J"), std::string::npos);
  // Nothing but line ends between the system's text and the requester.
  for (std::size_t i = at + text.size(); i < line; ++i) EXPECT_TRUE(screen[i] == '\r' || screen[i] == '\n');

  ByteBuffer data;
  data.append("\x00\x01\xfe", 3);
  pty.type("ok\n");
  {
    ScopedPromptNotes notes(KeyPromptNotes(kLanguageChinese, &data));
    EXPECT_EQ(DialogBoxParamA(PromptResources(), MAKEINTRESOURCEA(kSignDialogChinese), nullptr, text_proc, 0),
              1);
  }
  screen = pty.screen();
  EXPECT_NE(screen.find("当前站点正在试图使用您的数字证书对以下数据进行签名："), std::string::npos) << screen;
  const auto size_line = screen.find("待签名数据：3 字节，SHA-256：");
  ASSERT_NE(size_line, std::string::npos) << screen;
  const std::string hash = Sha256Hex(data);
  const auto first_half = screen.find(hash.substr(0, 32), size_line);
  ASSERT_NE(first_half, std::string::npos) << screen;
  EXPECT_NE(screen.find(hash.substr(32), first_half + 32), std::string::npos) << screen;
  EXPECT_NE(screen.find("待签名数据不是明文数据，无法显示"), std::string::npos);
  use.Finish(S_OK);
}

struct Geometry {
  RECT dialog{}, ok{}, edit{};
  int labels = 0;
};
Geometry g_seen;

INT_PTR measuring_proc(HWND dialog, UINT message, WPARAM wparam, LPARAM) {
  if (message == WM_INITDIALOG) {
    GetWindowRect(dialog, &g_seen.dialog);
    GetWindowRect(GetDlgItem(dialog, IDOK), &g_seen.ok);
    GetWindowRect(GetDlgItem(dialog, kSignDialogTextId), &g_seen.edit);
    SetDlgItemTextW(dialog, kSignDialogTextId, kSignDialogNotPlainText);
    return TRUE;
  }
  if (message == WM_COMMAND) EndDialog(dialog, wparam == IDOK ? 1 : 0);
  return message == WM_COMMAND;
}

TEST_F(ConsentTest, TheSigningDialogMakesRoomBelowItsTextBoxAndLogsTheDataApart) {
  ScopedRequester who("https://shop.example");
  answers({"ok", "cancel"});
  ByteBuffer data;
  data.append("pay 100", 7);
  DialogBoxParamA(PromptResources(), MAKEINTRESOURCEA(kSignDialogEnglish), nullptr, measuring_proc, 0);
  const Geometry plain = g_seen;
  {
    ScopedPromptNotes notes(KeyPromptNotes(kLanguageEnglish, &data));
    DialogBoxParamA(PromptResources(), MAKEINTRESOURCEA(kSignDialogEnglish), nullptr, measuring_proc, 0);
  }
  const Geometry noted = g_seen;
  // Four lines (requester, size, the digest's two halves) of 10 dialog
  // units each: the text box stays, the buttons and the dialog's foot move
  // down.
  EXPECT_EQ(noted.edit.top, plain.edit.top);
  EXPECT_EQ(noted.edit.bottom, plain.edit.bottom);
  EXPECT_EQ(noted.ok.top - plain.ok.top, 80);
  EXPECT_EQ(noted.dialog.bottom - plain.dialog.bottom, 80);
  EXPECT_EQ(noted.dialog.top, plain.dialog.top);

  auto lines = ui_lines();
  ASSERT_EQ(lines.size(), 2u);
  for (const auto& l : lines) {
    EXPECT_EQ(l["label"].string, u"The site is trying to use your certificate to sign the following message:");
    EXPECT_EQ(l["text"].string, kSignDialogNotPlainText);
  }
  EXPECT_FALSE(lines[0].has("origin"));
  EXPECT_EQ(utf8(lines[1]["origin"].string), "https://shop.example");
  EXPECT_EQ(lines[1]["data_size"].number, 7);
  unsigned char md[SHA256_DIGEST_LENGTH];
  SHA256(data.data(), data.length(), md);
  EXPECT_EQ(utf8(lines[1]["data_sha256"].string), zenq::hex::encode(md, sizeof md));
}

TEST_F(ConsentTest, LinesInBothLanguagesAndAnUnknownRequester) {
  ByteBuffer empty;
  using Lines = std::vector<std::u16string>;
  EXPECT_EQ(RequesterLines(kLanguageChinese), Lines{u"请求者：（未知）"});
  EXPECT_EQ(RequesterLines(kLanguageEnglish), Lines{u"Requested by: (unknown)"});
  EXPECT_EQ(DataLines(empty, kLanguageEnglish),
            (std::vector<std::u16string>{u"Data to sign: 0 bytes, SHA-256:", u"e3b0c44298fc1c149afbf4c8996fb924",
                                         u"27ae41e4649b934ca495991b7852b855"}));
  ScopedRequester who("/home/u/页面.js");
  EXPECT_EQ(RequesterLines(kLanguageChinese), Lines{u"请求者：/home/u/页面.js"});
  PromptNotes notes = KeyPromptNotes();
  EXPECT_EQ(notes.origin, "/home/u/页面.js");
  EXPECT_EQ(notes.lines.size(), 1u);
  EXPECT_FALSE(notes.data_size.has_value());
  {
    // A long origin goes on over further lines, whole: its end (whose site
    // it is) is never cut off; a character outside the BMP is not split.
    const std::string host = "https://www.bank.example-" + std::string(70, 'x') + "\xF0\x9F\x98\x80" +
                             std::string(20, 'y') + ".evil.example";
    ScopedRequester long_one(host);
    Lines lines = RequesterLines(kLanguageEnglish);
    ASSERT_EQ(lines.size(), 3u);
    std::u16string joined;
    for (const auto& l : lines) joined += l;
    EXPECT_EQ(joined, u"Requested by: " + zenq::utf::utf8_to_utf16(host));
    EXPECT_EQ(lines[1].size(), kRequesterLineUnits - 1);  // the pair moved to the next line
    EXPECT_EQ(lines[2].substr(0, 2), u"\U0001F600");
    EXPECT_EQ(utf8(lines[2]).substr(utf8(lines[2]).size() - 13), ".evil.example");
  }
}

TEST_F(ConsentTest, WhatACallDoesWhenTheKeyLogCannotBeWritten) {
  ScopedRequester who("https://shop.example");
  {
    // A call that ends without Finish still leaves its entry.
    KeyUse use(KeyOperation::sign, "SignMessage", cert_);
  }
  {
    // An empty certificate object's call uses no key: no entry.
    KeyUse use(KeyOperation::remove, "Remove", nullptr);
    use.Finish(hresult(0x80082001));
  }
  auto log = key_log();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].result, static_cast<std::uint32_t>(E_UNEXPECTED));
  {
    // Begin writes the entry before the key is used; the result completes it.
    KeyUse use(KeyOperation::decrypt, "DecryptMessage", nullptr);
    ASSERT_TRUE(use.Begin());
    EXPECT_FALSE(key_log().back().result.has_value());
    EXPECT_EQ(use.Finish(hresult(0x80083003)), hresult(0x80083003));
    EXPECT_EQ(key_log().back().result, 0x80083003u);
    EXPECT_EQ(key_log().back().thumbprint, "");
  }

  // The profile's folder is replaced by a file: nothing can be written.
  std::filesystem::remove_all(user_home_);
  std::ofstream(user_home_) << "x";
  answers({"no"});
  {
    // A refusal stays the refusal.
    KeyUse use(KeyOperation::remove, "Remove", cert_);
    EXPECT_EQ(use.AskYesNo(kRemovePrompt, u"C=CN, CN=Alice"), IDNO);
    EXPECT_EQ(use.Finish(hresult(0x80082002)), hresult(0x80082002));
  }
  {
    // A call about to use the key is told to stop.
    KeyUse use(KeyOperation::sign, "SignMessage", cert_);
    EXPECT_FALSE(use.Begin());
    use.Finish(hresult(0x80082F01));
  }
  std::filesystem::remove(user_home_);
  EXPECT_EQ(key_log().size(), 0u);  // a fresh profile: nothing was written meanwhile
}

}  // namespace
