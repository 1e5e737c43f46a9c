/*
 * Drives NetModel through ifconfig and arp command lines, without any files, and checks the exact
 * text and exit codes that come back. The models start from a null state and a plain list of
 * jails, and seed() runs before the first command. Later steps in a test depend on the units,
 * names and addresses left by earlier ones, so their order matters.
 */
#include "vorn-platform/sim/net.hpp"

#include <gtest/gtest.h>

namespace vorn::platform::sim {
namespace {

NetAnswer simnet_do(NetModel& model, std::vector<std::string> args) { return model.ifconfig(args); }

TEST(SimNetFlags, RenderFreeBsdsWordAndNames) {
  // The number is printed in hex without a prefix, and each name stands for one bit: 0x8843 and
  // 0x8803 differ by 0x40, which is RUNNING, and 0x8943 adds 0x100, which is PROMISC.
  const std::pair<std::uint32_t, std::string> rows[] = {
      {0x8843, "8843<UP,BROADCAST,RUNNING,SIMPLEX,MULTICAST>"},
      {0x8802, "8802<BROADCAST,SIMPLEX,MULTICAST>"},
      {0x8049, "8049<UP,LOOPBACK,RUNNING,MULTICAST>"},
      {0x8943, "8943<UP,BROADCAST,RUNNING,PROMISC,SIMPLEX,MULTICAST>"},
      {0x8803, "8803<UP,BROADCAST,SIMPLEX,MULTICAST>"},
      {0, "0<>"}};
  for (const auto& [bits, text] : rows) EXPECT_EQ(render_freebsd_flags(bits), text);
  // A refused vxlan is UP but not RUNNING, hence 0x8803 and not 0x8843.
  EXPECT_EQ(freebsd_flags(Json{{"family", "vxlan"}, {"up", true}, {"refused", true}}, false),
            0x8803u);
  // The second argument adds PROMISC: 0x8843 + 0x100 = 0x8943.
  EXPECT_EQ(freebsd_flags(Json{{"family", "epair"}, {"up", true}}, true), 0x8943u);
  EXPECT_EQ(freebsd_flags(Json{{"family", "enc"}}, false), 0u);
}

TEST(SimNetModel, UnitsAreTheLowestFreeAndSurviveRenames) {
  NetModel model(nullptr, {});
  model.seed({SeedIface{"lo", "", 65536, true, true, {{"127.0.0.1", 8}}}});
  EXPECT_EQ(simnet_do(model, {"epair", "create"}).out, "epair0a\n");
  EXPECT_EQ(simnet_do(model, {"epair", "create"}).out, "epair1a\n");
  // The unit stays with the interface, not its name, so unit 0 remains taken although no epair0a
  // is left.
  EXPECT_EQ(simnet_do(model, {"epair0a", "name", "vorn-e0"}).out, "vorn-e0\n");
  EXPECT_EQ(simnet_do(model, {"epair", "create"}).out, "epair2a\n") << "unit 0 is still taken";
  // Destroying one end removes both, which frees unit 0 for the create below while units 1 and 2
  // stay held.
  EXPECT_EQ(simnet_do(model, {"epair0b", "destroy"}).exit, 0);
  EXPECT_EQ(simnet_do(model, {"vorn-e0"}).exit, 1) << "the renamed end went with its peer";
  EXPECT_EQ(simnet_do(model, {"epair", "create"}).out, "epair0a\n");
  EXPECT_EQ(simnet_do(model, {"lo0", "destroy"}).err,
            "ifconfig: SIOCIFDESTROY: Invalid argument\n");
  EXPECT_EQ(simnet_do(model, {"enc0"}).out, "enc0: flags=0<> metric 0 mtu 1536\n\tgroups: enc\n");
}

TEST(SimNetModel, AJailsDeletionReturnsWhatMovedIntoIt) {
  // Jail "old" is marked as dying, so it is in the table and yet refused below with the same
  // message as an unknown name.
  const std::vector<NetJail> jails{{"t1", 3, false, std::nullopt}, {"old", 4, true, std::nullopt}};
  NetModel model(nullptr, jails);
  model.seed({});
  simnet_do(model, {"epair", "create"});
  simnet_do(model, {"epair0b", "description", "vorn:t1"});
  EXPECT_EQ(simnet_do(model, {"epair0b", "vnet", "old"}).err, "ifconfig: jail \"old\" not found\n")
      << "a DYING jail takes no interface";
  // The jail is named by its number here and by its name in the next command; both must reach the
  // same stack.
  ASSERT_EQ(simnet_do(model, {"epair0b", "vnet", "3"}).exit, 0);
  ASSERT_EQ(simnet_do(model, {"-j", "t1", "epair0b", "inet", "10.88.0.2/24"}).exit, 0);
  EXPECT_EQ(simnet_do(model, {"epair0b"}).exit, 1);
  model.return_jail_interfaces(3);
  const auto back = simnet_do(model, {"epair0b"});
  EXPECT_EQ(back.exit, 0);
  // The description survives the trip into the jail and back, unlike the address set inside it.
  EXPECT_NE(back.out.find("\tdescription: vorn:t1\n"), std::string::npos) << back.out;
  EXPECT_EQ(back.out.find("inet "), std::string::npos) << "a move takes the addresses";
  EXPECT_EQ(simnet_do(model, {"-j", "t1", "epair0b"}).exit, 1);
  // A stack whose jail is gone is dropped with the next load.
  NetModel later(model.state(), {});
  // `later` is given no jails, so nothing owns stack 3 any more.
  EXPECT_FALSE(later.state()["stacks"].contains("3"));
}

// Destroying an interface, or moving it into a jail, takes the stack's ARP entries on it along.
TEST(SimNetModel, AnInterfaceTakesItsArpEntriesAlong) {
  const std::vector<NetJail> jails{{"t1", 3, false, std::nullopt}};
  NetModel model(nullptr, jails);
  model.seed({});
  for (const auto& pair : {"epair0a", "epair1a"}) {
    ASSERT_EQ(simnet_do(model, {"epair", "create"}).out, std::string(pair) + "\n");
  }
  ASSERT_EQ(simnet_do(model, {"epair0a", "inet", "10.0.0.1/24"}).exit, 0);
  ASSERT_EQ(simnet_do(model, {"epair1a", "inet", "10.0.1.1/24"}).exit, 0);
  ASSERT_EQ(simnet_do(model, {"epair1b", "inet", "10.0.2.1/24"}).exit, 0);
  for (const auto& [ip, mac] : {std::pair{"10.0.0.5", "02:42:0a:00:00:05"},
                                {"10.0.1.5", "02:42:0a:00:01:05"},
                                {"10.0.2.5", "02:42:0a:00:02:05"}}) {
    ASSERT_EQ(model.arp({"-s", ip, mac}).exit, 0) << ip;
  }
  ASSERT_EQ(simnet_do(model, {"epair0b", "destroy"}).exit, 0);
  ASSERT_EQ(simnet_do(model, {"epair1b", "vnet", "t1"}).exit, 0);
  EXPECT_EQ(model.arp({"-n", "10.0.0.5"}).out, "10.0.0.5 (10.0.0.5) -- no entry\n")
      << "epair0a went with its peer";
  EXPECT_EQ(model.arp({"-n", "10.0.2.5"}).out, "10.0.2.5 (10.0.2.5) -- no entry\n")
      << "epair1b left the host";
  // Moving epair1b leaves its peer in the host, so the entry on epair1a must remain.
  EXPECT_EQ(model.arp({"-n", "10.0.1.5"}).out,
            "? (10.0.1.5) at 02:42:0a:00:01:05 on epair1a permanent [ethernet]\n");
}

}  // namespace
}  // namespace vorn::platform::sim
