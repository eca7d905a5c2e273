/*
 * Shows the common open and save dialogs and sorts each answer into chosen, cancelled or failed.
 * The open dialog works in UTF-16 with a fixed buffer; the save dialog uses the ANSI interface, so
 * its filter and extension are converted first. One lambda serves both showings of the save
 * dialog.
 */
#include "pkcs12/backup_dialogs.h"

#include <cstring>
#include <vector>

#include "control/file_dialog.h"
#include "control/host_check.h"
#include "encoding/text.h"
#include "platform/bstr.h"
#include "platform/ui/file_dialogs.h"
#include "platform/ui/windows.h"

namespace {

constexpr DWORD kOpenNameUnits = 260;
constexpr DWORD kSaveNameBytes = 256;

DialogResult outcome_of(BOOL shown) {
  if (shown) return DialogResult::chosen;
  // A zero extended error means the user closed the dialog; it must be read before another common
  // dialog runs.
  return CommDlgExtendedError() == 0 ? DialogResult::cancelled : DialogResult::failed;
}

// The filter in the ANSI code page, its zero bytes kept.
ByteBuffer narrow_filter() {
  // The explicit length keeps the zeros inside the filter, and std::size counts the literal's own
  // terminator, giving the closing double zero.
  PageString wide(SysAllocStringLen(kBackupFilter, static_cast<ULONG>(std::size(kBackupFilter))));
  ByteBuffer out;
  to_ansi_bytes(wide.get(), out);
  return out;
}

}  // namespace

DialogResult ShowBackupOpenDialog(std::u16string* path) {
  std::vector<WCHAR> name(kOpenNameUnits, u'\0');
  OPENFILENAMEW ofn{};
  ofn.lStructSize = sizeof ofn;
  ofn.hwndOwner = GetForegroundWindow();
  ofn.lpstrFilter = kBackupFilter;
  ofn.nFilterIndex = 1;
  ofn.lpstrFile = name.data();
  ofn.nMaxFile = kOpenNameUnits;
  ofn.lpstrDefExt = kBackupExtension;
  ofn.Flags = OFN_FILEMUSTEXIST | OFN_HIDEREADONLY | OFN_ENABLESIZING;
  const DialogResult result = outcome_of(GetOpenFileNameW(&ofn));
  // Unless a file was chosen, *path keeps its old value.
  if (result == DialogResult::chosen) path->assign(name.data());
  return result;
}

SaveDialogOutcome ShowBackupSaveDialog(const char* initial, bool check_second) {
  const ByteBuffer filter = narrow_filter();
  const ByteBuffer extension = [] {
    PageString wide(SysAllocString(kBackupExtension));
    ByteBuffer out;
    to_ansi_bytes(wide.get(), out);
    out.append("", 1);
    return out;
  }();
  const std::size_t initial_len = initial ? std::strlen(initial) : 0;
  std::vector<char> name(kSaveNameBytes, '\0');
  auto show = [&](std::vector<char>& buffer) {
    // A 300-byte name is cut to 255 in the first buffer, whose last byte stays zero.
    std::memcpy(buffer.data(), initial, std::min(initial_len, buffer.size() - 1));
    OPENFILENAMEA ofn{};
    ofn.lStructSize = sizeof ofn;
    ofn.hwndOwner = PromptOwnerWindow();
    ofn.lpstrFilter = reinterpret_cast<const char*>(filter.data());
    ofn.nFilterIndex = 1;
    ofn.lpstrFile = buffer.data();
    ofn.nMaxFile = static_cast<DWORD>(buffer.size());
    ofn.lpstrDefExt = reinterpret_cast<const char*>(extension.data());
    ofn.Flags = OFN_OVERWRITEPROMPT | OFN_PATHMUSTEXIST | OFN_NOREADONLYRETURN | OFN_ENABLESIZING;
    return GetSaveFileNameA(&ofn);
  };
  SaveDialogOutcome out;
  const FileDialogShown shown = ShowFileDialogGrowing(name, name.size() + 1, show);
  out.second = shown.second;
  // With check_second false, as GetExportPath passes, a second showing counts as chosen even if
  // cancelled, and the path is whatever the buffer holds.
  out.result = shown.second && !check_second ? DialogResult::chosen : outcome_of(shown.ok);
  if (out.result == DialogResult::chosen) out.path.assign(name.data());
  return out;
}
