// The manager's clone-unit probe over a recorded forwarding-table writer and a scripted sysctl.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "vorn-base/log/log_capture.hpp"
#include "vorn-base/process/counting_runner.hpp"
#include "vorn-base/testing/async_run.hpp"
#include "vorn-base/testing/scripted_runner.hpp"
#include "vorn-overlay/dataplane/runner.hpp"
#include "vornd-overlay/manager.hpp"
#include "vornd-overlay/testing/overlay_state.hpp"

namespace vorn::daemon::overlay_manager {
namespace {

using logging::Level;
namespace ov = vorn::overlay;
namespace t = testing;

// A VTEP's forwarding-table writer that keeps what was asked of it.
class UnitProbeOps final : public ov::FtableOps {
 public:
  void add(std::string_view, const ov::FtableEntry& entry) const override {
    calls.push_back("add " + entry.to_string());
  }
  void remove(std::string_view iface, core::MacAddr mac) const override {
    calls.push_back("remove " + mac.to_string());
    if (fail_remove) throw ov::FtableError::unknown_unit(iface, "withdrawal refused");
  }
  void flush(std::string_view, ov::FlushScope) const override { calls.push_back("flush"); }
  ov::VtepInfo config(std::string_view) const override {
    ov::VtepInfo info;
    info.remote = remote;
    return info;
  }
  std::optional<std::pair<core::Ipv4Addr, std::uint16_t>> remote =
      std::pair{*core::Ipv4Addr::parse("192.0.2.254"), std::uint16_t{4789}};
  bool fail_remove = false;
  mutable std::vector<std::string> calls;
};

class ResolveUnit : public ::testing::Test {
 protected:
  ResolveUnit() {
    auto tools = OverlayTools::system("vorn");
    tools.ftable = ops;
    tools.ftable_reader = std::make_shared<ov::FtableReader>(
        std::make_shared<vorn::FailureCountingRunner>(sysctl), "/sbin/sysctl");
    manager = t::test_manager(io.get_executor(), std::move(tools));
  }
  void units(const std::string& listing) {
    sysctl->expect({"/sbin/sysctl", "-N", "net.link.vxlan"},
                   CommandOutput{listing, "", 0, std::nullopt});
  }
  void dump(int unit, std::string rows) {
    sysctl->expect(
        {"/sbin/sysctl", "-n", "net.link.vxlan." + std::to_string(unit) + ".ftable.dump"},
        CommandOutput{std::move(rows), "", 0, std::nullopt});
  }
  std::optional<std::uint32_t> resolve() {
    return vorn::testing::run_until_done(io, manager->programming().resolve_unit("vorn-vx4096"));
  }
  std::size_t errors() const {
    return capture.count({.level = Level::error,
                          .target = "vornd::overlay",
                          .message_contains = "cannot resolve the adopted VTEP's clone unit"});
  }

  const std::string probe_row = "S 0x02 02:56:4f:52:4e:00 192.0.2.254 0\n";
  const std::vector<std::string> probe_calls{"add 02:56:4f:52:4e:00 -> 192.0.2.254",
                                             "remove 02:56:4f:52:4e:00"};
  logging::ScopedCapture capture;
  boost::asio::io_context io;
  std::shared_ptr<UnitProbeOps> ops = std::make_shared<UnitProbeOps>();
  std::shared_ptr<ScriptedRunner> sysctl = std::make_shared<ScriptedRunner>();
  std::shared_ptr<OverlayManager> manager;
};

TEST_F(ResolveUnit, TheUnitListingTheProbeAndTheProbeWithdrawn) {
  units(
      "net.link.vxlan.3.ftable.count\nnet.link.vxlan.3.ftable.dump\nnet.link.vxlan.0.ftable."
      "count\n");
  dump(0, "S 0x02 02:42:0a:00:09:05 192.0.2.11 0\n");
  dump(3, probe_row);
  EXPECT_EQ(resolve(), 3U);
  EXPECT_EQ(ops->calls, probe_calls);
  EXPECT_EQ(capture.count({.level = Level::info,
                           .message = "resolved the adopted VTEP's clone unit",
                           .fields = {{"iface", "vorn-vx4096"}, {"unit", "3"}}}),
            1U);
  EXPECT_TRUE(sysctl->unmet_expectations().empty());
}

TEST_F(ResolveUnit, AVanishedUnitIsSkippedAndAFailedWithdrawalKeepsTheUnit) {
  units("net.link.vxlan.1.ftable.count\nnet.link.vxlan.2.ftable.count\n");
  sysctl->expect({"/sbin/sysctl", "-n", "net.link.vxlan.1.ftable.dump"},
                 CommandOutput{"", "sysctl: unknown oid 'net.link.vxlan.1.ftable.dump'\n", 1, {}});
  dump(2, probe_row);
  ops->fail_remove = true;
  EXPECT_EQ(resolve(), 2U);
  EXPECT_EQ(ops->calls, probe_calls);
  EXPECT_EQ(errors(), 0U);
  EXPECT_EQ(capture.count({.level = Level::error,
                           .message = "could not withdraw the FDB unit probe; it will be flushed "
                                      "with the interface"}),
            1U);
}

TEST_F(ResolveUnit, FailuresGiveNoUnitAndTheError) {
  // No remote address: nothing installed, no sysctl run.
  ops->remote.reset();
  EXPECT_EQ(resolve(), std::nullopt);
  EXPECT_TRUE(ops->calls.empty());
  EXPECT_TRUE(sysctl->calls().empty());
  const auto events = capture.matching({.level = Level::error, .target = "vornd::overlay"});
  ASSERT_EQ(events.size(), 1U);
  EXPECT_EQ(events[0].field_text("iface"), "vorn-vx4096");
  EXPECT_EQ(events[0].field_text("error"),
            "vxlan FDB: cannot determine the clone unit of interface 'vorn-vx4096' (the interface "
            "has no remote address, so no probe entry can be installed on it). The per-interface "
            "sysctl tree is keyed by clone unit and nothing maps a unit back to a name, so the "
            "forwarding table cannot be read back; flush it and "
            "re-push instead");
  // The probe seen in no table: withdrawn, and no unit.
  ops->remote = std::pair{t::ip("192.0.2.254"), std::uint16_t{4789}};
  units("net.link.vxlan.0.ftable.count\n");
  dump(0, "");
  EXPECT_EQ(resolve(), std::nullopt);
  EXPECT_EQ(ops->calls, probe_calls);
  EXPECT_EQ(errors(), 2U);
}

}  // namespace
}  // namespace vorn::daemon::overlay_manager
