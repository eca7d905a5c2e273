// The certificate viewer's window.
#include "platform/ui/viewer.h"

#include "platform/ui/internal.h"

namespace {

BOOL show_viewer(ui_internal::Element e, HWND owner, LPCWSTR title) {
  using namespace ui_internal;
  // The title and text are set before the owner check, so a refused window is still logged with
  // its contents and no answer.
  e.kind = ElementKind::viewer;
  if (title) e.title = wide_from(title);
  e.owner = owner;
  e.buttons = {Button::ok, Button::cancel};
  if (owner && !window_is_live(owner)) {
    log_element(e, std::nullopt);
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return FALSE;
  }
  // Either answer, ok or cancel, counts as shown; only the lack of an answer turns into an error.
  if (!ask_button(e)) {
    SetLastError(ERROR_NOT_SUPPORTED);
    return FALSE;
  }
  return TRUE;
}

}  // namespace

BOOL ShowViewerWindow(HWND owner, LPCWSTR title, LPCWSTR text) {
  ui_internal::Element e;
  e.text = ui_internal::wide_from(text);
  return show_viewer(std::move(e), owner, title);
}

BOOL ShowViewerFields(HWND owner, LPCWSTR title, const ViewerField* fields, std::size_t count) {
  ui_internal::Element e;
  // A null array gives empty text whatever the count is. Fields a=1 and b=2 give "a: 1", a
  // newline, then "b: 2".
  for (std::size_t i = 0; fields && i < count; ++i) {
    std::u16string name = ui_internal::wide_from(fields[i].name);
    std::u16string value = ui_internal::wide_from(fields[i].value);
    if (i) e.text += u'\n';
    // The line is built before name and value are moved into the field list, which leaves them
    // unusable.
    e.text += name + u": " + value;
    e.fields.emplace_back(std::move(name), std::move(value));
  }
  return show_viewer(std::move(e), owner, title);
}
