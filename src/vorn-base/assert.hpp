// VORN_ASSERT(cond, fmt, args...): an invariant of vorn's own code, checked in every build. When
// `cond` is false the process writes "vorn: assertion failed at FILE:LINE: COND: MESSAGE" to
// standard error and aborts; the message is only formatted then.
//
// An assertion or a vorn::Error? The question is who broke the rule.
//
//   condition                                                    answer
//   -----------------------------------------------------------  -----------------------------
//   input from outside the process: a request, a peer's          vorn::Error (or the layer's
//   message, a file read back from disk, a configuration         error value), reported to the
//   value, a decode that fails                                   caller, logged, the process
//                                                                goes on
//   a resource the host may refuse: a disk write, a socket, a    vorn::Error
//   lock file, memory for a large input
//   vorn's own code breaking its contract with itself: the      VORN_ASSERT: continuing would
//   store applies an entry at or below its applied position,     write wrong state that is
//   the log store is handed entries that are not ascending       replicated or kept on disk
//   and contiguous, a caller passes what its callee documents
//   it never takes
//
// An assertion never guards what a test or an operator can provoke from outside: such a path
// must answer with an error a test can observe. The consensus engine keeps its own checks
// (vorn-raft/invariant.hpp), which stop that one node with Fatal{BrokenInvariant} instead of the
// process.
#pragma once

#include <fmt/format.h>

#include <string>

namespace vorn::detail {

[[noreturn]] void assertion_failed(const char* file, int line, const char* condition,
                                   const std::string& message) noexcept;

}  // namespace vorn::detail

#define VORN_ASSERT(cond, ...)                                                               \
  do {                                                                                       \
    if (!(cond)) [[unlikely]] {                                                              \
      ::vorn::detail::assertion_failed(__FILE__, __LINE__, #cond, fmt::format(__VA_ARGS__)); \
    }                                                                                        \
  } while (false)
