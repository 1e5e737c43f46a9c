/*
 * Checks how the advertise address is completed and discovered. The first test runs
 * resolve_advertise_addr over a table of texts. The second drives advertise_address with a
 * scripted route command, but reads the interfaces of the real host, so it needs a loopback
 * interface named lo that holds 127.0.0.1.
 */
#include "vorn-net/advertise.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <optional>
#include <string>

#include "vorn-base/log/log_capture.hpp"
#include "vorn-base/testing/async_run.hpp"
#include "vorn-base/testing/scripted_runner.hpp"

namespace vorn::net::advertise_test {
namespace {

TEST(ResolveAdvertiseAddr, CompletesThePort) {
  const auto ip = [](const char* t) { return IpAddr::parse(t); };
  struct Case {
    std::optional<std::string> configured;
    std::optional<IpAddr> detected;
    std::optional<std::string> want;
  };
  // The listen port is 2377 in each row, so a different port in the wanted text must come from the
  // configured one. The blank rows show the detected address taking over.
  const Case cases[] = {
      {"10.0.0.7", std::nullopt, "10.0.0.7:2377"},
      {"10.0.0.7:4000", std::nullopt, "10.0.0.7:4000"},
      {"  10.0.0.7 \t", std::nullopt, "10.0.0.7:2377"},
      {"10.0.0.7:", std::nullopt, "10.0.0.7::2377"},
      {"", ip("192.0.2.4"), "192.0.2.4:2377"},
      {"   ", ip("192.0.2.4"), "192.0.2.4:2377"},
      {std::nullopt, ip("fd00::9"), "[fd00::9]:2377"},
      {std::nullopt, std::nullopt, std::nullopt},
      {"node1", std::nullopt, "node1:2377"},
      {"node1:9000", std::nullopt, "node1:9000"},
      {"[fd00::1]:2377", std::nullopt, "[fd00::1]:2377"},
      // A bare IPv6 address carries no port, whatever its last group looks like.
      {"fd00::5", std::nullopt, "[fd00::5]:2377"},
      {"fd00::a", std::nullopt, "[fd00::a]:2377"},
      {"2001:db8::1:2377", std::nullopt, "[2001:db8::1:2377]:2377"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(resolve_advertise_addr(c.configured, c.detected, 2377), c.want)
        << c.configured.value_or("(none)");
  }
}

// Builds what the scripted route command gives back: exit status, standard output and standard
// error.
CommandOutput route_answer(int code, std::string out, std::string err = "") {
  CommandOutput o;
  o.exit_code = code;
  o.out = std::move(out);
  o.err = std::move(err);
  return o;
}

// Discovery over a scripted route: the loopback interface gives its IPv4 address; an interface
// the host does not have, or a missing default route, gives none with only the final WARN.
TEST(AdvertiseAddress, TheDefaultRouteInterfacesIpv4AddressOrNoneSilently) {
  boost::asio::io_context io;
  auto scripted = std::make_shared<ScriptedRunner>();
  const Route route("/sbin/route", scripted);
  const std::vector<std::string> argv = {"/sbin/route", "-n", "get", "default"};
  // Both wildcard forms must lead to the route lookup, and the IPv6 one still yields an IPv4
  // address.
  for (const char* any : {"0.0.0.0:2377", "[::]:2377"}) {
    scripted->expect(argv, route_answer(0, "interface: lo\n"));
    EXPECT_EQ(testing::run_until_done(
                  io, advertise_address(std::nullopt, *SocketAddr::parse(any), route)),
              "127.0.0.1:2377");
  }
  const SocketAddr any_host = *SocketAddr::parse("0.0.0.0:2377");
  struct Case {
    CommandOutput answer;
    std::optional<std::string> want;
    // One WARN is the closing "no advertise address" line. Two means that reading the route failed
    // as well and was logged first.
    std::size_t warns;
  };
  // The two rows with exit status 1 differ only in their error text: "route has not been found" is
  // an ordinary absence with one WARN, while "Permission denied" is a failed read with two.
  const Case cases[] = {
      {route_answer(0, "   route to: default\ninterface: lo\n"), "127.0.0.1:2377", 0},
      {route_answer(0, "interface: vorn-no-such-if0\n"), std::nullopt, 1},
      {route_answer(1, "", "route: route has not been found\n"), std::nullopt, 1},
      {route_answer(0, "gateway: 10.0.0.1\n"), std::nullopt, 1},
      {route_answer(1, "", "route: writing to routing socket: Permission denied\n"), std::nullopt,
       2},
  };
  for (const Case& c : cases) {
    // A new capture for each case keeps the counts from adding up across cases.
    logging::ScopedCapture capture;
    scripted->expect(argv, c.answer);
    EXPECT_EQ(testing::run_until_done(io, advertise_address(std::nullopt, any_host, route)), c.want)
        << c.answer.out << c.answer.err;
    EXPECT_EQ(capture.count({.level = logging::Level::warn}), c.warns) << c.answer.out;
    if (c.want) {
      EXPECT_EQ(capture.count({.level = logging::Level::info,
                               .message = "advertise address resolved",
                               .fields = {{"configured", "false"}}}),
                1U);
    }
  }
  // A configured address, or a listen address on one host, runs nothing.
  EXPECT_EQ(
      testing::run_until_done(io, advertise_address(std::string("10.9.8.7:9000"), any_host, route)),
      "10.9.8.7:9000");
  // The listen address comes back unchanged with its own port, 4100. The host need not own
  // fd00::5, since no interface is looked up on this path.
  for (const char* listen : {"127.0.0.1:4100", "[fd00::5]:4100"}) {
    EXPECT_EQ(testing::run_until_done(
                  io, advertise_address(std::nullopt, *SocketAddr::parse(listen), route)),
              listen);
  }
  // No answer was scripted for the configured and specific-host calls, so a route run there would
  // show up as unexpected. The second check proves that each scripted answer was used.
  EXPECT_TRUE(scripted->unexpected_calls().empty());
  EXPECT_TRUE(scripted->unmet_expectations().empty());
}

}  // namespace
}  // namespace vorn::net::advertise_test
