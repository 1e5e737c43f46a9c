// The records of the consensus library: ids, votes, memberships, log entries and snapshot
// metadata. Plain values with no dependency on the rest of vorn; their wire and file encodings
// belong to the code that embeds the library.
#pragma once

#include <compare>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

namespace vorn::raft {

using NodeId = std::uint64_t;
using Term = std::uint64_t;
using Index = std::uint64_t;

// The leader of a term. There is at most one leader per term, so within one term node_id is the
// same for every log id a correct cluster produces.
struct LeaderId {
  Term term{};
  NodeId node_id{};
  bool operator==(const LeaderId&) const = default;
};

struct LogId {
  LeaderId leader_id;
  Index index{};
  bool operator==(const LogId&) const = default;
  Term term() const { return leader_id.term; }
};

// Log ids order by (term, index); an absent log id orders before every present one.
std::strong_ordering cmp(const std::optional<LogId>& a, const std::optional<LogId>& b);
// Index of an optional log id, with "no log id" as nullopt.
inline std::optional<Index> index_of(const std::optional<LogId>& id) {
  if (!id) return std::nullopt;
  return id->index;
}

// A vote for leader_id; committed once that candidate won a quorum (it is then the leader).
struct Vote {
  LeaderId leader_id;
  bool committed{};
  bool operator==(const Vote&) const = default;
  Term term() const { return leader_id.term; }
};

// Whether a node holding `cur` may adopt `next`: a higher term always; in the same term, the same
// candidate unless that would un-commit it; or any committed vote replacing an uncommitted one.
bool vote_can_replace(const Vote& next, const Vote& cur);

struct Node {
  std::string addr;  // "host:port"
  bool operator==(const Node&) const = default;
};

struct Membership {
  std::vector<std::set<NodeId>> configs;  // size 1: uniform; size 2: joint {old, new}
  std::map<NodeId, Node> nodes;           // voters and learners

  std::set<NodeId> voter_ids() const;    // union of configs
  std::set<NodeId> learner_ids() const;  // nodes in no config
  bool is_voter(NodeId id) const;
  bool is_joint() const { return configs.size() > 1; }
  // A majority of every config is in `acks`.
  bool is_quorum(const std::set<NodeId>& acks) const;
  bool operator==(const Membership&) const = default;
};

struct StoredMembership {
  std::optional<LogId> log_id;
  Membership membership;
  bool operator==(const StoredMembership&) const = default;
};

// The type parameters the embedding code instantiates the library with: D is the application
// payload of a normal entry, R the state machine's response to it.
template <class C>
concept RaftTypes = requires(const typename C::D& d) {
  typename C::D;
  typename C::R;
  { C::payload_size(d) } -> std::convertible_to<std::size_t>;  // encoded size, for byte caps
};

struct Blank {
  bool operator==(const Blank&) const = default;
};

// A log entry: Blank (appended by a new leader), Normal (an application payload) or Membership.
template <RaftTypes C>
struct Entry {
  using Payload = std::variant<Blank, typename C::D, Membership>;
  LogId log_id;
  Payload payload;

  bool is_blank() const { return std::holds_alternative<Blank>(payload); }
  bool is_normal() const { return std::holds_alternative<typename C::D>(payload); }
  bool is_membership() const { return std::holds_alternative<Membership>(payload); }
  const Membership* membership() const { return std::get_if<Membership>(&payload); }
};

struct SnapshotMeta {
  std::optional<LogId> last_log_id;
  StoredMembership last_membership;
  std::string snapshot_id;
  bool operator==(const SnapshotMeta&) const = default;
};

// Plaintext snapshot blob, growable while being received; pos is the read cursor.
struct SnapshotData {
  std::vector<std::uint8_t> bytes;
  std::size_t pos = 0;
};

struct Snapshot {
  SnapshotMeta meta;
  std::shared_ptr<SnapshotData> data;
};

struct SnapshotSegmentId {
  std::string id;
  std::uint64_t offset{};
  bool operator==(const SnapshotSegmentId&) const = default;
};

}  // namespace vorn::raft
