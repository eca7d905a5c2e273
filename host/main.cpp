// zenq: runs page scripts against the component and manages profiles.
#include <cstdio>
#include <cstring>
#include <string_view>

#include "host/cli_util.h"
#include "host/commands.h"

namespace {

struct Command {
  const char* name;
  int (*run)(int argc, char** argv);  // argv[0] is the command's name
  const char* summary;
};

const Command kCommands[] = {
#define ZENQ_COMMAND_ROW(name, summary) {#name, zenq_cmd_##name, summary},
#include "host/command_table.inc"
#undef ZENQ_COMMAND_ROW
};

void usage(std::FILE* out) {
  std::fprintf(out, "usage: zenq COMMAND [ARGS...]\n\ncommands:\n");
  for (const auto& c : kCommands) std::fprintf(out, "  %-10s %s\n", c.name, c.summary);
  std::fprintf(out, "\noptions:\n  --help     this list; zenq COMMAND --help lists a command's options\n"
                    "  --version  the module's version\n");
}

}  // namespace

ZENQ_COMMAND(version, "print the module's version") {
  if (zenq_cli::wants_help(argc, argv, 1)) {
    std::printf("usage: zenq version\n\nPrints the module's version.\n");
    return 0;
  }
  std::printf("zenq %s\n", ZENQ_VERSION_TEXT);
  return 0;
}

int main(int argc, char** argv) {
  if (argc < 2) {
    usage(stderr);
    return 2;
  }
  std::string_view name = argv[1];
  if (name.starts_with("chrome-extension://") || name.starts_with("moz-extension://") || name.ends_with(".json"))
    name = "bridge";  // started by a browser as its native messaging host: argv[1] names the extension
  if (name == "--version") name = "version";
  if (name == "--help" || name == "-h" || name == "help") {
    usage(stdout);
    return 0;
  }
  zenq_cli::report_policy_problems();
  for (const auto& c : kCommands)
    if (name == c.name) return name == "bridge" && name != argv[1] ? c.run(argc, argv) : c.run(argc - 1, argv + 1);
  std::fprintf(stderr, "zenq: unknown command '%s'\n", argv[1]);
  usage(stderr);
  return 2;
}
