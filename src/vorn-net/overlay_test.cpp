#include "vorn-net/overlay.hpp"

#include <gtest/gtest.h>

#include "vorn-net/manager.hpp"

namespace vorn::net {
namespace {

core::Ipv4Addr ov_ip(const char* text) { return *core::Ipv4Addr::parse(text); }
core::Ipv4Cidr ov_net(const char* text) { return *core::Ipv4Cidr::parse(text); }

OverlaySegment ov_segment() {
  return OverlaySegment{"blue", "vorn-br42", "vorn-vx42", ov_net("10.0.9.0/24"), ov_ip("10.0.9.2"),
                        1450};
}

template <typename F>
std::string ov_error(F f) {
  try {
    f();
  } catch (const OverlayError& e) {
    return e.message();
  }
  return "ok";
}

std::string invalid(const std::string& reason) {
  return "overlay network 'blue': invalid segment: " + reason;
}

TEST(OverlaySegmentRules, EachRuleAndItsText) {
  struct Row {
    std::function<void(OverlaySegment&)> change;
    std::string want;
  };
  const std::vector<Row> rows{
      {[](auto& s) { s.network = "front:end"; },
       "overlay network 'front:end': invalid segment: network name \"front:end\" must be "
       "non-empty and contain no ':' (the ownership marker grammar separates on it)"},
      {[](auto& s) { s.network = ""; },
       "overlay network '': invalid segment: network name \"\" must be non-empty and contain no "
       "':' (the ownership marker grammar separates on it)"},
      {[](auto& s) { s.network = std::string(300, 'n') + " with blanks"; }, "ok"},
      {[](auto& s) { s.bridge = "vorn-br12345678"; }, "ok"},
      {[](auto& s) { s.bridge = "vorn-br123456789"; },
       invalid("bridge interface name \"vorn-br123456789\" must be 1..=15 characters (IFNAMSIZ - "
               "1)")},
      {[](auto& s) { s.bridge = "éééééééé"; },
       invalid("bridge interface name \"éééééééé\" must be 1..=15 characters (IFNAMSIZ - 1)")},
      {[](auto& s) { s.vtep = "vorn-vx42\u00a0"; },
       invalid("VTEP interface name \"vorn-vx42\\u{a0}\" contains whitespace")},
      {[](auto& s) {
         s.bridge = "";
         s.vtep = "a b";
       },
       invalid("bridge interface name \"\" must be 1..=15 characters (IFNAMSIZ - 1)")},
      {[](auto& s) { s.vtep = s.bridge; },
       invalid("bridge and VTEP are the same interface \"vorn-br42\"")},
      {[](auto& s) { s.subnet = ov_net("10.0.9.0/31"); },
       invalid("subnet 10.0.9.0/31 has no room for a gateway and endpoints")},
      {[](auto& s) {
         s.subnet = ov_net("10.0.9.0/32");
         s.gateway = ov_ip("1.1.1.1");
       },
       invalid("subnet 10.0.9.0/32 has no room for a gateway and endpoints")},
      {[](auto& s) { s.subnet = ov_net("10.0.9.0/30"); }, "ok"},
      {[](auto& s) { s.gateway = ov_ip("10.0.10.2"); },
       invalid("gateway 10.0.10.2 is outside the network's subnet 10.0.9.0/24")},
      {[](auto& s) { s.gateway = ov_ip("10.0.9.0"); },
       invalid("gateway 10.0.9.0 is the network or broadcast address of 10.0.9.0/24")},
      {[](auto& s) { s.gateway = ov_ip("10.0.9.255"); },
       invalid("gateway 10.0.9.255 is the network or broadcast address of 10.0.9.0/24")},
      {[](auto& s) { s.gateway = ov_ip("10.0.9.1"); },
       invalid("gateway 10.0.9.1 is the reserved .1 of 10.0.9.0/24: on an overlay that address "
               "belongs to nobody, because every node's bridge is on one L2 segment and a shared "
               "gateway address is a duplicate address; the ARP race then decides whose DNS "
               "responder answers and whose host takes the other node's egress traffic. Each node "
               "gets its own address from "
               "Network::node_gateways")},
      {[](auto& s) { s.mtu = 45; },
       invalid("mtu 45 is below ETHERMIN (46); did the underlay measurement fail?")},
      {[](auto& s) { s.mtu = 46; }, "ok"},
      {[](auto& s) { s.mtu = 9000; }, "ok"},
  };
  for (const auto& row : rows) {
    OverlaySegment s = ov_segment();
    row.change(s);
    EXPECT_EQ(ov_error([&] { s.validate(); }), row.want);
  }
}

TEST(OverlaySegmentRules, NamesAndMarkers) {
  EXPECT_EQ(overlay_bridge_name(4096), "vorn-br4096");
  EXPECT_EQ(ov_segment().gateway_cidr(), "10.0.9.2/24");
  EXPECT_FALSE(valid_marker_segment(""));
  EXPECT_FALSE(valid_marker_segment("a:b"));
  EXPECT_TRUE(valid_marker_segment("abc"));
  EXPECT_EQ(Stack::host().display(), "on the host");
  EXPECT_EQ(Stack::in_jail("J").display(), "in jail 'J'");
  EXPECT_EQ(Stack::in_jail("J").debug(), "Jail(\"J\")");
}

IfaceState ov_state(std::vector<std::string> flags, std::uint32_t mtu) {
  IfaceState s;
  s.name = "epair0b";
  s.flag_bits = 0x8843;
  s.flags = std::move(flags);
  s.mtu = mtu;
  return s;
}

TEST(OverlayExpected, ChecksInOrder) {
  const Expected all{Stack::in_jail("J"), "blue",       1450,        true, true,
                     std::nullopt,        std::nullopt, std::nullopt};
  const std::string prefix = "overlay network 'blue': interface 'epair0b' in jail 'J' ";
  EXPECT_EQ(ov_error([&] { all.check(ov_state({"RUNNING"}, 9000)); }),
            prefix +
                "is not usable (flags=8843<RUNNING>): UP=false, RUNNING=true. A bridge member "
                "that is not UP forwards nothing while still showing RUNNING, and `ifconfig "
                "<bridge> addm <member> up` brings up the bridge, not "
                "the member");
  EXPECT_EQ(ov_error([&] {
              all.check(ov_state({"UP", "RUNNING"}, 1500));
            }),
            prefix +
                "has mtu 1500, expected 1450. On the overlay this is not cosmetic: a too-large "
                "MTU still works, but every full-size frame is fragmented and reassembled, "
                "doubling the packet count and amplifying loss, invisibly to every functional "
                "test and to throughput");
  EXPECT_EQ(ov_error([&] { all.check(ov_state({"UP", "RUNNING"}, 1450)); }), "ok");
  Expected mac = all;
  mac.ether = core::derived_mac(ov_ip("10.0.1.5"));
  EXPECT_EQ(ov_error([&] {
              mac.check(ov_state({"UP", "RUNNING"}, 1450));
            }),
            prefix +
                "has ether (none), expected the derived 02:42:0a:00:01:05. The MAC is a wire "
                "format: unicast VXLAN never floods, so every node programs static FDB and ARP "
                "entries from mac(ip) computed out of store state; a "
                "kernel-assigned address there is unreachable from every other node");
  Expected addr = all;
  addr.address = ov_ip("10.0.1.5");
  IfaceState with = ov_state({"UP", "RUNNING"}, 1450);
  with.inet = {ov_ip("10.0.1.6"), ov_ip("192.168.1.5")};
  EXPECT_EQ(ov_error([&] { addr.check(with); }),
            prefix + "does not carry 10.0.1.5; it has [10.0.1.6, 192.168.1.5]");
  Expected member = all;
  member.member = "vorn-vx42";
  with.name = "vorn-br42";
  with.members = {"VORN-VX42", "epair3a"};
  EXPECT_EQ(ov_error([&] { member.check(with); }),
            "overlay network 'blue': bridge 'vorn-br42' does not have 'vorn-vx42' as a member; "
            "its members are [\"VORN-VX42\", \"epair3a\"]");
}

TEST(OverlayErrors, TheRemainingTexts) {
  EXPECT_EQ(OverlayError::invalid_attachment("blue", "t1", "jail name is empty").message(),
            "overlay network 'blue': invalid attachment for task t1: jail name is empty");
  EXPECT_EQ(OverlayError::vtep_missing("blue", "vorn-vx42").message(),
            "overlay network 'blue': VTEP interface 'vorn-vx42' does not exist. The vxlan "
            "interface is created and owned by vorn-overlay and "
            "vorn-net only bridges it; program the VTEP first, then ensure the segment");
  EXPECT_EQ(OverlayError::vtep_unhealthy("blue", "vorn-vx42", "8803<UP>").message(),
            "overlay network 'blue': VTEP interface 'vorn-vx42' is not usable (flags=8803<UP>): "
            "vxlan(4) reports UP and `ifconfig` exits 0 for an interface it refused to "
            "initialize, and RUNNING is the only health signal. "
            "The reason is in /var/log/messages; expect `cannot initialize interface: destination "
            "address type is not supported` (no vxlanremote) or `network identifier <vni> already "
            "exists in this socket`. Bridging it would build an overlay that carries nothing while "
            "looking correct");
  EXPECT_EQ(
      OverlayError::vtep_belongs_to_another_network("blue", "vorn-vx42", "red", "vorn:vxlan:red")
          .message(),
      "overlay network 'blue': interface 'vorn-vx42' is the VTEP of network 'red' "
      "(description \"vorn:vxlan:red\"); bridging it here would join two overlay networks "
      "into one L2 segment");
  EXPECT_EQ(
      OverlayError::not_ours("blue", "vorn-br42", std::nullopt, "vorn:overlay:blue").message(),
      "overlay network 'blue': refusing to destroy interface 'vorn-br42': its description "
      "is None, expected \"vorn:overlay:blue\"; Vorn only destroys interfaces carrying its "
      "own ownership marker");
  EXPECT_NE(OverlayError::not_ours("blue", "b", "hand made", "x")
                .message()
                .find("its description is Some(\"hand made\")"),
            std::string::npos);
  EXPECT_EQ(OverlayError::mtu_mismatch("blue", "x", Stack::host(), 1450, 1500).debug(),
            "MtuMismatch { network: \"blue\", iface: \"x\", stack: Host, want: 1450, got: 1500 }");
  const NetError wrapped(OverlayError::vtep_missing("blue", "v"));
  EXPECT_EQ(wrapped.kind(), NetError::Kind::Overlay);
  EXPECT_EQ(wrapped.message(), OverlayError::vtep_missing("blue", "v").message());
}

TEST(OverlayAttachRules, EachRuleAndItsText) {
  const std::pair<OverlayAttach, std::string> rows[] = {
      {OverlayAttach::make("a:b", "J", ov_ip("10.0.9.5")),
       "task id \"a:b\" must be non-empty and contain no ':' (the ownership marker grammar "
       "separates on it)"},
      {OverlayAttach::make("", "J", ov_ip("10.0.9.5")),
       "task id \"\" must be non-empty and contain no ':' (the ownership marker grammar "
       "separates on it)"},
      {OverlayAttach::make("t1", "", ov_ip("10.0.9.5")), "jail name is empty"},
      {OverlayAttach::make("t1", "J", ov_ip("10.0.8.5")),
       "address 10.0.8.5 is outside the network's subnet 10.0.9.0/24"},
      {OverlayAttach::make("t1", "J", ov_ip("10.0.9.2")),
       "address 10.0.9.2 is this node's gateway address for the network"},
      {OverlayAttach::make("t1", "J", ov_ip("10.0.9.1")),
       "address 10.0.9.1 is the reserved .1 of 10.0.9.0/24, which belongs to no node and no task "
       "on an overlay network"},
      {OverlayAttach::make("t1", "J", ov_ip("10.0.9.0")),
       "address 10.0.9.0 is the network or broadcast address of 10.0.9.0/24"},
      {OverlayAttach::make("t1", "J", ov_ip("10.0.9.255")),
       "address 10.0.9.255 is the network or broadcast address of 10.0.9.0/24"},
  };
  for (const auto& [attach, reason] : rows) {
    EXPECT_EQ(ov_error([&] { NetworkManager::validate_attachment(ov_segment(), attach); }),
              fmt::format("overlay network 'blue': invalid attachment for task {}: {}",
                          attach.task_id, reason));
  }
  OverlaySegment tiny = ov_segment();
  tiny.subnet = ov_net("10.0.9.0/31");
  EXPECT_EQ(ov_error([&] {
              NetworkManager::validate_attachment(tiny,
                                                  OverlayAttach::make("t", "J", ov_ip("10.0.9.1")));
            }),
            "overlay network 'blue': invalid attachment for task t: address 10.0.9.1 is the "
            "network or broadcast address of 10.0.9.0/31");
  EXPECT_EQ(core::derived_mac(ov_ip("192.168.255.1")).to_string(), "02:42:c0:a8:ff:01");
}

}  // namespace
}  // namespace vorn::net
