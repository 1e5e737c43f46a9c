// GET /metrics over loopback with 10,000 running tasks (20,000 usage series), 14 task states and
// 200 request series, beside python3-prometheus-client's own HTTP server exposing the same
// series, read by the same client in the same run. Then observe_http_request per call on 1 and 8
// threads beside a bare atomic increment.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <thread>

#include "vorn-base/async/runtime.hpp"
#include "vorn-metrics/metrics.hpp"
#include "vorn-metrics/server.hpp"

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using vorn::metrics::Metrics;

// The Python script repeats this count as range(10000), along with the states, methods and codes
// below, so a change on one side needs the same change on the other or the endpoints stop exposing
// equal series.
constexpr int kTasks = 10'000;
constexpr int kScrapes = 50;
const std::vector<std::string> kStates = {"new",    "pending",  "assigned", "accepted", "preparing",
                                          "ready",  "starting", "running",  "complete", "shutdown",
                                          "failed", "rejected", "remove",   "orphaned"};
const std::vector<std::string> kMethods = {"get", "post", "put", "delete", "head"};

// Pads to 25 digits, as "%025d" does in the Python script, so the labels match and have one
// length. The 25 characters and the terminator fit in the 32-byte buffer.
std::string task_id(int i) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%025d", i);
  return buf;
}

Metrics filled_registry() {
  Metrics m = Metrics::create();
  std::vector<vorn::metrics::ContainerUsage> usages;
  for (int i = 0; i < kTasks; ++i) {
    // Task 3 gets 1,048,576 + 3 = 1,048,579 bytes of memory and a CPU value of 3, the same figures
    // the script sets.
    usages.push_back(
        {task_id(i), static_cast<std::uint64_t>(1 << 20) + i, static_cast<std::uint64_t>(i)});
  }
  m.set_container_usages(usages);
  std::vector<std::pair<std::string, std::int64_t>> states;
  for (std::size_t i = 0; i < kStates.size(); ++i) states.emplace_back(kStates[i], i + 1);
  m.set_tasks(states);
  for (const auto& method : kMethods) {
    // Five methods by 40 codes give the 200 request series, each with a single observation.
    for (int code = 200; code < 240; ++code) m.observe_http_request(method, code, 0.01);
  }
  return m;
}

// The same series through the Python client, served by its start_http_server.
const char* kPythonServer = R"py(
import sys, time
from prometheus_client import CollectorRegistry, Gauge, Histogram, start_http_server
r = CollectorRegistry()
mem = Gauge("vorn_container_memory_usage_bytes", "m", ["task_id"], registry=r)
cpu = Gauge("vorn_container_cpu_time_seconds", "c", ["task_id"], registry=r)
for i in range(10000):
    t = "%025d" % i
    mem.labels(t).set((1 << 20) + i)
    cpu.labels(t).set(i)
tasks = Gauge("vorn_tasks", "t", ["state"], registry=r)
for i, s in enumerate(["new","pending","assigned","accepted","preparing","ready","starting",
                       "running","complete","shutdown","failed","rejected","remove","orphaned"]):
    tasks.labels(s).set(i + 1)
h = Histogram("http_requests_total", "h", ["method", "code"], registry=r,
              buckets=[0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10])
for m in ["get","post","put","delete","head"]:
    for c in range(200, 240):
        h.labels(m, str(c)).observe(0.01)
start_http_server(int(sys.argv[1]), addr="127.0.0.1", registry=r)
print("ready", flush=True)
while True:
    time.sleep(3600)
)py";

// Port 0 lets the kernel pick a free port. The acceptor closes on return, which frees that port
// for the server to bind.
std::uint16_t unused_port() {
  asio::io_context io;
  tcp::acceptor a(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  return a.local_endpoint().port();
}

// Sleeps 20 ms after each refused connect, so it gives up after roughly 20 s. The Python side
// needs part of that time, because it fills its registry before it listens.
bool wait_listening(std::uint16_t port) {
  for (int i = 0; i < 1000; ++i) {
    asio::io_context io;
    tcp::socket s(io);
    boost::system::error_code ec;
    s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), ec);
    if (!ec) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

// One GET /metrics on a fresh connection, read to the end; answers the body size.
std::size_t scrape(std::uint16_t port) {
  asio::io_context io;
  tcp::socket s(io);
  s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  // "Connection: close" asks the server to end the connection after its answer, and the read to
  // end of stream below depends on that.
  const std::string req = "GET /metrics HTTP/1.1\r\nHost: b\r\nConnection: close\r\n\r\n";
  asio::write(s, asio::buffer(req));
  // Holds the whole response, status line and headers included, so the size returned counts them
  // too.
  std::string all;
  boost::system::error_code ec;
  // The read normally finishes with an end-of-file error. Passing `ec` keeps that from being
  // thrown.
  asio::read(s, asio::dynamic_buffer(all), ec);
  return all.size();
}

struct Latency {
  double p50_ms = 0;
  double p99_ms = 0;
  std::size_t bytes = 0;
};

// Times each scrape from before the connect to the last byte, and keeps the size of the last
// response only.
Latency measure(std::uint16_t port) {
  std::vector<double> ms;
  std::size_t bytes = 0;
  for (int i = 0; i < kScrapes; ++i) {
    const auto t0 = std::chrono::steady_clock::now();
    bytes = scrape(port);
    ms.push_back(
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
  }
  std::sort(ms.begin(), ms.end());
  // With 50 sorted samples the median is index 25, and 50 * 99 / 100 = 49 makes the p99 the
  // slowest scrape.
  return {ms[ms.size() / 2], ms[std::min(ms.size() - 1, ms.size() * 99 / 100)], bytes};
}

void BM_ScrapeBesidePythonClient(benchmark::State& state) {
  vorn::Runtime rt(vorn::Runtime::Options{.worker_threads = 2});
  const Metrics m = filled_registry();
  const std::uint16_t ours = unused_port();
  vorn::CancellationToken stop;
  auto handle = vorn::metrics::spawn(
      rt.executor(), tcp::endpoint(asio::ip::make_address("127.0.0.1"), ours), "bench", m, stop);
  const std::uint16_t theirs = unused_port();
  const std::string script = "/tmp/vorn-bench-metrics-" + std::to_string(::getpid()) + ".py";
  // The temporary stream is destroyed at the end of this statement, so the script is flushed and
  // closed before the child can open it.
  std::ofstream(script) << kPythonServer;
  const pid_t py = ::fork();
  // The child reaches `_exit` only if the exec fails, and leaves without running the destructors
  // and exit handlers it inherited from the parent.
  if (py == 0) {
    const std::string port_text = std::to_string(theirs);
    ::execl("/usr/bin/python3", "python3", script.c_str(), port_text.c_str(), nullptr);
    ::_exit(127);
  }
  // There is no return here: a state already marked as skipped runs no iterations, so control
  // falls through to the code that stops the Python process and deletes the script.
  if (!wait_listening(ours) || !wait_listening(theirs)) {
    state.SkipWithError("an endpoint never listened");
  }
  for (auto _ : state) {
    const Latency a = measure(ours);
    const Latency b = measure(theirs);
    // Manual time is in seconds, so a median of 4 ms is passed as 0.004. The Python figures appear
    // only as counters.
    state.SetIterationTime(a.p50_ms / 1000.0);
    state.counters["vorn_p50_ms"] = a.p50_ms;
    state.counters["vorn_p99_ms"] = a.p99_ms;
    state.counters["python_p50_ms"] = b.p50_ms;
    state.counters["python_p99_ms"] = b.p99_ms;
    // A ratio below 1 means this server answered faster than the Python one.
    state.counters["p50_ratio"] = a.p50_ms / b.p50_ms;
    state.counters["p99_ratio"] = a.p99_ms / b.p99_ms;
    state.counters["vorn_bytes"] = static_cast<double>(a.bytes);
  }
  ::kill(py, SIGTERM);
  ::waitpid(py, nullptr, 0);
  std::remove(script.c_str());
  stop.cancel();
  handle.abort();
}
// One iteration is enough because it already makes 50 scrapes of each endpoint.
BENCHMARK(BM_ScrapeBesidePythonClient)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// The static is initialised once even when eight benchmark threads arrive together, so they share
// one global registry. Calling this before the timed loop keeps the setup out of the figures.
const Metrics& installed() {
  static const Metrics m = Metrics::create().install_global();
  return m;
}

void BM_ObserveHttpRequest(benchmark::State& state) {
  (void)installed();
  // The labels never change, so with 8 threads all the calls land on the same series.
  for (auto _ : state) vorn::metrics::observe_http_request("GET", 200, 0.001);
}
BENCHMARK(BM_ObserveHttpRequest)->Threads(1)->Threads(8);

// Shared by all the threads on purpose, so the 8-thread run includes contention for one cache
// line. Relaxed order is enough, as no other data is published through it.
std::atomic<std::uint64_t> bare_counter{0};
void BM_BareAtomicIncrement(benchmark::State& state) {
  for (auto _ : state) bare_counter.fetch_add(1, std::memory_order_relaxed);
}
BENCHMARK(BM_BareAtomicIncrement)->Threads(1)->Threads(8);

}  // namespace
