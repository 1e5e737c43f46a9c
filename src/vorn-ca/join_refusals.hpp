// The record of refused joins, per source address. A wrong or malformed join token is logged at
// WARN with the source and the kind of refusal (never the token), at most once a minute per
// source with the number of refusals since its last line; a source refused more than 20 times
// within a minute gets each further refusal one second late, which slows guessing without
// locking anyone out.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "vorn-base/async/clock.hpp"

namespace vorn::ca {

class JoinRefusals {
 public:
  enum class Reason { MalformedToken, UnknownToken };

  static constexpr std::chrono::seconds kWindow{60};
  static constexpr std::size_t kFreeRefusals = 20;  // per source and window
  static constexpr std::chrono::seconds kDelay{1};
  // Sources remembered at once; beyond it, those whose window has passed are forgotten first.
  static constexpr std::size_t kMaxSources = 4096;

  // `target` is the log target of the service that refuses.
  JoinRefusals(std::string_view target, std::shared_ptr<Clock> clock = Clock::system());

  // Records a refused join from `peer` ("ip:port", "[ip6]:port" or a transport's own text; the
  // port is not part of the source) and answers how long to hold the refusal back.
  std::chrono::milliseconds refused(std::string_view peer, Reason reason);

  static std::string_view reason_name(Reason reason) noexcept;
  // The address part of a peer text: "10.0.0.1:4242" gives "10.0.0.1", "[::1]:80" gives "::1".
  static std::string source_of(std::string_view peer);

 private:
  struct Source {
    Clock::time_point window_start;
    std::size_t in_window = 0;
    std::optional<Clock::time_point> last_logged{};
    std::uint64_t unlogged = 0;
  };
  void forget_passed(Clock::time_point now);

  std::string target_;
  std::shared_ptr<Clock> clock_;
  std::mutex mutex_;
  std::map<std::string, Source, std::less<>> sources_;
};

}  // namespace vorn::ca
