#include "host/cli_util.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/profile.h"
#include "platform/utf.h"

namespace zenq_cli {

void fail_line(const char* command, const std::string& message) {
  std::fprintf(stderr, "zenq %s: %s\n", command, message.c_str());
}

bool wants_help(int argc, char** argv, int first) {
  for (int i = first; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg == "--help" || arg == "-h") return true;
  }
  return false;
}

bool parse_command_line(int argc, char** argv, int first, const std::vector<FlagOption>& flags,
                        const std::vector<ValueOption>& values, std::vector<std::string_view>* positional,
                        std::string* error) {
  for (int i = first; i < argc; ++i) {
    std::string_view arg = argv[i];
    bool flag = false;
    for (const auto& f : flags)
      if (arg == f.name) {
        *f.set = true;
        flag = true;
      }
    if (flag) continue;
    std::optional<std::string_view>* slot = nullptr;
    for (const auto& v : values)
      if (arg == v.name) slot = v.value;
    if (!slot) {
      if (arg.size() > 1 && arg[0] == '-') {
        *error = "unknown option '" + std::string(arg) + "'";
        return false;
      }
      positional->push_back(arg);
      continue;
    }
    if (slot->has_value()) {
      *error = "option '" + std::string(arg) + "' given twice";
      return false;
    }
    if (i + 1 >= argc) {
      *error = "option '" + std::string(arg) + "' needs a value";
      return false;
    }
    *slot = std::string_view(argv[++i]);
  }
  return true;
}

std::string shown(std::u16string_view s) {
  std::string out;
  char esc[8];
  for (std::size_t i = 0; i < s.size();) {
    char32_t c = zenq::utf::next_utf16(s, i);
    if (zenq::utf::is_surrogate(c)) c = zenq::utf::kReplacement;
    if (c < 0x20 || c == 0x7F) {
      std::snprintf(esc, sizeof esc, "\\x%02x", static_cast<unsigned>(c));
      out += esc;
    } else {
      zenq::utf::append_utf8(out, c);
    }
  }
  return out;
}

std::string error_value_text(DWORD e) {
  if (e == 170) return "the profile database is busy";
  char buf[32];
  std::snprintf(buf, sizeof buf, "error 0x%08x", static_cast<unsigned>(e));
  return buf;
}

void Secret::wipe() {
  if (!text_.empty()) OPENSSL_cleanse(text_.data(), text_.size());
  text_.clear();
}

namespace {

constexpr std::size_t kMaxPassphrase = 4096;

// The first line of what fd gives, without its line end.
bool first_line(int fd, Secret* out, std::string* error, const std::string& what) {
  out->wipe();
  char c;
  for (;;) {
    ssize_t n = ::read(fd, &c, 1);
    if (n < 0) {
      if (errno == EINTR) continue;
      *error = "cannot read the passphrase from " + what + ": " + std::strerror(errno);
      out->wipe();
      return false;
    }
    if (n == 0 || c == '\n') break;
    out->text().push_back(c);
    if (out->text().size() > kMaxPassphrase) {
      *error = "the passphrase from " + what + " is too long";
      out->wipe();
      return false;
    }
  }
  if (!out->text().empty() && out->text().back() == '\r') out->text().pop_back();
  c = 0;
  return true;
}

}  // namespace

bool read_passphrase_source(std::string_view source, Secret* out, std::string* error) {
  auto starts = [&](std::string_view prefix) { return source.substr(0, prefix.size()) == prefix; };
  if (starts("pass:")) {
    out->text().assign(source.substr(5));
    return true;
  }
  if (starts("env:")) {
    const std::string name(source.substr(4));
    const char* v = name.empty() ? nullptr : std::getenv(name.c_str());
    if (!v) {
      *error = "the environment has no " + (name.empty() ? std::string("variable name") : name);
      return false;
    }
    out->text().assign(v);
    return true;
  }
  if (starts("file:")) {
    const std::string path(source.substr(5));
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      *error = "cannot open '" + path + "': " + std::strerror(errno);
      return false;
    }
    bool ok = first_line(fd, out, error, "'" + path + "'");
    ::close(fd);
    return ok;
  }
  if (starts("fd:")) {
    const std::string n(source.substr(3));
    char* end = nullptr;
    errno = 0;
    long fd = std::strtol(n.c_str(), &end, 10);
    if (n.empty() || *end || errno || fd < 0 || fd > 65535) {
      *error = "'" + n + "' is not a file descriptor";
      return false;
    }
    return first_line(static_cast<int>(fd), out, error, "descriptor " + n);
  }
  if (source == "stdin") return first_line(0, out, error, "standard input");
  *error = "--passin takes pass:TEXT, env:NAME, file:PATH, fd:N or stdin, not '" +
           std::string(source.substr(0, source.find(':'))) + "...'";
  return false;
}

bool ask_passphrase_on_terminal(const std::string& prompt, Secret* out) {
  // Only an interactive command asks: a script (standard input not a
  // terminal) gets the error instead of a prompt it cannot answer.
  if (!isatty(0)) return false;
  int fd = ::open("/dev/tty", O_RDWR | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return false;
  termios saved{};
  const bool is_tty = tcgetattr(fd, &saved) == 0;
  if (!is_tty) {
    ::close(fd);
    return false;
  }
  termios quiet = saved;
  quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
  quiet.c_lflag |= ECHONL;
  tcsetattr(fd, TCSAFLUSH, &quiet);
  ssize_t ignored = ::write(fd, prompt.data(), prompt.size());
  (void)ignored;
  std::string error;
  bool ok = first_line(fd, out, &error, "the terminal");
  tcsetattr(fd, TCSAFLUSH, &saved);
  ::close(fd);
  return ok;
}

void report_policy_problems() {
  for (auto location : {zenq::profile::Location::CurrentUser, zenq::profile::Location::LocalMachine}) {
    const zenq::profile::Policy policy = zenq::profile::read_policy(location);
    if (!policy.problem.empty())
      std::fprintf(stderr, "zenq: %s; the %s stores are read-only\n", policy.problem.c_str(),
                   location == zenq::profile::Location::CurrentUser ? "user's" : "machine's");
  }
}

bool write_stdout(const std::string& text) {
  return std::fwrite(text.data(), 1, text.size(), stdout) == text.size() && std::fflush(stdout) == 0;
}

}  // namespace zenq_cli
