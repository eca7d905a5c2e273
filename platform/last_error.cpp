#include "platform/types.h"

namespace {
// Each thread keeps its own last error, as the platform does.
thread_local DWORD t_last_error = ERROR_SUCCESS;
}  // namespace

DWORD GetLastError() { return t_last_error; }
void SetLastError(DWORD value) { t_last_error = value; }
