#include "vornd/banner.hpp"

#include <gtest/gtest.h>

#include "vorn-base/log/log_capture.hpp"
#include "vornd/storage_preflight.hpp"

namespace vorn::daemon {
namespace {

using logging::Level;

TEST(StartupBanner, WarnsOnlyForTestingKnobs) {
  struct Case {
    std::optional<std::uint64_t> cert_validity;
    std::uint64_t rotate, settle;
    bool cert_warning, keyring_warning;
  };
  const Case cases[] = {
      {std::nullopt, 43200, 60, false, false}, {3599, 43200, 60, true, false},
      {3600, 43200, 60, false, false},         {std::nullopt, 86400, 60, false, true},
      {std::nullopt, 43200, 59, false, true},
  };
  for (const auto& c : cases) {
    logging::ScopedCapture capture;
    Config config = Config::from_file(ConfigFile{}, "n1");
    config.cert_validity_secs = c.cert_validity;
    config.keyring_rotate_after_secs = c.rotate;
    config.keyring_phase_settle_secs = c.settle;
    startup_banner(Cli{}, config, false, "0.1.0", "abcdef0");
    const auto banner = capture.matching({.level = Level::info, .message = "starting vornd"});
    ASSERT_EQ(banner.size(), 1U);
    EXPECT_EQ(banner[0].field_text("config_source"), "file");
    EXPECT_EQ(banner[0].field_text("cert_validity_secs"),
              std::to_string(c.cert_validity.value_or(7776000)));
    EXPECT_EQ(banner[0].field_text("advertise_addr"), "(from the default route)");
    EXPECT_EQ(capture.count({.level = Level::warn,
                             .message_contains = "cert_validity is below one hour",
                             .fields = {{"production_floor_secs", "3600"}}}),
              c.cert_warning ? 1U : 0U);
    EXPECT_EQ(capture.count({.level = Level::warn,
                             .message_contains = "the keyring cadence is not the production"}),
              c.keyring_warning ? 1U : 0U);
  }
}

TEST(ApiStateBuild, FillsTheVersionSystemAndSwarmRecords) {
  Config config = Config::from_file(ConfigFile{}, "n1");
  const platform::hostinfo::HostInfo host{"h", "14.1-RELEASE", 4, UINT64_MAX};
  const auto state = build_api_state(config, host, "0.1.0", "abcdef0", "2026-12-17T00:00:00Z",
                                     "node-id", "10.0.0.5:2377");
  EXPECT_EQ(state.version().api_version, "1.43");
  EXPECT_EQ(state.version().min_api_version, "1.24");
  EXPECT_EQ(state.version().os, "freebsd");
  EXPECT_EQ(state.version().kernel_version, "14.1-RELEASE");
  EXPECT_EQ(state.version().build_time, "2026-12-17T00:00:00Z");
  EXPECT_EQ(state.system().name, "n1");
  EXPECT_EQ(state.system().operating_system, "FreeBSD");
  EXPECT_EQ(state.system().ncpu, 4);
  EXPECT_EQ(state.system().mem_total, INT64_MAX);
  EXPECT_EQ(state.swarm().node_addr, "10.0.0.5:2377");
  EXPECT_EQ(state.swarm().local_node_state, "active");
  EXPECT_TRUE(state.swarm().control_available);
  EXPECT_EQ(state.server_header(), "Vorn/0.1.0");
}

TEST(SamePath, ComparesComponentByComponent) {
  EXPECT_TRUE(same_path("/var/db/vorn", "/var/db/vorn/"));
  EXPECT_TRUE(same_path("/var//db/vorn", "/var/db/vorn"));
  EXPECT_FALSE(same_path("/var/db/vorn", "/var/db/vorn2"));
  EXPECT_FALSE(same_path("/var/db/vorn", "var/db/vorn"));
}

}  // namespace
}  // namespace vorn::daemon
