// Test helper: the message of the exception a call throws.
#pragma once

#include <exception>
#include <string>
#include <utility>

namespace vorn::testing {

// Calls `f`: the message of the exception it throws, or "ok" when it returns.
template <typename F>
std::string error_of(F&& f) {
  try {
    std::forward<F>(f)();
    return "ok";
  } catch (const std::exception& e) {
    return e.what();
  }
}

}  // namespace vorn::testing
