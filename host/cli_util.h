// Pieces the profile commands (zenq cert, zenq key) and the algorithm
// commands share: the error line, option parsing, terminal text and output.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/secret/passphrase.h"
#include "platform/types.h"

namespace zenq_cli {

// Exit statuses: a wrong command line, anything else that failed.
inline constexpr int kUsage = 2;
inline constexpr int kFailed = 1;

// Prints "zenq <command>: <message>" as one line on standard error.
void fail_line(const char* command, const std::string& message);

// A word that sets a flag, and an option that takes the next word as its
// value (at most once).
struct FlagOption {
  std::string_view name;
  bool* set;
};
struct ValueOption {
  std::string_view name;
  std::optional<std::string_view>* value;
};

// Whether argv[first..] asks for the command's help (--help or -h).
bool wants_help(int argc, char** argv, int first);

// Reads argv[first..]: the flags and options named, the rest positional.
// Any other word that starts with '-' (but "-" itself) is an unknown option.
bool parse_command_line(int argc, char** argv, int first, const std::vector<FlagOption>& flags,
                        const std::vector<ValueOption>& values, std::vector<std::string_view>* positional,
                        std::string* error);

// UTF-8 for the terminal: control characters become \xNN so that every
// listed item stays on its line and in its column; unpaired surrogates
// become U+FFFD.
std::string shown(std::u16string_view s);
// The same for text given as UTF-8 (a name on the command line): a byte that
// is not part of a well-formed sequence becomes \xNN too.
std::string shown(std::string_view utf8);

// The text of an error value the command has no words of its own for.
std::string error_value_text(DWORD e);

// The text of a failure to open a store or a key container of the user's
// (or with machine, the local machine's) profile: when the error is one
// about the profile (access, path, damage) and the profile shows what is
// wrong, that with the path it concerns; else fallback, the error's own
// text. A refused change (access denied, for_writing) keeps fallback in
// front of the reason.
std::string profile_error_text(DWORD e, bool machine, bool for_writing, const std::string& fallback);

// A secret (passphrase) held in memory only, overwritten when it goes.
using Secret = zenq::secret::Passphrase;

// A passphrase from a source spelled as openssl's -passin takes it:
// pass:TEXT, env:NAME, file:PATH or fd:N (the first line), stdin (its
// first line). False with *error when the source cannot be read.
inline bool read_passphrase_source(std::string_view source, Secret* out, std::string* error) {
  return zenq::secret::read_passphrase_source(source, true, out, error);
}

// Asks for a passphrase on the controlling terminal, without echo. False when
// standard input is no terminal, there is no controlling terminal, or it
// cannot be read.
inline bool ask_passphrase_on_terminal(const std::string& prompt, Secret* out) {
  std::string why;
  return zenq::secret::ask_on_terminal(prompt, out, &why);
}

// Says on standard error, once per process, why a location's stores are
// read-only when its policy file could not be read or parsed.
void report_policy_problems();

// Writes all of text to standard output; false when it could not.
bool write_stdout(const std::string& text);

// Writes a finished change's output. When standard output cannot take it,
// the change stays and one line says so: "zenq <command>: <done>, but
// standard output could not be written: <reason>". Returns the exit status.
int report_change(const char* command, const std::string& done, const std::string& output);

}  // namespace zenq_cli
