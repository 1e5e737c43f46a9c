#include "vorn-base/assert.hpp"

#include <cstdio>
#include <cstdlib>

namespace vorn::detail {

void assertion_failed(const char* file, int line, const char* condition,
                      const std::string& message) noexcept {
  // One write of the whole line, so that it is not interleaved with another thread's output.
  const std::string text =
      fmt::format("vorn: assertion failed at {}:{}: {}: {}\n", file, line, condition, message);
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
  std::abort();
}

}  // namespace vorn::detail
