/*
 * Paces the retries of a failing log write; a stored failure marks the stall, and success clears
 * it.
 */
#include "vorn-cluster/log/write_stall.hpp"

#include <algorithm>

#include "vorn-base/log/log.hpp"
#include "vorn-cluster/log/log_store.hpp"

namespace vorn::cluster {

bool WriteStall::wait_before_retry(const std::string& reason) {
  std::unique_lock lock(mutex_);
  if (stopped_) return false;
  if (!failure_) {
    VORN_WARN(kLogStoreTarget)
        .field("error", reason)
        .message("the raft log cannot be written; retrying until it can");
    wait_ = kFirstWait;
  }
  failure_ = reason;
  const auto wait = wait_;
  // Successive waits are 50, 100, 200, 400, 800 and then 1000ms.
  wait_ = std::min(wait_ * 2, kLongestWait);
  // Releases the mutex while waiting, so failure() and stop() are not blocked.
  wake_.wait_for(lock, wait, [&] { return stopped_; });
  return !stopped_;
}

void WriteStall::write_succeeded() {
  std::lock_guard lock(mutex_);
  if (!failure_) return;
  failure_.reset();
  VORN_INFO(kLogStoreTarget).message("the raft log is written again");
}

std::optional<std::string> WriteStall::failure() const {
  std::lock_guard lock(mutex_);
  return failure_;
}

void WriteStall::stop() {
  {
    std::lock_guard lock(mutex_);
    // Set under the mutex so that a writer about to wait cannot miss the wake-up.
    stopped_ = true;
  }
  wake_.notify_all();
}

}  // namespace vorn::cluster
