// The production host's overlay step: the start-up sweep reaches whatever overlay manager the
// node runtime holds, through the node's interface alone.
#include "vornd-reconcile/host.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "vorn-agent/rctl.hpp"
#include "vorn-base/error.hpp"
#include "vorn-base/testing/async_run.hpp"
#include "vorn-base/testing/temp_dir.hpp"
#include "vorn-net/subnet.hpp"
#include "vorn-node/node_runtime.hpp"
#include "vorn-runtime/jails.hpp"
#include "vorn-runtime/runtime.hpp"

namespace vorn::daemon::reconcile {
namespace {

// Records what the sweep hands it and answers a fixed report; this test starts nothing.
class RecordingOverlay final : public node::OverlayManager {
 public:
  // Throws as soon as it is called, so a sweep that tried to start the overlay would fail the
  // test.
  boost::asio::awaitable<std::vector<JoinHandle<void>>> start(core::Id, std::optional<std::string>,
                                                              CancellationToken) override {
    throw Error("the overlay is not started by the start-up reconciliation");
  }
  boost::asio::awaitable<node::OverlaySweepReport> reconcile_startup(
      std::vector<node::WantedOverlayNetwork> wanted) override {
    // Keeps one entry per call, which lets the test check how often the sweep came here as well as
    // what it passed.
    handed.push_back(std::move(wanted));
    co_return report;
  }

  // The outer vector holds calls, the inner one the networks of that call.
  std::vector<std::vector<node::WantedOverlayNetwork>> handed;
  // Filled in field order: epairs, bridges, vteps, then two counts. The counts differ, so reading
  // the fourth value in place of the fifth would give 1 where the test expects 2.
  node::OverlaySweepReport report{{"epair4a"}, {"vorn-br4096"}, {"vxlan4096"}, 1, 2};
};

// Builds a node runtime with a state directory and no overlay; the test adds one itself when it
// needs it.
class RuntimeHostOverlay : public ::testing::Test {
 protected:
  void SetUp() override {
    // The optional is dereferenced unchecked, so the literal must stay a valid subnet.
    node = std::make_shared<node::NodeRuntime>(*net::parse_subnet("10.88.0.0/16"));
    node->state_dir = dir;
  }
  // The system's parts, which this test never reaches.
  HostParts parts() const {
    // Sets just the three parts the host's constructor asserts on; network and container_fs stay
    // null.
    HostParts out;
    out.jail_runtime = std::make_shared<runtime::OcijailRuntime>(
        runtime::OcijailRuntime::system(dir + "/ocijail", dir + "/exec"));
    out.jails = std::make_shared<const runtime::Jails>(runtime::Jails::system());
    out.rctl = agent::Rctl::system(false);
    return out;
  }

  boost::asio::io_context io;
  vorn::testing::TempDir tmp{"vorn-reconcile-host"};
  // Initialised from `tmp`, so it must be declared after it.
  const std::string dir = tmp.path().string();
  std::shared_ptr<node::NodeRuntime> node;
};

TEST_F(RuntimeHostOverlay, TheSweepGoesToTheNodesOverlayAndItsReportComesBack) {
  // The absent case comes first, while the node still has no overlay.
  EXPECT_FALSE(runtime_host(node, parts())->has_overlay());
  const auto overlay = std::make_shared<RecordingOverlay>();
  // The host looks at the node's overlay pointer, so setting it here is enough to change the
  // answer of has_overlay.
  node->overlay = overlay;
  const auto host = runtime_host(node, parts());
  ASSERT_TRUE(host->has_overlay());

  core::Network blue;
  blue.id = core::Id::generate();
  blue.spec.annotations.name = "blue";
  const core::Id task = core::Id::generate();
  // One network with one local task, the smallest input that shows both levels of the nested list
  // arriving intact.
  std::vector<node::WantedOverlayNetwork> wanted{
      {blue, {{task, task.str(), *core::Ipv4Addr::parse("10.0.1.5")}}}};
  // Drives the coroutine on `io` until it finishes and hands back its report.
  const node::OverlaySweepReport swept =
      vorn::testing::run_until_done(io, host->reconcile_overlay(wanted));

  // Exactly one call is expected. The size checks are ASSERTs because the lines after them index
  // into these vectors.
  ASSERT_EQ(overlay->handed.size(), 1U);
  ASSERT_EQ(overlay->handed[0].size(), 1U);
  EXPECT_EQ(overlay->handed[0][0].network.spec.annotations.name, "blue");
  ASSERT_EQ(overlay->handed[0][0].tasks.size(), 1U);
  EXPECT_EQ(overlay->handed[0][0].tasks[0].task_id, task);
  EXPECT_EQ(overlay->handed[0][0].tasks[0].address.to_string(), "10.0.1.5");
  EXPECT_EQ(swept.destroyed_epairs, std::vector<std::string>{"epair4a"});
  EXPECT_EQ(swept.destroyed_bridges, std::vector<std::string>{"vorn-br4096"});
  EXPECT_EQ(swept.destroyed_vteps, std::vector<std::string>{"vxlan4096"});
  // The fifth value of the fixed report, returned unchanged through the host.
  EXPECT_EQ(swept.adopted_bridges, 2U);
}

}  // namespace
}  // namespace vorn::daemon::reconcile
