#include "vornd-overlay/underlay.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "tools/hostsim/testing/net_root.hpp"
#include "vorn-base/testing/async_run.hpp"
#include "vorn-base/testing/scripted_runner.hpp"

namespace vorn::daemon::overlay_manager {
namespace {

// Both helpers dereference without a check, so they are for valid literals only.
core::Ipv4Addr underlay_ip(const char* text) { return *core::Ipv4Addr::parse(text); }
core::Ipv4Cidr underlay_cidr(const char* text) { return *core::Ipv4Cidr::parse(text); }

// Compares prefixes as text, which shows the host bits and the length together.
std::vector<std::string> inet_texts(const ParsedIface& iface) {
  std::vector<std::string> out;
  for (const auto& c : iface.inet) out.push_back(c.to_string());
  return out;
}

// An empty list means the address was dropped while its interface stayed. The rows cover masks
// with "0x", without it and with a plus sign, then a dotted mask, one with a gap, a missing one,
// an inet6 line and an octet above 255.
TEST(ParseInet, AddressLinesByMaskForm) {
  struct Case {
    const char* line;
    std::vector<std::string> inet;
  } cases[] = {
      {"\tinet 10.0.0.1 --> 10.0.0.2 netmask 0xff000000", {"10.0.0.1/8"}},
      {"\tinet 192.0.2.10 netmask 0xffffff00 broadcast 192.0.2.255", {"192.0.2.10/24"}},
      {"\tinet 192.0.2.10 netmask ffffff00", {"192.0.2.10/24"}},
      {" inet 192.0.2.10 netmask +ffffff00", {"192.0.2.10/24"}},
      {"\tinet 192.0.2.10 netmask 255.255.255.0", {}},
      {"\tinet 192.0.2.10 netmask 0xff00ff00", {}},
      {"\tinet 192.0.2.10", {}},
      {"\tinet6 fe80::1 prefixlen 64", {}},
      {"\tinet 192.0.2.300 netmask 0xffffff00", {}},
  };
  for (const auto& c : cases) {
    // The address line ends without a newline, so each row also exercises the unterminated last
    // line.
    const auto ifaces = parse_inet(std::string("em0: flags=8843<UP> metric 0 mtu 1500\n") + c.line);
    ASSERT_EQ(ifaces.size(), 1U) << c.line;
    EXPECT_EQ(inet_texts(ifaces[0]), c.inet) << c.line;
    EXPECT_EQ(ifaces[0].mtu, 1500U);
  }
}

// Mixes valid and malformed lines in one text to show that a bad line does not stop the parsing of
// those after it.
TEST(ParseInet, InterfaceLines) {
  const auto ifaces = parse_inet(
      "\tinet 10.9.9.9 netmask 0xff000000\n"  // before any interface: nothing
      "lo0: flags=8049<UP,LOOPBACK> metric 0\r\n"
      "\tinet 127.0.0.1 netmask 0xff000000\r\n"
      "em1: flags=8843<UP> mtu 9000\n"
      ": flags=1 mtu 1\n"
      "bad name: flags=1 mtu 1\n"
      "\n"
      "em2: flags=8843<UP> mtu nine\n");
  // Five lines contain ": flags="; the one with an empty name and the one with a blank in its name
  // are skipped, leaving lo0, em1 and em2.
  ASSERT_EQ(ifaces.size(), 3U);
  EXPECT_EQ(ifaces[0].name, "lo0");
  EXPECT_EQ(ifaces[0].mtu, 0U);
  EXPECT_EQ(inet_texts(ifaces[0]), std::vector<std::string>{"127.0.0.1/8"});
  EXPECT_EQ(ifaces[1].name, "em1");
  EXPECT_EQ(ifaces[1].mtu, 9000U);
  EXPECT_TRUE(ifaces[1].inet.empty());
  // "nine" is no number, so the MTU is 0, the same as for lo0, which has no mtu word.
  EXPECT_EQ(ifaces[2].mtu, 0U);
}

// em0 and em1 hold the same address with different masks and MTUs, so the result shows which of
// them was picked.
TEST(FactsFor, FirstInterfaceWinsAndTheSeenList) {
  const auto ifaces = parse_inet(
      "em0: flags=1 mtu 1500\n\tinet 192.0.2.10 netmask 0xffffff00\n"
      "em1: flags=1 mtu 9000\n\tinet 192.0.2.10 netmask 0xffff0000\n"
      "lo0: flags=1 mtu 16384\n\tinet 127.0.0.1 netmask 0xff000000\n"
      "\tinet 127.0.0.2 netmask 0xff000000\n");
  const auto facts = facts_for(underlay_ip("192.0.2.10"), ifaces);
  ASSERT_TRUE(facts);
  EXPECT_EQ(facts->iface, "em0");
  EXPECT_EQ(facts->mtu, 1500U);
  EXPECT_EQ(facts->prefix.to_string(), "192.0.2.10/24");

  const auto missing = facts_for(underlay_ip("10.1.1.1"), ifaces);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), UnderlayError::Kind::AddressNotHeld);
  // The list keeps output order, with a space between interfaces and a comma between addresses of
  // one interface. The /16 of em1 comes from its mask 0xffff0000.
  EXPECT_EQ(std::string(missing.error().what()),
            "underlay: no interface on this host carries 10.1.1.1, which is the address this "
            "node advertises as its VXLAN endpoint. Interfaces with an IPv4 address: "
            "em0=192.0.2.10/24 em1=192.0.2.10/16 lo0=127.0.0.1/8,127.0.0.2/8. Set advertise_addr "
            "in vornd.toml to an address this host actually holds");
  // The interface exists but has no address, so it is left out and the list falls back to
  // "(none)".
  const auto none = facts_for(underlay_ip("10.1.1.1"), parse_inet("em0: flags=1 mtu 1500\n"));
  EXPECT_NE(std::string(none.error().what()).find("Interfaces with an IPv4 address: (none)."),
            std::string::npos);
}

TEST(CheckBlackhole, EveryRow) {
  const UnderlayFacts facts{"em0", underlay_ip("192.0.2.10"), 1500, underlay_cidr("192.0.2.10/24")};
  const std::string any =
      "if_vxlan rejects INADDR_ANY and multicast as a default remote, and a broadcast address "
      "would flood the underlay";
  const std::string outside =
      "it is outside this node's underlay prefix 192.0.2.10/24, so reaching it depends on a "
      "route that may not exist; an off-prefix remote turns every broadcast frame into a routing "
      "failure rather than a discard";
  const std::string edge = "it is the network or broadcast address of 192.0.2.10/24";
  struct Case {
    const char* blackhole;
    std::optional<UnderlayError::Kind> kind;
    std::string reason;
  } cases[] = {
      {"192.0.2.10", UnderlayError::Kind::BlackholeIsSelf, ""},
      {"224.0.0.1", UnderlayError::Kind::BlackholeRejected, any},
      {"239.255.255.255", UnderlayError::Kind::BlackholeRejected, any},
      {"0.0.0.0", UnderlayError::Kind::BlackholeRejected, any},
      {"255.255.255.255", UnderlayError::Kind::BlackholeRejected, any},
      {"198.51.100.1", UnderlayError::Kind::BlackholeRejected, outside},
      {"192.0.2.0", UnderlayError::Kind::BlackholeRejected, edge},
      {"192.0.2.255", UnderlayError::Kind::BlackholeRejected, edge},
      {"192.0.2.254", std::nullopt, ""},
  };
  for (const auto& c : cases) {
    const auto e = check_blackhole(facts, underlay_ip(c.blackhole));
    // Stops the test on a mismatch, so c.kind is known to hold a value wherever e does.
    ASSERT_EQ(e.has_value(), c.kind.has_value()) << c.blackhole;
    if (!e) continue;
    EXPECT_EQ(e->kind(), *c.kind) << c.blackhole;
    // Only the rejected kind carries a variable reason; the self case has a fixed text, compared
    // in the other branch.
    if (e->kind() == UnderlayError::Kind::BlackholeRejected) {
      EXPECT_EQ(std::string(e->what()), std::string("underlay: the configured overlay_blackhole ") +
                                            c.blackhole + " is unusable: " + c.reason);
    } else {
      EXPECT_EQ(std::string(e->what()),
                "underlay: the blackhole default remote 192.0.2.10 is this node's own underlay "
                "address. Every broadcast and unknown-unicast frame would be sent back to this "
                "node. Set overlay_blackhole in vornd.toml to an address on 192.0.2.10/24 that "
                "nothing answers on");
    }
  }
  // A /0 underlay accepts every address the first two checks let through.
  const UnderlayFacts wide{"em0", underlay_ip("192.0.2.10"), 1500, underlay_cidr("192.0.2.10/0")};
  // The same address is refused under the /24 above, so the prefix length alone makes the
  // difference.
  EXPECT_FALSE(check_blackhole(wide, underlay_ip("198.51.100.1")));
}

// Feeds Underlay canned command results. Each test must register an expectation before the call
// that uses it.
class UnderlayScripted : public ::testing::Test {
 protected:
  UnderlayFacts facts() {
    return vorn::testing::run_until_done(io, underlay.facts(underlay_ip("192.0.2.10")));
  }
  // Turns the thrown error into its text. If nothing is thrown, the returned sentence matches no
  // expected message, so the comparison fails visibly.
  std::string failure() {
    try {
      facts();
    } catch (const UnderlayError& e) {
      return e.what();
    }
    return "no UnderlayError";
  }
  boost::asio::io_context io;
  // Declared before underlay, whose initialiser copies this pointer; members are initialised in
  // declaration order.
  std::shared_ptr<ScriptedRunner> runner = std::make_shared<ScriptedRunner>();
  Underlay underlay{"/sbin/ifconfig", runner};
  // Has to equal the program path followed by args_show_inet().
  const std::vector<std::string> argv{"/sbin/ifconfig", "-a", "inet"};
};

TEST_F(UnderlayScripted, TheFailuresOfTheCommand) {
  // Standard output does not appear in the message, and the newline of stderr is kept, hence the
  // line break before the full stop in the expected text.
  runner->expect(argv, CommandOutput{"ignored", "no such device\n", 1, std::nullopt});
  EXPECT_EQ(failure(),
            "underlay: '/sbin/ifconfig -a inet' failed (exit Some(1)); stderr: no such device\n. "
            "Without it the overlay MTU and the blackhole default remote cannot be derived, so no "
            "overlay network can be programmed on this node");
  // A result without an exit code counts as a failure too and is written as None.
  runner->expect(argv, CommandOutput{"", "", std::nullopt, 9});
  EXPECT_NE(failure().find("(exit None)"), std::string::npos);
  runner->expect_spawn_error(argv, std::make_error_code(std::errc::no_such_file_or_directory));
  const auto spawn = failure();
  // Only the start is compared, because the rest is the wording of the underlying error.
  EXPECT_TRUE(spawn.starts_with("underlay: cannot run '/sbin/ifconfig -a inet': ")) << spawn;
  EXPECT_TRUE(runner->unexpected_calls().empty());
}

// Takes the success path from command output to facts, including a broadcast word after the mask
// that the parser ignores.
TEST_F(UnderlayScripted, TheFactsOfTheHeldAddress) {
  runner->expect(argv, CommandOutput{"em0: flags=8843<UP> metric 0 mtu 1500\n"
                                     "\tinet 192.0.2.10 netmask 0xffffff00 broadcast 192.0.2.255\n",
                                     "", 0, std::nullopt});
  const auto f = facts();
  EXPECT_EQ(f.iface, "em0");
  EXPECT_EQ(f.prefix.to_string(), "192.0.2.10/24");
}

// The ifconfig stand-in in a namespace of its own with the underlay link em0.
struct UnderlayStandIn : hostsim::testing::NetRootFixture {
  void SetUp() override {
    // The base fixture goes first, since the steps below use its paths and control tool. The
    // switch is created before the underlay command that names it.
    NetRootFixture::SetUp();
    const auto sw = sim / "switch";
    ASSERT_EQ(ctl({"switch", sw.string()}).exit_code, 0);
    pins.insert(pins.begin(), sw);
    ASSERT_EQ(ctl({"underlay", sw.string(), "192.0.2.10/24"}).exit_code, 0);
  }
};

TEST_P(UnderlayStandIn, MeasuresEm0) {
  boost::asio::io_context io;
  const Underlay underlay(std::string(VORN_TEST_TOOL_PREFIX) + "/sbin/ifconfig", runner());
  const auto facts = vorn::testing::run_until_done(io, underlay.facts(underlay_ip("192.0.2.10")));
  EXPECT_EQ(facts.iface, "em0");
  EXPECT_EQ(facts.address, underlay_ip("192.0.2.10"));
  EXPECT_EQ(facts.prefix.to_string(), "192.0.2.10/24");
  // The exact MTU is left open; above 0 is enough to show that it was read, as 0 stands for
  // unreadable.
  EXPECT_GT(facts.mtu, 0U);
}

// Instantiated for the real mode alone, so the measurement does not run in any other mode of the
// fixture.
INSTANTIATE_TEST_SUITE_P(Netns, UnderlayStandIn, ::testing::Values(hostsim::testing::NetMode::real),
                         hostsim::testing::mode_name);

}  // namespace
}  // namespace vorn::daemon::overlay_manager
