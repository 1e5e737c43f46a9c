/*
 * Counts refused joins per source address and decides for each whether to write a log line and
 * whether to delay the answer. refused() reduces the peer text to its address, updates that
 * address's entry under the mutex and logs after releasing it. The delay is only returned; holding
 * the answer back is up to the caller.
 */
#include "vorn-ca/join_refusals.hpp"

#include "vorn-base/log/log.hpp"

namespace vorn::ca {

JoinRefusals::JoinRefusals(std::string_view target, std::shared_ptr<Clock> clock)
    : target_(target), clock_(std::move(clock)) {}

std::string_view JoinRefusals::reason_name(Reason reason) noexcept {
  switch (reason) {
    case Reason::MalformedToken:
      return "malformed_token";
    case Reason::UnknownToken:
      return "unknown_token";
  }
  return "unknown";
}

std::string JoinRefusals::source_of(std::string_view peer) {
  // gRPC's own peer texts carry a scheme ("ipv4:127.0.0.1:5555").
  for (const std::string_view scheme : {"ipv4:", "ipv6:"}) {
    if (peer.starts_with(scheme)) peer.remove_prefix(scheme.size());
  }
  // The brackets mark where an IPv6 address ends, so its own colons are not taken for the port
  // separator.
  if (peer.starts_with('[')) {
    const auto close = peer.find(']');
    if (close != std::string_view::npos) return std::string(peer.substr(1, close - 1));
  }
  const auto colon = peer.rfind(':');
  // Only a single colon separates a port. A bare "::1" has several and is kept whole.
  if (colon != std::string_view::npos && peer.find(':') == colon) {
    return std::string(peer.substr(0, colon));
  }
  return std::string(peer);
}

// Walks the shared map, so the caller must hold mutex_.
void JoinRefusals::forget_passed(Clock::time_point now) {
  for (auto it = sources_.begin(); it != sources_.end();) {
    // Both times must have passed: dropping a source that was logged recently would let its next
    // refusal log again within the minute.
    const bool passed = now - it->second.window_start >= kWindow &&
                        (!it->second.last_logged || now - *it->second.last_logged >= kWindow);
    it = passed ? sources_.erase(it) : std::next(it);
  }
}

std::chrono::milliseconds JoinRefusals::refused(std::string_view peer, Reason reason) {
  const auto now = clock_->now();
  const std::string source = source_of(peer);
  std::uint64_t to_log = 0;
  bool delayed = false;
  {
    std::lock_guard lock(mutex_);
    auto it = sources_.find(source);
    if (it == sources_.end()) {
      if (sources_.size() >= kMaxSources) forget_passed(now);
      // Still full of active sources: the oldest entry goes (its counts are lost, not its
      // delay's purpose: a new flood starts counting again).
      if (sources_.size() >= kMaxSources) sources_.erase(sources_.begin());
      it = sources_.emplace(source, Source{now}).first;
    }
    Source& s = it->second;
    // The window starts at a refusal and is not aligned to the clock.
    if (now - s.window_start >= kWindow) {
      s.window_start = now;
      s.in_window = 0;
    }
    // Counts this refusal first, so the 20th in a window is still free and the 21st is delayed.
    delayed = ++s.in_window > kFreeRefusals;
    ++s.unlogged;
    if (!s.last_logged || now - *s.last_logged >= kWindow) {
      // The count includes the current refusal, so a source's first line says 1.
      to_log = s.unlogged;
      s.unlogged = 0;
      s.last_logged = now;
    }
  }
  if (to_log > 0) {
    VORN_WARN(target_)
        .field("peer", source)
        .field("reason", reason_name(reason))
        .field("count", to_log)
        .field("delayed", delayed)
        .message("refused a join: the presented join token is not one of this cluster's");
  }
  return delayed ? std::chrono::milliseconds(kDelay) : std::chrono::milliseconds(0);
}

}  // namespace vorn::ca
