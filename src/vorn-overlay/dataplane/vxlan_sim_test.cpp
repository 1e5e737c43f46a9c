#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <optional>

#include "tools/hostsim/testing/net_root.hpp"
#include "vorn-base/process/counting_runner.hpp"
#include "vorn-base/testing/temp_dir.hpp"
#include "vorn-net/manager.hpp"
#include "vorn-overlay/dataplane/ftable.hpp"
#include "vorn-overlay/dataplane/vxlan.hpp"

namespace vorn::overlay {
namespace {

using hostsim::testing::NetMode;

core::Ipv4Addr vs_ip(const char* text) { return *core::Ipv4Addr::parse(text); }

VtepSpec vs_spec(std::uint32_t vni, const char* local = "192.0.2.2") {
  return VtepSpec{std::nullopt, vni, vs_ip(local), vs_ip("192.0.2.254"), 1450};
}

// The wrappers over the stand-ins of one hostsim root, in either network mode.
struct VxlanSim : hostsim::testing::NetRootFixture {
  std::shared_ptr<CommandRunner> tools;
  std::optional<Vxlan> vx;
  std::optional<FtableReader> reader;
  Ftable ft;

  void SetUp() override {
    if (real() && ::geteuid() != 0) GTEST_SKIP() << "real mode needs root";
    NetRootFixture::SetUp();
    const std::string prefix = VORN_TEST_TOOL_PREFIX;
    tools = std::make_shared<vorn::FailureCountingRunner>(runner());
    vx.emplace(tools, prefix + "/sbin/ifconfig", prefix + "/sbin/kldload", "vorn");
    reader.emplace(tools, prefix + "/sbin/sysctl");
  }
  // A VTEP as the overlay manager makes it; its clone unit.
  std::uint32_t make(std::uint32_t vni, const char* local = "192.0.2.2") {
    const auto [name, unit] = run(vx->create_vtep(vs_spec(vni, local), vtep_iface_name(vni)));
    run(vx->set_mtu(name, 1450));
    run(vx->set_descr(name, vtep_descr("vorn", "blue")));
    run(vx->up(name));
    return unit;
  }
  template <typename F>
  FtableError ft_error(F f) {
    try {
      f();
    } catch (const FtableError& e) {
      return e;
    }
    throw std::runtime_error("no FtableError");
  }
  template <typename T>
  VxlanError vx_error(boost::asio::awaitable<T> task) {
    return error_of<VxlanError>(std::move(task));
  }
  FtableEntry entry(int n) {
    return FtableEntry{
        vs_ip("192.0.2.3"),
        core::derived_mac(core::Ipv4Addr::from_u32(0x0a000000u + static_cast<std::uint32_t>(n)))};
  }
};

TEST_P(VxlanSim, AVtepIsCreatedMarkedBroughtUpAndRunning) {
  run(vx->ensure_module());
  EXPECT_NE(ctl({"log"}).out.find("/sbin/kldload -n if_vxlan"), std::string::npos);
  EXPECT_EQ(make(42), 0U);
  run(vx->verify_running("vorn-vx42"));
  const IfaceFlags flags = run(vx->flags("vorn-vx42"));
  EXPECT_EQ(flags.mtu, 1450U);
  EXPECT_EQ(run(vx->list_owned()),
            (std::vector<OwnedVtep>{{"vorn-vx42", "vorn:vxlan:blue", "blue"}}));
  const auto shown = run(vx->show("read VTEP configuration", "vorn-vx42"));
  ASSERT_TRUE(shown);
  EXPECT_EQ(parse_vtep_config(*shown), (VtepConfig{42, AddrPort{vs_ip("192.0.2.2"), 4789},
                                                   AddrPort{vs_ip("192.0.2.254"), 4789}}));
  EXPECT_TRUE(run(vx->destroy_if_exists("vorn-vx42")));
  EXPECT_FALSE(run(vx->destroy_if_exists("vorn-vx42")));
  EXPECT_FALSE(run(vx->exists("vorn-vx42")));
}

TEST_P(VxlanSim, ASecondVtepWithTheSameVniAndPortIsNotRunning) {
  make(42);
  const auto [name, unit] = run(vx->create_vtep(vs_spec(42), "vorn-vx43"));
  EXPECT_EQ(unit, 1U);
  run(vx->up(name));
  const VxlanError e = vx_error(vx->verify_running(name));
  EXPECT_EQ(e.kind(), VxlanError::Kind::NotRunning);
  EXPECT_EQ(vx_error(vx->flags("vorn-vx99")).kind(), VxlanError::Kind::IfaceMissing);
}

TEST_P(VxlanSim, TheUnitIsFoundByItsProbeAndTheProbeIsWithdrawn) {
  make(1);
  EXPECT_EQ(make(2), 1U);
  EXPECT_EQ(run(reader->units()), (std::vector<std::uint32_t>{0, 1}));
  EXPECT_EQ(run(reader->resolve_unit(ft, "vorn-vx2")), 1U);
  const auto rows = run(reader->dump(1));
  ASSERT_TRUE(rows);
  EXPECT_TRUE(rows->empty());
  EXPECT_EQ(ft.config("vorn-vx2").ftable_cnt, 0U);
  EXPECT_FALSE(run(reader->dump(7)));
}

TEST_P(VxlanSim, AHundredEntriesDumpOnePageWhileTheConfigurationCountsAll) {
  const std::uint32_t unit = make(42);
  for (int n = 1; n <= 100; ++n) ft.add("vorn-vx42", entry(n));
  const VtepInfo info = ft.config("vorn-vx42");
  EXPECT_EQ(info.ftable_cnt, 100U);
  EXPECT_EQ(info.vni, 42U);
  EXPECT_FALSE(info.learn);
  EXPECT_EQ(info.remote, (std::pair{vs_ip("192.0.2.254"), std::uint16_t{4789}}));
  const auto rows = run(reader->dump(unit));
  ASSERT_TRUE(rows);
  EXPECT_EQ(rows->size(), 81U);
  const auto raw = net_tool("/sbin/sysctl", {"-n", "net.link.vxlan.0.ftable.dump"}).out;
  // Rows in the table's own order: the MAC in upper case, the address in 15 columns, 50 bytes.
  EXPECT_EQ(raw.substr(0, 22), "S 0x02 02:42:0A:00:00:");
  EXPECT_EQ(raw.substr(24, 26), "       192.0.2.3 00000000\n");
  EXPECT_LE(raw.size(), 4097U);
  ft.flush("vorn-vx42", FlushScope::Dynamic);
  EXPECT_EQ(ft.config("vorn-vx42").ftable_cnt, 100U);
  ft.flush("vorn-vx42", FlushScope::All);
  EXPECT_EQ(ft.config("vorn-vx42").ftable_cnt, 0U);
}

TEST_P(VxlanSim, TheKernelsRefusalsReachTheCaller) {
  make(42);
  ft.add("vorn-vx42", entry(1));
  EXPECT_TRUE(ft_error([&] { ft.add("vorn-vx42", entry(1)); }).is_already_exists());
  ft.remove("vorn-vx42", entry(1).mac);
  ft.remove("vorn-vx42", entry(1).mac);  // already absent: success
  EXPECT_EQ(ft_error([&] { ft.config("nosuch0"); }).code(), std::errc::no_such_device_or_address);
  EXPECT_TRUE(ft_error([&] { ft.config("lo0"); })
                  .message()
                  .ends_with("; the interface is not a vxlan(4) interface"));
  std::ofstream(sim / "faults.json")
      << R"([{"tool": "ioctl", "args": "FTABLE_ENTRY_ADD", "times": 1, "errno": 1}])";
  const FtableError denied = ft_error([&] { ft.add("vorn-vx42", entry(2)); });
  EXPECT_NE(denied.message().find("; the driver gates every setter behind PRIV_NET_VXLAN"),
            std::string::npos)
      << denied.message();
  ft.add("vorn-vx42", entry(2));  // the rule is used up
}

INSTANTIATE_TEST_SUITE_P(Modes, VxlanSim, ::testing::Values(NetMode::state, NetMode::real),
                         hostsim::testing::mode_name);

// Two nodes on one switch, each with its VTEP, overlay bridge and one task interface.
struct TwoNodeOverlay : VxlanSim {
  // The second node's state, made by the test that needs one. It is removed after the tear-down
  // has unpinned the namespaces: a pinned file cannot be removed.
  std::optional<vorn::testing::TempDir> other_dir;
  std::filesystem::path other;
  void on(const std::filesystem::path& root) {
    ::setenv(platform::kHostsimRootEnv, root.c_str(), 1);
  }
  std::shared_ptr<net::NetworkManager> manager(const std::filesystem::path& root) {
    const std::string prefix = VORN_TEST_TOOL_PREFIX;
    net::NetworkManagerConfig cfg{.network_name = "vorn",
                                  .bridge = "vorn0",
                                  .group = "vorn",
                                  .ipam_dir = root / "state" / "net",
                                  .egress_if = std::nullopt,
                                  .pf_mode = net::PfMode::Disabled,
                                  .pool = *net::parse_subnet("10.88.0.0/16")};
    return net::NetworkManager::open_with(
        std::move(cfg), net::Ifconfig(prefix + "/sbin/ifconfig", runner()),
        net::Route(prefix + "/sbin/route", runner()), net::PfCtl(prefix + "/sbin/pfctl", runner()));
  }
  boost::asio::awaitable<std::string> node(std::shared_ptr<net::NetworkManager> m,
                                           const char* gateway, const char* task) {
    const net::OverlaySegment seg{"blue",         "vorn-br42",
                                  "vorn-vx42",    *core::Ipv4Cidr::parse("10.0.9.0/24"),
                                  vs_ip(gateway), 1450};
    co_await m->ensure_overlay_segment(seg);
    co_return (
        co_await m->attach_task_overlay(seg, net::OverlayAttach::make("t1", "J", vs_ip(task))))
        .epair_b;
  }
  static vorn::CommandOutput in_ns(const std::filesystem::path& pin,
                                   std::vector<std::string> args) {
    args.insert(args.begin(), "--net=" + pin.string());
    return run_program("/usr/bin/nsenter", std::move(args));
  }
  // Whether a datagram sent from jail `from` to 10.0.9.6 reaches the listener in jail `to`.
  static bool udp_crosses(const std::filesystem::path& from, const std::filesystem::path& to) {
    auto listener = std::async(std::launch::async, [&] {
      return in_ns(to, {"/usr/bin/python3", "-c",
                        "import socket\n"
                        "s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)\n"
                        "s.bind(('10.0.9.6', 7777)); s.settimeout(4)\n"
                        "print(s.recv(64).decode())\n"});
    });
    for (int i = 0; i < 10; ++i) {
      in_ns(from, {"/usr/bin/python3", "-c",
                   "import socket, time\n"
                   "s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)\n"
                   "s.sendto(b'across', ('10.0.9.6', 7777)); time.sleep(0.2)\n"});
      if (listener.wait_for(std::chrono::milliseconds(0)) == std::future_status::ready) break;
    }
    const auto heard = listener.get();
    return heard.exit_code == 0 && heard.out == "across\n";
  }
};

TEST_P(TwoNodeOverlay, UdpCrossesOnlyWithTheForwardingEntry) {
  if (!real()) GTEST_SKIP() << "the data path needs real links";
  other = other_dir.emplace("vorn-hostsim-net").path();
  const auto sw = sim / "switch";
  ASSERT_EQ(ctl({"switch", sw.string()}).exit_code, 0);
  pins.push_back(sw);
  ASSERT_EQ(ctl({"underlay", sw.string(), "192.0.2.2/24"}).exit_code, 0);
  const auto jail_a = add_jail("J", 1);
  make(42, "192.0.2.2");
  const auto a = manager(sim);
  run(node(a, "10.0.9.2", "10.0.9.5"));

  on(other);
  ASSERT_EQ(ctl({"init", "--netns"}).exit_code, 0);
  pins.push_back(other / "netns");
  ASSERT_EQ(ctl({"underlay", sw.string(), "192.0.2.3/24"}).exit_code, 0);
  const auto jail_b = register_jail(other, "J", 1, true);
  make(42, "192.0.2.3");
  const auto b = manager(other);
  run(node(b, "10.0.9.3", "10.0.9.6"));

  // A permanent neighbour in each jail, as the ARP helper would program it.
  for (const auto& [pin, addr, mac] : {std::tuple{jail_a, "10.0.9.6", "02:42:0a:00:09:06"},
                                       std::tuple{jail_b, "10.0.9.5", "02:42:0a:00:09:05"}}) {
    const auto out = in_ns(pin, {"/usr/sbin/ip", "neigh", "replace", addr, "lladdr", mac, "dev",
                                 "epair0b", "nud", "permanent"});
    ASSERT_EQ(out.exit_code, 0) << out.err;
  }
  EXPECT_FALSE(udp_crosses(jail_a, jail_b)) << "no forwarding entry yet";
  ft.add("vorn-vx42", FtableEntry{vs_ip("192.0.2.2"), core::derived_mac(vs_ip("10.0.9.5"))});
  on(sim);
  ft.add("vorn-vx42", FtableEntry{vs_ip("192.0.2.3"), core::derived_mac(vs_ip("10.0.9.6"))});
  EXPECT_TRUE(udp_crosses(jail_a, jail_b));
}

INSTANTIATE_TEST_SUITE_P(Modes, TwoNodeOverlay, ::testing::Values(NetMode::real),
                         hostsim::testing::mode_name);

}  // namespace
}  // namespace vorn::overlay
