#include "vorn-platform/sim/rtnetlink.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>

#include "vorn-base/process/runner.hpp"
#include "vorn-base/testing/temp_dir.hpp"

namespace vorn::platform::rtnl {
namespace {

namespace fs = std::filesystem;

CommandOutput rtnl_run(const std::string& program, std::vector<std::string> args) {
  return SystemRunner().run_sync(CommandSpec(program, std::move(args)));
}

// Two fresh network namespaces pinned below a temporary directory; nothing here reaches the
// machine's own links.
class RtnlTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0 || !rtnl_run("/usr/bin/unshare", {"--net", "true"}).success()) {
      GTEST_SKIP() << "needs root (CAP_NET_ADMIN and CAP_SYS_ADMIN for network namespaces)";
    }
    dir = tmp.emplace("vorn-rtnl").path();
    for (const auto* name : {"a", "b"}) {
      const auto pin = dir / name;
      std::ofstream(pin).flush();
      ASSERT_TRUE(rtnl_run("/usr/bin/unshare", {"--net=" + pin.string(), "true"}).success());
    }
  }
  void TearDown() override {
    if (dir.empty()) return;
    for (const auto* name : {"a", "b"}) ::umount2((dir / name).c_str(), MNT_DETACH);
  }
  // `ip ARGS...` inside namespace `ns`.
  std::string ip(const std::string& ns, std::vector<std::string> args) {
    args.insert(args.begin(), {"--net=" + (dir / ns).string(), "/usr/sbin/ip"});
    return rtnl_run("/usr/bin/nsenter", std::move(args)).out;
  }
  std::string a() const { return (dir / "a").string(); }
  std::string b() const { return (dir / "b").string(); }

  // Removed once the tear-down has unpinned the namespaces.
  std::optional<vorn::testing::TempDir> tmp;
  fs::path dir;
};

TEST_F(RtnlTest, LinksAreMadeSetAndListed) {
  Socket s(a());
  s.create_bridge("br7");
  s.create_veth("ve0a", "ve0b");
  s.set_mtu("ve0a", 1400);
  s.set_mac("ve0a", "02:00:00:00:07:01");
  s.set_master("ve0a", "br7");
  s.set_up("br7", true);
  s.rename("ve0b", "renamed0");
  const auto bridge = s.link("br7");
  const auto port = s.link("ve0a");
  ASSERT_TRUE(bridge && port);
  EXPECT_EQ(bridge->kind, "bridge");
  EXPECT_EQ(port->kind, "veth");
  EXPECT_EQ(port->mtu, 1400u);
  EXPECT_EQ(port->mac, "02:00:00:00:07:01");
  EXPECT_EQ(port->master, bridge->index);
  EXPECT_TRUE(s.link("renamed0"));
  EXPECT_FALSE(s.link("ve0b"));
  EXPECT_NE(ip("a", {"-o", "link", "show", "master", "br7"}).find("ve0a@renamed0"),
            std::string::npos);
  s.set_master("ve0a", "");
  EXPECT_EQ(s.link("ve0a")->master, 0);
  // A name in use is the kernel's refusal, with its errno.
  try {
    s.create_bridge("br7");
    ADD_FAILURE() << "a second br7 was made";
  } catch (const std::system_error& e) {
    EXPECT_EQ(e.code().value(), EEXIST);
  }
  s.destroy("ve0a");
  EXPECT_FALSE(s.link("renamed0")) << "deleting one end of a veth pair deletes both";
}

TEST_F(RtnlTest, AddressesRoutesNeighboursAndMovesBetweenNamespaces) {
  Socket sa(a());
  sa.create_veth("ep0a", "ep0b");
  sa.move("ep0b", b());
  EXPECT_FALSE(sa.link("ep0b"));
  Socket sb(b());
  ASSERT_TRUE(sb.link("ep0b"));
  sa.add_address("ep0a", "10.88.0.1", 24);
  sb.add_address("ep0b", "10.88.0.2", 24);
  sa.set_up("ep0a", true);
  sb.set_up("ep0b", true);
  sb.add_default_route("10.88.0.1");
  EXPECT_NE(ip("b", {"-4", "-o", "addr", "show", "ep0b"}).find("inet 10.88.0.2/24 brd 10.88.0.255"),
            std::string::npos);
  bool has_default = false;
  for (const auto& r : sb.routes())
    has_default = has_default || (r.dst_len == 0 && r.gateway == "10.88.0.1");
  EXPECT_TRUE(has_default);
  const auto addrs = sa.addresses();
  ASSERT_EQ(addrs.size(), 1u);
  EXPECT_EQ(addrs[0].addr, "10.88.0.1");
  EXPECT_EQ(addrs[0].len, 24);
  sa.set_neighbour("ep0a", "10.88.0.9", "02:00:00:00:00:09");
  EXPECT_NE(ip("a", {"neigh", "show", "10.88.0.9"}).find("lladdr 02:00:00:00:00:09 PERMANENT"),
            std::string::npos);
  sa.del_neighbour("ep0a", "10.88.0.9");
  EXPECT_EQ(ip("a", {"neigh", "show", "10.88.0.9"}), "");
  sa.del_address("ep0a", "10.88.0.1", 24);
  EXPECT_TRUE(sa.addresses().empty());
  // Back from a guard's namespace: the guard only lends it.
  {
    NamespaceGuard inside(b());
    EXPECT_TRUE(Socket().link("ep0b"));
  }
  EXPECT_FALSE(Socket(a()).link("ep0b"));
}

TEST_F(RtnlTest, VxlanCarriesItsSettingsAndForwardingEntries) {
  Socket s(a());
  sim::NetKernel::Vxlan vx;
  vx.vni = 42;
  vx.local = "192.0.2.10";
  vx.remote = "192.0.2.20";
  vx.local_port = 4790;
  vx.learning = false;
  s.create_vxlan("vx42", vx);
  const std::string details = ip("a", {"-d", "-o", "link", "show", "vx42"});
  for (const char* part :
       {"vxlan id 42", "remote 192.0.2.20", "local 192.0.2.10", "dstport 4790", "nolearning"}) {
    EXPECT_NE(details.find(part), std::string::npos) << part << " in " << details;
  }
  // Linux refuses a second device for the same VNI and port.
  EXPECT_THROW(s.create_vxlan("vx43", vx), std::system_error);
  s.add_fdb("vx42", "02:00:00:00:00:42", "192.0.2.30");
  const auto fdb = rtnl_run("/usr/bin/nsenter",
                            {"--net=" + a(), "/usr/sbin/bridge", "fdb", "show", "dev", "vx42"});
  EXPECT_NE(fdb.out.find("02:00:00:00:00:42 dst 192.0.2.30"), std::string::npos) << fdb.out;
  s.del_fdb("vx42", "02:00:00:00:00:42", "192.0.2.30");
  EXPECT_EQ(rtnl_run("/usr/bin/nsenter",
                     {"--net=" + a(), "/usr/sbin/bridge", "fdb", "show", "dev", "vx42"})
                .out.find("02:00:00:00:00:42"),
            std::string::npos);
}

// The entry calls the forwarding-table stand-in makes: one entry per MAC, refusals by errno.
TEST_F(RtnlTest, AnEntryIsMadeOnceAndRemovedWithEveryRemote) {
  Socket s(a());
  sim::NetKernel::Vxlan vx;
  vx.vni = 42;
  vx.local = "192.0.2.10";
  vx.remote = "192.0.2.20";
  vx.learning = false;
  s.create_vxlan("vx42", vx);
  auto code = [](auto call) {
    try {
      call();
    } catch (const std::system_error& e) {
      return e.code().value();
    }
    return 0;
  };
  EXPECT_EQ(code([&] { s.create_fdb("vx42", "02:00:00:00:00:42", "192.0.2.30"); }), 0);
  EXPECT_EQ(code([&] { s.create_fdb("vx42", "02:00:00:00:00:42", "192.0.2.31"); }), EEXIST);
  s.add_fdb("vx42", "02:00:00:00:00:42", "192.0.2.32");  // a second remote of the entry
  EXPECT_EQ(code([&] { s.remove_fdb("vx42", "02:00:00:00:00:42"); }), 0);
  EXPECT_EQ(code([&] { s.remove_fdb("vx42", "02:00:00:00:00:42"); }), ENOENT);
  for (const auto& e : s.fdb("vx42")) EXPECT_NE(e.mac, "02:00:00:00:00:42") << e.dst;
  EXPECT_EQ(code([&] { s.create_fdb("vx99", "02:00:00:00:00:42", "192.0.2.30"); }), ENODEV);
}

// A kept socket follows the namespace pinned at its path, not the one it was opened in.
TEST_F(RtnlTest, AKeptSocketIsOpenedAgainInANamespacePinnedAnew) {
  auto has_link = [&](const std::string& name) {
    bool found = false;
    with_socket(a(), [&](Socket& s) { found = s.link(name).has_value(); });
    return found;
  };
  with_socket(a(), [](Socket& s) { s.create_bridge("br8"); });
  EXPECT_TRUE(has_link("br8"));
  ASSERT_EQ(::umount2(a().c_str(), MNT_DETACH), 0);
  ASSERT_TRUE(rtnl_run("/usr/bin/unshare", {"--net=" + a(), "true"}).success());
  EXPECT_FALSE(has_link("br8"));
  // A request that fails does not spoil the next caller's.
  EXPECT_THROW(with_socket(a(), [](Socket& s) { s.set_up("nosuch0", true); }), std::system_error);
  with_socket(a(), [](Socket& s) { s.create_bridge("br9"); });
  EXPECT_TRUE(has_link("br9"));
}

}  // namespace
}  // namespace vorn::platform::rtnl
