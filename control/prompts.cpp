/*
 * Builds and shows the yes/no boxes, and holds the two signing dialog templates with the language
 * rules that pick one. AskYesNo joins a prompt's fixed pieces and its arguments into one
 * terminated UTF-16 buffer, chooses an owner window and passes both to MessageBoxW. The language
 * number that LangCodePut stores is the one that SignDialogTemplateFor and LangCodeGet interpret.
 */
#include "control/prompts.h"

#include "control/host_check.h"
#include "encoding/text.h"

// The result is a view into the BSTR, so the string must outlive it. The length comes from
// SysStringLen because a BSTR can hold zeros inside its text.
std::u16string_view PromptPiece(BSTR page) {
  if (!page) return {};
  std::u16string_view all(page, SysStringLen(page));
  std::size_t end = all.find(u'\0');
  return end == std::u16string_view::npos ? all : all.substr(0, end);
}

namespace {

void append_units(ByteBuffer& out, std::u16string_view piece) {
  std::size_t end = piece.find(u'\0');
  if (end != std::u16string_view::npos) piece = piece.substr(0, end);
  out.append(piece.data(), static_cast<std::uint32_t>(piece.size() * sizeof(WCHAR)));
}

}  // namespace

// The argument count decides which variable pieces are used: with 1, second is ignored even if
// given, and the text is lead, first, middle, tail.
ByteBuffer BuildPromptText(const YesNoPrompt& prompt, std::u16string_view first, std::u16string_view second) {
  ByteBuffer text;
  append_units(text, prompt.lead);
  if (prompt.arguments >= 1) append_units(text, first);
  append_units(text, prompt.middle);
  if (prompt.arguments >= 2) append_units(text, second);
  append_units(text, prompt.tail);
  // The pieces are appended without terminators, and MessageBoxW reads up to the first zero unit.
  const WCHAR terminator = 0;
  text.append(&terminator, sizeof terminator);
  return text;
}

HWND PromptOwnerFor(const YesNoPrompt& prompt) {
  return prompt.owner == PromptOwner::prompt_owner_window ? PromptOwnerWindow() : GetForegroundWindow();
}

int AskYesNo(const YesNoPrompt& prompt, std::u16string_view first, std::u16string_view second) {
  ByteBuffer text = BuildPromptText(prompt, first, second);
  // The buffer's block comes from the allocator, aligned for any unit type.
  return MessageBoxW(PromptOwnerFor(prompt), reinterpret_cast<const WCHAR*>(text.data()), kPromptTitle, kYesNoStyle);
}

// ---- the signing confirmation dialog ----

namespace {

constexpr DWORD kDialogStyle = DS_SETFONT | DS_MODALFRAME | DS_CENTER | WS_POPUP | WS_CAPTION | WS_SYSMENU;
constexpr DWORD kLabelStyle = WS_CHILD | WS_VISIBLE | SS_LEFTNOWORDWRAP | SS_CENTERIMAGE;
constexpr DWORD kTextStyle = WS_CHILD | WS_VISIBLE | ES_MULTILINE | ES_READONLY | WS_VSCROLL | WS_TABSTOP;
constexpr DWORD kOkStyle = WS_CHILD | WS_VISIBLE | BS_DEFPUSHBUTTON | WS_TABSTOP;
constexpr DWORD kCancelStyle = WS_CHILD | WS_VISIBLE | BS_PUSHBUTTON | WS_TABSTOP;
using Item = DialogItemTemplate;

// The edit box spans 21 to 147 (21 + 126) and the buttons 152 to 166, inside the dialog's height
// of 175.
constexpr Item kItems201[] = {
    {Item::Kind::static_text, IDC_STATIC, u"当前站点正在试图使用您的数字证书对以下数据进行签名：", 7, 7, 235, 9,
     kLabelStyle, 0},
    {Item::Kind::edit, kSignDialogTextId, nullptr, 7, 21, 235, 126, kTextStyle, 0},
    {Item::Kind::button, IDOK, u"确认(&O)", 59, 152, 50, 14, kOkStyle, WS_EX_STATICEDGE},
    {Item::Kind::button, IDCANCEL, u"取消(&C)", 140, 152, 50, 14, kCancelStyle, WS_EX_STATICEDGE},
};

// Same order and identifiers as the Chinese items, so code that addresses controls by identifier
// works with either. The shorter edit box ends at 130, with buttons from 134 to 146 in a height of
// 155.
constexpr Item kItems202[] = {
    {Item::Kind::static_text, IDC_STATIC, u"The site is trying to use your certificate to sign the following message:",
     7, 7, 235, 9, kLabelStyle, 0},
    {Item::Kind::edit, kSignDialogTextId, nullptr, 7, 21, 235, 109, kTextStyle, 0},
    {Item::Kind::button, IDOK, u"&OK", 59, 134, 50, 12, kOkStyle, WS_EX_STATICEDGE},
    {Item::Kind::button, IDCANCEL, u"&Cancel", 140, 134, 50, 12, kCancelStyle, WS_EX_STATICEDGE},
};

}  // namespace

const DialogTemplate kSignDialogTemplate201{
    kSignDialogChinese, 2052, u"签名确认", u"宋体", 11, 0, 0, 249, 175, kDialogStyle, WS_EX_STATICEDGE,
    kItems201, sizeof kItems201 / sizeof kItems201[0]};

const DialogTemplate kSignDialogTemplate202{
    kSignDialogEnglish, 1024, u"Signature Confirm", u"Times New Roman", 11, 0, 0, 249, 155, kDialogStyle,
    WS_EX_STATICEDGE, kItems202, sizeof kItems202 / sizeof kItems202[0]};

namespace {

const DialogTemplate* const kDialogs[] = {&kSignDialogTemplate201, &kSignDialogTemplate202};
const ModuleResources kResources{kDialogs, sizeof kDialogs / sizeof kDialogs[0]};

}  // namespace

// The handle is the address of a static object, so it needs no release.
HINSTANCE PromptResources() { return &kResources; }

WORD SignDialogTemplateFor(std::int32_t language) {
  return language == kLanguageEnglish ? kSignDialogEnglish : kSignDialogChinese;
}

// ---- LangCode ----

HRESULT LangCodeGet(std::int32_t language, BSTR* value) {
  if (!value) return E_POINTER;
  *value = SysAllocString(language == kLanguageEnglish ? u"EN" : u"CN");
  return *value ? S_OK : E_OUTOFMEMORY;
}

HRESULT LangCodePut(std::int32_t* language, BSTR value) {
  if (!language) return E_POINTER;
  NarrowString text = to_ansi_string(value);
  const char* s = text.data();
  auto upper = [](char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; };
  // The tests run left to right, so a short string is not read past its terminator. "en" matches;
  // "ENG" fails at s[2] and selects Chinese.
  bool english = s && upper(s[0]) == 'E' && upper(s[1]) == 'N' && s[2] == '\0';
  *language = english ? kLanguageEnglish : kLanguageChinese;
  return S_OK;
}
