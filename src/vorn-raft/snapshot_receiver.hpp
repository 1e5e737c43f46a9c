// Assembles a snapshot from the leader's chunks: offset 0 starts a transfer (into the buffer the
// state machine hands out), each later chunk must continue it (same snapshot id, the next
// offset), and the chunk marked done completes it. Anything else is a SnapshotMismatch naming
// what was expected and what came.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <variant>

#include "vorn-raft/errors.hpp"
#include "vorn-raft/records.hpp"
#include "vorn-raft/rpc.hpp"

namespace vorn::raft::engine {

class SnapshotReceiver {
 public:
  struct Continue {};  // taken; more chunks to come
  struct Complete {    // the whole snapshot
    SnapshotMeta meta;
    std::shared_ptr<SnapshotData> data;
  };
  using Outcome = std::variant<SnapshotMismatch, Continue, Complete>;

  // Takes one chunk; `fresh` is the buffer for a transfer that starts (offset 0), when the state
  // machine hands one out.
  Outcome take(const InstallSnapshotRequest& req, std::shared_ptr<SnapshotData> fresh);
  bool receiving() const { return receiving_.has_value(); }

 private:
  struct Receiving {
    SnapshotMeta meta;
    std::uint64_t next{};
    std::shared_ptr<SnapshotData> data;
  };
  std::optional<Receiving> receiving_;
};

}  // namespace vorn::raft::engine
