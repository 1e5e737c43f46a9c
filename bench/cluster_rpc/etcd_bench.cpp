// The figures beside vorn's committed writes: a three-member etcd on loopback (etcd_driver.hpp)
// written through KV.Put with the same
// writers and value size as the vorn benchmark, on the leader and through a follower (which
// forwards the proposal to the leader, as a vorn follower does). And the rate of synchronous
// writes of the disk both keep their logs on, which bounds a single writer.
//
// Without /usr/bin/etcd (scripts/install-deps --bench installs it) the etcd rows are skipped
// with a message.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <string>
#include <system_error>

#include "etcd_driver.hpp"

namespace {

namespace fs = std::filesystem;

constexpr std::size_t kValueSize = 64;  // as the config data of a vorn write
constexpr int kMembers = 3;

fs::path make_temp_dir(const char* stem) {
  std::string pattern = (fs::temp_directory_path() / (std::string(stem) + "-XXXXXX")).string();
  if (::mkdtemp(pattern.data()) == nullptr) {
    throw std::system_error(errno, std::system_category(), "mkdtemp");
  }
  return pattern;
}

// Arguments: writers, 1 to put on the leader or 0 through a follower.
void BM_EtcdPut(benchmark::State& state) {
  std::string why;
  vorn::bench::EtcdCluster* cluster = vorn::bench::shared_etcd(kMembers, why);
  if (cluster == nullptr) {
    state.SkipWithError(why.c_str());
    return;
  }
  const auto writers = static_cast<std::uint64_t>(state.range(0));
  const bool on_leader = state.range(1) == 1;
  const std::uint64_t per_writer = 2000 / writers > 0 ? 2000 / writers : 1;
  const std::size_t leader = cluster->leader();
  const std::size_t target = on_leader ? leader : (leader + 1) % kMembers;
  auto stub = etcdserverpb::KV::NewStub(cluster->member(target).channel);
  std::uint64_t failed = 0;
  for (auto _ : state) failed += vorn::bench::run_puts(*stub, writers, per_writer, kValueSize);
  // As for vorn's writes: failed puts are counted apart and left out of the rate.
  state.counters["failed"] = static_cast<double>(failed);
  state.SetItemsProcessed(
      static_cast<std::int64_t>(state.iterations() * writers * per_writer - failed));
}

BENCHMARK(BM_EtcdPut)
    ->ArgsProduct({{1, 64}, {1, 0}})
    ->ArgNames({"writers", "on_leader"})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// Synchronous writes per second on the disk under the temporary directory (where both the vorn
// managers and the etcd members keep their data): a 4 KiB write followed by fdatasync, either
// rewriting the same block (as a log with preallocated space) or appending (the file grows, so
// its size is flushed too). Argument: 0 rewrite, 1 append.
void BM_DiskSyncWrite(benchmark::State& state) {
  const bool append = state.range(0) == 1;
  const fs::path dir = make_temp_dir("vorn-bench-sync");
  const fs::path file = dir / "sync";
  const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) {
    state.SkipWithError("cannot open the sync file");
    return;
  }
  const std::string block(4096, 's');
  std::int64_t offset = 0;
  for (auto _ : state) {
    if (::pwrite(fd, block.data(), block.size(), offset) != static_cast<ssize_t>(block.size()) ||
        ::fdatasync(fd) != 0) {
      state.SkipWithError("write or fdatasync failed");
      break;
    }
    if (append) offset += static_cast<std::int64_t>(block.size());
  }
  ::close(fd);
  std::error_code ec;
  fs::remove_all(dir, ec);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DiskSyncWrite)
    ->Arg(0)
    ->Arg(1)
    ->MinTime(2.0)
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);

}  // namespace
