/*
 * Checks the manager's error texts, its sweep summary, the reading of advertised addresses, and
 * its construction. The first four tests are plain calls on fixed inputs. The last two go through
 * `scripted_tools`, whose wrappers share one `ScriptedRunner`, and then read that runner's call
 * list and the captured log to see what construction did. The capture is therefore opened before
 * the manager is built.
 */
#include "vornd-overlay/manager.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "vorn-base/log/log_capture.hpp"
#include "vorn-base/process/counting_runner.hpp"
#include "vorn-base/testing/scripted_runner.hpp"
#include "vornd-overlay/testing/overlay_state.hpp"

namespace vorn::daemon::overlay_manager {
namespace {

using logging::Level;
namespace t = testing;

TEST(OverlayError, TextsOfTheOwnKinds) {
  EXPECT_EQ(std::string(
                OverlayError::not_ready("blue", "the allocator has assigned it no VNI yet").what()),
            "overlay network 'blue' is not programmable on this node: the allocator has "
            "assigned it no VNI yet");
  const auto ready = OverlayError::not_ready("blue", "x");
  EXPECT_EQ(ready.kind(), OverlayError::Kind::NotReady);
  EXPECT_EQ(ready.debug(), "NotReady { network: \"blue\", reason: \"x\" }");
  // An error made from the manager's own text has no underlying failure, so its cause is null,
  // unlike the wrapped kinds in the next test.
  EXPECT_EQ(ready.cause(), nullptr);
  EXPECT_TRUE(std::string(OverlayError::no_identity().what())
                  .starts_with("overlay: this node has no cluster identity yet"));
  // The cut at 76 characters ends inside the network id: 14 for "overlay: task ", 25 for the task
  // id, 21 for " attaches to network " and the first 16 of the network id. The wording after that
  // is left unchecked.
  EXPECT_EQ(
      std::string(OverlayError::unknown_network(t::id_of('t'), t::id_of('n')).what()).substr(0, 76),
      "overlay: task " + std::string(25, 't') + " attaches to network " +
          std::string(25, 'n').substr(0, 16));
  EXPECT_TRUE(
      std::string(OverlayError::blackhole_is_a_peer(t::ip("192.0.2.254"), t::id_of('p')).what())
          .starts_with("overlay: the blackhole default remote 192.0.2.254 is also node " +
                       std::string(25, 'p') + "'s VXLAN endpoint."));
  EXPECT_EQ(std::string(OverlayError::partial("blue", "fdb add failed").what()),
            "overlay network 'blue': the data plane is only partially programmed, so some peers "
            "are unreachable: fdb add failed");
}

TEST(OverlayError, WrappedErrorsShowTheirTextAndCauseUnchanged) {
  // One cause object serves every kind, so comparing the pointers proves that wrapping passes on
  // the same exception and not a copy of it.
  const auto cause = std::make_exception_ptr(std::runtime_error("No such device"));
  for (const auto kind :
       {OverlayError::Kind::Underlay, OverlayError::Kind::Vxlan, OverlayError::Kind::Net,
        OverlayError::Kind::Program, OverlayError::Kind::Ftable}) {
    const auto e = OverlayError::wrap(kind, Error("vxlan (create VTEP): boom", cause));
    EXPECT_EQ(std::string(e.what()), "vxlan (create VTEP): boom");
    EXPECT_EQ(e.cause(), cause);
    EXPECT_EQ(e.kind(), kind);
  }
  const auto spawn = UnderlayError::spawn("/sbin/ifconfig -a inet", std::runtime_error("ENOENT"));
  const auto wrapped = OverlayError::wrap(OverlayError::Kind::Underlay, spawn);
  EXPECT_EQ(wrapped.message(), spawn.message());
  ASSERT_NE(wrapped.cause(), nullptr);
  // The chain starts at the cause, not at the wrapper. A single entry shows that wrapping added no
  // level of its own between the two.
  EXPECT_EQ(error_chain(wrapped.cause()), std::vector<std::string>{"ENOENT"});
}

TEST(SweepReport, EmptyAndCountedSummaries) {
  EXPECT_EQ(sweep_summary(node::OverlaySweepReport{}),
            "destroyed 0 epair(s), 0 bridge(s), 0 vtep(s); adopted 0 epair(s), 0 bridge(s)");
  // The first three members are lists of names, counted as 1, 2 and 0; the last two are already
  // counts, 5 and 1.
  node::OverlaySweepReport report{{"epair3a"}, {"vorn-br4096", "vorn-br4097"}, {}, 5, 1};
  EXPECT_EQ(sweep_summary(report),
            "destroyed 1 epair(s), 2 bridge(s), 0 vtep(s); adopted 5 epair(s), 1 bridge(s)");
}

TEST(UnderlayAddress, TheAdvertiseForms) {
  struct Case {
    const char* text;
    std::optional<std::string> want;
  } cases[] = {
      {" 10.0.0.5:2377 ", "10.0.0.5"}, {"10.0.0.5", "10.0.0.5"},  {"10.0.0.5:x", "10.0.0.5"},
      {"\t10.0.0.5\n", "10.0.0.5"},    {"fe80::1", std::nullopt}, {"[::1]:2377", std::nullopt},
      {"host:1", std::nullopt},        {"", std::nullopt},        {"10.0.0", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto got = underlay_address(c.text);
    EXPECT_EQ(got ? std::optional(got->to_string()) : std::nullopt, c.want) << c.text;
  }
}

// The VXLAN, forwarding-table reader and IPsec wrappers run through the counting runner, the
// guard, underlay and jails wrappers straight on `runner`. `Ftable` takes no runner, so its work
// would not show in `runner->calls()`. Members not listed keep their defaults, among them the
// system's own ARP table and resolver file.
OverlayTools scripted_tools(const std::shared_ptr<ScriptedRunner>& runner) {
  auto tools = std::make_shared<vorn::FailureCountingRunner>(runner);
  return OverlayTools{
      vorn::overlay::Vxlan(tools, "/sbin/ifconfig", "/sbin/kldload", "vorn"),
      std::make_shared<vorn::overlay::Ftable>(),
      std::make_shared<vorn::overlay::FtableReader>(tools, "/sbin/sysctl"),
      vorn::overlay::ipsec::Ipsec(tools, "/sbin/setkey"),
      std::make_shared<Guard>("/sbin/sysctl", "/sbin/pfctl", "/sbin/ifconfig", runner),
      Underlay("/sbin/ifconfig", runner),
      runtime::Jails("/usr/sbin/jls", runner),
  };
}

TEST(OverlayManagerNew, AnUnresolvableExecutableBuildsNothing) {
  logging::ScopedCapture capture;
  boost::asio::io_context io;
  auto runner = std::make_shared<ScriptedRunner>();
  try {
    OverlayManager::create_with(
        OverlaySettings{"vorn", {}, nullptr, {}, io.get_executor()}, scripted_tools(runner),
        []() -> tl::expected<std::string, std::error_code> {
          return tl::unexpected(std::make_error_code(std::errc::no_such_file_or_directory));
        });
    // Reached only when nothing was thrown; it fails the test but lets the checks below still run.
    ADD_FAILURE() << "built a manager";
  } catch (const Error& e) {
    EXPECT_EQ(e.message(),
              "cannot resolve this executable's path, which is what the daemon re-executes to "
              "program a jail's ARP table");
    const auto chain = error_chain(e);
    // Must stop the test on a mismatch, since the next line indexes the second entry.
    ASSERT_EQ(chain.size(), 2U);
    EXPECT_NE(chain[1].find("No such file or directory"), std::string::npos) << chain[1];
  }
  // The path is resolved before any tool is run, so a failure there leaves the host untouched and
  // logs nothing under the overlay target.
  EXPECT_TRUE(runner->calls().empty());
  EXPECT_TRUE(capture.matching({.target = "vornd::overlay"}).empty());
}

TEST(OverlayManagerNew, ResolvesTheHelperAndRunsNoTool) {
  logging::ScopedCapture capture;
  boost::asio::io_context io;
  auto runner = std::make_shared<ScriptedRunner>();
  const auto manager = t::test_manager(io.get_executor(), scripted_tools(runner), "/opt/vornd");
  const auto events = capture.matching(
      {.level = Level::info, .target = "vornd::overlay", .message = "overlay ARP helper resolved"});
  ASSERT_EQ(events.size(), 1U);
  EXPECT_EQ(events[0].field_text("arp_helper"), "/opt/vornd __jail-arp");
  EXPECT_TRUE(runner->calls().empty());
  EXPECT_EQ(manager->group(), "vorn");
  EXPECT_FALSE(manager->overlay_blackhole());
}

}  // namespace
}  // namespace vorn::daemon::overlay_manager
