// The overlay DNS responder beside dnsmasq, measured by dnsperf in one run.
//
// The same 1,000 names are served by the responder from its endpoint table (the asker, 127.0.0.5,
// is scoped to their network) and by dnsmasq from an --addn-hosts file. A second set of 1,000
// names is known only to dnsmasq: the responder forwards them to it (responder in front of
// dnsmasq) and dnsmasq answers them direct. Each case is one `dnsperf -a 127.0.0.5 -c 4 -l 10 -v`
// run; the figures are queries/s, the share of answers that were not NOERROR and the 99th
// percentile of the per-query latencies of the -v lines, and the last table gives the
// responder's figures over dnsmasq's.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "vorn-base/async/runtime.hpp"
#include "vorn-base/testing/free_ports.hpp"
#include "vorn-overlay/dns/server.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using vorn::overlay::Udp;

constexpr int kNames = 1000;
constexpr const char* kResponder = "127.0.0.2";
constexpr const char* kDnsmasq = "127.0.0.9";
constexpr const char* kAsker = "127.0.0.5";
// Free ports of the two addresses, taken when the bench starts.
const std::uint16_t kResponderPort = vorn::testing::free_udp_port(kResponder);
const std::uint16_t kDnsmasqPort = vorn::testing::free_udp_port(kDnsmasq);

struct Figures {
  double qps = 0;
  double p99_ms = 0;
  double not_noerror = 0;  // share of answers that were not NOERROR
};
std::map<std::string, Figures> g_figures;

std::string capture(const std::string& command) {
  std::string out;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return out;
  char buffer[65536];
  while (const auto n = std::fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
  ::pclose(pipe);
  return out;
}

Figures run_dnsperf(const char* server, std::uint16_t port, const fs::path& queries) {
  const std::string out =
      capture("dnsperf -s " + std::string(server) + " -p " + std::to_string(port) + " -a " +
              kAsker + " -c 4 -l 10 -v -d " + queries.string() + " 2>&1");
  Figures figures;
  std::vector<double> latencies;
  std::size_t failed = 0;
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("> ", 0) == 0) {
      latencies.push_back(std::stod(line.substr(line.rfind(' ') + 1)));
      if (line.rfind("> NOERROR ", 0) != 0) ++failed;
    } else if (const auto at = line.find("Queries per second:"); at != std::string::npos) {
      figures.qps = std::stod(line.substr(at + 19));
    }
  }
  if (!latencies.empty()) {
    std::sort(latencies.begin(), latencies.end());
    figures.p99_ms = latencies[latencies.size() * 99 / 100] * 1000;
    figures.not_noerror = static_cast<double>(failed) / static_cast<double>(latencies.size());
  }
  return figures;
}

struct Setup {
  fs::path dir = fs::temp_directory_path() / "vorn-bench-dns";
  fs::path table_queries = dir / "table.txt";
  fs::path forward_queries = dir / "forward.txt";
  pid_t dnsmasq = -1;
  vorn::Runtime runtime{vorn::Runtime::Options{.worker_threads = 2, .blocking_threads = 1}};
  vorn::CancellationToken token;
  std::optional<vorn::overlay::DnsServer> server;

  Setup() {
    fs::create_directories(dir);
    std::ofstream hosts(dir / "hosts");
    std::ofstream table(table_queries);
    std::ofstream forward(forward_queries);
    std::vector<vorn::overlay::EndpointRecord> records;
    const auto network = vorn::core::Id::checked(std::string(25, 'n'));
    for (int i = 0; i < kNames; ++i) {
      const auto address = boost::asio::ip::make_address_v4(0x0a000000U + i + 2);
      const std::string name = "svc" + std::to_string(i);
      hosts << address.to_string() << ' ' << name << '\n';
      hosts << "192.0." << (i / 250) << '.' << (i % 250 + 1) << " fwd" << i << ".example\n";
      table << name << " A\n";
      forward << "fwd" << i << ".example A\n";
      records.push_back(
          {network, name, name + ".1", {address}, {}, vorn::core::TaskState::Running});
    }
    hosts.close();
    start_dnsmasq();
    vorn::overlay::EndpointTable endpoints;
    endpoints.update(std::move(records));
    vorn::overlay::ScopeTable scopes;
    scopes.update({vorn::overlay::TaskScope{vorn::core::Id::checked(std::string(25, 't')),
                                            {boost::asio::ip::make_address(kAsker)},
                                            {network}}});
    auto bound = vorn::overlay::DnsServer::bind(
        runtime.executor(),
        vorn::overlay::DnsServerConfig{
            .listeners = {Udp::endpoint(boost::asio::ip::make_address(kResponder), kResponderPort)},
            .upstreams = {Udp::endpoint(boost::asio::ip::make_address(kDnsmasq), kDnsmasqPort)},
            .endpoints = endpoints,
            .scopes = scopes,
            .cancel = token},
        // dnsperf asks from one address, far beyond a task's share of the responder: that
        // address gets a share no run reaches, so the figures are the responder's capacity with
        // the shares' bookkeeping on every datagram.
        vorn::overlay::SourceShare{.rate = 1'000'000'000, .burst = 1'000'000'000});
    if (!bound) {
      std::fprintf(stderr, "bench-dns: %s\n", bound.error().text().c_str());
      std::exit(1);
    }
    server.emplace(std::move(*bound));
  }

  void start_dnsmasq() {
    dnsmasq = ::fork();
    if (dnsmasq == 0) {
      const std::string port = "--port=" + std::to_string(kDnsmasqPort);
      const std::string listen = std::string("--listen-address=") + kDnsmasq;
      const std::string hosts = "--addn-hosts=" + (dir / "hosts").string();
      ::execlp("dnsmasq", "dnsmasq", "--keep-in-foreground", "--no-resolv", "--no-hosts",
               "--user=root", "--conf-file=/dev/null", "--pid-file=", "--bind-interfaces",
               "--cache-size=10000", listen.c_str(), port.c_str(), hosts.c_str(),
               static_cast<char*>(nullptr));
      ::_exit(127);
    }
    // dnsmasq answers once it has read its hosts file.
    for (int i = 0; i < 100; ++i) {
      const std::string probe = capture("dig @" + std::string(kDnsmasq) + " -p " +
                                        std::to_string(kDnsmasqPort) + " +short +time=1 svc0");
      if (!probe.empty()) return;
      std::this_thread::sleep_for(100ms);
    }
    std::fprintf(stderr, "bench-dns: dnsmasq did not start\n");
    std::exit(1);
  }

  ~Setup() {
    token.cancel();
    auto stop = [this]() -> boost::asio::awaitable<void> { co_await server->join(); };
    boost::asio::co_spawn(runtime.executor(), stop(), boost::asio::use_future).wait();
    if (dnsmasq > 0) {
      ::kill(dnsmasq, SIGTERM);
      ::waitpid(dnsmasq, nullptr, 0);
    }
    fs::remove_all(dir);
  }
};

Setup& setup() {
  static Setup instance;
  return instance;
}

void measure(benchmark::State& state, const std::string& name, bool responder, bool forwarded) {
  auto& s = setup();
  Figures figures;
  for (auto _ : state) {
    figures =
        run_dnsperf(responder ? kResponder : kDnsmasq, responder ? kResponderPort : kDnsmasqPort,
                    forwarded ? s.forward_queries : s.table_queries);
    state.SetIterationTime(10.0);
  }
  state.counters["qps"] = figures.qps;
  state.counters["p99_ms"] = figures.p99_ms;
  state.counters["not_noerror"] = figures.not_noerror;
  g_figures[name] = figures;
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  for (const auto& [name, responder, forwarded] :
       std::vector<std::tuple<std::string, bool, bool>>{{"table/responder", true, false},
                                                        {"table/dnsmasq", false, false},
                                                        {"forward/responder", true, true},
                                                        {"forward/dnsmasq", false, true}}) {
    benchmark::RegisterBenchmark(("dns/" + name).c_str(), measure, name, responder, forwarded)
        ->Iterations(1)
        ->UseManualTime()
        ->Unit(benchmark::kSecond);
  }
  benchmark::RunSpecifiedBenchmarks();
  // A refused forward (one beyond the responder's waiting places) is answered SERVFAIL, which
  // dnsperf counts as an answer: the second column counts only NOERROR answers on both sides.
  std::printf("\n%-10s %18s %26s %18s\n", "names", "qps responder/dm", "NOERROR qps responder/dm",
              "p99 responder/dm");
  for (const char* kind : {"table", "forward"}) {
    const auto ours = g_figures.find(std::string(kind) + "/responder");
    const auto theirs = g_figures.find(std::string(kind) + "/dnsmasq");
    if (ours == g_figures.end() || theirs == g_figures.end()) continue;
    const auto noerror = [](const Figures& f) { return f.qps * (1 - f.not_noerror); };
    std::printf("%-10s %18.2f %26.2f %18.2f\n", kind, ours->second.qps / theirs->second.qps,
                noerror(ours->second) / noerror(theirs->second),
                ours->second.p99_ms / theirs->second.p99_ms);
  }
  benchmark::Shutdown();
  return 0;
}
