// The overlay host side on a hostsim root with its own namespace: one task's overlay attach (16
// commands and two checks) beside a shell script of the same ip steps, and a steady pass of
// ensure_overlay_segment (eight ifconfig runs) beside eight `ip -d link show` runs. Every command
// goes through `vorn-hostsim ctl exec`, so each pair differs only in the tool. Compare
// BM_AttachTaskOverlay with BM_IpAttachScript and BM_EnsureSegmentSteady with BM_IpShowEight.
// Needs root.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "vorn-base/process/runner.hpp"
#include "vorn-base/testing/temp_dir.hpp"
#include "vorn-net/manager.hpp"
#include "vorn-platform/sim/jail_table.hpp"

namespace {

namespace fs = std::filesystem;

const std::string kOvBenchHostsim = VORN_BENCH_HOSTSIM_BIN;
const std::string kOvBenchPrefix = VORN_BENCH_TOOL_PREFIX;

vorn::CommandOutput ov_ctl(std::vector<std::string> args) {
  args.insert(args.begin(), "ctl");
  return vorn::SystemRunner().run_sync(vorn::CommandSpec(kOvBenchHostsim, std::move(args)));
}
vorn::CommandOutput ov_inside(std::vector<std::string> args) {
  args.insert(args.begin(), {"exec", "--"});
  return ov_ctl(std::move(args));
}

// Every tool run inside the root's namespace, as the daemon runs there.
class OvCtlExecRunner final : public vorn::CommandRunner {
 public:
  vorn::CommandOutput run_sync(const vorn::CommandSpec& spec) override {
    return inner_.run_sync(wrapped(spec));
  }
  boost::asio::awaitable<vorn::CommandOutput> run(vorn::CommandSpec spec) override {
    co_return inner_.run_sync(wrapped(spec));
  }

 private:
  static vorn::CommandSpec wrapped(const vorn::CommandSpec& spec) {
    std::vector<std::string> args{"ctl", "exec", "--", spec.program};
    args.insert(args.end(), spec.args.begin(), spec.args.end());
    vorn::CommandSpec out(kOvBenchHostsim, std::move(args));
    out.stdin_data = spec.stdin_data;
    return out;
  }
  vorn::SystemRunner inner_;
};

template <typename T>
T ov_run(boost::asio::io_context& io, boost::asio::awaitable<T> task) {
  auto future = boost::asio::co_spawn(io, std::move(task), boost::asio::use_future);
  io.restart();
  while (future.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
    if (io.run_one() == 0) io.restart();
  }
  return future.get();
}

// One root for the whole run: a VTEP and its bridge ensured, a vnet jail J, and a second jail K
// for the ip script; removed at exit.
struct OvBenchRoot {
  // Made as root only; removed once the namespaces are unpinned.
  std::optional<vorn::testing::TempDir> tmp;
  fs::path dir;
  bool ready = false;
  boost::asio::io_context io;
  std::shared_ptr<vorn::net::NetworkManager> manager;
  vorn::net::OverlaySegment segment{"blue",
                                    "vorn-br42",
                                    "vorn-vx42",
                                    *vorn::core::Ipv4Cidr::parse("10.0.9.0/24"),
                                    *vorn::core::Ipv4Addr::parse("10.0.9.2"),
                                    1450};

  OvBenchRoot() {
    if (::geteuid() != 0) return;
    dir = tmp.emplace("vorn-bench-overlay-host").path();
    ::setenv("VORN_HOSTSIM_ROOT", dir.c_str(), 1);
    ::setenv("VORN_TOOL_PREFIX", kOvBenchPrefix.c_str(), 1);
    if (!ov_ctl({"init", "--netns"}).success()) return;
    if (!jail("J", 1) || !jail("K", 2)) return;
    const std::string ifc = kOvBenchPrefix + "/sbin/ifconfig";
    for (const std::vector<std::string>& c :
         {std::vector<std::string>{ifc, "vxlan", "create", "vxlanid", "42", "vxlanlocal",
                                   "192.0.2.2", "vxlanremote", "192.0.2.254", "-vxlanlearn"},
          {ifc, "vxlan0", "name", "vorn-vx42"},
          {ifc, "vorn-vx42", "mtu", "1450"},
          {ifc, "vorn-vx42", "description", "vorn:vxlan:blue"},
          {ifc, "vorn-vx42", "up"},
          {"/usr/sbin/ip", "link", "add", "ovb0", "type", "bridge"},
          {"/usr/sbin/ip", "link", "set", "ovb0", "up"}}) {
      if (!ov_inside(c).success()) return;
    }
    vorn::net::NetworkManagerConfig cfg{.network_name = "vorn",
                                        .bridge = "vorn0",
                                        .group = "vorn",
                                        .ipam_dir = dir / "state" / "net",
                                        .egress_if = std::nullopt,
                                        .pf_mode = vorn::net::PfMode::Disabled,
                                        .pool = *vorn::net::parse_subnet("10.88.0.0/16")};
    auto runner = std::make_shared<OvCtlExecRunner>();
    manager = vorn::net::NetworkManager::open_with(
        std::move(cfg), vorn::net::Ifconfig(ifc, runner),
        vorn::net::Route(kOvBenchPrefix + "/sbin/route", runner),
        vorn::net::PfCtl(kOvBenchPrefix + "/sbin/pfctl", runner));
    try {
      ov_run(io, ensured());
      ready = true;
    } catch (const std::exception&) {
    }
  }
  ~OvBenchRoot() {
    if (dir.empty()) return;
    for (const char* pin : {"jails/1/net", "jails/2/net", "netns"})
      ::umount2((dir / pin).c_str(), MNT_DETACH);
  }
  // A vnet jail as the jail stand-in registers it, with a pinned namespace of its own.
  bool jail(const std::string& name, int jid) {
    const fs::path pin = dir / "jails" / std::to_string(jid) / "net";
    fs::create_directories(pin.parent_path());
    std::ofstream(pin).flush();
    vorn::CommandSpec unshare("/usr/bin/unshare", {"--net=" + pin.string(), "true"});
    if (!vorn::SystemRunner().run_sync(unshare).success()) return false;
    nlohmann::json jails{{"next_jid", jid + 1}, {"jails", nlohmann::json::object()}};
    if (fs::exists(dir / "jails.json")) jails = vorn::platform::sim::read_jail_table(dir);
    jails["jails"][name] = {{"jid", jid}, {"state", "ACTIVE"}, {"net_pin", pin.string()}};
    vorn::platform::sim::replace_jail_table(dir, jails);
    return true;
  }
  boost::asio::awaitable<int> ensured() {
    co_await manager->ensure_overlay_segment(segment);
    co_return 0;
  }
  boost::asio::awaitable<int> attach_and_detach() {
    const auto epair = co_await manager->attach_task_overlay(
        segment,
        vorn::net::OverlayAttach::make("t1", "J", *vorn::core::Ipv4Addr::parse("10.0.9.5")));
    co_await manager->detach_task_overlay("t1", epair);
    co_return 0;
  }
};

OvBenchRoot& ov_root() {
  static OvBenchRoot root;
  return root;
}

bool ov_ready(benchmark::State& state) {
  if (ov_root().ready) return true;
  state.SkipWithError("needs root (CAP_NET_ADMIN, CAP_SYS_ADMIN) for a namespace of its own");
  return false;
}

// Attach and detach of one task; the detach is one more command than the script's deletion.
void BM_AttachTaskOverlay(benchmark::State& state) {
  if (!ov_ready(state)) return;
  for (auto _ : state) ov_run(ov_root().io, ov_root().attach_and_detach());
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_AttachTaskOverlay)->UseRealTime()->Unit(benchmark::kMillisecond);

// The same sixteen steps as ip commands in one shell script, and the deletion.
void BM_IpAttachScript(benchmark::State& state) {
  if (!ov_ready(state)) return;
  const std::string pin = (ov_root().dir / "jails" / "2" / "net").string();
  const std::string script =
      "set -e\n"
      "ip link add ovb1a type veth peer name ovb1b\n"
      "ip link set ovb1a alias vorn:overlay:blue:t1\n"
      "ip link set ovb1a group 1\n"
      "ip link set ovb1b alias vorn:overlay:blue:t1\n"
      "ip link set ovb1b address 02:42:0a:00:09:05\n"
      "ip link set ovb1a mtu 1450\n"
      "ip link set ovb1b mtu 1450\n"
      "ip link set ovb1a master ovb0\n"
      "ip link set ovb1a up\n"
      "ip -d link show ovb1a >/dev/null\n"
      "ip link set ovb1b netns " +
      pin +
      "\n"
      "nsenter --net=" +
      pin +
      " ip addr add 10.0.9.5/24 dev ovb1b\n"
      "nsenter --net=" +
      pin +
      " ip link set ovb1b mtu 1450\n"
      "nsenter --net=" +
      pin +
      " ip link set ovb1b up\n"
      "nsenter --net=" +
      pin +
      " ip link set lo up\n"
      "nsenter --net=" +
      pin +
      " ip -d addr show ovb1b >/dev/null\n"
      "ip link del ovb1a\n";
  for (auto _ : state) {
    const auto out = ov_inside({"/bin/sh", "-c", script});
    if (!out.success()) {
      state.SkipWithError(("script failed: " + out.err).c_str());
      return;
    }
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_IpAttachScript)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_EnsureSegmentSteady(benchmark::State& state) {
  if (!ov_ready(state)) return;
  for (auto _ : state) ov_run(ov_root().io, ov_root().ensured());
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_EnsureSegmentSteady)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_IpShowEight(benchmark::State& state) {
  if (!ov_ready(state)) return;
  for (auto _ : state) {
    for (int i = 0; i < 8; ++i) {
      if (!ov_inside({"/usr/sbin/ip", "-d", "link", "show", i % 2 ? "vorn-vx42" : "vorn-br42"})
               .success()) {
        state.SkipWithError("ip failed");
        return;
      }
    }
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_IpShowEight)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
