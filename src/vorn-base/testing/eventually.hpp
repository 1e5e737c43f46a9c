// Test helper: waits for a condition that other threads or processes bring about.
#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace vorn::testing {

// Whether `done` holds within `limit`: looked at every `every`, and once more when the limit has
// passed, so a condition met during the last sleep still counts.
inline bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit,
                       std::chrono::milliseconds every = std::chrono::milliseconds(10)) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (done()) return true;
    std::this_thread::sleep_for(every);
  }
  return done();
}

}  // namespace vorn::testing
