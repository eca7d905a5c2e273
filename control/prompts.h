// The user prompts: the title, texts, styles and owners of every yes/no box
// and of the access-denied box, the two templates of the signing
// confirmation dialog, and the LangCode rules that choose between them.
//
// A yes/no box's text is its pieces in order, each variable piece cut at its
// first U+0000, as UTF-16 units in a byte buffer with one U+0000 last.
#pragma once

#include <cstdint>
#include <string_view>

#include "encoding/buffer.h"
#include "platform/bstr.h"
#include "platform/ui/dialogs.h"
#include "platform/ui/windows.h"

// Every prompt's title.
inline constexpr WCHAR kPromptTitle[] = u"证书助手";

// Yes and No buttons, no icon.
inline constexpr UINT kYesNoStyle = MB_YESNO;

// The access-denied box: OK button and warning icon, owned by the foreground
// window whatever process it belongs to.
inline constexpr UINT kAccessDeniedStyle = MB_OK | MB_ICONWARNING;
inline constexpr WCHAR kAccessDeniedText[] =
    u"当前IE安全设置拒绝访问您的计算机上的证书,\n请将当前网站加入IE浏览器的可信站点,然后重新尝试.";

// Who owns a yes/no box.
enum class PromptOwner {
  prompt_owner_window,  // PromptOwnerWindow: the foreground window if it is ours, else none
  foreground_window,    // the foreground window, whatever process it belongs to
};

// A yes/no box: lead, first argument, middle, second argument, tail.
struct YesNoPrompt {
  std::u16string_view lead;
  std::u16string_view middle;
  std::u16string_view tail;
  int arguments;  // 0, 1 or 2
  PromptOwner owner;
};

// Deleting a certificate (Remove, RemoveEx): the certificate's Subject.
inline constexpr YesNoPrompt kRemovePrompt{u"当前网站正在试图删除主题为“", u"", u"”的证书。是否继续？", 1,
                                           PromptOwner::prompt_owner_window};
// Backing a certificate up (ExportPKCS12): its Subject, then the file name.
inline constexpr YesNoPrompt kExportPrompt{u"当前网站正在试图将主题为“", u"”的数字证书备份到文件：",
                                           u"。是否继续？", 2, PromptOwner::prompt_owner_window};
// Deleting after a successful backup (ExportPKCS12 with EXPORT_DELETE).
inline constexpr YesNoPrompt kExportDeletePrompt{u"证书已成功备份，将要删除证书，是否继续？", u"", u"", 0,
                                                 PromptOwner::prompt_owner_window};
// Signing a file (SignFile, SignFileEx): the file name.
inline constexpr YesNoPrompt kSignFilePrompt{u"当前网站正在试图使用你的数字证书对文件“", u"",
                                             u"”进行数字签名。是否继续？", 1, PromptOwner::foreground_window};
// Importing a PKCS#12 file (ImportPKCS12): the file name.
inline constexpr YesNoPrompt kImportPrompt{u"当前网站正在试图将证书备份文件", u"", u"导入到当前计算机。是否继续？", 1,
                                           PromptOwner::foreground_window};

// The box shown when no certificate store opens: no owner, no title of its
// own, an OK button.
inline constexpr WCHAR kStoreOpenFailedText[] = u"打开证书库失败";
inline constexpr UINT kStoreOpenFailedStyle = MB_OK;

// The certificate viewer's title.
inline constexpr WCHAR kViewerTitle[] = u"证书信息";

// A page-string piece: its units up to the first U+0000 (null: empty).
std::u16string_view PromptPiece(BSTR page);
inline std::u16string_view PromptPiece(const WCHAR* text) {
  return text ? std::u16string_view(text) : std::u16string_view();
}

// The text of a yes/no box, terminated.
ByteBuffer BuildPromptText(const YesNoPrompt& prompt, std::u16string_view first = {},
                           std::u16string_view second = {});
// The window that owns the box.
HWND PromptOwnerFor(const YesNoPrompt& prompt);
// Shows the box (title kPromptTitle, style kYesNoStyle) and returns the
// platform's answer: IDYES, IDNO, or anything else (0 when it could not be
// shown).
int AskYesNo(const YesNoPrompt& prompt, std::u16string_view first = {}, std::u16string_view second = {});

// The signing confirmation dialog: template 201 (Chinese) or 202 (English),
// its edit control 201, and the sentence it shows when the data to sign is
// not plain text (in both templates).
inline constexpr WORD kSignDialogChinese = 201;
inline constexpr WORD kSignDialogEnglish = 202;
inline constexpr int kSignDialogTextId = 201;
inline constexpr WCHAR kSignDialogNotPlainText[] = u"待签名数据不是明文数据，无法显示";
extern const DialogTemplate kSignDialogTemplate201;
extern const DialogTemplate kSignDialogTemplate202;
// The module's resources, holding both templates (the module handle the
// dialog is created from).
HINSTANCE PromptResources();

// The control's language: 1 English, 0 Chinese.
inline constexpr std::int32_t kLanguageChinese = 0;
inline constexpr std::int32_t kLanguageEnglish = 1;
// 202 for a certificate object whose language is 1, otherwise 201.
WORD SignDialogTemplateFor(std::int32_t language);

// LangCode get: "EN" when language is 1, otherwise "CN". E_POINTER for a
// null out pointer, E_OUTOFMEMORY when the string cannot be made.
HRESULT LangCodeGet(std::int32_t language, BSTR* value);
// LangCode put: the value through the system ANSI code page compared with
// "EN" regardless of ASCII letter case; equal sets language to 1, anything
// else (the empty string among them) to 0. Always 0.
HRESULT LangCodePut(std::int32_t* language, BSTR value);
