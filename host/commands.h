// The zenq subcommands. A command is defined in any host/*.cpp as
//   ZENQ_COMMAND(name, "summary") { ... return status; }
// with argc/argv being the command's own arguments (argv[0] is its name); the
// build collects those lines into the command table.
#pragma once

#define ZENQ_COMMAND(name, summary) int zenq_cmd_##name(int argc, char** argv)

#define ZENQ_COMMAND_ROW(name, summary) int zenq_cmd_##name(int argc, char** argv);
#include "host/command_table.inc"
#undef ZENQ_COMMAND_ROW
