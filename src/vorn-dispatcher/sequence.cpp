/*
 * Checks that each message of an assignment stream follows from the state held, and words the
 * refusals. accept runs its checks first and replaces the held token only when all of them pass,
 * so a refused message leaves the tracker as it was.
 */
#include "vorn-dispatcher/sequence.hpp"

#include <fmt/format.h>

#include "vorn-base/text/text.hpp"

namespace vorn::dispatcher {

SequenceGap SequenceGap::opened_with_incremental(std::string_view applies_to) {
  return SequenceGap(Kind::OpenedWithIncremental,
                     fmt::format("the assignment stream opened with an incremental message "
                                 "(applies_to {}); the first message must be a complete snapshot",
                                 quoted(applies_to)));
}

SequenceGap SequenceGap::gap(std::string_view applies_to, std::string_view held) {
  return SequenceGap(Kind::Gap,
                     fmt::format("assignment sequence gap: the manager sent a diff against {} but "
                                 "this agent holds {}; dropping the stream and re-syncing from a "
                                 "fresh snapshot",
                                 quoted(applies_to), quoted(held)));
}

SequenceGap SequenceGap::malformed(std::string_view reason) {
  return SequenceGap(Kind::Malformed, fmt::format("malformed assignment message: {}", reason));
}

// After a snapshot resulting in s1 and an increment from s1 to s2, another increment from s1 is
// refused as a gap, with s2 still held.
tl::expected<void, SequenceGap> SequenceTracker::accept(bool incremental,
                                                        std::string_view applies_to,
                                                        std::string_view results_in) {
  if (results_in.empty()) return tl::unexpected(SequenceGap::malformed(kEmptyResultsIn));
  if (!incremental && !applies_to.empty()) {
    return tl::unexpected(SequenceGap::malformed(kSnapshotAppliesTo));
  }
  // Has to come before the comparison below, which dereferences held_.
  if (incremental && !held_)
    return tl::unexpected(SequenceGap::opened_with_incremental(applies_to));
  if (incremental && applies_to != *held_) {
    return tl::unexpected(SequenceGap::gap(applies_to, *held_));
  }
  // The arguments are views into the caller's message, so the token is copied to outlive it.
  held_ = std::string(results_in);
  return {};
}

}  // namespace vorn::dispatcher
