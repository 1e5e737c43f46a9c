/*
 * Carries proposals and membership changes from other components to the consensus node held in a
 * ManagerSlot. Each call takes its own copy of the slot's context, so a node installed or cleared
 * later affects only later calls. An empty slot gives an ordinary answer, no leader or false,
 * rather than an exception. Proposals then go through propose_via, which writes locally on the
 * leader and forwards otherwise.
 */
#include <memory>

#include "vorn-cluster/node/membership.hpp"
#include "vorn-cluster/transport/forward.hpp"

namespace vorn::cluster {

// On the leader the transaction goes to its store from here. The caller's identity is only
// written down for a write forwarded to another node.
boost::asio::awaitable<ForwardResult> propose_via(ManagerContext context, Proposal proposal,
                                                  CallerIdentity caller) {
  // This is a snapshot: leadership can be lost before the proposal completes, and such a failure
  // then comes back through the error branches below.
  if (!context.store.metrics().is_leader) {
    co_return co_await forward_to_leader(context, std::move(proposal), caller);
  }
  try {
    auto version = co_await context.store.propose(std::move(proposal));
    if (version) co_return *version;
    // A rejection by the store is kept apart from a failure to get the proposal through, so
    // callers can tell a refused transaction from a consensus problem.
    if (const auto* rejection = version.error().rejection()) {
      co_return tl::make_unexpected(ForwardError::rejected(*rejection));
    }
    co_return tl::make_unexpected(ForwardError::propose(version.error()));
  } catch (const cbor::EncodeError& e) {
    // Encoding failures arrive as exceptions, and this folds them into the ForwardResult that
    // callers already check.
    co_return tl::make_unexpected(ForwardError::codec(transport::CodecError(
        transport::kProposeActionsOp, "encoding", transport::kActionsLabel, e.message())));
  }
}

namespace {

// Gives the plain function SlotManagerAccess::propose an awaitable to return when it has no
// context.
boost::asio::awaitable<ForwardResult> no_leader() {
  co_return tl::make_unexpected(ForwardError::no_leader());
}

class SlotManagerAccess final : public ManagerAccess {
 public:
  explicit SlotManagerAccess(ManagerSlot slot) : slot_(std::move(slot)) {}

  // Not a coroutine of its own: it hands over propose_via's, so a write costs no frame here.
  boost::asio::awaitable<ForwardResult> propose(Proposal proposal,
                                                CallerIdentity caller) const override {
    // Runs at the call, not at the first co_await. The context then moves into propose_via's
    // frame, so the returned awaitable does not refer back to this object.
    auto context = slot_.get();
    if (!context) return no_leader();
    return propose_via(std::move(*context), std::move(proposal), std::move(caller));
  }

  bool consensus_running() const override { return slot_.get().has_value(); }

  boost::asio::awaitable<bool> demote_to_worker(core::Id node_id) const override {
    auto context = slot_.get();
    if (!context) co_return false;
    // The qualification is needed: inside the class the unqualified name finds this member, which
    // hides the free function.
    co_await cluster::demote_to_worker(std::move(*context), node_id);
    co_return true;
  }

  boost::asio::awaitable<bool> leave_consensus() const override {
    auto context = slot_.get();
    if (!context) co_return false;
    // Read before the context is given away, so the value depends neither on argument evaluation
    // order nor on what a move leaves behind.
    const std::uint64_t raft_id = context->raft_id;
    co_await remove_member(std::move(*context), raft_id);
    co_return true;
  }

 private:
  ManagerSlot slot_;
};

}  // namespace

std::shared_ptr<const ManagerAccess> manager_access(ManagerSlot slot) {
  return std::make_shared<SlotManagerAccess>(std::move(slot));
}

LeaderClient::LeaderClient(ManagerSlot slot) : access_(manager_access(std::move(slot))) {}

boost::asio::awaitable<ForwardResult> LeaderClient::propose(Proposal proposal,
                                                            CallerIdentity caller) const {
  return access_->propose(std::move(proposal), std::move(caller));
}

}  // namespace vorn::cluster
