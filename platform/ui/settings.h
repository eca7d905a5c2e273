// Process-wide settings of the user-interface stand-in, chosen by the host
// program (the script host's options): which backend shows boxes and dialogs,
// the scripted answers, the UI log, which window is in front, and the path
// the host program reports as its own executable.
//
// Load-time defaults: no backend (nothing can be shown), no answers, no log,
// the foreground window belongs to this process, the host path is the real
// executable (/proc/self/exe).
//
// Answers (scripted backend), one per element shown, in order: "yes", "no",
// "ok", "cancel" (also "abort", "retry", "ignore"; letter case does not
// matter) for boxes, dialogs and the viewer; a path, "ok" (the proposed
// name) or "cancel" for file dialogs; for the passphrase prompt, the source
// that holds the passphrase (env:NAME, file:PATH, fd:N, stdin; never the
// passphrase itself) or "cancel" (platform/ui/password.h). An answer that is
// not one of the element's buttons is used up and the element is not shown.
// No answer left: the element is not shown.
//
// The UI log: one JSON object per line (UTF-8) for every element the system
// asks to show, whether or not it could be shown:
//   kind      "message_box", "sign_dialog" (a dialog box), "open_file",
//             "save_file", "viewer", "password" (the passphrase prompt)
//   title     the caption; null when the element has none of its own
//   text      the box's text; a dialog's edit box; the viewer's content; a
//             file dialog's initial file name; what the passphrase prompt
//             asks for
//   style     message boxes: the style word
//   template  dialogs: the template's identifier; label: its first static text
//   owner     "foreground" (the foreground window), "none" (no owner),
//             "window" (another window)
//   filter, default_ext, flags, error   file dialogs: the filter texts, the
//             default extension (or null), the flags, the extended error
//   answer    the button word or path; null when it could not be shown (the
//             passphrase prompt: "ok" or "cancel", never the passphrase)
//   rejected  a scripted answer that did not fit the element (the passphrase
//             prompt says why instead: the answer may be the passphrase)
//   source    the passphrase prompt: the source its answer came from
//             ("env:NAME", ..., "ZENQ_PASSIN=env:NAME")
//   refused   why a file dialog did not take the path (it then stays up)
//   unavailable  why the backend could not show it (the desktop's module or
//             display missing)
//   origin, data_size, data_sha256   prompts about a key: who asks (empty:
//             unknown), and the bytes to be signed when they are not plain
//             text (platform/ui/prompt_notes.h)
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

enum class UiBackendKind {
  none,      // nothing can be shown: every box, dialog and viewer fails to appear
  scripted,  // answers are taken in order from the list the host gave
  terminal,  // elements are shown on the controlling terminal and answered there
  desktop,   // elements are windows of the desktop session (platform/ui/desktop.h)
};

enum class ForegroundMode {
  self,   // the foreground window belongs to this process
  other,  // it belongs to another process
  none,   // there is no foreground window
};

// The whole set at once, for a host that reads its options first.
struct HostUiSettings {
  UiBackendKind backend = UiBackendKind::none;
  std::vector<std::string> answers;         // scripted backend, consumed in order
  std::string terminal_device = "/dev/tty";  // terminal backend
  std::string ui_log_path;                  // empty: no log
  ForegroundMode foreground = ForegroundMode::self;
  std::optional<std::string> host_path;     // none: the real executable
};

// Applies every setting; opens (creates or truncates) the log first. When the
// log cannot be opened nothing changes, false is returned and *error says why.
bool ApplyHostUiSettings(const HostUiSettings& settings, std::string* error = nullptr);
// Back to the load-time defaults; closes the log.
void ResetHostUiSettings();

void SetUiBackend(UiBackendKind kind);
UiBackendKind GetUiBackend();
void SetUiAnswers(std::vector<std::string> answers);
// The answers not yet consumed, in order.
std::vector<std::string> RemainingUiAnswers();
void SetUiTerminalDevice(std::string device);
// Opens the log (created with mode 0600, truncated); an empty path closes it.
bool SetUiLogPath(const std::string& path, std::string* error = nullptr);
void SetForegroundMode(ForegroundMode mode);
ForegroundMode GetForegroundMode();
// The path GetModuleFileNameW reports for the host program, in the file
// system's encoding (UTF-8); none restores the real executable's path.
void SetHostProgramPath(std::optional<std::string> path);
std::optional<std::string> GetHostProgramPathOverride();

// "yes,no,/tmp/a.pfx" -> {"yes", "no", "/tmp/a.pfx"}; the empty text is the
// empty list. An empty item ("yes,,no") is refused.
bool ParseUiAnswers(std::string_view list, std::vector<std::string>* answers, std::string* error = nullptr);
// "self", "other" or "none".
bool ParseForegroundMode(std::string_view text, ForegroundMode* mode);
// "desktop", "terminal", "scripted" or "none" (the values of ZENQ_UI).
bool ParseUiBackend(std::string_view text, UiBackendKind* kind);
// Whether the terminal device can be opened for reading and writing.
bool UiTerminalAvailable(const std::string& device = "/dev/tty");
// The host's usual choice: the setting ZENQ_UI when it holds one of the
// backends' names (scripted then takes the answer list given, or none);
// otherwise scripted when the host was given an answer list (even an empty
// one), else the desktop when the session has a display (DISPLAY or
// WAYLAND_DISPLAY set), else the terminal when there is one, else none.
// Nothing is loaded or opened to decide: a desktop that turns out not to be
// usable shows nothing (every element counts as not shown).
UiBackendKind ChooseUiBackend(bool answers_given, const std::string& device = "/dev/tty");
