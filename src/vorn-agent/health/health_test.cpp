/*
 * Checks the process-free half of health checking: how a config resolves to settings, how a
 * tracker moves between states, what the registry returns, and the text helpers. Times are built
 * from a fixed start and passed in with the results, so no test sleeps or reads a clock. Small
 * builders fill in defaults, which leaves a test to spell out the values it is about.
 */
#include "vorn-agent/health/health.hpp"

#include <gtest/gtest.h>

namespace vorn::agent {
namespace {

using namespace std::chrono_literals;
const WallTime kStart = WallTime(std::chrono::seconds(1'700'000'000));

core::HealthConfig config_of(std::vector<std::string> test) {
  core::HealthConfig config;
  config.test = std::move(test);
  return config;
}

// Retries of 3 and no start period, so by default a failure counts at once and the third one in a
// row turns the task unhealthy.
ProbeSettings settings_of(HealthDuration interval = 30s, HealthDuration start_period = 0s,
                          std::uint32_t retries = 3) {
  return ProbeSettings{{"true"}, interval, 30s, start_period, retries};
}

// Start and end are the same moment, because the tracker looks at the start alone.
ProbeResult result_at(WallTime start, std::int32_t code) {
  return ProbeResult{"", start, start, code};
}

TEST(ProbeSettings, Resolve) {
  using R = ProbeSettings::Resolved;
  EXPECT_EQ(ProbeSettings::resolve(config_of({"CMD-SHELL", "curl -f localhost"})),
            R(ProbeSettings{{"/bin/sh", "-c", "curl -f localhost"}, 30s, 30s, 0s, 3}));
  EXPECT_EQ(ProbeSettings::resolve(config_of({"CMD", "true"})),
            R(ProbeSettings{{"true"}, 30s, 30s, 0s, 3}));
  // These rows cover the different ways to have no probe: a kind without a command, `NONE` with
  // its rest ignored, an empty list and an empty kind.
  for (const auto& none : std::vector<std::vector<std::string>>{
           {"CMD"}, {"CMD-SHELL"}, {"NONE", "x"}, {}, {"", "x"}}) {
    EXPECT_EQ(ProbeSettings::resolve(config_of(none)), R(ProbeSettings::NoProbe{}));
  }
  // The kind is matched by case, so `cmd` is handed back as unknown rather than run.
  EXPECT_EQ(ProbeSettings::resolve(config_of({"cmd", "true"})),
            R(ProbeSettings::UnknownKind{"cmd"}));
  core::HealthConfig timed = config_of({"CMD", "true"});
  // A zero interval falls back to 30s while a zero start period stays zero, and the 1500ms timeout
  // passes through unchanged.
  timed.interval = Duration::zero();
  timed.timeout = Duration::from_millis(1500);
  timed.start_period = Duration::zero();
  timed.retries = 7;
  EXPECT_EQ(ProbeSettings::resolve(timed), R(ProbeSettings{{"true"}, 30s, 1500ms, 0s, 7}));
}

TEST(HealthTracker, RetriesMakeItUnhealthyAndAPassHeals) {
  HealthTracker tracker(settings_of(), kStart);
  EXPECT_EQ(tracker.record(result_at(kStart, 1)).previous, std::nullopt);
  EXPECT_EQ(tracker.record(result_at(kStart, 1)).status, HealthStatus::Starting);
  // -1 is the code of a probe that could not be run; it counts like an exit code of 1 and
  // completes the three.
  const auto third = tracker.record(result_at(kStart, -1));
  EXPECT_EQ(third.previous, HealthStatus::Starting);
  EXPECT_EQ(third.status, HealthStatus::Unhealthy);
  EXPECT_EQ(tracker.failing_streak(), 3U);
  const auto pass = tracker.record(result_at(kStart, 0));
  EXPECT_EQ(pass.previous, HealthStatus::Unhealthy);
  EXPECT_EQ(pass.status, HealthStatus::Healthy);
  EXPECT_EQ(tracker.failing_streak(), 0U);
  tracker.record(result_at(kStart, 1));
  EXPECT_EQ(tracker.status(), HealthStatus::Healthy);  // below retries stays healthy
}

TEST(HealthTracker, StartPeriodGraceAndPace) {
  HealthTracker tracker(settings_of(30s, 60s), kStart);
  EXPECT_EQ(tracker.next_delay(kStart), 5s);
  EXPECT_EQ(tracker.next_delay(kStart - 1s), 30s);  // before the start: outside
  tracker.record(result_at(kStart + 10s, 1));
  // One second before the end is still excused; the next result, at exactly 60s, is the first to
  // count.
  tracker.record(result_at(kStart + 59s, 1));
  EXPECT_EQ(tracker.failing_streak(), 0U);
  tracker.record(result_at(kStart + 60s, 1));
  EXPECT_EQ(tracker.failing_streak(), 1U);
  EXPECT_EQ(tracker.next_delay(kStart + 61s), 30s);

  HealthTracker fast(settings_of(2s, 60s), kStart);
  EXPECT_EQ(fast.next_delay(kStart + 1s), 2s);
  HealthTracker healed(settings_of(30s, 60s), kStart);
  healed.record(result_at(kStart + 1s, 0));
  EXPECT_EQ(healed.next_delay(kStart + 2s), 30s);
  healed.record(result_at(kStart + 3s, 1));  // once healthy, failures in the period count
  EXPECT_EQ(healed.failing_streak(), 1U);
}

TEST(HealthTracker, KeepsTheLastFive) {
  HealthTracker tracker(settings_of(), kStart);
  // Starts run from 0s to 6s; the two oldest fall out, which leaves 2s to 6s.
  for (int i = 0; i < 7; ++i) tracker.record(result_at(kStart + std::chrono::seconds(i), 0));
  ASSERT_EQ(tracker.results().size(), 5U);
  EXPECT_EQ(tracker.results().front().start, kStart + 2s);
  EXPECT_EQ(tracker.results().back().start, kStart + 6s);
}

TEST(HealthRegistry, SetGetClear) {
  HealthRegistry registry;
  const core::Id id = core::Id::checked("a00000000000000000000000a");
  EXPECT_EQ(registry.task_health(id.str()), std::nullopt);
  registry.set(id.str(),
               TaskHealth{{ProbeResult{"ok", kStart, kStart + 1s, 0}}, 0, HealthStatus::Healthy});
  const auto view = registry.get(id);
  ASSERT_TRUE(view.has_value());
  EXPECT_EQ(view->status, "healthy");
  ASSERT_EQ(view->log.size(), 1U);
  EXPECT_EQ(view->log[0].output, "ok");
  registry.clear(id.str());
  EXPECT_EQ(registry.get(id), std::nullopt);
}

TEST(HealthText, TruncateAndGoDuration) {
  EXPECT_EQ(truncate_output(std::string(5000, 'a')).size(), 4096U);
  // The character's first byte is the 4096th and its other two lie beyond, so keeping 4096 bytes
  // would split it.
  std::string split(4095, 'a');
  split += "\xE2\x82\xAC";  // a three-byte character over the limit
  EXPECT_EQ(truncate_output(split), std::string(4095, 'a'));
  EXPECT_EQ(truncate_output("short"), "short");
  const std::pair<HealthDuration, const char*> rows[] = {
      {0s, "0ms"},       {250ms, "250ms"},      {500us, "0ms"}, {5s, "5s"},
      {30s, "30s"},      {1500ms, "1.500s"},    {90s, "1m30s"}, {120s, "2m0s"},
      {7200s, "120m0s"}, {65250ms, "1m5.250s"},
  };
  for (const auto& [d, text] : rows) EXPECT_EQ(go_duration(d), text);
  EXPECT_EQ(std::string(
                HealthError::read_bundle("t", "/b/config.json",
                                         std::make_error_code(std::errc::no_such_file_or_directory))
                    .what()),
            "task t: cannot read the OCI bundle config at /b/config.json to build a health probe: "
            "No such file or directory");
}

}  // namespace
}  // namespace vorn::agent
