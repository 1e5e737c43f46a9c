// The part of this node's cluster role that other components read (ClusterCore), the requests
// the cluster supervisor handles, and the slot through which the daemon's parts reach the core
// that currently serves. Nothing here parses the consensus engine or the wire code.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <utility>
#include <variant>
#include <vector>

#include "vorn-base/async/async_queue.hpp"
#include "vorn-base/async/oneshot.hpp"
#include "vorn-cluster/manager_access.hpp"
#include "vorn-cluster/store/cluster_store.hpp"
#include "vorn-core/id.hpp"
#include "vorn-core/node.hpp"
#include "vorn-dispatcher/agent/agent_state.hpp"

namespace vorn::role {

// A manager's shared handles. The consensus node itself stays with its runtime, which stops it.
struct ManagerCore {
  cluster::ClusterStore store;
  // Proposals (applied locally on the leader, forwarded to it otherwise) and membership changes.
  std::shared_ptr<const cluster::ManagerAccess> access;
  // The agent sessions open at this node's dispatcher; unset when none is built in.
  std::function<std::size_t()> open_sessions;
};

struct ClusterCore {
  std::string node_id;
  std::string cluster_id;
  std::string advertise_addr;
  // The agent's session state; none only on a runtime built without an agent session.
  std::optional<dispatcher::AgentStateReceiver> agent_state;
  std::optional<ManagerCore> manager;
  core::NodeRole role = core::NodeRole::Manager;
  // This node's certificate names the manager role.
  bool control_available = false;
};

// The requests the cluster supervisor handles one at a time.
struct JoinRequest {
  std::vector<std::string> managers;
  std::string join_token;
  std::optional<std::string> advertise_addr;
  std::optional<std::string> listen_addr;
  core::Availability availability = core::Availability::Active;
  OneShot<tl::expected<core::Id, std::string>>::Sender reply;
};
struct LeaveRequest {
  bool force = false;
  OneShot<tl::expected<void, std::string>>::Sender reply;
};
struct RoleChangeRequest {
  std::vector<std::string> managers;
  core::NodeRole role = core::NodeRole::Worker;
};
using ControlRequest = std::variant<JoinRequest, LeaveRequest, RoleChangeRequest>;
using ControlReceiver = AsyncQueue<ControlRequest>::Receiver;

inline constexpr std::string_view kDaemonShuttingDown = "the daemon is shutting down";

// The currently published core (empty until the first publish) and the sending end of the
// supervisor's control channel (capacity 1).
class ClusterSlot {
 public:
  // The slot and the receiving end of its control channel.
  static std::pair<std::shared_ptr<ClusterSlot>, ControlReceiver> create();

  void publish(std::shared_ptr<const ClusterCore> next);
  std::shared_ptr<const ClusterCore> current() const;

  // Queues the request, waiting while the channel's one place is taken; "the daemon is shutting
  // down" when the receiving end is gone (the request and its reply sender are dropped).
  boost::asio::awaitable<tl::expected<void, std::string>> control(ControlRequest request) const;

  explicit ClusterSlot(AsyncQueue<ControlRequest>::Sender control) : control_(std::move(control)) {}

 private:
  AsyncQueue<ControlRequest>::Sender control_;
  mutable std::shared_mutex mutex_;
  std::shared_ptr<const ClusterCore> published_;
};

}  // namespace vorn::role
