// The file dialogs of PKCS#12 import and export: the open dialog that picks a
// certificate backup file to import, and the save dialog that picks where a
// backup goes (ExportPKCS12 and GetExportPath share it).
#pragma once

#include <string>

#include "encoding/buffer.h"
#include "platform/types.h"

// The filter both dialogs show, and their default extension.
inline constexpr WCHAR kBackupFilter[] = u"证书备份文件(*.pfx;*.p12)\0*.pfx;*.p12\0";
inline constexpr WCHAR kBackupExtension[] = u"pfx";

enum class DialogResult { chosen, cancelled, failed };

// The open dialog of ImportPKCS12: owned by the foreground window, a
// 260-unit name buffer, the file must exist, the read-only box hidden,
// resizable. The chosen path in *path.
DialogResult ShowBackupOpenDialog(std::u16string* path);

// The save dialog: owned by PromptOwnerWindow, the initial name in a 256-byte
// buffer, asking before overwriting, the folder must exist, no read-only
// file, resizable. When the dialog finds the buffer too small, the buffer
// grows to the size the dialog left in its first two bytes and the dialog is
// shown once more (second is then true).
struct SaveDialogOutcome {
  DialogResult result = DialogResult::failed;
  bool second = false;
  NarrowString path;  // the buffer's text, in the ANSI code page
};
// check_second false takes the second dialog's buffer whatever that dialog
// answered.
SaveDialogOutcome ShowBackupSaveDialog(const char* initial, bool check_second);
