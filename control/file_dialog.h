// Showing an ANSI open or save dialog over a name buffer that grows when the
// chosen path does not fit it.
#pragma once

#include <cstddef>
#include <functional>
#include <vector>

#include "platform/types.h"

struct FileDialogShown {
  bool ok = false;      // what the last showing returned
  bool second = false;  // the dialog was shown a second time
};

// Shows the dialog once over `buffer` (show fills in the dialog's structure
// for the buffer it is given and shows it). When the dialog finds the buffer
// too small it leaves the size the path needs, terminator included, in the
// buffer's first two bytes: the buffer is then replaced by a zeroed one of
// that size, but of at least `at_least` bytes, and the dialog is shown once
// more. CommDlgExtendedError still tells about the last showing.
FileDialogShown ShowFileDialogGrowing(std::vector<char>& buffer, std::size_t at_least,
                                      const std::function<BOOL(std::vector<char>&)>& show);
