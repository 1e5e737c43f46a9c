// The node-local network on a root with its own namespace (real mode, needs root):
// - attach: NetworkManager::attach_task from the call until a UDP datagram from inside the jail
//   is echoed by the gateway (10.88.0.1), singly and 50 at once, beside a shell script of the
//   same `ip` steps and the same probe;
// - publish: NetworkManager::reconcile_published_ports with 1,000 pools (the first write, one
//   member changed, a steady unforced pass) beside `nft -f` of the equivalent ruleset in a fresh
//   namespace.
// The last table gives the manager's figures over the script's and over nft's.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "vorn-base/async/runtime.hpp"
#include "vorn-base/process/counting_runner.hpp"
#include "vorn-base/process/runner.hpp"
#include "vorn-base/testing/temp_dir.hpp"
#include "vorn-net/manager.hpp"
#include "vorn-platform/sim/jail_table.hpp"

namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

const std::string kAttachHostsim = VORN_BENCH_HOSTSIM_BIN;
const std::string kAttachPrefix = VORN_BENCH_TOOL_PREFIX;
// Both the number of jails made and the size of the larger attach round, which uses each jail
// once.
constexpr int kJails = 50;
constexpr int kPools = 1000;
constexpr std::uint16_t kEchoPort = 7777;  // fixed-port-ok: inside the jail network's namespace

// Mean or last times in milliseconds, under keys such as "manager/1", "script/50", "publish/first"
// and "nft". The benchmarks fill it and print_attach_ratios looks the same literal keys up, so a
// renamed key must change in both places.
std::map<std::string, double> g_ms;

vorn::CommandOutput attach_run(const std::string& program, std::vector<std::string> args) {
  return vorn::SystemRunner().run_sync(vorn::CommandSpec(program, std::move(args)));
}

// Every command inside the root's namespace, as the daemon's tools run there.
class AttachExecRunner final : public vorn::CommandRunner {
 public:
  vorn::CommandOutput run_sync(const vorn::CommandSpec& spec) override {
    return inner_.run_sync(wrapped(spec));
  }
  asio::awaitable<vorn::CommandOutput> run(vorn::CommandSpec spec) override {
    co_return co_await inner_.run(wrapped(spec));
  }

 private:
  // Turns `ifconfig vorn0` into `<hostsim> ctl exec -- ifconfig vorn0`. The result is a new spec,
  // so stdin and the decoding flag are copied by hand; any other field of the original would fall
  // back to its default.
  static vorn::CommandSpec wrapped(const vorn::CommandSpec& spec) {
    std::vector<std::string> args{"ctl", "exec", "--", spec.program};
    args.insert(args.end(), spec.args.begin(), spec.args.end());
    vorn::CommandSpec out(kAttachHostsim, std::move(args));
    out.stdin_data = spec.stdin_data;
    out.decode_utf8 = spec.decode_utf8;
    return out;
  }
  vorn::FailureCountingRunner inner_{std::make_shared<vorn::SystemRunner>()};
};

// Takes the shared pointer by value, so the manager stays alive in the coroutine frame until the
// call finishes. The 0 carries no meaning.
asio::awaitable<int> ensured(std::shared_ptr<vorn::net::NetworkManager> manager) {
  co_await manager->ensure_host_network();
  co_return 0;
}

// Runs `body` on a thread that entered the namespace pinned at `pin`.
template <typename F>
void in_namespace(const fs::path& pin, F body) {
  // setns changes the network namespace of the calling thread only, so a short-lived thread leaves
  // the caller where it was. Sockets that `body` opens belong to the entered namespace.
  std::thread thread([&] {
    const int fd = ::open(pin.c_str(), O_RDONLY | O_CLOEXEC);
    // If the pin can't be opened or entered, `body` never runs. Callers notice through their own
    // flags, which stay false: `answered` in probe_gateway and `listening` in AttachRoot.
    if (fd < 0 || ::setns(fd, CLONE_NEWNET) != 0) return;
    ::close(fd);
    body();
  });
  // Joining before returning is what lets `body` capture the caller's locals by reference.
  thread.join();
}

// A datagram from inside the jail to the gateway's echo, retried every 5 ms until it comes back
// (at most 30 s).
bool probe_gateway(const fs::path& jail_pin) {
  bool answered = false;
  in_namespace(jail_pin, [&] {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    // 5,000 microseconds. This timeout also paces the loop: when a send fails because the route
    // isn't there yet, recv still waits its 5 ms before the next try.
    timeval tv{0, 5000};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(kEchoPort);
    ::inet_pton(AF_INET, "10.88.0.1", &to.sin_addr);
    const auto until = Clock::now() + std::chrono::seconds(30);
    char buf[8];
    while (!answered && Clock::now() < until) {
      ::sendto(fd, "p", 1, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
      // The echo returns the single byte that was sent, while a timeout gives -1 and the loop
      // sends again.
      answered = ::recv(fd, buf, sizeof buf, 0) == 1;
    }
    ::close(fd);
  });
  return answered;
}

// Shared fixture of the attach and publish benchmarks. The constructor returns early when a step
// fails and leaves `ready` false, which the benchmarks check first. Member order matters:
// destruction runs in reverse, so the manager goes before the runtime, and the temporary directory
// goes last, after the destructor body has unmounted what lies inside it.
struct AttachRoot {
  // Made as root only; removed once the namespaces are unpinned.
  std::optional<vorn::testing::TempDir> tmp;
  // Stays empty without root, which tells the destructor that there is nothing to undo.
  fs::path dir;
  vorn::Runtime rt{vorn::Runtime::Options{.worker_threads = 2, .blocking_threads = 64}};
  std::shared_ptr<vorn::net::NetworkManager> manager;
  std::vector<fs::path> jail_pins;
  std::thread echo;
  std::atomic<bool> stop{false};
  bool ready = false;

  AttachRoot() {
    if (::geteuid() != 0) return;
    dir = tmp.emplace("vorn-bench-net-attach").path();
    ::setenv("VORN_HOSTSIM_ROOT", dir.c_str(), 1);
    ::setenv("VORN_TOOL_PREFIX", kAttachPrefix.c_str(), 1);
    if (!attach_run(kAttachHostsim, {"ctl", "init", "--netns"}).success()) return;
    // Jails take the ids 1 to 50, so the next free id is 51.
    nlohmann::json jails{{"next_jid", kJails + 1}, {"jails", nlohmann::json::object()}};
    for (int jid = 1; jid <= kJails; ++jid) {
      const fs::path pin = dir / "jails" / std::to_string(jid) / "net";
      fs::create_directories(pin.parent_path());
      // The pin must exist as a file, because unshare bind-mounts the new namespace onto it. That
      // mount keeps the namespace alive after `true` has exited.
      std::ofstream(pin).flush();
      if (!attach_run("/usr/bin/unshare", {"--net=" + pin.string(), "true"}).success()) return;
      // The loopback of a new network namespace starts down.
      attach_run("/usr/bin/nsenter",
                 {"--net=" + pin.string(), "/usr/sbin/ip", "link", "set", "lo", "up"});
      // Jail "j1" has jid 1 and its pin at index 0 of `jail_pins`. BM_Attach relies on this offset
      // of one when it pairs names with pins.
      jails["jails"]["j" + std::to_string(jid)] = {
          {"jid", jid}, {"state", "ACTIVE"}, {"net_pin", pin.string()}};
      jail_pins.push_back(pin);
    }
    // The table is written in one go, once each pin exists and before the manager is opened.
    vorn::platform::sim::replace_jail_table(dir, jails);
    auto runner = std::make_shared<AttachExecRunner>();
    manager = vorn::net::NetworkManager::open_with(
        vorn::net::NetworkManagerConfig{.network_name = "vorn",
                                        .bridge = "vorn0",
                                        .group = "vorn",
                                        .ipam_dir = dir / "net",
                                        .egress_if = std::nullopt,
                                        .pf_mode = vorn::net::PfMode::Enforce,
                                        .pool = *vorn::net::parse_subnet("10.88.0.0/16")},
        vorn::net::Ifconfig(kAttachPrefix + "/sbin/ifconfig", runner),
        vorn::net::Route(kAttachPrefix + "/sbin/route", runner),
        vorn::net::PfCtl(kAttachPrefix + "/sbin/pfctl", runner));
    run(ensured(manager));
    // The gateway's UDP echo, in the root's namespace.
    std::atomic<bool> listening{false};
    echo = std::thread([this, &listening] {
      in_namespace(dir / "netns", [&] {
        const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        // A tenth of a second. Without a timeout recvfrom could block for good on a quiet socket,
        // and the destructor would hang in join after setting `stop`.
        timeval tv{0, 100000};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        sockaddr_in at{};
        at.sin_family = AF_INET;
        at.sin_port = htons(kEchoPort);
        ::inet_pton(AF_INET, "10.88.0.1", &at.sin_addr);
        listening = ::bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at) == 0;
        while (!stop) {
          char buf[64];
          sockaddr_in from{};
          socklen_t len = sizeof from;
          const auto n =
              ::recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
          // Sends the same bytes back to whoever sent them. A timeout returns -1 and just leads to
          // another look at `stop`.
          if (n > 0)
            ::sendto(fd, buf, static_cast<std::size_t>(n), 0, reinterpret_cast<sockaddr*>(&from),
                     len);
        }
        ::close(fd);
      });
    });
    // Waits at most 200 * 10 ms = 2 s for the bind, and the fixture counts as ready only if it
    // succeeded.
    for (int i = 0; i < 200 && !listening; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ready = listening;
  }
  // The echo thread is joined first because it works inside the namespace that is about to be torn
  // down.
  ~AttachRoot() {
    stop = true;
    if (echo.joinable()) echo.join();
    if (dir.empty()) return;
    attach_run(kAttachHostsim, {"ctl", "reset"});
    // A file that is a mount point can't be removed, so the pins have to be detached before the
    // temporary directory is deleted. MNT_DETACH works even while a namespace is still in use.
    for (const auto& pin : jail_pins) ::umount2(pin.c_str(), MNT_DETACH);
    ::umount2((dir / "netns").c_str(), MNT_DETACH);
  }
  template <typename T>
  T run(asio::awaitable<T> work) {
    // Blocks the calling thread until the coroutine has finished on the runtime, and get()
    // rethrows what it threw. Call it from outside the runtime's own threads.
    return asio::co_spawn(rt.executor(), std::move(work), asio::use_future).get();
  }
};

// Built by the first benchmark that asks for it and kept until exit, so later benchmarks work on
// the same bridge, jails and manager.
AttachRoot& attach_root() {
  static AttachRoot root;
  return root;
}

// The script's steps for jail `index`: a veth pair (the Linux form of an epair) on the bridge,
// its far end into the jail with an address and a default route.
std::string script_steps(int index, const fs::path& pin) {
  const std::string a = "vs" + std::to_string(index) + "a";
  const std::string b = "vs" + std::to_string(index) + "b";
  const std::string ip = "10.88.0." + std::to_string(150 + index);
  const std::string in_jail = "nsenter --net=" + pin.string() + " ip ";
  return "ip link add " + a + " type veth peer name " + b + " && ip link set " + a +
         " master vorn0 && ip link set " + a + " up && ip link set " + b + " netns " +
         pin.string() + " && " + in_jail + "addr add " + ip + "/24 dev " + b + " && " + in_jail +
         "link set " + b + " up && " + in_jail + "route add default via 10.88.0.1";
}

// Deleting one end of a veth pair removes the other as well, so the end inside the jail goes along
// with its address and route.
std::string script_undo(int index) { return "ip link del vs" + std::to_string(index) + "a"; }

// The shell runs in the root's network namespace, where vorn0 exists. The result is the exit
// status of the whole script text.
bool run_script(AttachRoot& root, const std::string& text) {
  return attach_run("/usr/bin/nsenter",
                    {"--net=" + (root.dir / "netns").string(), "/bin/sh", "-c", text})
      .success();
}

void BM_Attach(benchmark::State& state, bool manager, int at_once) {
  auto& root = attach_root();
  if (!root.ready) {
    state.SkipWithError("needs root and the real back end");
    return;
  }
  double total_ms = 0;
  int rounds = 0;
  bool failed = false;
  for (auto _ : state) {
    const auto start = Clock::now();
    // Filled by index, because detach_task later needs the attachment that belongs to the same
    // task.
    std::vector<vorn::net::TaskAttachment> attached(static_cast<std::size_t>(at_once));
    bool ok = true;
    // attach_task keeps views of its arguments, and co_spawn starts it later: the texts must
    // outlive the calls.
    std::vector<std::string> tasks;
    std::vector<std::string> jails;
    for (int i = 0; i < at_once; ++i) {
      // Tasks count from 0 and jails from 1, so t0 goes into j1, whose pin is `jail_pins[0]`.
      tasks.push_back("t" + std::to_string(i));
      jails.push_back("j" + std::to_string(i + 1));
    }
    if (manager) {
      std::vector<std::future<vorn::net::TaskAttachment>> calls;
      for (std::size_t i = 0; i < tasks.size(); ++i) {
        // Each co_spawn returns at once, so all the attaches are in flight together before the
        // first get() below waits.
        calls.push_back(asio::co_spawn(
            root.rt.executor(), root.manager->attach_task(tasks[i], jails[i]), asio::use_future));
      }
      for (int i = 0; i < at_once; ++i)
        attached[static_cast<std::size_t>(i)] = calls[static_cast<std::size_t>(i)].get();
    } else {
      std::string text;
      for (int i = 0; i < at_once; ++i) {
        // Each jail's chain runs in a background subshell, which gives the script the same
        // concurrency as the manager's calls.
        text += "(" + script_steps(i, root.jail_pins[static_cast<std::size_t>(i)]) + ") & ";
      }
      // A bare `wait` exits with 0 whatever the subshells returned, so for the script it is mainly
      // the count of answered probes that shows whether the jails were set up.
      ok = run_script(root, text + "wait");
    }
    std::vector<std::thread> probes;
    std::atomic<int> answered{0};
    for (int i = 0; i < at_once; ++i) {
      // One thread per jail, so the round lasts as long as its slowest jail and not the sum of
      // them. `i` is captured by value because the loop goes on changing it.
      probes.emplace_back([&, i] {
        answered += probe_gateway(root.jail_pins[static_cast<std::size_t>(i)]) ? 1 : 0;
      });
    }
    for (auto& p : probes) p.join();
    // Taken before the pause and kept apart from the library's own timing, so that the mean can
    // also go into `g_ms`.
    const std::chrono::duration<double, std::milli> took = Clock::now() - start;
    state.PauseTiming();
    if (!ok || answered != at_once) {
      std::fprintf(stderr, "%s/%d: %d of %d jails reached the gateway (script ok: %d)\n",
                   manager ? "manager" : "script", at_once, answered.load(), at_once, ok);
      // Prints the first three jails and the root's links. It has to come before the undo steps
      // below, which delete what it shows.
      if (std::getenv("VORN_BENCH_SHOW")) {
        for (int i = 0; i < std::min(at_once, 3); ++i) {
          const auto shown = attach_run(
              "/usr/bin/nsenter", {"--net=" + root.jail_pins[static_cast<std::size_t>(i)].string(),
                                   "/usr/sbin/ip", "-o", "addr"});
          const auto routes = attach_run(
              "/usr/bin/nsenter", {"--net=" + root.jail_pins[static_cast<std::size_t>(i)].string(),
                                   "/usr/sbin/ip", "route"});
          std::fprintf(stderr, "j%d:\n%s%s", i + 1, shown.out.c_str(), routes.out.c_str());
        }
        const auto host = attach_run("/usr/bin/nsenter", {"--net=" + (root.dir / "netns").string(),
                                                          "/usr/sbin/ip", "-o", "link"});
        std::fprintf(stderr, "host:\n%s", host.out.c_str());
      }
      // Only noted here, so that this round is still undone and the remaining ones run. The error
      // is reported after the loop.
      failed = true;
    }
    total_ms += took.count();
    ++rounds;
    // Undone outside the timed part. The next round reuses the same task names, jails and link
    // names, so nothing may be left over.
    if (manager) {
      for (std::size_t i = 0; i < tasks.size(); ++i) {
        root.run(root.manager->detach_task(tasks[i], attached[i]));
      }
    } else {
      std::string undo;
      // Joined with ; and not &&, so one link that can't be deleted doesn't keep the others in
      // place.
      for (int i = 0; i < at_once; ++i) undo += script_undo(i) + "; ";
      run_script(root, undo + "true");
    }
    state.ResumeTiming();
  }
  if (failed) state.SkipWithError("a jail did not reach the gateway");
  const double mean = rounds ? total_ms / rounds : 0;
  state.counters["ms_per_round"] = mean;
  // Any size other than 1 is stored under "/50", the key print_attach_ratios reads, so a different
  // kJails needs new keys here and there.
  g_ms[std::string(manager ? "manager" : "script") + (at_once == 1 ? "/1" : "/50")] = mean;
}

vorn::net::WantedRedirects pools(std::uint32_t moved) {
  vorn::net::WantedRedirects wanted;
  for (int i = 0; i < kPools; ++i) {
    const auto address = vorn::core::Ipv4Addr::from_u32(0x0a580002U + static_cast<unsigned>(i) +
                                                        (i == 0 ? moved : 0));
    wanted["t" + std::to_string(i)] = {vorn::net::PortPublish{
        static_cast<std::uint16_t>(20000 + i), address, 80, vorn::core::PortProtocol::Tcp}};
  }
  return wanted;
}

void BM_Publish(benchmark::State& state) {
  auto& root = attach_root();
  if (!root.ready) {
    state.SkipWithError("needs root and the real back end");
    return;
  }
  std::map<std::string, double> phases;
  for (auto _ : state) {
    // The phases build on each other. The first writes all the pools, the second differs from it
    // in pool 0 only, and the third asks for exactly what is already there. Reordering them would
    // change what each one measures.
    auto phase = [&](const char* name, std::uint32_t moved) {
      const auto start = Clock::now();
      root.run(root.manager->reconcile_published_ports(std::nullopt, {}, pools(moved), false));
      phases[name] = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
      std::fprintf(stderr, "publish %s: %.1f ms\n", name, phases[name]);
    };
    phase("first", 0);
    phase("one member", 5000);
    phase("steady", 5000);
  }
  for (const auto& [name, ms] : phases) {
    // Yields counters such as "first_ms". The space in "one member" is part of the key that
    // print_attach_ratios looks up.
    state.counters[name + "_ms"] = ms;
    g_ms["publish/" + name] = ms;
  }
}

// The same pools as one nftables ruleset (a DNAT per pool), loaded into a fresh namespace.
void BM_NftPools(benchmark::State& state) {
  // Checks for root itself because it doesn't use the shared fixture: each load gets a namespace
  // of its own.
  if (::geteuid() != 0) {
    state.SkipWithError("needs root");
    return;
  }
  const fs::path script =
      fs::temp_directory_path() / ("vorn-bench-nft-" + std::to_string(::getpid()));
  {
    // The enclosing block closes the stream, so the whole ruleset is on disk before nft reads it.
    std::ofstream out(script);
    out << "table ip vorn {\n  chain prerouting {\n    type nat hook prerouting priority dstnat; "
           "policy accept;\n";
    for (int i = 0; i < kPools; ++i) {
      const auto address = vorn::core::Ipv4Addr::from_u32(0x0a580002U + static_cast<unsigned>(i));
      out << "    tcp dport " << 20000 + i
          << " dnat to numgen inc mod 1 map { 0 : " << address.to_string() << " } : 80\n";
    }
    out << "  }\n}\n";
  }
  double ms = 0;
  for (auto _ : state) {
    const auto start = Clock::now();
    // The namespace made by `unshare -n` disappears when nft exits, so each load starts from an
    // empty ruleset. The time includes starting both programs.
    const auto out = attach_run("/usr/bin/unshare", {"-n", "/usr/sbin/nft", "-f", script.string()});
    // Overwritten on each pass, so the counter and the ratios use the last of the three runs.
    ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    if (!out.success()) state.SkipWithError("nft refused the ruleset");
  }
  fs::remove(script);
  state.counters["ms"] = ms;
  g_ms["nft"] = ms;
}

void print_attach_ratios() {
  // Gives 0.0 when either figure is missing, for instance because a benchmark was filtered out or
  // skipped, so a printed 0.00 means there is nothing to compare. The contains checks come first
  // because operator[] would insert the key. Otherwise 12 ms over 30 ms prints as 0.40.
  auto ratio = [](const char* a, const char* b) {
    return g_ms.contains(a) && g_ms.contains(b) && g_ms[b] > 0 ? g_ms[a] / g_ms[b] : 0.0;
  };
  std::printf("\nmanager over script (time; lower is better): single %.2f, 50 at once %.2f\n",
              ratio("manager/1", "script/1"), ratio("manager/50", "script/50"));
  std::printf("publish over nft -f (time): first write %.2f, one member %.2f, steady pass %.3f\n",
              ratio("publish/first", "nft"), ratio("publish/one member", "nft"),
              ratio("publish/steady", "nft"));
  std::fflush(stdout);
}

}  // namespace

// Written out instead of using the library's main macro because the ratio table has to be printed
// after all the benchmarks have filled `g_ms`.
int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  for (const bool manager : {true, false}) {
    for (const int at_once : {1, kJails}) {
      // Ten rounds for a single attach and three for 50 at once. The iteration counts are fixed,
      // so the library doesn't choose its own.
      benchmark::RegisterBenchmark(
          (std::string("BM_Attach/") + (manager ? "manager/" : "script/") + std::to_string(at_once))
              .c_str(),
          BM_Attach, manager, at_once)
          ->Iterations(at_once == 1 ? 10 : 3)
          ->Unit(benchmark::kMillisecond);
    }
  }
  // Must stay at one iteration: on a second pass the pools would already be in place, and "first"
  // would no longer time a first write.
  benchmark::RegisterBenchmark("BM_Publish/1000_pools", BM_Publish)
      ->Iterations(1)
      ->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("BM_NftPools/1000_pools", BM_NftPools)
      ->Iterations(3)
      ->Unit(benchmark::kMillisecond);
  benchmark::RunSpecifiedBenchmarks();
  print_attach_ratios();
  benchmark::Shutdown();
  return 0;
}
