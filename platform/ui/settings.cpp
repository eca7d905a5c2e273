// The one place that holds the user-interface stand-in's process-wide
// settings. A mutex keeps hosts that configure from another thread safe; the
// terminal conversation itself runs without it.
#include "platform/ui/settings.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <utility>

#include "platform/ui/internal.h"
#include "platform/unique_fd.h"

namespace {

using Fd = zenq::UniqueFd;

// The fields are read and written under mutex. A default-constructed log holds no file, and
// write_log_line then drops its lines.
struct State {
  std::mutex mutex;
  UiBackendKind backend = UiBackendKind::none;
  std::deque<std::string> answers;
  std::string terminal = "/dev/tty";
  Fd log;
  ForegroundMode foreground = ForegroundMode::self;
  std::optional<std::string> host_path;
};

State& state() {
  // Built on the first call, so code that runs during static initialisation can already use the
  // settings; the language makes that first construction thread-safe.
  static State s;
  return s;
}

// Writes *out only on success. An empty path succeeds with an empty descriptor, and moving that
// into State::log is how a caller switches logging off.
bool open_log(const std::string& path, Fd* out, std::string* error) {
  if (path.empty()) {
    *out = Fd();
    return true;
  }
  Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0600));
  if (!fd.ok()) {
    if (error) *error = "cannot open the UI log " + path + ": " + std::strerror(errno);
    return false;
  }
  *out = std::move(fd);
  return true;
}

}  // namespace

bool ApplyHostUiSettings(const HostUiSettings& settings, std::string* error) {
  Fd log;
  // Opened before the lock is taken and before a field changes, so a failure leaves the settings
  // in use whole and a slow open holds up no other thread.
  if (!open_log(settings.ui_log_path, &log, error)) return false;
  State& s = state();
  std::lock_guard lock(s.mutex);
  s.backend = settings.backend;
  s.answers.assign(settings.answers.begin(), settings.answers.end());
  s.terminal = settings.terminal_device;
  s.log = std::move(log);
  s.foreground = settings.foreground;
  s.host_path = settings.host_path;
  return true;
}

// The default settings carry an empty log path, for which open_log cannot fail, so the result
// needs no check.
void ResetHostUiSettings() { ApplyHostUiSettings(HostUiSettings{}); }

void SetUiBackend(UiBackendKind kind) {
  State& s = state();
  std::lock_guard lock(s.mutex);
  s.backend = kind;
}

UiBackendKind GetUiBackend() {
  State& s = state();
  std::lock_guard lock(s.mutex);
  return s.backend;
}

void SetUiAnswers(std::vector<std::string> answers) {
  State& s = state();
  std::lock_guard lock(s.mutex);
  s.answers.assign(std::make_move_iterator(answers.begin()), std::make_move_iterator(answers.end()));
}

std::vector<std::string> RemainingUiAnswers() {
  State& s = state();
  std::lock_guard lock(s.mutex);
  return {s.answers.begin(), s.answers.end()};
}

void SetUiTerminalDevice(std::string device) {
  State& s = state();
  std::lock_guard lock(s.mutex);
  s.terminal = std::move(device);
}

bool SetUiLogPath(const std::string& path, std::string* error) {
  Fd log;
  if (!open_log(path, &log, error)) return false;
  State& s = state();
  std::lock_guard lock(s.mutex);
  s.log = std::move(log);
  return true;
}

void SetForegroundMode(ForegroundMode mode) {
  State& s = state();
  std::lock_guard lock(s.mutex);
  s.foreground = mode;
}

ForegroundMode GetForegroundMode() {
  State& s = state();
  std::lock_guard lock(s.mutex);
  return s.foreground;
}

void SetHostProgramPath(std::optional<std::string> path) {
  State& s = state();
  std::lock_guard lock(s.mutex);
  s.host_path = std::move(path);
}

std::optional<std::string> GetHostProgramPathOverride() {
  State& s = state();
  std::lock_guard lock(s.mutex);
  return s.host_path;
}

// Collects into a local list and moves it to *answers at the end, so a refused list leaves
// *answers as it was. In "yes,,no" the second item starts at 4 and the next comma is also at 4:
// length 0, refused. A trailing comma is refused too, since "yes," leaves an empty last item.
bool ParseUiAnswers(std::string_view list, std::vector<std::string>* answers, std::string* error) {
  std::vector<std::string> out;
  if (!list.empty()) {
    std::size_t start = 0;
    for (;;) {
      std::size_t comma = list.find(',', start);
      std::string_view item = list.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
      if (item.empty()) {
        if (error) *error = "empty answer in the answer list";
        return false;
      }
      out.emplace_back(item);
      if (comma == std::string_view::npos) break;
      start = comma + 1;
    }
  }
  *answers = std::move(out);
  return true;
}

bool ParseForegroundMode(std::string_view text, ForegroundMode* mode) {
  if (text == "self") *mode = ForegroundMode::self;
  else if (text == "other") *mode = ForegroundMode::other;
  else if (text == "none") *mode = ForegroundMode::none;
  else return false;
  return true;
}

// isatty turns away a path that opens but is no terminal, such as a regular file. O_NOCTTY keeps
// the trial open from making the device the process's controlling terminal.
bool UiTerminalAvailable(const std::string& device) {
  Fd fd(::open(device.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC));
  return fd.ok() && ::isatty(fd.get());
}

bool ParseUiBackend(std::string_view text, UiBackendKind* kind) {
  if (text == "desktop") *kind = UiBackendKind::desktop;
  else if (text == "terminal") *kind = UiBackendKind::terminal;
  else if (text == "scripted") *kind = UiBackendKind::scripted;
  else if (text == "none") *kind = UiBackendKind::none;
  else return false;
  return true;
}

UiBackendKind ChooseUiBackend(bool answers_given, const std::string& device) {
  UiBackendKind chosen;
  const char* setting = std::getenv("ZENQ_UI");
  // An unknown name in ZENQ_UI is passed over and the choice goes on below; chosen is read only
  // after ParseUiBackend has written it.
  if (setting && ParseUiBackend(setting, &chosen)) return chosen;
  if (answers_given) return UiBackendKind::scripted;
  // A variable that is set but empty counts as not set.
  auto set = [](const char* name) {
    const char* v = std::getenv(name);
    return v && *v;
  };
  if (set("DISPLAY") || set("WAYLAND_DISPLAY")) return UiBackendKind::desktop;
  return UiTerminalAvailable(device) ? UiBackendKind::terminal : UiBackendKind::none;
}

namespace ui_internal {

UiBackendKind backend_kind() { return GetUiBackend(); }

std::string terminal_device() {
  State& s = state();
  std::lock_guard lock(s.mutex);
  return s.terminal;
}

std::optional<std::string> pop_answer() {
  State& s = state();
  std::lock_guard lock(s.mutex);
  if (s.answers.empty()) return std::nullopt;
  // Taken and removed under one lock, so two threads cannot get the same answer.
  std::string a = std::move(s.answers.front());
  s.answers.pop_front();
  return a;
}

void write_log_line(const std::string& line) {
  State& s = state();
  // Held through the whole write loop, so lines from threads of this process do not mix and the
  // log is not replaced halfway through a line.
  std::lock_guard lock(s.mutex);
  if (!s.log.ok()) return;
  std::string out = line + "\n";
  // O_APPEND: each line goes to the end in one write, so that a log shared
  // by several processes keeps whole lines.
  const char* p = out.data();
  std::size_t left = out.size();
  while (left > 0) {
    // A short write goes on from the first byte not yet written, and an interrupted one is tried
    // again. On other errors the rest of the line is dropped.
    ssize_t n = ::write(s.log.get(), p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
}

}  // namespace ui_internal
