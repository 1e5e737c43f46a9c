// The underlay measurement behind this node's overlay identity, over a scripted ifconfig.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "vorn-base/log_capture.hpp"
#include "vorn-base/testing/async_run.hpp"
#include "vornd-overlay/manager.hpp"
#include "vornd-overlay/testing/overlay_state.hpp"

namespace vorn::daemon::overlay {
namespace {

using logging::Level;
namespace t = testing;

class Measure : public ::testing::Test {
 protected:
  // A manager whose underlay prober answers `ifconfig -a inet` with em0 holding `inet`.
  void manager_with(const std::string& inet_line, std::optional<core::Ipv4Addr> blackhole = {},
                    const std::string& mtu = " mtu 1500") {
    runner->expect({"/sbin/ifconfig", "-a", "inet"},
                   CommandOutput{"em0: flags=8843<UP> metric 0" + mtu + "\n\t" + inet_line + "\n",
                                 "", 0, std::nullopt});
    auto tools = OverlayTools::system("vorn");
    tools.underlay = Underlay("/sbin/ifconfig", runner);
    OverlaySettings settings;
    settings.blackhole = blackhole;
    settings.executor = io.get_executor();
    manager = OverlayManager::create_with(
        std::move(settings), std::move(tools),
        []() -> tl::expected<std::string, std::error_code> { return "/usr/local/sbin/vornd"; });
  }
  Measured measured(const char* address = "192.0.2.10") {
    return vorn::testing::run_until_done(io, manager->measure(t::ip(address)));
  }
  std::optional<UnderlayError::Kind> failure(const char* address = "192.0.2.10") {
    try {
      measured(address);
    } catch (const UnderlayError& e) {
      return e.kind();
    }
    return std::nullopt;
  }
  std::size_t measured_events(std::vector<std::pair<std::string, std::string>> fields) const {
    return capture.count({.level = Level::info,
                          .target = "vornd::overlay",
                          .message = "underlay measured: overlay MTU is the underlay's minus 50, "
                                     "and the blackhole default remote is the top host of the "
                                     "underlay prefix",
                          .fields = std::move(fields)});
  }

  logging::ScopedCapture capture;
  boost::asio::io_context io;
  std::shared_ptr<ScriptedRunner> runner = std::make_shared<ScriptedRunner>();
  std::shared_ptr<OverlayManager> manager;
};

TEST_F(Measure, TheTopHostOfThePrefixIsTheBlackhole) {
  manager_with("inet 192.0.2.10 netmask 0xffffff00 broadcast 192.0.2.255");
  const auto got = measured();
  EXPECT_EQ(got.blackhole, t::ip("192.0.2.254"));
  EXPECT_EQ(got.facts.iface, "em0");
  EXPECT_EQ(got.facts.mtu, 1500U);
  EXPECT_EQ(measured_events({{"iface", "em0"},
                             {"vtep", "192.0.2.10"},
                             {"prefix", "192.0.2.10/24"},
                             {"underlay_mtu", "1500"},
                             {"overlay_mtu", "1450"},
                             {"blackhole", "192.0.2.254"}}),
            1U);
  EXPECT_TRUE(runner->unexpected_calls().empty());
}

TEST_F(Measure, WithoutAnMtuTheOverlayMtuIsZero) {
  manager_with("inet 10.1.2.3 netmask 0xff000000", {}, "");
  EXPECT_EQ(measured("10.1.2.3").blackhole, t::ip("10.255.255.254"));
  EXPECT_EQ(measured_events({{"underlay_mtu", "0"}, {"overlay_mtu", "0"}}), 1U);
}

TEST_F(Measure, PrefixesWithoutAFreeTopHostAreRefused) {
  using Kind = UnderlayError::Kind;
  struct Case {
    const char* inet;
    const char* address;
    std::optional<Kind> kind;
  } cases[] = {
      {"inet 192.0.2.254 netmask 0xffffff00", "192.0.2.254", Kind::BlackholeIsSelf},
      {"inet 192.0.2.9 netmask 0xfffffffc", "192.0.2.9", Kind::PrefixTooSmall},
      {"inet 192.0.2.9 netmask 0xfffffffe", "192.0.2.9", Kind::PrefixTooSmall},
      {"inet 192.0.2.9 netmask 0xffffffff", "192.0.2.9", Kind::PrefixTooSmall},
      {"inet 192.0.2.9 netmask 0xfffffff8", "192.0.2.9", std::nullopt},  // /29: .14
  };
  for (const auto& c : cases) {
    manager_with(c.inet);
    EXPECT_EQ(failure(c.address), c.kind) << c.inet;
  }
  EXPECT_EQ(measured_events({{"blackhole", "192.0.2.14"}}), 1U);
  EXPECT_EQ(measured_events({}), 1U);
}

TEST_F(Measure, AConfiguredBlackholeIsCheckedThenUsed) {
  manager_with("inet 192.0.2.10 netmask 0xffffff00", t::ip("192.0.2.10"));
  EXPECT_EQ(failure(), UnderlayError::Kind::BlackholeIsSelf);
  manager_with("inet 192.0.2.10 netmask 0xffffff00", t::ip("224.0.0.1"));
  EXPECT_EQ(failure(), UnderlayError::Kind::BlackholeRejected);
  EXPECT_EQ(measured_events({}), 0U);
  // A /30 derives nothing, but a configured address on it is fine.
  manager_with("inet 192.0.2.9 netmask 0xfffffffc", t::ip("192.0.2.10"));
  EXPECT_EQ(measured("192.0.2.9").blackhole, t::ip("192.0.2.10"));
  EXPECT_EQ(capture.count({.level = Level::info,
                           .target = "vornd::overlay",
                           .message = "using the configured overlay blackhole default remote",
                           .fields = {{"blackhole", "192.0.2.10"}}}),
            1U);
  EXPECT_EQ(measured_events({{"prefix", "192.0.2.9/30"}, {"blackhole", "192.0.2.10"}}), 1U);
}

}  // namespace
}  // namespace vorn::daemon::overlay
