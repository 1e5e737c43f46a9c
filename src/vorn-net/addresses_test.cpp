// The node's address manager over a network manager's plan: copies of the plan held in memory,
// made again only after a change, and the files read for any other plan.
#include "vorn-net/addresses.hpp"

#include <gtest/gtest.h>

#include <optional>

#include "tools/hostsim/testing/sim_root.hpp"
#include "vorn-net/subnet.hpp"

namespace vorn::net {
namespace {

struct AddressesSim : hostsim::testing::SimRootFixture {
  const core::Ipv4Cidr pool = *parse_subnet("10.88.0.0/16");
  std::filesystem::path net_dir;
  std::shared_ptr<NetworkManager> manager;
  std::optional<LocalAddresses> addresses;

  // The plan lives in the fresh state directory the fixture's set-up makes.
  void SetUp() override {
    SimRootFixture::SetUp();
    net_dir = sim / "state" / "net";
    manager = NetworkManager::open(NetworkManagerConfig{.network_name = "vorn",
                                                        .bridge = "vorn0",
                                                        .group = "vorn",
                                                        .ipam_dir = net_dir,
                                                        .egress_if = std::nullopt,
                                                        .pf_mode = PfMode::Disabled,
                                                        .pool = pool,
                                                        .network_prefix = pool.prefix_len()});
    addresses.emplace(manager);
  }
};

TEST_F(AddressesSim, TheManagersPlanIsCopiedOncePerChangeAndCopiesKeepWhatTheySaw) {
  const core::Id task = core::Id::generate();
  ASSERT_TRUE(manager->ipam()->allocate("vorn", task.str()));
  const auto ipam = addresses->open(net_dir, pool);
  EXPECT_EQ(ipam->subnet("vorn")->to_string(), "10.88.0.0/16");
  EXPECT_EQ(ipam->address_of("vorn", task)->to_string(), "10.88.0.2");
  // Read again with no change in between, the plan is the copy already made; a change shows in
  // the next read and leaves the copies handed out as they were.
  EXPECT_EQ(addresses->open(net_dir, pool), ipam);
  const core::Id second = core::Id::generate();
  ASSERT_TRUE(manager->ipam()->allocate("vorn", second.str()));
  const auto grown = addresses->open(net_dir, pool);
  ASSERT_TRUE(grown->address_of("vorn", second));
  EXPECT_EQ(grown->address_of("vorn", second)->to_string(), "10.88.0.3");
  EXPECT_FALSE(ipam->address_of("vorn", second));
  ASSERT_TRUE(manager->ipam()->release(task.str()));
  const auto shrunk = addresses->open(net_dir, pool);
  EXPECT_FALSE(shrunk->address_of("vorn", task));
  EXPECT_TRUE(grown->address_of("vorn", task));
  // The manager's plan is held in memory: the same copy without a read; another directory's plan
  // only an open can tell.
  EXPECT_EQ(addresses->held(net_dir, pool), shrunk);
  EXPECT_FALSE(addresses->held(sim / "state" / "elsewhere", pool));
  EXPECT_FALSE(addresses->held(net_dir, *parse_subnet("10.99.0.0/16")));
}

TEST_F(AddressesSim, AnotherPlanIsReadFromItsFiles) {
  const std::filesystem::path other = sim / "state" / "other";
  const core::Ipv4Cidr other_pool = *parse_subnet("10.77.0.0/16");
  auto written = LocalIpam::open_with_pool(other, other_pool, other_pool.prefix_len());
  ASSERT_TRUE(written);
  const core::Id task = core::Id::generate();
  ASSERT_TRUE(written->allocate("vorn", task.str()));
  const auto read = addresses->open(other, other_pool);
  ASSERT_TRUE(read->address_of("vorn", task));
  EXPECT_EQ(read->address_of("vorn", task)->to_string(), "10.77.0.2");
  EXPECT_FALSE(manager->ipam()->address_of("vorn", task.str()));
}

}  // namespace
}  // namespace vorn::net
