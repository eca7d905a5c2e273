// Shared machinery of the user-interface stand-in: the element description
// every box, dialog and viewer hands to the backend, the two backends behind
// one entry, the UI log, and text helpers. Not for the system's code.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/secret/passphrase.h"
#include "platform/ui/dialogs.h"
#include "platform/ui/prompt_notes.h"
#include "platform/ui/settings.h"
#include "platform/ui/windows.h"
#include "platform/utf.h"

// A window of the stand-in window manager: the two windows that can be in
// front, and dialogs with their controls.
struct PlatformWindow {
  enum class Role { front_self, front_other, dialog, control };
  Role role = Role::control;
  DWORD thread_id = 0;
  HWND parent = nullptr;
  int id = 0;
  DialogItemTemplate::Kind item_kind = DialogItemTemplate::Kind::static_text;
  std::u16string text;
  RECT rect{};     // screen coordinates
  POINT client{};  // screen position of the client area's origin
  std::vector<HWND> children;
  // Dialogs.
  bool ended = false;
  INT_PTR result = 0;
  std::vector<DrawnLine> lines;
};

namespace ui_internal {

// The process-wide settings (kept in settings.cpp).
UiBackendKind backend_kind();
std::string terminal_device();
// The next scripted answer, removed from the list; none when the list is empty.
std::optional<std::string> pop_answer();
// Writes one line (a newline is added) to the UI log, if one is open.
void write_log_line(const std::string& line);

enum class ElementKind { message_box, sign_dialog, open_file, save_file, viewer, password };
const char* kind_name(ElementKind kind);

enum class Button { ok, cancel, abort, retry, ignore, yes, no };
const char* button_name(Button b);
int button_result(Button b);  // IDOK, IDCANCEL, ...
std::optional<Button> parse_button(std::string_view word);

struct Element {
  ElementKind kind = ElementKind::message_box;
  // Dialogs: the template and the live window (its controls, what its
  // procedure painted), for backends that draw the dialog itself.
  const DialogTemplate* dialog_template = nullptr;
  HWND dialog = nullptr;
  // The viewer: its fields as name and value (text holds them as lines).
  std::vector<std::pair<std::u16string, std::u16string>> fields;
  std::optional<std::u16string> title;  // none: no title of its own
  std::u16string text;
  std::u16string label;                 // dialogs: the first static text
  std::optional<UINT> style;            // message boxes
  std::optional<int> template_id;       // dialogs
  HWND owner = nullptr;
  std::vector<Button> buttons;          // boxes, dialogs and viewer
  // File dialogs.
  std::vector<std::u16string> filter;
  std::optional<std::u16string> default_ext;
  DWORD flags = 0;
  std::size_t filter_index = 0;  // the selected pair, 0-based
  std::u16string initial_dir;
  std::string notice;  // why the previous answer was refused
  // The refusal was the user's own No to the overwrite question: a window
  // has nothing to add, the dialog just stays up.
  bool notice_is_answer = false;
  // Who asks and what (platform/ui/prompt_notes.h): text (message boxes) or
  // label (dialogs) end with the notes' lines, and the UI log takes the
  // system's own texts from system_text and system_label.
  std::optional<PromptNotes> notes;
  std::u16string system_text, system_label;
  // The passphrase prompt: where the backend puts what the user gave.
  zenq::secret::Passphrase* secret = nullptr;
};

// Adds the thread's prompt notes, if any, to a message box, dialog or
// passphrase prompt.
void attach_notes(Element& e);

bool wants_path(const Element& e);

struct Reply {
  enum class What { not_shown, button, path };
  What what = What::not_shown;
  Button button = Button::cancel;
  std::string path;      // UTF-8
  std::string rejected;  // a scripted answer that did not fit the element
  std::string unavailable;  // why the backend could not show it
  std::string source;       // the passphrase prompt: the source a scripted answer named
};

// Asks the backend the host chose. Consumes one scripted answer, or talks to
// the terminal until it has a fitting reply (or meets end of input).
Reply ask(const Element& e);
// Asks for one of e's buttons and logs the presentation; nothing (the
// rejected answer logged) when no button came back.
std::optional<Button> ask_button(const Element& e);
// A yes/no question inside an element (the save dialog's overwrite question),
// asked where the element was shown: on the terminal or the desktop. The
// scripted backend takes the answer as given: true.
bool confirm(const std::u16string& title, const std::u16string& question);

// The passphrase prompt's answer from a source (env:NAME, file:PATH, fd:N,
// stdin) into e.secret: ok, or not shown with the reason.
Reply password_from_source(const Element& e, std::string_view source);

// The desktop backend (desktop.cpp).
Reply ask_desktop(const Element& e);
bool confirm_on_desktop(const std::u16string& title, const std::u16string& question);

// The caption an element shows: its own, or the platform's default.
std::u16string shown_title(const Element& e);
// A text as a backend shows it: control characters and direction controls
// other than line feeds (alone or after a carriage return) and tabs become
// visible symbols, so that a page's text cannot rewrite what the user sees.
std::u16string visible_text(std::u16string_view s);

// One log line for a presentation of e. answer: none means not shown.
struct LogExtra {
  std::optional<DWORD> error;  // file dialogs: extended error
  std::string rejected;        // a scripted answer that did not fit
  std::string refused;         // why a file dialog did not accept the path
  std::string unavailable;     // why the backend could not show the element
  std::string source;          // the passphrase prompt: where its answer came from
};
void log_element(const Element& e, const std::optional<std::string>& answer, const LogExtra& extra = {});

// The registry of live windows, so that stale or forged handles are refused.
bool window_is_live(HWND w);
HWND foreground_window();
// Windows made for dialogs (owned by this process and the calling thread);
// a child is listed with its parent and destroyed with it.
HWND create_window(PlatformWindow::Role role, HWND parent);
void destroy_window(HWND w);

// Text helpers.
std::u16string wide_from(LPCWSTR s);           // null: empty
std::u16string wide_from_ansi(LPCSTR s);       // system ANSI code page; null: empty
std::string json_string(std::u16string_view s);
std::string json_string_utf8(std::string_view s);

}  // namespace ui_internal
