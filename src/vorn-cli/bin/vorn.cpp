// The `vorn` program.
#include <malloc.h>

#include <csignal>

#include "vorn-cli/cmd/dispatch.hpp"

int main(int argc, char** argv) {
  // A closed pipe or socket is a write error the program handles, never a reason to die.
  std::signal(SIGPIPE, SIG_IGN);
  // The program lives for one command: long answers and tables grow strings of megabytes, and
  // memory the allocator maps for each and unmaps on release must be faulted in page by page
  // every time. Kept on the heap instead, a released block is reused by the next one.
  mallopt(M_MMAP_THRESHOLD, 1 << 30);
  mallopt(M_TRIM_THRESHOLD, 1 << 30);
  mallopt(M_TOP_PAD, 16 << 20);
  return vorn::cli::main(argc, argv);
}
