// The `vorn` program.
#include <csignal>

#include "vorn-cli/dispatch.hpp"

int main(int argc, char** argv) {
  // A closed pipe or socket is a write error the program handles, never a reason to die.
  std::signal(SIGPIPE, SIG_IGN);
  return vorn::cli::main(argc, argv);
}
