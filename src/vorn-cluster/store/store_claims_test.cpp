/*
 * Drives check_claims both through committed proposals and directly against a prepared store. The
 * builders shape services, networks and proposals; the fixture applies them as log entries to one
 * store, at rising indexes from 2. Seeds go in with an empty claim list, which check_claims lets
 * pass at once, so a test can set up holders that claims would have refused. Later calls carry
 * claims, and the tests compare the outcome with the holder expected.
 */
#include "vorn-cluster/store/store_claims.hpp"

#include <gtest/gtest.h>

#include "vorn-cluster/testing/store_fixtures.hpp"

namespace vorn::cluster {
namespace {

using core::ObjectKind;
using core::PortProtocol;
using core::PublishMode;
using core::StoreClaim;
using R = ProposalRejection;
using namespace testutil;

// The defaults give an ingress TCP port, the sort a claim can collide with. Host mode or a
// published port of 0 gives one that find_port_holders skips. The target port is fixed because the
// check does not read it.
core::PortConfig port(std::uint16_t published, PublishMode mode = PublishMode::Ingress,
                      PortProtocol protocol = PortProtocol::Tcp) {
  core::PortConfig p;
  p.protocol = protocol;
  p.target_port = 80;
  p.published_port = published;
  p.publish_mode = mode;
  return p;
}

// `asked` lands in the spec and `allocated` in the stored endpoint, the two places the port walk
// visits. With `allocated` empty the service has no stored endpoint, so it holds its ports through
// the spec alone.
core::Service publishing(std::uint64_t n, std::string name, std::vector<core::PortConfig> asked,
                         std::vector<core::PortConfig> allocated = {}) {
  core::Service s = make_service(n, std::move(name));
  s.spec.endpoint = core::EndpointSpec{core::EndpointMode::Dnsrr, std::move(asked)};
  if (!allocated.empty()) s.endpoint = core::Endpoint{*s.spec.endpoint, std::move(allocated)};
  return s;
}

// `stored` becomes the network's own subnet and `requested` its ipam request, the two texts
// held_subnets reads. Both stay plain text, so a test can store one that does not parse.
core::Network network(std::uint64_t n, std::string name, std::optional<std::string> stored,
                      std::optional<std::string> requested = std::nullopt,
                      core::NetworkDriver driver = core::NetworkDriver::Overlay) {
  core::Network net;
  net.id = id_n(n);
  net.meta = meta_at(0);
  net.spec.annotations.name = std::move(name);
  net.spec.driver = driver;
  if (requested) net.spec.ipam = core::IpamConfig{requested, std::nullopt, std::nullopt};
  net.subnet = std::move(stored);
  return net;
}

core::Ipv4Cidr cidr(const char* text) { return *core::Ipv4Cidr::parse(text); }

Proposal claiming(std::vector<core::StoreAction> actions, std::vector<StoreClaim> claims) {
  return Proposal{std::move(actions), std::move(claims)};
}

// Googletest builds a new fixture for each test, so every test begins with an empty store and may
// start at index 2 again.
class StoreClaims : public ::testing::Test {
 protected:
  ProposalResponse apply(std::uint64_t index, Proposal proposal) {
    return apply_one(store, LogEntry{log_id(index), std::move(proposal)}, events);
  }

  StoreInner store;
  std::vector<core::StoreEvent> events;
};

// Two creates that both found the name free: the one committed second is refused whole, naming
// the first, and leaves the store and the events as they were.
TEST_F(StoreClaims, TheSecondOfTwoCreatesClaimingOneNameIsRefused) {
  ASSERT_EQ(apply(2, claiming({create(make_service(1, "web"))},
                              {StoreClaim::name(ObjectKind::Service, id_n(1), "web")})),
            ProposalResponse::applied(2));
  // Drops what the first create reported, so that the empty list checked below speaks for the
  // refused entry alone.
  events.clear();
  const StoreClaim second = StoreClaim::name(ObjectKind::Service, id_n(2), "web");
  // The task has no claim of its own; it rides along to show that one held claim drops every
  // action of the proposal.
  const ProposalResponse refused =
      apply(3, claiming({create(make_service(2, "web")), create(make_task(7))}, {second}));
  ASSERT_EQ(refused,
            ProposalResponse::rejected(R{R::ClaimHeld{second, ObjectKind::Service, id_n(1)}}));
  EXPECT_EQ(refused.rejection()->to_string(), "name \"web\" of service " + id_n(2).str() +
                                                  " is already held by service " + id_n(1).str());
  EXPECT_EQ(store.objects<core::Service>().size(), 1u);
  EXPECT_FALSE(store.contains(ObjectKind::Task, id_n(7)));
  EXPECT_TRUE(events.empty());
  // A refused entry still uses up its place in the log, so the applied position moves from 2 to 3.
  EXPECT_EQ(store.last_applied, log_id(3));
}

// Entries written before there were claims carry none and apply as they did: a replayed log
// gives the store it gave then.
TEST_F(StoreClaims, AnEntryWithoutClaimsAppliesAsBefore) {
  ASSERT_TRUE(apply(2, claiming({create(make_service(1, "web"))}, {})).is_applied());
  EXPECT_TRUE(apply(3, claiming({create(make_service(2, "web"))}, {})).is_applied());
  EXPECT_EQ(store.objects<core::Service>().size(), 2u);
}

// Who holds a name, an ingress port or a subnet; the claim's owner never holds against itself.
TEST_F(StoreClaims, WhoHoldsAClaim) {
  // Service 2 asks for port 0 and holds 30000 only through its stored endpoint; network 11 holds
  // its subnet only through the request. The text of network 13 does not parse, so it holds no
  // subnet.
  const std::vector<core::StoreAction> seed = {
      create(publishing(1, "web", {port(8080)})),
      create(publishing(2, "api", {port(0)}, {port(30000)})),
      create(publishing(3, "edge", {port(9090, PublishMode::Host)})),
      create(network(10, "ova", "10.77.1.0/24")),
      create(network(11, "ovb", std::nullopt, "10.78.0.0/16")),
      create(network(12, "br", "10.79.0.0/24", std::nullopt, core::NetworkDriver::Bridge)),
      create(network(13, "odd", "not a subnet")),
  };
  ASSERT_TRUE(apply(2, claiming(seed, {})).is_applied());
  struct Case {
    const char* what;
    StoreClaim claim;
    std::optional<std::pair<ObjectKind, core::Id>> holder;
  };
  using H = std::pair<ObjectKind, core::Id>;
  const Case cases[] = {
      {"a service's name", StoreClaim::name(ObjectKind::Service, id_n(9), "web"),
       H{ObjectKind::Service, id_n(1)}},
      {"its own name", StoreClaim::name(ObjectKind::Service, id_n(1), "web"), std::nullopt},
      {"a name of another kind", StoreClaim::name(ObjectKind::Network, id_n(9), "web"),
       std::nullopt},
      {"a network's name", StoreClaim::name(ObjectKind::Network, id_n(9), "ova"),
       H{ObjectKind::Network, id_n(10)}},
      {"a port asked for", StoreClaim::ingress_port(id_n(9), 8080, PortProtocol::Tcp),
       H{ObjectKind::Service, id_n(1)}},
      {"the same number in udp", StoreClaim::ingress_port(id_n(9), 8080, PortProtocol::Udp),
       std::nullopt},
      {"a port the allocator chose", StoreClaim::ingress_port(id_n(9), 30000, PortProtocol::Tcp),
       H{ObjectKind::Service, id_n(2)}},
      {"its own port", StoreClaim::ingress_port(id_n(1), 8080, PortProtocol::Tcp), std::nullopt},
      {"a host-mode port", StoreClaim::ingress_port(id_n(9), 9090, PortProtocol::Tcp),
       std::nullopt},
      {"a subnet inside an allocated one", StoreClaim::subnet(id_n(9), cidr("10.77.1.128/25")),
       H{ObjectKind::Network, id_n(10)}},
      {"a subnet around an allocated one", StoreClaim::subnet(id_n(9), cidr("10.77.0.0/16")),
       H{ObjectKind::Network, id_n(10)}},
      {"a subnet inside a requested one", StoreClaim::subnet(id_n(9), cidr("10.78.5.0/24")),
       H{ObjectKind::Network, id_n(11)}},
      {"a bridge network's subnet", StoreClaim::subnet(id_n(9), cidr("10.79.0.0/24")),
       std::nullopt},
      {"its own subnet", StoreClaim::subnet(id_n(10), cidr("10.77.1.0/24")), std::nullopt},
      {"a free subnet", StoreClaim::subnet(id_n(9), cidr("10.80.0.0/24")), std::nullopt},
  };
  for (const Case& c : cases) {
    const auto rejection = check_claims(store, {c.claim});
    if (!c.holder) {
      EXPECT_FALSE(rejection) << c.what << ": " << rejection->to_string();
      continue;
    }
    ASSERT_TRUE(rejection) << c.what;
    EXPECT_EQ(*rejection, (R{R::ClaimHeld{c.claim, c.holder->first, c.holder->second}})) << c.what;
  }
}

// Of several claims the first held one (in the transaction's order) is named, and of several
// holders of one claim the smallest id: every manager names the same.
TEST_F(StoreClaims, TheFirstHeldClaimAndItsSmallestHolderAreNamed) {
  // Two services that publish one port: a store from before ports were claimed at commit.
  ASSERT_TRUE(apply(2, claiming({create(publishing(5, "late", {port(8080)})),
                                 create(publishing(4, "early", {}, {port(8080)}))},
                                {}))
                  .is_applied());
  // The first claim is free, the second is held by services 4 and 5, and the third by 5. Service 5
  // is created first and holds 8080 through its spec, 4 through its stored endpoint, so neither
  // creation order nor the place of the port decides: note_holder keeps 4.
  const std::vector<StoreClaim> claims = {
      StoreClaim::name(ObjectKind::Service, id_n(9), "fresh"),
      StoreClaim::ingress_port(id_n(9), 8080, PortProtocol::Tcp),
      StoreClaim::name(ObjectKind::Service, id_n(9), "late")};
  EXPECT_EQ(check_claims(store, claims),
            (R{R::ClaimHeld{claims[1], ObjectKind::Service, id_n(4)}}));
  EXPECT_FALSE(check_claims(store, {claims[0]}));
}

// A claim stays with its owner after the create: an update of the owner that claims again passes,
// and once the holder is gone the name is free.
TEST_F(StoreClaims, AClaimFollowsItsHolder) {
  ASSERT_TRUE(apply(2, claiming({create(publishing(1, "web", {port(8080)}))},
                                {StoreClaim::name(ObjectKind::Service, id_n(1), "web"),
                                 StoreClaim::ingress_port(id_n(1), 8080, PortProtocol::Tcp)}))
                  .is_applied());
  core::Service again = publishing(1, "web", {port(8080)});
  again.meta.version.value = 2;
  EXPECT_TRUE(apply(3, claiming({update(again)},
                                {StoreClaim::ingress_port(id_n(1), 8080, PortProtocol::Tcp)}))
                  .is_applied());
  const StoreClaim other = StoreClaim::ingress_port(id_n(2), 8080, PortProtocol::Tcp);
  EXPECT_FALSE(
      apply(4, claiming({create(publishing(2, "web2", {port(8080)}))}, {other})).is_applied());
  ASSERT_TRUE(apply(5, claiming({remove(ObjectKind::Service, 1)}, {})).is_applied());
  // The refusal at index 4 left no service 2 behind, so its id can be created now. It takes the
  // freed name as well as the freed port.
  EXPECT_TRUE(apply(6, claiming({create(publishing(2, "web", {port(8080)}))},
                                {StoreClaim::name(ObjectKind::Service, id_n(2), "web"), other}))
                  .is_applied());
}

}  // namespace
}  // namespace vorn::cluster
