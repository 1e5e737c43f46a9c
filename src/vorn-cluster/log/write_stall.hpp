// The state of the consensus log's writes while the disk refuses them (it is full): a write that
// fails for want of space is tried again, after a short wait, until it succeeds, so that the node
// goes on where it stopped once space is back, with nothing acknowledged lost. Meanwhile the
// store refuses new writes naming the failure, and a stopping node ends the retries.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>

namespace vorn::cluster {

class WriteStall {
 public:
  // The waits between attempts: from the first, doubling up to the last.
  static constexpr std::chrono::milliseconds kFirstWait{50};
  static constexpr std::chrono::milliseconds kLongestWait{1000};

  // A write failed for want of space with `reason`: records it (logging WARN once per stall)
  // and waits before the next attempt. False when retries were stopped: the caller gives up.
  bool wait_before_retry(const std::string& reason);
  // A write succeeded: a stall ends (logging INFO).
  void write_succeeded();
  // Why writes are refused right now: the failure of the write being retried.
  std::optional<std::string> failure() const;
  // Ends every retry, now and later (the node stops).
  void stop();

 private:
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::optional<std::string> failure_;
  std::chrono::milliseconds wait_ = kFirstWait;
  bool stopped_ = false;
};

}  // namespace vorn::cluster
