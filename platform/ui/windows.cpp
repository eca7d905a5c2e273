// The stand-in window manager (the foreground window, dialog windows) and
// message boxes.
#include "platform/ui/windows.h"

#include <sys/types.h>
#include <unistd.h>

#include <mutex>
#include <set>

#include "platform/ui/internal.h"

namespace {

// Holds the set of live window handles, which the mutex guards. The two foreground windows are
// members rather than heap objects, so they stay registered for the life of the process and must
// not reach delete.
struct Registry {
  std::mutex mutex;
  std::set<HWND> live;
  PlatformWindow front_self;
  PlatformWindow front_other;
  Registry() {
    front_self.role = PlatformWindow::Role::front_self;
    front_other.role = PlatformWindow::Role::front_other;
    live.insert(&front_self);
    live.insert(&front_other);
  }
};

// A function-local static is built on first use, and C++ makes that safe when several threads
// arrive together.
Registry& registry() {
  static Registry r;
  return r;
}

// A process that is not this one, for the window of another program.
DWORD other_process_id() {
  pid_t self = ::getpid();
  pid_t parent = ::getppid();
  // getppid gives 0 when the parent lies outside this process's PID namespace. The fallback is
  // merely a number that differs from our own, with no promise that such a process exists.
  if (parent > 0 && parent != self) return static_cast<DWORD>(parent);
  return static_cast<DWORD>(self) + 1;
}

}  // namespace

namespace ui_internal {

bool window_is_live(HWND w) {
  if (!w) return false;
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  // Only the pointer's value is looked up. The window is not dereferenced, so a handle that was
  // already destroyed can be tested here.
  return r.live.count(w) != 0;
}

HWND foreground_window() {
  Registry& r = registry();
  switch (GetForegroundMode()) {
    case ForegroundMode::self: return &r.front_self;
    case ForegroundMode::other: return &r.front_other;
    case ForegroundMode::none: break;
  }
  return nullptr;
}

// Allocates a window owned by the registry's callers until destroy_window deletes it. The calling
// thread is recorded as its creator, which GetWindowThreadProcessId later reports.
HWND create_window(PlatformWindow::Role role, HWND parent) {
  auto* w = new PlatformWindow;
  w->role = role;
  w->parent = parent;
  w->thread_id = static_cast<DWORD>(::gettid());
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  r.live.insert(w);
  // The parent is checked inside the same lock that guards the set, so its child list is touched
  // only while it is registered. An unregistered parent is still stored in the new window.
  if (parent && r.live.count(parent)) parent->children.push_back(w);
  return w;
}

// Destroys the children first, then the window itself. A handle absent from the live set, null
// included, is ignored, and so are the two foreground windows.
void destroy_window(HWND w) {
  if (!window_is_live(w)) return;
  if (w->role == PlatformWindow::Role::front_self || w->role == PlatformWindow::Role::front_other) return;
  for (HWND child : w->children) destroy_window(child);
  {
    // The lock is taken only after the recursion, because each nested call locks the same
    // non-recursive mutex and would deadlock if it were already held.
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    r.live.erase(w);
  }
  delete w;
}

}  // namespace ui_internal

HWND GetForegroundWindow() { return ui_internal::foreground_window(); }

DWORD GetCurrentProcessId() { return static_cast<DWORD>(::getpid()); }

BOOL IsWindow(HWND window) { return ui_internal::window_is_live(window) ? TRUE : FALSE; }

DWORD GetWindowThreadProcessId(HWND window, DWORD* process_id) {
  if (!ui_internal::window_is_live(window)) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return 0;
  }
  // These values fit a window made by create_window; the two foreground roles replace them below.
  DWORD pid = GetCurrentProcessId();
  DWORD tid = window->thread_id;
  switch (window->role) {
    case PlatformWindow::Role::front_self:
      // On Linux the main thread's id equals the process id.
      tid = pid;  // the main thread
      break;
    case PlatformWindow::Role::front_other:
      pid = other_process_id();
      tid = pid;
      break;
    default:
      break;
  }
  if (process_id) *process_id = pid;
  return tid;
}

namespace {

using ui_internal::Button;

bool buttons_of(UINT type, std::vector<Button>* out) {
  // The mask drops icon and default-button bits: 0x31 leaves 1, the ok and cancel pair. A value
  // such as 6 matches no set, and *out is left alone.
  switch (type & MB_TYPEMASK) {
    case MB_OK: *out = {Button::ok}; return true;
    case MB_OKCANCEL: *out = {Button::ok, Button::cancel}; return true;
    case MB_ABORTRETRYIGNORE: *out = {Button::abort, Button::retry, Button::ignore}; return true;
    case MB_YESNOCANCEL: *out = {Button::yes, Button::no, Button::cancel}; return true;
    case MB_YESNO: *out = {Button::yes, Button::no}; return true;
    case MB_RETRYCANCEL: *out = {Button::retry, Button::cancel}; return true;
    default: return false;
  }
}

// Both MessageBox entries end here with text already wide. The owner is checked before the button
// set, so a call wrong in both reports the invalid window. Every failure returns 0, which is no
// button's result.
int message_box(HWND owner, std::u16string text, std::optional<std::u16string> caption, UINT type) {
  using namespace ui_internal;
  Element e;
  e.kind = ElementKind::message_box;
  e.title = std::move(caption);
  e.text = std::move(text);
  e.style = type;
  e.owner = owner;
  attach_notes(e);
  if (owner && !window_is_live(owner)) {
    log_element(e, std::nullopt);
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return 0;
  }
  if (!buttons_of(type, &e.buttons)) {
    log_element(e, std::nullopt);
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  std::optional<Button> button = ask_button(e);
  if (!button) {
    SetLastError(ERROR_NOT_SUPPORTED);
    return 0;
  }
  return button_result(*button);
}

}  // namespace

int MessageBoxW(HWND owner, LPCWSTR text, LPCWSTR caption, UINT type) {
  std::optional<std::u16string> title;
  // A null caption stays an empty optional, which keeps it distinct from a caption that is an
  // empty string.
  if (caption) title = ui_internal::wide_from(caption);
  return message_box(owner, ui_internal::wide_from(text), std::move(title), type);
}

int MessageBoxA(HWND owner, LPCSTR text, LPCSTR caption, UINT type) {
  std::optional<std::u16string> title;
  if (caption) title = ui_internal::wide_from_ansi(caption);
  return message_box(owner, ui_internal::wide_from_ansi(text), std::move(title), type);
}
