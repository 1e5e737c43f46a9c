#include "vorn-net/markers.hpp"

#include <gtest/gtest.h>

#include "tools/hostsim/testing/sim_root.hpp"
#include "vorn-base/log/log_capture.hpp"
#include "vorn-net/manager.hpp"

namespace vorn::net {
namespace {

using Type = OwnedKind::Type;

TEST(ClassifyMarker, TheGrammarRows) {
  struct Case {
    std::string descr;
    std::optional<OwnedKind> want;
  };
  const Case cases[] = {
      {"vorn:abc", OwnedKind{Type::Task, "", "abc"}},
      {"vorn:network:vorn", OwnedKind{Type::Network, "vorn", ""}},
      {"vorn:overlay:web", OwnedKind{Type::OverlayNetwork, "web", ""}},
      {"vorn:overlay:web:abc", OwnedKind{Type::OverlayTask, "web", "abc"}},
      {"vorn:vxlan:web", OwnedKind{Type::Vtep, "web", ""}},
      {"vorn:network", OwnedKind{Type::Task, "", "network"}},
      {"vorn:vxlan", OwnedKind{Type::Task, "", "vxlan"}},
      {"vorn:a b " + std::string(300, 'x'),
       OwnedKind{Type::Task, "", "a b " + std::string(300, 'x')}},
      {"vorn", std::nullopt},
      {"vorn:", std::nullopt},
      {"vornx:abc", std::nullopt},
      {"VORN:abc", std::nullopt},
      {"other:abc", std::nullopt},
      {"", std::nullopt},
      {"vorn:network:", std::nullopt},
      {"vorn:vxlan:", std::nullopt},
      {"vorn:overlay:", std::nullopt},
      {"vorn:overlay::abc", std::nullopt},
      {"vorn:overlay:web:", std::nullopt},
      {"vorn:overlay:web:a:b", std::nullopt},
      {"vorn:network:a:b", std::nullopt},
      {"vorn:vxlan:a:b", std::nullopt},
      {"vorn:a:b", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(classify_marker("vorn", c.descr), c.want) << c.descr;
  EXPECT_EQ(classify_marker("x", "x:network:x"), (OwnedKind{Type::Network, "x", ""}));
  EXPECT_FALSE(classify_marker("x", "vorn:abc"));
  EXPECT_EQ((OwnedKind{Type::OverlayTask, "web", "abc"}).debug(),
            R"(OverlayTask { network: "web", task_id: "abc" })");
  EXPECT_TRUE(valid_segment("a b"));
  EXPECT_FALSE(valid_segment(""));
  EXPECT_FALSE(valid_segment("a:b"));
}

struct MarkerSim : hostsim::testing::SimRootFixture {
  std::shared_ptr<NetworkManager> m;
  void SetUp() override {
    SimRootFixture::SetUp();
    m = NetworkManager::open(NetworkManagerConfig{.network_name = "vorn",
                                                  .bridge = "vorn0",
                                                  .group = "vorn",
                                                  .ipam_dir = sim / "state" / "net",
                                                  .egress_if = std::nullopt,
                                                  .pf_mode = PfMode::Disabled,
                                                  .pool = *parse_subnet("10.88.0.0/16")});
    run(ensure());
  }
  boost::asio::awaitable<int> ensure() {
    co_await m->ensure_host_network();
    co_return 0;
  }
  void ifc(std::vector<std::string> args) {
    auto out = tool("/sbin/ifconfig", std::move(args));
    ASSERT_EQ(out.exit_code, 0) << out.err;
  }
  // epair<n> with both ends described, the host end in the group.
  void epair(int n, const std::string& descr) {
    ifc({"epair", "create"});
    const std::string a = fmt::format("epair{}a", n), b = fmt::format("epair{}b", n);
    ifc({a, "description", descr});
    ifc({a, "group", "vorn"});
    ifc({b, "description", descr});
  }
  std::vector<std::string> names(const std::vector<OwnedIface>& owned) {
    std::vector<std::string> out;
    for (const auto& o : owned) out.push_back(o.name);
    return out;
  }
};

TEST_F(MarkerSim, ListOwnedOnceEachSkipsForeignAndVanishedInterfaces) {
  epair(0, "vorn:t1");
  epair(1, "vorn:overlay:web:t3");
  epair(2, "someone else's");
  ifc({"epair", "create"});  // epair3, no description
  auto owned = run(m->list_owned());
  EXPECT_EQ(names(owned),
            (std::vector<std::string>{"epair0a", "epair0b", "epair1a", "epair1b", "vorn0"}));
  EXPECT_EQ(owned[0].descr, "vorn:t1");
  EXPECT_EQ(owned[0].kind, (OwnedKind{Type::Task, "", "t1"}));
  EXPECT_EQ(owned[4].kind, (OwnedKind{Type::Network, "vorn", ""}));

  ASSERT_EQ(ctl({"fault", "add", "ifconfig", "--args", "ifconfig epair0b", "--times", "1", "--exit",
                 "1", "--stderr", "ifconfig: interface epair0b does not exist"})
                .exit_code,
            0);
  EXPECT_EQ(names(run(m->list_owned())),
            (std::vector<std::string>{"epair0a", "epair1a", "epair1b", "vorn0"}));

  ASSERT_EQ(ctl({"fault", "add", "ifconfig", "--args", "-g bridge", "--times", "1", "--exit", "1",
                 "--stderr", "ifconfig: boom"})
                .exit_code,
            0);
  auto e = error_of<NetError>(m->list_owned());
  EXPECT_EQ(e.kind(), NetError::Kind::Ifconfig);
}

TEST_F(MarkerSim, DestroyOrphansTouchesOnlyDeadTaskInterfacesAndReleasesOnce) {
  epair(0, "vorn:t1");
  epair(1, "vorn:t2");
  epair(2, "vorn:overlay:web:t1");
  {
    auto ipam = m->ipam();
    ASSERT_TRUE(ipam->allocate("vorn", "t1"));
    ASSERT_TRUE(ipam->allocate("vorn", "t2"));
  }
  EXPECT_TRUE(run(m->destroy_orphans({"t1", "t2"})).empty());

  logging::ScopedCapture capture;
  ASSERT_EQ(ctl({"log", "--clear"}).exit_code, 0);
  const auto destroyed = run(m->destroy_orphans({"t2"}));
  EXPECT_EQ(destroyed, std::vector<std::string>{"epair0a"});
  EXPECT_FALSE(m->address_of("vorn", "t1"));
  EXPECT_TRUE(m->address_of("vorn", "t2"));
  EXPECT_EQ(capture.count({.level = logging::Level::warn,
                           .message = "destroyed orphaned interface",
                           .fields = {{"iface", "epair0a"}, {"task_id", "t1"}}}),
            1U);
  EXPECT_EQ(capture.count({.message = "released task address", .fields = {{"task_id", "t1"}}}), 1U);
  const std::string commands = ctl({"log"}).out;
  EXPECT_EQ(commands.find("vorn0 destroy"), std::string::npos);
  EXPECT_EQ(commands.find("epair2a destroy"), std::string::npos);
  EXPECT_EQ(commands.find("epair1a destroy"), std::string::npos);
  EXPECT_EQ(run(m->list_owned()).size(), 5U) << "t2's pair, the overlay pair and the bridge";
}

}  // namespace
}  // namespace vorn::net
