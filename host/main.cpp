// zenq: runs page scripts against the component and manages profiles.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <new>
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

// A standard descriptor the caller closed is taken by /dev/null opened the
// wrong way round: no file the command opens later can land on it (and
// have output written into it), and reading or writing it fails as it
// should.
void occupy_closed_standard_descriptors() {
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    const int got = ::open("/dev/null", fd == STDIN_FILENO ? O_WRONLY : O_RDONLY);
    if (got >= 0 && got != fd) {
      ::dup2(got, fd);
      ::close(got);
    }
  }
}

// The status a command's failures have: the algorithm commands keep 1 for
// a signature that does not verify and fail with 2.
int failure_status(std::string_view command) {
  return command == "sm2" || command == "sm3" || command == "sm4" ? 2 : 1;
}

// Runs the command; whatever it leaves unhandled (an allocation that failed
// included) is one line and a failure status, never an abort. A command
// that succeeded but whose standard output could not be written fails.
int run_command(const Command& c, int argc, char** argv) {
  int status;
  try {
    status = c.run(argc, argv);
  } catch (const std::bad_alloc&) {
    std::fprintf(stderr, "zenq %s: out of memory\n", c.name);
    return failure_status(c.name);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "zenq %s: internal error: %s\n", c.name, e.what());
    return failure_status(c.name);
  }
  const bool flush_failed = std::fflush(stdout) != 0;
  const int e = errno;
  if ((flush_failed || std::ferror(stdout)) && status == 0) {
    std::fprintf(stderr, "zenq %s: done, but its output could not be written to standard output: %s\n", c.name,
                 flush_failed ? std::strerror(e) : "write error");
    return failure_status(c.name);
  }
  return status;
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
  occupy_closed_standard_descriptors();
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
    return std::fflush(stdout) == 0 && !std::ferror(stdout) ? 0 : 1;
  }
  zenq_cli::report_policy_problems();
  for (const auto& c : kCommands)
    if (name == c.name)
      return name == "bridge" && name != argv[1] ? run_command(c, argc, argv) : run_command(c, argc - 1, argv + 1);
  std::fprintf(stderr, "zenq: unknown command '%s'\n", argv[1]);
  usage(stderr);
  return 2;
}
