// Membership of the consensus group, as the leader changes it: admitting a joining manager as a
// learner and promoting it once it replicates, removing members only while a reachable quorum
// remains (a leader to be removed hands leadership over first), forwarding a removal to the
// leader, demoting a manager to a worker, and the error type all of it shares.
//
// Every membership change reaches the consensus library as a delta that the leader resolves
// against the latest membership ("add learner", "update member address", "promote to voter",
// "remove voter", "remove member"), never as a whole voter set computed from an earlier read: a
// whole-set change retried after another change committed would undo that change.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <vector>

#include "vorn-base/error.hpp"
#include "vorn-base/text/time.hpp"
#include "vorn-cluster/manager_access.hpp"
#include "vorn-cluster/manager_slot.hpp"
#include "vorn-cluster/node/membership_error.hpp"
#include "vorn-cluster/transport/forward.hpp"
#include "vorn-core/id.hpp"
#include "vorn-core/node.hpp"
#include "vorn-proto/control.hpp"
#include "vorn-proto/status.hpp"

namespace vorn::cluster {

inline constexpr std::string_view kMembershipTarget = "vorn_cluster::membership";

// Admission.
inline constexpr std::uint16_t kJoinDefaultPort = 2377;
inline constexpr std::chrono::seconds kJoinHealthDeadline{5};
inline constexpr std::string_view kJoinHealthService = "raft";
inline constexpr std::size_t kRaftIdDraws = 32;
inline constexpr std::chrono::seconds kPromotionWait{120};
inline constexpr std::chrono::milliseconds kPromotionPause{50};
// Removal and every membership change.
inline constexpr std::chrono::seconds kChangeDeadline{30};
inline constexpr std::chrono::milliseconds kChangeRetry{50};
inline constexpr std::chrono::seconds kHandOverWait{35};
inline constexpr std::uint64_t kLeaveRaftHops = 3;

// ---- Control service helpers -------------------------------------------------------------------

// The cluster object in its Object envelope (kind 1, id, meta, the StoreObject's CBOR), or none
// when the store has none or it cannot be encoded (logged).
std::optional<proto::v1::Object> cluster_object(const ClusterStore& store);

// The node object that stands for a joining manager the store has no node object for yet.
core::Node placeholder_node(const core::Id& node_id, std::uint64_t raft_id,
                            const std::string& addr);

// Records the joining manager's role and manager status in its node object (creating a
// placeholder when there is none), proposing only when something changes. MembershipError::Store.
boost::asio::awaitable<void> record_manager_status(const ManagerContext& context,
                                                   const core::Id& node_id, std::uint64_t raft_id,
                                                   const std::string& addr);

// The membership entries as Control answers them (node ids left empty).
void fill_members(const std::vector<RaftMember>& members,
                  google::protobuf::RepeatedPtrField<proto::v1::RaftMember>* out);

// ---- admission ----------------------------------------------------------------------------------

class JoinAddrError : public Error {
 public:
  enum class Kind { NoAddress, NoPort, Unusable };
  static JoinAddrError no_address();
  static JoinAddrError no_port(std::string_view addr);
  static JoinAddrError unusable(std::string_view addr, std::string_view reason);
  Kind kind() const noexcept { return kind_; }

 private:
  JoinAddrError(Kind kind, std::string message) : Error(std::move(message)), kind_(kind) {}
  Kind kind_;
};

// The address to record for a joiner that asked for `requested` over a connection from `peer`.
tl::expected<std::string, JoinAddrError> resolve_join_addr(
    std::string_view requested, const std::optional<boost::asio::ip::tcp::endpoint>& peer,
    std::uint16_t default_port);

// 64 bits from the cryptographic random source.
std::uint64_t random_raft_id();

// The first of at most 32 draws that is not 0, not taken and not removed.
// MembershipError::NoFreeRaftId after 32 refused draws.
std::uint64_t draw_raft_id(const std::set<std::uint64_t>& taken,
                           const std::set<std::uint64_t>& removed,
                           const std::function<std::uint64_t()>& draw = random_raft_id);

// Asks the joiner's health service whether "raft" is serving, within 5 s.
// MembershipError::HealthCheckFailed.
boost::asio::awaitable<void> health_check_peer(const ManagerContext& context,
                                               const std::string& node_id, const std::string& addr);

struct Admission {
  std::uint64_t raft_id = 0;
  std::vector<RaftMember> members;
};

// Recognises a known member (updating its address when it changed) or adds a new learner under a
// fresh raft id, records it in the store and starts its promotion.
boost::asio::awaitable<Admission> admit_member(const ManagerContext& context,
                                               const core::Id& node_id, const std::string& addr);

// How far behind the leader's last log index a learner's acknowledged position may be when it
// is promoted: a voter that starts far behind leaves the quorum a member short until it catches
// up, and its replica misses the writes the cluster already answered.
inline constexpr std::uint64_t kPromotionLagEntries = 16;

// Whether the leader's latest metrics show that `raft_id` acknowledged the log up to within
// kPromotionLagEntries of its last index.
bool learner_is_replicating(const raft::RaftMetrics& metrics, std::uint64_t raft_id);

// The change the promotion makes: "promote to voter" of `raft_id` alone.
boost::asio::awaitable<void> promote_to_voter(const ManagerContext& context, std::uint64_t raft_id);

// Starts the task that promotes the learner once it replicates (within 120 s), in the context's
// task group.
void spawn_promotion(ManagerContext context, std::uint64_t raft_id);

// ---- removal
// --------------------------------------------------------------------------------------

// Submits one membership change and waits for its commit, retrying every 50 ms while another
// change is committing; 30 s in all. NotLeader, CommitTimeout or Raft.
boost::asio::awaitable<void> change_membership(const ManagerContext& context,
                                               raft::ChangeMembers change, std::string_view label,
                                               std::uint64_t raft_id, bool retain);

struct MemberHealth {
  std::uint64_t raft_id = 0;
  bool reachable = false;
  bool operator==(const MemberHealth&) const = default;
};

// One entry per voter, in order: this node is reachable, another voter when it answered within
// `window`.
std::vector<MemberHealth> member_health(const std::vector<RaftMember>& voters, std::uint64_t self,
                                        const transport::PeerLiveness& liveness,
                                        std::chrono::nanoseconds window);

// Whether removing `raft_id` leaves a reachable quorum; QuorumAtRisk otherwise.
tl::expected<void, MembershipError> can_remove_member(const std::vector<MemberHealth>& health,
                                                      std::uint64_t raft_id);

// Removes one member (through the leader when this node does not lead) and returns the
// membership after the removal.
boost::asio::awaitable<std::vector<RaftMember>> remove_member(ManagerContext context,
                                                              std::uint64_t raft_id);

// Asks the leader, over LeaveRaft, to remove `raft_id`; follows at most 3 redirects in all.
boost::asio::awaitable<std::vector<RaftMember>> remove_member_via_leader(ManagerContext context,
                                                                         std::uint64_t raft_id);

// Stops this leader's consensus timer until another leader is reported (at most 35 s) and always
// switches it back on. HandOverTimeout.
boost::asio::awaitable<void> yield_leadership(const ManagerContext& context);

// Removes the manager status of the node object that holds `raft_id`, if any. Store.
boost::asio::awaitable<void> clear_manager_status(const ManagerContext& context,
                                                  std::uint64_t raft_id);

// Takes the node out of consensus (phase 1) and records it as a worker (phase 2).
boost::asio::awaitable<void> demote_to_worker(ManagerContext context, const core::Id& node_id);
// Phase 2 alone: the worker role without manager status, through the leader. NotFound
// ("disappeared while it was being demoted") when the node object is gone.
boost::asio::awaitable<void> record_worker_role(const ManagerContext& context,
                                                const core::Id& node_id);

// This node's manager access: proposals through the leader (this node's own store when it leads),
// membership changes on the context the slot holds at each call.
std::shared_ptr<const ManagerAccess> manager_access(ManagerSlot slot);

}  // namespace vorn::cluster
