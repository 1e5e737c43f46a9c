#include "vorn-net/ifconfig_state.hpp"

#include <gtest/gtest.h>

namespace vorn::net {
namespace {

// FreeBSD 14 output of a vorn bridge with two members.
constexpr std::string_view kBridgeSample =
    "vorn0: flags=1008843<UP,BROADCAST,RUNNING,SIMPLEX,MULTICAST,LOWER_UP> metric 0 mtu 1500\n"
    "\tdescription: vorn:net=local\n"
    "\toptions=0\n"
    "\tether 58:9c:fc:10:ff:d4\n"
    "\tinet 172.18.0.1 netmask 0xffff0000 broadcast 172.18.255.255\n"
    "\tid 00:00:00:00:00:00 priority 32768 hellotime 2 fwddelay 15\n"
    "\tmaxage 20 holdcnt 6 proto rstp maxaddr 2000 timeout 1200\n"
    "\troot id 00:00:00:00:00:00 priority 32768 ifcost 0 port 0\n"
    "\tmember: epair1a flags=143<LEARNING,DISCOVER,AUTOEDGE,AUTOPTP>\n"
    "\t        port 6 priority 128 path cost 2000\n"
    "\tmember: epair0a flags=143<LEARNING,DISCOVER,AUTOEDGE,AUTOPTP>\n"
    "\t        port 4 priority 128 path cost 2000\n"
    "\tgroups: bridge vorn\n"
    "\tnd6 options=9<PERFORMNUD,IFDISABLED>\n";

constexpr std::string_view kEpairSample =
    "epair0a: flags=8863<UP,BROADCAST,RUNNING,SIMPLEX,MULTICAST> metric 0 mtu 1500\r\n"
    "\toptions=8<VLAN_MTU>\r\n"
    "\tether 02:a1:b2:c3:d4:0a\r\n"
    "\tinet6 fe80::a1:b2ff:fec3:d40a%epair0a prefixlen 64 scopeid 0x5\r\n"
    "\tgroups: epair\r\n"
    "\tmedia: Ethernet 10Gbase-T (10Gbase-T <full-duplex>)\r\n"
    "\tstatus: active\r\n";

constexpr std::string_view kVxlanSample =
    "vxlan7: flags=8843<UP,BROADCAST,RUNNING,SIMPLEX,MULTICAST> metric 0 mtu 1450\n"
    "\toptions=80000<LINKSTATE>\n"
    "\tether 58:9c:fc:10:00:07\n"
    "\tinet 10.10.0.2/24 netmask 0xffffff00\n"
    "\tgroups: vxlan vorn\n"
    "\tvxlan vni 4097 local 192.0.2.10:4789 remote 192.0.2.11:4789\n";

core::Ipv4Addr ip(std::string_view text) { return *core::Ipv4Addr::parse(text); }

TEST(IfaceStateParse, ReadsABridgeWithTwoMembers) {
  auto state = parse_iface_state(kBridgeSample);
  ASSERT_TRUE(state) << state.error();
  EXPECT_EQ(state->name, "vorn0");
  EXPECT_EQ(state->flag_bits, 0x1008843u);
  EXPECT_EQ(state->flags, (std::vector<std::string>{"UP", "BROADCAST", "RUNNING", "SIMPLEX",
                                                    "MULTICAST", "LOWER_UP"}));
  EXPECT_EQ(state->mtu, 1500u);
  EXPECT_EQ(state->description, std::optional<std::string>("vorn:net=local"));
  EXPECT_EQ(state->ether->to_string(), "58:9c:fc:10:ff:d4");
  EXPECT_EQ(state->inet, std::vector<core::Ipv4Addr>{ip("172.18.0.1")});
  EXPECT_EQ(state->members, (std::vector<std::string>{"epair1a", "epair0a"}));
  EXPECT_EQ(state->groups, (std::vector<std::string>{"bridge", "vorn"}));
  EXPECT_TRUE(state->is_up());
  EXPECT_TRUE(state->is_running());
  EXPECT_TRUE(state->in_group("bridge"));
  EXPECT_TRUE(state->in_group("vorn"));
  EXPECT_FALSE(state->in_group("vor"));
}

TEST(IfaceStateParse, ReadsAnEpairWithCrlfAndNoIpv4) {
  auto state = parse_iface_state(kEpairSample);
  ASSERT_TRUE(state) << state.error();
  EXPECT_EQ(state->name, "epair0a");
  EXPECT_EQ(state->mtu, 1500u);
  EXPECT_EQ(state->ether->to_string(), "02:a1:b2:c3:d4:0a");
  EXPECT_TRUE(state->inet.empty());  // inet6 only
  EXPECT_EQ(state->groups, std::vector<std::string>{"epair"});
  EXPECT_EQ(state->description, std::nullopt);
}

TEST(IfaceStateParse, ReadsAVxlanAndSkipsAPrefixLengthAddress) {
  auto state = parse_iface_state(kVxlanSample);
  ASSERT_TRUE(state) << state.error();
  EXPECT_EQ(state->mtu, 1450u);
  EXPECT_TRUE(state->inet.empty());
  EXPECT_TRUE(state->in_group("vxlan"));
  EXPECT_EQ(state->rendered_flags(), "8843<UP,BROADCAST,RUNNING,SIMPLEX,MULTICAST>");
}

TEST(IfaceStateParse, NamesEachUnreadableFirstLine) {
  struct Case {
    std::string out;
    std::string reason;
  };
  const Case cases[] = {
      {"", "expected at least one line of `ifconfig` output"},
      {"\n", "expected '<iface>: flags=...', got \"\""},
      {"lo0 flags=8049<UP> mtu 16384\n",
       "expected '<iface>: flags=...', got \"lo0 flags=8049<UP> mtu 16384\""},
      {"lo0: metric 0 mtu 16384\n", "no flags= field in \"lo0: metric 0 mtu 16384\""},
      {"lo0: flags=8049 mtu 16384\n",
       "expected 'flags=<hex><NAMES>' in \"lo0: flags=8049 mtu 16384\""},
      {"lo0: flags=100000000<UP> mtu 1\n",
       "flag word \"100000000\" is not hexadecimal: number too large to fit in target type"},
      {"lo0: flags=<UP> mtu 1\n",
       "flag word \"\" is not hexadecimal: cannot parse integer from empty string"},
      {"lo0: flags=0x1<UP> mtu 1\n",
       "flag word \"0x1\" is not hexadecimal: invalid digit found in string"},
      {"lo0: flags=+<UP> mtu 1\n",
       "flag word \"+\" is not hexadecimal: invalid digit found in string"},
      {"lo0: flags=1<UP> metric 0 mtu\n", "no mtu field in \"lo0: flags=1<UP> metric 0 mtu\""},
      {"lo0: flags=1<UP> mtu big mtu 1500\n",
       "no mtu field in \"lo0: flags=1<UP> mtu big mtu 1500\""},
  };
  for (const auto& c : cases) {
    auto state = parse_iface_state(c.out);
    ASSERT_FALSE(state) << c.out;
    EXPECT_EQ(state.error(), c.reason) << c.out;
  }
}

TEST(IfaceStateParse, ReadsEdgeFormsOfFlagsEtherAndLines) {
  auto empty_flags = parse_iface_state("bridge3: flags=0<> metric 0 mtu +1500");
  ASSERT_TRUE(empty_flags) << empty_flags.error();
  EXPECT_EQ(empty_flags->flag_bits, 0u);
  EXPECT_TRUE(empty_flags->flags.empty());
  EXPECT_EQ(empty_flags->mtu, 1500u);
  EXPECT_EQ(empty_flags->rendered_flags(), "0<>");

  auto ethers = parse_iface_state(
      "em0: flags=8843<UP,,RUNNING>> mtu 9000\n\tether 02:42:zz:00:00:05\n\tether\n"
      "   ether 02:42:0A:00:00:06 hwaddr\n\tmember:\n");
  ASSERT_TRUE(ethers) << ethers.error();
  EXPECT_EQ(ethers->flags, (std::vector<std::string>{"UP", "RUNNING"}));
  EXPECT_EQ(ethers->ether->to_string(), "02:42:0a:00:00:06");
  EXPECT_TRUE(ethers->members.empty());

  // Invalid bytes arrive as U+FFFD from the runner; the reader keeps them in the name.
  auto replaced = parse_iface_state("e\xEF\xBF\xBD: flags=1<UP> mtu 1\n");
  ASSERT_TRUE(replaced);
  EXPECT_EQ(replaced->name, "e\xEF\xBF\xBD");
}

TEST(IfconfigReaders, DescriptionGroupsAndAddresses) {
  EXPECT_EQ(parse_description("x: flags=1<> mtu 1\n  description: a  b \n"
                              "\tdescription: second\n"),
            std::optional<std::string>("a  b "));
  EXPECT_EQ(parse_description("description:\n"), std::nullopt);
  EXPECT_EQ(parse_description("description:nospace\n"), std::nullopt);
  EXPECT_EQ(parse_description("\tdescription: \n"), std::optional<std::string>(""));
  EXPECT_EQ(parse_group_list("  vorn0  \n\tvxlan7\n\n   \n"),
            (std::vector<std::string>{"vorn0", "vxlan7"}));
  EXPECT_EQ(parse_inet_addresses("\tinet 10.0.0.1 netmask 0xff000000\n\tinet6 ::1 prefixlen 128\n"
                                 "\tinet 10.0.0.2/24\n\tinet host.example\n inet 10.0.0.3\n"),
            (std::vector<core::Ipv4Addr>{ip("10.0.0.1"), ip("10.0.0.3")}));
}

TEST(IfconfigReaders, EpairCreationRows) {
  struct Case {
    std::string out;
    std::string result;  // "a b" or the reason
  };
  const Case cases[] = {
      {"epair0a\n", "epair0a epair0b"},
      {"epair0a\r\n", "epair0a epair0b"},
      {"epair12a", "epair12a epair12b"},
      {"", "expected the new epair name on stdout, got nothing"},
      {"epair0a\n\n", "expected exactly one line of output, got more"},
      {"epair0a \n", "expected a name ending in 'a', got \"epair0a \""},
      {"\n", "expected a name ending in 'a', got \"\""},
      {"vlana\n", "expected an 'epairNa' name, got \"vlana\""},
      {"epaira\n", "epaira epairb"},
      {"xepair0a\n", "expected an 'epairNa' name, got \"xepair0a\""},
  };
  for (const auto& c : cases) {
    auto pair = parse_epair_create(c.out);
    EXPECT_EQ(pair ? pair->a + " " + pair->b : pair.error(), c.result) << c.out;
  }
}

}  // namespace
}  // namespace vorn::net
