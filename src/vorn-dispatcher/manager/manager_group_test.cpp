// Dispatchers on three real managers (consensus on disk, internal gRPC over mutual TLS): scripted
// nodes calling with their own worker certificates, and twenty real agents whose leader is
// stopped hard under them.
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>

#include "vorn-base/async/task_group.hpp"
#include "vorn-base/log/log_capture.hpp"
#include "vorn-base/testing/async_run.hpp"
#include "vorn-base/testing/eventually.hpp"
#include "vorn-base/testing/shell.hpp"
#include "vorn-cluster/testing/store_fixtures.hpp"
#include "vorn-cluster/testing/temp_dir.hpp"
#include "vorn-dispatcher/agent/agent.hpp"
#include "vorn-dispatcher/agent/reporter.hpp"
#include "vorn-dispatcher/codec.hpp"
#include "vorn-dispatcher/testing/agent_fixtures.hpp"
#include "vorn-dispatcher/testing/dispatcher_group.hpp"
#include "vorn-proto/redirect.hpp"

namespace vorn::dispatcher {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using cluster::testutil::id_n;
using testing::assigned_task;
using testing::DispatcherGroup;
using testing::GroupWorker;
using testing::KeepingSink;
using vorn::testing::run_on;

// What a scripted node's call ended with: the code, the message and the redirect key, if any.
struct CallEnd {
  proto::StatusCode code = proto::StatusCode::kOk;
  std::string message;
  std::optional<std::string> leader;
  std::string session_id;
};

asio::awaitable<CallEnd> open_scripted_session(std::shared_ptr<grpc::Channel> channel) {
  proto::v1::DispatcherClient client(std::move(channel));
  auto opened = co_await client.open_session(testing::session_request("scripted"));
  if (!opened) {
    co_return CallEnd{opened.error().code,
                      opened.error().message,
                      proto::leader_addr_from_status(opened.error()),
                      {}};
  }
  co_return CallEnd{proto::StatusCode::kOk, {}, std::nullopt, opened->first->session_id()};
}

asio::awaitable<CallEnd> scripted_heartbeat(std::shared_ptr<grpc::Channel> channel,
                                            std::string session_id) {
  proto::v1::DispatcherClient client(std::move(channel));
  proto::v1::HeartbeatRequest beat;
  beat.set_session_id(std::move(session_id));
  auto answer = co_await client.heartbeat(beat);
  if (!answer) co_return CallEnd{answer.error().code, answer.error().message, {}, {}};
  co_return CallEnd{};
}

TEST(DispatcherOnManagers, AdmissionOverMutualTlsRedirectsAdmitsAndRefuses) {
  Runtime rt(Runtime::Options{.worker_threads = 2, .blocking_threads = 4});
  DispatcherGroup group(rt, 3);
  const std::size_t leader = group.leader();
  const std::size_t follower = (leader + 1) % 3;
  const std::string leader_addr = group.managers().member(leader).addr;
  const std::vector<GroupWorker> workers = group.add_workers(1);
  const GroupWorker& worker = workers.front();

  // A follower names the leader.
  const CallEnd redirected = run_on(
      rt, open_scripted_session(worker.channels.channel(group.managers().member(follower).addr)));
  EXPECT_EQ(redirected.code, proto::StatusCode::kFailedPrecondition) << redirected.message;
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
  core::Cluster cluster = *group.store(leader).view().cluster();
  cluster.blacklisted_certs.emplace(removed.node_id.str(), Timestamp{4'000'000'000, 0});
  group.propose({core::StoreAction::update(core::StoreObject{std::move(cluster)})});
  const CallEnd refused = run_on(rt, open_scripted_session(removed.channels.channel(leader_addr)));
  EXPECT_EQ(refused.code, proto::StatusCode::kPermissionDenied) << refused.message;
}

asio::awaitable<proto::Result<proto::v1::OpenedSession>> probe_session(
    std::shared_ptr<grpc::Channel> channel) {
  proto::v1::DispatcherClient client(std::move(channel));
  co_return co_await client.open_session(testing::session_request("prober"), 5'000ms);
}

// What one prober of one surviving manager saw.
struct ProbeRecord {
  std::size_t probes = 0;
  // Calls made while the manager led without having applied an entry of its term, before and
  // after the call alike.
  std::size_t in_window = 0;
  std::vector<std::string> faults;
  std::optional<proto::v1::SessionMessage> admitted;
};

// Opens sessions on member `s` back to back until one is admitted, `stop` is set or `end`
// passes, checking each refusal against the member's own consensus status around the call.
ProbeRecord probe_successor(Runtime& rt, DispatcherGroup& group, std::size_t s,
                            std::shared_ptr<grpc::Channel> channel, std::atomic<bool>& stop,
                            std::chrono::steady_clock::time_point end) {
  ProbeRecord record;
  const std::string self = group.managers().member(s).addr;
  while (!stop && std::chrono::steady_clock::now() < end) {
    const cluster::RaftStatus before = group.store(s).metrics();
    auto opened = run_on(rt, probe_session(channel));
    const cluster::RaftStatus after = group.store(s).metrics();
    ++record.probes;
    const bool in_window = before.is_leader && after.is_leader && before.term == after.term &&
                           after.last_applied_term != after.term;
    if (opened) {
      if (in_window) record.faults.push_back("admitted by a leader that has not applied its term");
      if (!opened->first) record.faults.push_back("an admitted session sent no first message");
      record.admitted = opened->first;
      opened->stream.cancel();
      stop = true;
      break;
    }
    const proto::Status& refused = opened.error();
    if (refused.code != proto::StatusCode::kFailedPrecondition &&
        refused.code != proto::StatusCode::kUnavailable) {
      record.faults.push_back("unexpected refusal " + refused.to_string());
    }
    if (!in_window) continue;
    ++record.in_window;
    if (refused.code != proto::StatusCode::kFailedPrecondition ||
        proto::leader_addr_from_status(refused) != self) {
      record.faults.push_back("inside its window the successor answered " + refused.to_string() +
                              " instead of a redirect to itself");
    }
  }
  return record;
}

// The successor of a leader stopped right after a node change committed may lead before it has
// applied that change. Until an entry of its own term applies it must redirect to itself; the
// first session it admits must carry the change. On real consensus that window lasts a few
// milliseconds, so each survivor is probed back to back and a refusal is checked against the
// member's own status around the call; rounds (stop the leader, probe, reopen it) go on until a
// probe fell inside the window.
TEST(DispatcherOnManagers, AStoppedLeadersSuccessorAdmitsOnlyOnceItHoldsTheLastChange) {
  Runtime rt(Runtime::Options{.worker_threads = 2, .blocking_threads = 4});
  DispatcherGroup group(rt, 3);
  const GroupWorker worker = group.add_workers(1).front();
  std::vector<std::shared_ptr<grpc::Channel>> channels;
  for (std::size_t i = 0; i < 3; ++i) {
    channels.push_back(worker.channels.channel(group.managers().member(i).addr));
  }
  testing::connect_channels(channels);

  constexpr std::size_t kRounds = 10;
  std::size_t in_window = 0;
  std::size_t round = 0;
  for (; round < kRounds && in_window == 0; ++round) {
    const std::size_t old_leader = group.leader(60s);
    const std::string mark = fmt::format("round-{}", round);
    core::Node node = *group.store(old_leader).view().node(worker.node_id);
    node.spec.labels["placed"] = mark;
    group.propose({core::StoreAction::update(core::StoreObject{node})});
    group.stop(old_leader);

    std::atomic<bool> stop{false};
    const auto end = std::chrono::steady_clock::now() + 60s;
    std::vector<ProbeRecord> records(3);
    std::vector<std::thread> probers;
    for (std::size_t s = 0; s < 3; ++s) {
      if (s == old_leader) continue;
      probers.emplace_back(
          [&, s] { records[s] = probe_successor(rt, group, s, channels[s], stop, end); });
    }
    for (auto& prober : probers) prober.join();

    std::optional<proto::v1::SessionMessage> admitted;
    for (const ProbeRecord& record : records) {
      for (const std::string& fault : record.faults) ADD_FAILURE() << mark << ": " << fault;
      in_window += record.in_window;
      if (record.admitted) admitted = record.admitted;
    }
    ASSERT_TRUE(admitted) << mark << ": no successor admitted a session within 60 s";
    ASSERT_TRUE(admitted->has_node()) << mark;
    EXPECT_EQ(decode_node(admitted->node()).value().spec.labels.at("placed"), mark)
        << "the successor's first message carries the change its predecessor committed";
    group.reopen(old_leader);
  }
  std::fprintf(stderr, "%zu rounds, %zu probes inside a successor's unapplied-term window\n", round,
               in_window);
  EXPECT_GT(in_window, 0U) << "in " << kRounds
                           << " rounds no probe fell inside a successor's window";
}

// Waits until `done` holds, polling, at most `limit`.
bool eventually(std::chrono::milliseconds limit, const std::function<bool()>& done) {
  return vorn::testing::eventually(done, limit, 50ms);
}

// One UpdateTaskStatus call of the intake table: the statuses sent (task number, state, and a
// state mirror when the entry is to be unreadable) and what the manager must answer and queue.
struct IntakeEntry {
  std::uint64_t task;
  core::TaskState state;
  std::int32_t mirror = 0;
};
struct IntakeCase {
  std::string name;
  std::vector<IntakeEntry> updates;
  std::vector<std::pair<std::uint64_t, std::string>> refused;  // task, reason
  std::uint64_t accepted;
  std::uint64_t pending;
  std::size_t skipped = 0;  // DEBUG lines of an unknown task
};

proto::v1::UpdateTaskStatusRequest intake_request(const std::string& session_id,
                                                  const std::vector<IntakeEntry>& entries) {
  proto::v1::UpdateTaskStatusRequest request;
  request.set_session_id(session_id);
  for (const IntakeEntry& e : entries) {
    core::TaskStatus status;
    status.state = e.state;
    status.message = "reported over mutual TLS";
    status.timestamp = Timestamp{1'765'000'000, 0};
    pb::TaskStatusUpdate update = encode_status(id_n(e.task), status).value();
    if (e.mirror != 0) update.set_state(e.mirror);
    *request.add_updates() = std::move(update);
  }
  return request;
}

asio::awaitable<proto::Result<proto::v1::OpenedSession>> open_intake_session(
    std::shared_ptr<grpc::Channel> channel) {
  proto::v1::DispatcherClient client(std::move(channel));
  co_return co_await client.open_session(testing::session_request("intake"));
}

asio::awaitable<proto::Result<proto::Response<proto::v1::UpdateTaskStatusResponse>>> send_intake(
    std::shared_ptr<grpc::Channel> channel, proto::v1::UpdateTaskStatusRequest request) {
  proto::v1::DispatcherClient client(std::move(channel));
  co_return co_await client.update_task_status(request);
}

// Statuses a node reports over its own mutual-TLS connection: a bad entry is refused alone and
// the call succeeds; the queue keeps the later state of a task; the call that fills the queue to
// its threshold wakes the status loop, which otherwise waits an hour here.
TEST(DispatcherOnManagers, StatusIntakeOverMutualTlsRefusesOnlyTheBadEntries) {
  DispatcherSettings settings;
  settings.heartbeat.period = std::chrono::minutes(30);
  settings.status_flush_interval = std::chrono::hours(1);
  // The daemon's threshold is 10,000; every status is one synced commit, and a thousand keep the
  // writes behind the wake (and the stop's drain) to seconds.
  settings.status_force_at = 1'000;
  Runtime rt(Runtime::Options{.worker_threads = 2, .blocking_threads = 4});
  DispatcherGroup group(rt, 1, settings);
  const std::vector<GroupWorker> workers = group.add_workers(2);
  const core::Id& self = workers[0].node_id;
  const core::Id& other = workers[1].node_id;
  core::Task unplaced = assigned_task(30, self);
  unplaced.node_id.reset();
  unplaced.status.state = core::TaskState::Pending;
  group.propose({cluster::testutil::create(assigned_task(10, self)),
                 cluster::testutil::create(assigned_task(11, self)),
                 cluster::testutil::create(assigned_task(12, self)),
                 cluster::testutil::create(assigned_task(13, self)),
                 cluster::testutil::create(assigned_task(20, other)),
                 cluster::testutil::create(std::move(unplaced))});
  // The tasks that fill the queue up to its threshold.
  const std::uint64_t fill = settings.status_force_at - 4;
  std::vector<core::StoreAction> filler;
  for (std::uint64_t n = 0; n < fill; ++n) {
    filler.push_back(cluster::testutil::create(assigned_task(100'000 + n, self)));
    if (filler.size() == 200) group.propose(std::exchange(filler, {}));
  }
  if (!filler.empty()) group.propose(std::move(filler));

  const auto channel = workers[0].channels.channel(group.managers().member(0).addr);
  auto opened = run_on(rt, open_intake_session(channel));
  ASSERT_TRUE(opened && opened->first)
      << (opened ? "no first message" : opened.error().to_string());
  const std::string session_id = opened->first->session_id();

  const std::string foreign =
      fmt::format("node {} reported status for task {}, which is assigned to {}", self.str(),
                  id_n(20).str(), other.str());
  const std::string nowhere =
      fmt::format("node {} reported status for task {}, which is assigned to no node", self.str(),
                  id_n(30).str());
  using core::TaskState;
  const std::vector<IntakeCase> cases{
      {"an empty request", {}, {}, 0, 0},
      {"two updates of one task", {{10, TaskState::Running}, {10, TaskState::Preparing}}, {}, 1, 1},
      {"the third of four names another node's task",
       {{11, TaskState::Accepted},
        {12, TaskState::Accepted},
        {20, TaskState::Running},
        {13, TaskState::Accepted}},
       {{20, foreign}},
       3,
       4},
      {"a task on no node", {{30, TaskState::Accepted}}, {{30, nowhere}}, 0, 4},
      {"an unknown task", {{77, TaskState::Accepted}}, {}, 0, 4, 1},
      {"an unreadable state mirror",
       {{11, TaskState::Running, 33}},
       {{11, "TaskState: value 33 is not a legal TaskState on this build"}},
       0,
       4},
  };
  logging::ScopedCapture capture("debug");
  for (const IntakeCase& c : cases) {
    capture.clear();
    auto answer = run_on(rt, send_intake(channel, intake_request(session_id, c.updates)));
    ASSERT_TRUE(answer) << c.name << ": " << answer.error().to_string();
    std::vector<std::pair<std::uint64_t, std::string>> refused;
    for (const auto& r : answer->message.refused()) {
      std::uint64_t n = 0;
      for (const std::uint64_t candidate : {10, 11, 12, 13, 20, 30, 77}) {
        if (r.task_id() == id_n(candidate).str()) n = candidate;
      }
      refused.emplace_back(n, r.reason());
    }
    EXPECT_EQ(refused, c.refused) << c.name;
    EXPECT_EQ(capture.count({.level = logging::Level::debug,
                             .message = "task status batch queued",
                             .fields = {{"accepted", std::to_string(c.accepted)},
                                        {"pending", std::to_string(c.pending)}}}),
              1U)
        << c.name;
    EXPECT_EQ(capture.count({.message = "status for an unknown task; skipped",
                             .fields = {{"task_id", id_n(77).str()}}}),
              c.skipped)
        << c.name;
  }

  // One short of the threshold nothing is written; the call that reaches it wakes the loop.
  std::vector<IntakeEntry> rest;
  for (std::uint64_t n = 0; n < fill; ++n) rest.push_back({100'000 + n, TaskState::Running});
  const IntakeEntry last = rest.back();
  rest.pop_back();
  capture.clear();
  ASSERT_TRUE(run_on(rt, send_intake(channel, intake_request(session_id, rest))));
  EXPECT_EQ(capture.count({.message = "task status batch queued",
                           .fields = {{"pending", std::to_string(settings.status_force_at - 1)}}}),
            1U);
  EXPECT_EQ(group.store(0).view().task(id_n(10))->status.state, TaskState::Assigned);
  ASSERT_TRUE(run_on(rt, send_intake(channel, intake_request(session_id, {last}))));
  const auto state_of = [&](std::uint64_t n) {
    return group.store(0).view().task(id_n(n))->status.state;
  };
  EXPECT_TRUE(eventually(120s, [&] { return state_of(last.task) == TaskState::Running; }))
      << "the threshold wakes the status loop long before its hour";
  EXPECT_TRUE(eventually(120s, [&] {
    for (std::uint64_t n = 0; n < fill; ++n) {
      if (state_of(100'000 + n) != TaskState::Running) return false;
    }
    return true;
  }));
  EXPECT_EQ(state_of(10), TaskState::Running) << "the later state of the two was kept";
  for (const std::uint64_t n : {11, 12, 13}) EXPECT_EQ(state_of(n), TaskState::Accepted) << n;
  EXPECT_EQ(state_of(20), TaskState::Assigned);
  EXPECT_EQ(state_of(30), TaskState::Pending);
  opened->stream.cancel();
}

// Runs a command line (test-made paths only) and answers its standard output and exit status.
std::pair<int, std::string> run_node_script(const std::string& command) {
  vorn::testing::ShellRun ran = vorn::testing::run_shell(command);
  if (ran.status == -1) return {-1, "cannot run " + command};
  return {ran.status, std::move(ran.out)};
}

void write_pem(const fs::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

TEST(DispatcherOnManagers, AnIndependentGrpcioNodeRegistersBeatsReportsAndReadsItsSnapshot) {
  const auto probe = run_node_script("/usr/bin/python3 -c 'import grpc, cbor2' 2>&1");
  ASSERT_EQ(probe.first, 0) << "python3-grpcio and python3-cbor2 (scripts/install-deps): "
                            << probe.second;
  Runtime rt(Runtime::Options{.worker_threads = 2, .blocking_threads = 4});
  DispatcherGroup group(rt, 1);
  const std::vector<GroupWorker> workers = group.add_workers(2);
  group.propose({cluster::testutil::create(assigned_task(10, workers[0].node_id)),
                 cluster::testutil::create(assigned_task(11, workers[1].node_id))});

  cluster::testutil::TempDir dir;
  const fs::path src = fs::path(VORN_DISPATCHER_TESTDATA).parent_path().parent_path();
  const auto generated = run_node_script(fmt::format(
      "/usr/bin/protoc --proto_path={0} --python_out={1} {0}/vorn-proto/proto/common.proto "
      "{0}/vorn-proto/proto/dispatcher.proto 2>&1",
      src.string(), dir.path().string()));
  ASSERT_EQ(generated.first, 0) << generated.second;
  write_pem(dir.path() / "root.pem", workers[0].identity.ca_pem);
  write_pem(dir.path() / "node.pem", workers[0].identity.cert_pem);
  write_pem(dir.path() / "node.key", workers[0].identity.key_pem);
  const std::string d = dir.path().string();
  const auto [status, out] = run_node_script(fmt::format(
      "/usr/bin/python3 {}/grpc_node.py {} {}/root.pem {}/node.pem {}/node.key {} {} {} "
      "2>{}/client.log",
      VORN_DISPATCHER_TESTDATA, d, d, d, d, group.managers().member(0).addr, id_n(10).str(),
      id_n(11).str(), d));
  EXPECT_EQ(status, 0) << out;
  EXPECT_EQ(out, fmt::format("session id of 25 characters\n"
                             "node payload present\n"
                             "managers weight=10\n"
                             "heartbeat 1 period in [4.5, 5.5)\n"
                             "heartbeat 2 period in [4.5, 5.5)\n"
                             "heartbeat 3 period in [4.5, 5.5)\n"
                             "wrong session id: FAILED_PRECONDITION session {} is not valid for "
                             "node {} (this manager holds <session>): re-register with a fresh "
                             "Session\n"
                             "status update answered OK, refused: {}\n"
                             "assignments open with type 1 holding tasks {}\n",
                             std::string(25, 'w'), workers[0].node_id.str(), id_n(11).str(),
                             id_n(10).str()));
  EXPECT_TRUE(eventually(10s, [&] {
    const auto task = group.store(0).view().task(id_n(10));
    return task && task->status.state == core::TaskState::Running &&
           task->status.message == "started by python";
  })) << "the python node's own status is written";
}

struct RunningAgent {
  std::shared_ptr<KeepingSink> sink = std::make_shared<KeepingSink>();
  std::shared_ptr<SessionReporter> reporter = SessionReporter::create();
  std::optional<AgentStateReceiver> state;
  std::optional<JoinHandle<void>> handle;
};

using GroupAgent = Agent<testing::WorkerChannels>;

asio::awaitable<void> join_agents(std::vector<RunningAgent>& agents) {
  for (auto& agent : agents) {
    if (agent.handle) co_await agent.handle->join();
  }
}

std::optional<std::string> session_of(const RunningAgent& agent) {
  return agent.state->borrow().session_id;
}

TEST(DispatcherOnManagers, TwentyAgentsFollowAHardStopOfTheLeader) {
  constexpr std::size_t kAgents = 20;
  Runtime rt(Runtime::Options{.worker_threads = 4, .blocking_threads = 4});
  DispatcherGroup group(rt, 3);
  const std::vector<GroupWorker> workers = group.add_workers(kAgents);
  std::vector<core::StoreAction> tasks;
  for (std::size_t i = 0; i < kAgents; ++i) {
    tasks.push_back(cluster::testutil::create(assigned_task(100 + i, workers[i].node_id)));
  }
  group.propose(std::move(tasks));

  CancellationToken token;
  std::vector<RunningAgent> agents(kAgents);
  for (std::size_t i = 0; i < kAgents; ++i) {
    AgentConfig config;
    config.node_id = workers[i].node_id.str();
    config.managers = group.peers();
    GroupAgent agent(std::move(config), agents[i].sink,
                     testing::WorkerChannels(workers[i].channels),
                     std::make_shared<testing::MemoryRecords>(), agents[i].reporter,
                     std::make_shared<testing::SettableDescriber>());
    agents[i].state.emplace(agent.subscribe());
    agents[i].handle.emplace(spawn<void>(rt.executor(), GroupAgent::run(std::move(agent), token)));
  }
  for (std::size_t i = 0; i < kAgents; ++i) {
    EXPECT_TRUE(agents[i].sink->wait_for(id_n(100 + i), 60s)) << "agent " << i;
  }
  std::vector<std::string> first_sessions;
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
  for (std::size_t i = 0; i < kAgents; ++i) agents[i].reporter->enqueue(id_n(100 + i), running);

  const std::size_t new_leader = group.leader(60s);
  ASSERT_NE(new_leader, old_leader);
  // By the time the new leader is known most agents' back-off bounds are at their 8 s ceiling;
  // a third of their draws name the stopped manager and a follower's redirect costs one more
  // back-off, so one agent in a few hundred needs more than 30 s. 60 s leaves no such tail.
  EXPECT_TRUE(eventually(60s, [&] {
    for (std::size_t i = 0; i < kAgents; ++i) {
      const auto now = session_of(agents[i]);
      if (!now || *now == first_sessions[i]) return false;
    }
    return true;
  })) << "every agent re-registers with the new leader within 60 s";
  EXPECT_TRUE(agents[0].sink->wait_for(id_n(200), 30s));
  EXPECT_TRUE(eventually(30s, [&] {
    const cluster::StoreView view = group.store(new_leader).view();
    for (std::size_t i = 0; i < kAgents; ++i) {
      const auto task = view.task(id_n(100 + i));
      if (!task || task->status.state != core::TaskState::Running) return false;
    }
    return true;
  })) << "the statuses queued without a leader are written";
  for (std::size_t i = 0; i < kAgents; ++i) {
    EXPECT_TRUE(agents[i].sink->removed().empty()) << "agent " << i;
    EXPECT_TRUE(agents[i].sink->holds(id_n(100 + i))) << "agent " << i;
  }

  token.cancel();
  run_on(rt, join_agents(agents));
}

}  // namespace
}  // namespace vorn::dispatcher
