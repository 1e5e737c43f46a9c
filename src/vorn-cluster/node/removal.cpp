// Membership changes and their retry rule, the reachability rule of a removal, removal on the
// leader (with leadership hand-over when the leader itself goes), removal forwarded over
// LeaveRaft, and demotion of a manager to a worker.
#include <fmt/format.h>

#include <algorithm>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "vorn-base/async/spawn_on.hpp"
#include "vorn-base/log/log.hpp"
#include "vorn-base/text/text.hpp"
#include "vorn-cluster/node/membership.hpp"
#include "vorn-proto/redirect.hpp"

namespace vorn::cluster {

namespace asio = boost::asio;
using proto::Status;
using proto::StatusCode;

// How long a leader that handed its office over keeps asking the new leader to remove it, and how
// often.
constexpr std::chrono::seconds kFreshLeaderWait{5};
// The retry loop in remove_member uses both values. With 200 ms between attempts and a 5 s window,
// at most about 25 requests fit, fewer when the requests themselves take time. The window is
// checked only after a refusal, so it does not cut short an attempt already under way.
constexpr std::chrono::milliseconds kFreshLeaderRetry{200};

namespace {

// Suspends the calling coroutine rather than blocking its thread. The timer lives in the coroutine
// frame, so it stays alive until the wait ends.
asio::awaitable<void> pause(std::chrono::milliseconds d) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  timer.expires_after(d);
  co_await timer.async_wait(asio::use_awaitable);
}

// The cast to unsigned would turn a negative count into a huge one, so pass only zero or positive
// waits.
Duration seconds_of(std::chrono::seconds s) {
  return Duration::from_seconds(static_cast<std::uint64_t>(s.count()));
}

using ChangeResult = ClusterRaft::WriteResult;

// Takes the handle and the change by value, so the coroutine frame owns them. The awaitable starts
// only once it is awaited, which lets the caller build it first and then race it against a timer.
asio::awaitable<ChangeResult> submit_change(ClusterRaft raft, raft::ChangeMembers change,
                                            bool retain) {
  co_return co_await raft.change_membership(std::move(change), retain);
}

}  // namespace

// ---- membership changes -------------------------------------------------------------------------

namespace {

// The two waits below race a commit or an election against a timer. They run on a strand of
// their own: the side that ends first cancels the other, and that cancellation must not meet the
// other side's own completion on another thread (a cancellation slot is not safe across threads).
asio::awaitable<void> change_membership_on_strand(const ManagerContext& context,
                                                  raft::ChangeMembers change,
                                                  std::string_view label, std::uint64_t raft_id,
                                                  bool retain) {
  using namespace asio::experimental::awaitable_operators;
  // One deadline covers all attempts together. It is set before the loop, so a retry gets only the
  // time that is left, not a fresh allowance.
  const auto deadline = std::chrono::steady_clock::now() + kChangeDeadline;
  const std::string op(label);
  for (;;) {
    const auto left = deadline - std::chrono::steady_clock::now();
    // The pause at the end of a round may have used up the rest of the time, so check before
    // submitting again.
    if (left <= std::chrono::steady_clock::duration::zero()) {
      throw MembershipError::commit_timeout(op, raft_id, seconds_of(kChangeDeadline));
    }
    asio::steady_timer timer(co_await asio::this_coro::executor);
    timer.expires_after(left);
    // The change is copied, not moved, because a round that meets InProgress has to submit the
    // same change again.
    auto submitted = submit_change(context.raft, change, retain);
    auto expiry = timer.async_wait(asio::use_awaitable);
    // The result is a variant whose index tells the winner: 0 for the submission, 1 for the timer.
    // The loser is cancelled. A timeout ends only this wait: nothing here takes back a change
    // already submitted, so callers must not read it as proof that the membership stayed the same.
    auto outcome = co_await (std::move(submitted) || std::move(expiry));
    if (outcome.index() == 1) {
      throw MembershipError::commit_timeout(op, raft_id, seconds_of(kChangeDeadline));
    }
    const ChangeResult& result = std::get<0>(outcome);
    if (result) co_return;
    const raft::ClientWriteError& error = result.error();
    if (const auto* forward = std::get_if<raft::ForwardToLeader>(&error)) {
      std::optional<std::string> leader;
      // An empty address is treated like an unknown leader, so the error never carries a blank
      // address as a hint.
      if (forward->leader_node && !forward->leader_node->addr.empty()) {
        leader = forward->leader_node->addr;
      }
      throw MembershipError::not_leader(std::move(leader));
    }
    // InProgress is the one refusal worth repeating, since it passes once the other change has
    // committed. Anything else that is not a redirect falls through to the throw below.
    if (const auto* refused = std::get_if<raft::ChangeMembershipError>(&error);
        refused && std::holds_alternative<raft::InProgress>(*refused)) {
      VORN_DEBUG(kMembershipTarget)
          .field("op", op)
          .field("raft_id", raft_id)
          .message("another configuration change is still committing; retrying");
      // This pause is not raced against the deadline. It can overrun it by about one retry
      // interval, and the check at the top of the next round then reports the timeout.
      co_await pause(kChangeRetry);
      continue;
    }
    throw MembershipError::raft(op, raft_id, raft::to_string(error));
  }
}

}  // namespace

// ---- reachability -------------------------------------------------------------------------------

std::vector<MemberHealth> member_health(const std::vector<RaftMember>& voters, std::uint64_t self,
                                        const transport::PeerLiveness& liveness,
                                        std::chrono::nanoseconds window) {
  std::vector<MemberHealth> out;
  out.reserve(voters.size());
  for (const auto& v : voters) {
    // This node counts as reachable without asking the liveness tracker; the other voters need to
    // have been active within the window.
    out.push_back(
        MemberHealth{v.raft_id, v.raft_id == self || liveness.is_active(v.raft_id, window)});
  }
  return out;
}

// Decides whether the voters left after the removal can still form a majority from those reachable
// now. The leaving member's own state does not count, so a dead voter can be removed while enough
// others are up. With three voters and one dead, removing the dead one passes (2 reachable, 2
// needed), but removing a live one is refused (1 reachable, 2 needed).
tl::expected<void, MembershipError> can_remove_member(const std::vector<MemberHealth>& health,
                                                      std::uint64_t raft_id) {
  const std::size_t n = health.size();
  std::size_t remaining = 0;
  std::size_t reachable = 0;
  for (const auto& h : health) {
    if (h.raft_id == raft_id) continue;
    ++remaining;
    if (h.reachable) ++reachable;
  }
  // A majority of the n - 1 voters that stay is (n - 1) / 2 + 1, so the reachable ones must exceed
  // base. For n = 5, base is 2 and 3 of the remaining 4 must be reachable; for n = 2, base is 0
  // and the one that stays must be reachable. The test for zero keeps the unsigned n - 1 from
  // wrapping around.
  const std::size_t base = n == 0 ? 0 : (n - 1) / 2;
  if (reachable > base) return {};
  // A sole voter gets its own error, because no other member could come back and make the removal
  // possible.
  if (remaining == 0 && n == 1) return tl::make_unexpected(MembershipError::last_manager(raft_id));
  return tl::make_unexpected(
      MembershipError::quorum_at_risk(raft_id, remaining, reachable, base + 1));
}

// ---- removal on the leader ----------------------------------------------------------------------

namespace {

// Switches the consensus timer back on when it goes out of scope, whatever ended the wait.
class TickGuard {
 public:
  explicit TickGuard(ClusterRaft raft) : raft_(std::move(raft)) { raft_.enable_tick(false); }
  ~TickGuard() { raft_.enable_tick(true); }
  // Not copyable, because the destructor of a copy would switch the timer on while the original
  // still needs it off.
  TickGuard(const TickGuard&) = delete;
  TickGuard& operator=(const TickGuard&) = delete;

 private:
  ClusterRaft raft_;
};

// The leader the metrics report once it is another than `previous`; none when the engine
// stopped first.
asio::awaitable<std::optional<raft::NodeId>> other_leader(
    raft::WatchReceiver<raft::RaftMetrics> metrics, raft::NodeId previous) {
  for (;;) {
    // Looks at the current metrics before waiting, so a leader elected before this call is not
    // missed. A moment with no leader at all does not end the loop.
    const raft::RaftMetrics m = metrics.borrow();
    if (m.current_leader && *m.current_leader != previous) co_return m.current_leader;
    const bool open = co_await metrics.changed();
    if (!open) co_return std::nullopt;
  }
}

// Every entry is marked as a voter, so a list obtained through forwarding cannot be used to tell
// voters from other members.
std::vector<RaftMember> members_of(const proto::v1::LeaveRaftResponse& response) {
  std::vector<RaftMember> out;
  out.reserve(static_cast<std::size_t>(response.members_size()));
  for (const auto& m : response.members()) {
    // The reply carries no voter flag.
    out.push_back(RaftMember{m.addr(), m.raft_id(), true, m.leader()});
  }
  return out;
}

std::string leader_hint_text(const std::optional<raft::NodeId>& id) {
  return text_or_none(id, [](raft::NodeId n) { return std::to_string(n); });
}

// Hands leadership over by switching off this node's consensus timer and waiting until the metrics
// name another leader. It returns normally once that happens and throws if kHandOverWait runs out
// first.
asio::awaitable<void> yield_leadership_on_strand(const ManagerContext& context) {
  using namespace asio::experimental::awaitable_operators;
  auto metrics = context.raft.metrics();
  // The id is this node's own, taken from its metrics. It serves as the previous leader, so
  // callers should run this only on the leader.
  const raft::NodeId previous = metrics.borrow().id;
  std::optional<raft::NodeId> now_leading;
  bool timed_out = false;
  {
    // The inner block sets how long the timer stays off: it is running again before the timeout is
    // thrown or the hand-over is logged.
    TickGuard guard(context.raft);
    asio::steady_timer timer(co_await asio::this_coro::executor);
    timer.expires_after(kHandOverWait);
    auto elected = other_leader(metrics, previous);
    auto expiry = timer.async_wait(asio::use_awaitable);
    auto outcome = co_await (std::move(elected) || std::move(expiry));
    if (outcome.index() == 1) {
      timed_out = true;
    } else {
      // Holds no id when the metrics stream closed before another leader appeared; only the
      // timer's win counts as a timeout.
      now_leading = std::get<0>(outcome);
    }
  }
  if (timed_out) throw MembershipError::hand_over_timeout(seconds_of(kHandOverWait));
  VORN_INFO(kMembershipTarget)
      .field("previous_leader", previous)
      .field("new_leader", leader_hint_text(now_leading))
      .message("leadership handed over");
}

}  // namespace

asio::awaitable<void> change_membership(const ManagerContext& context, raft::ChangeMembers change,
                                        std::string_view label, std::uint64_t raft_id,
                                        bool retain) {
  // The strand wraps the caller's executor. The inner coroutine borrows context and label, which
  // is sound because this one awaits it to the end and so keeps the caller's arguments in use
  // until then.
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  co_await await_on(
      strand, change_membership_on_strand(context, std::move(change), label, raft_id, retain));
}

asio::awaitable<void> yield_leadership(const ManagerContext& context) {
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  co_await await_on(strand, yield_leadership_on_strand(context));
}

// Finds the node by its raft id and drops its manager status through a store proposal. When no
// node carries the id there is nothing to write and it returns quietly.
asio::awaitable<void> clear_manager_status(const ManagerContext& context, std::uint64_t raft_id) {
  Shared<core::Node> holder;
  {
    // The view is confined to this block so that it is gone before the proposal suspends; holder
    // keeps the found node alive beyond it.
    const StoreView view = context.store.view();
    for (const auto& node : view.nodes()) {
      if (node->manager_status && node->manager_status->raft_id == raft_id) {
        holder = node;
        break;
      }
    }
  }
  if (!holder) co_return;
  // The edit is made on a copy, as the node object is shared with the store.
  core::Node updated = *holder;
  updated.manager_status.reset();
  std::vector<core::StoreAction> actions;
  actions.push_back(core::StoreAction::update(core::StoreObject{std::move(updated)}));
  auto proposed = co_await context.store.propose(std::move(actions));
  if (!proposed) throw MembershipError::store(proposed.error());
}

// On a follower the whole request is forwarded. On the leader it checks quorum, changes the
// membership, then cleans up liveness and the node record. A leader removing itself passes the
// same check, gives up its office and asks its successor to do the rest. The context is taken by
// value so that it lives as long as the coroutine.
asio::awaitable<std::vector<RaftMember>> remove_member(ManagerContext context,
                                                       std::uint64_t raft_id) {
  if (!context.store.metrics().is_leader) {
    co_return co_await remove_member_via_leader(std::move(context), raft_id);
  }
  const std::vector<RaftMember> members = context.store.raft_members();
  const auto member = std::find_if(members.begin(), members.end(),
                                   [raft_id](const RaftMember& m) { return m.raft_id == raft_id; });
  if (member == members.end()) {
    throw MembershipError::not_found(
        fmt::format("raft member {} is not part of this cluster's membership", raft_id));
  }
  const bool self = raft_id == context.raft_id;
  // Only voters count towards a quorum, so removing a non-voter needs no health check, and
  // non-voters are left out of the count for the others.
  if (member->voter) {
    std::vector<RaftMember> voters;
    std::copy_if(members.begin(), members.end(), std::back_inserter(voters),
                 [](const RaftMember& m) { return m.voter; });
    auto health = member_health(voters, context.raft_id, context.liveness,
                                std::chrono::nanoseconds(context.liveness_window));
    auto allowed = can_remove_member(health, raft_id);
    if (!allowed) throw allowed.error();
  }
  if (self) {
    VORN_INFO(kMembershipTarget)
        .field("raft_id", raft_id)
        .message("asked to remove the current leader; handing leadership over first");
    // Runs after the quorum check, so a removal that would be refused does not cost the cluster an
    // election.
    co_await yield_leadership(context);
    // The leader elected a moment ago may not have heard from every member yet, and then refuses
    // the removal as a risk to quorum that this node has just ruled out. It hears from them
    // within a few heartbeats: ask again for a while before giving up.
    const auto deadline = std::chrono::steady_clock::now() + kFreshLeaderWait;
    while (true) {
      // Kept outside the try block because co_await is not allowed inside a catch handler: the
      // handler only stores the error, and the logging and the wait follow after it.
      std::optional<MembershipError> refused;
      try {
        co_return co_await remove_member_via_leader(context, raft_id);
      } catch (const MembershipError& e) {
        // Only a refusal or failed call on the way to the leader is tried again. Other kinds, such
        // as no leader being known, go straight to the caller, as does the last refusal once the
        // window is over.
        if (e.kind() != MembershipError::Kind::RemovalViaLeader ||
            std::chrono::steady_clock::now() >= deadline) {
          throw;
        }
        refused = e;
      }
      VORN_DEBUG(kMembershipTarget)
          .field("raft_id", raft_id)
          .field("error", logging::display(refused->message()))
          .message("the new leader refused the removal; asking again");
      // This local timer hides the pause function of the same name within the loop body.
      asio::steady_timer pause(co_await asio::this_coro::executor);
      pause.expires_after(kFreshLeaderRetry);
      co_await pause.async_wait(asio::use_awaitable);
    }
  }
  if (member->voter) {
    raft::ChangeMembers change{raft::ChangeMembers::RemoveVoters{{raft_id}}};
    co_await change_membership(context, std::move(change), "remove voter", raft_id, false);
  } else {
    // Reads the membership again and skips the change if the member has gone since the first look.
    // The clean-up below still runs in that case.
    const auto again = context.store.raft_members();
    const bool still =
        std::ranges::any_of(again, [raft_id](const RaftMember& m) { return m.raft_id == raft_id; });
    if (still) {
      raft::ChangeMembers change{raft::ChangeMembers::RemoveNodes{{raft_id}}};
      co_await change_membership(context, std::move(change), "remove member", raft_id, false);
    }
  }
  // Reached only after the membership step succeeded. If that step throws, the liveness entry and
  // the node's manager status stay as they were.
  context.liveness.forget(raft_id);
  co_await clear_manager_status(context, raft_id);
  std::vector<RaftMember> after = context.store.raft_members();
  VORN_INFO(kMembershipTarget)
      .field("raft_id", raft_id)
      .field("members", after.size())
      .message("raft member removed");
  co_return after;
}

// ---- removal through the leader -----------------------------------------------------------------

asio::awaitable<std::vector<RaftMember>> remove_member_via_leader(ManagerContext context,
                                                                  std::uint64_t raft_id) {
  // Stays empty when no node in the local store carries this raft id; the request is then sent
  // with the raft id and an empty node id.
  std::string node_id;
  {
    const StoreView view = context.store.view();
    for (const auto& node : view.nodes()) {
      if (node->manager_status && node->manager_status->raft_id == raft_id) {
        node_id = node->id.str();
        break;
      }
    }
  }
  // Without a channel pool there is no way to reach the leader, so this fails before looking for
  // its address.
  if (!context.channels) {
    throw MembershipError::removal_via_leader("(none)", raft_id,
                                              "this node has no internal transport");
  }
  // The local store gives only the first address to try. Later ones come from the redirects in the
  // replies.
  auto leader = context.store.leader_addr();
  if (!leader) throw MembershipError::not_leader(std::nullopt);
  std::string target = std::move(*leader);
  for (std::uint64_t hops = 0;;) {
    // Tested before each call, so a limit of N allows N calls and the pass after them throws. This
    // stops two managers that point at each other from keeping the request going forever.
    if (hops == kLeaveRaftHops) {
      throw MembershipError::removal_via_leader(
          target, raft_id,
          fmt::format("every manager redirected without answering ({} hops)", kLeaveRaftHops));
    }
    ++hops;
    std::shared_ptr<grpc::Channel> channel;
    // Failures to get a channel are turned into the RemovalViaLeader kind, which lets the
    // self-removal loop in remove_member try them again.
    try {
      channel = context.channels->channel(target);
    } catch (const transport::TransportError& e) {
      throw MembershipError::removal_via_leader(target, raft_id, e.message());
    }
    proto::v1::ControlClient client(std::move(channel));
    proto::v1::LeaveRaftRequest request;
    request.set_raft_id(raft_id);
    request.set_node_id(node_id);
    auto options = proto::CallOptions::with_timeout(proto::v1::kLeaveRaftTimeout);
    auto reply = co_await client.leave_raft(request, std::move(options));
    if (reply) {
      VORN_INFO(kMembershipTarget)
          .field("raft_id", raft_id)
          .field("leader", target)
          .message("raft member removed by the leader (forwarded)");
      co_return members_of(reply->message);
    }
    // An error reply is followed only if its status names a leader address. Any other error ends
    // the forwarding with the message that came back.
    auto next = proto::leader_addr_from_status(reply.error());
    if (!next) throw MembershipError::removal_via_leader(target, raft_id, reply.error().message);
    VORN_DEBUG(kMembershipTarget)
        .field("from", target)
        .field("to", *next)
        .message("LeaveRaft redirected to the leader");
    target = std::move(*next);
  }
}

// ---- demotion -----------------------------------------------------------------------------------

asio::awaitable<void> record_worker_role(const ManagerContext& context, const core::Id& node_id) {
  Shared<core::Node> node;
  {
    const StoreView view = context.store.view();
    // Fetches the node anew, since leaving consensus may have rewritten its record in the
    // meantime. The shared handle outlives the view.
    node = view.node(node_id);
  }
  if (!node) {
    throw MembershipError::not_found(
        fmt::format("node {} disappeared while it was being demoted", node_id.str()));
  }
  // Both parts must already hold to skip the write; a worker that still carries a manager status
  // is written again. This makes a repeated demotion harmless.
  if (node->spec.role == core::NodeRole::Worker && !node->manager_status) co_return;
  core::Node updated = *node;
  updated.spec.role = core::NodeRole::Worker;
  updated.manager_status.reset();
  Proposal proposal{{core::StoreAction::update(core::StoreObject{std::move(updated)})}};
  // Goes through propose_via and not straight to the local store as clear_manager_status does: a
  // leader that demoted itself has handed its office over by this point.
  auto written = co_await propose_via(context, std::move(proposal), CallerIdentity{});
  if (!written) throw MembershipError::forward(written.error());
  VORN_INFO(kMembershipTarget)
      .field("node_id", node_id.str())
      .message("demotion phase 2: role set to worker");
}

// Leaves consensus first and changes the role second. If the removal throws, the role is untouched
// and the node is still recorded as a manager. node_id is held by reference, so the caller must
// keep it alive until the coroutine ends.
asio::awaitable<void> demote_to_worker(ManagerContext context, const core::Id& node_id) {
  std::optional<std::uint64_t> raft_id;
  {
    const StoreView view = context.store.view();
    auto node = view.node(node_id);
    if (!node) {
      throw MembershipError::not_found(fmt::format("node {} does not exist", node_id.str()));
    }
    if (node->manager_status) raft_id = node->manager_status->raft_id;
  }
  if (raft_id) {
    const auto members = context.store.raft_members();
    const std::uint64_t id = *raft_id;
    // The node record may name a raft id that is no longer a member, for example after an earlier
    // attempt stopped between the two phases. Phase 1 is then skipped, where remove_member on the
    // leader would throw not_found.
    if (std::ranges::any_of(members, [id](const RaftMember& m) { return m.raft_id == id; })) {
      VORN_INFO(kMembershipTarget)
          .field("node_id", node_id.str())
          .field("raft_id", id)
          .message("demotion phase 1: leaving consensus");
      (void)co_await remove_member(context, id);
    }
  }
  co_await record_worker_role(context, node_id);
}

}  // namespace vorn::cluster
