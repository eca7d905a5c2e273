// zenq: runs page scripts against the component and manages profiles.
#include <cstdio>
#include <cstring>
#include <string_view>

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
}

}  // namespace

ZENQ_COMMAND(version, "print the module's version") {
  (void)argc;
  (void)argv;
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
  for (const auto& c : kCommands)
    if (name == c.name) return name == "bridge" && name != argv[1] ? c.run(argc, argv) : c.run(argc - 1, argv + 1);
  std::fprintf(stderr, "zenq: unknown command '%s'\n", argv[1]);
  usage(stderr);
  return 2;
}
