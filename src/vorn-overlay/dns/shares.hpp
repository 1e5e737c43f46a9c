// Each client address's share of the DNS responder, so that one task cannot take the listeners
// or flood the upstream resolvers: a token bucket per source address, refilled at `rate` tokens a
// second up to `burst`. A datagram takes one token; one that finds its bucket empty is dropped
// unanswered, before it is parsed.
//
// The table is bounded: it holds at most `max_sources` addresses, and a new address coming to a
// full table makes it forget the address heard from least recently (which starts again with a
// full bucket, as any newcomer does).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <list>
#include <mutex>
#include <optional>
#include <unordered_map>

#include "vorn-overlay/dns/address.hpp"

namespace vorn::overlay::dns {

struct SourceShare {
  // Datagrams a second one address may send, sustained, and at once after a quiet spell; a rate
  // of 0 turns the shares off. A task asks a few names a second, a busy service that resolves a
  // name for each request it serves some hundreds (A and AAAA for each); the burst covers the
  // lookups of a start-up.
  std::uint32_t rate = 1000;
  std::uint32_t burst = 2000;
  std::size_t max_sources = 4096;
};

class SourceShares {
 public:
  using Clock = std::chrono::steady_clock;
  // How often the refusals of one address are reported, at most.
  static constexpr std::chrono::seconds kReportEvery{10};

  explicit SourceShares(SourceShare share) : share_(share) {}

  struct Verdict {
    bool allowed = true;
    // On a refusal that is due to be reported: the refusals of this address since its last
    // report, this one included; otherwise 0.
    std::uint64_t report = 0;
  };
  // Takes one token of `source`'s bucket at `now`.
  Verdict take(const IpAddress& source, Clock::time_point now);

  const SourceShare& share() const noexcept { return share_; }
  // The addresses the table holds.
  std::size_t size() const;

 private:
  struct Bucket {
    IpAddress source;
    double tokens = 0;
    Clock::time_point filled;   // when `tokens` was last brought up to date
    std::uint64_t refused = 0;  // since the last report
    std::optional<Clock::time_point> reported;
  };
  using Recent = std::list<Bucket>;

  SourceShare share_;
  mutable std::mutex mutex_;
  Recent recent_;  // most recently heard first
  std::unordered_map<IpAddress, Recent::iterator> index_;
};

}  // namespace vorn::overlay::dns
