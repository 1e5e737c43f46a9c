// The node description and the underlay address the bring-up publishes in it.
#include "vornd-session/host_describer.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "vorn-base/log/log_capture.hpp"
#include "vorn-platform/hostinfo.hpp"

namespace vorn::daemon::host_describer_test {
namespace {

using logging::Level;

TEST(HostDescriber, DescribesTheHostAndPublishesTheUnderlayAddress) {
  logging::ScopedCapture capture;
  platform::hostinfo::HostInfo info{"node1", "14.1-RELEASE", 4, 0xFFFF'FFFF'FFFF'FFFFULL};
  HostDescriber describer(info, "0.1.0", true, false);
  auto d = describer.describe();
  EXPECT_EQ(d.hostname, "node1");
  EXPECT_EQ(d.platform.os, "freebsd");
  EXPECT_EQ(d.platform.arch, "amd64");
  EXPECT_EQ(d.resources.nano_cpus, 4'000'000'000);
  EXPECT_EQ(d.resources.memory_bytes, INT64_MAX);
  EXPECT_EQ(d.engine.version, "0.1.0");
  EXPECT_TRUE(d.linux_emulation);
  EXPECT_FALSE(d.racct_enabled);
  EXPECT_EQ(d.data_addr, std::nullopt);

  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"10.0.0.5:2377", "10.0.0.5"},
      {"  10.0.0.5 ", "10.0.0.5"},
      {"[fe80::1]:2377", "fe80::1"},
      {"10.0.0.5:", "10.0.0.5"},
      {"2001:db8::1:2377", "2001:db8::1:2377"},
      {"2001:0db8:0:0:0:0:0:1", "2001:db8::1"},
      {"[fe80::1]", std::nullopt},
      {"node1:2377", std::nullopt},
      {"", std::nullopt},
      {"   ", std::nullopt},
  };
  for (const auto& [text, want] : cases) {
    capture.clear();
    describer.set_data_addr(text);
    EXPECT_EQ(describer.describe().data_addr, want) << text;
    if (want) {
      EXPECT_EQ(capture.count({.level = Level::info,
                               .message = "underlay address published to peers as this node's "
                                          "VXLAN endpoint",
                               .fields = {{"data_addr", *want}}}),
                1U);
    } else {
      EXPECT_EQ(capture.count({.level = Level::warn, .fields = {{"advertise_addr", text}}}), 1U)
          << text;
    }
  }
  describer.set_data_addr("10.0.0.5:2377");
  capture.clear();
  describer.set_data_addr(std::nullopt);
  EXPECT_EQ(describer.describe().data_addr, std::nullopt);
  EXPECT_EQ(capture.count({.level = Level::debug}), 1U);
  EXPECT_EQ(capture.count({.level = Level::warn}), 0U);
}

}  // namespace
}  // namespace vorn::daemon::host_describer_test
