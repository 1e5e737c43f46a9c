/*
 * Runs the real endpoint on a loopback port and talks to it with blocking sockets, so answers are
 * checked as raw bytes. The server works on the fixture's runtime threads while the test thread
 * connects, cancels and joins. Each test ends by joining the task, which shows that it stops after
 * a shutdown or a failed bind.
 */
#include "vorn-metrics/server.hpp"

#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <thread>

#include "vorn-base/async/runtime.hpp"
#include "vorn-base/log/log_capture.hpp"
#include "vorn-base/testing/async_run.hpp"
#include "vorn-base/testing/free_ports.hpp"

namespace vorn::metrics {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// Sends `request` as written and reads the answer up to the server's close.
std::string send_raw(std::uint16_t port, const std::string& request) {
  asio::io_context io;
  tcp::socket socket(io);
  socket.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  asio::write(socket, asio::buffer(request));
  std::string answer;
  boost::system::error_code ec;
  // Reads until an error, normally the end of the stream, so `request` must make the server close
  // the connection; otherwise this waits for the server's idle limit.
  asio::read(socket, asio::dynamic_buffer(answer), ec);
  return answer;
}

// "Connection: close" makes the server hang up after one answer, which is what ends the read in
// `send_raw`. The zero length marks the POST as complete without a body.
std::string get(std::uint16_t port, const std::string& method, const std::string& path) {
  return send_raw(port,
                  method + " " + path +
                      " HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
}

class Endpoint : public ::testing::Test {
 protected:
  void SetUp() override {
    port_ = vorn::testing::reserve_ports();
    // Gives the health check counter a value of 1, so the served text can be told from that of a
    // fresh registry.
    metrics_.record_health_check(false);
  }
  tcp::endpoint addr() const { return {asio::ip::make_address("127.0.0.1"), port_}; }
  std::string addr_text() const { return "127.0.0.1:" + std::to_string(port_); }

  // Waits until the endpoint accepts connections.
  void wait_listening() {
    // At most 500 tries with pauses of 10 ms, about five seconds of waiting. Each try uses a new
    // socket, so none starts from one whose connect has failed.
    for (int i = 0; i < 500; ++i) {
      asio::io_context io;
      tcp::socket s(io);
      boost::system::error_code ec;
      s.connect(addr(), ec);
      if (!ec) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    FAIL() << "the endpoint never listened";
  }

  Runtime rt_{Runtime::Options{.worker_threads = 2}};
  Metrics metrics_ = Metrics::create();
  std::uint16_t port_ = 0;
};

TEST_F(Endpoint, ServesTheRegistryAtMetricsOnly) {
  // Must exist before the task starts, or the listening line could be written before anything
  // captures it.
  logging::ScopedCapture capture;
  CancellationToken shutdown;
  auto handle = spawn(rt_.executor(), addr(), addr_text(), metrics_, shutdown);
  // The line follows the listen call, so a connection may be accepted before it is written:
  // wait for the line itself.
  const logging::EventMatch listening{.level = logging::Level::info,
                                      .target = std::string(kServerTarget),
                                      .message = "metrics endpoint listening (unauthenticated)",
                                      .fields = {{"addr", addr_text()}}};
  for (int i = 0; i < 500 && capture.count(listening) == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(capture.count(listening), 1U);
  wait_listening();

  const std::string ok = get(port_, "GET", "/metrics");
  EXPECT_EQ(ok.rfind("HTTP/1.1 200 OK\r\n", 0), 0U) << ok;
  EXPECT_NE(ok.find("Content-Type: text/plain; version=0.0.4; charset=utf-8\r\n"),
            std::string::npos);
  // The blank line ends the headers, so this also checks that the body starts directly with the
  // first HELP line.
  EXPECT_NE(ok.find("\r\n\r\n# HELP "), std::string::npos);
  EXPECT_NE(ok.find("engine_daemon_health_checks_total 1\n"), std::string::npos);
  EXPECT_TRUE(ok.ends_with("# EOF\n")) << ok;

  EXPECT_EQ(get(port_, "GET", "/x").rfind("HTTP/1.1 404", 0), 0U);
  // The path must match in full; a longer one that starts with "/metrics" isn't served.
  EXPECT_EQ(get(port_, "GET", "/metrics/x").rfind("HTTP/1.1 404", 0), 0U);
  EXPECT_EQ(get(port_, "POST", "/metrics").rfind("HTTP/1.1 405", 0), 0U);
  // Nothing about requests is logged.
  EXPECT_EQ(capture.count({.target = std::string(kServerTarget)}), 1U);

  shutdown.cancel();
  // Joining first makes the connect below meaningful: the task has ended by then, so its acceptor
  // is closed.
  ASSERT_TRUE(vorn::testing::run_on(rt_, handle.join()).has_value());
  asio::io_context io;
  tcp::socket s(io);
  boost::system::error_code ec;
  s.connect(addr(), ec);
  EXPECT_TRUE(ec) << "still accepting after the shutdown";
}

TEST_F(Endpoint, KeepAliveRequestsAreAnsweredAndARequestInFlightFinishesAfterShutdown) {
  CancellationToken shutdown;
  auto handle = spawn(rt_.executor(), addr(), addr_text(), metrics_, shutdown);
  wait_listening();
  asio::io_context io;
  tcp::socket socket(io);
  socket.connect(addr());
  const std::string one = "GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n";
  // The head of a second request is sent, then the shutdown comes before its end.
  asio::write(socket, asio::buffer(one + "GET /metrics HTTP/1.1\r\nHost: x\r\n"));
  std::string answer;
  // Reads just the first answer. The connection stays open, so waiting for its end here would
  // block; a close before "# EOF" makes `read_some` throw and fails the test.
  while (answer.find("# EOF\n") == std::string::npos) {
    std::array<char, 4096> chunk{};
    const std::size_t n = socket.read_some(asio::buffer(chunk));
    answer.append(chunk.data(), n);
  }
  shutdown.cancel();
  // Gives the server time to act on the cancellation before the request is completed.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  boost::system::error_code ec;
  // This empty line completes the second request's head. The error is collected, not thrown,
  // because the server may have closed the connection already.
  asio::write(socket, asio::buffer(std::string("\r\n")), ec);
  std::string rest;
  asio::read(socket, asio::dynamic_buffer(rest), ec);
  // Either the second request was still read and answered, or its wait ended with the shutdown;
  // the connection is closed in both cases and the task ends.
  if (!rest.empty()) {
    EXPECT_EQ(rest.rfind("HTTP/1.1 200 OK", 0), 0U) << rest;
    EXPECT_TRUE(rest.ends_with("# EOF\n"));
  }
  EXPECT_TRUE(vorn::testing::run_on(rt_, handle.join()).has_value());
}

TEST_F(Endpoint, AnAddressInUseIsOneErrorAndTheTaskEnds) {
  asio::io_context io;
  // Binds and listens on the same address first, so the endpoint's own bind must fail.
  tcp::acceptor holder(io, addr());
  logging::ScopedCapture capture;
  CancellationToken shutdown;
  auto handle = spawn(rt_.executor(), addr(), addr_text(), metrics_, shutdown);
  // The token is never cancelled, so the task has to end by itself. It still joins with a value,
  // because `serve` logs the failure and doesn't pass it on.
  EXPECT_TRUE(vorn::testing::run_on(rt_, handle.join()).has_value());
  EXPECT_EQ(capture.count({.level = logging::Level::error,
                           .target = std::string(kDaemonMetricsTarget),
                           .message = "metrics endpoint failed",
                           .fields = {{"addr", addr_text()}}}),
            1U);
  const auto events = capture.events();
  ASSERT_FALSE(events.empty());
  EXPECT_TRUE(events.back().field_text("error").has_value());
}

}  // namespace
}  // namespace vorn::metrics
