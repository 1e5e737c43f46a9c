// The consensus RPC records exchanged between peers. Their wire encodings belong to the
// embedding transport.
#pragma once

#include <cstdint>
#include <optional>
#include <variant>
#include <vector>

#include "vorn-raft/records.hpp"

namespace vorn::raft {

struct VoteRequest {
  Vote vote;
  std::optional<LogId> last_log_id;
  // A pre-vote: would the peer vote for this candidate in `vote`'s term? Nothing is persisted
  // and nothing is granted; only a candidate that a quorum would elect raises its term.
  bool pre_vote = false;
  // The candidate campaigns though its latest membership leaves it out as a voter (a change
  // not committed in its view removed it): the log id of the membership entry from which on its
  // memberships leave it out. A node that holds that entry refuses it.
  std::optional<LogId> left_out_by = std::nullopt;
  bool operator==(const VoteRequest&) const = default;
};

struct VoteResponse {
  Vote vote;
  bool vote_granted{};
  std::optional<LogId> last_log_id;
  bool operator==(const VoteResponse&) const = default;
};

template <RaftTypes C>
struct AppendEntriesRequest {
  Vote vote;
  std::optional<LogId> prev_log_id;
  std::vector<Entry<C>> entries;
  std::optional<LogId> leader_commit;
};

struct AppendEntriesResponse {
  struct Success {
    bool operator==(const Success&) const = default;
  };
  struct Conflict {
    bool operator==(const Conflict&) const = default;
  };
  struct HigherVote {
    Vote vote;
    bool operator==(const HigherVote&) const = default;
  };
  struct PartialSuccess {
    std::optional<LogId> matching;
    bool operator==(const PartialSuccess&) const = default;
  };
  std::variant<Success, Conflict, HigherVote, PartialSuccess> v;
  bool operator==(const AppendEntriesResponse&) const = default;
};

struct InstallSnapshotRequest {
  Vote vote;
  SnapshotMeta meta;
  std::uint64_t offset{};
  std::vector<std::uint8_t> data;
  bool done{};
  bool operator==(const InstallSnapshotRequest&) const = default;
};

struct InstallSnapshotResponse {
  Vote vote;
  bool operator==(const InstallSnapshotResponse&) const = default;
};

}  // namespace vorn::raft
