#include <gtest/gtest.h>

#include "vorn-net/route.hpp"
#include "vorn-net/subnet.hpp"

namespace vorn::net {
namespace {

TEST(ParseSubnet, AcceptsNetworksAndNamesEachRefusal) {
  struct Case {
    std::string text;
    std::string result;  // the text form, or the error message
  };
  const Case cases[] = {
      {"10.88.0.0/16", "10.88.0.0/16"},
      {"10.88.0.0/+24", "10.88.0.0/24"},
      {"0.0.0.0/0", "0.0.0.0/0"},
      {"10.88.0.0", "invalid subnet '10.88.0.0': expected CIDR form a.b.c.d/len"},
      {"10.88.0/16", "invalid subnet '10.88.0/16': invalid IPv4 address"},
      {"10.88.0.0/", "invalid subnet '10.88.0.0/': invalid prefix length"},
      {"10.88.0.0/256", "invalid subnet '10.88.0.0/256': invalid prefix length"},
      {"10.88.0.0/33", "invalid subnet '10.88.0.0/33': prefix length exceeds 32"},
      {"10.88.1.0/16",
       "invalid subnet '10.88.1.0/16': host bits set (network address is 10.88.0.0)"},
  };
  for (const auto& c : cases) {
    auto got = parse_subnet(c.text);
    EXPECT_EQ(got ? got->to_string() : got.error().message(), c.result) << c.text;
  }
  EXPECT_EQ(parse_subnet("10.88.0.0/24")->gateway(), core::Ipv4Addr::parse("10.88.0.1"));
}

TEST(RouteParse, TakesTheFirstInterfaceLine) {
  const std::string block =
      "   route to: default\ndestination: default\n       mask: default\n    gateway: 10.0.2.2\n"
      "        fib: 0\n  interface: em0\r\n      flags: <UP,GATEWAY,DONE,STATIC>\n"
      "  interface: em1\n";
  EXPECT_EQ(parse_default_interface(block), std::optional<std::string>("em0"));
  EXPECT_EQ(parse_default_interface("no colon here\n"), std::nullopt);
  EXPECT_EQ(parse_default_interface("interface:\n"), std::optional<std::string>(""));
  CommandOutput missing;
  missing.exit_code = 1;
  missing.err = "route: route has not been found\n";
  EXPECT_TRUE(output_says_route_missing(missing));
}

}  // namespace
}  // namespace vorn::net
