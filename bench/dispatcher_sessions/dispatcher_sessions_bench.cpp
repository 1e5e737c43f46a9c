// Node sessions on one manager (consensus on disk, every log append synced; internal gRPC over
// mutual TLS on loopback), opened at once by N scripted nodes, each with its own worker
// certificate and its own connection, client and manager in this one process. Each figure beside
// an anchor from the same run:
//   registration_ms          N Sessions opened at once until every first message arrived;
//   commits_ms               N one-node transactions proposed at once until all committed;
//   cpu_ms_per_1000_sessions process CPU over 5 s of N open sessions (heartbeating at their
//                            dictated 5 s period), per 1,000 sessions;
//   rss_kib_per_session      resident memory the open sessions added, per session;
//   echo_*                   the same for N idle streams of a bare echo service served on the same
//                            listener in place of the dispatcher (one message, then open);
//   heartbeats_per_s         heartbeats answered per second with a 50 ms period, every node
//                            calling back to back;
//   echo_calls_per_s         unary calls of the bare echo service at the same concurrency.
// BM_AgentStorm/N runs N real agents instead (counting sinks, one task each): storm_ms until
// every sink holds its task, agent_cpu_ms_per_1000 and agent_rss_kib_per_session over 5 s as for
// the scripted nodes, restart_ms from a hard stop and reopening of the manager until every agent
// is registered again with a new snapshot applied, and commit_to_sink p50/p99 of 200 tasks
// committed 20 ms apart (bench/dispatcher_flow measures commit to stream arrival).
// Every node's connection (its TLS handshake) is made before the clock starts, at most eight at
// once: the listener resets more than 16 handshakes at once from one address, and all of these
// nodes dial from 127.0.0.1. The echo streams are measured after the dispatcher's sessions closed,
// so the allocator may reuse memory they freed: the echo RSS figure is a lower bound.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <cmath>
#include <fstream>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "vorn-base/task_group.hpp"
#include "vorn-cluster/testing/store_fixtures.hpp"
#include "vorn-dispatcher/agent.hpp"
#include "vorn-dispatcher/codec.hpp"
#include "vorn-dispatcher/testing/agent_fixtures.hpp"
#include "vorn-dispatcher/testing/dispatcher_group.hpp"
#include "vorn-proto/reply_queue.hpp"

namespace {

namespace asio = boost::asio;
using namespace vorn;
using namespace vorn::dispatcher;
using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;

double cpu_seconds() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  const auto seconds = [](const timeval& t) {
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
  };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

double rss_kib() {
  std::ifstream in("/proc/self/status");
  std::string key;
  while (in >> key) {
    if (key == "VmRSS:") {
      double kib = 0;
      in >> kib;
      return kib;
    }
    std::getline(in, key);
  }
  return 0;
}

double ms_since(SteadyClock::time_point from) {
  return std::chrono::duration<double, std::milli>(SteadyClock::now() - from).count();
}

template <typename T>
std::vector<T> run_all(Runtime& rt, std::vector<asio::awaitable<T>> work) {
  std::vector<std::future<T>> futures;
  for (auto& w : work)
    futures.push_back(asio::co_spawn(rt.executor(), std::move(w), asio::use_future));
  std::vector<T> out;
  for (auto& f : futures) out.push_back(f.get());
  return out;
}

void run_all_void(Runtime& rt, std::vector<asio::awaitable<void>> work) {
  std::vector<std::future<void>> futures;
  for (auto& w : work)
    futures.push_back(asio::co_spawn(rt.executor(), std::move(w), asio::use_future));
  for (auto& f : futures) f.get();
}

asio::awaitable<void> pause(std::chrono::nanoseconds d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(asio::use_awaitable);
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

// An open session: its stream kept, its id.
struct Opened {
  proto::ClientStream<proto::v1::SessionMessage> stream;
  std::string session_id;
  bool ok = false;
};

asio::awaitable<Opened> open_one(std::shared_ptr<grpc::Channel> channel) {
  proto::v1::DispatcherClient client(std::move(channel));
  auto opened = co_await client.open_session(testing::session_request("bench-node"), 30'000ms);
  if (!opened || !opened->first) co_return Opened{};
  co_return Opened{std::move(opened->stream), opened->first->session_id(), true};
}

asio::awaitable<void> commit_one(cluster::ClusterStore store) {
  core::Node node;
  node.id = core::Id::generate();
  node.spec.role = core::NodeRole::Worker;
  std::vector<core::StoreAction> actions;
  actions.push_back(core::StoreAction::create(core::StoreObject{std::move(node)}));
  auto done = co_await store.propose(std::move(actions));
  if (!done) throw Error("anchor commit: " + done.error().message());
}

// Heartbeats until `until`, at the answered period when `paced`, else back to back; answers how
// many were answered.
asio::awaitable<std::uint64_t> beat_until(std::shared_ptr<grpc::Channel> channel,
                                          std::string session_id, SteadyClock::time_point until,
                                          bool paced) {
  proto::v1::DispatcherClient client(std::move(channel));
  proto::v1::HeartbeatRequest beat;
  beat.set_session_id(std::move(session_id));
  std::uint64_t answered = 0;
  while (SteadyClock::now() < until) {
    auto reply = co_await client.heartbeat(beat);
    if (!reply) co_return answered;
    ++answered;
    if (paced) {
      auto period = duration_from_proto(&reply->message.period());
      co_await pause(period ? *period : 5s);
    }
  }
  co_return answered;
}

struct Host {
  explicit Host(std::size_t n, DispatcherSettings settings = {})
      : group(rt, 1, settings), workers(group.add_workers(n)) {}
  std::vector<std::shared_ptr<grpc::Channel>> channels() {
    const std::string addr = group.managers().member(0).addr;
    std::vector<std::shared_ptr<grpc::Channel>> out;
    for (auto& w : workers) out.push_back(w.channels.channel(addr));
    return out;
  }
  std::vector<Opened> open_all() {
    std::vector<asio::awaitable<Opened>> work;
    for (auto& c : channels()) work.push_back(open_one(c));
    return run_all(rt, std::move(work));
  }
  Runtime rt{Runtime::Options{.worker_threads = 4, .blocking_threads = 8}};
  testing::DispatcherGroup group;
  std::vector<testing::GroupWorker> workers;
};

std::size_t count_ok(const std::vector<Opened>& opened) {
  std::size_t ok = 0;
  for (const auto& o : opened) ok += o.ok ? 1 : 0;
  return ok;
}

void BM_SessionStorm(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  Host host(n);
  const auto channels = host.channels();
  testing::connect_channels(channels);
  for (auto _ : state) {
    // Registration storm against N concurrent one-node commits.
    const double rss_before = rss_kib();
    auto started = SteadyClock::now();
    std::vector<Opened> opened = host.open_all();
    const double registration = ms_since(started);
    if (count_ok(opened) != n) state.SkipWithError("a session did not open");
    state.SetIterationTime(registration / 1000);
    {
      std::vector<asio::awaitable<void>> commits;
      for (std::size_t i = 0; i < n; ++i) commits.push_back(commit_one(host.group.store(0)));
      started = SteadyClock::now();
      run_all_void(host.rt, std::move(commits));
    }
    const double commits = ms_since(started);

    // N sessions open for 5 s, heartbeating at their period.
    const double rss_open = rss_kib();
    double cpu = cpu_seconds();
    {
      std::vector<asio::awaitable<std::uint64_t>> beats;
      const auto until = SteadyClock::now() + 5s;
      for (std::size_t i = 0; i < n; ++i)
        beats.push_back(beat_until(channels[i], opened[i].session_id, until, true));
      run_all(host.rt, std::move(beats));
    }
    const double session_cpu = cpu_seconds() - cpu;
    for (auto& o : opened) o.stream.cancel();
    opened.clear();
    std::this_thread::sleep_for(1s);

    // The same with N idle echo streams on the same listener.
    auto echo = std::make_shared<EchoDispatcher>();
    host.group.serve_instead(0, echo);
    const double rss_echo_before = rss_kib();
    std::vector<Opened> streams = host.open_all();
    const double rss_echo_open = rss_kib();
    cpu = cpu_seconds();
    std::this_thread::sleep_for(5s);
    const double echo_cpu = cpu_seconds() - cpu;
    for (auto& o : streams) o.stream.cancel();
    echo->close_all();
    streams.clear();
    host.group.serve_dispatcher(0);

    const double thousands = static_cast<double>(n) / 1000.0;
    state.counters["registration_ms"] = registration;
    state.counters["commits_ms"] = commits;
    state.counters["registration_ratio"] = registration / commits;
    state.counters["cpu_ms_per_1000_sessions"] = session_cpu * 1000 / thousands;
    state.counters["echo_cpu_ms_per_1000_streams"] = echo_cpu * 1000 / thousands;
    state.counters["rss_kib_per_session"] = (rss_open - rss_before) / static_cast<double>(n);
    state.counters["echo_rss_kib_per_stream"] =
        (rss_echo_open - rss_echo_before) / static_cast<double>(n);
  }
}
// Larger storms do not fit this process: at 7,000 and at 10,000 nodes it reached its hard limit
// of 20,000 open files while connecting (each node's connection is two descriptors here, its
// client end and the manager's, and the transport holds more). A 10,000-node figure needs the
// nodes in a process of their own.
BENCHMARK(BM_SessionStorm)
    ->Arg(1000)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

void BM_Heartbeats(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  DispatcherSettings settings;
  settings.heartbeat.period = 50ms;
  settings.heartbeat.jitter = 0ms;
  Host host(n, settings);
  const auto channels = host.channels();
  testing::connect_channels(channels);
  for (auto _ : state) {
    std::vector<Opened> opened = host.open_all();
    if (count_ok(opened) != n) state.SkipWithError("a session did not open");
    constexpr auto kWindow = 3s;
    std::uint64_t paced = 0;
    {
      std::vector<asio::awaitable<std::uint64_t>> beats;
      const auto until = SteadyClock::now() + kWindow;
      for (std::size_t i = 0; i < n; ++i)
        beats.push_back(beat_until(channels[i], opened[i].session_id, until, true));
      for (auto c : run_all(host.rt, std::move(beats))) paced += c;
    }
    std::uint64_t closed = 0;
    {
      std::vector<asio::awaitable<std::uint64_t>> beats;
      const auto until = SteadyClock::now() + kWindow;
      for (std::size_t i = 0; i < n; ++i)
        beats.push_back(beat_until(channels[i], opened[i].session_id, until, false));
      for (auto c : run_all(host.rt, std::move(beats))) closed += c;
    }
    for (auto& o : opened) o.stream.cancel();
    opened.clear();

    auto echo = std::make_shared<EchoDispatcher>();
    host.group.serve_instead(0, echo);
    std::uint64_t echoed = 0;
    {
      std::vector<asio::awaitable<std::uint64_t>> calls;
      const auto until = SteadyClock::now() + kWindow;
      for (std::size_t i = 0; i < n; ++i)
        calls.push_back(beat_until(channels[i], "", until, false));
      for (auto c : run_all(host.rt, std::move(calls))) echoed += c;
    }
    host.group.serve_dispatcher(0);
    const double seconds = std::chrono::duration<double>(kWindow).count();
    state.SetIterationTime(seconds);
    state.counters["paced_heartbeats_per_s"] = static_cast<double>(paced) / seconds;
    state.counters["offered_per_s"] = static_cast<double>(n) * 20;
    state.counters["heartbeats_per_s"] = static_cast<double>(closed) / seconds;
    state.counters["echo_calls_per_s"] = static_cast<double>(echoed) / seconds;
    state.counters["heartbeat_ratio"] = static_cast<double>(closed) / static_cast<double>(echoed);
  }
}
BENCHMARK(BM_Heartbeats)->Arg(1000)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

using BenchAgent = Agent<testing::KeepingSink, testing::WorkerChannels>;

struct StormAgent {
  std::shared_ptr<testing::KeepingSink> sink = std::make_shared<testing::KeepingSink>();
  std::optional<AgentStateReceiver> state;
  std::optional<JoinHandle<void>> handle;
};

template <class F>
double wait_ms(F done, std::chrono::seconds limit) {
  const auto started = SteadyClock::now();
  while (!done()) {
    if (SteadyClock::now() - started > limit) return -1;
    std::this_thread::sleep_for(5ms);
  }
  return ms_since(started);
}

asio::awaitable<void> join_storm(std::vector<StormAgent>& agents) {
  for (auto& a : agents) co_await a.handle->join();
}

double percentile_ms(std::vector<double> values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const auto rank = static_cast<std::size_t>(std::ceil(p * static_cast<double>(values.size())));
  return values[std::clamp<std::size_t>(rank, 1, values.size()) - 1];
}

void BM_AgentStorm(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  Host host(n);
  testing::connect_channels(host.channels());
  std::vector<core::StoreAction> actions;
  for (std::size_t i = 0; i < n; ++i) {
    actions.push_back(
        cluster::testutil::create(testing::assigned_task(i + 1, host.workers[i].node_id)));
    if (actions.size() == 100) host.group.propose(std::exchange(actions, {}));
  }
  if (!actions.empty()) host.group.propose(std::move(actions));
  for (auto _ : state) {
    CancellationToken token;
    std::vector<StormAgent> agents(n);
    const double rss_before = rss_kib();
    const auto started = SteadyClock::now();
    for (std::size_t i = 0; i < n; ++i) {
      AgentConfig config;
      config.node_id = host.workers[i].node_id.str();
      config.managers = host.group.peers();
      BenchAgent agent(std::move(config), agents[i].sink,
                       testing::WorkerChannels(host.workers[i].channels),
                       std::make_shared<testing::MemoryRecords>(), SessionReporter::create(),
                       std::make_shared<testing::SettableDescriber>());
      agents[i].state.emplace(agent.subscribe());
      agents[i].handle.emplace(
          spawn<void>(host.rt.executor(), BenchAgent::run(std::move(agent), token)));
    }
    const auto all_hold = [&] {
      for (std::size_t i = 0; i < n; ++i) {
        if (!agents[i].sink->holds(cluster::testutil::id_n(i + 1))) return false;
      }
      return true;
    };
    while (!all_hold()) std::this_thread::sleep_for(5ms);
    const double storm = ms_since(started);
    state.SetIterationTime(storm / 1000);
    const double rss_open = rss_kib();
    const double cpu = cpu_seconds();
    std::this_thread::sleep_for(5s);
    const double agent_cpu = cpu_seconds() - cpu;

    // Commit to sink.
    std::vector<std::pair<core::Id, SteadyClock::time_point>> committed;
    for (std::size_t k = 0; k < 200; ++k) {
      const core::Id id = cluster::testutil::id_n(700'000 + k);
      std::vector<core::StoreAction> one;
      one.push_back(cluster::testutil::create(
          testing::assigned_task(700'000 + k, host.workers[k % n].node_id)));
      host.group.propose(std::move(one));
      committed.emplace_back(id, SteadyClock::now());
      std::this_thread::sleep_for(20ms);
    }
    std::vector<double> to_sink;
    for (std::size_t k = 0; k < committed.size(); ++k) {
      const auto& sink = *agents[k % n].sink;
      sink.wait_for(committed[k].first, 10s);
      if (const auto at = sink.arrived(committed[k].first)) {
        to_sink.push_back(
            std::chrono::duration<double, std::milli>(*at - committed[k].second).count());
      }
    }

    // A hard stop and reopening of the manager.
    std::vector<std::size_t> snapshots;
    for (const auto& a : agents) snapshots.push_back(a.sink->snapshots());
    const auto restart_started = SteadyClock::now();
    host.group.stop(0);
    host.group.reopen(0);
    const double restarted = wait_ms(
        [&] {
          for (std::size_t i = 0; i < n; ++i) {
            if (agents[i].sink->snapshots() <= snapshots[i]) return false;
          }
          return true;
        },
        300s);
    const double restart = restarted < 0 ? -1 : ms_since(restart_started);

    token.cancel();
    run_all_void(host.rt, [&] {
      std::vector<asio::awaitable<void>> w;
      w.push_back(join_storm(agents));
      return w;
    }());
    state.counters["storm_ms"] = storm;
    state.counters["restart_ms"] = restart;
    state.counters["restart_ratio"] = restart / storm;
    state.counters["agent_cpu_ms_per_1000"] = agent_cpu * 1000 / (static_cast<double>(n) / 1000);
    state.counters["agent_rss_kib_per_session"] = (rss_open - rss_before) / static_cast<double>(n);
    state.counters["commit_to_sink_p50_ms"] = percentile_ms(to_sink, 0.5);
    state.counters["commit_to_sink_p99_ms"] = percentile_ms(to_sink, 0.99);
    if (to_sink.size() != committed.size()) state.SkipWithError("an assignment did not arrive");
  }
}
BENCHMARK(BM_AgentStorm)->Arg(1000)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
