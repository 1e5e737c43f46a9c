// The error every membership change of the consensus group shares.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "vorn-base/error.hpp"
#include "vorn-base/text/time.hpp"
#include "vorn-cluster/transport/forward_error.hpp"
#include "vorn-proto/status.hpp"

namespace vorn::cluster {

class MembershipError : public Error {
 public:
  enum class Kind {
    NotLeader,
    QuorumAtRisk,
    HealthCheckFailed,
    RemovalViaLeader,
    NoFreeRaftId,
    NotFound,
    Raft,
    CommitTimeout,
    Store,
    Forward,
    HandOverTimeout,
  };

  static MembershipError not_leader(std::optional<std::string> leader_addr);
  // QuorumAtRisk: `raft_id` is the only voter, and a cluster cannot lose its last manager.
  static MembershipError last_manager(std::uint64_t raft_id);
  static MembershipError quorum_at_risk(std::uint64_t raft_id, std::size_t remaining,
                                        std::size_t reachable, std::size_t needed);
  static MembershipError health_check_failed(std::string_view node_id, std::string_view addr,
                                             std::string_view check, Duration timeout,
                                             std::string_view error);
  static MembershipError removal_via_leader(std::string_view leader, std::uint64_t raft_id,
                                            std::string_view message);
  static MembershipError no_free_raft_id(std::size_t attempts);
  static MembershipError not_found(std::string message);
  static MembershipError raft(std::string_view label, std::uint64_t raft_id,
                              std::string_view message);
  static MembershipError commit_timeout(std::string_view label, std::uint64_t raft_id,
                                        Duration timeout);
  static MembershipError store(const ProposeError& error);
  static MembershipError forward(const ForwardError& error);
  static MembershipError hand_over_timeout(Duration timeout);

  Kind kind() const noexcept { return kind_; }
  // NotLeader: the leader's address when known.
  const std::optional<std::string>& leader_addr() const noexcept { return leader_addr_; }

  // The gRPC status a Control caller gets: the leader redirect for NotLeader (with
  // "vorn-leader-addr" only when the address is known), else the variant's fixed code; the
  // message is the display text.
  proto::Status to_status() const;

 private:
  MembershipError(Kind kind, std::string message) : Error(std::move(message)), kind_(kind) {}
  Kind kind_;
  std::optional<std::string> leader_addr_;
};

}  // namespace vorn::cluster
