// A manager's start up to a served cluster: the boot decision and the manager runtime on a
// pristine state directory (identity-bootstrap node, root CA, tokens, certificate, then the
// consensus node with its internal mTLS server, the bootstrap endpoint and the loops), and the
// restart of that same directory. Each iteration starts and then stops the runtime; only the
// start is timed. Run with --benchmark_repetitions=10 for the median and the spread.
//
// The state directory lives under $TMPDIR (default /tmp): point it at the disk to measure.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>

#include "vorn-base/async/runtime.hpp"
#include "vorn-base/testing/temp_dir.hpp"
#include "vornd-lifecycle/bringup.hpp"
#include "vornd-lifecycle/testing/free_port.hpp"

namespace vorn::daemon {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;

std::uint16_t bench_port_pair() {
  const std::uint16_t port = vorn::daemon::testing::free_port_pair();
  if (port == 0) throw std::runtime_error("no free port pair");
  return port;
}

asio::awaitable<std::shared_ptr<ClusterRuntime>> start_shared(const Bringup* bringup) {
  co_return std::make_shared<ClusterRuntime>(co_await start(*bringup));
}

asio::awaitable<void> stop_shared(std::shared_ptr<ClusterRuntime> runtime) {
  co_await ClusterRuntime::shutdown(std::move(*runtime));
}

template <class T>
T run_on(Runtime& rt, asio::awaitable<T> work) {
  return asio::co_spawn(rt.executor(), std::move(work), asio::use_future).get();
}

struct Manager {
  Runtime rt{Runtime::Options{2, 8}};
  vorn::testing::TempDir dir{"vbb"};
  fs::path state = dir.path();
  ClusterOptions config{.node_name = "bench"};
  Bringup bringup;

  Manager() {
    config.state_dir = state;
    config.listen_addr = net::SocketAddr(*net::IpAddr::parse("127.0.0.1"), bench_port_pair());
    bringup.config = &config;
    bringup.slot = ClusterSlot::create().first;
  }
  std::shared_ptr<ClusterRuntime> start() { return run_on(rt, start_shared(&bringup)); }
  void stop(std::shared_ptr<ClusterRuntime> runtime) { run_on(rt, stop_shared(runtime)); }
};

void BM_PristineStart(benchmark::State& state) {
  Manager m;
  for (auto _ : state) {
    state.PauseTiming();
    fs::remove_all(m.state / "certs");
    fs::remove_all(m.state / "raft");
    state.ResumeTiming();
    auto runtime = m.start();
    state.PauseTiming();
    m.stop(runtime);
    state.ResumeTiming();
  }
}
BENCHMARK(BM_PristineStart)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

void BM_RestartStart(benchmark::State& state) {
  Manager m;
  m.stop(m.start());
  for (auto _ : state) {
    auto runtime = m.start();
    state.PauseTiming();
    m.stop(runtime);
    state.ResumeTiming();
  }
}
BENCHMARK(BM_RestartStart)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

}  // namespace
}  // namespace vorn::daemon
