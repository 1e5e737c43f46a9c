#include "vorn-core/health.hpp"

#include <gtest/gtest.h>

#include "vorn-core/testing/fixtures.hpp"

namespace vorn::core {
namespace {

ServiceSpec spec_with(std::optional<HealthConfig> probe, std::vector<PortConfig> ports) {
  ServiceSpec s;
  s.task.container.healthcheck = std::move(probe);
  s.endpoint = EndpointSpec{EndpointMode::Dnsrr, std::move(ports)};
  return s;
}

HealthConfig probe(std::vector<std::string> test, std::optional<Duration> interval = {},
                   std::optional<Duration> timeout = {}, std::uint32_t retries = 0) {
  return HealthConfig{std::move(test), interval, timeout, retries, std::nullopt};
}

TEST(HealthTest, NoPublishedPortsChangesNothing) {
  ServiceSpec s;
  s.task.container.healthcheck = probe({"CMD", "true"});
  const ServiceSpec before = s;
  EXPECT_TRUE(std::holds_alternative<NoPublishedPorts>(harden_published_probe(s)));
  s.endpoint = EndpointSpec{};
  EXPECT_TRUE(std::holds_alternative<NoPublishedPorts>(harden_published_probe(s)));
  s.endpoint.reset();
  EXPECT_EQ(s, before);
}

TEST(HealthTest, NoProbeNamesThePorts) {
  const std::vector<PortConfig> ports{testing::port(8080, 80)};
  for (const std::optional<HealthConfig>& p :
       {std::optional<HealthConfig>{}, std::optional(probe({"NONE"})),
        std::optional(probe({"CMD"})), std::optional(probe({"cmd", "true"})),
        std::optional(probe({}))}) {
    ServiceSpec s = spec_with(p, ports);
    const ServiceSpec before = s;
    const auto r = harden_published_probe(s);
    ASSERT_TRUE(std::holds_alternative<NoProbe>(r));
    EXPECT_EQ(std::get<NoProbe>(r).ports, "8080->80/tcp");
    EXPECT_EQ(s, before);
  }
  ServiceSpec s = spec_with(
      std::nullopt,
      {testing::port(8080, 80), PortConfig{"dns", PortProtocol::Udp, 53, 0, PublishMode::Ingress}});
  EXPECT_EQ(std::get<NoProbe>(harden_published_probe(s)).ports, "8080->80/tcp auto->53/udp");
}

TEST(HealthTest, DefaultsFillUnsetOrZeroValues) {
  struct Case {
    std::optional<Duration> interval;
    std::optional<Duration> timeout;
    std::uint32_t retries;
    Duration want_interval;
    Duration want_timeout;
    std::uint32_t want_retries;
    const char* describe;
  };
  const auto s = [](std::uint64_t n) { return Duration::from_seconds(n); };
  for (const Case& c : std::vector<Case>{
           {std::nullopt, std::nullopt, 0, s(5), s(3), 2, "interval=5s timeout=3s retries=2"},
           {s(10), std::nullopt, 0, s(10), s(10), 2, "timeout=10s retries=2"},
           {s(60), std::nullopt, 0, s(60), s(30), 2, "timeout=30s retries=2"},
           {s(45), std::nullopt, 3, s(45), s(30), 3, "timeout=30s"},
           {Duration::zero(), std::nullopt, 0, s(5), s(3), 2, "interval=5s timeout=3s retries=2"},
           {Duration::from_millis(2500), std::nullopt, 1, Duration::from_millis(2500),
            Duration::from_millis(2500), 1, "timeout=2s"},
           {s(7), s(1), 4, s(7), s(1), 4, ""},
       }) {
    ServiceSpec spec =
        spec_with(probe({"CMD-SHELL", "curl -f localhost"}, c.interval, c.timeout, c.retries),
                  {testing::port(8080, 80)});
    const auto r = harden_published_probe(spec);
    ASSERT_TRUE(std::holds_alternative<ProbeHardened>(r));
    const auto& hardened = std::get<ProbeHardened>(r);
    EXPECT_EQ(hardened.ports, "8080->80/tcp");
    EXPECT_EQ(hardened.applied.describe(), c.describe);
    const HealthConfig& h = *spec.task.container.healthcheck;
    EXPECT_EQ(h.interval, c.want_interval);
    EXPECT_EQ(h.timeout, c.want_timeout);
    EXPECT_EQ(h.retries, c.want_retries);
    EXPECT_EQ(h.start_period, std::nullopt);
  }
}

}  // namespace
}  // namespace vorn::core
