// Durable appends of sealed entries to the consensus log database, next to the raw cost of one
// synchronous write on the same file system. Every append is one transaction with a fully durable
// commit, so the figures are bounded by the disk's fsync rate.
//
// The database lives under $TMPDIR (default /tmp): point it at the disk to measure.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <filesystem>
#include <string>
#include <vector>

#include "vorn-base/testing/temp_dir.hpp"
#include "vorn-cluster/log/log_db.hpp"
#include "vorn-cluster/log/log_store.hpp"

namespace vorn::cluster {
namespace {

namespace fs = std::filesystem;

// One append of range(1) entries of range(0) bytes each, sealed on the way in.
void BM_AppendSealed(benchmark::State& state) {
  const vorn::testing::TempDir dir("vorn-bench");
  const Dek dek = Dek::generate();
  const LogDb db = LogDb::open(dir.path(), dek);
  const Bytes plain(static_cast<std::size_t>(state.range(0)), 0x5a);
  const auto per_append = static_cast<std::uint64_t>(state.range(1));
  std::uint64_t index = 1;
  for (auto _ : state) {
    std::vector<std::pair<std::uint64_t, Bytes>> rows;
    rows.reserve(per_append);
    for (std::uint64_t i = 0; i < per_append; ++i) rows.emplace_back(index++, db.seal(plain));
    bool flushed = false;
    db.append_blocking(rows, [&] { flushed = true; });
    if (!flushed) state.SkipWithError("flush not signalled");
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * per_append));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * per_append) *
                          state.range(0));
}
BENCHMARK(BM_AppendSealed)
    ->ArgNames({"bytes", "entries"})
    ->Args({1024, 1})
    ->Args({1024, 16})
    ->Args({16 * 1024, 1})
    ->Args({100 * 1024, 1})
    ->Args({100 * 1024, 16})
    ->UseRealTime();

struct BenchTypes {
  using D = core::Proposal;
  using R = int;
  static std::size_t payload_size(const D&) { return 0; }
};

// The whole append path the consensus library takes: CBOR encoding and sealing on the caller,
// the durable commit on the blocking pool, the flush signal, the result back on the caller.
void BM_LogStoreAppend(benchmark::State& state) {
  const vorn::testing::TempDir dir("vorn-bench");
  Runtime runtime(Runtime::Options{.worker_threads = 1, .blocking_threads = 2});
  const auto store =
      LogStore<BenchTypes>::open(dir.path(), Dek::generate(), runtime.blocking_executor());
  const auto per_append = static_cast<std::uint64_t>(state.range(0));
  std::uint64_t index = 1;
  for (auto _ : state) {
    std::vector<raft::Entry<BenchTypes>> entries;
    for (std::uint64_t i = 0; i < per_append; ++i) {
      core::Proposal p;
      p.actions.push_back(core::StoreAction::remove(
          core::ObjectKind::Task, core::Id::checked(fmt::format("{:0>25}", index))));
      entries.push_back({raft::LogId{raft::LeaderId{1, 1}, index++}, std::move(p)});
    }
    auto result = boost::asio::co_spawn(runtime.executor(), store.append(std::move(entries), [] {}),
                                        boost::asio::use_future)
                      .get();
    if (!result) state.SkipWithError("append failed");
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * per_append));
}
BENCHMARK(BM_LogStoreAppend)->Arg(1)->Arg(16)->UseRealTime();

// The floor: one 4 KiB write plus fdatasync on the same file system.
void BM_RawSyncWrite(benchmark::State& state) {
  const vorn::testing::TempDir dir("vorn-bench");
  const std::string path = (dir.path() / "sync").string();
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) {
    state.SkipWithError("open failed");
    return;
  }
  const std::vector<char> block(4096, 'x');
  for (auto _ : state) {
    if (::pwrite(fd, block.data(), block.size(), 0) != static_cast<ssize_t>(block.size()) ||
        ::fdatasync(fd) != 0) {
      state.SkipWithError("write failed");
      break;
    }
  }
  ::close(fd);
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
BENCHMARK(BM_RawSyncWrite)->UseRealTime();

}  // namespace
}  // namespace vorn::cluster
