// Dispatchers on three real managers (consensus on disk, internal gRPC over mutual TLS): scripted
// nodes calling with their own worker certificates, and twenty real agents whose leader is
// stopped hard under them.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <chrono>
#include <thread>

#include "vorn-base/task_group.hpp"
#include "vorn-base/testing/async_run.hpp"
#include "vorn-cluster/testing/store_fixtures.hpp"
#include "vorn-dispatcher/agent.hpp"
#include "vorn-dispatcher/codec.hpp"
#include "vorn-dispatcher/reporter.hpp"
#include "vorn-dispatcher/testing/agent_fixtures.hpp"
#include "vorn-dispatcher/testing/dispatcher_group.hpp"
#include "vorn-proto/redirect.hpp"

namespace vorn::dispatcher {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using cluster::testutil::id_n;
using testing::DispatcherGroup;
using testing::GroupWorker;
using testing::KeepingSink;
using vorn::testing::run_on;

// The desired state is Running while the status is still Assigned, so a Running status found in
// the store later must have been written after the task was created.
core::Task assigned_task(std::uint64_t n, const core::Id& node) {
  core::Task task = cluster::testutil::make_task(n);
  task.node_id = node;
  task.desired_state = core::DesiredState::Running;
  task.status.state = core::TaskState::Assigned;
  return task;
}

proto::v1::SessionRequest session_request() {
  core::NodeDescription description;
  description.hostname = "scripted";
  proto::v1::SessionRequest request;
  request.set_description(encode_description(description).value());
  return request;
}

// What a scripted node's call ended with: the code, the message and the redirect key, if any.
struct CallEnd {
  // A default CallEnd stands for success, which scripted_heartbeat relies on when it returns an
  // empty one.
  proto::StatusCode code = proto::StatusCode::kOk;
  std::string message;
  std::optional<std::string> leader;
  std::string session_id;
};

// The channel is taken by value so that it lives in the coroutine frame; a reference could dangle
// once the coroutine suspends. A failed call is returned as a value, which lets the test examine
// code, message and redirect together.
asio::awaitable<CallEnd> open_scripted_session(std::shared_ptr<grpc::Channel> channel) {
  proto::v1::DispatcherClient client(std::move(channel));
  auto opened = co_await client.open_session(session_request());
  if (!opened) {
    co_return CallEnd{opened.error().code,
                      opened.error().message,
                      proto::leader_addr_from_status(opened.error()),
                      {}};
  }
  // Just the id is kept. The rest of the opened session is destroyed when the coroutine ends, and
  // the test then shows that a heartbeat with this id is still accepted.
  co_return CallEnd{proto::StatusCode::kOk, {}, std::nullopt, opened->first->session_id()};
}

asio::awaitable<CallEnd> scripted_heartbeat(std::shared_ptr<grpc::Channel> channel,
                                            std::string session_id) {
  proto::v1::DispatcherClient client(std::move(channel));
  proto::v1::HeartbeatRequest beat;
  beat.set_session_id(std::move(session_id));
  auto answer = co_await client.heartbeat(beat);
  // The redirect key is not read here, so leader stays empty even when the call fails.
  if (!answer) co_return CallEnd{answer.error().code, answer.error().message, {}, {}};
  co_return CallEnd{};
}

TEST(DispatcherOnManagers, AdmissionOverMutualTlsRedirectsAdmitsAndRefuses) {
  Runtime rt(Runtime::Options{.worker_threads = 2, .blocking_threads = 4});
  DispatcherGroup group(rt, 3);
  const std::size_t leader = group.leader();
  // The next member in the ring, which is never the leader: with leader 2 it is (2 + 1) % 3 = 0.
  const std::size_t follower = (leader + 1) % 3;
  const std::string leader_addr = group.managers().member(leader).addr;
  const std::vector<GroupWorker> workers = group.add_workers(1);
  const GroupWorker& worker = workers.front();

  // A follower names the leader.
  const CallEnd redirected = run_on(
      rt, open_scripted_session(worker.channels.channel(group.managers().member(follower).addr)));
  EXPECT_EQ(redirected.code, proto::StatusCode::kFailedPrecondition) << redirected.message;
  // The address is read from the error status, so this checks that a client can find the leader
  // from the refusal alone.
  EXPECT_EQ(redirected.leader, leader_addr);

  // The leader admits a worker certificate.
  const CallEnd admitted = run_on(rt, open_scripted_session(worker.channels.channel(leader_addr)));
  ASSERT_EQ(admitted.code, proto::StatusCode::kOk) << admitted.message;
  EXPECT_EQ(admitted.session_id.size(), 25U);
  const CallEnd beat =
      run_on(rt, scripted_heartbeat(worker.channels.channel(leader_addr), admitted.session_id));
  EXPECT_EQ(beat.code, proto::StatusCode::kOk) << beat.message;

  // Another session id is refused with both ids.
  const std::string wrong(25, 'w');
  const CallEnd stale = run_on(rt, scripted_heartbeat(worker.channels.channel(leader_addr), wrong));
  EXPECT_EQ(stale.code, proto::StatusCode::kFailedPrecondition);
  EXPECT_EQ(stale.message,
            fmt::format("session {} is not valid for node {} (this manager holds {}): re-register "
                        "with a fresh Session",
                        wrong, worker.node_id.str(), admitted.session_id));

  // A removed node's certificate is refused.
  const GroupWorker removed = group.add_workers(1).front();
  // Edits a copy of the stored cluster object and proposes it whole as an update, which keeps its
  // other fields as they were.
  core::Cluster cluster = *group.store(leader).view().cluster();
  cluster.blacklisted_certs.emplace(removed.node_id.str(), Timestamp{4'000'000'000, 0});
  group.propose({core::StoreAction::update(core::StoreObject{std::move(cluster)})});
  const CallEnd refused = run_on(rt, open_scripted_session(removed.channels.channel(leader_addr)));
  // The code differs from the follower's FailedPrecondition, so a refused node can tell this
  // answer from a redirect.
  EXPECT_EQ(refused.code, proto::StatusCode::kPermissionDenied) << refused.message;
}

// The test's handles on one agent. Sink and reporter are shared with it, so they stay reachable
// after the agent has been moved into its task; state and handle are filled in only when the agent
// is built and spawned.
struct RunningAgent {
  std::shared_ptr<KeepingSink> sink = std::make_shared<KeepingSink>();
  std::shared_ptr<SessionReporter> reporter = SessionReporter::create();
  std::optional<AgentStateReceiver> state;
  std::optional<JoinHandle<void>> handle;
};

using GroupAgent = Agent<KeepingSink, testing::WorkerChannels>;

// Holds the vector by reference, so the caller must keep it alive until the coroutine is done.
// Entries that were never spawned are skipped.
asio::awaitable<void> join_agents(std::vector<RunningAgent>& agents) {
  for (auto& agent : agents) {
    if (agent.handle) co_await agent.handle->join();
  }
}

std::optional<std::string> session_of(const RunningAgent& agent) {
  // Dereferences state, so it may be called only after the agent has subscribed. The id is
  // returned as a copy and stays valid when the agent's state moves on.
  return agent.state->borrow().session_id;
}

// Waits until `done` holds, polling, at most `limit`.
template <class F>
bool eventually(std::chrono::milliseconds limit, F done) {
  // The condition is tested before the clock, so it runs at least once even with a zero limit, and
  // once more after the last sleep. The wait blocks the calling thread, so call it from the test
  // thread and not from a coroutine.
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(50ms);
  }
  return true;
}

TEST(DispatcherOnManagers, TwentyAgentsFollowAHardStopOfTheLeader) {
  constexpr std::size_t kAgents = 20;
  Runtime rt(Runtime::Options{.worker_threads = 4, .blocking_threads = 4});
  DispatcherGroup group(rt, 3);
  const std::vector<GroupWorker> workers = group.add_workers(kAgents);
  std::vector<core::StoreAction> tasks;
  // Agents, workers and tasks are paired by index: agent i runs as worker i and must receive task
  // 100 + i, so agent 19 gets 119. Task 200 below lies outside that range.
  for (std::size_t i = 0; i < kAgents; ++i) {
    tasks.push_back(cluster::testutil::create(assigned_task(100 + i, workers[i].node_id)));
  }
  group.propose(std::move(tasks));

  // One token for all agents, so a single cancel at the end stops them together.
  CancellationToken token;
  std::vector<RunningAgent> agents(kAgents);
  for (std::size_t i = 0; i < kAgents; ++i) {
    AgentConfig config;
    config.node_id = workers[i].node_id.str();
    // Each agent knows all the managers, since it has to find another one once the leader is gone.
    config.managers = group.peers();
    GroupAgent agent(std::move(config), agents[i].sink,
                     testing::WorkerChannels(workers[i].channels),
                     std::make_shared<testing::MemoryRecords>(), agents[i].reporter,
                     std::make_shared<testing::SettableDescriber>());
    // Has to come before the spawn below, which moves the agent away.
    agents[i].state.emplace(agent.subscribe());
    agents[i].handle.emplace(spawn<void>(rt.executor(), GroupAgent::run(std::move(agent), token)));
  }
  for (std::size_t i = 0; i < kAgents; ++i) {
    EXPECT_TRUE(agents[i].sink->wait_for(id_n(100 + i), 60s)) << "agent " << i;
  }
  std::vector<std::string> first_sessions;
  // An agent with no session at this moment records an empty string; any session it has later then
  // counts as a new one.
  for (const auto& agent : agents) first_sessions.push_back(session_of(agent).value_or(""));

  // A task committed just before the leader goes: the successor's snapshot must carry it.
  group.propose({cluster::testutil::create(assigned_task(200, workers[0].node_id))});
  const std::size_t old_leader = group.leader();
  group.stop(old_leader);
  // Statuses the agents queue while they have no leader.
  core::TaskStatus running;
  running.state = core::TaskState::Running;
  running.message = "started";
  running.timestamp = Timestamp{1'765'000'000, 0};
  // Task i is reported through agent i's own reporter, so the store check below covers all twenty
  // queues.
  for (std::size_t i = 0; i < kAgents; ++i) agents[i].reporter->enqueue(id_n(100 + i), running);

  const std::size_t new_leader = group.leader(60s);
  // Ends the test here if no other manager took over, because the checks below read the new
  // leader's store.
  ASSERT_NE(new_leader, old_leader);
  EXPECT_TRUE(eventually(30s, [&] {
    for (std::size_t i = 0; i < kAgents; ++i) {
      const auto now = session_of(agents[i]);
      // Having some session is not enough: an agent may still show the one from the stopped
      // leader, so the id must also differ from the first.
      if (!now || *now == first_sessions[i]) return false;
    }
    return true;
  })) << "every agent re-registers with the new leader within 30 s";
  EXPECT_TRUE(agents[0].sink->wait_for(id_n(200), 30s));
  EXPECT_TRUE(eventually(30s, [&] {
    // Taken anew in each poll, so that every round judges the store as it is then, with all twenty
    // tasks read from one view.
    const cluster::StoreView view = group.store(new_leader).view();
    for (std::size_t i = 0; i < kAgents; ++i) {
      const auto task = view.task(id_n(100 + i));
      if (!task || task->status.state != core::TaskState::Running) return false;
    }
    return true;
  })) << "the statuses queued without a leader are written";
  for (std::size_t i = 0; i < kAgents; ++i) {
    // A change of leader must not look like a loss of work: no agent was told to drop a task at
    // any time, and each still holds its first one.
    EXPECT_TRUE(agents[i].sink->removed().empty()) << "agent " << i;
    EXPECT_TRUE(agents[i].sink->holds(id_n(100 + i))) << "agent " << i;
  }

  // Cancel before joining, as the agents otherwise keep running and the join would wait for them.
  // Joining here also ends them before the runtime and the group are destroyed.
  token.cancel();
  run_on(rt, join_agents(agents));
}

}  // namespace
}  // namespace vorn::dispatcher
