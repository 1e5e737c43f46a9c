// A vnet jail on a root with its own network namespace: the epair's far end works inside the
// jail, and the jail's deletion gives it back to the host with its description.
#include <gtest/gtest.h>
#include <sys/mount.h>

#include "tools/hostsim/testing/jail_fixture.hpp"

namespace hostsim::net_jail_test {
namespace {

namespace fs = std::filesystem;
using testing::kPrefix;

struct NetJail : testing::JailFixture {
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root (CAP_NET_ADMIN, CAP_SYS_ADMIN)";
    JailFixture::SetUp();
    ASSERT_EQ(ctl({"init", "--netns"}).exit_code, 0);
  }
  void TearDown() override {
    if (::geteuid() != 0) return;
    // The root's namespace goes first: the fixture wants nothing of its own mounted at the end.
    for (const auto& c : {"c1"}) ocijail({"delete", "--force", c});
    ::umount2((sim / "netns").c_str(), MNT_DETACH);
    JailFixture::TearDown();
  }
  // A stand-in run inside the root's namespace.
  vorn::CommandOutput inside(std::vector<std::string> args) {
    args.insert(args.begin(), {"exec", "--"});
    return ctl(std::move(args));
  }
  vorn::CommandOutput ifconfig(std::vector<std::string> args) {
    args.insert(args.begin(), kPrefix + "/sbin/ifconfig");
    return inside(std::move(args));
  }
};

TEST_F(NetJail, TheFarEndWorksInTheJailAndComesBackWithItsDescription) {
  auto s = spec({"sleep", "1000"});
  s.vnet = true;
  create("c1", s);
  run(runtime->start("c1"));
  const std::vector<std::vector<std::string>> setup{
      {"bridge", "create", "name", "vorn0"},
      {"vorn0", "inet", "10.88.0.1/24"},
      {"vorn0", "up"},
      {"epair", "create"},
      {"vorn0", "addm", "epair0a"},
      {"epair0a", "up"},
      {"epair0b", "description", "vorn:c1"},
      {"epair0b", "vnet", "c1"},
      {"-j", "c1", "epair0b", "inet", "10.88.0.2/24"},
      {"-j", "c1", "epair0b", "up"},
  };
  for (const auto& args : setup) {
    const auto out = ifconfig(args);
    ASSERT_EQ(out.exit_code, 0) << args[0] << " " << args[1] << ": " << out.err;
  }
  const auto route = inside({kPrefix + "/sbin/route", "-j", "c1", "add", "default", "10.88.0.1"});
  ASSERT_EQ(route.exit_code, 0) << route.out << route.err;

  // Read through the kernel.
  const auto members = inside({"/usr/sbin/ip", "-o", "link", "show", "master", "vorn0"});
  EXPECT_NE(members.out.find("epair0a@"), std::string::npos) << members.out;
  EXPECT_NE(inside({"/usr/sbin/ip", "-d", "-o", "link", "show", "vorn0"}).out.find("bridge"),
            std::string::npos);
  EXPECT_EQ(inside({"/usr/sbin/ip", "-o", "link", "show", "epair0b"}).exit_code, 1);

  // busybox ping from inside the jail reaches the bridge.
  const fs::path process = base / "ping.json";
  std::ofstream(process) << nlohmann::json{{"args", {"ping", "-c", "1", "-W", "5", "10.88.0.1"}},
                                           {"cwd", "/"},
                                           {"env", {"PATH=/bin:/sbin"}},
                                           {"user", {{"uid", 0}, {"gid", 0}}}}
                                .dump();
  const auto ping = ocijail({"exec", "--process", process.string(), "c1"});
  EXPECT_EQ(ping.exit_code, 0) << ping.out << ping.err;
  const auto jail_route =
      run_program("/usr/bin/nsenter", {"--net=" + (sim / "jails/1/net").string(), "/usr/sbin/ip",
                                       "route", "show", "default"})
          .out;
  EXPECT_NE(jail_route.find("default via 10.88.0.1 dev epair0b"), std::string::npos) << jail_route;

  ASSERT_EQ(ocijail({"delete", "--force", "c1"}).exit_code, 0);
  const auto back = ifconfig({"epair0b"});
  ASSERT_EQ(back.exit_code, 0) << back.err;
  EXPECT_NE(back.out.find("\tdescription: vorn:c1\n"), std::string::npos) << back.out;
  EXPECT_EQ(inside({"/usr/sbin/ip", "-o", "link", "show", "epair0b"}).exit_code, 0);

  // Destroying one end takes both, in the kernel too.
  EXPECT_EQ(ifconfig({"epair0a", "destroy"}).exit_code, 0);
  EXPECT_EQ(inside({"/usr/sbin/ip", "-o", "link", "show", "epair0b"}).exit_code, 1);
  EXPECT_EQ(ifconfig({"epair0b"}).exit_code, 1);
}

}  // namespace
}  // namespace hostsim::net_jail_test
