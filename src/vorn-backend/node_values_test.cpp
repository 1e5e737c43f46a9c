// The node's values in the engine API's types: each field lands where the API reads it.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "vorn-backend/node_parts.hpp"
#include "vorn-base/async/runtime.hpp"
#include "vorn-base/testing/async_run.hpp"

namespace vorn::backend {
namespace {

// Whole seconds from the clock's epoch: at(1) and at(2) are sure to differ, so a stamp that lands
// in the wrong field shows up as a mismatch.
node::Time at(int seconds) { return node::Time(std::chrono::seconds(seconds)); }

TEST(NodeValues, HealthKeepsEachProbeRunInOrder) {
  // The two runs differ in every field, so swapped rows or a start exchanged with an end (3 and 7
  // in the second run) fail. The -1 also checks that a negative exit code survives the conversion.
  node::HealthReport health{
      "unhealthy", {{"ok\n", at(1), at(2), 0}, {"timed out", at(3), at(7), -1}}, 2};
  const api::ContainerHealth got = to_api(health);
  EXPECT_EQ(got.status, "unhealthy");
  EXPECT_EQ(got.failing_streak, 2U);
  // ASSERT, not EXPECT: the loop below indexes got.log by the length of health.log, so a shorter
  // result has to stop the test here.
  ASSERT_EQ(got.log.size(), health.log.size());
  for (std::size_t i = 0; i < health.log.size(); ++i) {
    EXPECT_EQ(got.log[i].output, health.log[i].output) << i;
    EXPECT_EQ(got.log[i].start, health.log[i].start) << i;
    EXPECT_EQ(got.log[i].end, health.log[i].end) << i;
    EXPECT_EQ(got.log[i].exit_code, health.log[i].exit_code) << i;
  }
}

TEST(NodeValues, LogFramesKeepTheirStreamStampAndOrder) {
  // The second frame's text begins with what looks like a timestamp and must stay in the text. The
  // third starts with a NUL byte, so its length, 4, is given explicitly; built from the bare
  // literal the string would be empty.
  const std::vector<node::LogFrame> frames{{at(1), "out\n", 1, false},
                                           {at(2), "2026-01-01T00:00:00Z err\n", 2, true},
                                           {at(3), std::string("\0bin", 4), 1, true}};
  std::vector<api::LogFrame> want;
  want.push_back(api::LogFrame{at(1), "out\n", 1, false});
  want.push_back(api::LogFrame{at(2), "2026-01-01T00:00:00Z err\n", 2, true});
  want.push_back(api::LogFrame{at(3), std::string("\0bin", 4), 1, true});

  Runtime rt{Runtime::Options{.worker_threads = 1, .blocking_threads = 1}};
  auto stream = to_api(AsyncStream<node::LogFrame>::of(frames));
  const auto got = testing::run_on(rt, [&]() -> boost::asio::awaitable<std::vector<api::LogFrame>> {
    std::vector<api::LogFrame> out;
    while (auto frame = co_await stream.next()) out.push_back(std::move(*frame));
    co_return out;
  }());
  EXPECT_EQ(got, want);
}

TEST(NodeValues, LogOptionsReachTheNodeAsAsked) {
  struct Case {
    api::LogOptions asked;
  };
  // A tail of 0 and no tail are different requests, and comparing the optionals keeps them apart.
  // The second case sets one time bound and the third the other, so crossing them would fail.
  const std::vector<Case> cases{
      {api::LogOptions{true, true, false, false, std::nullopt, std::nullopt, std::nullopt}},
      {api::LogOptions{false, false, true, true, 3, at(9), std::nullopt}},
      {api::LogOptions{false, true, true, false, 0, std::nullopt, at(12)}},
  };
  for (const auto& c : cases) {
    const node::LogOptions got = to_node(c.asked);
    EXPECT_EQ(got.follow, c.asked.follow);
    EXPECT_EQ(got.std_out, c.asked.std_out);
    EXPECT_EQ(got.std_err, c.asked.std_err);
    EXPECT_EQ(got.timestamps, c.asked.timestamps);
    EXPECT_EQ(got.tail, c.asked.tail);
    EXPECT_EQ(got.since, c.asked.since);
    EXPECT_EQ(got.until, c.asked.until);
  }
}

}  // namespace
}  // namespace vorn::backend
