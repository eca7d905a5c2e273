// zenq run SCRIPT [options] [-- ARGS...]: runs a page script against the
// component, as a page inside a browser would (see host/script_host.h for
// what the script sees).
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "control/requester.h"
#include "host/commands.h"
#include "host/module_registration.h"
#include "host/script_calls.h"
#include "host/script_host.h"
#include "platform/com/registry.h"
#include "platform/utf.h"
#include "platform/ui/settings.h"

namespace {

// Turns a command line into a RunCommand, prepares the process for the script and runs it. The
// order in the command matters: parsing comes first because the choice of UI backend depends on
// it, the UI settings and the registration come before the script, and the unload check comes
// after it. The small validators reject bad option values during parsing, so a usage error has no
// effect on the registry or the UI settings. The exit status is the script's own unless a module
// stays loaded after an otherwise successful run.
constexpr int kUsageError = 2;

void run_usage(std::FILE* out) {
  std::fprintf(out,
               "usage: zenq run SCRIPT [options] [-- ARGS...]\n"
               "\n"
               "Runs a page script (JavaScript) against the component; ARGS become host.args.\n"
               "\n"
               "options:\n"
               "  --host-path PATH       the path the component sees as the host program\n"
               "                         (e.g. .../iexplore.exe to run as inside a browser)\n"
               "  --safety N             object-safety options (0-3) that the container sets on\n"
               "                         every object it creates, as a browser sets them on a\n"
               "                         control marked safe for scripting (other bits are\n"
               "                         refused by the object and the creation fails)\n"
               "  --answers LIST         answer boxes and dialogs from LIST (comma-separated:\n"
               "                         yes, no, ok, cancel or a file path), in order; a\n"
               "                         passphrase prompt takes cancel or the passphrase's\n"
               "                         source (env:NAME, file:PATH, fd:N), never the passphrase\n"
               "  --ui-log FILE          log every box and dialog, one JSON object a line\n"
               "  --foreground MODE      who owns the foreground window: self, other or none\n"
               "  --origin ORIGIN        the web origin the script stands for (scheme://host[:port]),\n"
               "                         named as the requester in every prompt about a key and\n"
               "                         in the key-use log (default: the script's absolute path)\n"
               "  --param NAME=VALUE     a parameter of the page's object markup (repeatable),\n"
               "                         loaded into the control through its property bag\n"
               "  --timeout SECONDS      stop a script that runs longer (exit status 1);\n"
               "                         no limit by default\n"
               "  --no-register          do not register the module for the current user when\n"
               "                         neither classes root knows MirtZenq.MirtZenq\n"
               "\n"
               "Without --answers, boxes are shown on the controlling terminal when there is\n"
               "one; otherwise nothing can be shown and every box counts as not shown.\n"
               "\n"
               "Objects are created through the registry (the module named by the class's\n"
               "InprocServer32); after the script the module must be able to unload.\n"
               "\n"
               "exit status: 0 when the script ends, host.exit's code, 1 for an uncaught\n"
               "exception or a module still holding objects after the script, 2 when the\n"
               "script cannot be read or compiled or the options are wrong\n");
}

// Filled by parse and then read by the command; the object-creation callback also refers to it, so
// it must outlive the script run.
struct RunCommand {
  std::string script;
  std::vector<std::string> script_args;
  HostUiSettings ui;
  // Kept apart from the parsed answers because the backend choice asks whether the option was
  // present.
  bool answers_given = false;
  // Empty means the option was not given, which differs from an explicit 0.
  std::optional<std::uint32_t> safety;
  std::vector<std::pair<std::string, std::string>> params;  // for the control's property bag
  bool no_register = false;
  // When empty, the script's path names the requester instead.
  std::optional<std::string> origin;
  double timeout_seconds = 0;  // no limit
};

// A web origin: scheme "://" host, an optional ":" port, nothing else (no
// path, no user part, no blanks or control characters); or "null", the
// origin of an opaque page.
bool valid_origin(std::string_view o) {
  if (o == "null") return true;
  auto sep = o.find("://");
  // An empty scheme is refused here, which also makes the scheme[0] access below valid.
  if (sep == std::string_view::npos || sep == 0) return false;
  std::string_view scheme = o.substr(0, sep), rest = o.substr(sep + 3);
  if (!(scheme[0] >= 'a' && scheme[0] <= 'z')) return false;
  for (char c : scheme)
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.')) return false;
  std::string_view host = rest, port;
  // A colon counts as the port separator only if no ']' follows it. For "[::1]" the last colon
  // lies inside the brackets, so the whole text is the host; for "[::1]:8080" the host is "[::1]"
  // and the port "8080".
  if (auto colon = rest.rfind(':'); colon != std::string_view::npos && rest.find(']', colon) == std::string_view::npos) {
    host = rest.substr(0, colon);
    port = rest.substr(colon + 1);
    if (port.empty() || port.size() > 5) return false;
    for (char c : port)
      if (c < '0' || c > '9') return false;
  }
  if (host.empty()) return false;
  // The unsigned type matters: as signed chars, bytes from 0x80 up would be negative and fail the
  // test against 0x20, refusing hosts with non-ASCII text.
  for (unsigned char c : host)
    if (c <= 0x20 || c == 0x7F || c == '/' || c == '?' || c == '#' || c == '@' || c == '\\') return false;
  return true;
}

// A number of seconds above 0 and at most a year, decimals allowed.
bool parse_seconds(const std::string& text, double* out) {
  char* end = nullptr;
  errno = 0;
  // Empty or signed text never reaches strtod, so end stays null and the next line refuses it.
  // Clearing errno first lets an out-of-range result be told from an older error.
  const double v = text.empty() || text[0] == '-' || text[0] == '+' ? -1 : std::strtod(text.c_str(), &end);
  // Written as a negated range so that NaN, which fails every comparison, is refused too; infinity
  // fails the upper bound of 31622400 seconds. Trailing text such as the "s" of "10s" leaves *end
  // non-zero.
  if (errno != 0 || end == nullptr || *end != '\0' || !(v > 0 && v <= 366.0 * 86400)) return false;
  *out = v;
  return true;
}

// A 32-bit number, decimal or 0x hexadecimal: the options the container
// passes (the object itself refuses what it does not support).
bool parse_safety(std::string_view text, std::uint32_t* out) {
  int base = 10;
  // A bare "0x" is too short for this branch, so it is read as decimal and refused at the 'x'.
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    base = 16;
    text.remove_prefix(2);
  }
  // Ten characters are enough for the largest decimal value, 4294967295.
  if (text.empty() || text.size() > 10) return false;
  std::uint64_t v = 0;
  for (char c : text) {
    int d = (c >= '0' && c <= '9') ? c - '0'
            : (base == 16 && c >= 'a' && c <= 'f') ? c - 'a' + 10
            : (base == 16 && c >= 'A' && c <= 'F') ? c - 'A' + 10 : -1;
    if (d < 0) return false;
    // For "0x1f", v goes from 1 to 1 * 16 + 15 = 31. Since v is at most 0xFFFFFFFF before each
    // step, the 64-bit product cannot overflow before the check below.
    v = v * static_cast<unsigned>(base) + static_cast<unsigned>(d);
    if (v > 0xFFFFFFFFu) return false;
  }
  *out = static_cast<std::uint32_t>(v);
  return true;
}

// Returns 0 when parsed, -1 for --help, kUsageError after reporting.
int parse(int argc, char** argv, RunCommand* cmd) {
  // Returns the status as well as printing, so each check can report and leave in one statement.
  auto fail = [](const std::string& why) {
    std::fprintf(stderr, "zenq run: %s\n", why.c_str());
    run_usage(stderr);
    return kUsageError;
  };
  bool have_script = false;
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    // Everything after "--" goes to the script untouched, even text that looks like an option.
    if (a == "--") {
      for (int k = i + 1; k < argc; ++k) cmd->script_args.emplace_back(argv[k]);
      break;
    }
    // Arguments are handled from left to right, so help wins over a missing script but not over an
    // error in an earlier argument.
    if (a == "--help" || a == "-h") return -1;
    if (a == "--no-register") {
      cmd->no_register = true;
      continue;
    }
    // Only a double dash marks an option here; an argument such as "-x" falls through and is taken
    // as the script name.
    if (a.size() > 2 && a.substr(0, 2) == "--") {
      std::string name(a.substr(2));
      std::optional<std::string> value;
      // Splits at the first '=' only: "--param=color=a=b" gives the name "param" and the value
      // "color=a=b".
      if (auto eq = name.find('='); eq != std::string::npos) {
        value = name.substr(eq + 1);
        name.resize(eq);
      }
      static constexpr const char* kKnown[] = {"host-path", "safety", "answers", "ui-log", "foreground", "param", "origin",
                                               "timeout"};
      bool known = false;
      // The name is checked before a value is fetched, so an unknown option is reported as such
      // and does not consume the next argument.
      for (const char* k : kKnown) known = known || name == k;
      if (!known) return fail("unknown option --" + name);
      if (!value) {
        if (i + 1 >= argc) return fail("--" + name + " needs a value");
        // The next argument is taken as it stands, even if it begins with "--"; advancing i keeps
        // the loop from reading it again.
        value = argv[++i];
      }
      if (name == "host-path") {
        if (value->empty()) return fail("--host-path needs a path");
        cmd->ui.host_path = *value;
      } else if (name == "safety") {
        std::uint32_t n;
        if (!parse_safety(*value, &n)) return fail("--safety takes a 32-bit number (0-3 are the options)");
        // Bits outside 0-3 are kept, because the object is the one to refuse them.
        cmd->safety = n;
      } else if (name == "answers") {
        std::string error;
        if (!ParseUiAnswers(*value, &cmd->ui.answers, &error)) return fail("--answers: " + error);
        cmd->answers_given = true;
      } else if (name == "ui-log") {
        if (value->empty()) return fail("--ui-log needs a file name");
        cmd->ui.ui_log_path = *value;
      } else if (name == "foreground") {
        if (!ParseForegroundMode(*value, &cmd->ui.foreground)) return fail("--foreground takes self, other or none");
      } else if (name == "origin") {
        if (!valid_origin(*value)) return fail("--origin takes a web origin such as https://example.com");
        cmd->origin = *value;
      } else if (name == "timeout") {
        if (!parse_seconds(*value, &cmd->timeout_seconds)) return fail("--timeout takes a number of seconds above 0");
      } else if (name == "param") {
        auto eq = value->find('=');
        // The name must not be empty, but the value may be: "size=" is accepted and "=5" is not.
        if (eq == 0 || eq == std::string::npos) return fail("--param takes NAME=VALUE");
        cmd->params.emplace_back(value->substr(0, eq), value->substr(eq + 1));
      }
      continue;
    }
    // Only one script name is accepted; a second bare argument is an error rather than a script
    // argument.
    if (have_script) return fail("unexpected argument '" + std::string(a) + "' (script arguments follow --)");
    cmd->script = std::string(a);
    have_script = true;
  }
  if (!have_script) return fail("no script given");
  return 0;
}

}  // namespace

ZENQ_COMMAND(run, "run a page script against the component") {
  RunCommand cmd;
  int parsed = parse(argc, argv, &cmd);
  if (parsed == -1) {
    run_usage(stdout);
    return 0;
  }
  if (parsed != 0) return parsed;

  // The backend must be settled before the settings are applied below.
  cmd.ui.backend = ChooseUiBackend(cmd.answers_given, cmd.ui.terminal_device);
  std::string error;
  if (!ApplyHostUiSettings(cmd.ui, &error)) {
    std::fprintf(stderr, "zenq run: %s\n", error.c_str());
    return kUsageError;
  }

  // As an installer would have done: the module this program ships with,
  // registered for the current user when neither classes root knows the
  // control.
  if (!cmd.no_register && !zenq_cli::control_registered()) {
    HRESULT hr = zenq_cli::run_module_registration(zenq_cli::shipped_module_path(),
                                                   zenq_cli::RegistrationScope::current_user, true);
    // A failed registration only prints a warning; the script still runs.
    if (FAILED(hr))
      std::fprintf(stderr, "zenq run: cannot register the component for the current user (0x%08x)\n",
                   static_cast<unsigned>(hr));
  } else if (!cmd.no_register) {
    // Registered to another module: its objects come from that one.
    const std::u16string registered = zenq_cli::registered_control_module(), shipped = zenq_cli::shipped_module_path();
    // The paths are compared as exact strings, so two spellings of one file also produce the note.
    if (!registered.empty() && registered != shipped)
      std::fprintf(stderr, "zenq run: note: MirtZenq.MirtZenq is registered to %s, not to %s (zenq register uses this one)\n",
                   zenq::utf::utf16_to_utf8(registered).c_str(), zenq::utf::utf16_to_utf8(shipped).c_str());
  }

  zenq::script::RunOptions options;
  options.args = cmd.script_args;
  options.timeout_seconds = cmd.timeout_seconds;
  // Captures cmd by reference, which holds because cmd lives until this function returns, after
  // the script has ended. The safety options and parameters are thus applied to each object
  // through this callback.
  options.on_create = [&cmd](IUnknown* object) { return zenq::script::prepare_object(object, cmd.safety, cmd.params); };
  std::error_code ec;
  // The error_code overload does not throw for a path it cannot make absolute; the name as typed
  // then stands in for it.
  std::filesystem::path script_path = std::filesystem::absolute(cmd.script, ec);
  // A named object, so it lasts through the script run and until the function returns. Normalising
  // is purely textual: "/a/b/../x.js" becomes "/a/x.js" without looking at the disk.
  ScopedRequester requester(cmd.origin ? *cmd.origin
                                       : (ec ? cmd.script : script_path.lexically_normal().string()));
  int status = zenq::script::run_script_file(cmd.script, options);
  // The unload check comes first in the condition so that it runs, and prints its errors, whatever
  // the status. It replaces only a status of 0, so a script's own failure code is kept.
  if (!zenq_cli::modules_unloaded() && status == 0) status = zenq::script::kExitUncaught;
  // Comes after the unload check, so the settings stay in force while modules are being released.
  ResetHostUiSettings();
  return status;
}
