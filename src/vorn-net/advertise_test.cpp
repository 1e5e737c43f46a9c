#include "vorn-net/advertise.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace vorn::net::advertise_test {
namespace {

TEST(ResolveAdvertiseAddr, CompletesThePort) {
  const auto ip = [](const char* t) { return IpAddr::parse(t); };
  struct Case {
    std::optional<std::string> configured;
    std::optional<IpAddr> detected;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {"10.0.0.7", std::nullopt, "10.0.0.7:2377"},
      {"10.0.0.7:4000", std::nullopt, "10.0.0.7:4000"},
      {"  10.0.0.7 \t", std::nullopt, "10.0.0.7:2377"},
      {"10.0.0.7:", std::nullopt, "10.0.0.7::2377"},
      {"", ip("192.0.2.4"), "192.0.2.4:2377"},
      {"   ", ip("192.0.2.4"), "192.0.2.4:2377"},
      {std::nullopt, ip("fd00::9"), "[fd00::9]:2377"},
      {std::nullopt, std::nullopt, std::nullopt},
      {"node1", std::nullopt, "node1:2377"},
      {"node1:9000", std::nullopt, "node1:9000"},
      {"[fd00::1]:2377", std::nullopt, "[fd00::1]:2377"},
      // A bare IPv6 address carries no port, whatever its last group looks like.
      {"fd00::5", std::nullopt, "[fd00::5]:2377"},
      {"fd00::a", std::nullopt, "[fd00::a]:2377"},
      {"2001:db8::1:2377", std::nullopt, "[2001:db8::1:2377]:2377"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(resolve_advertise_addr(c.configured, c.detected, 2377), c.want)
        << c.configured.value_or("(none)");
  }
}

}  // namespace
}  // namespace vorn::net::advertise_test
