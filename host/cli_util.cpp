/*
 * Sorts a command's words into flags, values and positionals, and turns names and error values
 * into text that fits on one terminal line. Errors go to standard error, while a command's own
 * output goes through write_stdout, which reports whether it was really written. The functions
 * keep no state of their own.
 */
#include "host/cli_util.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform/crypt/database.h"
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

// Names must match whole words, so "--name=value" is not split. The stored views point into argv,
// which must outlive them. On failure, whatever was set before the bad word stays set, so callers
// should drop the results.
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
    // A flag may be repeated, a value may not. The word after the option is taken as it stands,
    // even when it starts with '-'.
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

namespace {

void append_escaped(std::string& out, unsigned byte) {
  char esc[8];
  std::snprintf(esc, sizeof esc, "\\x%02x", byte);
  out += esc;
}

void append_shown(std::string& out, char32_t c) {
  // A newline in a name comes out as the four characters \x0a instead of breaking the line.
  if (c < 0x20 || c == 0x7F) append_escaped(out, static_cast<unsigned>(c));
  else zenq::utf::append_utf8(out, c);
}

}  // namespace

std::string shown(std::u16string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size();) {
    char32_t c = zenq::utf::next_utf16(s, i);
    append_shown(out, zenq::utf::is_surrogate(c) ? zenq::utf::kReplacement : c);
  }
  return out;
}

std::string shown(std::string_view utf8) {
  std::string out;
  for (std::size_t i = 0; i < utf8.size();) {
    // next_utf8 moves i on, so the starting position is kept to show the byte that began an
    // ill-formed sequence.
    const std::size_t at = i;
    char32_t c = zenq::utf::next_utf8(utf8, i);
    if (c == zenq::utf::kIllFormed) append_escaped(out, static_cast<unsigned char>(utf8[at]));
    else append_shown(out, c);
  }
  return out;
}

std::string error_value_text(DWORD e) {
  if (e == 170) return "the profile database is busy";
  char buf[32];
  std::snprintf(buf, sizeof buf, "error 0x%08x", static_cast<unsigned>(e));
  return buf;
}

std::string profile_error_text(DWORD e, bool machine, bool for_writing, const std::string& fallback) {
  // Only these three errors are worth a look at the profile itself; for others, or when the look
  // finds nothing, the caller's text is the answer.
  if (e != ERROR_ACCESS_DENIED && e != ERROR_PATH_NOT_FOUND && e != ERROR_INVALID_DATA) return fallback;
  const std::string why = zenq::db::describe_problem(
      machine ? zenq::profile::Location::LocalMachine : zenq::profile::Location::CurrentUser,
      for_writing ? zenq::db::Access::ReadWrite : zenq::db::Access::ReadOnly);
  if (why.empty()) return fallback;
  // The paths as the terminal can show them.
  return (for_writing && e == ERROR_ACCESS_DENIED ? fallback + ": " : std::string()) + shown(std::string_view(why));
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
  // fwrite may only fill the buffer, so a full disk can first show at the flush; success needs
  // both.
  return std::fwrite(text.data(), 1, text.size(), stdout) == text.size() && std::fflush(stdout) == 0;
}

int report_change(const char* command, const std::string& done, const std::string& output) {
  // Cleared so that an error left by an earlier call is not blamed on this write, and copied right
  // after it, before building the message can change it.
  errno = 0;
  if (write_stdout(output)) return 0;
  const int e = errno;
  fail_line(command, done + ", but standard output could not be written: " +
                         (e != 0 ? std::string(std::strerror(e)) : std::string("write error")));
  return kFailed;
}

}  // namespace zenq_cli
