/*
 * Checks IPv4 network arithmetic, containment, parsing and MAC text against worked values. Two
 * helpers keep the cases short: one parses a network that must be valid, the other prints an
 * optional address, with "none" for no result. Failure tables check the reported text and, for
 * networks, the reason as well as the refusal, so the order in which the parser tests its input is
 * pinned too.
 */
#include "vorn-core/net.hpp"

#include <gtest/gtest.h>

namespace vorn::core {
namespace {

// For valid text only: a failed EXPECT does not stop the function, and the result is dereferenced
// next. ASSERT cannot be used here, as it needs a function returning void.
Ipv4Cidr cidr(std::string_view text) {
  auto c = Ipv4Cidr::parse(text);
  EXPECT_TRUE(c.has_value()) << text;
  return *c;
}

std::string addr(const std::optional<Ipv4Addr>& a) { return a ? a->to_string() : "none"; }

TEST(Ipv4CidrTest, ArithmeticOfA24) {
  const Ipv4Cidr c = cidr("10.0.0.5/24");
  EXPECT_EQ(c.addr().to_string(), "10.0.0.5");
  EXPECT_EQ(c.prefix_len(), 24);
  EXPECT_EQ(c.to_string(), "10.0.0.5/24");
  // Counts from the network address, not from the .5 that was given.
  EXPECT_EQ(addr(c.host(0)), "10.0.0.0");
  EXPECT_EQ(addr(c.gateway()), "10.0.0.1");
  EXPECT_EQ(c.size(), 256u);
  EXPECT_EQ(addr(c.host(255)), "10.0.0.255");
  // A /24 has offsets 0 to 255, so 256 is the first one outside.
  EXPECT_EQ(addr(c.host(256)), "none");
  EXPECT_EQ(c.debug_string(), "Ipv4Cidr { addr: 10.0.0.5, prefix_len: 24 }");
  EXPECT_NE(c, cidr("10.0.0.0/24"));  // host bits are kept
}

TEST(Ipv4CidrTest, EdgesOfThePrefixRange) {
  const Ipv4Cidr all = cidr("0.0.0.0/0");
  // 2^32 does not fit in 32 bits, which is why size() returns a 64-bit number.
  EXPECT_EQ(all.size(), 4294967296u);
  EXPECT_EQ(addr(all.host(4294967295u)), "255.255.255.255");
  EXPECT_EQ(addr(all.host(7)), "0.0.0.7");
  EXPECT_EQ(addr(all.gateway()), "0.0.0.1");
  EXPECT_TRUE(all.contains_subnet(cidr("192.168.1.0/24")));
  EXPECT_TRUE(all.contains_subnet(all));

  const Ipv4Cidr p31 = cidr("10.0.0.0/31");
  EXPECT_EQ(p31.size(), 2u);
  EXPECT_EQ(addr(p31.host(1)), "10.0.0.1");
  EXPECT_EQ(addr(p31.gateway()), "none");
  const Ipv4Cidr p32 = cidr("10.0.0.9/32");
  EXPECT_EQ(p32.size(), 1u);
  EXPECT_EQ(addr(p32.host(0)), "10.0.0.9");
  EXPECT_EQ(addr(p32.gateway()), "none");
  // The top of the address space: offset 1 must give none and not wrap round to 0.0.0.0.
  const Ipv4Cidr top = cidr("255.255.255.255/32");
  EXPECT_EQ(addr(top.host(0)), "255.255.255.255");
  EXPECT_EQ(addr(top.host(1)), "none");
  EXPECT_EQ(addr(top.gateway()), "none");
  // /30 is the longest prefix that still has a gateway.
  EXPECT_EQ(addr(cidr("10.0.0.4/30").gateway()), "10.0.0.5");
}

TEST(Ipv4CidrTest, Containment) {
  const Ipv4Cidr c = cidr("10.0.0.0/16");
  EXPECT_TRUE(c.contains(*Ipv4Addr::parse("10.0.255.255")));
  EXPECT_FALSE(c.contains(*Ipv4Addr::parse("10.1.0.0")));
  EXPECT_TRUE(cidr("10.0.7.9/24").contains(*Ipv4Addr::parse("10.0.7.1")));  // host bits masked
  EXPECT_TRUE(cidr("0.0.0.0/0").contains(*Ipv4Addr::parse("255.255.255.255")));
  EXPECT_TRUE(c.contains_subnet(cidr("10.0.5.0/24")));
  EXPECT_TRUE(c.contains_subnet(cidr("10.0.7.9/24")));
  EXPECT_TRUE(c.contains_subnet(c));
  // Containment runs one way: the /16 does not fit inside its own /24.
  EXPECT_FALSE(cidr("10.0.5.0/24").contains_subnet(c));
  EXPECT_FALSE(c.contains_subnet(cidr("10.1.0.0/24")));
}

TEST(Ipv4CidrTest, ParseFailures) {
  struct Case {
    const char* text;
    const char* offending;
    const char* reason;
  };
  // Each row gives the input, the text the error reports and the reason. "x/40" breaks two rules
  // and shows that the address is judged before the length. 256 fails as a malformed length, 33 as
  // one over the limit. In the last row the reported text differs from the input because the error
  // is built from the parsed number.
  for (const Case& c : std::vector<Case>{
           {"10.0.0.0", "10.0.0.0", "expected CIDR form a.b.c.d/len"},
           {"10.0.0.0/", "10.0.0.0/", "invalid prefix length"},
           {"10.0.0.0/-1", "10.0.0.0/-1", "invalid prefix length"},
           {"10.0.0.0/256", "10.0.0.0/256", "invalid prefix length"},
           {"10.0.0.0/ 8", "10.0.0.0/ 8", "invalid prefix length"},
           {"10.0.0.0/24/8", "10.0.0.0/24/8", "invalid prefix length"},
           {"10.0.0.0/+", "10.0.0.0/+", "invalid prefix length"},
           {"010.0.0.0/8", "010.0.0.0/8", "invalid IPv4 address"},
           {" 10.0.0.0/8", " 10.0.0.0/8", "invalid IPv4 address"},
           {"10.0.0/8", "10.0.0/8", "invalid IPv4 address"},
           {"x/40", "x/40", "invalid IPv4 address"},
           {"10.0.0.0/33", "10.0.0.0/33", "prefix length exceeds 32"},
           {"10.0.0.0/+040", "10.0.0.0/40", "prefix length exceeds 32"},
       }) {
    const auto r = Ipv4Cidr::parse(c.text);
    ASSERT_FALSE(r.has_value()) << c.text;
    EXPECT_EQ(r.error().text(), c.offending) << c.text;
    EXPECT_EQ(r.error().reason(), c.reason) << c.text;
    EXPECT_EQ(r.error().message(), fmt::format("invalid CIDR \"{}\": {}", c.offending, c.reason));
  }
  // Unlike octets, the length may have a plus sign or leading zeros; printing drops them.
  EXPECT_EQ(cidr("10.0.0.0/+24").to_string(), "10.0.0.0/24");
  EXPECT_EQ(cidr("10.0.0.0/024").to_string(), "10.0.0.0/24");
  // Calling create directly meets the same limit as parsing.
  const auto big = Ipv4Cidr::create(Ipv4Addr{{1, 2, 3, 4}}, 33);
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().message(), "invalid CIDR \"1.2.3.4/33\": prefix length exceeds 32");
  // The tab comes out as a backslash and a t, so the message stays readable on one line.
  EXPECT_EQ(Ipv4Cidr::parse("a\tb").error().message(),
            "invalid CIDR \"a\\tb\": expected CIDR form a.b.c.d/len");
}

TEST(Ipv4CidrTest, CanonicalClearsHostBitsAndKeepsPrefix) {
  struct Case {
    const char* cidr;
    const char* canonical;
  };
  // /15 ends inside the second octet: its lowest bit belongs to the host part, so 10.1 becomes
  // 10.0. /0 clears everything and /32 nothing.
  for (const Case& c :
       {Case{"10.0.0.5/24", "10.0.0.0/24"}, Case{"10.1.2.3/0", "0.0.0.0/0"},
        Case{"10.1.2.3/32", "10.1.2.3/32"}, Case{"10.1.255.255/15", "10.0.0.0/15"}}) {
    EXPECT_EQ(Ipv4Cidr::parse(c.cidr)->canonical().to_string(), c.canonical) << c.cidr;
  }
}

TEST(MacAddrTest, DerivedFromAddressBytes) {
  // The bytes 10, 0, 0, 5 follow 02:42 in hex, so 10 appears as 0a.
  EXPECT_EQ(derived_mac(Ipv4Addr{{10, 0, 0, 5}}).to_string(), "02:42:0a:00:00:05");
  EXPECT_EQ(derived_mac(Ipv4Addr{{255, 1, 16, 0}}).to_string(), "02:42:ff:01:10:00");
}

TEST(MacAddrTest, ParseAndRender) {
  // Capital hex digits are accepted, but output is in lower case.
  const auto mac = MacAddr::parse("02:42:0A:00:00:05");
  ASSERT_TRUE(mac);
  EXPECT_EQ(mac->to_string(), "02:42:0a:00:00:05");
  EXPECT_EQ(mac->debug_string(), "MacAddr([2, 66, 10, 0, 0, 5])");
  EXPECT_EQ(MacAddr::parse("+2:42:0a:00:00:05")->bytes[0], 2);
  // Covers one-digit pieces, wrong separators, too few pieces, a trailing colon, a seventh piece,
  // a non-hex digit and empty text. The error must return the whole input, not just the bad piece.
  for (const char* bad : {"2:42:a:0:0:5", "02-42-0a-00-00-05", "02:42:0a:00:00",
                          "02:42:0a:00:00:05:", "02:42:0a:00:00:05:07", "02:42:0a:00:00:0g", ""}) {
    const auto r = MacAddr::parse(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().text(), bad);
  }
}

}  // namespace
}  // namespace vorn::core
