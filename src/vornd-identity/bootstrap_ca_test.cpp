/*
 * Checks that ca_endpoint_of adds one to a usable port and returns other addresses unchanged.
 */
#include "vornd-identity/bootstrap_ca.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>

namespace vorn::daemon::bootstrap_ca_test {
namespace {

TEST(CaEndpointOf, AddsOneToThePort) {
  // The edges are 65535, which has no port above it, and a leading plus, which is dropped.
  const std::pair<std::string, std::string> cases[] = {
      {"10.0.0.5:2377", "10.0.0.5:2378"},
      {"[fd00::1]:2377", "[fd00::1]:2378"},
      {"10.0.0.5", "10.0.0.5"},
      {"host:http", "host:http"},
      {"10.0.0.5:65535", "10.0.0.5:65535"},
      {"10.0.0.5:+80", "10.0.0.5:81"},
      {"10.0.0.5:65536", "10.0.0.5:65536"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(ca_endpoint_of(in), want) << in;
}

}  // namespace
}  // namespace vorn::daemon::bootstrap_ca_test
