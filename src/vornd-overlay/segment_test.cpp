/*
 * Tests for the segment derivation, its MTU arithmetic and the blackhole check. Most cases start
 * from one programmable network and break a single thing, so the reason that comes back can be
 * pinned to that change. The expected texts are spelled out in full, which means rewording a
 * message in segment_of has to be matched here.
 */
#include "vornd-overlay/segment.hpp"

#include <gtest/gtest.h>

#include "vornd-overlay/testing/overlay_state.hpp"

namespace vorn::daemon::overlay_manager {
namespace {

namespace t = testing;

// A plain network every check passes on, for node 'm'.
core::Network programmable_network() {
  // The plain network still gets a port, and its keyring stays empty. That lets the cases below
  // reach the keyring reason just by switching encryption on.
  auto network = t::overlay_network('n', "net1", false, 4789);
  network.vni = 4096;
  network.subnet = "10.0.9.0/24";
  network.node_gateways.emplace(t::id_of('m'), "10.0.9.2");
  return network;
}

// Reduces the outcome to one string, so that successes and refusals fit in the same table. The
// common prefix is checked here and cut off, leaving the cases to state only the part that
// differs.
std::string reason_of(const core::Network& network) {
  const auto got = segment_of(network, t::id_of('m'), 1450);
  if (got) return "programmable";
  // EXPECT rather than ASSERT, because the fatal form can only be used in functions returning
  // void.
  EXPECT_EQ(got.error().kind(), OverlayError::Kind::NotReady);
  const std::string prefix = "overlay network 'net1' is not programmable on this node: ";
  const std::string text = got.error().message();
  EXPECT_TRUE(text.starts_with(prefix)) << text;
  return text.substr(prefix.size());
}

TEST(SegmentOf, TheFirstMissingPieceIsTheReason) {
  const std::string port_reason =
      "it is encrypted but the allocator has not assigned it a VXLAN port yet. Encrypted "
      "networks get one per network from the 4790-4999 space, so this resolves itself within "
      "an allocator pass";
  const std::string keys_reason =
      "it is encrypted but the leader has not shipped its keyring yet. Without keys there is no "
      "outbound security policy to program, and attaching now would send cleartext VXLAN onto "
      "the wire, so this waits for the next keyring write";
  const std::string gateway_reason =
      "this node holds no gateway address on it yet. One is allocated when the node's first task "
      "on the network is scheduled, so this resolves itself within an allocator pass";
  // The lambdas capture nothing, which is what lets them convert to plain function pointers. The
  // reason is a std::string because the /33 case builds its text at run time.
  struct Case {
    const char* what;
    void (*change)(core::Network&);
    std::string reason;
  } cases[] = {
      {"nothing at all",
       [](core::Network& n) {
         // With every piece gone, only the VNI is reported, which fixes it as the first check.
         n.vni.reset();
         n.spec.encrypted = true;
         n.vxlan_port.reset();
         n.subnet.reset();
         n.node_gateways.clear();
       },
       "the allocator has assigned it no VNI yet"},
      {"encrypted, keys, no port",
       [](core::Network& n) {
         n.spec.encrypted = true;
         n.vxlan_port.reset();
         // Keys are supplied so that the port is the only thing encryption still lacks.
         n.keys = {{1, {}, true}};
       },
       port_reason},
      {"encrypted, no keys, no port",
       [](core::Network& n) {
         // Port and keys are both missing here, and the port must win.
         n.spec.encrypted = true;
         n.vxlan_port.reset();
       },
       port_reason},
      {"encrypted, port, no keys", [](core::Network& n) { n.spec.encrypted = true; }, keys_reason},
      {"plain without port or keys", [](core::Network& n) { n.vxlan_port.reset(); },
       "programmable"},
      {"no subnet", [](core::Network& n) { n.subnet.reset(); },
       "the allocator has assigned it no subnet yet"},
      {"a /33", [](core::Network& n) { n.subnet = "10.0.0.0/33"; },
       "its subnet \"10.0.0.0/33\" is not a usable IPv4 CIDR: " +
           core::Ipv4Cidr::parse("10.0.0.0/33").error().message()},
      {"another node's gateway only",
       [](core::Network& n) {
         // The map is not empty afterwards: it holds an entry for node 'o', so this fails if the
         // lookup ever accepts any gateway instead of the node's own.
         n.node_gateways.clear();
         n.node_gateways.emplace(t::id_of('o'), "10.0.9.3");
       },
       gateway_reason},
      {"a gateway that is no address",
       [](core::Network& n) { n.node_gateways.begin()->second = "10.0.9"; },
       "this node's gateway \"10.0.9\" is not a usable IPv4 address: invalid IPv4 address syntax"},
  };
  for (const auto& c : cases) {
    // A fresh network for each case, so one change cannot leak into the next.
    auto network = programmable_network();
    c.change(network);
    EXPECT_EQ(reason_of(network), c.reason) << c.what;
  }
}

TEST(SegmentOf, TheSegmentOfAProgrammableNetwork) {
  auto network = programmable_network();
  network.spec.encrypted = true;
  network.vxlan_port = 4800;
  network.keys = {{1, {}, true}};
  // 1416 is what a 1500 byte underlay leaves once encryption is on. segment_of does not compute
  // it, and the last expectation checks that it comes through untouched.
  const auto got = segment_of(network, t::id_of('m'), 1416);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->vni, 4096U);
  EXPECT_EQ(got->segment.network, "net1");
  EXPECT_EQ(got->segment.bridge, "vorn-br4096");
  EXPECT_EQ(got->segment.vtep, "vorn-vx4096");
  EXPECT_EQ(got->segment.gateway, t::ip("10.0.9.2"));
  EXPECT_EQ(got->segment.subnet.to_string(), "10.0.9.0/24");
  EXPECT_EQ(got->segment.mtu, 1416U);
}

TEST(SegmentMtu, EncryptionCostsMoreAndNothingGoesBelowZero) {
  EXPECT_EQ(segment_mtu(1500, true), 1416U);
  EXPECT_EQ(segment_mtu(1500, false), 1450U);
  // At exactly 84 the subtraction itself gives 0; the two cases of 40 below are the ones that need
  // the guard against wrapping.
  EXPECT_EQ(segment_mtu(84, true), 0U);
  EXPECT_EQ(segment_mtu(40, true), 0U);
  EXPECT_EQ(segment_mtu(40, false), 0U);
}

TEST(BlackholeAgainstPeers, TheSmallestTaskIdAtTheBlackholeIsNamed) {
  const auto id = t::identity(t::id_of('m'), "192.0.2.10");  // blackhole 192.0.2.254
  NetworkState state(programmable_network());
  // With no endpoints there is nothing to collide with, so the result is empty.
  EXPECT_FALSE(check_blackhole_against_peers(state, id));
  const auto endpoint = [&state](char task, char node, const char* vtep) {
    dispatcher::NetworkEndpoint e;
    e.task_id = t::id_of(task);
    e.node_id = t::id_of(node);
    e.vtep = t::ip(vtep);
    state.endpoints.emplace(e.task_id, e);
  };
  endpoint('a', 'p', "192.0.2.11");
  EXPECT_FALSE(check_blackhole_against_peers(state, id));
  // Both 'd' and 'c' sit at the blackhole, and the larger id goes in first. Naming node 'y', the
  // one of task 'c', therefore shows that map order decides and not insertion order.
  endpoint('d', 'x', "192.0.2.254");
  endpoint('c', 'y', "192.0.2.254");
  const auto refused = check_blackhole_against_peers(state, id);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->kind(), OverlayError::Kind::BlackholeIsAPeer);
  EXPECT_EQ(refused->debug(),
            "BlackholeIsAPeer { blackhole: 192.0.2.254, node_id: " + t::id_of('y').str() + " }");
}

}  // namespace
}  // namespace vorn::daemon::overlay_manager
