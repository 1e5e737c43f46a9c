// The per-node assignment stream: one complete snapshot, then the store changes that concern the
// node, collected for a batching window, resolved and shipped as increments chained by tokens.
#pragma once

#include <string>
#include <utility>

#include "vorn-core/store.hpp"
#include "vorn-dispatcher/codec.hpp"
#include "vorn-dispatcher/resolve.hpp"

namespace vorn::dispatcher {

// The stream's tokens: "<prefix>-1", "<prefix>-2", ... with a fresh id as the prefix, so that no
// two streams' tokens chain into each other.
class SequenceGenerator {
 public:
  SequenceGenerator() : prefix_(core::Id::generate().str()) {}
  explicit SequenceGenerator(std::string prefix) : prefix_(std::move(prefix)) {}
  // The previous token and the new one.
  std::pair<std::string, std::string> advance();
  const std::string& prefix() const { return prefix_; }

 private:
  std::string prefix_;
  std::string current_;
  std::uint64_t counter_ = 0;
};

// The message of one type and two tokens, its changes as dispatcher envelopes.
CodecResult<pb::AssignmentsMessage> assignments_message(
    pb::AssignmentsMessage::Type type, std::string applies_to, std::string results_in,
    const std::vector<AssignmentChange>& changes);

// Records in `dirty` what the event may change for this node; true when `dirty` has just become
// non-empty.
bool mark_dirty(const core::StoreEvent& event, const core::Id& node_id,
                const AssignmentTracker& tracker, Dirty& dirty);

}  // namespace vorn::dispatcher
