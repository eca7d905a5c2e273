#include "host/cli_util.h"

#include <cerrno>
#include <cstdio>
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

int report_change(const char* command, const std::string& done, const std::string& output) {
  errno = 0;
  if (write_stdout(output)) return 0;
  const int e = errno;
  fail_line(command, done + ", but standard output could not be written: " +
                         (e != 0 ? std::string(std::strerror(e)) : std::string("write error")));
  return kFailed;
}

}  // namespace zenq_cli
