// The session watch: the opening and loss of the agent session in the health registry and the log.
#include "vornd-session/agent.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <optional>
#include <thread>

#include "vorn-base/async/runtime.hpp"
#include "vorn-base/log/log_capture.hpp"
#include "vorn-base/testing/async_run.hpp"
#include "vorn-base/testing/eventually.hpp"
#include "vorn-proto/health.hpp"

namespace vorn::daemon::agent_test {
namespace {

using logging::Level;
using vorn::testing::run_on;
using namespace std::chrono_literals;

bool eventually(const std::function<bool()>& done, std::chrono::seconds limit = 20s) {
  return vorn::testing::eventually(done, limit);
}

dispatcher::ManagerPeer peer(const std::string& addr) {
  return dispatcher::ManagerPeer{core::Id::generate(), addr, 10};
}

TEST(SessionWatch, MirrorsTheSessionIntoTheRegistryAndTheLog) {
  Runtime rt(Runtime::Options{1, 2});
  logging::ScopedCapture capture;
  auto health = std::make_shared<proto::health::HealthRegistry>();
  std::optional<Watch<dispatcher::AgentState>::Sender> sender;
  auto [tx, rx] = Watch<dispatcher::AgentState>::channel(
      dispatcher::AgentState{{peer("10.0.0.1:2377")}, {}, {}, {}, {}});
  sender.emplace(std::move(tx));
  auto watch = spawn<void>(rt.executor(), watch_session(rx, health));
  // Before the first session: nothing.
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(health->status("dispatcher").has_value());
  EXPECT_TRUE(capture.events().empty());

  sender->send_modify([](dispatcher::AgentState& s) { s.session_id = "s1"; });
  ASSERT_TRUE(
      eventually([&] { return capture.contains({.message = "agent session established"}); }));
  EXPECT_TRUE(capture.contains({.message = "agent session established",
                                .fields = {{"session_id", "s1"}, {"managers", "1"}}}));
  EXPECT_EQ(health->status("dispatcher"), proto::health::HealthCheckResponse::SERVING);
  // A session replaced by another without a gap: nothing.
  sender->send_modify([](dispatcher::AgentState& s) { s.session_id = "s2"; });
  sender->send_modify([](dispatcher::AgentState& s) { s.session_id.reset(); });
  ASSERT_TRUE(eventually([&] { return capture.contains({.level = Level::warn}); }));
  EXPECT_EQ(capture.count({.level = Level::warn, .message = "agent session lost; reconnecting"}),
            1U);
  EXPECT_EQ(health->status("dispatcher"), proto::health::HealthCheckResponse::NOT_SERVING);
  sender->send_modify([](dispatcher::AgentState& s) { s.session_id = "s3"; });
  ASSERT_TRUE(
      eventually([&] { return capture.count({.message = "agent session established"}) == 2; }));
  EXPECT_EQ(capture.count({.message = "agent session established"}), 2U);
  // The agent ends: so does the watch.
  sender.reset();
  auto ended = run_on(rt, watch.join());
  EXPECT_TRUE(ended.has_value());
}

}  // namespace
}  // namespace vorn::daemon::agent_test
