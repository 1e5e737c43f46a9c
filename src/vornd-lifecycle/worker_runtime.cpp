/*
 * Starts a worker's long-running tasks and keeps its saved manager list in step with the agent
 * session. bring_up_worker runs a table of stages over one shared WorkerStart; the session stage
 * leaves a state receiver there, and the four stages after it hand that receiver to tasks of their
 * own. The tasks get the runtime's cancel token, a child of the daemon's shutdown token. What
 * others read about the node is gathered in a ClusterCore only after the stages have succeeded.
 */
#include "vornd-lifecycle/worker_runtime.hpp"

#include <fmt/format.h>

#include <array>
#include <boost/asio/this_coro.hpp>

#include "vorn-base/log/log.hpp"
#include "vorn-ca/tls.hpp"
#include "vorn-proto/health.hpp"
#include "vornd-identity/remote_renewal.hpp"
#include "vornd-lifecycle/bringup.hpp"
#include "vornd-lifecycle/role_watch.hpp"
#include "vornd-lifecycle/stages.hpp"

namespace vorn::daemon {

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

// Starts from the list on disk, so a restart that learns the same managers writes nothing. The
// comparison is by position too: the same addresses in another order are saved again.
asio::awaitable<void> persist_loop(fs::path state_dir, dispatcher::AgentStateReceiver state,
                                   CancellationToken token) {
  std::vector<std::string> last = load_managers(state_dir);
  while (true) {
    // Reads before it waits, so a state that is already there when the task starts is handled
    // without needing a change.
    const std::vector<std::string> now = dispatcher::manager_addresses(state.borrow_and_update());
    // An empty list is skipped and `last` stays as it was. With [a, b] on disk, the states [], [a,
    // b] and [a] cause one write, for [a].
    if (!now.empty() && now != last) {
      save_managers(state_dir, now);
      VORN_INFO(kClusterTarget)
          .field("managers", static_cast<std::uint64_t>(now.size()))
          .message("manager list persisted");
      last = now;
    }
    try {
      // Cancellation and a failing state channel both end the task quietly; neither is reported as
      // an error.
      if (!co_await with_cancellation(token, state.changed())) co_return;
    } catch (const boost::system::system_error&) {
      co_return;
    }
  }
}

// Once the agent learns from a manager that this node was removed from the cluster, the node
// leaves it as `swarm leave` does: one WARN, a leave request to the supervisor, then the wait
// for this runtime's end.
asio::awaitable<void> removal_watch(dispatcher::AgentStateReceiver state,
                                    std::shared_ptr<ClusterSlot> slot, std::string node_id,
                                    CancellationToken token) {
  std::string answer;
  while (true) {
    // The removal may already be in the first state read, so the check comes before the wait. The
    // answer is copied out because `now` ends with the loop pass.
    const dispatcher::AgentState now = state.borrow_and_update();
    if (now.removed) {
      answer = *now.removed;
      break;
    }
    // Ending here, before any removal was seen, sends no leave request: a plain shutdown must not
    // take the node out of the swarm.
    try {
      if (!co_await with_cancellation(token, state.changed())) co_return;
    } catch (const boost::system::system_error&) {
      co_return;
    }
  }
  VORN_WARN(kClusterTarget)
      .field("node_id", node_id)
      .field("answer", answer)
      .message("a manager answered that this node was removed from the cluster; leaving the swarm");
  // Nobody waits for the supervisor's answer: it logs the leave's outcome itself.
  auto [reply, ignored] = OneShot<tl::expected<void, std::string>>::channel();
  (void)ignored;
  try {
    // Named first (docs/conventions.md).
    ControlRequest request(LeaveRequest{true, std::move(reply)});
    auto sending = slot->control(std::move(request));
    // The send is raced against the token as well, so a supervisor that does not take the request
    // cannot hold up the end of this runtime.
    auto sent = co_await with_cancellation(token, std::move(sending));
    if (!sent) co_return;
    co_await token.cancelled();
  } catch (const boost::system::system_error&) {
  }
}

// What a worker's stages share.
struct WorkerStart {
  // The references point at bring_up_worker's arguments and locals, so this struct is usable only
  // while that coroutine runs. Tasks that live longer need values of their own.
  const Bringup& bringup;
  const ClusterOptions& config;
  asio::any_io_executor executor;
  std::shared_ptr<ca::LiveIdentity> live;
  std::string node_id;
  const std::vector<std::string>& managers;
  ClusterRuntime& runtime;
  // Filled by the stages.
  std::optional<dispatcher::AgentStateReceiver> agent_state;
};

// The overlay adopts this node's identity before the session delivers any network.
asio::awaitable<void> start_worker_overlay(WorkerStart& start) {
  co_await start_overlay(start.bringup, start.node_id, start.runtime.cancel, start.runtime.tasks);
}

// The agent session to the managers, under placeholder ids, with a health registry of its own.
asio::awaitable<void> start_worker_session(WorkerStart& start) {
  std::vector<dispatcher::ManagerPeer> peers;
  // The list holds addresses only, hence a fresh id for each peer. Blank entries are dropped: ["",
  // "a"] gives one peer, and a list of blanks starts the session with none.
  for (const auto& addr : start.managers) {
    if (addr.empty()) continue;
    peers.push_back(dispatcher::ManagerPeer{core::Id::generate(), addr, kWorkerPeerWeight});
  }
  auto health = std::make_shared<proto::health::HealthRegistry>();
  AgentSession session = start_agent(start.executor,
                                     AgentArgs{std::move(peers), std::nullopt, start.live,
                                               start.node_id, health, start.runtime.cancel},
                                     start.bringup.seams.agent);
  for (auto& handle : session.handles) start.runtime.tasks.push_back(std::move(handle));
  // Has to be set before the next stages run, since they dereference it without a check.
  start.agent_state = session.state;
  co_return;
}

// Passes a copy of the receiver and does not move it: the later stages and the published core
// still need it.
asio::awaitable<void> start_manager_list_persister(WorkerStart& start) {
  start.runtime.tasks.push_back(spawn_manager_persist(start.executor, start.config.state_dir,
                                                      *start.agent_state, start.runtime.cancel));
  co_return;
}

// The role handed over is the fixed Worker this runtime is built for, whereas the published core
// carries the role from the identity.
asio::awaitable<void> start_worker_role_watch(WorkerStart& start) {
  start.runtime.tasks.push_back(spawn_role_watch(start.executor, start.config.state_dir, start.live,
                                                 *start.agent_state, start.bringup.slot,
                                                 start.runtime.cancel, core::NodeRole::Worker));
  co_return;
}

// removal_watch takes its parameters by value, so the spawned coroutine does not depend on
// `start`, which is gone once bring_up_worker returns.
asio::awaitable<void> start_removal_watch(WorkerStart& start) {
  start.runtime.tasks.push_back(spawn<void>(
      start.executor,
      removal_watch(*start.agent_state, start.bringup.slot, start.node_id, start.runtime.cancel)));
  co_return;
}

// Certificate renewal through a manager.
asio::awaitable<void> start_remote_renewal(WorkerStart& start) {
  start.runtime.tasks.push_back(spawn_remote_renewal(start.executor, start.config.state_dir,
                                                     start.live, *start.agent_state,
                                                     start.runtime.cancel));
  co_return;
}

// In start order; the later stages read what the earlier ones left.
constexpr std::array<Stage<WorkerStart>, 6> kWorkerStages{{
    {"overlay", start_worker_overlay},
    {"agent session", start_worker_session},
    {"manager list persister", start_manager_list_persister},
    {"role watch", start_worker_role_watch},
    {"removal watch", start_removal_watch},
    {"certificate renewal", start_remote_renewal},
}};

}  // namespace

// The arguments move into the loop's own frame, so the caller need not keep them. Cancelling the
// token stops the task.
JoinHandle<void> spawn_manager_persist(asio::any_io_executor executor, fs::path state_dir,
                                       dispatcher::AgentStateReceiver state,
                                       CancellationToken token) {
  return spawn<void>(executor,
                     persist_loop(std::move(state_dir), std::move(state), std::move(token)));
}

// `bringup` is taken by reference, so the caller must keep it alive until the awaitable finishes,
// and its `config` must be set because it is dereferenced straight away.
asio::awaitable<ClusterRuntime> bring_up_worker(ca::NodeIdentity node_identity,
                                                std::vector<std::string> managers,
                                                const Bringup& bringup) {
  auto executor = co_await asio::this_coro::executor;
  const ClusterOptions& config = *bringup.config;
  // Subject, advertise text, live TLS material.
  NodeTls tls = node_tls(node_identity);
  // Refers into `tls`, which must therefore stay in scope: the cluster id and role are read from
  // it after the stages.
  const ca::PeerIdentity& subject = tls.subject;
  const std::shared_ptr<ca::LiveIdentity> live = tls.live;
  const std::string advertise = bringup.data_addr.value_or("");
  // The runtime; from here on a failure stops what was started.
  ClusterRuntime runtime;
  // Set before the stages, which copy it into their tasks. As a child token it follows a daemon
  // shutdown, while cancelling it leaves the daemon's own token alone.
  runtime.cancel = bringup.shutdown.child();
  WorkerStart context{.bringup = bringup,
                      .config = config,
                      .executor = executor,
                      .live = live,
                      .node_id = subject.node_id.str(),
                      .managers = managers,
                      .runtime = runtime,
                      .agent_state = {}};
  co_await start_stages(kWorkerStages, context, runtime);
  const std::string& node_id = context.node_id;
  VORN_INFO(kClusterTarget)
      .field("node_id", node_id)
      .field("cluster_id", subject.cluster_id)
      .field("managers", static_cast<std::uint64_t>(managers.size()))
      .message(
          "worker runtime ready: dispatcher session, executor and overlay only - no raft, no "
          "store");
  // Filled completely before it is assigned to the runtime. The receiver can be moved out of
  // `context` at this point because no further stage will read it.
  auto published = std::make_shared<ClusterCore>();
  published->node_id = node_id;
  published->cluster_id = subject.cluster_id;
  published->advertise_addr = advertise;
  published->agent_state = std::move(context.agent_state);
  published->role = subject.role;
  runtime.published = std::move(published);
  co_return runtime;
}

}  // namespace vorn::daemon
