// Committed proposals per second on one manager: a single-node cluster started over its real
// consensus directory (sealed LMDB log with fully durable commits), with 1 writer and with 64
// concurrent writers. Concurrent proposals share log appends, so the second figure shows how far
// batching carries past the disk's fsync rate, which BM_SyncWrite measures on the same file system.
// Beside them, a single-member etcd with its data on the same disk, written through KV.Put by the
// same numbers of writers with values of the same size (skipped without /usr/bin/etcd, which
// scripts/install-deps --bench installs).
//
// The consensus directory lives under $TMPDIR (default /tmp): point it at the disk to measure.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "etcd_driver.hpp"
#include "vorn-base/async/runtime.hpp"
#include "vorn-base/testing/temp_dir.hpp"
#include "vorn-cluster/log/lmdb_env.hpp"
#include "vorn-cluster/log/log_entry.hpp"
#include "vorn-cluster/node/dek.hpp"
#include "vorn-cluster/node/raft_node.hpp"

namespace vorn::cluster {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;

constexpr std::size_t kValueSize = 256;  // the config data of a proposal, the value of a put
constexpr std::uint64_t kPerWriter = 8;  // proposals or puts per writer and iteration

template <class T>
asio::awaitable<std::optional<T>> wrap(asio::awaitable<T> work) {
  co_return std::optional<T>(co_await std::move(work));
}

core::Config config_object(std::uint64_t n) {
  core::Config c;
  c.id = core::Id::generate();
  c.meta = core::Meta::create();
  c.spec.annotations.name = "bench-" + std::to_string(n);
  c.spec.data = std::vector<std::uint8_t>(kValueSize, 0x5a);
  return c;
}

// One writer's share of an iteration: `count` proposals, one after the other.
asio::awaitable<void> propose_some(const ClusterStore& store,
                                   std::shared_ptr<std::atomic<std::uint64_t>> next,
                                   std::uint64_t count, std::shared_ptr<std::atomic<bool>> failed) {
  for (std::uint64_t i = 0; i < count; ++i) {
    std::vector<core::StoreAction> actions{
        core::StoreAction::create(core::StoreObject{config_object(next->fetch_add(1))})};
    auto r = co_await store.propose(std::move(actions));
    if (!r) failed->store(true);
  }
}

// CPU time of every thread of the process so far (user and system).
double process_cpu_seconds() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  const auto secs = [](const timeval& t) {
    return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6;
  };
  return secs(u.ru_utime) + secs(u.ru_stime);
}

// range(0) concurrent writers; each iteration commits range(0) * 8 proposals. Besides the rate,
// reports the CPU time of the whole process (every thread) per commit.
void BM_CommittedProposals(benchmark::State& state) {
  const vorn::testing::TempDir dir("vorn-bench");
  Runtime rt(Runtime::Options{.worker_threads = 4, .blocking_threads = 8});
  RaftNodeConfig config;
  config.raft_dir = dir.path() / "raft";
  config.listen_addr = "127.0.0.1:2377";
  std::optional<RaftNode> node;
  node.emplace(std::move(
      *asio::co_spawn(rt.executor(), wrap(RaftNode::start(config, "bench")), asio::use_future)
           .get()));
  const auto writers = static_cast<std::uint64_t>(state.range(0));
  auto next = std::make_shared<std::atomic<std::uint64_t>>(1);
  auto failed = std::make_shared<std::atomic<bool>>(false);
  const double cpu_before = process_cpu_seconds();
  for (auto _ : state) {
    std::vector<std::future<void>> done;
    done.reserve(writers);
    for (std::uint64_t w = 0; w < writers; ++w) {
      done.push_back(asio::co_spawn(
          rt.executor(), propose_some(node->store(), next, kPerWriter, failed), asio::use_future));
    }
    for (auto& d : done) d.get();
  }
  const double commits = static_cast<double>(state.iterations() * writers * kPerWriter);
  state.counters["cpu_us_per_commit"] = (process_cpu_seconds() - cpu_before) * 1e6 / commits;
  if (failed->load()) state.SkipWithError("a proposal failed");
  state.SetItemsProcessed(static_cast<std::int64_t>(commits));
  asio::co_spawn(rt.executor(), RaftNode::shutdown(std::move(*node)), asio::use_future).get();
}
// VORN_BENCH_ITERATIONS=<n> runs n iterations of each row instead of 3 s of them: two runs under
// `strace -c -f -e trace=fdatasync,fsync` with different n give the synchronous writes per
// commit from the difference of their counts (start-up and shut-down cancel out).
void timed(benchmark::internal::Benchmark* b) {
  b->UseRealTime();
  if (const char* n = std::getenv("VORN_BENCH_ITERATIONS")) {
    b->Iterations(static_cast<benchmark::IterationCount>(std::stoll(n)));
  } else {
    b->MinTime(3.0);
  }
}
BENCHMARK(BM_CommittedProposals)->Arg(1)->Arg(64)->Apply(timed);

// range(0) concurrent writers on one single-member etcd; each iteration puts range(0) * 8 keys.
void BM_EtcdPut(benchmark::State& state) {
  std::string why;
  bench::EtcdCluster* etcd = bench::shared_etcd(1, why);
  if (etcd == nullptr) {
    state.SkipWithError(why.c_str());
    return;
  }
  const auto writers = static_cast<std::uint64_t>(state.range(0));
  auto stub = etcdserverpb::KV::NewStub(etcd->member(0).channel);
  std::uint64_t failed = 0;
  for (auto _ : state) failed += bench::run_puts(*stub, writers, kPerWriter, kValueSize);
  if (failed > 0) state.SkipWithError("a put failed");
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * writers * kPerWriter));
}
BENCHMARK(BM_EtcdPut)->Arg(1)->Arg(64)->Apply(timed);

// The size of the log row that carries one of the benchmark's proposals: its log entry's CBOR,
// sealed.
std::size_t proposal_row_size() {
  const ConsensusEntry entry{
      raft::LogId{raft::LeaderId{1, 1}, 1},
      raft::Payload(encode_proposal(
          Proposal{{core::StoreAction::create(core::StoreObject{config_object(1)})}}))};
  return encode_consensus_entry(entry).size() + kSealOverhead;
}

// Rows of a proposal's row size appended per write transaction to an LMDB file with the log's
// settings (fully durable commits): the most the commits could reach if nothing but the storage
// cost anything.
void BM_LmdbCommit(benchmark::State& state) {
  const vorn::testing::TempDir dir("vorn-bench");
  auto env = LmdbEnv::open(dir.path() / "floor.mdb");
  const std::pair<std::string_view, KeyType> tables[] = {{"logs", KeyType::U64}};
  env->ensure_tables(tables);
  const TableId logs = env->table("logs");
  const std::vector<std::uint8_t> row(proposal_row_size(), 0x5a);
  state.counters["row_bytes"] = static_cast<double>(row.size());
  const auto rows = static_cast<std::uint64_t>(state.range(0));
  std::uint64_t index = 0;
  for (auto _ : state) {
    env->write([&](LmdbTxn& txn) {
      for (std::uint64_t k = 0; k < rows; ++k) txn.put(logs, ++index, row);
      txn.commit();
    });
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * rows));
}
// One row per transaction is one writer's floor; 32 rows is the batch 64 writers form.
BENCHMARK(BM_LmdbCommit)->Arg(1)->Arg(32)->UseRealTime()->MinTime(2.0);

// One 4 KiB write through O_DSYNC: the file system's synchronous write rate.
void BM_SyncWrite(benchmark::State& state) {
  const vorn::testing::TempDir dir("vorn-bench");
  const fs::path file = dir.path() / "sync";
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_DSYNC, 0600);
  if (fd < 0) {
    state.SkipWithError("open failed");
    return;
  }
  const std::vector<char> block(4096, 'x');
  for (auto _ : state) {
    if (::pwrite(fd, block.data(), block.size(), 0) != static_cast<ssize_t>(block.size())) {
      state.SkipWithError("write failed");
      break;
    }
  }
  ::close(fd);
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
BENCHMARK(BM_SyncWrite)->UseRealTime()->MinTime(2.0);

}  // namespace
}  // namespace vorn::cluster
