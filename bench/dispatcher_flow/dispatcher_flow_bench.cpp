// Task statuses up and assignments down through the dispatcher of one manager (consensus on
// disk, every log append synced; internal gRPC over mutual TLS on loopback, scripted nodes in
// this process, each with its own certificate and connection). Each figure beside an anchor from
// the same run (every connection is made before the clock starts, eight at once: the listener
// resets more than 16 handshakes at once from one address):
//   BM_StatusFlow: 50 nodes report Running for 10,000 tasks (200 each) at once:
//     statuses_per_s until every stored task shows the reported state, beside commits_per_s of
//     one writer proposing one-task transactions back to back on the same store.
//   BM_AssignmentArrival/S: S nodes with their Assignments streams open; 200 tasks committed one
//     by one, 20 ms apart, to nodes in turn: from the commit's answer to the task's arrival in its
//     node's stream, p50 and p99 of the excess over the 100 ms batching window, beside the commit
//     p99 of the same writes.
//   BM_ChurnBandwidth: 1,000 nodes with their Assignments streams open, two tasks each on one
//     network (2,000 endpoints, so that every stream holds the whole network); one task
//     replaced every 20 ms for 10 s: bytes_per_s of the messages the streams received, beside
//     loopback_bytes_per_s of one TCP connection on 127.0.0.1 carrying 2 GiB.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <future>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "vorn-cluster/testing/store_fixtures.hpp"
#include "vorn-dispatcher/codec.hpp"
#include "vorn-dispatcher/testing/dispatcher_group.hpp"
#include "vorn-dispatcher/testing/stream_reader.hpp"

namespace {

namespace asio = boost::asio;
using namespace vorn;
using namespace vorn::dispatcher;
using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;

double ms_between(SteadyClock::time_point from, SteadyClock::time_point to) {
  return std::chrono::duration<double, std::milli>(to - from).count();
}

template <typename T>
T run_one(Runtime& rt, asio::awaitable<T> work) {
  return asio::co_spawn(rt.executor(), std::move(work), asio::use_future).get();
}

template <typename T>
std::vector<T> run_each(Runtime& rt, std::vector<asio::awaitable<T>> work) {
  std::vector<std::future<T>> futures;
  for (auto& w : work) {
    futures.push_back(asio::co_spawn(rt.executor(), std::move(w), asio::use_future));
  }
  std::vector<T> out;
  for (auto& f : futures) out.push_back(f.get());
  return out;
}

struct FlowSession {
  proto::ClientStream<proto::v1::SessionMessage> stream;
  std::string session_id;
};

// Node i reports the data address 10.200.i/256.i%256, its underlay end of every network.
asio::awaitable<FlowSession> open_flow_session(std::shared_ptr<grpc::Channel> channel,
                                               std::size_t i) {
  proto::v1::DispatcherClient client(std::move(channel));
  auto opened =
      co_await client.open_session(dispatcher::testing::session_request(
                                       "bench-node", fmt::format("10.200.{}.{}", i / 256, i % 256)),
                                   30'000ms);
  if (!opened) throw Error("a session did not open: " + opened.error().to_string());
  if (!opened->first) throw Error("a session ended before its first message");
  co_return FlowSession{std::move(opened->stream), opened->first->session_id()};
}

struct FlowHost {
  // The scripted nodes do not heartbeat: their sessions are given a period that outlasts the run.
  static DispatcherSettings long_sessions() {
    DispatcherSettings settings;
    settings.heartbeat.period = std::chrono::minutes(30);
    return settings;
  }
  explicit FlowHost(std::size_t nodes)
      : group(rt, 1, long_sessions()), workers(group.add_workers(nodes)) {
    const std::string addr = group.managers().member(0).addr;
    for (auto& w : workers) channels.push_back(w.channels.channel(addr));
    dispatcher::testing::connect_channels(channels);
    std::vector<asio::awaitable<FlowSession>> opening;
    for (std::size_t i = 0; i < channels.size(); ++i) {
      opening.push_back(open_flow_session(channels[i], i));
    }
    sessions = run_each(rt, std::move(opening));
  }
  // Every node reads its Assignments stream; answers once each has had its first snapshot (or
  // two minutes passed).
  std::vector<std::future<void>> read_streams(
      std::shared_ptr<dispatcher::testing::Arrivals> arrivals,
      std::shared_ptr<dispatcher::testing::StreamTally> tally) {
    std::vector<std::future<void>> readers;
    for (std::size_t i = 0; i < sessions.size(); ++i) {
      readers.push_back(asio::co_spawn(rt.executor(),
                                       dispatcher::testing::read_assignment_stream(
                                           channels[i], sessions[i].session_id, arrivals, tally),
                                       asio::use_future));
    }
    const auto opened_by = SteadyClock::now() + 120s;
    while (tally->snapshots.load() < sessions.size() && SteadyClock::now() < opened_by) {
      std::this_thread::sleep_for(10ms);
    }
    return readers;
  }
  Runtime rt{Runtime::Options{.worker_threads = 4, .blocking_threads = 8}};
  dispatcher::testing::DispatcherGroup group;
  std::vector<dispatcher::testing::GroupWorker> workers;
  std::vector<std::shared_ptr<grpc::Channel>> channels;
  std::vector<FlowSession> sessions;
};

// ---- statuses ------------------------------------------------------------------------------

constexpr std::size_t kStatusNodes = 50;
constexpr std::size_t kTasksPerNode = 200;

asio::awaitable<bool> report_state(std::shared_ptr<grpc::Channel> channel, std::string session_id,
                                   std::vector<std::uint64_t> tasks, core::TaskState state) {
  proto::v1::DispatcherClient client(std::move(channel));
  proto::v1::UpdateTaskStatusRequest request;
  request.set_session_id(std::move(session_id));
  core::TaskStatus status;
  status.state = state;
  status.message = "bench";
  status.timestamp = Timestamp{1'765'000'000, 0};
  for (auto n : tasks)
    *request.add_updates() = encode_status(cluster::testutil::id_n(n), status).value();
  auto answer = co_await client.update_task_status(request);
  co_return answer && answer->message.refused_size() == 0;
}

// Whether tasks from..count (ids 1..count) show `state`, advancing `from` past those that do, so
// that the polling reads each task about once and holds the store's read lock briefly.
bool all_in_state(cluster::ClusterStore store, std::size_t count, core::TaskState state,
                  std::size_t& from) {
  const cluster::StoreView view = store.view();
  for (; from <= count; ++from) {
    const auto task = view.task(cluster::testutil::id_n(from));
    if (!task || task->status.state != state) return false;
  }
  return true;
}

asio::awaitable<void> commit_sequentially(cluster::ClusterStore store, std::size_t count) {
  for (std::size_t i = 0; i < count; ++i) {
    std::vector<core::StoreAction> actions;
    actions.push_back(cluster::testutil::create(cluster::testutil::make_task(900'000 + i)));
    auto done = co_await store.propose(std::move(actions));
    if (!done) throw Error("anchor commit: " + done.error().message());
  }
}

void BM_StatusFlow(benchmark::State& state) {
  FlowHost host(kStatusNodes);
  const std::size_t total = kStatusNodes * kTasksPerNode;
  std::vector<core::StoreAction> actions;
  for (std::size_t n = 1; n <= total; ++n) {
    actions.push_back(cluster::testutil::create(
        dispatcher::testing::assigned_task(n, host.workers[(n - 1) / kTasksPerNode].node_id)));
    if (actions.size() == 100) host.group.propose(std::exchange(actions, {}));
  }
  for (auto _ : state) {
    const auto started = SteadyClock::now();
    for (const core::TaskState target : {core::TaskState::Running}) {
      std::vector<asio::awaitable<bool>> reports;
      for (std::size_t i = 0; i < kStatusNodes; ++i) {
        std::vector<std::uint64_t> mine;
        for (std::size_t k = 0; k < kTasksPerNode; ++k) mine.push_back(i * kTasksPerNode + k + 1);
        reports.push_back(
            report_state(host.channels[i], host.sessions[i].session_id, mine, target));
      }
      for (bool ok : run_each(host.rt, std::move(reports))) {
        if (!ok) state.SkipWithError("a status report failed");
      }
      std::size_t from = 1;
      while (!all_in_state(host.group.store(0), total, target, from)) {
        std::this_thread::sleep_for(20ms);
      }
    }
    const double seconds = ms_between(started, SteadyClock::now()) / 1000;
    state.SetIterationTime(seconds);

    constexpr std::size_t kAnchorCommits = 300;
    const auto anchor_started = SteadyClock::now();
    run_one(host.rt, commit_sequentially(host.group.store(0), kAnchorCommits));
    const double anchor_seconds = ms_between(anchor_started, SteadyClock::now()) / 1000;
    const double statuses = static_cast<double>(total) / seconds;
    const double commits = static_cast<double>(kAnchorCommits) / anchor_seconds;
    state.counters["statuses_per_s"] = statuses;
    state.counters["commits_per_s"] = commits;
    state.counters["ratio"] = statuses / commits;
  }
}
BENCHMARK(BM_StatusFlow)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

// ---- assignments ---------------------------------------------------------------------------

asio::awaitable<void> pace(std::chrono::milliseconds d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(asio::use_awaitable);
}

struct Committed {
  std::vector<std::pair<std::string, SteadyClock::time_point>> tasks;
  std::vector<double> commit_ms;
};

asio::awaitable<Committed> commit_assignments(cluster::ClusterStore store,
                                              std::vector<core::Id> nodes, std::size_t count) {
  Committed out;
  for (std::size_t i = 0; i < count; ++i) {
    core::Task task = dispatcher::testing::assigned_task(500'000 + i, nodes[i % nodes.size()]);
    const std::string id = task.id.str();
    std::vector<core::StoreAction> actions;
    actions.push_back(cluster::testutil::create(std::move(task)));
    const auto before = SteadyClock::now();
    auto done = co_await store.propose(std::move(actions));
    const auto after = SteadyClock::now();
    if (!done) throw Error("assignment commit: " + done.error().message());
    out.tasks.emplace_back(id, after);
    out.commit_ms.push_back(ms_between(before, after));
    co_await pace(20ms);
  }
  co_return out;
}

void BM_AssignmentArrival(benchmark::State& state) {
  const auto streams = static_cast<std::size_t>(state.range(0));
  FlowHost host(streams);
  auto arrivals = std::make_shared<dispatcher::testing::Arrivals>();
  auto tally = std::make_shared<dispatcher::testing::StreamTally>();
  std::vector<std::future<void>> readers = host.read_streams(arrivals, tally);
  state.counters["snapshots"] = static_cast<double>(tally->snapshots.load());
  std::vector<core::Id> nodes;
  for (const auto& w : host.workers) nodes.push_back(w.node_id);
  constexpr std::size_t kCommits = 200;
  for (auto _ : state) {
    const Committed committed =
        run_one(host.rt, commit_assignments(host.group.store(0), nodes, kCommits));
    const auto end = SteadyClock::now() + 10s;
    while (arrivals->size() < kCommits && SteadyClock::now() < end) {
      std::this_thread::sleep_for(10ms);
    }
    std::vector<double> excess;
    for (const auto& [id, at] : committed.tasks) {
      if (const auto arrived = arrivals->at(id)) excess.push_back(ms_between(at, *arrived) - 100);
    }
    if (excess.size() != kCommits) state.SkipWithError("an assignment did not arrive");
    state.SetIterationTime(static_cast<double>(kCommits) * 0.02);
    state.counters["excess_p50_ms"] = dispatcher::testing::rank_percentile(excess, 0.5);
    state.counters["excess_p99_ms"] = dispatcher::testing::rank_percentile(excess, 0.99);
    state.counters["commit_p99_ms"] =
        dispatcher::testing::rank_percentile(committed.commit_ms, 0.99);
    state.counters["commit_p50_ms"] =
        dispatcher::testing::rank_percentile(committed.commit_ms, 0.5);
  }
  for (auto& s : host.sessions) s.stream.cancel();
  host.sessions.clear();
  // The readers end when the manager stops with the host: a node's Assignments stream lasts as
  // long as its session does on the manager, which a client's cancel of Session does not end.
}
BENCHMARK(BM_AssignmentArrival)
    ->Arg(1)
    ->Arg(100)
    ->Arg(1000)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// ---- bandwidth under churn -----------------------------------------------------------------

constexpr std::size_t kChurnStreams = 1000;
constexpr std::size_t kTasksPerStream = 2;

// Task n on node `node`, on `network` at 10.0.(n/256%256).(n%256).
core::Task endpoint_task(std::uint64_t n, const core::Id& node, const core::Id& network) {
  core::Task task = dispatcher::testing::assigned_task(n, node);
  task.status.state = core::TaskState::Running;
  task.networks = {core::NetworkAttachment{
      network, {fmt::format("10.0.{}.{}/16", (n / 256) % 256, n % 256)}, {"web"}}};
  return task;
}

// Replaces one endpoint task every 20 ms until `until`, in turn over the nodes: the old task is
// removed and a new one on the same node created, in one transaction. Answers how many.
asio::awaitable<std::size_t> churn_tasks(cluster::ClusterStore store, std::vector<core::Id> nodes,
                                         core::Id network, SteadyClock::time_point until) {
  std::size_t replaced = 0;
  for (std::uint64_t n = 0; SteadyClock::now() < until; ++n) {
    const std::size_t at = n % (nodes.size() * kTasksPerStream);
    const std::uint64_t old_id = 1 + at + (n / (nodes.size() * kTasksPerStream)) * 1'000'000;
    std::vector<core::StoreAction> actions;
    actions.push_back(
        core::StoreAction::remove(core::ObjectKind::Task, cluster::testutil::id_n(old_id)));
    actions.push_back(cluster::testutil::create(
        endpoint_task(old_id + 1'000'000, nodes[at / kTasksPerStream], network)));
    auto done = co_await store.propose(std::move(actions));
    if (!done) throw Error("churn commit: " + done.error().message());
    ++replaced;
    co_await pace(20ms);
  }
  co_return replaced;
}

constexpr std::size_t kChunk = 1 << 20;
constexpr std::size_t kTotal = std::size_t{2} << 30;

// Bytes per second one TCP connection on 127.0.0.1 carries, writer and reader in two threads.
double loopback_bytes_per_s() {
  const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
      ::listen(listener, 1) != 0 ||
      ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    throw Error("loopback anchor: cannot listen");
  }
  std::thread writer([addr] {
    const int out = ::socket(AF_INET, SOCK_STREAM, 0);
    if (::connect(out, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
      ::close(out);
      return;
    }
    const std::vector<char> chunk(kChunk, 'x');
    for (std::size_t sent = 0; sent < kTotal;) {
      const ssize_t n = ::send(out, chunk.data(), std::min(kChunk, kTotal - sent), MSG_NOSIGNAL);
      if (n <= 0) break;
      sent += static_cast<std::size_t>(n);
    }
    ::close(out);
  });
  const int in = ::accept(listener, nullptr, nullptr);
  std::vector<char> buffer(kChunk);
  std::size_t received = 0;
  const auto started = SteadyClock::now();
  for (;;) {
    const ssize_t n = ::recv(in, buffer.data(), buffer.size(), 0);
    if (n <= 0) break;
    received += static_cast<std::size_t>(n);
  }
  const double seconds = ms_between(started, SteadyClock::now()) / 1000;
  writer.join();
  ::close(in);
  ::close(listener);
  if (received != kTotal) throw Error("loopback anchor: the transfer broke off");
  return static_cast<double>(received) / seconds;
}

void BM_ChurnBandwidth(benchmark::State& state) {
  FlowHost host(kChurnStreams);
  core::Network network;
  network.id = cluster::testutil::id_n(990'000);
  network.spec.annotations.name = "churn";
  host.group.propose({cluster::testutil::create(network)});
  std::vector<core::Id> nodes;
  for (const auto& w : host.workers) nodes.push_back(w.node_id);
  std::vector<core::StoreAction> actions;
  for (std::size_t i = 0; i < kChurnStreams * kTasksPerStream; ++i) {
    actions.push_back(
        cluster::testutil::create(endpoint_task(i + 1, nodes[i / kTasksPerStream], network.id)));
    if (actions.size() == 100) host.group.propose(std::exchange(actions, {}));
  }
  auto tally = std::make_shared<dispatcher::testing::StreamTally>();
  std::vector<std::future<void>> readers = host.read_streams(nullptr, tally);
  if (tally->snapshots.load() < kChurnStreams) state.SkipWithError("a stream did not open");
  // The streams settle on the snapshots and the increments of the set-up before the window.
  std::this_thread::sleep_for(2s);
  for (auto _ : state) {
    constexpr auto kWindow = 10s;
    const std::uint64_t bytes_before = tally->bytes.load();
    const std::uint64_t messages_before = tally->messages.load();
    const auto started = SteadyClock::now();
    const std::size_t replaced =
        run_one(host.rt, churn_tasks(host.group.store(0), nodes, network.id, started + kWindow));
    const double seconds = ms_between(started, SteadyClock::now()) / 1000;
    const double bytes = static_cast<double>(tally->bytes.load() - bytes_before);
    const double messages = static_cast<double>(tally->messages.load() - messages_before);
    state.SetIterationTime(seconds);
    const double loopback = loopback_bytes_per_s();
    state.counters["replaced"] = static_cast<double>(replaced);
    state.counters["messages_per_s"] = messages / seconds;
    state.counters["bytes_per_s"] = bytes / seconds;
    state.counters["loopback_bytes_per_s"] = loopback;
    state.counters["ratio"] = bytes / seconds / loopback;
  }
  for (auto& s : host.sessions) s.stream.cancel();
  host.sessions.clear();
}
BENCHMARK(BM_ChurnBandwidth)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
