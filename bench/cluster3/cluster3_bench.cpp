// Managers that form their cluster by joining, over mutual TLS on loopback (one process, timers
// scaled down as in the tests: 100 ms heartbeats, 1 to 2 s elections).
//
// BM_CatchUpBesideLeaderThroughput and BM_FollowerWriteVisibleBesideLeaderCommit: see there.
//
// BM_JoinToVoter: a second manager joins a running first one whose store is empty or holds 12,000
// committed entries (a snapshot was built at 10,000, so the joiner receives the snapshot and the
// entries after it). Measured from the start of RaftNode::join_with_services (storage opening,
// server start, JoinRaft with the leader's health probe, admission as a learner) until the leader's
// membership shows the joiner as a voter ("learner promoted to voter"); the counter join_ms is the
// part until join_with_services returned.
//
// BM_CommittedWrites: three managers built by joins; each write is one store transaction creating
// a config of 64 bytes, proposed on the leader or forwarded from a follower, with 1 or 64 writers
// at once. Every write waits for its commit on a quorum (durable log appends) and its application
// on the leader. Same workload as bench/cluster_rpc, whose managers are wired directly.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <memory>
#include <thread>
#include <vector>

#include "vorn-cluster/testing/joined_group.hpp"
#include "vorn-cluster/transport/forward.hpp"

namespace {

namespace asio = boost::asio;
using namespace vorn;
using namespace vorn::cluster;
using Clock = std::chrono::steady_clock;

std::atomic<std::uint64_t> next_id{1};

Proposal one_write(std::size_t data_bytes = 64) {
  const std::uint64_t n = next_id++;
  core::Config c;
  c.id = core::Id::checked(fmt::format("{:025d}", n));
  c.meta = core::Meta{core::Version{0}, Timestamp{1'700'000'000, 0}, Timestamp{1'700'000'000, 0}};
  c.spec.annotations.name = fmt::format("bench-{}", n);
  c.spec.data.assign(data_bytes, 7);
  return Proposal{{core::StoreAction::create(core::StoreObject{std::move(c)})}};
}

asio::awaitable<std::uint64_t> writer(ManagerContext context, std::uint64_t count,
                                      std::size_t data_bytes) {
  std::uint64_t failed = 0;
  for (std::uint64_t i = 0; i < count; ++i) {
    auto r = co_await propose_via(context, one_write(data_bytes), {});
    if (!r) ++failed;
  }
  co_return failed;
}

// Runs `total` writes from `writers` coroutines on `context`; the number that failed.
std::uint64_t write_all(Runtime& rt, const ManagerContext& context, std::uint64_t writers,
                        std::uint64_t total, std::size_t data_bytes = 64) {
  std::vector<std::future<std::uint64_t>> running;
  for (std::uint64_t w = 0; w < writers; ++w) {
    running.push_back(asio::co_spawn(rt.executor(), writer(context, total / writers, data_bytes),
                                     asio::use_future));
  }
  std::uint64_t failed = 0;
  for (auto& f : running) failed += f.get();
  return failed;
}

bool is_voter(const raft::RaftMetrics& m, std::uint64_t raft_id) {
  return m.membership_config.membership.voter_ids().contains(raft_id) &&
         !m.membership_config.membership.is_joint();
}

// Waits until the first member's membership shows the second as a voter, at most 150 s after
// `started`.
bool wait_promoted(testutil::JoinedGroup& group, Clock::time_point started) {
  const std::uint64_t raft_id = group.member(1).node->raft_id();
  const auto& leader = group.member(0).node->raft();
  while (!is_voter(leader.metrics().borrow(), raft_id)) {
    if (Clock::now() - started > std::chrono::seconds(150)) return false;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  return true;
}

// Argument: committed entries in the first manager's store before the join.
void BM_JoinToVoter(benchmark::State& state) {
  const auto entries = static_cast<std::uint64_t>(state.range(0));
  double join_ms = 0;
  for (auto _ : state) {
    Runtime rt(Runtime::Options{4, 16});
    testutil::JoinedGroup group(rt, 2);
    group.start(0);
    if (entries > 0 && write_all(rt, group.context(0), 64, entries) != 0) {
      state.SkipWithError("a write failed");
      break;
    }
    const auto started = Clock::now();
    group.join(1, group.member(0).addr);
    const auto joined = Clock::now();
    if (!wait_promoted(group, started)) state.SkipWithError("the joiner was not promoted");
    const auto promoted = Clock::now();
    state.SetIterationTime(std::chrono::duration<double>(promoted - started).count());
    join_ms += std::chrono::duration<double, std::milli>(joined - started).count();
  }
  state.counters["join_ms"] = benchmark::Counter(join_ms / static_cast<double>(state.iterations()));
}

BENCHMARK(BM_JoinToVoter)
    ->Arg(0)
    ->Arg(12000)
    ->ArgNames({"entries"})
    ->Iterations(3)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// A new manager joins 10,000 committed entries of 1 KiB: its catch-up rate (entries per second
// from the start of the join until the leader shows it as a voter, the counter catch_up_per_s)
// beside the leader's own commit rate for the same entries written by 64 writers
// (leader_writes_per_s), in the same run.
void BM_CatchUpBesideLeaderThroughput(benchmark::State& state) {
  constexpr std::uint64_t kEntries = 10'000;
  double catch_up = 0;
  double leader = 0;
  for (auto _ : state) {
    Runtime rt(Runtime::Options{4, 16});
    testutil::JoinedGroup group(rt, 2);
    group.start(0);
    const auto writing = Clock::now();
    if (write_all(rt, group.context(0), 64, kEntries, 1024) != 0) {
      state.SkipWithError("a write failed");
      break;
    }
    leader += static_cast<double>(kEntries) /
              std::chrono::duration<double>(Clock::now() - writing).count();
    const auto started = Clock::now();
    group.join(1, group.member(0).addr);
    if (!wait_promoted(group, started)) state.SkipWithError("the joiner was not promoted");
    const double took = std::chrono::duration<double>(Clock::now() - started).count();
    state.SetIterationTime(took);
    catch_up += static_cast<double>(kEntries) / took;
  }
  const auto n = static_cast<double>(state.iterations());
  state.counters["catch_up_per_s"] = benchmark::Counter(catch_up / n);
  state.counters["leader_writes_per_s"] = benchmark::Counter(leader / n);
}

BENCHMARK(BM_CatchUpBesideLeaderThroughput)
    ->Iterations(2)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

struct Cluster {
  Cluster() : rt(Runtime::Options{4, 16}), group(rt, 3) {
    group.form();
    leader = *group.wait_for_leader(std::chrono::seconds(10));
    follower = leader == 0 ? 1 : 0;
  }
  Runtime rt;
  testutil::JoinedGroup group;
  std::size_t leader = 0;
  std::size_t follower = 1;
};

Cluster& cluster() {
  static Cluster c;
  return c;
}

// Arguments: writers, 1 to propose on the leader or 0 to forward from a follower.
void BM_CommittedWrites(benchmark::State& state) {
  auto& c = cluster();
  const auto writers = static_cast<std::uint64_t>(state.range(0));
  const bool on_leader = state.range(1) == 1;
  const std::uint64_t per_writer = 2000 / writers > 0 ? 2000 / writers : 1;
  for (auto _ : state) {
    const auto context = c.group.context(on_leader ? c.leader : c.follower);
    if (write_all(c.rt, context, writers, writers * per_writer) != 0) {
      state.SkipWithError("a write failed");
    }
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * writers * per_writer));
}

BENCHMARK(BM_CommittedWrites)
    ->ArgsProduct({{1, 64}, {1, 0}})
    ->ArgNames({"writers", "on_leader"})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

namespace {

double percentile_ms(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  const auto i = static_cast<std::size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(i, v.size() - 1)];
}

// One writer at a time: the latency of a write proposed on the leader (committed and applied
// there), and of the same write forwarded by a follower until it is answered there, which is
// once the follower applied it too (it is visible in the follower's store; checked). Counters
// leader_p50_ms, leader_p99_ms, follower_p50_ms, follower_p99_ms.
void BM_FollowerWriteVisibleBesideLeaderCommit(benchmark::State& state) {
  auto& c = cluster();
  std::vector<double> on_leader;
  std::vector<double> on_follower;
  const auto leader_ctx = c.group.context(c.leader);
  const auto follower_ctx = c.group.context(c.follower);
  const auto timed = [&](const ManagerContext& ctx, std::vector<double>& into) {
    Proposal p = one_write();
    const core::Id id = std::get<core::StoreAction::Create>(p.actions.front().value).object.id();
    const auto at = Clock::now();
    auto r =
        asio::co_spawn(c.rt.executor(), propose_via(ctx, std::move(p), {}), asio::use_future).get();
    into.push_back(std::chrono::duration<double, std::milli>(Clock::now() - at).count());
    return r.has_value() && ctx.store.view().config(id) != nullptr;
  };
  for (auto _ : state) {
    for (int i = 0; i < 200; ++i) {
      if (!timed(leader_ctx, on_leader) || !timed(follower_ctx, on_follower)) {
        state.SkipWithError("a write failed or was not visible where it was answered");
        return;
      }
    }
  }
  state.counters["leader_p50_ms"] = percentile_ms(on_leader, 0.5);
  state.counters["leader_p99_ms"] = percentile_ms(on_leader, 0.99);
  state.counters["follower_p50_ms"] = percentile_ms(on_follower, 0.5);
  state.counters["follower_p99_ms"] = percentile_ms(on_follower, 0.99);
}

BENCHMARK(BM_FollowerWriteVisibleBesideLeaderCommit)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
