// The node's agent: the client side of the dispatcher session. It picks a manager (or the
// co-located dispatcher socket on a manager), runs one session at a time (agent_session),
// follows a follower's redirect to the leader, backs off with a random bounded delay between
// attempts and publishes what the manager says on a watch channel. Only cancellation ends it.
//
// The agent applies its assignments through an AssignmentSink (sink.hpp) and is generic over its
// channel source C; the task records it re-reports and the node description it sends enter
// through the small interfaces below, so this library needs nothing of the node agent or the
// daemon.
#pragma once

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <concepts>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <tl/expected.hpp>
#include <utility>
#include <vector>

#include "vorn-base/async/cancel.hpp"
#include "vorn-base/async/clock.hpp"
#include "vorn-base/async/watch.hpp"
#include "vorn-base/error.hpp"
#include "vorn-base/log/log.hpp"
#include "vorn-base/random.hpp"
#include "vorn-core/node.hpp"
#include "vorn-dispatcher/agent/agent_state.hpp"
#include "vorn-dispatcher/agent/applier.hpp"
#include "vorn-dispatcher/agent/reporter.hpp"
#include "vorn-dispatcher/agent/session_error.hpp"
#include "vorn-dispatcher/agent/sink.hpp"
#include "vorn-proto/proto/dispatcher.pb.h"

namespace grpc {
class Channel;
}

namespace vorn::dispatcher {

using namespace std::chrono_literals;

struct AgentConfig {
  std::string node_id;
  // The managers known at bring-up: the first value of the published list.
  std::vector<ManagerPeer> managers;
  // On a manager node the co-located dispatcher socket; every attempt then dials it.
  std::optional<std::string> local_socket;
  // Bounds Session (up to its first message), every Heartbeat and every UpdateTaskStatus.
  std::chrono::milliseconds rpc_timeout = 5s;
  // The status flusher's wait unless the reporter wakes it earlier.
  std::chrono::milliseconds report_delay = 100ms;
  // How often the node description is compared with the one registered.
  std::chrono::milliseconds describe_interval = 20s;
  // Most statuses in one UpdateTaskStatus (fewer when they would pass the message limit).
  std::size_t report_batch = 10'000;
};

// This node's current description: once per registration and at every description check.
class NodeDescriber {
 public:
  virtual ~NodeDescriber() = default;
  virtual core::NodeDescription describe() const = 0;
};

// The node-local task records: each task's id with its last persisted status, re-reported at
// every registration.
class PersistedTaskStatuses {
 public:
  virtual ~PersistedTaskStatuses() = default;
  // Throws vorn::Error when the records cannot be read.
  virtual boost::asio::awaitable<std::vector<StatusEntry>> list() const = 0;
};

// Dials managers: mutual TLS to an address, or the co-located socket. Either throws vorn::Error
// (its text goes into the Connect error) when no channel can be set up.
template <class C>
concept AgentChannelSource = requires(const C& source, const std::string& text) {
  { source.mtls(text) } -> std::convertible_to<std::shared_ptr<grpc::Channel>>;
  { source.local(text) } -> std::convertible_to<std::shared_ptr<grpc::Channel>>;
};

// Where one attempt goes.
struct Endpoint {
  enum class Kind { Local, Manager, Leader };
  Kind kind = Kind::Manager;
  // The socket path (Local) or the address (Leader).
  std::string target;
  // Manager only.
  ManagerPeer peer;

  static Endpoint local(std::string path) { return {Kind::Local, std::move(path), {}}; }
  static Endpoint manager(ManagerPeer peer) { return {Kind::Manager, {}, std::move(peer)}; }
  static Endpoint leader(std::string addr) { return {Kind::Leader, std::move(addr), {}}; }
  // "local socket {}", "manager {} at {}", "the leader this cluster redirected us to, at {}".
  std::string display() const;
  bool operator==(const Endpoint&) const = default;
};

// The local socket when there is one; otherwise a peer with a chance of its weight over the sum
// of the positive weights (`x` uniform in [0, 1)); none when no weight is positive.
std::optional<Endpoint> choose_endpoint(const std::optional<std::string>& local_socket,
                                        const std::vector<ManagerPeer>& managers, double x);

// The randomised, bounded delay between attempts. A session that stayed up for a heartbeat
// period resets the bound.
struct Backoff {
  static constexpr Clock::duration kCeiling = 8s;

  Clock::duration bound{0};

  // min(2 * bound + 100 ms, 8 s), saturating.
  static Clock::duration next_bound(Clock::duration bound);
  // Raises the bound and draws the delay uniformly below it.
  Clock::duration fail(const FractionSource& fraction);
  void reset() { bound = Clock::duration{0}; }
};

// The agent's time and randomness; tests inject a manual clock and fixed draws.
struct AgentTiming {
  std::shared_ptr<Clock> clock = Clock::system();
  FractionSource fraction = thread_fraction;
};

using SessionResult = tl::expected<void, SessionError>;

// What every attempt shares, whatever the sink and the channels: settings, the records, the
// reporter, the describer and the published state.
class AgentCore {
 public:
  AgentCore(AgentConfig config, std::shared_ptr<const PersistedTaskStatuses> task_db,
            std::shared_ptr<SessionReporter> reporter,
            std::shared_ptr<const NodeDescriber> describer, AgentTiming timing);

  const AgentConfig& config() const { return config_; }
  const std::shared_ptr<const PersistedTaskStatuses>& task_db() const { return task_db_; }
  const std::shared_ptr<SessionReporter>& reporter() const { return reporter_; }
  const NodeDescriber& describer() const { return *describer_; }
  const std::shared_ptr<Clock>& clock() const { return timing_.clock; }
  const FractionSource& fraction() const { return timing_.fraction; }
  // The span every event of the agent runs in.
  const logging::Span& span() const { return span_; }

  // A receiver that has seen the current value.
  AgentStateReceiver subscribe() const { return state_.subscribe(); }
  AgentState state() const { return state_.borrow(); }

  // Publishes what one session message says: the session id, a decodable node, a non-empty
  // manager list (peers with unparseable ids skipped), a root CA bundle; wakes every receiver.
  void absorb(const std::string& session_id, const pb::SessionMessage& message) const;
  // Marks the session gone (after every attempt).
  void clear_session() const;
  // Records whether the task db could be read for a re-report; true when this read failed and
  // the one before did not, so a lasting failure is logged once, not at every registration.
  bool task_db_read_failed(bool failed) const {
    const bool before = db_unreadable_.exchange(failed);
    return failed && !before;
  }

  using Attempt = std::function<boost::asio::awaitable<SessionResult>(
      const Endpoint&, Backoff&, const CancellationToken&, AssignmentApplier&)>;
  // The loop: choose, attempt, publish the end, follow a redirect, back off; until cancelled.
  boost::asio::awaitable<void> run_loop(CancellationToken token, const Attempt& attempt) const;

 private:
  AgentConfig config_;
  std::shared_ptr<const PersistedTaskStatuses> task_db_;
  std::shared_ptr<SessionReporter> reporter_;
  std::shared_ptr<const NodeDescriber> describer_;
  AgentTiming timing_;
  logging::Span span_;
  Watch<AgentState>::Sender state_;
  mutable std::atomic<bool> db_unreadable_{false};
};

// One session on a dialled channel (agent_session.hpp): success when it ended by cancellation.
boost::asio::awaitable<SessionResult> run_session(const AgentCore& agent, AssignmentSink& sink,
                                                  std::shared_ptr<grpc::Channel> channel,
                                                  Backoff& backoff, const CancellationToken& token,
                                                  AssignmentApplier& applier);

template <AgentChannelSource C>
class Agent {
 public:
  // Builds the state channel with the configured managers; no I/O.
  Agent(AgentConfig config, std::shared_ptr<AssignmentSink> sink, C channels,
        std::shared_ptr<const PersistedTaskStatuses> task_db,
        std::shared_ptr<SessionReporter> reporter, std::shared_ptr<const NodeDescriber> describer,
        AgentTiming timing = {})
      : core_(std::make_shared<AgentCore>(std::move(config), std::move(task_db),
                                          std::move(reporter), std::move(describer),
                                          std::move(timing))),
        sink_(std::move(sink)),
        channels_(std::move(channels)) {}

  AgentStateReceiver subscribe() const { return core_->subscribe(); }
  void absorb(const std::string& session_id, const pb::SessionMessage& message) const {
    core_->absorb(session_id, message);
  }

  // Runs the loop until `token` is cancelled; the agent is dropped when it returns, which
  // closes the state channel.
  static boost::asio::awaitable<void> run(Agent agent, CancellationToken token) {
    auto shared = agent.core_;
    auto sink = agent.sink_;
    const AgentCore::Attempt attempt =
        [&agent, shared, sink](
            const Endpoint& endpoint, Backoff& backoff, const CancellationToken& cancel,
            AssignmentApplier& applier) -> boost::asio::awaitable<SessionResult> {
      auto channel = agent.dial(endpoint);
      if (!channel) co_return tl::unexpected(std::move(channel.error()));
      auto session = run_session(*shared, *sink, std::move(*channel), backoff, cancel, applier);
      co_return co_await std::move(session);
    };
    auto loop = shared->run_loop(std::move(token), attempt);
    co_await std::move(loop);
  }

 private:
  tl::expected<std::shared_ptr<grpc::Channel>, SessionError> dial(const Endpoint& endpoint) const {
    VORN_INFO(kAgentTarget)
        .in(core_->span())
        .field("endpoint", endpoint.display())
        .message("connecting to a manager");
    try {
      switch (endpoint.kind) {
        case Endpoint::Kind::Local:
          return channels_.local(endpoint.target);
        case Endpoint::Kind::Leader:
          return channels_.mtls(endpoint.target);
        case Endpoint::Kind::Manager:
          return channels_.mtls(endpoint.peer.addr);
      }
    } catch (const Error& e) {
      return tl::unexpected(SessionError::connect(endpoint.display(), e.message()));
    }
    return tl::unexpected(SessionError::connect(endpoint.display(), "unknown endpoint kind"));
  }

  std::shared_ptr<AgentCore> core_;
  std::shared_ptr<AssignmentSink> sink_;
  C channels_;
};

}  // namespace vorn::dispatcher
