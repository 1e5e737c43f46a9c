// The per-node assignment stream: one complete snapshot, then the store changes that concern the
// node, collected for a batching window, resolved and shipped as increments chained by tokens.
#pragma once

#include <string>
#include <utility>

#include "vorn-core/store_types.hpp"
#include "vorn-dispatcher/codec.hpp"
#include "vorn-dispatcher/manager/resolve.hpp"
#include "vorn-proto/status.hpp"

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

// The message of one type and two tokens, its changes as dispatcher envelopes (a network's
// from `views` when given and it ships their newest view).
CodecResult<pb::AssignmentsMessage> assignments_message(
    pb::AssignmentsMessage::Type type, std::string applies_to, std::string results_in,
    const std::vector<AssignmentChange>& changes, NetworkViews* views = nullptr);

// The bytes an increment may take on the wire: the node's limit for every message but the
// snapshot, less room for the message's own fields.
inline constexpr std::size_t kMaxIncrementBytes = proto::kMaxMessageSize - 4096;

// Cuts a list of changes, each `sizes[i]` bytes encoded, into consecutive groups [first, last)
// of at most `batch` changes and `max_bytes` bytes; a change bigger than `max_bytes` alone goes
// in a group of its own.
std::vector<std::pair<std::size_t, std::size_t>> increment_groups(
    const std::vector<std::size_t>& sizes, std::size_t batch, std::size_t max_bytes);

// Records in `dirty` what the event may change for this node; true when `dirty` has just become
// non-empty.
bool mark_dirty(const core::StoreEvent& event, const core::Id& node_id,
                const AssignmentTracker& tracker, Dirty& dirty);

}  // namespace vorn::dispatcher
