// MembershipError, and what the Control service reads and writes for the membership: the cluster
// object envelope, the member list and a joining manager's node object.
#include "vorn-cluster/node/membership.hpp"

#include <fmt/format.h>

#include <limits>

#include "vorn-base/codec/cbor_record.hpp"
#include "vorn-base/log/log.hpp"
#include "vorn-proto/redirect.hpp"

namespace vorn::cluster {

namespace asio = boost::asio;
using proto::Status;
using proto::StatusCode;

// ---- MembershipError --------------------------------------------------------------------------

MembershipError MembershipError::not_leader(std::optional<std::string> leader_addr) {
  // This text is built before leader_addr is moved into the error below; moving first would leave
  // nothing to format. With no known leader the message reads "not the raft leader; no leader is
  // currently known".
  const std::string where = leader_addr ? fmt::format("; the current leader is at {}", *leader_addr)
                                        : std::string("; no leader is currently known");
  MembershipError e(Kind::NotLeader, fmt::format("not the raft leader{}", where));
  // Kept beside the text so that to_status can put the address into a redirect without parsing the
  // message.
  e.leader_addr_ = std::move(leader_addr);
  return e;
}

// The parameters come as remaining, reachable, needed, while the text names reachable first. All
// three are std::size_t, so swapped arguments would still compile. Example: of three voters one is
// silent and a responsive one is to go, so remaining = 2, reachable = 1, needed = 2, and the text
// says "only 1 of the remaining 2".
MembershipError MembershipError::quorum_at_risk(std::uint64_t raft_id, std::size_t remaining,
                                                std::size_t reachable, std::size_t needed) {
  return MembershipError(
      Kind::QuorumAtRisk,
      fmt::format("refusing to remove raft member {}: only {} of the remaining {} members are "
                  "reachable, and {} are needed for quorum. Bring the unreachable managers back "
                  "or force-remove them one at a time",
                  raft_id, reachable, remaining, needed));
}

// Shares Kind::QuorumAtRisk with quorum_at_risk, so a caller that looks at the kind alone cannot
// tell the two apart; only the message does.
MembershipError MembershipError::last_manager(std::uint64_t raft_id) {
  return MembershipError(
      Kind::QuorumAtRisk,
      fmt::format("refusing to remove raft member {}: it is the only manager of this cluster, and "
                  "the last manager cannot be demoted or removed. Promote another node to manager "
                  "first",
                  raft_id));
}

MembershipError MembershipError::health_check_failed(std::string_view node_id,
                                                     std::string_view addr, std::string_view check,
                                                     Duration timeout, std::string_view error) {
  return MembershipError(
      Kind::HealthCheckFailed,
      fmt::format("refusing to admit node {} at {}: its {} health check did not succeed within {} "
                  "({}). A member the leader cannot reach would count towards quorum without "
                  "being able to vote",
                  node_id, addr, check, format_short(timeout), error));
}

// The leader is plain text for the message, not necessarily an address: a node without internal
// transport reports it as "(none)".
MembershipError MembershipError::removal_via_leader(std::string_view leader, std::uint64_t raft_id,
                                                    std::string_view message) {
  return MembershipError(Kind::RemovalViaLeader,
                         fmt::format("the raft leader at {} could not remove member {}: {}", leader,
                                     raft_id, message));
}

MembershipError MembershipError::no_free_raft_id(std::size_t attempts) {
  return MembershipError(Kind::NoFreeRaftId,
                         fmt::format("could not draw an unused raft ID in {} attempts", attempts));
}

MembershipError MembershipError::not_found(std::string message) {
  return MembershipError(Kind::NotFound, std::move(message));
}

// The label names the change that was submitted, so "add learner" for member 7 gives "raft add
// learner for member 7: " followed by the cause.
MembershipError MembershipError::raft(std::string_view label, std::uint64_t raft_id,
                                      std::string_view message) {
  return MembershipError(Kind::Raft,
                         fmt::format("raft {} for member {}: {}", label, raft_id, message));
}

// Unlike a refusal, this leaves open whether the change took effect: it may still commit after the
// wait has ended. A caller must not treat it as "nothing happened".
MembershipError MembershipError::commit_timeout(std::string_view label, std::uint64_t raft_id,
                                                Duration timeout) {
  return MembershipError(
      Kind::CommitTimeout,
      fmt::format("raft {} for member {} did not commit within {}; the outcome is unknown. "
                  "Re-read the membership before retrying",
                  label, raft_id, format_short(timeout)));
}

MembershipError MembershipError::store(const ProposeError& error) {
  return MembershipError(
      Kind::Store,
      fmt::format("recording the membership change in the store: {}", error.message()));
}

MembershipError MembershipError::forward(const ForwardError& error) {
  return MembershipError(
      Kind::Forward,
      fmt::format("recording the membership change through the leader: {}", error.message()));
}

MembershipError MembershipError::hand_over_timeout(Duration timeout) {
  return MembershipError(
      Kind::HandOverTimeout,
      fmt::format("this manager is the leader and could not hand leadership over within {}; "
                  "retry the removal once another manager has been elected",
                  format_short(timeout)));
}

// Chooses the status code by what the caller can do next: change a precondition, give up on an
// unknown object, or re-read after a timeout. The switch has no default, so a compiler that warns
// about unhandled enumerators can point out a new Kind that lacks a mapping.
Status MembershipError::to_status() const {
  switch (kind_) {
    case Kind::NotLeader:
      // Without a known leader the redirect carries no address at all.
      if (leader_addr_) return proto::leader_redirect_status(*leader_addr_, message());
      return Status(StatusCode::kFailedPrecondition, message());
    case Kind::QuorumAtRisk:
    case Kind::HealthCheckFailed:
    case Kind::RemovalViaLeader:
    case Kind::HandOverTimeout:
      return Status(StatusCode::kFailedPrecondition, message());
    case Kind::NotFound:
      return Status(StatusCode::kNotFound, message());
    case Kind::CommitTimeout:
      return Status(StatusCode::kDeadlineExceeded, message());
    // These kinds describe failures inside the cluster's own machinery, not a state the caller
    // could correct in its request.
    case Kind::NoFreeRaftId:
    case Kind::Raft:
    case Kind::Store:
    case Kind::Forward:
      return Status(StatusCode::kInternal, message());
  }
  // Reached only if kind_ holds a value that no case names; it keeps every path returning a
  // status.
  return Status(StatusCode::kInternal, message());
}

// ---- Control helpers --------------------------------------------------------------------------

namespace {

// Seconds and nanoseconds since the epoch; an instant before it gives negative whole seconds and
// no nanoseconds.
void set_time(google::protobuf::Timestamp* out, const Timestamp& t) {
  // The distance to the epoch is measured as a positive duration and then negated. Dropping its
  // fraction rounds towards the epoch: 1.5 s before it becomes -1 s, and 0.5 s before it becomes
  // 0.
  if (t.seconds < 0) {
    const auto before = Timestamp::unix_epoch().duration_since(t).value_or(Duration{});
    const std::uint64_t whole = before.seconds;
    const auto limit = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    // The clamp comes before the cast because a distance of 2^63 seconds does not fit a signed
    // 64-bit integer; it becomes -(2^63 - 1).
    out->set_seconds(-static_cast<std::int64_t>(std::min(whole, limit)));
    out->set_nanos(0);
    return;
  }
  out->set_seconds(t.seconds);
  out->set_nanos(static_cast<std::int32_t>(t.nanos));
}

constexpr int kClusterObjectKind = 1;

}  // namespace

std::optional<proto::v1::Object> cluster_object(const ClusterStore& store) {
  Shared<core::Cluster> cluster;
  {
    // The view lives only in this block, while the shared handle keeps the cluster usable for the
    // encoding that follows.
    const StoreView view = store.view();
    cluster = view.cluster();
  }
  if (!cluster) return std::nullopt;
  std::vector<std::uint8_t> payload;
  // An encoding failure ends in the same empty result as a store without a cluster, so the log
  // entry is the only thing that tells them apart.
  try {
    payload = cbor::encode(core::StoreObject{*cluster});
  } catch (const Error& e) {
    VORN_ERROR(kMembershipTarget)
        .field("error", e.message())
        .message("encoding the cluster object for ClusterInfo");
    return std::nullopt;
  }
  proto::v1::Object object;
  object.set_kind(kClusterObjectKind);
  object.set_id(cluster->id.str());
  auto* meta = object.mutable_meta();
  // The envelope repeats the version and times that the payload also holds, so a reader can use
  // them without decoding CBOR. Both come from the same handle and therefore agree.
  meta->mutable_version()->set_index(cluster->meta.version.value);
  set_time(meta->mutable_created_at(), cluster->meta.created_at);
  set_time(meta->mutable_updated_at(), cluster->meta.updated_at);
  // The length is passed explicitly because CBOR is binary and may contain zero bytes, which would
  // end a C string early.
  object.set_payload(std::string(reinterpret_cast<const char*>(payload.data()), payload.size()));
  return object;
}

core::Node placeholder_node(const core::Id& node_id, std::uint64_t raft_id,
                            const std::string& addr) {
  core::Node node;
  node.id = node_id;
  node.meta = core::Meta::create();
  node.spec.name = std::nullopt;
  node.spec.role = core::NodeRole::Manager;
  node.spec.availability = core::Availability::Active;
  node.description = core::NodeDescription{};
  node.status.state = core::NodeState::Ready;
  node.status.addr = addr;
  // Must stay equal to the status record_manager_status looks for; otherwise a repeated call for
  // the same joiner would propose an update although nothing had changed.
  node.manager_status = core::ManagerStatus{raft_id, addr, false, core::Reachability::Reachable};
  node.certificate_status = core::CertificateStatus::Unknown;
  return node;
}

// A coroutine that keeps its arguments by reference: the caller must keep context, node_id and
// addr alive until it has finished, including across the suspension at the proposal.
asio::awaitable<void> record_manager_status(const ManagerContext& context, const core::Id& node_id,
                                            std::uint64_t raft_id, const std::string& addr) {
  Shared<core::Node> node;
  {
    const StoreView view = context.store.view();
    node = view.node(node_id);
  }
  const core::ManagerStatus wanted{raft_id, addr, false, core::Reachability::Reachable};
  std::vector<core::StoreAction> actions;
  if (node) {
    // Both the role and the whole manager status must match. The same raft id at a new address, or
    // the right status on a node still marked as a worker, leads to an update.
    if (node->spec.role == core::NodeRole::Manager && node->manager_status == wanted) co_return;
    // Works on a copy and changes two fields, so labels and everything else in the node survive.
    // The proposal carries the whole node, so a node with very large labels can exceed the
    // proposal size limit here.
    core::Node updated = *node;
    updated.spec.role = core::NodeRole::Manager;
    updated.manager_status = wanted;
    actions.push_back(core::StoreAction::update(core::StoreObject{std::move(updated)}));
  } else {
    VORN_WARN(kMembershipTarget)
        .field("node_id", node_id.str())
        .field("raft_id", raft_id)
        .message(
            "no node object for the joining manager; creating a placeholder (the CA flow "
            "normally creates it at certificate issuance)");
    actions.push_back(
        core::StoreAction::create(core::StoreObject{placeholder_node(node_id, raft_id, addr)}));
  }
  auto proposed = co_await context.store.propose(std::move(actions));
  // The exception tells the admission that the member was not recorded, upon which it removes the
  // learner it had just added.
  if (!proposed) throw MembershipError::store(proposed.error());
}

// Appends in the order given and does not clear the output first, so the caller passes an empty
// field. The voter flag is not copied.
void fill_members(const std::vector<RaftMember>& members,
                  google::protobuf::RepeatedPtrField<proto::v1::RaftMember>* out) {
  for (const auto& m : members) {
    auto* entry = out->Add();
    entry->set_raft_id(m.raft_id);
    entry->set_addr(m.addr);
    entry->set_leader(m.leader);
  }
}

}  // namespace vorn::cluster
