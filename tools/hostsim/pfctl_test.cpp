// pfctl: the daemon's pf wrapper and rule texts round-trip through the stand-in.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <unistd.h>

#include "tools/hostsim/testing/sim_root.hpp"
#include "vorn-base/text/text.hpp"
#include "vorn-net/pf.hpp"
#include "vorn-net/pf_rules.hpp"
#include "vorn-platform/sim/net.hpp"

namespace hostsim::pfctl_test {
namespace {

using vorn::net::PfCtl;
using vorn::net::PfError;

vorn::core::Ipv4Addr pfsim_ip(std::string_view text) { return *vorn::core::Ipv4Addr::parse(text); }

struct PfctlStandIn : testing::SimRootFixture {
  PfCtl pf = PfCtl::system();

  vorn::net::PoolSet pools() const {
    using vorn::core::PortProtocol;
    return vorn::net::pool_publishes({{9000, pfsim_ip("10.0.1.5"), 9000, PortProtocol::Udp},
                                      {80, pfsim_ip("10.0.1.7"), 8080, PortProtocol::Tcp},
                                      {80, pfsim_ip("10.0.1.6"), 8080, PortProtocol::Tcp}});
  }
  std::string shown(const std::string& anchor) {
    const auto out = tool("/sbin/pfctl", {"-a", anchor, "-s", "rules"});
    EXPECT_EQ(out.exit_code, 0) << out.err;
    return out.out;
  }
};

TEST_F(PfctlStandIn, LoadedAnchorsReadBackByteForByte) {
  const vorn::net::MeshEgress mesh{"em0", pfsim_ip("10.255.0.2"), 1410,
                                   *vorn::net::parse_subnet("10.0.0.0/16")};
  const std::string rdr = vorn::net::rdr_rules(pools()) + vorn::net::mesh_rules(mesh, pools());
  run(pf.load_anchor("vorn/rdr", rdr));
  EXPECT_EQ(shown("vorn/rdr"), rdr);

  const std::string nat = vorn::net::nat_rules(*vorn::net::parse_subnet("10.88.0.0/16"), "em0");
  const std::string guard = vorn::net::guard_rules("em0");
  run(pf.load_anchor("vorn/nat", nat));
  run(pf.load_anchor("vorn/guard", guard));
  run(pf.check_syntax(rdr + nat + guard));
  EXPECT_EQ(shown("vorn/nat"), nat);
  EXPECT_EQ(shown("vorn/guard"), guard);

  // A flush empties the translation and the filter rules; the declared tables stay.
  run(pf.flush_anchor("vorn/rdr"));
  EXPECT_EQ(shown("vorn/rdr"),
            "table <vorn_p80_tcp_8080> persist\ntable <vorn_p9000_udp_9000> persist\n");
}

// The routing mesh clamps towards the ingress network's overlay bridge, and the guard names
// VTEPs: both are interface names with a hyphen.
TEST_F(PfctlStandIn, RulesOnOverlayInterfacesLoad) {
  const vorn::net::MeshEgress mesh{"vorn-br4096", pfsim_ip("10.255.0.2"), 1410,
                                   *vorn::net::parse_subnet("10.255.0.0/16")};
  const std::string rdr = vorn::net::rdr_rules(pools()) + vorn::net::mesh_rules(mesh, pools());
  ASSERT_NE(rdr.find("on vorn-br4096"), std::string::npos) << rdr;
  run(pf.load_anchor("vorn/rdr", rdr));
  EXPECT_EQ(shown("vorn/rdr"), rdr);
  const std::string guard = vorn::net::guard_rules("vorn-vx4096");
  run(pf.load_anchor("vorn/guard", guard));
  EXPECT_EQ(shown("vorn/guard"), guard);
}

TEST_F(PfctlStandIn, ABadLineLoadsNothingAndIsFailedWithTheRuleset) {
  const std::string good = vorn::net::guard_rules("em0");
  run(pf.load_anchor("vorn/guard", good));
  const std::string bad = good + "pass out all\n";
  const auto e = error_of<PfError>(pf.load_anchor("vorn/guard", bad));
  EXPECT_EQ(e.kind(), PfError::Kind::Failed);
  EXPECT_EQ(e.rules(), bad);
  ASSERT_TRUE(e.failure());
  EXPECT_EQ(e.failure()->err, "stdin:3: syntax error\n");
  EXPECT_TRUE(std::string(e.what()).ends_with("; ruleset: " + vorn::quoted(bad))) << e.what();
  EXPECT_EQ(shown("vorn/guard"), good);

  const auto dry =
      error_of<PfError>(pf.check_syntax("nat on em0 inet from 10.0.0.0/8 to any -> (em1)\n"));
  EXPECT_EQ(dry.kind(), PfError::Kind::Failed);
}

TEST_F(PfctlStandIn, TablesKeepTheirMembersAndAnUnknownKillFails) {
  run(pf.replace_table("vorn/rdr", "vorn_p80_tcp_8080",
                       {pfsim_ip("10.0.1.7"), pfsim_ip("10.0.1.6")}));
  auto show = tool("/sbin/pfctl", {"-a", "vorn/rdr", "-t", "vorn_p80_tcp_8080", "-T", "show"});
  EXPECT_EQ(show.out, "   10.0.1.7\n   10.0.1.6\n");
  run(pf.replace_table("vorn/rdr", "vorn_p80_tcp_8080", {}));
  show = tool("/sbin/pfctl", {"-a", "vorn/rdr", "-t", "vorn_p80_tcp_8080", "-T", "show"});
  EXPECT_EQ(show.exit_code, 0);
  EXPECT_EQ(show.out, "");
  run(pf.kill_table("vorn/rdr", "vorn_p80_tcp_8080"));
  const auto e = error_of<PfError>(pf.kill_table("vorn/rdr", "vorn_p80_tcp_8080"));
  EXPECT_EQ(e.kind(), PfError::Kind::Failed);
  ASSERT_TRUE(e.failure());
  EXPECT_EQ(e.failure()->err, "pfctl: Table does not exist.\n");
}

// A declaration that lists its members sets the table at the load; the declaration itself is kept
// without the list, and a declaration without one leaves a table's members alone.
TEST_F(PfctlStandIn, ALoadSetsTheMembersItsDeclarationsList) {
  run(pf.replace_table("vorn/rdr", "vorn_p9000_udp_9000", {pfsim_ip("10.0.1.9")}));
  run(pf.load_anchor(
      "vorn/rdr",
      "table <vorn_p80_tcp_8080> persist { 10.0.1.6, 10.0.1.7 }\n"
      "rdr pass inet proto tcp from any to (self) port 80 -> <vorn_p80_tcp_8080> port "
      "8080 round-robin\n"
      "table <vorn_p9000_udp_9000> persist\n"));
  EXPECT_EQ(shown("vorn/rdr"),
            "table <vorn_p80_tcp_8080> persist\n"
            "rdr pass inet proto tcp from any to (self) port 80 -> <vorn_p80_tcp_8080> port 8080 "
            "round-robin\n"
            "table <vorn_p9000_udp_9000> persist\n");
  EXPECT_EQ(tool("/sbin/pfctl", {"-a", "vorn/rdr", "-t", "vorn_p80_tcp_8080", "-T", "show"}).out,
            "   10.0.1.6\n   10.0.1.7\n");
  EXPECT_EQ(tool("/sbin/pfctl", {"-a", "vorn/rdr", "-t", "vorn_p9000_udp_9000", "-T", "show"}).out,
            "   10.0.1.9\n");
  // A list that is not one of addresses is a syntax error like any unknown line.
  const auto e = error_of<PfError>(
      pf.load_anchor("vorn/rdr", "table <vorn_p80_tcp_8080> persist { 10.0.1.6, x }\n"));
  EXPECT_EQ(e.kind(), PfError::Kind::Failed);
}

// A published port's table outlives the flush of its anchor's rules, as a persistent table does,
// and killing it takes its declaration too: nothing of the port stays behind.
TEST_F(PfctlStandIn, AKilledTableLeavesNoDeclarationAfterTheRulesAreFlushed) {
  const vorn::net::PoolSet pools = {
      {vorn::net::PoolKey{8080, vorn::core::PortProtocol::Tcp, 80}, {pfsim_ip("10.0.1.7")}},
      {vorn::net::PoolKey{8081, vorn::core::PortProtocol::Tcp, 80}, {pfsim_ip("10.0.1.8")}}};
  run(pf.load_anchor("vorn/rdr", vorn::net::rdr_rules(pools)));
  run(pf.replace_table("vorn/rdr", "vorn_p8080_tcp_80", {pfsim_ip("10.0.1.7")}));
  run(pf.flush_anchor("vorn/rdr"));
  EXPECT_EQ(shown("vorn/rdr"),
            "table <vorn_p8080_tcp_80> persist\ntable <vorn_p8081_tcp_80> persist\n");
  run(pf.kill_table("vorn/rdr", "vorn_p8080_tcp_80"));
  EXPECT_EQ(shown("vorn/rdr"), "table <vorn_p8081_tcp_80> persist\n")
      << "only the killed table's declaration goes";
}

TEST_F(PfctlStandIn, AHostWithoutPfIsUnavailableAndResetClearsPf) {
  run(pf.load_anchor("vorn/guard", vorn::net::guard_rules("em0")));
  ASSERT_EQ(ctl({"pf", "off"}).exit_code, 0);
  const auto e = error_of<PfError>(pf.flush_anchor("vorn/guard"));
  EXPECT_EQ(e.kind(), PfError::Kind::Unavailable);
  ASSERT_TRUE(e.failure());
  EXPECT_EQ(e.failure()->err, "pfctl: /dev/pf: No such file or directory\n");
  ASSERT_EQ(ctl({"pf", "on"}).exit_code, 0);
  EXPECT_NE(shown("vorn/guard"), "");
  ASSERT_EQ(ctl({"reset"}).exit_code, 0);
  EXPECT_EQ(shown("vorn/guard"), "");
}

TEST_F(PfctlStandIn, TheCommandLogShowsTheExactCommandLines) {
  ASSERT_EQ(ctl({"log", "--clear"}).exit_code, 0);
  run(pf.load_anchor("vorn/guard", vorn::net::guard_rules("em0")));
  run(pf.replace_table("vorn/rdr", "vorn_p80_tcp_8080", {pfsim_ip("10.0.1.7")}));
  run(pf.flush_anchor("vorn/rdr"));
  EXPECT_EQ(ctl({"log"}).out,
            "/sbin/pfctl -a vorn/guard -f -\n"
            "/sbin/pfctl -a vorn/rdr -t vorn_p80_tcp_8080 -T replace 10.0.1.7\n"
            "/sbin/pfctl -a vorn/rdr -F nat\n"
            "/sbin/pfctl -a vorn/rdr -F rules\n");
}

}  // namespace
}  // namespace hostsim::pfctl_test

namespace hostsim::pfctl_test {
namespace {

// A root with its own namespace: every change mirrors vorn/nat and vorn/rdr into nftables there.
struct PfctlRealMode : testing::SimRootFixture {
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "real mode needs root";
    SimRootFixture::SetUp();
    ASSERT_EQ(ctl({"init", "--netns"}).exit_code, 0);
  }
  void TearDown() override {
    if (::geteuid() == 0) ::umount2((sim / "netns").c_str(), MNT_DETACH);
    SimRootFixture::TearDown();
  }
  vorn::CommandOutput inside(std::vector<std::string> args,
                             std::optional<std::string> input = std::nullopt) {
    args.insert(args.begin(), {"ctl", "exec", "--"});
    return run_program(VORN_TEST_HOSTSIM_BIN, std::move(args), std::move(input));
  }
  void pfctl(std::vector<std::string> args, std::optional<std::string> input = std::nullopt) {
    args.insert(args.begin(), std::string(VORN_TEST_TOOL_PREFIX) + "/sbin/pfctl");
    const auto out = inside(std::move(args), std::move(input));
    ASSERT_EQ(out.exit_code, 0) << out.err;
  }
  std::string nft_table() { return inside({"/usr/sbin/nft", "list", "table", "ip", "vorn"}).out; }
};

// Frames a bridge forwards between its members stay out of the mirror (only routed packets are
// translated), wherever the machine has br_netfilter loaded.
TEST_F(PfctlRealMode, BridgedFramesBypassTheMirror) {
  const std::string knob = "/proc/sys/net/bridge/bridge-nf-call-iptables";
  if (!std::filesystem::exists(knob)) GTEST_SKIP() << "br_netfilter is not loaded here";
  EXPECT_EQ(inside({"/usr/bin/cat", knob}).out, "0\n");
}

TEST_F(PfctlRealMode, AnchorsAndTablesBecomeOneNftablesTable) {
  pfctl({"-a", "vorn/nat", "-f", "-"}, "nat on em0 inet from 10.88.0.0/24 to any -> (em0)\n");
  const std::string rdr =
      "no rdr inet proto udp from any to { 10.100.0.2, 10.101.0.2 } port 53\n"
      "table <vorn_p8080_tcp_80> persist\n"
      "rdr pass inet proto tcp from any to (self) port 8080 -> <vorn_p8080_tcp_80> port 80 "
      "round-robin\n"
      "nat pass inet proto tcp from any to <vorn_p8080_tcp_80> port 80 -> 10.255.0.2\n"
      "match out on em0 inet proto tcp from any to 10.0.0.0/16 scrub (max-mss 1410)\n";
  pfctl({"-a", "vorn/rdr", "-f", "-"}, rdr);
  std::string table = nft_table();
  EXPECT_NE(table.find("oifname \"em0\" ip saddr 10.88.0.0/24 masquerade"), std::string::npos)
      << table;
  EXPECT_EQ(table.find("dnat"), std::string::npos) << "no DNAT while the pool is empty";
  // A redirect takes only what is addressed to the host, after what no redirect takes.
  const auto kept = table.find("ip daddr { 10.100.0.2, 10.101.0.2 } udp dport 53 accept");
  const auto redirected =
      table.find("fib daddr type local tcp dport 8080 jump pool_vorn_p8080_tcp_80");
  EXPECT_NE(kept, std::string::npos) << table;
  EXPECT_NE(redirected, std::string::npos) << table;
  EXPECT_LT(kept, redirected) << table;
  EXPECT_NE(table.find("tcp option maxseg size set 1410"), std::string::npos) << table;

  pfctl({"-a", "vorn/rdr", "-t", "vorn_p8080_tcp_80", "-T", "replace", "10.88.0.2", "10.88.0.3"});
  table = nft_table();
  EXPECT_NE(
      table.find("tcp dport 8080 dnat to numgen inc mod 2 map { 0 : 10.88.0.2, 1 : 10.88.0.3 }:80"),
      std::string::npos)
      << table;
  EXPECT_NE(table.find("ip daddr { 10.88.0.2, 10.88.0.3 } tcp dport 80 snat to 10.255.0.2"),
            std::string::npos)
      << table;

  pfctl({"-a", "vorn/rdr", "-F", "nat"});
  pfctl({"-a", "vorn/rdr", "-F", "rules"});
  table = nft_table();
  EXPECT_EQ(table.find("dnat"), std::string::npos) << table;
  EXPECT_EQ(table.find("maxseg"), std::string::npos) << table;
  EXPECT_NE(table.find("masquerade"), std::string::npos) << table;
}

// vorn/isolate becomes filters on what the host routes, after what it already passed or
// redirected, and on what a bridge forwards between its ports; an interface group is matched by
// the number its members' links carry, an interface by name.
TEST_F(PfctlRealMode, TheIsolationAnchorFiltersRoutedAndBridgedTraffic) {
  pfctl({"-a", "vorn/isolate", "-f", "-"},
        "pass in quick on vorn0 inet from any to 10.88.0.1\n"
        "block drop in quick on vorn0 inet from any to { 10.100.0.0/24, 10.88.0.0/16 }\n"
        "pass out quick on vorn_iso inet from 10.88.0.1 to any\n"
        "block drop out quick on vorn_iso inet from { 10.100.0.0/24, 10.88.0.0/16 } to any\n");
  const std::string group = std::to_string(vorn::platform::sim::link_group_number("vorn_iso"));
  const std::string routed = nft_table();
  for (const std::string& rule :
       {std::string("ct state established,related accept\n\t\tct status dnat accept\n\t\t"
                    "iifname \"vorn0\" ip daddr 10.88.0.1 accept"),
        std::string("iifname \"vorn0\" ip daddr { 10.88.0.0/16, 10.100.0.0/24 } drop"),
        "oifgroup " + group + " ip saddr { 10.88.0.0/16, 10.100.0.0/24 } drop"}) {
    EXPECT_NE(routed.find(rule), std::string::npos) << rule << "\n" << routed;
  }
  const std::string bridged = inside({"/usr/sbin/nft", "list", "table", "bridge", "vorn"}).out;
  EXPECT_NE(bridged.find("oifgroup " + group + " ip saddr 10.88.0.1 accept"), std::string::npos)
      << bridged;
  // Flushed, the filters go; the table stays.
  pfctl({"-a", "vorn/isolate", "-F", "rules"});
  EXPECT_EQ(nft_table().find("chain isolate"), std::string::npos);
  EXPECT_EQ(inside({"/usr/sbin/nft", "list", "table", "bridge", "vorn"}).out.find("drop"),
            std::string::npos);
}

// vorn/guard becomes filters on the VXLAN the host takes and sends: cleartext on an encrypted port
// is dropped unless its sender holds a security association (what "came through IPsec" is here)
// and sent only where an outbound policy covers it; plain VXLAN is taken from the listed members
// only. The sets follow the simulated SAD and SPD as setkey changes them.
TEST_F(PfctlRealMode, TheGuardFiltersVxlanByTheSimulatedIpsecState) {
  pfctl({"-a", "vorn/guard", "-f", "-"},
        "block in log quick on em0 proto udp from any to any port 4790:4999\n"
        "pass in quick on enc0 proto udp from any to any port 4790:4999 no state\n"
        "block out log quick on em0 proto udp from any to any port 4790:4999\n"
        "pass in quick on em0 proto udp from { 192.0.2.12, 192.0.2.13 } to any port 4789 no "
        "state\n"
        "block in log quick on em0 proto udp from any to any port 4789\n");
  std::string table = nft_table();
  const std::vector<std::string> in{
      "udp dport 4790-4999 ip saddr @ipsec_peers accept",
      "iifname \"em0\" udp dport 4790-4999 drop",
      "iifname \"em0\" ip saddr { 192.0.2.12, 192.0.2.13 } udp dport 4789 accept",
      "iifname \"em0\" udp dport 4789 drop"};
  std::size_t at = table.find("chain guard_in");
  ASSERT_NE(at, std::string::npos) << table;
  for (const auto& rule : in) {
    const auto found = table.find(rule, at);
    EXPECT_NE(found, std::string::npos) << rule << "\n" << table;
    at = found == std::string::npos ? at : found;
  }
  EXPECT_NE(table.find("oifname \"em0\" udp dport 4790-4999 ip daddr . udp dport @ipsec_out "
                       "accept\n\t\toifname \"em0\" udp dport 4790-4999 drop"),
            std::string::npos)
      << table;
  EXPECT_EQ(table.find("elements"), std::string::npos) << "no association yet: " << table;

  const auto keyed = inside({std::string(VORN_TEST_TOOL_PREFIX) + "/sbin/setkey", "-c"},
                            "add 192.0.2.12 192.0.2.11 esp 0x101 -m transport -E aes-gcm-16 "
                            "0x000102030405060708090a0b0c0d0e0f10111213 ;\n"
                            "spdadd 192.0.2.11[any] 192.0.2.12[4790] udp -P out ipsec "
                            "esp/transport/192.0.2.11-192.0.2.12/require ;\n");
  ASSERT_EQ(keyed.exit_code, 0) << keyed.err;
  table = nft_table();
  EXPECT_NE(table.find("elements = { 192.0.2.12 }"), std::string::npos) << table;
  EXPECT_NE(table.find("elements = { 192.0.2.12 . 4790 }"), std::string::npos) << table;

  pfctl({"-a", "vorn/guard", "-F", "rules"});
  EXPECT_EQ(nft_table().find("guard_in"), std::string::npos);
}

// A push to a pool's table rewrites that pool's chain only: a rule put into the mirror by hand
// outlives it (a whole rewrite would drop it), and the other pool keeps its members.
TEST_F(PfctlRealMode, ATablePushRewritesOnlyItsPoolsChain) {
  pfctl({"-a", "vorn/rdr", "-f", "-"},
        "table <vorn_p8080_tcp_80> persist\n"
        "table <vorn_p9090_udp_53> persist\n"
        "rdr pass inet proto tcp from any to (self) port 8080 -> <vorn_p8080_tcp_80> port 80 "
        "round-robin\n"
        "rdr pass inet proto udp from any to (self) port 9090 -> <vorn_p9090_udp_53> port 53 "
        "round-robin\n");
  pfctl({"-a", "vorn/rdr", "-t", "vorn_p9090_udp_53", "-T", "replace", "10.88.0.9"});
  const auto marked = inside({"/usr/sbin/nft", "add", "rule", "ip", "vorn", "prerouting", "tcp",
                              "dport", "7", "counter", "comment", "\"by hand\""});
  ASSERT_EQ(marked.exit_code, 0) << marked.err;

  pfctl({"-a", "vorn/rdr", "-t", "vorn_p8080_tcp_80", "-T", "replace", "10.88.0.2", "10.88.0.3"});
  std::string table = nft_table();
  EXPECT_NE(
      table.find("tcp dport 8080 dnat to numgen inc mod 2 map { 0 : 10.88.0.2, 1 : 10.88.0.3 }:80"),
      std::string::npos)
      << table;
  EXPECT_NE(table.find("udp dport 9090 dnat to numgen inc mod 1 map { 0 : 10.88.0.9 }:53"),
            std::string::npos)
      << table;
  EXPECT_NE(table.find("by hand"), std::string::npos) << table;

  pfctl({"-a", "vorn/rdr", "-t", "vorn_p8080_tcp_80", "-T", "flush"});
  table = nft_table();
  EXPECT_EQ(table.find("tcp dport 8080 dnat"), std::string::npos) << table;
  EXPECT_NE(table.find("udp dport 9090 dnat"), std::string::npos) << table;
  EXPECT_NE(table.find("by hand"), std::string::npos) << table;

  // A load writes the whole mirror again.
  pfctl({"-a", "vorn/rdr", "-f", "-"},
        "table <vorn_p9090_udp_53> persist\n"
        "rdr pass inet proto udp from any to (self) port 9090 -> <vorn_p9090_udp_53> port 53 "
        "round-robin\n");
  table = nft_table();
  EXPECT_EQ(table.find("by hand"), std::string::npos) << table;
  EXPECT_EQ(table.find("8080"), std::string::npos) << table;
  EXPECT_NE(table.find("udp dport 9090 dnat"), std::string::npos) << table;
}

}  // namespace
}  // namespace hostsim::pfctl_test
