// Node sessions on one manager (consensus on disk, every log append synced; internal gRPC over
// mutual TLS on loopback), opened at once by N scripted nodes, each with its own worker
// certificate and its own connection. The nodes run in fleet processes of their own (node_fleet),
// at most 2,500 each, so this process holds only the manager's ends of the connections. Each
// figure beside an anchor from the same run:
//   registration_ms          N Sessions opened at once until every first message arrived
//                            (registration_transactions: the node writes they took);
//   commits_ms               N one-node transactions proposed at once until all committed;
//   cpu_ms_per_1000_sessions the manager's CPU over 5 s of N open sessions (each heartbeating at
//                            its dictated 5 s period since its first message), per 1,000 sessions;
//   rss_kib_per_session      resident memory the open sessions added to the manager, per session;
//   node_*                   the same for the fleets that hold the nodes' ends;
//   echo_*                   the same for N idle streams of a bare echo service served on the same
//                            listener in place of the dispatcher (one message, then open);
//   paced_heartbeats_per_s   heartbeats answered per second with a 50 ms period, every node
//                            beating at it since its first message (a node three periods late is
//                            marked down: where the manager cannot answer N / 50 ms this falls);
//   heartbeats_per_s         N nodes calling back to back, on a manager dictating its default
//                            period (so that no node is late: with 50 ms, one the manager
//                            answers less often than every 150 ms is refused from then on);
//   echo_calls_per_s         unary calls of the bare echo service at the same concurrency.
// BM_AgentStorm/N runs N real agents in the fleets instead (counting sinks, one task each):
// storm_ms until every sink holds its task, agent_cpu_ms_per_1000 and agent_rss_kib_per_session
// of the fleets over 5 s (beside the scripted nodes' node_* figures), restart_ms from a hard stop
// and reopening of the manager until every agent is registered again with a new snapshot
// applied (storm_transactions and restart_transactions: the node writes of each), and
// commit_to_sink p50/p99 of 200 tasks committed one after the other at least 20 ms
// apart, beside commit_to_stream p50/p99: each of those transactions also assigns a task to one
// more node, a scripted one in the first fleet reading its Assignments stream.
// The manager process holds three descriptors per node (the connection and the TLS listener's
// socket pair to gRPC): 10,000 nodes need about 30,500 open files there, and where its hard limit
// is lower (20,000 on the shared build machine) those runs stop at once with that reason; 6,000
// is the largest storm that fits 20,000.
// Every node's connection (its TLS handshake) is made before the clock starts, at most twelve at
// once over all fleets. All of these nodes dial from 127.0.0.1, so the manager's listener allows
// one address as many handshakes at once as it allows in all (256), where its default is 16. The
// echo streams are measured after the dispatcher's sessions closed, so the allocator may reuse
// memory they freed: the echo RSS figure is a lower bound.
#include <benchmark/benchmark.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "node_fleet.hpp"
#include "vorn-cluster/testing/store_fixtures.hpp"
#include "vorn-cluster/testing/temp_dir.hpp"
#include "vorn-dispatcher/testing/dispatcher_group.hpp"
#include "vorn-dispatcher/testing/stream_reader.hpp"
#include "vorn-proto/reply_queue.hpp"

namespace {

namespace asio = boost::asio;
using namespace vorn;
using namespace vorn::dispatcher;
using namespace vorn::bench::sessions;
using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;

// Nodes one fleet process drives at most.
constexpr std::size_t kNodesPerFleet = 2'500;
// The manager process's descriptors per node: the connection's socket and the socket pair the
// TLS listener hands to gRPC; and what it holds besides its nodes, with room to spare.
constexpr std::size_t kManagerFdsPerNode = 3;
constexpr std::size_t kManagerFdsBesides = 500;

// Throws when `nodes` connections do not fit the manager process's open files (its soft limit
// raised to the hard one first): better a clear refusal than a storm stuck half connected.
void require_descriptors(std::size_t nodes) {
  const std::uint64_t limit = raise_open_files_limit();
  const std::size_t need = kManagerFdsPerNode * nodes + kManagerFdsBesides;
  if (need > limit) {
    throw std::runtime_error(fmt::format(
        "{} nodes need about {} open files in the manager process and its hard limit is {}", nodes,
        need, limit));
  }
}

// A progress line on standard error: the agent storm's phases can each take minutes.
void phase(const std::string& what) {
  std::fprintf(stderr, "session bench: %s\n", what.c_str());
  std::fflush(stderr);
}

double ms_since(SteadyClock::time_point from) {
  return std::chrono::duration<double, std::milli>(SteadyClock::now() - from).count();
}

void run_all_void(Runtime& rt, std::vector<asio::awaitable<void>> work) {
  std::vector<std::future<void>> futures;
  for (auto& w : work)
    futures.push_back(asio::co_spawn(rt.executor(), std::move(w), asio::use_future));
  for (auto& f : futures) f.get();
}

// A bare echo of the Dispatcher service: Session sends one message and stays open until
// close_all; Heartbeat answers at once.
class EchoDispatcher final : public proto::v1::Dispatcher {
 public:
  asio::awaitable<proto::StreamReply<proto::v1::SessionMessage>> session(
      proto::Request<proto::v1::SessionRequest>) override {
    auto [sender, stream] = proto::make_reply_queue<proto::v1::SessionMessage>();
    proto::v1::SessionMessage first;
    first.set_session_id(std::string(25, 'e'));
    co_await sender.send(proto::Result<proto::v1::SessionMessage>(std::move(first)));
    {
      const std::lock_guard lock(mutex_);
      open_.push_back(std::move(sender));
    }
    co_return proto::StreamResponse<proto::v1::SessionMessage>{std::move(stream), {}};
  }
  asio::awaitable<proto::Reply<proto::v1::HeartbeatResponse>> heartbeat(
      proto::Request<proto::v1::HeartbeatRequest>) override {
    co_return proto::Response<proto::v1::HeartbeatResponse>{proto::v1::HeartbeatResponse{}, {}};
  }
  asio::awaitable<proto::Reply<proto::v1::UpdateTaskStatusResponse>> update_task_status(
      proto::Request<proto::v1::UpdateTaskStatusRequest>) override {
    co_return tl::unexpected(proto::Status(proto::StatusCode::kUnimplemented, "echo"));
  }
  asio::awaitable<proto::StreamReply<proto::v1::AssignmentsMessage>> assignments(
      proto::Request<proto::v1::AssignmentsRequest>) override {
    co_return tl::unexpected(proto::Status(proto::StatusCode::kUnimplemented, "echo"));
  }
  void close_all() {
    const std::lock_guard lock(mutex_);
    open_.clear();
  }

 private:
  std::mutex mutex_;
  std::vector<proto::QueueSender<proto::Result<proto::v1::SessionMessage>>> open_;
};

asio::awaitable<void> commit_one(cluster::ClusterStore store) {
  core::Node node;
  node.id = core::Id::generate();
  node.spec.role = core::NodeRole::Worker;
  std::vector<core::StoreAction> actions;
  actions.push_back(core::StoreAction::create(core::StoreObject{std::move(node)}));
  auto done = co_await store.propose(std::move(actions));
  if (!done) throw Error("anchor commit: " + done.error().message());
}

// Every node of the bench dials from 127.0.0.1, where the nodes of a cluster come each from an
// address of its own: the listener's handshakes per address get its whole limit, so that a
// reconnection storm meets the limit a real one meets.
ca::TlsListenerLimits one_address_limits() {
  ca::TlsListenerLimits limits;
  limits.max_handshakes_per_address = limits.max_handshakes;
  return limits;
}

// The manager with N worker identities (and, when asked, one more for the watcher), and the
// fleets that drive them, connected.
struct Host {
  explicit Host(std::size_t n, DispatcherSettings settings = {}, bool with_watcher = false)
      : checked((require_descriptors(n + (with_watcher ? 1 : 0)), true)),
        group(rt, 1, settings, one_address_limits()),
        workers(group.add_workers(n)) {
    if (with_watcher) watcher.emplace(group.add_workers(1).front());
    FleetPlan plan;
    plan.manager_addr = group.managers().member(0).addr;
    plan.peers = group.peers();
    for (std::size_t i = 0; i < workers.size(); ++i) {
      plan.nodes.push_back(FleetNode{i, workers[i].node_id, workers[i].identity});
    }
    if (watcher) plan.watcher = FleetNode{n, watcher->node_id, watcher->identity};
    fleets.emplace(plan, kNodesPerFleet, dir.path());
    const std::size_t at_once = std::max<std::size_t>(2, 12 / fleets->size());
    fleets->ask_all("connect " + std::to_string(at_once), 900s);
    manager_fds = open_descriptors();
  }
  // The fleets go before the manager: their nodes' ends close first.
  ~Host() { fleets.reset(); }

  // Opens every node's session at once; answers the registration time (until the last first
  // message arrived).
  double open_all(benchmark::State& state, bool keep_alive) {
    const auto started = SteadyClock::now();
    const auto answers = fleets->ask_all(keep_alive ? "open 1" : "open 0", 600s);
    if (static_cast<std::size_t>(sum_of(answers, 0)) != workers.size()) {
      state.SkipWithError("a session did not open");
    }
    return ms_between(started, max_of(answers, 1));
  }
  // Transactions the manager's dispatcher proposed for node changes so far.
  std::uint64_t node_transactions() const {
    const auto& dispatcher = group.dispatcher(0);
    return dispatcher ? dispatcher->inner().node_writes.proposals() : 0;
  }
  // The fleets' CPU seconds and resident KiB, summed.
  std::pair<double, double> fleet_usage() {
    const auto answers = fleets->ask_all("usage", 60s);
    return {sum_of(answers, 0), sum_of(answers, 1)};
  }

  bool checked;
  Runtime rt{Runtime::Options{.worker_threads = 4, .blocking_threads = 8}};
  cluster::testutil::TempDir dir;
  dispatcher::testing::DispatcherGroup group;
  std::vector<dispatcher::testing::GroupWorker> workers;
  std::optional<dispatcher::testing::GroupWorker> watcher;
  std::optional<Fleets> fleets;
  std::size_t manager_fds = 0;
};

// 1,000 nodes, the most that fit 20,000 open files in the manager, and 10,000; one run each.
void storm_sizes(benchmark::internal::Benchmark* b) {
  b->Arg(1000)->Arg(6000)->Arg(10000)->Iterations(1)->UseManualTime()->Unit(
      benchmark::kMillisecond);
}

void BM_SessionStorm(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  try {
    Host host(n);
    state.counters["manager_fds"] = static_cast<double>(host.manager_fds);
    for (auto _ : state) {
      // Registration storm against N concurrent one-node commits.
      const double rss_before = process_rss_kib();
      const auto nodes_before = host.fleet_usage();
      const std::uint64_t writes_before = host.node_transactions();
      const double registration = host.open_all(state, /*keep_alive=*/true);
      const std::uint64_t registration_writes = host.node_transactions() - writes_before;
      state.SetIterationTime(registration / 1000);
      auto started = SteadyClock::now();
      {
        std::vector<asio::awaitable<void>> commits;
        for (std::size_t i = 0; i < n; ++i) commits.push_back(commit_one(host.group.store(0)));
        run_all_void(host.rt, std::move(commits));
      }
      const double commits = ms_since(started);

      // N sessions open for 5 s, heartbeating at their period (as each has since its first
      // message: a session silent for three periods is marked down).
      const double rss_open = process_rss_kib();
      const auto nodes_open = host.fleet_usage();
      const double cpu = process_cpu_seconds();
      host.fleets->ask_all("beat 5000 1 1", 120s);
      const double session_cpu = process_cpu_seconds() - cpu;
      const double node_cpu = host.fleet_usage().first - nodes_open.first;
      host.fleets->ask_all("close", 120s);
      std::this_thread::sleep_for(1s);

      // The same with N idle echo streams on the same listener.
      auto echo = std::make_shared<EchoDispatcher>();
      host.group.serve_instead(0, echo);
      const double rss_echo_before = process_rss_kib();
      host.open_all(state, /*keep_alive=*/false);
      const double rss_echo_open = process_rss_kib();
      const double echo_started = process_cpu_seconds();
      std::this_thread::sleep_for(5s);
      const double echo_cpu = process_cpu_seconds() - echo_started;
      host.fleets->ask_all("close", 120s);
      echo->close_all();
      host.group.serve_dispatcher(0);

      const double thousands = static_cast<double>(n) / 1000.0;
      state.counters["registration_ms"] = registration;
      state.counters["commits_ms"] = commits;
      state.counters["registration_ratio"] = registration / commits;
      state.counters["registration_transactions"] = static_cast<double>(registration_writes);
      state.counters["cpu_ms_per_1000_sessions"] = session_cpu * 1000 / thousands;
      state.counters["echo_cpu_ms_per_1000_streams"] = echo_cpu * 1000 / thousands;
      state.counters["rss_kib_per_session"] = (rss_open - rss_before) / static_cast<double>(n);
      state.counters["echo_rss_kib_per_stream"] =
          (rss_echo_open - rss_echo_before) / static_cast<double>(n);
      state.counters["node_cpu_ms_per_1000_sessions"] = node_cpu * 1000 / thousands;
      state.counters["node_rss_kib_per_session"] =
          (nodes_open.second - nodes_before.second) / static_cast<double>(n);
    }
  } catch (const std::exception& e) {
    state.SkipWithError(e.what());
  }
}
BENCHMARK(BM_SessionStorm)->Apply(storm_sizes);

void BM_Heartbeats(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  constexpr auto kWindow = 3s;
  const std::string window = std::to_string(std::chrono::milliseconds(kWindow).count());
  const double seconds = std::chrono::duration<double>(kWindow).count();
  try {
    for (auto _ : state) {
      double closed = 0;
      double echoed = 0;
      {
        // Back to back on a manager dictating its default period: a node that waits longer than
        // a 50 ms period allows would be marked down and then refused, which counts no
        // heartbeat, where these nodes are to show what the manager answers.
        Host host(n);
        host.open_all(state, /*keep_alive=*/false);
        closed = sum_of(host.fleets->ask_all("beat " + window + " 0 1", 120s), 0);
        host.fleets->ask_all("close", 120s);
        auto echo = std::make_shared<EchoDispatcher>();
        host.group.serve_instead(0, echo);
        echoed = sum_of(host.fleets->ask_all("beat " + window + " 0 0", 120s), 0);
        host.group.serve_dispatcher(0);
      }
      DispatcherSettings settings;
      settings.heartbeat.period = 50ms;
      settings.heartbeat.jitter = 0ms;
      Host host(n, settings);
      host.open_all(state, /*keep_alive=*/true);
      const double paced = sum_of(host.fleets->ask_all("beat " + window + " 1 1", 120s), 0);
      host.fleets->ask_all("close", 120s);
      state.SetIterationTime(seconds);
      state.counters["paced_heartbeats_per_s"] = paced / seconds;
      state.counters["offered_per_s"] = static_cast<double>(n) * 20;
      state.counters["heartbeats_per_s"] = closed / seconds;
      state.counters["echo_calls_per_s"] = echoed / seconds;
      state.counters["heartbeat_ratio"] = closed / echoed;
    }
  } catch (const std::exception& e) {
    state.SkipWithError(e.what());
  }
}
BENCHMARK(BM_Heartbeats)->Apply(storm_sizes);

// The first task number of the commit-to-sink tasks, and of the watcher's tasks.
constexpr std::uint64_t kSinkTasks = 700'000;
constexpr std::uint64_t kStreamTasks = 800'000;
constexpr std::size_t kTimedCommits = 200;

void BM_AgentStorm(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  try {
    Host host(n, {}, /*with_watcher=*/true);
    std::vector<core::StoreAction> actions;
    for (std::size_t i = 0; i < n; ++i) {
      actions.push_back(cluster::testutil::create(
          dispatcher::testing::assigned_task(i + 1, host.workers[i].node_id)));
      if (actions.size() == 100) host.group.propose(std::exchange(actions, {}));
    }
    if (!actions.empty()) host.group.propose(std::move(actions));
    Fleets& fleets = *host.fleets;
    for (auto _ : state) {
      const auto before = host.fleet_usage();
      const auto started = SteadyClock::now();
      phase(fmt::format("{} agents starting", n));
      const std::uint64_t writes_before = host.node_transactions();
      const double storm = ms_between(started, max_of(fleets.ask_all("agents 900", 960s), 0));
      const std::uint64_t storm_writes = host.node_transactions() - writes_before;
      phase(fmt::format("every sink holds its task after {:.0f} ms", storm));
      state.SetIterationTime(storm / 1000);
      const auto open = host.fleet_usage();
      std::this_thread::sleep_for(5s);
      const double agent_cpu = host.fleet_usage().first - open.first;

      // Commit to sink, and in the same transactions commit to the watcher's stream.
      fleets.ask(0, "watch 60", 90s);
      phase("the watcher's snapshot arrived; committing");
      std::vector<SteadyClock::time_point> committed;
      for (std::size_t k = 0; k < kTimedCommits; ++k) {
        std::vector<core::StoreAction> both;
        both.push_back(cluster::testutil::create(
            dispatcher::testing::assigned_task(kSinkTasks + k, host.workers[k % n].node_id)));
        both.push_back(cluster::testutil::create(
            dispatcher::testing::assigned_task(kStreamTasks + k, host.watcher->node_id)));
        const auto at = SteadyClock::now();
        host.group.propose(std::move(both));
        committed.push_back(at);
        std::this_thread::sleep_until(at + 20ms);
      }
      std::vector<std::string> asks(fleets.size());
      std::vector<std::vector<std::size_t>> asked(fleets.size());
      for (std::size_t k = 0; k < kTimedCommits; ++k) {
        const std::size_t node = k % n;
        const std::size_t f = fleets.fleet_of(node);
        asks[f] += fmt::format(" {}:{}", fleets.local_of(node), kSinkTasks + k);
        asked[f].push_back(k);
      }
      std::vector<double> to_sink;
      for (std::size_t f = 0; f < fleets.size(); ++f) {
        if (asked[f].empty()) continue;
        const auto arrived = fleets.ask(f, "arrivals 30000" + asks[f], 90s);
        for (std::size_t j = 0; j < arrived.size(); ++j) {
          const std::int64_t at = std::stoll(arrived[j]);
          if (at >= 0) to_sink.push_back(ms_between(committed[asked[f][j]], at));
        }
      }
      std::string stream_ask = "streamed 30000";
      for (std::size_t k = 0; k < kTimedCommits; ++k) {
        stream_ask += " " + std::to_string(kStreamTasks + k);
      }
      std::vector<double> to_stream;
      const auto streamed = fleets.ask(0, stream_ask, 90s);
      for (std::size_t k = 0; k < streamed.size(); ++k) {
        const std::int64_t at = std::stoll(streamed[k]);
        if (at >= 0) to_stream.push_back(ms_between(committed[k], at));
      }

      // A hard stop and reopening of the manager (the watcher's session ended first: a stopping
      // server waits for every open call, and only agents notice on their own that it went).
      phase("committed and measured; stopping the manager");
      fleets.ask(0, "unwatch", 90s);
      fleets.ask_all("mark", 60s);
      const auto restart_started = SteadyClock::now();
      host.group.stop(0);
      host.group.reopen(0);
      host.group.leader();
      phase(fmt::format("the manager leads again after {:.0f} ms", ms_since(restart_started)));
      const double restart =
          ms_between(restart_started, max_of(fleets.ask_all("resnapped 900", 960s), 0));
      // The reopened manager's dispatcher is a new one, counting from zero.
      const std::uint64_t restart_writes = host.node_transactions();
      phase(fmt::format("every agent registered again after {:.0f} ms", restart));
      fleets.ask_all("stop", 120s);

      const double thousands = static_cast<double>(n) / 1000;
      state.counters["storm_ms"] = storm;
      state.counters["restart_ms"] = restart;
      state.counters["restart_ratio"] = restart / storm;
      state.counters["storm_transactions"] = static_cast<double>(storm_writes);
      state.counters["restart_transactions"] = static_cast<double>(restart_writes);
      state.counters["agent_cpu_ms_per_1000"] = agent_cpu * 1000 / thousands;
      state.counters["agent_rss_kib_per_session"] =
          (open.second - before.second) / static_cast<double>(n);
      state.counters["commit_to_sink_p50_ms"] = dispatcher::testing::rank_percentile(to_sink, 0.5);
      state.counters["commit_to_sink_p99_ms"] = dispatcher::testing::rank_percentile(to_sink, 0.99);
      state.counters["commit_to_stream_p50_ms"] =
          dispatcher::testing::rank_percentile(to_stream, 0.5);
      state.counters["commit_to_stream_p99_ms"] =
          dispatcher::testing::rank_percentile(to_stream, 0.99);
      if (to_sink.size() != kTimedCommits || to_stream.size() != kTimedCommits) {
        state.SkipWithError(fmt::format("{} of {} assignments reached a sink, {} the stream",
                                        to_sink.size(), kTimedCommits, to_stream.size())
                                .c_str());
      }
    }
  } catch (const std::exception& e) {
    state.SkipWithError(e.what());
  }
}
BENCHMARK(BM_AgentStorm)->Apply(storm_sizes);

}  // namespace

int main(int argc, char** argv) {
  // A fleet that ended must not take this process down with a write to its pipe.
  ::signal(SIGPIPE, SIG_IGN);
  if (argc == 3 && std::strcmp(argv[1], "--node-fleet") == 0) return run_node_fleet(argv[2]);
  raise_open_files_limit();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
