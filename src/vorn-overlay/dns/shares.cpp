/*
 * Finds or creates the sender's bucket, refills it for the time elapsed, then spends a token or
 * counts a refusal, with list and index changed together under one mutex.
 */
#include "vorn-overlay/dns/shares.hpp"

#include <algorithm>
#include <utility>

namespace vorn::overlay::dns {

SourceShares::Verdict SourceShares::take(const IpAddress& source, Clock::time_point now) {
  if (share_.rate == 0) return {};
  const double burst = std::max<double>(share_.burst, 1);
  std::lock_guard lock(mutex_);
  auto found = index_.find(source);
  if (found == index_.end()) {
    if (index_.size() >= std::max<std::size_t>(share_.max_sources, 1)) {
      // Erased before the pop, because the key is read from the node that pop_back destroys.
      index_.erase(recent_.back().source);
      recent_.pop_back();
    }
    recent_.push_front(Bucket{source, burst, now, 0, std::nullopt});
    found = index_.emplace(source, recent_.begin()).first;
  } else if (found->second != recent_.begin()) {
    // Splicing moves the node without invalidating the iterator kept in the index.
    recent_.splice(recent_.begin(), recent_, found->second);
  }
  Bucket& bucket = *found->second;
  if (now > bucket.filled) {
    const double elapsed = std::chrono::duration<double>(now - bucket.filled).count();
    // At rate 10, an empty bucket holds 0.5 after 50 ms, still a refusal, and 1 after 100 ms.
    bucket.tokens = std::min(burst, bucket.tokens + elapsed * share_.rate);
    bucket.filled = now;
  }
  if (bucket.tokens >= 1) {
    bucket.tokens -= 1;
    return {};
  }
  ++bucket.refused;
  // Refusals silenced here stay counted for the next report.
  if (bucket.reported && now - *bucket.reported < kReportEvery) return {false, 0};
  bucket.reported = now;
  return {false, std::exchange(bucket.refused, 0)};
}

std::size_t SourceShares::size() const {
  std::lock_guard lock(mutex_);
  return index_.size();
}

}  // namespace vorn::overlay::dns
