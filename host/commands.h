// The zenq subcommands. Each takes its own argv (argv[0] is the command name)
// and returns the process exit status.
#pragma once
