/*
 * Changes a stored node by copying it out of a store view, running an edit on the copy and
 * proposing the result, and builds the edits that set a node's status, address and description.
 * After a sequence conflict the same edit runs again on a newly read copy, so an edit must be
 * callable repeatedly and judge the change from the node it is handed. An edit that answers false
 * ends the loop before anything is proposed.
 */
#include "vorn-dispatcher/node_update.hpp"

#include "vorn-base/log.hpp"
#include "vorn-core/store.hpp"

namespace vorn::dispatcher {

namespace {

bool is_sequence_conflict(const cluster::ProposeError& error) {
  const auto* rejection = error.rejection();
  return rejection != nullptr &&
         std::holds_alternative<cluster::ProposalRejection::SequenceConflict>(rejection->value);
}

bool is_not_found(const cluster::ProposeError& error) {
  const auto* rejection = error.rejection();
  return rejection != nullptr &&
         std::holds_alternative<cluster::ProposalRejection::NotFound>(rejection->value);
}

}  // namespace

boost::asio::awaitable<tl::expected<bool, cluster::ProposeError>> update_node(
    const cluster::ClusterStore& store, const core::Id& node_id, std::string_view what,
    const NodeEdit& edit, const Clock& clock) {
  for (int attempt = 0; attempt < kNodeUpdateAttempts; ++attempt) {
    std::optional<core::Node> copy;
    {
      // The view lives only inside this block, so it is gone before the co_await below; only the
      // copy crosses the suspension.
      const cluster::StoreView view = store.view();
      if (const auto node = view.node(node_id)) copy = *node;
    }
    if (!copy) co_return false;
    if (!edit(*copy)) co_return false;
    // Stamped only once the edit has reported a change, so a no-op neither moves updated_at nor
    // costs a proposal.
    copy->meta.updated_at = Timestamp::from_system_clock(clock.wall_now());
    std::vector<core::StoreAction> actions;
    actions.push_back(core::StoreAction::update(core::StoreObject{std::move(*copy)}));
    auto written = co_await store.propose(std::move(actions));
    if (written) co_return true;
    // The node was removed between the read and the proposal, which counts the same as not finding
    // it at the read.
    if (is_not_found(written.error())) co_return false;
    if (!is_sequence_conflict(written.error())) co_return tl::unexpected(written.error());
    VORN_DEBUG(kManagerTarget)
        .field("node_id", node_id.str())
        .field("what", what)
        .message("sequence conflict; re-reading");
  }
  VORN_WARN(kManagerTarget)
      .field("node_id", node_id.str())
      .field("what", what)
      .message("gave up after repeated sequence conflicts");
  co_return false;
}

std::string_view node_state_message(core::NodeState state) {
  switch (state) {
    case core::NodeState::Unknown:
      return "node moved to unknown state due to a leadership change in the cluster";
    case core::NodeState::Down:
      return "heartbeat failure";
    case core::NodeState::Ready:
      return "session registered";
    case core::NodeState::Disconnected:
      // Disconnected shares the text after the switch, which also answers for a value outside the
      // enumerators.
      break;
  }
  return "session invalidated";
}

NodeEdit set_node_state(core::NodeState state, std::string message) {
  return [state, message = std::move(message)](core::Node& node) {
    bool changed = false;
    if (node.status.state != state) {
      node.status.state = state;
      changed = true;
    }
    if (node.status.message != message) {
      // Copied rather than moved, because the edit may run again after a conflict and needs its
      // message intact.
      node.status.message = message;
      changed = true;
    }
    return changed;
  };
}

NodeEdit mark_ready(std::optional<core::NodeDescription> description, std::string addr) {
  return [description = std::move(description), addr = std::move(addr)](core::Node& node) {
    // The later checks can only raise this result: a node already Ready with the same message but
    // a new address still answers true.
    bool changed = set_node_state(core::NodeState::Ready,
                                  std::string(node_state_message(core::NodeState::Ready)))(node);
    if (!addr.empty() && node.status.addr != addr) {
      node.status.addr = addr;
      changed = true;
    }
    if (description && node.description != description) {
      node.description = description;
      changed = true;
    }
    return changed;
  };
}

}  // namespace vorn::dispatcher
