// The engine API server on a real Unix socket: requests per second and the 99th percentile
// latency through the layers (trace, Server header, version prefix) to a trivial service, over
// 1 and 64 keep-alive connections; and the throughput of a log-frame stream sent chunked.
#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "vorn-api/server/api_state.hpp"
#include "vorn-api/server/framing.hpp"
#include "vorn-api/server/middleware.hpp"
#include "vorn-api/server/server.hpp"
#include "vorn-base/async/cancel.hpp"

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace vorn::api;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kFrameBytes = 64 * 1024;
constexpr std::size_t kFramesPerStream = 256;  // 16 MiB per request

// One server for the whole program, on two threads.
class BenchServer {
 public:
  BenchServer() {
    fs::create_directories(dir_);
    VersionInfo version;
    version.version = "bench";
    ApiState state(std::move(version), SystemInfo{}, SwarmInfo{});
    auto frame = std::make_shared<const std::string>(
        framing::encode_log_frame(LogFrame{{}, std::string(kFrameBytes, 'x'), 1, false}, false));
    // The frame is encoded once and shared, but a /logs request copies it 256 times into a vector
    // of its own, so the stream benchmark measures that copying too. Any other path, the ping's
    // included, gets the short 200 answer.
    HttpService routes = [frame](Request r) -> asio::awaitable<Answer> {
      if (r.path() == "/logs") {
        std::vector<std::string> frames(kFramesPerStream, *frame);
        co_return Answer::streamed("application/vnd.docker.multiplexed-stream",
                                   vorn::AsyncStream<std::string>::of(std::move(frames)));
      }
      co_return Answer::text(200, "OK");
    };
    done_ = asio::co_spawn(
        io_, serve_unix(path_, with_layers(std::move(state), std::move(routes)), stop_.cancelled()),
        asio::use_future);
    for (auto& t : threads_) t = std::thread([this] { io_.run(); });
    // The socket is opened by a coroutine on the threads just started, so it may not exist yet. Up
    // to 500 tries, 10 ms apart, give it about 5 s before the first benchmark connects.
    for (int i = 0; i < 500 && connect_client() < 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  ~BenchServer() {
    // The order matters: the server coroutine must finish before the work guard is dropped, and
    // only then can io_.run() return and the joins end. wait() is used rather than get() because
    // get() would rethrow a server error inside a destructor.
    stop_.cancel();
    done_.wait();
    work_.reset();
    for (auto& t : threads_) t.join();
    fs::remove_all(dir_);
  }

  // Returns a connected descriptor that the caller has to close, or -1 if the connect failed.
  int connect_client() const {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path_.c_str(), sizeof addr.sun_path - 1);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      ::close(fd);
      return -1;
    }
    return fd;
  }

 private:
  fs::path dir_ = fs::temp_directory_path() / ("vorn-bench-api-" + std::to_string(::getpid()));
  fs::path path_ = dir_ / "api.sock";
  asio::io_context io_;
  // Keeps io_.run() from returning while no handler is pending. It must be declared after io_,
  // whose executor it takes.
  asio::executor_work_guard<asio::io_context::executor_type> work_{io_.get_executor()};
  vorn::CancellationToken stop_;
  std::future<void> done_;
  std::thread threads_[2];
};

BenchServer& server() {
  // Built by the first caller; when 64 benchmark threads arrive together, the language makes the
  // others wait until the constructor is done.
  static BenchServer s;
  return s;
}

void send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    // send() may take only part of the bytes, so the loop drops what was sent and goes on.
    // MSG_NOSIGNAL turns a closed peer into an error return instead of a SIGPIPE that would end
    // the process.
    const auto n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) throw std::runtime_error("send failed");
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

// Reads one answer with a Content-Length body (the ping's).
void read_answer(int fd, std::string& buffer) {
  for (;;) {
    const auto head_end = buffer.find("\r\n\r\n");
    if (head_end != std::string::npos) {
      const auto at = buffer.find("Content-Length: ");
      // The comparison rejects both a missing header (npos) and a match inside the body. The
      // header name with its colon and space is 16 characters, and stoul stops at the carriage
      // return.
      const std::size_t length = at < head_end ? std::stoul(buffer.substr(at + 16)) : 0;
      if (buffer.size() >= head_end + 4 + length) {
        buffer.erase(0, head_end + 4 + length);
        return;
      }
    }
    char chunk[4096];
    const auto n = ::read(fd, chunk, sizeof chunk);
    if (n <= 0) throw std::runtime_error("connection closed");
    buffer.append(chunk, static_cast<std::size_t>(n));
  }
}

// Requests through the layers; one keep-alive connection per benchmark thread.
void BM_PingThroughLayers(benchmark::State& state) {
  const int fd = server().connect_client();
  const std::string request = "GET /v1.43/_ping HTTP/1.1\r\nHost: x\r\n\r\n";
  std::string buffer;
  std::vector<double> latencies;
  latencies.reserve(1 << 16);
  for (auto _ : state) {
    const auto started = Clock::now();
    send_all(fd, request);
    read_answer(fd, buffer);
    latencies.push_back(std::chrono::duration<double, std::micro>(Clock::now() - started).count());
  }
  ::close(fd);
  std::sort(latencies.begin(), latencies.end());
  // With 200 samples this is index 198; the division rounds down, so the index stays below the
  // size.
  const double p99 = latencies.empty() ? 0 : latencies[latencies.size() * 99 / 100];
  state.counters["requests/s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  // Averaged over the threads: with 64 connections it is the mean of 64 separate p99 values, not
  // the p99 of all requests together.
  state.counters["p99_us"] = benchmark::Counter(p99, benchmark::Counter::kAvgThreads);
}
BENCHMARK(BM_PingThroughLayers)->Threads(1)->Threads(64)->UseRealTime();

// A 16 MiB log stream of 64 KiB frames, sent chunked.
void BM_LogFrameStream(benchmark::State& state) {
  const int fd = server().connect_client();
  const std::string request = "GET /logs HTTP/1.1\r\nHost: x\r\n\r\n";
  std::vector<char> chunk(1 << 16);
  std::size_t total = 0;
  for (auto _ : state) {
    send_all(fd, request);
    // The stream ends with the last chunk.
    std::string tail;
    for (;;) {
      const auto n = ::read(fd, chunk.data(), chunk.size());
      if (n <= 0) throw std::runtime_error("connection closed");
      total += static_cast<std::size_t>(n);
      tail.append(chunk.data(), static_cast<std::size_t>(n));
      if (tail.size() > 5) tail.erase(0, tail.size() - 5);
      // Five bytes are kept across reads, so the end is found even when it arrives split, say as 2
      // and 3 bytes. The payload is all 'x' and cannot imitate it.
      if (tail == "0\r\n\r\n") break;
    }
  }
  ::close(fd);
  state.SetBytesProcessed(static_cast<std::int64_t>(total));
}
BENCHMARK(BM_LogFrameStream)->UseRealTime();

}  // namespace
