#include "vorn-agent/health/prober.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <deque>

#include "vorn-base/async/notify.hpp"
#include "vorn-base/log/log_capture.hpp"

namespace vorn::agent {
namespace {

using namespace std::chrono_literals;

// Answers probes from a list; a probe marked `hold` waits until kill_in_flight (or forever when
// `ignore_kill`).
class ScriptedProbeRunner final : public ProbeRunner {
 public:
  struct Step {
    std::int32_t exit_code = 0;
    bool hold = false;
  };
  std::deque<Step> steps;
  bool ignore_kill = false;
  int probes = 0;
  int kills = 0;
  bool holding = false;

  boost::asio::awaitable<ProbeResult> probe(const ProbeSettings&) override {
    ++probes;
    Step step = steps.empty() ? Step{} : steps.front();
    if (!steps.empty()) steps.pop_front();
    if (step.hold) {
      holding = true;
      co_await release_.notified();
      holding = false;
      step.exit_code = 137;
    }
    co_return ProbeResult{"out", {}, {}, step.exit_code};
  }
  void kill_in_flight() override {
    ++kills;
    if (!ignore_kill) release_.notify_one();
  }

 private:
  Notify release_;
};

struct ProberFixture : ::testing::Test {
  boost::asio::io_context io;
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  std::shared_ptr<ScriptedProbeRunner> runner = std::make_shared<ScriptedProbeRunner>();
  std::shared_ptr<HealthRegistry> registry = std::make_shared<HealthRegistry>();
  const std::string task = "p00000000000000000000000p";

  std::unique_ptr<Prober> spawn(ProbeSettings settings) {
    auto prober = Prober::spawn(io.get_executor(), clock, task, runner, std::move(settings),
                                registry, clock->wall_now());
    io.poll();
    return prober;
  }
  void advance(Clock::duration d) {
    clock->advance(d);
    io.restart();
    io.poll();
  }
  // Starts `work` and runs what is ready.
  template <typename T>
  std::shared_ptr<std::optional<T>> start(boost::asio::awaitable<T> work) {
    auto out = std::make_shared<std::optional<T>>();
    boost::asio::co_spawn(
        io,
        [](boost::asio::awaitable<T> inner,
           std::shared_ptr<std::optional<T>> into) -> boost::asio::awaitable<void> {
          into->emplace(co_await std::move(inner));
        }(std::move(work), out),
        boost::asio::detached);
    io.restart();
    io.poll();
    return out;
  }
  std::shared_ptr<bool> start_void(boost::asio::awaitable<void> work) {
    auto done = std::make_shared<bool>(false);
    boost::asio::co_spawn(
        io,
        [](boost::asio::awaitable<void> inner,
           std::shared_ptr<bool> flag) -> boost::asio::awaitable<void> {
          co_await std::move(inner);
          *flag = true;
        }(std::move(work), done),
        boost::asio::detached);
    io.restart();
    io.poll();
    return done;
  }
};

ProbeSettings settings_with(HealthDuration interval, std::uint32_t retries = 3) {
  return ProbeSettings{{"true"}, interval, 1s, 0s, retries};
}

TEST_F(ProberFixture, ProbesAtItsPaceAndPublishesEachResult) {
  runner->steps = {{1}, {0}};
  logging::ScopedCapture capture;
  auto prober = spawn(settings_with(30s));
  EXPECT_EQ(registry->task_health(task), TaskHealth{});
  EXPECT_TRUE(capture.contains({.message = "health probing started",
                                .fields = {{"interval_ms", "30000"},
                                           {"timeout_ms", "1000"},
                                           {"retries", "3"},
                                           {"start_period_ms", "0"}}}));
  auto decided = start(prober->wait_until_decided());
  advance(29s);
  EXPECT_EQ(runner->probes, 0);
  advance(1s);
  EXPECT_EQ(runner->probes, 1);
  EXPECT_FALSE(decided->has_value());
  EXPECT_EQ(registry->task_health(task)->failing_streak, 1U);
  EXPECT_TRUE(capture.contains({.level = logging::Level::debug,
                                .message = "health probe finished",
                                .fields = {{"status", "starting"}, {"streak", "1"}}}));
  advance(30s);
  ASSERT_TRUE(decided->has_value());
  EXPECT_EQ(**decided, HealthStatus::Healthy);
  EXPECT_EQ(registry->task_health(task)->status, HealthStatus::Healthy);
  EXPECT_TRUE(capture.contains({.level = logging::Level::info,
                                .message = "task health changed",
                                .fields = {{"from", "starting"}, {"to", "healthy"}}}));
  const auto event = capture.matching({.message = "task health changed"}).front();
  EXPECT_EQ(event.spans, std::vector<std::string>{"health"});
  auto stopped = start_void(Prober::stop(std::move(prober)));
  EXPECT_TRUE(*stopped);
  EXPECT_TRUE(capture.contains({.message = "health probing stopped"}));
}

TEST_F(ProberFixture, UnhealthyAfterRetries) {
  runner->steps = {{1}, {1}};
  auto prober = spawn(settings_with(2s, 2));
  auto unhealthy = start(prober->wait_until_unhealthy());
  logging::ScopedCapture capture;
  advance(2s);
  advance(2s);
  ASSERT_TRUE(unhealthy->has_value());
  EXPECT_TRUE(**unhealthy);
  EXPECT_TRUE(
      capture.contains({.level = logging::Level::warn,
                        .message = "task health changed: the healthcheck failed too many times",
                        .fields = {{"to", "unhealthy"}, {"streak", "2"}}}));
}

TEST_F(ProberFixture, StopMidProbeKillsItAndRecordsNothing) {
  runner->steps = {{0, true}};
  auto prober = spawn(settings_with(1s));
  auto decided = start(prober->wait_until_decided());
  advance(1s);
  ASSERT_TRUE(runner->holding);
  auto stopped = start_void(Prober::stop(std::move(prober)));
  EXPECT_TRUE(*stopped);
  EXPECT_GE(runner->kills, 1);
  EXPECT_FALSE(runner->holding);  // the held probe was released by the kill
  EXPECT_TRUE(registry->task_health(task)->results.empty());
  ASSERT_TRUE(decided->has_value());
  EXPECT_EQ(**decided, std::nullopt);  // ended without a verdict
}

TEST_F(ProberFixture, AStuckProberIsAbandonedAfterFiveSeconds) {
  runner->steps = {{0, true}};
  runner->ignore_kill = true;
  auto prober = spawn(settings_with(1s));
  advance(1s);
  ASSERT_TRUE(runner->holding);
  logging::ScopedCapture capture;
  auto stopped = start_void(Prober::stop(std::move(prober)));
  EXPECT_FALSE(*stopped);
  advance(4s);
  EXPECT_FALSE(*stopped);
  advance(1s);
  EXPECT_TRUE(*stopped);
  EXPECT_TRUE(
      capture.contains({.level = logging::Level::warn,
                        .message = "the health prober did not stop within 5s; abandoning it",
                        .fields = {{"task_id", task}}}));
}

}  // namespace
}  // namespace vorn::agent
