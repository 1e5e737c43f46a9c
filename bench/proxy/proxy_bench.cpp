// The published-port proxy beside a direct loopback connection and beside socat, in one run.
//
// The member is an in-process echo server (it skips a PROXY v2 header when one comes first, so
// the same server stands behind all three paths). Each path is measured the same way:
// - throughput: 1 GiB written and 1 GiB read back, over 1 and over 8 connections (the GiB split
//   between them);
// - latency: 10,000 one-byte round trips on one connection, p50 and p99;
// - connections/s: 16 clients, each connecting, doing one one-byte round trip and closing, 500
//   times.
// The proxy runs on its own 2-thread run time as the daemon runs it (ProxyManager::update with
// one member); socat is `socat TCP-LISTEN:P,fork,reuseaddr TCP:127.0.0.1:M`. The last table
// gives the proxy's figures over direct (the loopback limit) and over socat.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "vorn-base/async/runtime.hpp"
#include "vorn-base/testing/free_ports.hpp"
#include "vorn-net/proxy.hpp"

// Handed to execve so that socat gets the bench's own environment.
extern char** environ;

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kGiB = std::size_t{1} << 30;
constexpr int kRoundTrips = 10000;
constexpr int kChurnClients = 16;
constexpr int kChurnEach = 500;

// Zero means "no result": the measuring functions return it on failure, and print_ratios avoids
// dividing by it.
struct Figures {
  double mib_s_1 = 0;
  double mib_s_8 = 0;
  double p50_us = 0;
  double p99_us = 0;
  double conns_s = 0;
};
// Filled by BM_Path under the path's name and read by print_ratios after all runs. A skipped path
// has no entry.
std::map<std::string, Figures> g_figures;

// ---- the member ----

asio::awaitable<void> echo_connection(tcp::socket socket) {
  std::vector<char> buffer(64 * 1024);
  static const std::uint8_t kSig[12] = {0x0D, 0x0A, 0x0D, 0x0A, 0x00, 0x0D,
                                        0x0A, 0x51, 0x55, 0x49, 0x54, 0x0A};
  // The first bytes: a PROXY v2 header (16 bytes and the address block its length names) is
  // skipped; anything else is echoed at once.
  std::vector<std::uint8_t> head;
  for (;;) {
    std::uint8_t some[64];
    auto [e, n] =
        co_await socket.async_read_some(asio::buffer(some), asio::as_tuple(asio::use_awaitable));
    if (e) co_return;
    head.insert(head.end(), some, some + n);
    // Only the bytes received so far are compared, at most 12. A first byte 'x' or 'p' differs
    // from 0x0D at once and is echoed without waiting; a lone 0x0D could still begin a header, so
    // the loop reads on.
    const std::size_t compared = std::min<std::size_t>(head.size(), 12);
    if (std::memcmp(head.data(), kSig, compared) != 0) break;  // no header: echo it all
    // The length sits in bytes 14 and 15, so it can't be read before 16 bytes have arrived.
    if (head.size() < 16) continue;
    // The length is big-endian and leaves out the 16 fixed bytes: 0x00 0x0C means 12 address
    // bytes, so total is 28.
    const std::size_t total = 16 + ((std::size_t{head[14]} << 8) | head[15]);
    if (head.size() < total) {
      // Exactly the missing bytes are read, so no payload is swallowed with the header.
      std::vector<std::uint8_t> rest(total - head.size());
      auto [re, rn] = co_await asio::async_read(socket, asio::buffer(rest),
                                                asio::as_tuple(asio::use_awaitable));
      if (re) co_return;
      head.insert(head.end(), rest.begin(), rest.end());
    }
    // Payload that arrived in the same read stays in `head`: of 64 bytes with a 28-byte header, 36
    // remain and are echoed below.
    head.erase(head.begin(), head.begin() + static_cast<std::ptrdiff_t>(total));
    break;
  }
  if (!head.empty()) {
    auto [e, n] =
        co_await asio::async_write(socket, asio::buffer(head), asio::as_tuple(asio::use_awaitable));
    if (e) co_return;
  }
  for (;;) {
    auto [re, n] =
        co_await socket.async_read_some(asio::buffer(buffer), asio::as_tuple(asio::use_awaitable));
    // The bytes are written before the read error is looked at, so data delivered together with an
    // error would still be echoed.
    if (n > 0) {
      auto [we, w] = co_await asio::async_write(socket, asio::buffer(buffer.data(), n),
                                                asio::as_tuple(asio::use_awaitable));
      if (we) break;
    }
    if (re) break;
  }
  boost::system::error_code ignored;
  // Passes the end of the stream on to the client after the last echoed byte; pump reads until it
  // sees that. The error is ignored because the peer may already be gone.
  socket.shutdown(tcp::socket::shutdown_send, ignored);
}

// The acceptor is held by reference and must outlive this loop. Any accept error ends it, which is
// how closing the acceptor in ~Paths stops the server.
asio::awaitable<void> echo_server(tcp::acceptor& acceptor) {
  for (;;) {
    auto [e, socket] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
    if (e) co_return;
    // Set on both ends (see dial), so that one-byte messages are not held back to be merged with
    // later ones.
    socket.set_option(tcp::no_delay(true));
    asio::co_spawn(acceptor.get_executor(), echo_connection(std::move(socket)), asio::detached);
  }
}

// ---- the clients (blocking sockets) ----

int dial(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    ::close(fd);
    return -1;
  }
  const int on = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  return fd;
}

// Tries up to 500 times with 10 ms between, about 5 s when connections are refused at once. Each
// success is a real connection closed without data, which echo_connection sees as end of stream.
bool wait_listening(std::uint16_t port) {
  for (int i = 0; i < 500; ++i) {
    const int fd = dial(port);
    if (fd >= 0) {
      ::close(fd);
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// Writes `bytes` and reads as many back on one connection, writer and reader on two threads.
bool pump(std::uint16_t port, std::size_t bytes) {
  const int fd = dial(port);
  if (fd < 0) return false;
  std::thread writer([fd, bytes] {
    std::vector<char> block(256 * 1024, 'x');
    std::size_t left = bytes;
    while (left > 0) {
      const ssize_t w = ::send(fd, block.data(), std::min(left, block.size()), MSG_NOSIGNAL);
      if (w <= 0) return;
      left -= static_cast<std::size_t>(w);
    }
    ::shutdown(fd, SHUT_WR);
  });
  std::vector<char> block(256 * 1024);
  std::size_t got = 0;
  for (;;) {
    const ssize_t r = ::read(fd, block.data(), block.size());
    if (r <= 0) break;
    got += static_cast<std::size_t>(r);
  }
  // The writer still uses the descriptor, so it is joined before the close.
  writer.join();
  ::close(fd);
  return got == bytes;
}

double throughput_mib_s(std::uint16_t port, int connections) {
  // 1 GiB over 8 connections is 128 MiB each. Both counts in use divide it evenly, so the fixed
  // 1024 MiB in the result is exact.
  const std::size_t each = kGiB / static_cast<std::size_t>(connections);
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  const auto start = Clock::now();
  for (int i = 0; i < connections; ++i) {
    threads.emplace_back([&] { ok += pump(port, each) ? 1 : 0; });
  }
  for (auto& t : threads) t.join();
  const std::chrono::duration<double> took = Clock::now() - start;
  // One failed connection voids the figure, since the 1024 MiB below would not all have been
  // moved.
  if (ok != connections) return 0;
  // The echoed bytes are not counted a second time: 2 s gives 512 MiB/s. The time includes
  // connecting and starting the threads.
  return 1024.0 / took.count();  // MiB written (and read back) per second
}

bool round_trip(int fd) {
  char c = 'p';
  if (::send(fd, &c, 1, MSG_NOSIGNAL) != 1) return false;
  return ::read(fd, &c, 1) == 1;
}

// Dialling happens before the first clock reading, so only the round trips are measured. A failed
// one ends the run and the percentiles come from the samples so far.
std::pair<double, double> latency_us(std::uint16_t port) {
  const int fd = dial(port);
  if (fd < 0) return {0, 0};
  std::vector<double> samples;
  samples.reserve(kRoundTrips);
  for (int i = 0; i < kRoundTrips; ++i) {
    const auto start = Clock::now();
    if (!round_trip(fd)) break;
    samples.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
  ::close(fd);
  if (samples.empty()) return {0, 0};
  std::sort(samples.begin(), samples.end());
  // With all 10000 samples these are the sorted entries 5000 and 9900. The second index stays
  // below the size for any non-empty set; a single sample gives entry 0 for both.
  return {samples[samples.size() / 2], samples[samples.size() * 99 / 100]};
}

// Only complete connect, send and receive cycles count, though failed attempts still use up time.
// All 8000 done in 2 s gives 4000 per second.
double connections_per_s(std::uint16_t port) {
  std::atomic<int> done{0};
  std::vector<std::thread> threads;
  const auto start = Clock::now();
  for (int c = 0; c < kChurnClients; ++c) {
    threads.emplace_back([&] {
      for (int i = 0; i < kChurnEach; ++i) {
        const int fd = dial(port);
        if (fd < 0) continue;
        if (round_trip(fd)) ++done;
        ::close(fd);
      }
    });
  }
  for (auto& t : threads) t.join();
  const std::chrono::duration<double> took = Clock::now() - start;
  return done / took.count();
}

// ---- the three paths ----

struct Paths {
  vorn::Runtime member_rt{vorn::Runtime::Options{.worker_threads = 2, .blocking_threads = 1}};
  vorn::Runtime proxy_rt{vorn::Runtime::Options{.worker_threads = 2, .blocking_threads = 1}};
  tcp::acceptor acceptor{member_rt.executor()};
  vorn::CancellationToken shutdown;
  std::shared_ptr<vorn::net::ProxyManager> proxy = vorn::net::ProxyManager::create(shutdown);
  pid_t socat = -1;
  bool ready = false;
  // The member listens on a port of the kernel's choice; the proxy's and socat's ports are held
  // for them until they bind.
  std::uint16_t member_port = 0;
  std::uint16_t proxy_port = vorn::testing::reserve_ports();
  std::uint16_t socat_port = vorn::testing::reserve_ports();

  // The order matters: the member must be bound before its port is known, and both the proxy and
  // socat are given that port as their target.
  Paths() {
    const tcp::endpoint at(asio::ip::address_v4::loopback(), 0);
    acceptor.open(at.protocol());
    acceptor.set_option(tcp::acceptor::reuse_address(true));
    acceptor.bind(at);
    acceptor.listen(asio::socket_base::max_listen_connections);
    member_port = acceptor.local_endpoint().port();
    asio::co_spawn(member_rt.executor(), echo_server(acceptor), asio::detached);

    vorn::net::ProxyWanted wanted;
    // One published TCP port with a single member behind it; 0x7f000001 is 127.0.0.1.
    wanted[vorn::net::ProxyKey{proxy_port, vorn::core::PortProtocol::Tcp}] = {
        {vorn::core::Ipv4Addr::from_u32(0x7f000001), member_port}};
    // Waits for the update to finish, and rethrows here if it threw.
    asio::co_spawn(proxy_rt.executor(), proxy->update(std::move(wanted)), asio::use_future).get();

    // The strings and argv are built before the fork. Other threads are running by then, and a
    // child forked from a threaded process must not allocate, since another thread may have held
    // the allocator's lock.
    const std::string listen = "TCP-LISTEN:" + std::to_string(socat_port) + ",fork,reuseaddr";
    const std::string target = "TCP:127.0.0.1:" + std::to_string(member_port);
    char* argv[] = {const_cast<char*>("socat"), const_cast<char*>(listen.c_str()),
                    const_cast<char*>(target.c_str()), nullptr};
    // Without the binary `socat` stays -1 and only that path is skipped.
    if (std::filesystem::exists("/usr/bin/socat")) {
      socat = ::fork();
      // The child either becomes socat or leaves through _exit, so it never runs the parent's
      // destructors or exit handlers.
      if (socat == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGTERM);  // never outlives the bench
        ::execve("/usr/bin/socat", argv, environ);
        ::_exit(127);
      }
    }
    // socat is not waited for here, so a missing or slow one does not hold back the other two
    // paths; BM_Path checks it.
    ready = proxy_port != 0 && socat_port != 0 && wait_listening(member_port) &&
            wait_listening(proxy_port);
  }
  ~Paths() {
    // The guard matters: kill with -1 would signal every process the user may signal. waitpid then
    // reaps the child.
    if (socat > 0) {
      ::kill(socat, SIGTERM);
      ::waitpid(socat, nullptr, 0);
    }
    asio::co_spawn(proxy_rt.executor(), proxy->update({}), asio::use_future).get();
    shutdown.cancel();
    // Closing makes the pending accept in echo_server fail, so its loop returns. The get() makes
    // sure the close has run before the members are destroyed.
    asio::post(member_rt.executor(), asio::use_future([this] {
                 boost::system::error_code ignored;
                 acceptor.close(ignored);
               }))
        .get();
  }
};

// Built on first use, by the first benchmark that runs, and shared by all three. It is destroyed
// after main returns.
Paths& paths() {
  static Paths p;
  return p;
}

std::uint16_t port_of(const std::string& path) {
  if (path == "direct") return paths().member_port;
  if (path == "proxy") return paths().proxy_port;
  return paths().socat_port;
}

void BM_Path(benchmark::State& state, std::string path) {
  auto& p = paths();
  // The wait for socat happens only on its own path, before anything is measured.
  if (!p.ready || (path == "socat" && (p.socat <= 0 || !wait_listening(p.socat_port)))) {
    state.SkipWithError("path not available");
    return;
  }
  const std::uint16_t port = port_of(path);
  Figures f;
  // The registration sets one iteration; with more, each pass would overwrite the figures and the
  // last would be reported.
  for (auto _ : state) {
    f.mib_s_1 = throughput_mib_s(port, 1);
    f.mib_s_8 = throughput_mib_s(port, 8);
    std::tie(f.p50_us, f.p99_us) = latency_us(port);
    f.conns_s = connections_per_s(port);
  }
  state.counters["MiB/s_1conn"] = f.mib_s_1;
  state.counters["MiB/s_8conn"] = f.mib_s_8;
  state.counters["rtt_p50_us"] = f.p50_us;
  state.counters["rtt_p99_us"] = f.p99_us;
  state.counters["conns/s_16"] = f.conns_s;
  // Not reached by a skipped path, so print_ratios leaves that row out.
  g_figures[path] = f;
}

void print_ratios() {
  // With the proxy filtered out or skipped there is nothing to compare.
  if (!g_figures.contains("proxy")) return;
  const Figures& proxy = g_figures["proxy"];
  std::printf("\nproxy over the other paths (throughput, conns/s: higher is better; rtt: lower)\n");
  std::printf("%-8s %12s %12s %10s %10s %10s\n", "vs", "MiB/s 1", "MiB/s 8", "rtt p50", "rtt p99",
              "conns/s");
  for (const char* other : {"direct", "socat"}) {
    if (!g_figures.contains(other)) continue;
    const Figures& o = g_figures[other];
    // Proxy 2400 against direct 6000 prints 0.40; a missing figure on the other side prints 0.00.
    auto ratio = [](double a, double b) { return b > 0 ? a / b : 0.0; };
    std::printf("%-8s %12.2f %12.2f %10.2f %10.2f %10.2f\n", other, ratio(proxy.mib_s_1, o.mib_s_1),
                ratio(proxy.mib_s_8, o.mib_s_8), ratio(proxy.p50_us, o.p50_us),
                ratio(proxy.p99_us, o.p99_us), ratio(proxy.conns_s, o.conns_s));
  }
}

}  // namespace

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  // Takes the library's own flags out of argv before the benchmarks are registered.
  benchmark::Initialize(&argc, argv);
  for (const char* path : {"direct", "proxy", "socat"}) {
    // One iteration is enough because BM_Path does a fixed amount of work and keeps its own
    // clocks; letting the library choose a count could repeat the gigabytes.
    benchmark::RegisterBenchmark((std::string("BM_Path/") + path).c_str(), BM_Path, path)
        ->Iterations(1)
        ->Unit(benchmark::kMillisecond);
  }
  benchmark::RunSpecifiedBenchmarks();
  print_ratios();
  std::fflush(stdout);
  benchmark::Shutdown();
  return 0;
}
