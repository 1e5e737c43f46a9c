/*
 * Drives the middleware layers without a socket: requests are built by hand and run to completion
 * one at a time. The prefix parser is checked alone against a table. The layer tests wrap small
 * services that answer with what they received, so an answer's body shows what reached the route.
 */
#include "vorn-api/server/middleware.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "vorn-api/backend/backend.hpp"
#include "vorn-api/server/observe.hpp"
#include "vorn-base/log/log_capture.hpp"
#include "vorn-base/testing/async_run.hpp"

namespace vorn::api {
namespace {

using Kind = VersionPrefix::Kind;

// Numbers are compared by value but a refused version keeps its spelling: "/v01.040" yields minor
// 40, while "/v01.023" is too old with text "01.023". A supported target always keeps a leading
// slash, so "/v1.43?" becomes "/?". Anything not fully numeric, or too large to hold, counts as no
// prefix and not as too new.
TEST(VersionPrefix, InspectTable) {
  struct Case {
    const char* target;
    VersionPrefix expected;
  };
  const Case cases[] = {
      {"/v1.43/containers/json?all=1", {Kind::Supported, "/containers/json?all=1", 43}},
      {"/v1.24/_ping", {Kind::Supported, "/_ping", 24}},
      {"/v01.040/_ping", {Kind::Supported, "/_ping", 40}},
      {"/v1.43", {Kind::Supported, "/", 43}},
      {"/v1.43/", {Kind::Supported, "/", 43}},
      {"/v1.43?", {Kind::Supported, "/?", 43}},
      {"/v1.23/_ping", {Kind::TooOld, "1.23"}},
      {"/v0.99/_ping", {Kind::TooOld, "0.99"}},
      {"/v01.023/_ping", {Kind::TooOld, "01.023"}},
      {"/v1.44/_ping", {Kind::TooNew, "1.44"}},
      {"/v2.0/_ping", {Kind::TooNew, "2.0"}},
      {"/version", {}},
      {"/v1/_ping", {}},
      {"/v1.4a/_ping", {}},
      {"/v+1.43/_ping", {}},
      {"/V1.43/_ping", {}},
      {"/v1.99999999999999999999/_ping", {}},
      {"/v", {}},
      {"", {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(inspect_version_prefix(c.target), c.expected) << c.target;
  }
}

// A service that echoes the target it saw, with a Server header of its own.
HttpService echo_target() {
  return [](Request r) -> boost::asio::awaitable<Answer> {
    Answer a = Answer::text(200, r.target);
    // Lower case on purpose: the layer has to replace this value although its name is spelled
    // differently.
    a.headers.emplace_back("server", "inner");
    co_return a;
  };
}

ApiState test_state() {
  VersionInfo version;
  version.version = "9.8.7";
  return ApiState(std::move(version), SystemInfo{}, SwarmInfo{});
}

Answer call(const HttpService& service, std::string method, std::string target) {
  boost::asio::io_context io;
  Request r;
  r.method = std::move(method);
  r.target = std::move(target);
  return vorn::testing::run_until_done(io, service(std::move(r)));
}

std::size_t server_headers(const Answer& a) {
  std::size_t n = 0;
  // Counts both spellings, so a layer that appended its header beside the inner one would give 2.
  for (const auto& [k, v] : a.headers) n += (k == "Server" || k == "server") ? 1 : 0;
  return n;
}

// A route reads the version the request asked for: the prefix's, else the newest.
TEST(Layers, TheRequestKeepsTheVersionItAskedFor) {
  const auto service = version_prefix([](Request r) -> boost::asio::awaitable<Answer> {
    co_return Answer::text(200, std::to_string(r.api_minor));
  });
  EXPECT_EQ(call(service, "POST", "/v1.41/volumes/prune").body, "41");
  EXPECT_EQ(call(service, "POST", "/v1.43/volumes/prune").body, "43");
  // Without a prefix the newest minor version applies.
  EXPECT_EQ(call(service, "POST", "/volumes/prune").body, "43");
}

TEST(Layers, RewriteRejectAndServerHeaderOnEveryAnswer) {
  const auto service = with_layers(test_state(), echo_target());
  const auto ok = call(service, "GET", "/v1.43/containers/json?all=1");
  EXPECT_EQ(ok.body, "/containers/json?all=1");

  // This version and 2.0 below are answered by the prefix layer and never reach the echo service;
  // their Server header can only come from the layer outside it.
  const auto old = call(service, "GET", "/v1.23/_ping");
  EXPECT_EQ(old.status, 400u);
  EXPECT_EQ(
      old.body,
      R"({"message":"client version 1.23 is too old. Minimum supported API version is 1.24"})");
  const auto fresh = call(service, "GET", "/v2.0/_ping");
  EXPECT_EQ(
      fresh.body,
      R"({"message":"client version 2.0 is too new. Maximum supported API version is 1.43"})");

  for (const auto* a : {&ok, &old, &fresh}) {
    EXPECT_EQ(server_headers(*a), 1u);
    EXPECT_EQ(a->header("Server"), "Vorn/9.8.7");
  }
}

TEST(Layers, BackendErrorsBecomeAnswersInsideTheHeaderLayer) {
  const auto service = with_layers(test_state(), [](Request) -> boost::asio::awaitable<Answer> {
    throw BackendError::not_found("no such container: \"x\"\n");
    // Never reached, but the co_return makes this lambda a coroutine, so the error is thrown when
    // the answer is awaited and not while the service is being called.
    co_return Answer::empty(200);
  });
  const auto a = call(service, "DELETE", "/containers/x");
  EXPECT_EQ(a.status, 404u);
  // In this raw string the backslashes are literal: the quote and the newline of the message
  // arrive JSON-escaped.
  EXPECT_EQ(a.body, R"({"message":"no such container: \"x\"\n"})");
  EXPECT_EQ(a.header("Server"), "Vorn/9.8.7");
}

TEST(Layers, TraceLogsThePathAsReceivedAndReportsMetrics) {
  std::vector<std::tuple<std::string, std::uint16_t, double>> seen;
  set_http_request_observer([&seen](std::string_view m, std::uint16_t s, double secs) {
    // The method is copied because the view need not outlive the report.
    seen.emplace_back(std::string(m), s, secs);
  });
  logging::ScopedCapture capture;
  const auto service = with_layers(test_state(), echo_target());
  call(service, "GET", "/v1.43/_ping?x=1");
  // The observer is process-wide and refers to the local `seen`, so it has to be removed before
  // this test returns.
  set_http_request_observer(nullptr);
  // The logged path keeps the version prefix, though an inner layer strips it, and loses the
  // query.
  EXPECT_EQ(
      capture.count({.level = logging::Level::debug,
                     .target = "vorn_api::middleware",
                     .message = "http request",
                     .fields = {{"method", "GET"}, {"path", "/v1.43/_ping"}, {"status", "200"}}}),
      1u);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(std::get<0>(seen[0]), "GET");
  EXPECT_EQ(std::get<1>(seen[0]), 200);
  EXPECT_GE(std::get<2>(seen[0]), 0.0);
}

TEST(ServerHeader, ControlCharacterGivesPlainVorn) {
  EXPECT_EQ(server_header_for("1.0\x01"), "Vorn");
  // A tab is accepted, whereas \x01 above drops the whole version, not just that character.
  EXPECT_EQ(server_header_for("1.0\t-x"), "Vorn/1.0\t-x");
}

}  // namespace
}  // namespace vorn::api
