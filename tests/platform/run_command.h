// Runs a program (the built zenq command, openssl) with arguments and no
// shell, its standard output and standard error captured.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace run_command {

struct Outcome {
  int status = -1;  // the exit status; -1 when the program did not exit
  std::string out, err;
};

inline std::string slurp(int fd) {
  std::string s;
  char buf[4096];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0) s.append(buf, static_cast<std::size_t>(n));
  return s;
}

// args[0] is looked up in PATH unless it holds a slash.
inline Outcome run(const std::vector<std::string>& args) {
  Outcome r;
  int out[2], err[2];
  if (pipe(out) != 0) return r;
  if (pipe(err) != 0) {
    close(out[0]);
    close(out[1]);
    return r;
  }
  pid_t pid = fork();
  if (pid == 0) {
    dup2(out[1], 1);
    dup2(err[1], 2);
    close(out[0]);
    close(err[0]);
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execvp(argv[0], argv.data());
    _exit(127);
  }
  close(out[1]);
  close(err[1]);
  // Standard error is small; read it after the output.
  r.out = slurp(out[0]);
  r.err = slurp(err[0]);
  close(out[0]);
  close(err[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

inline std::string zenq_path() { return std::string(ZENQ_BINARY_DIR) + "/zenq"; }

// The built zenq command with these arguments.
inline Outcome zenq(std::vector<std::string> args) {
  args.insert(args.begin(), zenq_path());
  return run(args);
}

// The built zenq command with its standard output closed.
inline Outcome zenq_without_stdout(std::vector<std::string> args) {
  args.insert(args.begin(), {"sh", "-c", "exec \"$0\" \"$@\" >&-", zenq_path()});
  return run(args);
}

}  // namespace run_command
