// The host network command layer: what a tool run as the network tools run (counted_system_runner
// over tool_spec: capture, decode, count) costs beside a bare posix_spawn + waitpid of the
// same program, and what reading a large bridge's ifconfig output costs beside a plain memchr scan
// of the same bytes. Compare the pairs.
#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cstring>
#include <string>

#include "vorn-base/process/counting_runner.hpp"
#include "vorn-base/process/runner.hpp"
#include "vorn-net/ifconfig_state.hpp"

extern char** environ;

namespace {

// Runner and spec are built once, ahead of the loop, so an iteration pays only for run_sync.
// SkipWithError ends the loop at its next step, which keeps a failed run from being reported as a
// time.
void BM_NetSystemRunnerTrue(benchmark::State& state) {
  const auto runner = vorn::counted_system_runner();
  const vorn::CommandSpec spec = vorn::tool_spec("/bin/true", {});
  for (auto _ : state) {
    auto out = runner->run_sync(spec);
    benchmark::DoNotOptimize(out);
    if (!out.success()) state.SkipWithError("/bin/true failed");
  }
}
// The program runs in a child process, whose CPU time the benchmark thread's clock does not see,
// so both rows are rated by wall time.
BENCHMARK(BM_NetSystemRunnerTrue)->UseRealTime();

void BM_BarePosixSpawnTrue(benchmark::State& state) {
  // posix_spawn takes argv as non-const char pointers ending in a null one, hence a writable array
  // instead of a string literal.
  char path[] = "/bin/true";
  char* argv[] = {path, nullptr};
  for (auto _ : state) {
    pid_t pid = -1;
    if (::posix_spawn(&pid, path, nullptr, nullptr, argv, environ) != 0) {
      state.SkipWithError("posix_spawn failed");
      break;
    }
    // Reaping within the iteration puts the child's whole life into the time and leaves no zombies
    // to pile up across iterations.
    int status = 0;
    ::waitpid(pid, &status, 0);
    benchmark::DoNotOptimize(status);
  }
}
BENCHMARK(BM_BarePosixSpawnTrue)->UseRealTime();

std::string bridge_output(int members) {
  std::string out =
      "vorn0: flags=1008843<UP,BROADCAST,RUNNING,SIMPLEX,MULTICAST,LOWER_UP> metric 0 mtu 1500\n"
      "\tdescription: vorn:net=local\n\toptions=0\n\tether 58:9c:fc:10:ff:d4\n"
      "\tinet 172.18.0.1 netmask 0xffff0000 broadcast 172.18.255.255\n"
      "\tid 00:00:00:00:00:00 priority 32768 hellotime 2 fwddelay 15\n";
  // Two lines per member, with ports counted from 4: member 0 is epair0a on port 4, member 63 of
  // 64 is epair63a on port 67.
  for (int i = 0; i < members; ++i) {
    out += "\tmember: epair" + std::to_string(i) +
           "a flags=143<LEARNING,DISCOVER,AUTOEDGE,AUTOPTP>\n"
           "\t        port " +
           std::to_string(i + 4) + " priority 128 path cost 2000\n";
  }
  out += "\tgroups: bridge vorn\n\tnd6 options=9<PERFORMNUD,IFDISABLED>\n";
  return out;
}

void BM_ParseBridge64(benchmark::State& state) {
  const std::string out = bridge_output(64);
  for (auto _ : state) {
    auto parsed = vorn::net::parse_iface_state(out);
    benchmark::DoNotOptimize(parsed);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * out.size()));
}
BENCHMARK(BM_ParseBridge64);

void BM_MemchrLinesBridge64(benchmark::State& state) {
  const std::string out = bridge_output(64);
  for (auto _ : state) {
    // For 64 members the count comes to 136: 6 header lines, 128 member lines and 2 closing ones.
    std::size_t lines = 0;
    const char* p = out.data();
    const char* end = p + out.size();
    while (p < end) {
      const void* nl = std::memchr(p, '\n', static_cast<std::size_t>(end - p));
      if (nl == nullptr) break;
      p = static_cast<const char*>(nl) + 1;
      ++lines;
    }
    benchmark::DoNotOptimize(lines);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * out.size()));
}
BENCHMARK(BM_MemchrLinesBridge64);

}  // namespace
