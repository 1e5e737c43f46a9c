// Joining a one-manager cluster that runs in this process, through its NodeCA bootstrap endpoint
// and its mutual-TLS server on loopback:
// - a manager join: the root fetched and pinned, the certificate issued, the consensus node
//   started and admitted, until the leader's membership holds the new node as a voter;
// - a worker join: the same identity steps, until the worker runtime is built.
// Each iteration is a fresh node; a joined manager is taken out of the group again, untimed.
// And the loss of the leader of three managers, until the first write is applied again.
// Run with --benchmark_repetitions=10 for the median and the spread.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "vorn-base/async/runtime.hpp"
#include "vorn-base/testing/temp_dir.hpp"
#include "vorn-cluster/node/membership.hpp"
#include "vornd-identity/bootstrap_ca.hpp"
#include "vornd-identity/identity_store.hpp"
#include "vornd-identity/join_remote.hpp"
#include "vornd-lifecycle/bringup.hpp"
#include "vornd-lifecycle/testing/free_port.hpp"
#include "vornd-lifecycle/worker_runtime.hpp"

namespace vorn::daemon {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

template <class T>
T run_on(Runtime& rt, asio::awaitable<T> work) {
  return asio::co_spawn(rt.executor(), std::move(work), asio::use_future).get();
}

struct Node {
  vorn::testing::TempDir dir{"vb2"};
  fs::path state = dir.path();
  ClusterOptions config{.node_name = "bench"};
  Bringup bringup;

  Node() {
    config.state_dir = state;
    const std::uint16_t port = testing::free_port_pair();
    if (port == 0) throw std::runtime_error("no free port pair");
    config.listen_addr = net::SocketAddr(*net::IpAddr::parse("127.0.0.1"), port);
    config.advertise_addr = config.listen_addr.to_string();
    bringup.config = &config;
    bringup.data_addr = config.advertise_addr;
    bringup.slot = ClusterSlot::create().first;
  }
};

asio::awaitable<std::shared_ptr<ClusterRuntime>> start_shared(const Bringup* bringup) {
  co_return std::make_shared<ClusterRuntime>(co_await start(*bringup));
}

asio::awaitable<void> stop_shared(std::shared_ptr<ClusterRuntime> runtime) {
  co_await ClusterRuntime::shutdown(std::move(*runtime));
}

// The leader: a founded single-manager cluster and its join tokens.
struct Leader {
  Runtime rt{Runtime::Options{2, 8}};
  Node node;
  std::shared_ptr<ClusterRuntime> runtime;
  core::JoinTokens tokens;

  Leader() {
    runtime = run_on(rt, start_shared(&node.bringup));
    const cluster::StoreView view = runtime->published->manager->store.view();
    tokens = view.cluster()->join_tokens;
  }
  ~Leader() { run_on(rt, stop_shared(runtime)); }
  std::string addr() const { return node.config.listen_addr.to_string(); }
};

asio::awaitable<std::shared_ptr<ClusterRuntime>> join_as(const Bringup* bringup, std::string leader,
                                                         std::string token) {
  Joined joined = co_await join_remote(ca_endpoint_of(leader), token, core::Availability::Active);
  identity::save(bringup->config->state_dir, joined.identity);
  if (joined.role == core::NodeRole::Manager) {
    co_return std::make_shared<ClusterRuntime>(
        co_await bring_up(joined.identity, *bringup, leader));
  }
  std::vector<std::string> managers{leader};
  co_return std::make_shared<ClusterRuntime>(
      co_await bring_up_worker(joined.identity, std::move(managers), *bringup));
}

// Until the membership holds a second voter.
asio::awaitable<void> until_second_voter(cluster::ClusterStore store) {
  auto executor = co_await asio::this_coro::executor;
  while (true) {
    std::size_t voters = 0;
    for (const auto& member : store.raft_members()) voters += member.voter ? 1 : 0;
    if (voters >= 2) co_return;
    asio::steady_timer timer(executor, 5ms);
    co_await timer.async_wait(asio::use_awaitable);
  }
}

asio::awaitable<void> remove(cluster::ManagerContext context, std::uint64_t raft_id) {
  (void)co_await cluster::remove_member(std::move(context), raft_id);
}

void BM_ManagerJoinUntilVoter(benchmark::State& state) {
  Leader leader;
  for (auto _ : state) {
    state.PauseTiming();
    auto node = std::make_unique<Node>();
    state.ResumeTiming();
    auto runtime = run_on(leader.rt, join_as(&node->bringup, leader.addr(), leader.tokens.manager));
    run_on(leader.rt, until_second_voter(leader.runtime->published->manager->store));
    state.PauseTiming();
    // Out of the group first: two voters with one stopped have no quorum to remove it with.
    const std::uint64_t raft_id = runtime->raft->raft_id();
    run_on(leader.rt, remove(*leader.runtime->raft->slot().get(), raft_id));
    run_on(leader.rt, stop_shared(runtime));
    node.reset();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_ManagerJoinUntilVoter)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

void BM_WorkerJoinUntilReady(benchmark::State& state) {
  Leader leader;
  for (auto _ : state) {
    state.PauseTiming();
    auto node = std::make_unique<Node>();
    state.ResumeTiming();
    auto runtime = run_on(leader.rt, join_as(&node->bringup, leader.addr(), leader.tokens.worker));
    state.PauseTiming();
    run_on(leader.rt, stop_shared(runtime));
    node.reset();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_WorkerJoinUntilReady)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

// Three managers in this process; each iteration stops the leader abruptly (its runtime is shut
// down, so its peers hear nothing more from it) and times until a write through a survivor is
// applied: the election (10 s to 20 s timeouts) and the first commit of the new leader. The
// stopped manager then resumes from its directory, untimed.
struct Member {
  Runtime rt{Runtime::Options{2, 8}};
  Node node;
  std::shared_ptr<ClusterRuntime> runtime;
};

asio::awaitable<bool> write_through(cluster::ClusterStore store) {
  std::optional<core::Cluster> cluster;
  {
    const cluster::StoreView view = store.view();
    if (auto c = view.cluster()) cluster = *c;
  }
  if (!cluster) co_return false;
  cluster->spec.annotations.labels["bench"] = std::to_string(cluster->meta.version.value);
  std::vector<core::StoreAction> actions;
  actions.push_back(core::StoreAction::update(core::StoreObject{*cluster}));
  auto done = co_await store.propose(std::move(actions));
  co_return done.has_value();
}

void BM_LeaderLossUntilFirstWrite(benchmark::State& state) {
  std::vector<std::unique_ptr<Member>> members;
  members.push_back(std::make_unique<Member>());
  members[0]->runtime = run_on(members[0]->rt, start_shared(&members[0]->node.bringup));
  core::JoinTokens tokens;
  {
    const cluster::StoreView view = members[0]->runtime->published->manager->store.view();
    tokens = view.cluster()->join_tokens;
  }
  const std::string first = members[0]->node.config.listen_addr.to_string();
  for (int i = 0; i < 2; ++i) {
    auto m = std::make_unique<Member>();
    m->runtime = run_on(m->rt, join_as(&m->node.bringup, first, tokens.manager));
    members.push_back(std::move(m));
  }
  // Every member must know all three voters: a member still holding the membership change
  // uncommitted needs the old leader's vote too, and the group would stall without it.
  const auto all_know_three_voters = [&] {
    for (const auto& m : members) {
      std::size_t n = 0;
      for (const auto& r : m->runtime->published->manager->store.raft_members()) n += r.voter;
      if (n < 3 || !m->runtime->published->manager->store.is_caught_up()) return false;
    }
    return true;
  };
  while (!all_know_three_voters()) std::this_thread::sleep_for(10ms);
  for (auto _ : state) {
    std::size_t leader = 0;
    for (std::size_t i = 0; i < members.size(); ++i) {
      if (members[i]->runtime->published->manager->store.metrics().is_leader) leader = i;
    }
    const auto began = std::chrono::steady_clock::now();
    run_on(members[leader]->rt, stop_shared(members[leader]->runtime));
    bool written = false;
    while (!written) {
      for (std::size_t i = 0; i < members.size() && !written; ++i) {
        if (i == leader) continue;
        const auto store = members[i]->runtime->published->manager->store;
        if (store.metrics().is_leader) written = run_on(members[i]->rt, write_through(store));
      }
      if (!written) std::this_thread::sleep_for(5ms);
    }
    state.SetIterationTime(
        std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count());
    members[leader]->runtime =
        run_on(members[leader]->rt, start_shared(&members[leader]->node.bringup));
    state.PauseTiming();
    while (!all_know_three_voters()) std::this_thread::sleep_for(10ms);
    state.ResumeTiming();
  }
  for (auto& m : members) run_on(m->rt, stop_shared(m->runtime));
}
BENCHMARK(BM_LeaderLossUntilFirstWrite)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(1);

}  // namespace
}  // namespace vorn::daemon
