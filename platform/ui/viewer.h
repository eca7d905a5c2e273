// The window of the certificate viewer: the viewer library renders what it
// shows as text and puts its modal window up through this entry. The window
// is closed by the answer "ok" or "cancel".
#pragma once

#include <cstddef>

#include "platform/ui/windows.h"

// TRUE once the user has closed the window; FALSE (last error set) when it
// cannot be shown.
BOOL ShowViewerWindow(HWND owner, LPCWSTR title, LPCWSTR text);

// The same window showing named fields; its text (the UI log's, the
// terminal's) is one "name: value" line per field.
struct ViewerField {
  LPCWSTR name;
  LPCWSTR value;
};
BOOL ShowViewerFields(HWND owner, LPCWSTR title, const ViewerField* fields, std::size_t count);
