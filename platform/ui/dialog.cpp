// Modal dialogs from module templates, and the geometry and drawing calls
// their procedures use.
#include <mutex>
#include <set>

#include "platform/ui/dialogs.h"
#include "platform/ui/internal.h"

using ui_internal::Button;
using ui_internal::Element;
using ui_internal::ElementKind;
using ui_internal::Reply;

// Pens and device contexts share this one type, and HDC, HPEN and HGDIOBJ are the same pointer
// type, so the compiler cannot tell them apart. The calls below check type at run time instead.
struct PlatformDrawObject {
  enum class Type { dc, pen };
  Type type = Type::pen;
  // Pens.
  int style = PS_SOLID;
  int width = 1;
  COLORREF colour = 0;
  // Device contexts.
  HWND window = nullptr;
  // Borrowed, not owned: delete_draw_object refuses to free a pen while a live device context
  // points to it.
  HPEN pen = nullptr;
  // Where the next LineTo starts, in client coordinates.
  POINT position{};
};

namespace {

// Screen and frame of the stand-in window manager, in pixels.
constexpr LONG kScreenWidth = 1920;
constexpr LONG kScreenHeight = 1080;
constexpr LONG kFrame = 3;
constexpr LONG kCaption = 22;
constexpr LONG kPixelsPerUnit = 2;

// The register of valid handles. A handle is looked up in live before it is dereferenced, so one
// that was already deleted is refused. black_pen is a member, not a heap object, and must never
// reach delete.
struct DrawObjects {
  std::mutex mutex;
  std::set<HGDIOBJ> live;
  PlatformDrawObject black_pen;  // the pen a new device context starts with
  DrawObjects() { live.insert(&black_pen); }
};

DrawObjects& draw_objects() {
  static DrawObjects d;
  return d;
}

// Takes the mutex itself, so it must not be called with the mutex held. It compares only the
// pointer and does not read the object.
bool draw_object_is_live(HGDIOBJ o) {
  if (!o) return false;
  DrawObjects& d = draw_objects();
  std::lock_guard lock(d.mutex);
  return d.live.count(o) != 0;
}

HGDIOBJ new_draw_object(PlatformDrawObject::Type type) {
  auto* o = new PlatformDrawObject;
  o->type = type;
  DrawObjects& d = draw_objects();
  std::lock_guard lock(d.mutex);
  d.live.insert(o);
  return o;
}

// Frees an object; false when it is the stock pen or a pen some device
// context still holds.
bool delete_draw_object(HGDIOBJ o) {
  DrawObjects& d = draw_objects();
  std::lock_guard lock(d.mutex);
  if (!d.live.count(o) || o == &d.black_pen) return false;
  // A pen can go once it has been swapped out with SelectObject or its device context has ended.
  // Deleting it earlier would leave the context with a dangling pointer that LineTo reads.
  if (o->type == PlatformDrawObject::Type::pen)
    for (HGDIOBJ x : d.live)
      if (x->type == PlatformDrawObject::Type::dc && x->pen == o) return false;
  d.live.erase(o);
  delete o;
  return true;
}

// Device contexts a dialog procedure left open are freed with the window.
void delete_device_contexts_of(HWND w) {
  DrawObjects& d = draw_objects();
  std::lock_guard lock(d.mutex);
  for (auto it = d.live.begin(); it != d.live.end();) {
    HGDIOBJ o = *it;
    if (o->type == PlatformDrawObject::Type::dc && o->window == w) {
      // The object leaves the set first, and erase supplies the next position, so the loop goes on
      // safely after the delete. Pens are left alone, as they belong to no window.
      it = d.live.erase(it);
      delete o;
    } else {
      ++it;
    }
  }
}

bool is_dialog(HWND w) { return ui_internal::window_is_live(w) && w->role == PlatformWindow::Role::dialog; }

const DialogTemplate* find_template(HINSTANCE module, LPCSTR name) {
  // Only integer identifiers are accepted: the pointer's value itself is the number, so name is
  // never read as a string.
  if (!module || !IS_INTRESOURCE(name)) return nullptr;
  WORD id = static_cast<WORD>(reinterpret_cast<std::uintptr_t>(name));
  for (std::size_t i = 0; i < module->dialog_count; ++i)
    if (module->dialogs[i] && module->dialogs[i]->id == id) return module->dialogs[i];
  return nullptr;
}

HWND find_child(HWND dialog, int id) {
  if (!ui_internal::window_is_live(dialog)) return nullptr;
  // The first match wins. Labels that share IDC_STATIC cannot be told apart this way.
  for (HWND c : dialog->children)
    if (c->id == id) return c;
  return nullptr;
}

HWND first_child_of_kind(HWND dialog, DialogItemTemplate::Kind kind) {
  for (HWND c : dialog->children)
    if (c->item_kind == kind) return c;
  return nullptr;
}

// The caller's notes (who asks, what is signed) as labels of their own, a
// line each, below the text box (or at the foot of a dialog without one):
// the controls under it move down and the dialog grows to make room.
void add_note_labels(HWND dlg, const PromptNotes& notes) {
  if (notes.lines.empty()) return;
  // In pixels, a label is 18 high and each line takes 20, so two notes push the controls below
  // down by 40.
  constexpr LONG kLineHeight = 9 * kPixelsPerUnit, kLineStep = 10 * kPixelsPerUnit;
  HWND edit = first_child_of_kind(dlg, DialogItemTemplate::Kind::edit);
  const LONG below = edit ? edit->rect.bottom : dlg->rect.bottom - kFrame;
  const LONG left = edit ? edit->rect.left : dlg->client.x + 7 * kPixelsPerUnit;
  const LONG right = edit ? edit->rect.right : dlg->rect.right - kFrame - 7 * kPixelsPerUnit;
  const LONG shift = static_cast<LONG>(notes.lines.size()) * kLineStep;
  for (HWND c : dlg->children) {
    // Controls that start above the insertion edge stay put. The new labels are created after this
    // loop, so they are not shifted themselves.
    if (c->rect.top < below) continue;
    c->rect.top += shift;
    c->rect.bottom += shift;
    c->client.y += shift;
  }
  dlg->rect.bottom += shift;
  LONG top = below + kPixelsPerUnit;
  for (const std::u16string& line : notes.lines) {
    HWND c = ui_internal::create_window(PlatformWindow::Role::control, dlg);
    c->id = IDC_STATIC;
    c->item_kind = DialogItemTemplate::Kind::static_text;
    c->text = line;
    c->rect = {left, top, right, top + kLineHeight};
    c->client = {left, top};
    top += kLineStep;
  }
}

// Creates the controls in template order and the note labels after them. The desktop backend pairs
// children with template items by index, so this order must be kept.
HWND build_dialog(const DialogTemplate& t, HWND owner) {
  HWND dlg = ui_internal::create_window(PlatformWindow::Role::dialog, nullptr);
  dlg->text = ui_internal::wide_from(t.title);
  LONG width = t.cx * kPixelsPerUnit + 2 * kFrame;
  // A template of 200 by 100 units becomes 406 by 228 pixels: doubled, plus a frame on each side
  // and the caption. Centred, it starts at (757, 426), and its client area at (760, 451).
  LONG height = t.cy * kPixelsPerUnit + 2 * kFrame + kCaption;
  LONG left, top;
  if (t.style & DS_CENTER) {
    left = (kScreenWidth - width) / 2;
    top = (kScreenHeight - height) / 2;
  } else {
    left = t.x * kPixelsPerUnit;
    top = t.y * kPixelsPerUnit;
    // A dialog that is not centred is placed relative to its owner's client area, or to the screen
    // when it has no owner.
    if (owner) {
      left += owner->client.x;
      top += owner->client.y;
    }
  }
  dlg->rect = {left, top, left + width, top + height};
  dlg->client = {left + kFrame, top + kFrame + kCaption};
  for (std::size_t i = 0; i < t.item_count; ++i) {
    const DialogItemTemplate& item = t.items[i];
    HWND c = ui_internal::create_window(PlatformWindow::Role::control, dlg);
    c->id = item.id;
    c->item_kind = item.kind;
    c->text = ui_internal::wide_from(item.text);
    // Template positions are relative to the dialog, but window rectangles are kept in screen
    // coordinates.
    LONG x = dlg->client.x + item.x * kPixelsPerUnit;
    LONG y = dlg->client.y + item.y * kPixelsPerUnit;
    c->rect = {x, y, x + item.cx * kPixelsPerUnit, y + item.cy * kPixelsPerUnit};
    c->client = {x, y};
  }
  // Must follow the loop above, since the notes are placed by the edit control it creates.
  if (const PromptNotes* notes = CurrentPromptNotes()) add_note_labels(dlg, *notes);
  return dlg;
}

// Takes a snapshot for the backend and the log. dlg is null when the dialog was refused before it
// was built; label and text then stay unset.
Element describe(const DialogTemplate& t, HWND dlg, HWND owner) {
  Element e;
  e.kind = ElementKind::sign_dialog;
  e.title = ui_internal::wide_from(t.title);
  e.template_id = t.id;
  e.owner = owner;
  e.buttons = {Button::ok, Button::cancel};
  e.dialog_template = &t;
  e.dialog = dlg;
  if (dlg) {
    if (HWND label = first_child_of_kind(dlg, DialogItemTemplate::Kind::static_text)) e.label = label->text;
    if (HWND edit = first_child_of_kind(dlg, DialogItemTemplate::Kind::edit)) e.text = edit->text;
  }
  ui_internal::attach_notes(e);
  return e;
}

INT_PTR finish(HWND dlg) {
  // Read before destroy_window, after which dlg must not be used.
  INT_PTR result = dlg->result;
  delete_device_contexts_of(dlg);
  ui_internal::destroy_window(dlg);
  return result;
}

}  // namespace

INT_PTR DialogBoxParamA(HINSTANCE module, LPCSTR template_name, HWND owner, DLGPROC procedure, LPARAM param) {
  const DialogTemplate* t = find_template(module, template_name);
  if (!t) {
    SetLastError(ERROR_RESOURCE_NAME_NOT_FOUND);
    return -1;
  }
  if (owner && !ui_internal::window_is_live(owner)) {
    ui_internal::log_element(describe(*t, nullptr, owner), std::nullopt);
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return 0;
  }
  if (!procedure) {
    ui_internal::log_element(describe(*t, nullptr, owner), std::nullopt);
    SetLastError(ERROR_INVALID_PARAMETER);
    return -1;
  }
  HWND dlg = build_dialog(*t, owner);
  HWND focus = nullptr;
  // The first control that is not a label is offered to WM_INITDIALOG as the focus, null if there
  // is none. The procedure's return value is not used.
  for (HWND c : dlg->children)
    if (!focus && c->item_kind != DialogItemTemplate::Kind::static_text) focus = c;
  procedure(dlg, WM_INITDIALOG, reinterpret_cast<WPARAM>(focus), param);
  if (dlg->ended) {
    // Ended while it was being set up: it never appeared.
    ui_internal::log_element(describe(*t, dlg, owner), std::nullopt);
    return finish(dlg);
  }
  // Each round paints, takes a fresh snapshot, asks for a button and sends it as a command. A
  // procedure that does not call EndDialog, for instance because it rejects the input, is simply
  // asked again.
  for (;;) {
    procedure(dlg, WM_PAINT, 0, 0);
    // Taken after painting, so texts the procedure has changed are included.
    Element e = describe(*t, dlg, owner);
    if (dlg->ended) {
      ui_internal::log_element(e, std::nullopt);
      return finish(dlg);
    }
    std::optional<Button> button = ui_internal::ask_button(e);
    if (!button) {
      // Cleaned up before the error is set, so the cleanup cannot overwrite the code the caller
      // will read.
      finish(dlg);
      SetLastError(ERROR_NOT_SUPPORTED);
      return -1;
    }
    // OK presses the default button, Cancel is the Escape key: both arrive
    // as the button's command.
    int id = *button == Button::ok ? IDOK : IDCANCEL;
    // The identifier travels in the low word and BN_CLICKED in the high one. lparam is null when
    // the dialog has no control with that identifier.
    procedure(dlg, WM_COMMAND, MAKEWPARAM(static_cast<WORD>(id), BN_CLICKED),
              reinterpret_cast<LPARAM>(find_child(dlg, id)));
    if (dlg->ended) return finish(dlg);
  }
}

BOOL EndDialog(HWND dialog, INT_PTR result) {
  if (!is_dialog(dialog)) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return FALSE;
  }
  // Only marks the dialog. DialogBoxParamA destroys it after the procedure returns, so the
  // procedure may go on using its handles after this call.
  dialog->ended = true;
  dialog->result = result;
  return TRUE;
}

HWND GetDlgItem(HWND dialog, int id) {
  HWND c = find_child(dialog, id);
  if (!c) SetLastError(ERROR_INVALID_WINDOW_HANDLE);
  return c;
}

BOOL SetDlgItemTextW(HWND dialog, int id, LPCWSTR text) {
  HWND c = GetDlgItem(dialog, id);
  if (!c) return FALSE;
  c->text = ui_internal::wide_from(text);
  return TRUE;
}

UINT GetDlgItemTextW(HWND dialog, int id, LPWSTR text, int size) {
  HWND c = GetDlgItem(dialog, id);
  if (!c || !text || size <= 0) return 0;
  std::size_t n = c->text.size();
  // Leaves room for the terminator: seven units into a buffer of size 5 copies four, writes the 0
  // at index 4 and returns 4. Sizes of 0 or less were refused above, as the cast would turn a
  // negative one into a huge limit.
  if (n > static_cast<std::size_t>(size) - 1) n = static_cast<std::size_t>(size) - 1;
  c->text.copy(text, n);
  text[n] = 0;
  return static_cast<UINT>(n);
}

BOOL GetWindowRect(HWND window, RECT* rect) {
  if (!ui_internal::window_is_live(window) || !rect) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return FALSE;
  }
  *rect = window->rect;
  return TRUE;
}

BOOL ScreenToClient(HWND window, POINT* point) {
  if (!ui_internal::window_is_live(window) || !point) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return FALSE;
  }
  point->x -= window->client.x;
  point->y -= window->client.y;
  return TRUE;
}

int MapWindowPoints(HWND from, HWND to, POINT* points, UINT count) {
  if ((from && !ui_internal::window_is_live(from)) || (to && !ui_internal::window_is_live(to))) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return 0;
  }
  // A null window stands for the screen, whose origin is (0, 0).
  POINT a = from ? from->client : POINT{0, 0};
  POINT b = to ? to->client : POINT{0, 0};
  LONG dx = a.x - b.x, dy = a.y - b.y;
  for (UINT i = 0; points && i < count; ++i) {
    points[i].x += dx;
    points[i].y += dy;
  }
  // An offset of (0, 0) also returns 0, so the cleared error is what tells success from failure.
  SetLastError(ERROR_SUCCESS);
  // Each offset is cut to 16 bits, so negative ones come out in two's complement: -3 becomes
  // 0xFFFD, and a caller must read the word as a signed short.
  return static_cast<int>(static_cast<DWORD>(static_cast<WORD>(dx)) | (static_cast<DWORD>(static_cast<WORD>(dy)) << 16));
}

HDC BeginPaint(HWND window, PAINTSTRUCT* paint) {
  if (!ui_internal::window_is_live(window) || !paint) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return nullptr;
  }
  // The context is registered as live and belongs to the caller until EndPaint; finish() frees any
  // still open when the dialog goes.
  HDC dc = new_draw_object(PlatformDrawObject::Type::dc);
  dc->window = window;
  dc->pen = &draw_objects().black_pen;
  paint->hdc = dc;
  paint->fErase = FALSE;
  paint->rcPaint = {0, 0, window->rect.right - window->rect.left, window->rect.bottom - window->rect.top};
  return dc;
}

BOOL EndPaint(HWND window, const PAINTSTRUCT* paint) {
  // The handle must be live before its type and window are read, so a second EndPaint with the
  // same paint returns FALSE.
  if (!paint || !draw_object_is_live(paint->hdc) || paint->hdc->type != PlatformDrawObject::Type::dc ||
      paint->hdc->window != window)
    return FALSE;
  DrawObjects& d = draw_objects();
  std::lock_guard lock(d.mutex);
  d.live.erase(paint->hdc);
  delete paint->hdc;
  return TRUE;
}

HPEN CreatePen(int style, int width, COLORREF colour) {
  HPEN pen = new_draw_object(PlatformDrawObject::Type::pen);
  pen->style = style;
  pen->width = width;
  pen->colour = colour;
  return pen;
}

HGDIOBJ SelectObject(HDC dc, HGDIOBJ object) {
  if (!draw_object_is_live(dc) || dc->type != PlatformDrawObject::Type::dc || !draw_object_is_live(object) ||
      object->type != PlatformDrawObject::Type::pen)
    return nullptr;
  // The old pen goes back to the caller, who needs it to restore the context before deleting the
  // new one.
  HGDIOBJ previous = dc->pen;
  dc->pen = object;
  return previous;
}

BOOL DeleteObject(HGDIOBJ object) { return delete_draw_object(object) ? TRUE : FALSE; }

BOOL MoveToEx(HDC dc, int x, int y, POINT* previous) {
  if (!draw_object_is_live(dc) || dc->type != PlatformDrawObject::Type::dc) return FALSE;
  if (previous) *previous = dc->position;
  dc->position = {x, y};
  return TRUE;
}

BOOL LineTo(HDC dc, int x, int y) {
  if (!draw_object_is_live(dc) || dc->type != PlatformDrawObject::Type::dc) return FALSE;
  if (!ui_internal::window_is_live(dc->window)) return FALSE;
  // The line is recorded, not drawn. Colour and width are copied, so the pen may be deleted later
  // without affecting it; the pen's style is not kept.
  dc->window->lines.push_back({dc->position, {x, y}, dc->pen->colour, dc->pen->width});
  // Calls chain: from (0, 0), LineTo 10, 0 and then 10, 5 records two lines that meet at (10, 0).
  dc->position = {x, y};
  return TRUE;
}

std::size_t GetDrawnLines(HWND dialog, DrawnLine* lines, std::size_t max) {
  if (!ui_internal::window_is_live(dialog)) return 0;
  const auto& drawn = dialog->lines;
  for (std::size_t i = 0; i < drawn.size() && i < max && lines; ++i) lines[i] = drawn[i];
  // The full count, even when fewer were copied: with five lines and max 2, two are copied and 5
  // is returned. Passing null for lines just asks for the count.
  return drawn.size();
}
