// The chaining of an assignment stream: every message names the state it results in, an
// increment also the state it applies to, so the node proves it applies each increment to
// exactly the state it was computed against.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <tl/expected.hpp>

#include "vorn-base/error.hpp"

namespace vorn::dispatcher {

class SequenceGap : public Error {
 public:
  enum class Kind { OpenedWithIncremental, Gap, Malformed };

  static SequenceGap opened_with_incremental(std::string_view applies_to);
  static SequenceGap gap(std::string_view applies_to, std::string_view held);
  static SequenceGap malformed(std::string_view reason);

  Kind kind() const noexcept { return kind_; }

 private:
  SequenceGap(Kind kind, std::string message) : Error(std::move(message)), kind_(kind) {}
  Kind kind_;
};

inline constexpr std::string_view kEmptyResultsIn =
    "results_in is empty; the receiver would have no state to chain from";
inline constexpr std::string_view kSnapshotAppliesTo =
    "a complete snapshot must have an empty applies_to: it replaces the receiver's state rather "
    "than building on it";

class SequenceTracker {
 public:
  // Accepts the message and holds its results_in, or refuses it and keeps what it held.
  tl::expected<void, SequenceGap> accept(bool incremental, std::string_view applies_to,
                                         std::string_view results_in);
  // Each new assignments stream starts empty, so it must open with a snapshot.
  void reset() { held_.reset(); }
  const std::optional<std::string>& held() const { return held_; }

 private:
  std::optional<std::string> held_;
};

}  // namespace vorn::dispatcher
