// The node's dispatcher session as the cluster runtimes see it: the state the agent publishes
// (managers, session, this node's record, the cluster's root CA bundle), the start of the agent
// with its session watch, and the seam through which the agent enters this vornd.
//
// Until the agent is built in, the seam's default opens no session: its state channel keeps the
// initial state (the managers given at bring-up) and one WARN says so.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "vorn-base/async/cancel.hpp"
#include "vorn-base/async/task_group.hpp"
#include "vorn-ca/live.hpp"
#include "vorn-dispatcher/agent/agent_state.hpp"
#include "vornd-identity/channels.hpp"

namespace vorn::proto::health {
class HealthRegistry;
}

namespace vorn::daemon {

// What the agent is started with.
struct AgentStart {
  std::vector<dispatcher::ManagerPeer> managers;
  std::optional<std::filesystem::path> dispatcher_socket;
  std::shared_ptr<ca::LiveIdentity> live;
  MtlsChannels channels;
  std::string node_id;
  CancellationToken token;
};

struct AgentStarted {
  std::vector<JoinHandle<void>> handles;
  dispatcher::AgentStateReceiver state;
};

// The agent seam: starts the agent under `start.token`. Throws vorn::Error when the session
// cannot start.
using AgentSeam = std::function<AgentStarted(const AgentStart&)>;

struct AgentSession {
  // The session watch first, then the agent's handles.
  std::vector<JoinHandle<void>> handles;
  dispatcher::AgentStateReceiver state;
};

struct AgentArgs {
  std::vector<dispatcher::ManagerPeer> managers;
  std::optional<std::filesystem::path> dispatcher_socket;
  std::shared_ptr<ca::LiveIdentity> live;
  std::string node_id;
  std::shared_ptr<proto::health::HealthRegistry> health;
  CancellationToken token;
};

// Builds the mutual-TLS channels (their error is returned before anything starts), starts the
// agent through `seam` (its default when empty) and the session watch. Throws vorn::Error.
AgentSession start_agent(boost::asio::any_io_executor executor, AgentArgs args,
                         const AgentSeam& seam);

// Mirrors the opening and loss of the session into the registry's "dispatcher" entry and the
// log; returns when the state channel closes.
boost::asio::awaitable<void> watch_session(dispatcher::AgentStateReceiver state,
                                           std::shared_ptr<proto::health::HealthRegistry> health);

}  // namespace vorn::daemon
