// GET /v1.43/containers/json through the route table on a real Unix socket, answered from the
// recording backend with 1,000 and 10,000 rows: requests per second and the 99th percentile
// latency for 1 and 64 keep-alive clients (an Asio client of its own), the answer's size, and
// where a request's time goes: the backend's copy of the rows, rendering them, writing the JSON,
// and the rest (the socket, the HTTP framing and the client's read).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <filesystem>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "vorn-api/render/render.hpp"
#include "vorn-api/routes/routes.hpp"
#include "vorn-api/server/middleware.hpp"
#include "vorn-api/server/server.hpp"
#include "vorn-api/testing/recording_backend.hpp"
#include "vorn-api/types/container.hpp"
#include "vorn-base/async/cancel.hpp"
#include "vorn-base/codec/json_record.hpp"

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using local = asio::local::stream_protocol;
using namespace vorn::api;
using Clock = std::chrono::steady_clock;

// A container row as a busy node lists it: a name, labels, a published port, a command.
std::vector<ContainerSummary> rows(std::size_t count) {
  std::vector<ContainerSummary> out;
  out.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    ContainerSummary c;
    c.id = fmt::format("{:064x}", i + 1);
    c.name = fmt::format("app-{}", i);
    c.image = "registry.local/app:1.4.2";
    c.image_id = "sha256:" + std::string(64, 'a');
    c.command = {"/usr/local/bin/app", "--listen", ":8080"};
    c.state.state = i % 5 == 0 ? vorn::core::TaskState::Complete : vorn::core::TaskState::Running;
    if (i % 5 == 0) c.state.exit_code = 0;
    c.state.started_at = Time(std::chrono::seconds(1714566645));
    c.created = Time(std::chrono::seconds(1714566600));
    c.ports = {PortMapping{std::nullopt, static_cast<std::uint16_t>(20000 + i % 10000), 8080,
                           vorn::core::PortProtocol::Tcp}};
    c.labels = {{"com.example.team", "payments"}, {"com.example.tier", "backend"}};
    c.network = "backend";
    c.ip_address = fmt::format("10.0.{}.{}", i / 250 % 250, i % 250 + 2);
    out.push_back(std::move(c));
  }
  return out;
}

ApiState bench_state(std::shared_ptr<const Backend> backend) {
  VersionInfo version;
  version.version = "bench";
  return ApiState(std::move(version), SystemInfo{}, SwarmInfo{}).with_backend(std::move(backend));
}

// A server on two threads.
class BenchServer {
 public:
  explicit BenchServer(HttpService service) {
    fs::create_directories(dir_);
    done_ = asio::co_spawn(io_, serve_unix(path_, std::move(service), stop_.cancelled()),
                           asio::use_future);
    for (auto& t : threads_) t = std::thread([this] { io_.run(); });
    for (int i = 0; i < 500 && !fs::exists(path_); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  ~BenchServer() {
    stop_.cancel();
    done_.wait();
    work_.reset();
    for (auto& t : threads_) t.join();
    fs::remove_all(dir_);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path dir_ =
      fs::temp_directory_path() / ("vorn-bench-routes-" + std::to_string(::getpid()) + "-" +
                                   std::to_string(reinterpret_cast<std::uintptr_t>(this)));
  fs::path path_ = dir_ / "api.sock";
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_{io_.get_executor()};
  vorn::CancellationToken stop_;
  std::future<void> done_;
  std::thread threads_[2];
};

// The route table over a backend holding `count` rows.
HttpService routes_over(std::size_t count) {
  auto backend = std::make_shared<testing::RecordingBackend>();
  backend->script([count](auto& s) { s.containers = rows(count); });
  return routes::router(bench_state(backend));
}

// The same answer, rendered once: what the socket, the HTTP framing and the layers cost alone.
HttpService fixed_answer(std::size_t count) {
  const Time now =
      std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
  std::vector<types::ContainerSummaryResponse> rendered;
  for (const auto& s : rows(count)) rendered.push_back(render::container_summary(s, now));
  auto document = std::make_shared<const std::string>(vorn::json::to_json(rendered));
  return with_layers(
      bench_state(std::make_shared<testing::RecordingBackend>()),
      [document](Request) -> asio::awaitable<Answer> { co_return Answer::json(200, *document); });
}

// One server per row count and kind, on two threads, for the whole program.
BenchServer& server(std::size_t count, bool fixed) {
  static std::map<std::pair<std::size_t, bool>, std::unique_ptr<BenchServer>> servers;
  auto& s = servers[{count, fixed}];
  if (!s) s = std::make_unique<BenchServer>(fixed ? fixed_answer(count) : routes_over(count));
  return *s;
}

constexpr std::string_view kRequest = "GET /v1.43/containers/json HTTP/1.1\r\nHost: x\r\n\r\n";

struct Client {
  explicit Client(asio::io_context& io) : socket(io) {}
  local::socket socket;
  std::string buffer;
};

// One request on a keep-alive connection; answers the body's size.
asio::awaitable<std::size_t> one_request(Client& c) {
  co_await asio::async_write(c.socket, asio::buffer(kRequest.data(), kRequest.size()),
                             asio::use_awaitable);
  const std::size_t head = co_await asio::async_read_until(c.socket, asio::dynamic_buffer(c.buffer),
                                                           "\r\n\r\n", asio::use_awaitable);
  const auto at = c.buffer.find("Content-Length: ");
  if (at == std::string::npos || at > head) throw std::runtime_error("no Content-Length");
  const std::size_t length = std::stoul(c.buffer.substr(at + 16));
  if (c.buffer.size() < head + length) {
    co_await asio::async_read(c.socket, asio::dynamic_buffer(c.buffer),
                              asio::transfer_exactly(head + length - c.buffer.size()),
                              asio::use_awaitable);
  }
  c.buffer.erase(0, head + length);
  co_return length;
}

struct Samples {
  std::mutex mutex;
  std::vector<double> latencies;  // milliseconds
  std::size_t size = 0;
};

asio::awaitable<void> timed_request(Client& c, Samples& samples) {
  const auto started = Clock::now();
  const std::size_t size = co_await one_request(c);
  const double took = std::chrono::duration<double, std::milli>(Clock::now() - started).count();
  std::lock_guard lock(samples.mutex);
  samples.latencies.push_back(took);
  samples.size = size;
}

// Every iteration sends one request on each client's connection at once. Many clients are read
// on two threads, so that the client side does not become the limit.
void over_socket(benchmark::State& state, bool fixed) {
  const auto count = static_cast<std::size_t>(state.range(0));
  const auto clients = static_cast<std::size_t>(state.range(1));
  const fs::path path = server(count, fixed).path();
  asio::io_context io;
  std::vector<std::unique_ptr<Client>> connections;
  for (std::size_t i = 0; i < clients; ++i) {
    connections.push_back(std::make_unique<Client>(io));
    connections.back()->socket.connect(local::endpoint(path.string()));
  }
  Samples samples;
  for (auto _ : state) {
    for (auto& c : connections) asio::co_spawn(io, timed_request(*c, samples), asio::detached);
    io.restart();
    if (clients > 1) {
      std::thread helper([&io] { io.run(); });
      io.run();
      helper.join();
    } else {
      io.run();
    }
  }
  auto& latencies = samples.latencies;
  const std::size_t size = samples.size;
  std::sort(latencies.begin(), latencies.end());
  const double p99 = latencies.empty() ? 0 : latencies[latencies.size() * 99 / 100];
  state.counters["requests/s"] = benchmark::Counter(
      static_cast<double>(state.iterations() * clients), benchmark::Counter::kIsRate);
  state.counters["p99_ms"] = p99;
  state.counters["body_bytes"] = static_cast<double>(size);
}

void BM_ContainerListOverSocket(benchmark::State& state) { over_socket(state, false); }
BENCHMARK(BM_ContainerListOverSocket)
    ->ArgNames({"rows", "clients"})
    ->Args({1000, 1})
    ->Args({1000, 64})
    ->Args({10000, 1})
    ->Args({10000, 64})
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// The socket's share: the same body, rendered once, through the layers.
void BM_FixedBodyOverSocket(benchmark::State& state) { over_socket(state, true); }
BENCHMARK(BM_FixedBodyOverSocket)
    ->ArgNames({"rows", "clients"})
    ->Args({1000, 1})
    ->Args({1000, 64})
    ->Args({10000, 1})
    ->Args({10000, 64})
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// The same request through the route table without a socket: backend, render and JSON.
void BM_ContainerListInProcess(benchmark::State& state) {
  const auto count = static_cast<std::size_t>(state.range(0));
  const HttpService service = routes_over(count);
  asio::io_context io;
  for (auto _ : state) {
    Request r;
    r.method = "GET";
    r.target = "/v1.43/containers/json";
    auto answer = asio::co_spawn(io, service(std::move(r)), asio::use_future);
    io.restart();
    io.run();
    benchmark::DoNotOptimize(answer.get().body.size());
  }
}
BENCHMARK(BM_ContainerListInProcess)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);

// Its parts: rendering the rows, and writing the rendered rows as JSON.
void BM_RenderRows(benchmark::State& state) {
  const auto summaries = rows(static_cast<std::size_t>(state.range(0)));
  const Time now =
      std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
  for (auto _ : state) {
    std::vector<types::ContainerSummaryResponse> out;
    out.reserve(summaries.size());
    for (const auto& s : summaries) out.push_back(render::container_summary(s, now));
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_RenderRows)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);

void BM_WriteRowsJson(benchmark::State& state) {
  const auto summaries = rows(static_cast<std::size_t>(state.range(0)));
  const Time now =
      std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
  std::vector<types::ContainerSummaryResponse> rendered;
  for (const auto& s : summaries) rendered.push_back(render::container_summary(s, now));
  std::size_t size = 0;
  for (auto _ : state) {
    const std::string json = vorn::json::to_json(rendered);
    size = json.size();
    benchmark::DoNotOptimize(json.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}
BENCHMARK(BM_WriteRowsJson)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);

// The backend's part: copying the scripted rows out.
void BM_BackendCopy(benchmark::State& state) {
  const auto summaries = rows(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    std::vector<ContainerSummary> copy = summaries;
    benchmark::DoNotOptimize(copy.data());
  }
}
BENCHMARK(BM_BackendCopy)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);

}  // namespace
