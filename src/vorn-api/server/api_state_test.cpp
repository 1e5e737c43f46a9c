/*
 * Checks how the state behaves before and after a backend is installed, seen through HTTP answers.
 * A helper sends one GET through the real layers to a single list route, which asks the state for
 * its backend on each request. A recording backend notes the calls that reach it, so the tests can
 * tell which handle leads to which backend. Comparing the addresses of version records shows
 * whether the inner record was copied or reused.
 */
#include "vorn-api/server/api_state.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <nlohmann/json.hpp>

#include "vorn-api/routes/routes.hpp"
#include "vorn-api/server/middleware.hpp"
#include "vorn-api/testing/recording_backend.hpp"
#include "vorn-base/testing/async_run.hpp"

namespace vorn::api {
namespace {

using testing::RecordingBackend;
using Call = RecordingBackend::Call;

ApiState fresh_state() {
  VersionInfo version;
  version.version = "0.1.0";
  return ApiState(std::move(version), SystemInfo{}, SwarmInfo{});
}

// A route table of one route: the container list, answered through the state's backend.
HttpService list_route(ApiState state) {
  // The coroutine reads `state` from the closure, so the service object has to outlive the
  // awaitable it returns.
  return [state](Request r) -> boost::asio::awaitable<Answer> {
    const auto query = r.query_map();
    // The presence of the key decides, not its value; a malformed query gives nullopt and counts
    // as false.
    const bool all = query && query->contains("all");
    const auto rows = co_await state.backend().list_containers(all);
    co_return Answer::json(200, fmt::format("{} rows", rows->rows.size()));
  };
}

Answer get(ApiState state, std::string target) {
  boost::asio::io_context io;
  Request r;
  r.method = "GET";
  r.target = std::move(target);
  // A named local keeps the service alive until run_until_done has finished the coroutine.
  const auto service = with_layers(state, list_route(state));
  return vorn::testing::run_until_done(io, service(std::move(r)));
}

TEST(ApiState, NewStateAnswersWiringPendingAndZeroCounts) {
  const auto state = fresh_state();
  const auto answer = get(state, "/containers/json");
  EXPECT_EQ(answer.status, 501u);
  EXPECT_EQ(answer.body, R"({"message":"daemon wiring pending"})");
  boost::asio::io_context io;
  Request request;
  request.method = "GET";
  request.target = "/info";
  // Uses the full router without the layers, since the one-route table does not answer /info; the
  // temporary router lives until the end of this statement.
  const auto info = vorn::testing::run_until_done(io, routes::router(state)(std::move(request)));
  EXPECT_EQ(info.status, 200u);
  const auto body = nlohmann::json::parse(info.body);
  for (const char* count :
       {"Containers", "ContainersRunning", "ContainersPaused", "ContainersStopped", "Images"}) {
    EXPECT_EQ(body.at(count), 0) << count;
  }
}

TEST(ApiState, WithBackendLeavesEarlierHandlesWithTheOldBackend) {
  auto state = fresh_state();
  // The second handle raises the use count to 2, which forces with_backend to copy.
  const ApiState earlier = state;
  auto recording = std::make_shared<RecordingBackend>();
  const ApiState wired = std::move(state).with_backend(recording);

  // The layers strip "/v1.43" and keep the query, so the route sees all=1 and the backend records
  // "true".
  EXPECT_EQ(get(wired, "/v1.43/containers/json?all=1").status, 200u);
  EXPECT_EQ(recording->calls(), (std::vector<Call>{{"list_containers", {"true"}}}));
  EXPECT_EQ(get(earlier, "/containers/json").status, 501u);
  // Still one call: the request through the earlier handle failed before reaching the recorder.
  EXPECT_EQ(recording->calls().size(), 1u);
  EXPECT_EQ(wired.server_header(), "Vorn/0.1.0");
  EXPECT_NE(&wired.version(), &earlier.version());  // copied: the earlier handle still shares
}

TEST(ApiState, WithBackendOnTheOnlyHandleReplacesTheBackendInPlace) {
  auto state = fresh_state();
  // The address identifies the inner record; it stays the same only if that record is taken over.
  const VersionInfo* record = &state.version();
  std::weak_ptr<const Backend> placeholder = state.backend_handle();
  auto recording = std::make_shared<RecordingBackend>();
  const ApiState wired = std::move(state).with_backend(recording);
  EXPECT_EQ(&wired.version(), record);
  EXPECT_TRUE(placeholder.expired());  // the old backend was released
  EXPECT_EQ(wired.backend_handle(), recording);
}

TEST(RecordingBackend, FailuresAreAnsweredLikeTheBackendsOwn) {
  auto recording = std::make_shared<RecordingBackend>();
  recording->fail("list_containers", BackendError::not_a_swarm_manager());
  const ApiState wired = fresh_state().with_backend(recording);
  const auto answer = get(wired, "/containers/json");
  EXPECT_EQ(answer.status, 503u);
  // The header is present on a failure too, because the error becomes an answer inside the layer
  // that sets it.
  EXPECT_EQ(answer.header("Server"), "Vorn/0.1.0");
  EXPECT_EQ(recording->calls(), (std::vector<Call>{{"list_containers", {"false"}}}));
}

}  // namespace
}  // namespace vorn::api
