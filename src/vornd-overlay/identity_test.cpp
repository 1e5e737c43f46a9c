// The underlay measurement behind this node's overlay identity, over a scripted ifconfig.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <cstdlib>
#include <filesystem>

#include "vorn-agent/worker/task_db.hpp"
#include "vorn-base/log/log_capture.hpp"
#include "vorn-base/testing/async_run.hpp"
#include "vorn-base/testing/scripted_runner.hpp"
#include "vorn-base/testing/temp_dir.hpp"
#include "vornd-overlay/manager.hpp"
#include "vornd-overlay/testing/overlay_state.hpp"

namespace vorn::daemon::overlay_manager {
namespace {

using logging::Level;
namespace t = testing;

// Runs the real measurement with a scripted answer from ifconfig. A test first builds a manager
// with manager_with(), then measures; the captured log and the runner last for the whole test,
// even when the manager is replaced.
class Measure : public ::testing::Test {
 protected:
  // A manager whose underlay prober answers `ifconfig -a inet` with em0 holding `inet`.
  void manager_with(const std::string& inet_line, std::optional<core::Ipv4Addr> blackhole = {},
                    const std::string& mtu = " mtu 1500",
                    std::shared_ptr<agent::TaskDb> task_db = nullptr) {
    // Each call scripts one more ifconfig answer. The mtu text goes into the interface's first
    // line, so an empty string gives an interface that reports no MTU.
    runner->expect({"/sbin/ifconfig", "-a", "inet"},
                   CommandOutput{"em0: flags=8843<UP> metric 0" + mtu + "\n\t" + inet_line + "\n",
                                 "", 0, std::nullopt});
    auto tools = OverlayTools::system("vorn");
    // Only the underlay prober is put on the scripted runner; the other tools stay as
    // OverlayTools::system made them.
    tools.underlay = Underlay("/sbin/ifconfig", runner);
    OverlaySettings settings;
    settings.blackhole = blackhole;
    settings.executor = io.get_executor();
    settings.task_db = std::move(task_db);
    manager = OverlayManager::create_with(
        std::move(settings), std::move(tools),
        []() -> tl::expected<std::string, std::error_code> { return "/usr/local/sbin/vornd"; });
  }
  Measured measured(const char* address = "192.0.2.10") {
    return vorn::testing::run_until_done(io, manager->measure(t::ip(address)));
  }
  // Returns the kind of the refusal, or nullopt when the measurement succeeded. Any other
  // exception passes through and fails the test.
  std::optional<UnderlayError::Kind> failure(const char* address = "192.0.2.10") {
    try {
      measured(address);
    } catch (const UnderlayError& e) {
      return e.kind();
    }
    return std::nullopt;
  }
  // The fields given need only be some of those in the event, so a test can name just the ones it
  // is about; an empty list counts every completed measurement.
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
    // Empty when the measurement is expected to succeed.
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
  // The log gathers over all the cases, so a total of one shows that the refused prefixes logged
  // no measurement.
  EXPECT_EQ(measured_events({}), 1U);
}

// A configured address replaces the derived one but is checked first: the node's own address and a
// multicast address are both refused.
TEST_F(Measure, AConfiguredBlackholeIsCheckedThenUsed) {
  manager_with("inet 192.0.2.10 netmask 0xffffff00", t::ip("192.0.2.10"));
  EXPECT_EQ(failure(), UnderlayError::Kind::BlackholeIsSelf);
  manager_with("inet 192.0.2.10 netmask 0xffffff00", t::ip("224.0.0.1"));
  EXPECT_EQ(failure(), UnderlayError::Kind::BlackholeRejected);
  // The check throws before anything is logged, so neither refusal leaves a measurement event.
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

// Adds the adoption step and a view of the manager's records. Whether networks are seeded before
// or after the first adoption decides what a test shows, because a teardown needs an earlier
// identity with another node id.
class Adopt : public Measure {
 protected:
  void adopt(const core::Id& node, std::optional<std::string> addr) {
    vorn::testing::run_until_done(io, manager->adopt_identity(node, std::move(addr)));
  }
  void seed(boost::asio::awaitable<void> work) {
    vorn::testing::run_until_done(io, std::move(work));
  }
  // The identity and the recorded network ids, read under the lock.
  std::pair<std::optional<Identity>, std::vector<core::Id>> state() {
    // The lambda is a temporary that holds this for the coroutine. It lives until the end of the
    // full expression, and run_until_done finishes the coroutine within it.
    return vorn::testing::run_until_done(
        io,
        [this]()
            -> boost::asio::awaitable<std::pair<std::optional<Identity>, std::vector<core::Id>>> {
          // The lock object is what get() takes to reach the records, and it stays held while the
          // ids are gathered. The results are returned as copies, so the caller can read them
          // after the lock is released.
          auto held = co_await manager->records().lock();
          std::vector<core::Id> ids;
          for (const auto& [id, network] : manager->records().get(held).networks) ids.push_back(id);
          co_return std::pair{manager->records().get(held).identity, ids};
        }());
  }
  // Puts two networks straight into the records, without going through an adoption.
  void two_networks() {
    for (char id : {'b', 'r'}) {
      seed(t::seed_network(*manager,
                           NetworkState(t::overlay_network(id, std::string(1, id), false, 4789))));
    }
  }
  // One scripted answer serves one measurement, so a test that adopts with an address a second
  // time needs this first.
  void ifconfig_again() {
    runner->expect({"/sbin/ifconfig", "-a", "inet"},
                   CommandOutput{"em0: flags=8843<UP> metric 0 mtu 1500\n\tinet 192.0.2.10 "
                                 "netmask 0xffffff00\n",
                                 "", 0, std::nullopt});
  }
  std::size_t joined_other() const {
    return capture.count({.level = Level::warn,
                          .message = "this node joined a different cluster; tearing down the "
                                     "overlays of the previous one"});
  }
  const core::Id me = t::id_of('m');
  const core::Id other = t::id_of('o');
};

TEST_F(Adopt, TheSameOrAFirstNodeIdKeepsTheNetworks) {
  manager_with("inet 192.0.2.10 netmask 0xffffff00");
  two_networks();
  // The published address comes with spaces and a port; the identity must hold just 192.0.2.10.
  adopt(me, " 192.0.2.10:2377 ");
  auto [identity, ids] = state();
  ASSERT_TRUE(identity);
  EXPECT_EQ(identity->node_id, me);
  EXPECT_EQ(identity->vtep, t::ip("192.0.2.10"));
  EXPECT_EQ(identity->blackhole, t::ip("192.0.2.254"));
  EXPECT_EQ(identity->facts.iface, "em0");
  EXPECT_EQ(ids.size(), 2U);
  // A role change: measured again, nothing torn down.
  ifconfig_again();
  adopt(me, "192.0.2.10");
  EXPECT_EQ(state().second.size(), 2U);
  EXPECT_EQ(joined_other(), 0U);
  // Both scripted answers were used, which shows that the second adoption measured again and did
  // not reuse the first result.
  EXPECT_TRUE(runner->unmet_expectations().empty());
}

// The networks are there but no identity was ever held, so there is no old node id to differ from
// and the networks stay.
TEST_F(Adopt, AnotherNodeIdOverAnEmptyIdentityTearsNothingDown) {
  manager_with("inet 192.0.2.10 netmask 0xffffff00");
  two_networks();
  adopt(other, "192.0.2.10");
  EXPECT_EQ(state().first->node_id, other);
  EXPECT_EQ(state().second.size(), 2U);
  EXPECT_EQ(joined_other(), 0U);
}

TEST_F(Adopt, AnotherClusterTearsDownEveryNetworkEvenWhenTheMeasurementFails) {
  manager_with("inet 192.0.2.10 netmask 0xffffff00");
  adopt(me, "192.0.2.10");
  two_networks();
  // The measurement for the new cluster fails, which leaves the new identity empty. The teardown
  // depends only on the old and new node ids and still runs.
  runner->expect({"/sbin/ifconfig", "-a", "inet"}, CommandOutput{"", "boom\n", 1, std::nullopt});
  adopt(other, "192.0.2.10:2377");
  auto [identity, ids] = state();
  EXPECT_FALSE(identity);
  // Both networks are gone from the records even though there is no identity to replace the old
  // one.
  EXPECT_TRUE(ids.empty());
  EXPECT_EQ(capture.count({.level = Level::warn,
                           .message = "cannot measure this node's underlay, so it can host no "
                                      "overlay network; bridge networks are unaffected",
                           .fields = {{"node_id", other.str()}, {"vtep", "192.0.2.10"}}}),
            1U);
  EXPECT_EQ(capture.count({.level = Level::warn,
                           .message = "this node joined a different cluster; tearing down the "
                                      "overlays of the previous one",
                           .fields = {{"node_id", other.str()}}}),
            1U);
  // This manager has no network manager, so each sweep fails and is reported; the networks are
  // dropped from the state all the same.
  EXPECT_EQ(capture.count({.level = Level::error, .message = "cannot tear down a stale overlay"}),
            2U);
}

// A missing address, an IPv6 address and a host name all yield no underlay address. The identity
// of the first adoption is cleared, not kept, as the node can no longer be reached at it.
TEST_F(Adopt, NoAdvertisedAddressRunsNothingAndLeavesNoIdentity) {
  manager_with("inet 192.0.2.10 netmask 0xffffff00");
  adopt(me, "192.0.2.10");
  for (const std::optional<std::string>& addr :
       {std::optional<std::string>{}, std::optional<std::string>{"[::1]:2377"},
        std::optional<std::string>{"host:1"}}) {
    adopt(me, addr);
    EXPECT_FALSE(state().first);
  }
  // Only the first adoption ran ifconfig; the other three ended before any measurement.
  EXPECT_EQ(runner->calls().size(), 1U);
  EXPECT_EQ(capture.count({.level = Level::warn,
                           .message = "this node publishes no underlay address, so it can host no "
                                      "overlay network: set advertise_addr in vornd.toml",
                           .fields = {{"node_id", me.str()}}}),
            3U);
}

// The node reaches the manager through its interface alone: a start adopts this node's identity,
// then runs the periodic resync and, over a task database, the DNS feed, until the runtime's
// token is cancelled.
TEST_F(Adopt, TheNodesStartAdoptsTheIdentityThenRunsItsLoopsUntilTheTokenIsCancelled) {
  // Outlives both rounds, so the task database of the second round has its folder until its loops
  // have ended.
  const vorn::testing::TempDir dir("vorn-overlay-start");
  for (const bool with_db : {false, true}) {
    SCOPED_TRACE(with_db ? "with a task database" : "without one");
    manager_with(
        "inet 192.0.2.10 netmask 0xffffff00", {}, " mtu 1500",
        with_db ? std::make_shared<agent::TaskDb>(agent::TaskDb::open(dir.path())) : nullptr);
    // Calls start() through the base class, as the node does.
    node::OverlayManager& seam = *manager;
    CancellationToken token;
    const std::vector<JoinHandle<void>> loops =
        vorn::testing::run_until_done(io, seam.start(me, "192.0.2.10:2377", token));
    const auto identity = state().first;
    ASSERT_TRUE(identity);
    EXPECT_EQ(identity->node_id, me);
    EXPECT_EQ(identity->vtep, t::ip("192.0.2.10"));
    // The resync loop is there in both rounds; the DNS feed joins it only when there is a task
    // database to read.
    ASSERT_EQ(loops.size(), with_db ? 2U : 1U);
    // start() must return with the loops still running, not wait for them.
    for (const auto& loop : loops) EXPECT_FALSE(loop.is_finished());
    token.cancel();
    for (const auto& loop : loops) {
      // One cancel ends every loop. A joined loop with a value ended normally and did not fail.
      EXPECT_TRUE(vorn::testing::run_until_done(io, loop.join()).has_value());
    }
    EXPECT_TRUE(runner->unmet_expectations().empty());
  }
}

}  // namespace
}  // namespace vorn::daemon::overlay_manager
