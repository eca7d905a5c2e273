/*
 * Retries a dialog at most once, and only for a too-small buffer; a cancel or another error
 * returns after the first showing.
 */
#include "control/file_dialog.h"

#include <algorithm>

#include "platform/ui/file_dialogs.h"

FileDialogShown ShowFileDialogGrowing(std::vector<char>& buffer, std::size_t at_least,
                                      const std::function<BOOL(std::vector<char>&)>& show) {
  FileDialogShown shown;
  shown.ok = show(buffer) != FALSE;
  if (shown.ok || CommDlgExtendedError() != FNERR_BUFFERTOOSMALL) return shown;
  // Low byte first: 0x2C then 0x01 gives 300. The unsigned casts stop bytes from 0x80 up from
  // sign-extending.
  const std::size_t needed =
      buffer.size() < 2 ? 0
                        : static_cast<unsigned char>(buffer[0]) |
                              static_cast<std::size_t>(static_cast<unsigned char>(buffer[1])) << 8;
  buffer.assign(std::max(needed, at_least), '\0');
  shown.second = true;
  shown.ok = show(buffer) != FALSE;
  return shown;
}
