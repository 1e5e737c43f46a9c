// The overlay DNS responder beside dnsmasq, measured by dnsperf in one run.
//
// The same 1,000 names are served by the responder from its endpoint table (the asker, 127.0.0.5,
// is scoped to their network) and by dnsmasq from an --addn-hosts file. A second set of 1,000
// names is known only to that dnsmasq, the upstream: the responder forwards them to it, and so
// does a second dnsmasq, a forwarder without a cache (--cache-size=0, as the responder keeps
// none; its default holds 150 forwards in flight), so that both pass every query on. The
// upstream answering them direct is measured too, as the floor of any forwarder in front of it.
// Each case is a `dnsperf -a 127.0.0.5 -c 4 -l 4 -v` run (100 queries outstanding) in each round;
// the figures are queries/s, the share of answers that were not NOERROR, the 99th percentile of
// the per-query latencies of the -v lines and the queries lost (unanswered), their medians over
// the rounds, and the last table gives the medians of the responder's figures over dnsmasq's in
// the same round.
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
#include <vector>

#include "vorn-base/async/runtime.hpp"
#include "vorn-base/testing/free_ports.hpp"
#include "vorn-overlay/dns/server.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using vorn::overlay::dns::Udp;

constexpr int kNames = 1000;
// Each case runs for kSeconds in each of the rounds (VORN_BENCH_DNS_ROUNDS, 5 by default), the
// cases one after another and every other round in reverse order, so that the responder and
// dnsmasq see the same machine; the figures are the medians over the rounds.
constexpr int kSeconds = 4;
int rounds() {
  const char* text = std::getenv("VORN_BENCH_DNS_ROUNDS");
  return text != nullptr && std::atoi(text) > 0 ? std::atoi(text) : 5;
}
constexpr const char* kResponder = "127.0.0.2";
constexpr const char* kDnsmasq = "127.0.0.9";
constexpr const char* kForwarder = "127.0.0.10";
constexpr const char* kAsker = "127.0.0.5";
// Free ports of the two addresses, taken when the bench starts.
const std::uint16_t kResponderPort = vorn::testing::free_udp_port(kResponder);
const std::uint16_t kDnsmasqPort = vorn::testing::free_udp_port(kDnsmasq);
const std::uint16_t kForwarderPort = vorn::testing::free_udp_port(kForwarder);

struct Figures {
  double qps = 0;
  double p99_ms = 0;
  double not_noerror = 0;  // share of answers that were not NOERROR
  double lost = 0;         // queries never answered within dnsperf's 5 s
};
std::map<std::string, std::vector<Figures>> g_figures;  // by case, in round order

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
  const std::string out = capture(
      "dnsperf -s " + std::string(server) + " -p " + std::to_string(port) + " -a " + kAsker +
      " -c 4 -l " + std::to_string(kSeconds) + " -v -d " + queries.string() + " 2>&1");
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
    } else if (const auto lost = line.find("Queries lost:"); lost != std::string::npos) {
      figures.lost = std::stod(line.substr(lost + 13));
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
  pid_t forwarder = -1;
  vorn::Runtime runtime{vorn::Runtime::Options{.worker_threads = 2, .blocking_threads = 1}};
  vorn::CancellationToken token;
  std::optional<vorn::overlay::dns::DnsServer> server;

  Setup() {
    fs::create_directories(dir);
    std::ofstream hosts(dir / "hosts");
    std::ofstream table(table_queries);
    std::ofstream forward(forward_queries);
    std::vector<vorn::overlay::dns::EndpointRecord> records;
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
    const std::string upstream = std::string(kDnsmasq) + "#" + std::to_string(kDnsmasqPort);
    dnsmasq =
        start_dnsmasq(kDnsmasq, kDnsmasqPort,
                      {"--cache-size=10000", "--addn-hosts=" + (dir / "hosts").string()}, "svc0");
    forwarder = start_dnsmasq(kForwarder, kForwarderPort,
                              {"--cache-size=0", "--server=" + upstream}, "fwd0.example");
    vorn::overlay::dns::EndpointTable endpoints;
    endpoints.update(std::move(records));
    vorn::overlay::dns::ScopeTable scopes;
    scopes.update({vorn::overlay::dns::TaskScope{vorn::core::Id::checked(std::string(25, 't')),
                                                 {boost::asio::ip::make_address(kAsker)},
                                                 {network}}});
    auto bound = vorn::overlay::dns::DnsServer::bind(
        runtime.executor(),
        vorn::overlay::dns::DnsServerConfig{
            .listeners = {Udp::endpoint(boost::asio::ip::make_address(kResponder), kResponderPort)},
            .upstreams = {Udp::endpoint(boost::asio::ip::make_address(kDnsmasq), kDnsmasqPort)},
            .endpoints = endpoints,
            .scopes = scopes,
            .cancel = token},
        // dnsperf asks from one address, far beyond a task's share of the responder: that
        // address gets a share no run reaches, so the figures are the responder's capacity with
        // the shares' bookkeeping on every datagram.
        vorn::overlay::dns::SourceShare{.rate = 1'000'000'000, .burst = 1'000'000'000});
    if (!bound) {
      std::fprintf(stderr, "bench-dns: %s\n", bound.error().text().c_str());
      std::exit(1);
    }
    server.emplace(std::move(*bound));
  }

  // A dnsmasq on `address`:`port` with `options` beside the common ones, once it answers
  // `probe`.
  static pid_t start_dnsmasq(const char* address, std::uint16_t port,
                             const std::vector<std::string>& options, const char* probe) {
    std::vector<std::string> args = {"dnsmasq",
                                     "--keep-in-foreground",
                                     "--no-resolv",
                                     "--no-hosts",
                                     "--user=root",
                                     "--conf-file=/dev/null",
                                     "--pid-file=",
                                     "--bind-interfaces",
                                     std::string("--listen-address=") + address,
                                     "--port=" + std::to_string(port)};
    args.insert(args.end(), options.begin(), options.end());
    const pid_t pid = ::fork();
    if (pid == 0) {
      std::vector<char*> argv;
      for (auto& arg : args) argv.push_back(arg.data());
      argv.push_back(nullptr);
      ::execvp("dnsmasq", argv.data());
      ::_exit(127);
    }
    for (int i = 0; i < 100; ++i) {
      const std::string answer = capture("dig @" + std::string(address) + " -p " +
                                         std::to_string(port) + " +short +time=1 " + probe);
      if (!answer.empty()) return pid;
      std::this_thread::sleep_for(100ms);
    }
    std::fprintf(stderr, "bench-dns: dnsmasq on %s did not start\n", address);
    std::exit(1);
  }

  ~Setup() {
    token.cancel();
    auto stop = [this]() -> boost::asio::awaitable<void> { co_await server->join(); };
    boost::asio::co_spawn(runtime.executor(), stop(), boost::asio::use_future).wait();
    for (const pid_t pid : {forwarder, dnsmasq}) {
      if (pid > 0) {
        ::kill(pid, SIGTERM);
        ::waitpid(pid, nullptr, 0);
      }
    }
    fs::remove_all(dir);
  }
};

Setup& setup() {
  static Setup instance;
  return instance;
}

struct Case {
  std::string name;
  const char* server;
  const std::uint16_t* port;
  bool forwarded;
};

void measure(benchmark::State& state, const Case& c) {
  auto& s = setup();
  Figures figures;
  for (auto _ : state) {
    figures = run_dnsperf(c.server, *c.port, c.forwarded ? s.forward_queries : s.table_queries);
    state.SetIterationTime(kSeconds);
  }
  state.counters["qps"] = figures.qps;
  state.counters["p99_ms"] = figures.p99_ms;
  state.counters["not_noerror"] = figures.not_noerror;
  state.counters["lost"] = figures.lost;
  g_figures[c.name].push_back(figures);
}

double median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// The median over the rounds of `of`(ours) / `of`(theirs), each round's pair taken together.
template <typename Of>
double median_ratio(const std::vector<Figures>& ours, const std::vector<Figures>& theirs, Of of) {
  std::vector<double> ratios;
  for (std::size_t i = 0; i < std::min(ours.size(), theirs.size()); ++i) {
    if (of(theirs[i]) > 0) ratios.push_back(of(ours[i]) / of(theirs[i]));
  }
  return median(ratios);
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  std::vector<Case> cases = {Case{"table/responder", kResponder, &kResponderPort, false},
                             Case{"table/dnsmasq", kDnsmasq, &kDnsmasqPort, false},
                             Case{"forward/responder", kResponder, &kResponderPort, true},
                             Case{"forward/dnsmasq", kForwarder, &kForwarderPort, true},
                             Case{"forward/upstream", kDnsmasq, &kDnsmasqPort, true}};
  for (int round = 1; round <= rounds(); ++round) {
    for (const Case& c : cases) {
      benchmark::RegisterBenchmark(("dns/" + c.name + "/round:" + std::to_string(round)).c_str(),
                                   measure, c)
          ->Iterations(1)
          ->UseManualTime()
          ->Unit(benchmark::kSecond);
    }
    std::reverse(cases.begin(), cases.end());
  }
  benchmark::RunSpecifiedBenchmarks();
  std::printf("\n%-18s %12s %10s %10s %8s\n", "case, medians", "qps", "p99 ms", "not NOERROR",
              "lost");
  for (const auto& [name, runs] : g_figures) {
    const auto each = [&](auto of) {
      std::vector<double> values;
      for (const auto& f : runs) values.push_back(of(f));
      return median(values);
    };
    std::printf("%-18s %12.0f %10.2f %10.4f %8.0f\n", name.c_str(),
                each([](const Figures& f) { return f.qps; }),
                each([](const Figures& f) { return f.p99_ms; }),
                each([](const Figures& f) { return f.not_noerror; }),
                each([](const Figures& f) { return f.lost; }));
  }
  // A refused forward (one beyond the responder's waiting places) is answered SERVFAIL, which
  // dnsperf counts as an answer: the second column counts only NOERROR answers on both sides.
  std::printf("\n%-10s %18s %26s %18s\n", "names", "qps responder/dm", "NOERROR qps responder/dm",
              "p99 responder/dm");
  const auto noerror = [](const Figures& f) { return f.qps * (1 - f.not_noerror); };
  for (const char* kind : {"table", "forward"}) {
    const auto ours = g_figures.find(std::string(kind) + "/responder");
    const auto theirs = g_figures.find(std::string(kind) + "/dnsmasq");
    if (ours == g_figures.end() || theirs == g_figures.end()) continue;
    std::printf(
        "%-10s %18.2f %26.2f %18.2f\n", kind,
        median_ratio(ours->second, theirs->second, [](const Figures& f) { return f.qps; }),
        median_ratio(ours->second, theirs->second, noerror),
        median_ratio(ours->second, theirs->second, [](const Figures& f) { return f.p99_ms; }));
  }
  benchmark::Shutdown();
  return 0;
}
