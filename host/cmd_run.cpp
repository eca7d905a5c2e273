// zenq run SCRIPT [options] [-- ARGS...]: runs a page script against the
// component, as a page inside a browser would (see host/script_host.h for
// what the script sees).
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "control/class_table.h"
#include "control/host_check.h"
#include "host/commands.h"
#include "host/script_host.h"
#include "platform/com/registry.h"
#include "platform/ui/settings.h"

namespace {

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
               "  --safety N             object-safety options (0-3) set as a browser sets them\n"
               "                         on a control marked safe for scripting\n"
               "  --answers LIST         answer boxes and dialogs from LIST (comma-separated:\n"
               "                         yes, no, ok, cancel or a file path), in order\n"
               "  --ui-log FILE          log every box and dialog, one JSON object a line\n"
               "  --foreground MODE      who owns the foreground window: self, other or none\n"
               "  --param NAME=VALUE     a parameter of the page's object markup (repeatable)\n"
               "\n"
               "Without --answers, boxes are shown on the controlling terminal when there is\n"
               "one; otherwise nothing can be shown and every box counts as not shown.\n"
               "\n"
               "exit status: 0 when the script ends, host.exit's code, 1 for an uncaught\n"
               "exception, 2 when the script cannot be read or compiled or the options are wrong\n");
}

struct RunCommand {
  std::string script;
  std::vector<std::string> script_args;
  HostUiSettings ui;
  bool answers_given = false;
  std::optional<std::uint32_t> safety;
  std::vector<std::pair<std::string, std::string>> params;  // for the control's property bag
};

bool parse_safety(std::string_view text, std::uint32_t* out) {
  if (text.size() != 1 || text[0] < '0' || text[0] > '3') return false;
  *out = static_cast<std::uint32_t>(text[0] - '0');
  return true;
}

// Returns 0 when parsed, -1 for --help, kUsageError after reporting.
int parse(int argc, char** argv, RunCommand* cmd) {
  auto fail = [](const std::string& why) {
    std::fprintf(stderr, "zenq run: %s\n", why.c_str());
    run_usage(stderr);
    return kUsageError;
  };
  bool have_script = false;
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    if (a == "--") {
      for (int k = i + 1; k < argc; ++k) cmd->script_args.emplace_back(argv[k]);
      break;
    }
    if (a == "--help" || a == "-h") return -1;
    if (a.size() > 2 && a.substr(0, 2) == "--") {
      std::string name(a.substr(2));
      std::optional<std::string> value;
      if (auto eq = name.find('='); eq != std::string::npos) {
        value = name.substr(eq + 1);
        name.resize(eq);
      }
      static constexpr const char* kKnown[] = {"host-path", "safety", "answers", "ui-log", "foreground", "param"};
      bool known = false;
      for (const char* k : kKnown) known = known || name == k;
      if (!known) return fail("unknown option --" + name);
      if (!value) {
        if (i + 1 >= argc) return fail("--" + name + " needs a value");
        value = argv[++i];
      }
      if (name == "host-path") {
        if (value->empty()) return fail("--host-path needs a path");
        cmd->ui.host_path = *value;
      } else if (name == "safety") {
        std::uint32_t n;
        if (!parse_safety(*value, &n)) return fail("--safety takes 0, 1, 2 or 3");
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
      } else if (name == "param") {
        auto eq = value->find('=');
        if (eq == 0 || eq == std::string::npos) return fail("--param takes NAME=VALUE");
        cmd->params.emplace_back(value->substr(0, eq), value->substr(eq + 1));
      }
      continue;
    }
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

  cmd.ui.backend = ChooseUiBackend(cmd.answers_given, cmd.ui.terminal_device);
  std::string error;
  if (!ApplyHostUiSettings(cmd.ui, &error)) {
    std::fprintf(stderr, "zenq run: %s\n", error.c_str());
    return kUsageError;
  }

  // The module's classes, straight from its class table.
  HRESULT hr = RegisterZenqClasses(*com::class_registry());
  if (FAILED(hr)) {
    std::fprintf(stderr, "zenq run: cannot register the component's classes (0x%08x)\n", static_cast<unsigned>(hr));
    return kUsageError;
  }

  // A browser sets the safety options on a control marked safe for
  // scripting; until the objects answer the object-safety question the value
  // goes straight to the prompt state.
  if (cmd.safety) safety_options = *cmd.safety;

  zenq::script::RunOptions options;
  options.args = cmd.script_args;
  int status = zenq::script::run_script_file(cmd.script, options);
  ResetHostUiSettings();
  return status;
}
