// A virtual X display for the tests of the desktop backend, and the tools
// that look at and answer its windows: Xvfb (one per test process, ended
// with the process), xdotool for synthetic input, ImageMagick's import for
// screenshots.
#pragma once

#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/ui/desktop.h"

namespace xvfb {

inline bool on_path(const std::string& program) {
  const char* path = std::getenv("PATH");
  std::string list = path ? path : "/usr/bin:/bin";
  std::size_t start = 0;
  while (start <= list.size()) {
    std::size_t end = list.find(':', start);
    if (end == std::string::npos) end = list.size();
    std::string candidate = list.substr(start, end - start) + "/" + program;
    if (end > start && ::access(candidate.c_str(), X_OK) == 0) return true;
    start = end + 1;
  }
  return false;
}

// Runs a program without a shell and waits for it; its exit status, or -1.
inline int run(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid;
  if (::posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0)
    if (errno != EINTR) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A program started without a shell that runs while the test answers its
// windows: its standard output is collected (standard error passes through),
// and it is ended when it outlives its time limit.
class Program {
 public:
  // quiet drops its standard error.
  explicit Program(const std::vector<std::string>& args, bool quiet = false) {
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    // Both ends close on exec: a program another thread starts meanwhile
    // (the zenq a test answers, the xdotool that answers it) must not hold
    // this pipe open, or reading it to its end waits for that program too.
    // The child's own end reaches it as its standard output all the same.
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
      ended_ = true;
      return;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    if (quiet) posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    posix_spawn_file_actions_addclose(&actions, fds[1]);
    if (::posix_spawnp(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    if (pid_ > 0) {
      out_ = fds[0];
    } else {
      ::close(fds[0]);
      ended_ = true;
    }
  }
  ~Program() {
    if (!ended_) wait(std::chrono::seconds(0));
    if (out_ >= 0) ::close(out_);
  }
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;

  pid_t pid() const { return pid_; }
  // Whether wait() has seen it end; safe from another thread.
  bool ended() const { return ended_; }
  bool timed_out() const { return timed_out_; }
  const std::string& output() const { return output_; }

  // Waits for the end, reading its output; past the limit (when there is
  // one) the program is killed. Its exit status, or -1 (not started,
  // killed, ended by a signal).
  int wait(std::optional<std::chrono::seconds> limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit.value_or(std::chrono::seconds(0));
    int status = -1;
    bool reaped = pid_ <= 0;
    while (!reaped) {
      if (out_ >= 0) {
        pollfd p{out_, POLLIN, 0};
        if (::poll(&p, 1, 50) > 0) {
          char buf[4096];
          ssize_t n = ::read(out_, buf, sizeof buf);
          if (n > 0) {
            output_.append(buf, static_cast<std::size_t>(n));
            continue;
          }
          if (n == 0 || errno != EINTR) {
            ::close(out_);
            out_ = -1;
          }
        }
      } else if (!limit) {
        while (::waitpid(pid_, &status, 0) < 0)
          if (errno != EINTR) {
            status = -1;
            break;
          }
        break;
      } else {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
      pid_t r = ::waitpid(pid_, &status, WNOHANG);
      if (r == pid_) {
        reaped = true;
      } else if (r < 0 && errno != EINTR) {
        status = -1;
        reaped = true;
      } else if (limit && std::chrono::steady_clock::now() >= deadline) {
        timed_out_ = true;
        ::kill(pid_, SIGKILL);
        while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
        status = -1;
        reaped = true;
      }
    }
    if (out_ >= 0) {
      // What it wrote just before it ended; a child it left behind may hold
      // the pipe open, so no waiting for the pipe's end.
      ::fcntl(out_, F_SETFL, O_NONBLOCK);
      char buf[4096];
      ssize_t n;
      while ((n = ::read(out_, buf, sizeof buf)) > 0) output_.append(buf, static_cast<std::size_t>(n));
    }
    ended_ = true;
    return status >= 0 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  std::atomic<bool> ended_{false};
  bool timed_out_ = false;
  std::string output_;
};

// Runs a program without a shell and waits for it, its standard output
// captured (standard error dropped); the exit status, or -1.
inline int capture(const std::vector<std::string>& args, std::string* out) {
  Program p(args, true);
  int status = p.wait(std::nullopt);
  out->append(p.output());
  return status;
}

// The visible top-level windows of process pid (by the _NET_WM_PID the
// toolkit sets), as xdotool lists them: none while it has nothing up.
inline std::vector<std::string> visible_windows_of(pid_t pid) {
  std::string out;
  std::vector<std::string> ids;
  if (capture({"xdotool", "search", "--onlyvisible", "--pid", std::to_string(pid)}, &out) != 0) return ids;
  std::size_t start = 0;
  while (start < out.size()) {
    std::size_t end = out.find('\n', start);
    if (end == std::string::npos) end = out.size();
    if (end > start) ids.push_back(out.substr(start, end - start));
    start = end + 1;
  }
  return ids;
}

// Gives window id the keyboard, and waits until the server says it has it
// (the window manager may still be moving the focus itself): false when the
// window is gone or not on the screen, or the deadline passes first.
inline bool focus(const std::string& id, std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    if (run({"xdotool", "windowfocus", id}) != 0) return false;
    std::string focused;
    if (capture({"xdotool", "getwindowfocus"}, &focused) == 0 && focused == id + "\n") return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

// The display of this process: started on first use, gone with the process.
// Empty when Xvfb or the tools are missing (why says which).
struct Display {
  std::string name;
  std::string why;

  static const Display& get() {
    static Display d = start();
    return d;
  }

 private:
  static Display start() {
    Display d;
    for (const char* tool : {"Xvfb", "xdotool", "import"})
      if (!on_path(tool)) {
        d.why = std::string(tool) + " is not installed";
        return d;
      }
    int fds[2];
    if (::pipe(fds) != 0) {
      d.why = "no pipe";
      return d;
    }
    const std::string fd = std::to_string(fds[1]);
    pid_t parent = ::getpid();
    pid_t pid = ::fork();
    if (pid == 0) {
      // The server ends with the test process, however that ends.
      ::prctl(PR_SET_PDEATHSIG, SIGTERM);
      if (::getppid() != parent) _exit(1);
      ::close(fds[0]);
      int null = ::open("/dev/null", O_WRONLY);
      if (null >= 0) {
        ::dup2(null, 1);
        ::dup2(null, 2);
      }
      ::execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "1024x768x24", "-nolisten", "tcp",
               static_cast<char*>(nullptr));
      _exit(127);
    }
    ::close(fds[1]);
    if (pid < 0) {
      ::close(fds[0]);
      d.why = "cannot start Xvfb";
      return d;
    }
    // Xvfb writes its display number once it accepts clients.
    std::string number;
    char c;
    while (::read(fds[0], &c, 1) == 1 && c != '\n') number += c;
    ::close(fds[0]);
    if (number.empty()) {
      d.why = "Xvfb did not start";
      return d;
    }
    d.name = ":" + number;
    ::setenv("DISPLAY", d.name.c_str(), 1);
    ::unsetenv("WAYLAND_DISPLAY");
    ::setenv("GDK_BACKEND", "x11", 1);
    ::setenv("NO_AT_BRIDGE", "1", 1);
    ::setenv("GSETTINGS_BACKEND", "memory", 1);
    start_window_manager();
    return d;
  }

  // A window manager draws the captions and frames the screenshots show;
  // without one (openbox missing) the windows come up bare.
  static void start_window_manager() {
    if (!on_path("openbox")) return;
    char tmpl[] = "/tmp/zenq-wm-XXXXXX";
    if (!::mkdtemp(tmpl)) return;
    std::string fifo = std::string(tmpl) + "/ready";
    if (::mkfifo(fifo.c_str(), 0600) != 0) return;
    // Run once it manages windows: tells the fifo's reader.
    const std::string ready = "sh -c 'echo ready > " + fifo + "'";
    pid_t parent = ::getpid();
    pid_t pid = ::fork();
    if (pid == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGTERM);
      if (::getppid() != parent) _exit(1);
      int null = ::open("/dev/null", O_RDWR);
      if (null >= 0) {
        ::dup2(null, 0);
        ::dup2(null, 1);
        ::dup2(null, 2);
      }
      ::execlp("openbox", "openbox", "--sm-disable", "--startup", ready.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    if (pid > 0) {
      int fd = ::open(fifo.c_str(), O_RDONLY);  // blocks until the window manager writes
      if (fd >= 0) {
        char buf[16];
        while (::read(fd, buf, sizeof buf) > 0) {
        }
        ::close(fd);
      }
    }
    ::unlink(fifo.c_str());
    ::rmdir(tmpl);
  }
};

// The windows the desktop backend put up, in order, as its hook reports them.
class Windows {
 public:
  struct Shown {
    std::uint64_t id = 0;
    std::string title;
  };

  Windows() { SetDesktopShownHook(&Windows::hook, this); }
  ~Windows() { SetDesktopShownHook(nullptr, nullptr); }
  Windows(const Windows&) = delete;
  Windows& operator=(const Windows&) = delete;

  // The next window, or none when nothing came up in time.
  std::optional<Shown> next(std::chrono::seconds limit) {
    std::unique_lock lock(mutex_);
    if (!cv_.wait_for(lock, limit, [this] { return !shown_.empty(); })) return std::nullopt;
    Shown s = shown_.front();
    shown_.pop_front();
    return s;
  }

 private:
  static void hook(void* context, std::uint64_t id, const char* title) {
    auto* self = static_cast<Windows*>(context);
    {
      std::lock_guard lock(self->mutex_);
      self->shown_.push_back({id, title ? title : ""});
    }
    self->cv_.notify_all();
  }

  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<Shown> shown_;
};

}  // namespace xvfb
