// Committed writes per second on three managers over mutual TLS on loopback (one process): each
// write is one store transaction creating a config of 64 bytes, proposed on the leader or
// forwarded from a follower, with 1 or 64 writers at once. Every write waits for its commit on a
// quorum (durable log appends) and its application on the leader.
#include <benchmark/benchmark.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "vorn-cluster/testing/manager_group.hpp"
#include "vorn-cluster/transport/forward.hpp"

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

struct Failures {
  std::atomic<std::uint64_t> count{0};
  std::mutex mu;
  std::string first;
};

asio::awaitable<void> writer(ManagerContext context, std::uint64_t count, Failures& failures) {
  for (std::uint64_t i = 0; i < count; ++i) {
    auto r = co_await propose_via(context, one_write(), {});
    if (!r && failures.count++ == 0) {
      std::lock_guard lock(failures.mu);
      failures.first = r.error().message();
    }
  }
}

struct Cluster {
  Cluster() : rt(Runtime::Options{4, 16}), group(rt, 3) {}
  Runtime rt;
  testutil::ManagerGroup group;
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
  // The leader as it is now: an election during an earlier row moves it.
  const auto leader = c.group.wait_for_leader(std::chrono::seconds(10));
  if (!leader) {
    state.SkipWithError("no leader within 10 s");
    return;
  }
  const std::size_t follower = *leader == 0 ? 1 : 0;
  Failures failures;
  for (auto _ : state) {
    std::vector<std::future<void>> running;
    for (std::uint64_t w = 0; w < writers; ++w) {
      auto context = c.group.context(on_leader ? *leader : follower);
      running.push_back(asio::co_spawn(
          c.rt.executor(), writer(std::move(context), per_writer, failures), asio::use_future));
    }
    for (auto& f : running) f.get();
  }
  // Failed writes (a leader that lost office under the load refuses or cannot vouch for them)
  // are counted apart and left out of the rate; the first one's text goes to standard error.
  const std::uint64_t failed = failures.count.load();
  if (failed > 0) {
    fmt::print(stderr, "{} writers, {}: {} of {} writes failed, the first: {}\n", writers,
               on_leader ? "on the leader" : "via a follower", failed, writers * per_writer,
               failures.first);
  }
  state.counters["failed"] = static_cast<double>(failed);
  state.SetItemsProcessed(
      static_cast<std::int64_t>(state.iterations() * writers * per_writer - failed));
}

BENCHMARK(BM_CommittedWrites)
    ->ArgsProduct({{1, 64}, {1, 0}})
    ->ArgNames({"writers", "on_leader"})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
