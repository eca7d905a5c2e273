// The host program's executable path. The host program may replace it
// (SetHostProgramPath in platform/ui/settings.h), so that the component can be
// run as if inside another program.
#pragma once

#include "platform/types.h"

using HMODULE = void*;

// module must be null (the host program). Copies the path as UTF-16 into
// buffer: when it fits, returns its length without the terminator; when it
// does not, copies size - 1 units and a terminator, returns size and sets
// ERROR_INSUFFICIENT_BUFFER. 0 with the last error when the path cannot be
// read.
DWORD GetModuleFileNameW(HMODULE module, LPWSTR buffer, DWORD size);
