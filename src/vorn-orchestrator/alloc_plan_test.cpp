/*
 * Checks how an allocation pass is prepared: cluster settings become address pools, networks and
 * tasks get a fixed order, and numbers already stored on networks are claimed again. Expected
 * values are written out in full, including error texts, so rewording a message breaks a test
 * here. The restore tests work on a Pass, which gathers claims and failures across calls; what one
 * network claims therefore decides whether the next one clashes. Failures are read back from the
 * Pass as data, together with the set of ids that failed.
 */
#include "vorn-orchestrator/alloc_plan.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "vorn-base/log/log_capture.hpp"
#include "vorn-cluster/testing/store_fixtures.hpp"
#include "vorn-orchestrator/alloc_test_fixtures.hpp"

namespace vorn::orchestrator::allocator {
namespace {

namespace ae = alloc_errors;
using cluster::testutil::id_n;
using testutil::overlay_network;

// The id, version 3 and name "default" are repeated in the failure assertions of the address pool
// test, so changing them here means changing them there too.
core::Cluster plan_cluster(std::vector<std::string> pools, std::uint8_t size) {
  core::Cluster cluster;
  cluster.id = id_n(1);
  cluster.meta.version.value = 3;
  cluster.spec.annotations.name = "default";
  cluster.spec.default_address_pool = std::move(pools);
  cluster.spec.subnet_size = size;
  return cluster;
}

// Keeps the order of the pools, so comparing the result also checks order. A result without pools
// gives an empty list.
std::vector<std::string> pool_texts(const AddressPools& pools) {
  std::vector<std::string> out;
  for (const auto& p : pools.pools) out.push_back(p.to_string());
  return out;
}

TEST(AddressPoolsTest, ClusterSettingsGiveThePoolsOrOneClusterFailure) {
  struct Case {
    std::string name;
    std::optional<core::Cluster> cluster;
    std::vector<std::string> pools;
    std::uint8_t size;
    std::optional<std::string> failure;
  };
  const std::vector<Case> cases = {
      {"no cluster", std::nullopt, {"10.100.0.0/14"}, 24, std::nullopt},
      {"empty pool list", plan_cluster({}, 26), {"10.100.0.0/14"}, 26, std::nullopt},
      {"size 31",
       plan_cluster({}, 31),
       {},
       24,
       "cluster subnet size /31 is unusable: must be between /1 and /30 (a /31 or /32 has no "
       "room for a gateway and a task)"},
      {"size 0",
       plan_cluster({"10.0.0.0/8"}, 0),
       {},
       24,
       "cluster subnet size /0 is unusable: must be between /1 and /30 (a /31 or /32 has no room "
       "for a gateway and a task)"},
      {"a pool too small voids all",
       plan_cluster({"10.20.0.0/16", "10.30.0.0/25"}, 24),
       {},
       24,
       "cluster address pool \"10.30.0.0/25\" is unusable: a /25 pool cannot be carved into /24 "
       "subnets; set a usable pool with `vorn swarm init --default-addr-pool`"},
      {"unreadable pool",
       plan_cluster({"10.20.0.0/16", "nope"}, 24),
       {},
       24,
       "cluster address pool \"nope\" is unusable: " +
           core::Ipv4Cidr::parse("nope").error().message() +
           "; set a usable pool with `vorn swarm init --default-addr-pool`"},
      {"pool canonicalised",
       plan_cluster({"10.20.5.7/16", "10.30.0.0/24"}, 24),
       {"10.20.0.0/16", "10.30.0.0/24"},
       24,
       std::nullopt},
  };
  for (const Case& c : cases) {
    // A null pointer stands for having no cluster at all, which gives the default pool and size
    // rather than a failure.
    const AddressPools got = address_pools(c.cluster ? &*c.cluster : nullptr);
    EXPECT_EQ(pool_texts(got), c.pools) << c.name;
    EXPECT_EQ(got.size, c.size) << c.name;
    // This has to be an ASSERT, since the block below dereferences got.failure whenever the case
    // expects one.
    ASSERT_EQ(got.failure.has_value(), c.failure.has_value()) << c.name;
    if (c.failure) {
      EXPECT_EQ(got.failure->kind, core::ObjectKind::Cluster);
      EXPECT_EQ(got.failure->id, id_n(1).str());
      EXPECT_EQ(got.failure->name, "default");
      EXPECT_EQ(got.failure->version, 3U);
      EXPECT_EQ(got.failure->error.to_string(), *c.failure) << c.name;
    }
  }
}

TEST(OrderedObjectsTest, IngressFirstThenCreationThenIdWhateverTheInputOrder) {
  // The ingress network has the latest creation time and the highest id, so neither of those keys
  // could put it first. Of the rest, "a" is oldest, and "c" and "b" tie at 10, where id 4 goes
  // before id 5.
  auto late_ingress = overlay_network(9, "ingress", 50);
  late_ingress->spec.ingress = true;
  const std::vector<Shared<core::Network>> input = {overlay_network(5, "b", 10), late_ingress,
                                                    overlay_network(4, "c", 10),
                                                    overlay_network(8, "a", 1)};
  std::vector<std::string> names;
  for (const auto& n : ordered_networks(input)) names.push_back(n->spec.annotations.name);
  EXPECT_EQ(names, (std::vector<std::string>{"ingress", "a", "c", "b"}));
}

TEST(OrderedObjectsTest, TasksByCreationTimeToTheNanosecondThenIdThenInputPosition) {
  struct Given {
    std::uint64_t id;
    std::int64_t seconds;
    std::uint32_t nanos;
    std::string name;
  };
  // Shuffled input: two tasks share a creation time (the id decides), two differ only in their
  // nanoseconds, and one id comes twice (the input order decides, as a stable sort keeps it).
  const Given given[] = {{7, 20, 0, "g"},  {3, 10, 5, "c"}, {9, 10, 0, "i"},   {2, 10, 0, "b"},
                         {7, 20, 0, "g2"}, {1, 30, 0, "a"}, {5, 10, 999, "e"}, {4, 5, 0, "d"}};
  std::vector<Shared<core::Task>> tasks;
  for (const Given& g : given) {
    auto task = std::make_shared<core::Task>();
    task->id = id_n(g.id);
    task->meta.created_at = Timestamp{g.seconds, g.nanos};
    task->annotations.name = g.name;
    tasks.push_back(std::move(task));
  }
  std::vector<std::string> names;
  for (const auto& t : ordered_tasks(tasks)) names.push_back(t->annotations.name);
  // At second 10 the nanoseconds split the tasks: "b" and "i" at 0 are ordered by ids 2 and 9,
  // then come "c" at 5 and "e" at 999. "g" and "g2" match in both time and id and keep their input
  // order.
  EXPECT_EQ(names, (std::vector<std::string>{"d", "b", "i", "c", "e", "g", "g2", "a"}));

  // A large shuffled table comes out in the order of a stable sort on (creation time, id).
  std::vector<Shared<core::Task>> many;
  for (std::uint64_t n = 0; n < 2'000; ++n) {
    auto task = std::make_shared<core::Task>();
    // 7919 shares no factor with 2000, so the ids are a permutation without repeats. The times
    // take 97 values, so 20 or 21 tasks share each one and the id has to decide often. For n = 1
    // the id number is 1001919 and the time is 66.
    task->id = id_n(1'000'000 + (n * 7919) % 2'000);
    task->meta.created_at = Timestamp{static_cast<std::int64_t>((n * 104729) % 97), 0};
    many.push_back(std::move(task));
  }
  std::vector<Shared<core::Task>> expected = many;
  // Ids are compared by their text form, not by number. As no id repeats, this leaves no ties and
  // exactly one correct order.
  std::stable_sort(expected.begin(), expected.end(), [](const auto& a, const auto& b) {
    if (a->meta.created_at != b->meta.created_at) return a->meta.created_at < b->meta.created_at;
    return a->id.str() < b->id.str();
  });
  EXPECT_EQ(ordered_tasks(many), expected);
}

// Gives each test fresh state, with the default pools that a null cluster yields. Members are
// initialised in declaration order, so deferred must stay above pass, whose initialiser uses it;
// it is then also destroyed after pass.
struct RestoreFixture {
  std::map<std::string, std::uint64_t> deferred;
  Pass pass{address_pools(nullptr), deferred};
};

// Restoring goes on after a failure. A bad gateway costs the first network just that gateway, and
// a VNI clash does not stop the second network's subnet and port from being examined.
TEST(RestoreNetworkTest, StoredNumbersAreClaimedAndClashesFailTheLaterNetwork) {
  RestoreFixture f;
  auto first = overlay_network(10, "first");
  first->vni = 4096;
  first->subnet = "10.0.0.5/24";
  first->node_gateways = {{id_n(100), "10.0.0.2"}, {id_n(101), "10.0.0.300"}};
  auto second = overlay_network(11, "second");
  second->vni = 4096;
  second->subnet = "10.0.0.0/16";
  second->spec.encrypted = true;
  second->vxlan_port = 4790;
  // The order of these two calls decides who wins: the network restored first keeps VNI 4096 and
  // its /24, and the second is reported for the clash.
  f.pass.restore_network(first);
  f.pass.restore_network(second);

  ASSERT_EQ(f.pass.failures.size(), 3U);
  EXPECT_EQ(f.pass.failures[0].error,
            AllocError(
                ae::GatewayUnreclaimable{"10.0.0.300", id_n(101), "first", "not an IPv4 address"}));
  EXPECT_EQ(f.pass.failures[1].error, AllocError(ae::VniHeld{4096, "second", id_n(11), id_n(10)}));
  EXPECT_EQ(f.pass.failures[2].error,
            AllocError(ae::SubnetOverlap{"10.0.0.0/16", "second", id_n(11), id_n(10)}));
  EXPECT_EQ(f.pass.failures[2].version, 5U);
  // The second network failed twice but has one entry, because this is a set of ids.
  EXPECT_EQ(f.pass.failed, (std::set<std::string>{id_n(10).str(), id_n(11).str()}));
  // The port is claimed although the same network lost both its VNI and its subnet.
  EXPECT_EQ(f.pass.vxlan_ports.held().at(4790), id_n(11).str());
  ASSERT_TRUE(f.pass.spaces.contains(id_n(10).str()));
  EXPECT_FALSE(f.pass.spaces.contains(id_n(11).str()));
  EXPECT_EQ(f.pass.spaces.at(id_n(10).str()).address_of(id_n(100).str()),
            core::Ipv4Addr::parse("10.0.0.2"));
}

// A prefix of 33 cannot be parsed, so there is no space in which to claim 10.1.0.2. The single
// expected failure is for the subnet; the gateway is not reported as well.
TEST(RestoreNetworkTest, UnreadableSubnetGetsNoSpaceAndItsGatewaysAreNotClaimed) {
  RestoreFixture f;
  auto network = overlay_network(10, "n");
  network->subnet = "10.1.0.0/33";
  network->node_gateways = {{id_n(100), "10.1.0.2"}};
  f.pass.restore_network(network);
  ASSERT_EQ(f.pass.failures.size(), 1U);
  EXPECT_EQ(f.pass.failures[0].error.to_string(),
            "network 'n' (" + id_n(10).str() +
                "): recorded subnet: " + core::Ipv4Cidr::parse("10.1.0.0/33").error().message());
  EXPECT_TRUE(f.pass.spaces.empty());
}

TEST(RestoreNetworkTest, GatewayClaimedTwiceNamesTheFirstNode) {
  RestoreFixture f;
  auto network = overlay_network(10, "n");
  network->subnet = "10.1.0.0/24";
  network->node_gateways = {{id_n(100), "10.1.0.9"}, {id_n(101), "10.1.0.9"}};
  f.pass.restore_network(network);
  ASSERT_EQ(f.pass.failures.size(), 1U);
  EXPECT_EQ(f.pass.failures[0].error,
            AllocError(ae::GatewayUnreclaimable{"10.1.0.9", id_n(101), "n",
                                                "already claimed by " + id_n(100).str()}));
}

// The bridge's name is recorded while its stored VNI and subnet are ignored. A port on an
// unencrypted network is not claimed either, and gives a warning instead of a failure.
TEST(RestoreNetworkTest, BridgeIsEnteredButClaimsNothingAndStrayPortWarns) {
  RestoreFixture f;
  auto bridge = overlay_network(10, "br");
  bridge->spec.driver = core::NetworkDriver::Bridge;
  bridge->vni = 4096;
  bridge->subnet = "10.1.0.0/24";
  auto plain = overlay_network(11, "plain");
  plain->vxlan_port = 4790;
  // The capture must exist before the restore calls, or the warning would be logged before
  // anything records it.
  logging::ScopedCapture capture;
  f.pass.restore_network(bridge);
  f.pass.restore_network(plain);
  EXPECT_EQ(f.pass.network_names.at("br"), id_n(10).str());
  EXPECT_TRUE(f.pass.vnis.held().empty());
  EXPECT_TRUE(f.pass.subnets.claimed().empty());
  EXPECT_TRUE(f.pass.vxlan_ports.held().empty());
  EXPECT_TRUE(f.pass.failures.empty());
  EXPECT_EQ(capture.count({.level = logging::Level::warn,
                           .target = std::string(kPlanTarget),
                           .message = "network records a VXLAN port but is not encrypted; "
                                      "leaving the value alone",
                           .fields = {{"network_id", id_n(11).str()},
                                      {"network", "plain"},
                                      {"vxlan_port", "4790"}}}),
            1U);
}

TEST(SpaceForTest, AddressSettingsShapeTheSpaceOrFailTheNetwork) {
  struct Case {
    std::string name;
    core::IpamConfig ipam;
    std::string first_address;  // of the space, or "Exhausted"
    std::optional<std::string> reason;
  };
  // The input is x"y, and the message shows it in quotes with the inner quote escaped by a
  // backslash.
  const std::string quoted_gateway = "gateway \"x\\\"y\" is not an IPv4 address";
  const std::vector<Case> cases = {
      {"no settings", {}, "10.1.2.2", std::nullopt},
      {"range", {std::nullopt, std::nullopt, "10.1.2.128/25"}, "10.1.2.128", std::nullopt},
      {"range outside",
       {std::nullopt, std::nullopt, "10.2.0.0/24"},
       "10.1.2.2",
       "IP range 10.2.0.0/24 is not inside the subnet 10.1.2.0/24"},
      {"range unreadable",
       {std::nullopt, std::nullopt, "10.2.0.0/40"},
       "10.1.2.2",
       "IP range: " + core::Ipv4Cidr::parse("10.2.0.0/40").error().message()},
      {"gateway reserved", {std::nullopt, "10.1.2.2", std::nullopt}, "10.1.2.3", std::nullopt},
      {"gateway broadcast",
       {std::nullopt, "10.1.2.255", std::nullopt},
       "10.1.2.2",
       "gateway 10.1.2.255 is not a usable address in 10.1.2.0/24"},
      {"gateway outside",
       {std::nullopt, "10.9.0.1", std::nullopt},
       "10.1.2.2",
       "gateway 10.9.0.1 is not a usable address in 10.1.2.0/24"},
      {"gateway text", {std::nullopt, "x\"y", std::nullopt}, "10.1.2.2", quoted_gateway},
  };
  for (const Case& c : cases) {
    // A new Pass for each case keeps the failure count at zero or one, as failures would otherwise
    // add up under the same network id.
    RestoreFixture f;
    auto network = overlay_network(10, "n");
    network->spec.ipam = c.ipam;
    AddressSpace space = f.pass.space_for(*network, *core::Ipv4Cidr::parse("10.1.2.0/24"));
    const auto first = space.allocate("t");
    // The fallback text makes a failed allocation show up as a mismatch instead of dereferencing
    // an empty result.
    EXPECT_EQ(first ? first->to_string() : "Exhausted", c.first_address) << c.name;
    if (!c.reason) {
      EXPECT_TRUE(f.pass.failures.empty()) << c.name;
      continue;
    }
    ASSERT_EQ(f.pass.failures.size(), 1U) << c.name;
    EXPECT_EQ(f.pass.failures[0].error, AllocError(ae::Network{"n", id_n(10), *c.reason}))
        << c.name;
    EXPECT_TRUE(f.pass.failed.contains(id_n(10).str()));
  }
}

// The list of failures keeps both errors, while the set of failed ids holds "t" once.
TEST(PassFailTest, TwoFailuresOfOneIdKeepOneFailedEntry) {
  RestoreFixture f;
  f.pass.fail(core::ObjectKind::Task, "t", "task", 1, ae::SubnetSizeUnusable{31});
  f.pass.fail(core::ObjectKind::Task, "t", "task", 1, ae::SubnetSizeUnusable{32});
  EXPECT_EQ(f.pass.failed.size(), 1U);
  EXPECT_EQ(f.pass.failures.size(), 2U);
}

}  // namespace
}  // namespace vorn::orchestrator::allocator
