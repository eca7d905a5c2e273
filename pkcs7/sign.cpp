// Signing operations of the certificate object: a text (SignMessage,
// SignMessageEx), a logon challenge (SignLogonData) and a file (SignFile,
// SignFileEx), each confirmed by the user where the method and the host call
// for it, signed by BuildSignedData with the object's certificate.
#include "pkcs7/sign.h"

#include <cstring>
#include <string_view>
#include <vector>

#include "certs/certificate.h"
#include "control/consent.h"
#include "control/error_table.h"
#include "control/file_dialog.h"
#include "control/host_check.h"
#include "control/prompts.h"
#include "encoding/codec.h"
#include "encoding/file.h"
#include "encoding/text.h"
#include "pkcs7/signed_data_builder.h"
#include "platform/ui/file_dialogs.h"

namespace {

namespace rows = errors::certificate;

// The border drawn around the dialog's text box.
constexpr COLORREF kBorderColour = RGB(126, 157, 185);

// The prefix every logon challenge starts with.
constexpr std::u16string_view kLogonPrefix = u"LOGONDATA:";

// The open-file dialog's first buffer, in bytes.
constexpr DWORD kFileNameBuffer = 256;

// FUNCOPT_NOALERT is the sign bit: a negative option word shows no prompt.
bool alerts_allowed(OPTION opt) { return opt >= 0; }

struct MessageSites {
  const ErrorRow& no_certificate;
  const ErrorRow& cancelled;
  const ErrorRow& failed;
};

// SignMessage and SignMessageEx: ask says whether the dialog is due.
HRESULT SignText(const CCertificate& self, BSTR msg, OPTION opt, bool ask, const MessageSites& sites,
                 BSTR* signout, KeyUse& use) {
  if (!self.GetContext()) return ReportFailure(sites.no_certificate);
  if (!signout) return E_POINTER;
  const ByteBuffer bytes = decode_input(msg, opt, INPUT_BASE64, INPUT_HEX, true);
  if (ask && alerts_allowed(opt)) {
    // The text box shows the page's own string, never decoded bytes; bytes
    // that are not plain text are named by their size and digest below it.
    const bool plain = (opt & (INPUT_BASE64 | INPUT_HEX)) == 0;
    INT_PTR result;
    {
      ScopedPromptNotes notes(KeyPromptNotes(self.language(), plain ? nullptr : &bytes));
      result = ShowSigningDialog(self.language(), plain ? msg : nullptr);
    }
    use.RecordAnswer(result == 1 ? "ok" : result == 0 ? "cancel" : "not shown");
    if (result != 1) {
      *signout = nullptr;
      return ReportFailure(sites.cancelled);
    }
  }
  if (!use.Begin()) return ReportFailure(rows::KeyLog_3901);
  ByteBuffer out;
  if (BuildSignedData(self, bytes, out, opt) != 0) return ReportFailure(sites.failed);
  *signout = encode_output(out, opt);
  return S_OK;
}

// The outcome of asking for the file to sign.
struct FileChoice {
  bool chosen = false;
  HRESULT result = S_OK;  // when not chosen: 0 for a cancel, else the dialog's extended error as a failure
  NarrowString path;
};

bool show_open_dialog(std::vector<char>& buffer) {
  OPENFILENAMEA ofn{};
  ofn.lStructSize = sizeof ofn;
  ofn.hwndOwner = GetForegroundWindow();
  ofn.lpstrFile = buffer.data();
  ofn.nMaxFile = static_cast<DWORD>(buffer.size());
  ofn.Flags = OFN_FILEMUSTEXIST | OFN_ENABLESIZING;
  ofn.lpstrDefExt = "pfx";
  return GetOpenFileNameA(&ofn) != FALSE;
}

// The open-file dialog of SignFile and SignFileEx. A name too long for the
// buffer makes the dialog store the size it needs in the buffer's first two
// bytes; the dialog is then shown once more with a buffer of that size, and
// its outcome is taken by the same rules as the first one's.
FileChoice ChooseFile() {
  FileChoice choice;
  std::vector<char> buffer(kFileNameBuffer, '\0');
  if (!ShowFileDialogGrowing(buffer, kFileNameBuffer, show_open_dialog).ok) {
    // A cancel leaves no extended error. Any other is returned in its
    // result-code form: as a bare value (0xFFFF when the dialog cannot be
    // shown) it would read as success to the page, like a cancel.
    choice.result = HRESULT_FROM_WIN32(CommDlgExtendedError());
    return choice;
  }
  buffer.back() = '\0';
  choice.chosen = true;
  choice.path.assign(buffer.data());
  return choice;
}

struct FileSites {
  const ErrorRow& cancelled;
  const ErrorRow& not_shown;
  const ErrorRow& unreadable;
  const ErrorRow& failed;
};

// The steps SignFile and SignFileEx share: the file (asked for when the name
// is empty, else confirmed under the prompt rule), read whole and signed.
// Returns S_OK with the signature in out, or the method's result. A cancel
// of the open-file dialog sets *cancelled and returns S_OK without a
// signature: the method then succeeds without a result.
HRESULT SignFileBytes(const CCertificate& self, BSTR name, OPTION opt, const FileSites& sites, ByteBuffer& out,
                      bool* cancelled, KeyUse& use) {
  *cancelled = false;
  NarrowString path = to_ansi_string(name);
  if (path.length() == 0) {
    FileChoice choice = ChooseFile();
    if (!choice.chosen) {
      *cancelled = choice.result == S_OK;
      return choice.result;
    }
    path = std::move(choice.path);
  } else if (PromptConditionHolds() && alerts_allowed(opt)) {
    // The box shows the narrow path as the calling thread's code page reads it.
    PageString shown(to_page_string(path));
    const int answer = use.AskYesNo(kSignFilePrompt, PromptPiece(shown.get()));
    if (answer == IDNO) return ReportFailure(sites.cancelled);
    if (answer != IDYES) return ReportFailure(sites.not_shown);
  }
  ByteBuffer contents;
  try {
    contents.load_from_file(path.data());
  } catch (const std::exception&) {
    return ReportFailure(sites.unreadable);
  }
  if (!use.Begin()) return ReportFailure(rows::KeyLog_3901);
  if (BuildSignedData(self, contents, out, opt) != 0) return ReportFailure(sites.failed);
  return S_OK;
}

}  // namespace

INT_PTR SignConfirmDialogProc(HWND dialog, UINT message, WPARAM wparam, LPARAM lparam) {
  switch (message) {
    case WM_INITDIALOG: {
      const auto* text = reinterpret_cast<const WCHAR*>(lparam);
      SetDlgItemTextW(dialog, kSignDialogTextId, text ? text : kSignDialogNotPlainText);
      return TRUE;
    }
    case WM_COMMAND:
      if (wparam == IDOK) {
        EndDialog(dialog, 1);
      } else if (wparam == IDCANCEL) {
        EndDialog(dialog, 0);
      }
      return TRUE;
    case WM_PAINT: {
      PAINTSTRUCT paint{};
      HDC dc = BeginPaint(dialog, &paint);
      RECT r{};
      HWND edit = GetDlgItem(dialog, kSignDialogTextId);
      if (dc && edit && GetWindowRect(edit, &r)) {
        POINT corners[2] = {{r.left, r.top}, {r.right, r.bottom}};
        ScreenToClient(dialog, &corners[0]);
        ScreenToClient(dialog, &corners[1]);
        const LONG left = corners[0].x, top = corners[0].y, right = corners[1].x, bottom = corners[1].y;
        HPEN pen = CreatePen(PS_SOLID, 1, kBorderColour);
        HGDIOBJ previous = SelectObject(dc, pen);
        MoveToEx(dc, left - 1, top - 1, nullptr);
        LineTo(dc, right, top - 1);
        LineTo(dc, right, bottom);
        LineTo(dc, left - 1, bottom);
        LineTo(dc, left - 1, top - 1);
        SelectObject(dc, previous);
        EndPaint(dialog, &paint);
        DeleteObject(pen);
        return FALSE;
      }
      EndPaint(dialog, &paint);
      return FALSE;
    }
    default:
      return FALSE;
  }
}

INT_PTR ShowSigningDialog(std::int32_t language, BSTR text) {
  return DialogBoxParamA(PromptResources(), MAKEINTRESOURCEA(SignDialogTemplateFor(language)), PromptOwnerWindow(),
                         SignConfirmDialogProc, reinterpret_cast<LPARAM>(text));
}

bool ConfirmSigning(std::int32_t language, BSTR text) { return ShowSigningDialog(language, text) == 1; }

HRESULT CCertificate::SignMessage(BSTR msg, OPTION opt, BSTR* signout) {
  KeyUse use(KeyOperation::sign, "SignMessage", GetContext());
  return use.Finish(SignText(*this, msg, opt, PromptConditionHolds(),
                             {rows::SignMessage_0539, rows::SignMessage_0568, rows::SignMessage_0577}, signout, use));
}

HRESULT CCertificate::SignMessageEx(BSTR msg, OPTION opt, VARIANT_BOOL bFlag, BSTR* signout) {
  KeyUse use(KeyOperation::sign, "SignMessageEx", GetContext());
  return use.Finish(SignText(*this, msg, opt, bFlag != 0,
                             {rows::SignMessageEx_2006, rows::SignMessageEx_2033, rows::SignMessageEx_2042}, signout,
                             use));
}

namespace {

HRESULT SignLogon(const CCertificate& self, BSTR msg, OPTION opt, BSTR* signout, KeyUse& use) {
  if (!self.GetContext()) return ReportFailure(rows::SignLogonData_1412);
  if (!signout) return E_POINTER;
  const std::u16string_view text = msg ? std::u16string_view(msg, SysStringLen(msg)) : std::u16string_view();
  if (!text.starts_with(kLogonPrefix)) return E_INVALIDARG;
  ByteBuffer bytes;
  to_ansi_bytes(msg, bytes);  // the whole challenge, prefix included
  if (!use.Begin()) return ReportFailure(rows::KeyLog_3901);
  ByteBuffer out;
  if (BuildSignedData(self, bytes, out, opt) != 0) return ReportFailure(rows::SignLogonData_1425);
  *signout = encode_output(out, opt);
  return S_OK;
}

HRESULT SignFileTo(const CCertificate& self, BSTR fn, OPTION opt, BSTR* signout, KeyUse& use) {
  if (!self.GetContext()) return ReportFailure(rows::SignFile_1442);
  if (!signout) return E_POINTER;
  *signout = nullptr;
  ByteBuffer out;
  bool cancelled = false;
  const HRESULT hr = SignFileBytes(
      self, fn, opt, {rows::SignFile_1480, rows::SignFile_1485, rows::SignFile_1495, rows::SignFile_1502}, out,
      &cancelled, use);
  if (hr != S_OK || cancelled) return hr;
  *signout = encode_output(out, opt);
  return S_OK;
}

HRESULT SignFileToFile(const CCertificate& self, BSTR srcFileName, BSTR destFileName, OPTION opt, VARIANT_BOOL* bRet,
                       KeyUse& use) {
  if (!self.GetContext()) return ReportFailure(rows::SignFileEx_1608);
  if (!bRet) return E_POINTER;
  const NarrowString dest = to_ansi_string(destFileName);
  ByteBuffer out;
  bool cancelled = false;
  const HRESULT hr = SignFileBytes(
      self, srcFileName, opt,
      {rows::SignFileEx_1647, rows::SignFileEx_1652, rows::SignFileEx_1662, rows::SignFileEx_1669}, out,
      &cancelled, use);
  if (hr != S_OK) return hr;
  if (cancelled) {
    *bRet = VARIANT_FALSE;  // nothing was signed or written
    return S_OK;
  }
  try {
    const ByteBuffer written = encode_file_output(out, opt);
    out.resize(0);
    written.save_to_file(dest.data());
  } catch (const std::exception&) {
    *bRet = VARIANT_FALSE;
    return ReportFailure(rows::SignFileEx_1687);
  }
  *bRet = VARIANT_TRUE;
  return S_OK;
}

}  // namespace

HRESULT CCertificate::SignLogonData(BSTR msg, OPTION opt, BSTR* signout) {
  KeyUse use(KeyOperation::sign, "SignLogonData", GetContext());
  return use.Finish(SignLogon(*this, msg, opt, signout, use));
}

HRESULT CCertificate::SignFile(BSTR fn, OPTION opt, BSTR* signout) {
  KeyUse use(KeyOperation::sign, "SignFile", GetContext());
  return use.Finish(SignFileTo(*this, fn, opt, signout, use));
}

HRESULT CCertificate::SignFileEx(BSTR srcFileName, BSTR destFileName, OPTION opt, VARIANT_BOOL* bRet) {
  KeyUse use(KeyOperation::sign, "SignFileEx", GetContext());
  return use.Finish(SignFileToFile(*this, srcFileName, destFileName, opt, bRet, use));
}
