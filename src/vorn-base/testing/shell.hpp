// Test helper: runs a command line of the test's own making with /bin/sh and takes in its
// standard output.
#pragma once

#include <sys/wait.h>

#include <cstdio>
#include <string>

namespace vorn::testing {

struct ShellRun {
  int status = -1;  // the wait status pclose answers; -1 when the shell could not be started
  std::string out;  // everything the command wrote to its standard output

  // The exit code, or -1 when the command did not exit (a signal ended it) or never ran.
  int exit_code() const { return status != -1 && WIFEXITED(status) ? WEXITSTATUS(status) : -1; }
};

inline ShellRun run_shell(const std::string& command) {
  ShellRun run;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return run;
  char buffer[4096];
  for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;)
    run.out.append(buffer, n);
  run.status = ::pclose(pipe);
  return run;
}

}  // namespace vorn::testing
