#include "vorn-orchestrator/alloc_ports.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vorn::orchestrator::allocator {
namespace {

using core::PortConfig;
using core::PortProtocol;
using core::PublishMode;
using Kind = ServicePortError::Kind;

PortConfig port_request(std::uint16_t published, PortProtocol protocol = PortProtocol::Tcp,
                        std::uint16_t target = 80, std::string name = "web",
                        PublishMode mode = PublishMode::Ingress) {
  return PortConfig{std::move(name), protocol, target, published, mode};
}

core::Endpoint resolved_endpoint(std::vector<PortConfig> ports) {
  core::Endpoint endpoint;
  endpoint.spec.ports = ports;
  endpoint.ports = std::move(ports);
  return endpoint;
}

std::vector<std::uint16_t> published_ports(const std::vector<PortConfig>& ports) {
  std::vector<std::uint16_t> out;
  for (const auto& p : ports) out.push_back(p.published_port);
  return out;
}

TEST(PortBitmapTest, SizesAndLowestClearStayInsideTheRange) {
  const ProtocolPorts ports;
  EXPECT_EQ(ports.all().word_count(), 1024U);
  EXPECT_EQ(ports.dynamic().word_count(), 44U);
  PortBitmap small(100, 3);
  EXPECT_EQ(small.lowest_clear(), 100);
  small.set(100);
  small.set(102);
  EXPECT_EQ(small.lowest_clear(), 101);
  small.set(101);
  EXPECT_EQ(small.lowest_clear(), std::nullopt);
  small.set(103);  // outside: ignored
  EXPECT_FALSE(small.test(103));
}

TEST(PortSpaceTest, AllocateServiceResolvesRequests) {
  struct Case {
    std::string name;
    std::vector<std::pair<std::uint16_t, PortProtocol>> held_by_other;
    std::vector<PortConfig> requested;
    std::variant<std::vector<std::uint16_t>, ServicePortError> expected;
  };
  const PortConfig host8080 = port_request(8080, PortProtocol::Tcp, 80, "h", PublishMode::Host);
  const std::vector<Case> cases = {
      {"tcp and udp share a number",
       {},
       {port_request(80), port_request(80, PortProtocol::Udp)},
       std::vector<std::uint16_t>{80, 80}},
      {"one port twice",
       {},
       {port_request(80), port_request(80, PortProtocol::Tcp, 81, "other")},
       ServicePortError{Kind::Duplicate, 80, PortProtocol::Tcp, {}}},
      {"explicit port of another service",
       {{8080, PortProtocol::Tcp}},
       {port_request(8080)},
       ServicePortError{Kind::InUse, 8080, PortProtocol::Tcp, "other"}},
      {"same number on the other protocol",
       {{8080, PortProtocol::Tcp}},
       {port_request(8080, PortProtocol::Udp)},
       std::vector<std::uint16_t>{8080}},
      {"dynamic ports from 30000",
       {},
       {port_request(0), port_request(0, PortProtocol::Tcp, 81, "b")},
       std::vector<std::uint16_t>{30000, 30001}},
      {"dynamic skips a held port",
       {{30000, PortProtocol::Tcp}},
       {port_request(0)},
       std::vector<std::uint16_t>{30001}},
      {"explicit 31000 held blocks only itself",
       {{31000, PortProtocol::Tcp}},
       {port_request(31000)},
       ServicePortError{Kind::InUse, 31000, PortProtocol::Tcp, "other"}},
      {"host port passes unchanged",
       {{8080, PortProtocol::Tcp}},
       {host8080},
       std::vector<std::uint16_t>{8080}},
  };
  for (const Case& c : cases) {
    PortSpace space;
    for (const auto& [port, protocol] : c.held_by_other) {
      ASSERT_TRUE(space.of(protocol).claim(port, "other"));
    }
    const auto got = space.allocate_service("svc", c.requested, nullptr);
    if (const auto* ports = std::get_if<std::vector<std::uint16_t>>(&c.expected)) {
      ASSERT_TRUE(got) << c.name;
      EXPECT_EQ(published_ports(*got), *ports) << c.name;
    } else {
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error(), std::get<ServicePortError>(c.expected)) << c.name;
    }
  }
}

TEST(PortSpaceTest, ExplicitPortInTheDynamicRangeIsNeverHandedOutAgain) {
  PortSpace space;
  ASSERT_TRUE(space.allocate_service("a", {port_request(30000)}, nullptr));
  const auto got = space.allocate_service("b", {port_request(0)}, nullptr);
  ASSERT_TRUE(got);
  EXPECT_EQ(published_ports(*got), std::vector<std::uint16_t>{30001});
  EXPECT_TRUE(space.tcp().dynamic().test(30000));
}

TEST(PortSpaceTest, DynamicPortIsKeptFromThePreviousEndpoint) {
  PortSpace space;
  const core::Endpoint stored = resolved_endpoint({port_request(30005)});
  EXPECT_TRUE(space.claim_endpoint("svc", stored).empty());

  const auto kept = space.allocate_service("svc", {port_request(0)}, &stored);
  ASSERT_TRUE(kept);
  EXPECT_EQ(published_ports(*kept), std::vector<std::uint16_t>{30005});

  // A changed target is a different request: it gets the lowest free port.
  const auto moved =
      space.allocate_service("svc", {port_request(0, PortProtocol::Tcp, 81)}, &stored);
  ASSERT_TRUE(moved);
  EXPECT_EQ(published_ports(*moved), std::vector<std::uint16_t>{30000});

  // Two requests alike, one explicit: the dynamic one keeps the number it had, pass after pass.
  const core::Endpoint alike = resolved_endpoint(
      {port_request(30000, PortProtocol::Tcp, 81), port_request(30007, PortProtocol::Tcp, 81)});
  PortSpace next;
  EXPECT_TRUE(next.claim_endpoint("twin", alike).empty());
  const auto twin = next.allocate_service(
      "twin", {port_request(30000, PortProtocol::Tcp, 81), port_request(0, PortProtocol::Tcp, 81)},
      &alike);
  ASSERT_TRUE(twin);
  EXPECT_EQ(published_ports(*twin), (std::vector<std::uint16_t>{30000, 30007}));

  // Another service's stored port is not taken over through a copied endpoint.
  const auto other = space.allocate_service("intruder", {port_request(0)}, &stored);
  ASSERT_TRUE(other);
  EXPECT_EQ(published_ports(*other), std::vector<std::uint16_t>{30001});
}

TEST(PortSpaceTest, ClaimEndpointReportsClashesInEndpointOrder) {
  PortSpace space;
  ASSERT_TRUE(space.of(PortProtocol::Udp).claim(53, "dns"));
  const core::Endpoint stored = resolved_endpoint(
      {port_request(0), port_request(53, PortProtocol::Udp),
       port_request(8080, PortProtocol::Tcp, 80, "h", PublishMode::Host), port_request(443)});
  const auto failures = space.claim_endpoint("svc", stored);
  ASSERT_EQ(failures.size(), 1U);
  EXPECT_EQ(failures[0].port, stored.ports[1]);
  EXPECT_EQ(failures[0].error, SpaceError::held("dns"));
  EXPECT_EQ(space.tcp().owners().at(443), "svc");
  EXPECT_FALSE(space.tcp().owners().contains(8080));
  EXPECT_FALSE(space.tcp().owners().contains(0));
}

TEST(PortSpaceTest, FullDynamicRangeExhaustsOneProtocolOnly) {
  PortSpace space;
  for (std::uint32_t p = kFirstDynamicPort; p <= kLastDynamicPort; ++p) {
    ASSERT_TRUE(space.of(PortProtocol::Udp).claim(static_cast<std::uint16_t>(p), "other"));
  }
  const auto udp = space.allocate_service("svc", {port_request(0, PortProtocol::Udp)}, nullptr);
  ASSERT_FALSE(udp);
  EXPECT_EQ(udp.error(), (ServicePortError{Kind::Exhausted, 0, PortProtocol::Udp, {}}));
  const auto tcp = space.allocate_service("svc", {port_request(0)}, nullptr);
  ASSERT_TRUE(tcp);
  EXPECT_EQ(published_ports(*tcp), std::vector<std::uint16_t>{30000});
}

TEST(PortSpaceTest, PortsClaimedBeforeAFailureStayHeld) {
  PortSpace space;
  const auto got = space.allocate_service("svc", {port_request(8000), port_request(8000)}, nullptr);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind, Kind::Duplicate);
  EXPECT_EQ(space.tcp().owners().at(8000), "svc");
}

}  // namespace
}  // namespace vorn::orchestrator::allocator
