// Committed writes per second on three managers over mutual TLS on loopback (one process): each
// write is one store transaction creating a config of 64 bytes, proposed on the leader or
// forwarded from a follower, with 1 or 64 writers at once. Every write waits for its commit on a
// quorum (durable log appends) and its application on the leader.
#include <benchmark/benchmark.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <memory>
#include <vector>

#include "vorn-cluster/forward.hpp"
#include "vorn-cluster/testing/manager_group.hpp"

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace {

namespace asio = boost::asio;
using namespace vorn;
using namespace vorn::cluster;

std::atomic<std::uint64_t> next_id{1};

Proposal one_write() {
  const std::uint64_t n = next_id++;
  core::Config c;
  c.id = core::Id::checked(fmt::format("{:025d}", n));
  c.meta = core::Meta{core::Version{0}, Timestamp{1'700'000'000, 0}, Timestamp{1'700'000'000, 0}};
  c.spec.annotations.name = fmt::format("bench-{}", n);
  c.spec.data.assign(64, 7);
  return Proposal{{core::StoreAction::create(core::StoreObject{std::move(c)})}};
}

asio::awaitable<std::uint64_t> writer(ManagerContext context, std::uint64_t count) {
  std::uint64_t failed = 0;
  for (std::uint64_t i = 0; i < count; ++i) {
    auto r = co_await propose_via(context, one_write(), {});
    if (!r) ++failed;
  }
  co_return failed;
}

struct Cluster {
  Cluster() : rt(Runtime::Options{4, 16}), group(rt, 3) {
    leader = *group.wait_for_leader(std::chrono::seconds(10));
    follower = leader == 0 ? 1 : 0;
  }
  Runtime rt;
  testutil::ManagerGroup group;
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
    std::vector<std::future<std::uint64_t>> running;
    for (std::uint64_t w = 0; w < writers; ++w) {
      auto context = c.group.context(on_leader ? c.leader : c.follower);
      running.push_back(asio::co_spawn(c.rt.executor(), writer(std::move(context), per_writer),
                                       asio::use_future));
    }
    std::uint64_t failed = 0;
    for (auto& f : running) failed += f.get();
    if (failed != 0) state.SkipWithError("a write failed");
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
