// The window of the certificate viewer: the viewer library renders what it
// shows as text and puts its modal window up through this entry. The window
// is closed by the answer "ok" or "cancel".
#pragma once

#include "platform/ui/windows.h"

// TRUE once the user has closed the window; FALSE (last error set) when it
// cannot be shown.
BOOL ShowViewerWindow(HWND owner, LPCWSTR title, LPCWSTR text);
