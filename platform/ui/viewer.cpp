// The certificate viewer's window.
#include "platform/ui/viewer.h"

#include "platform/ui/internal.h"

BOOL ShowViewerWindow(HWND owner, LPCWSTR title, LPCWSTR text) {
  using namespace ui_internal;
  Element e;
  e.kind = ElementKind::viewer;
  if (title) e.title = wide_from(title);
  e.text = wide_from(text);
  e.owner = owner;
  e.buttons = {Button::ok, Button::cancel};
  if (owner && !window_is_live(owner)) {
    log_element(e, std::nullopt);
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return FALSE;
  }
  if (!ask_button(e)) {
    SetLastError(ERROR_NOT_SUPPORTED);
    return FALSE;
  }
  return TRUE;
}
