// The pieces around joins and role changes that need no cluster: the manager-list persister, the
// role watch's waits and failures, role application's refusals and the join configuration.
#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "vorn-base/async/runtime.hpp"
#include "vorn-base/log/log_capture.hpp"
#include "vorn-base/testing/async_run.hpp"
#include "vorn-base/testing/eventually.hpp"
#include "vorn-base/testing/temp_dir.hpp"
#include "vorn-ca/root.hpp"
#include "vorn-proto/health.hpp"
#include "vornd-identity/channels.hpp"
#include "vornd-identity/identity_store.hpp"
#include "vornd-identity/join_remote.hpp"
#include "vornd-identity/remote_renewal.hpp"
#include "vornd-lifecycle/apply_role.hpp"
#include "vornd-lifecycle/bringup.hpp"
#include "vornd-lifecycle/restart.hpp"
#include "vornd-lifecycle/role_watch.hpp"
#include "vornd-lifecycle/worker_runtime.hpp"
#include "vornd-session/agent.hpp"

namespace vorn::daemon::role_change_test {
namespace {
using vorn::testing::run_on;

namespace fs = std::filesystem;
namespace asio = boost::asio;
using logging::Level;
using namespace std::chrono_literals;

bool eventually(const std::function<bool()>& done, std::chrono::seconds limit = 20s) {
  return vorn::testing::eventually(done, limit);
}

using vorn::testing::TempDir;

dispatcher::ManagerPeer peer(const std::string& addr) {
  return dispatcher::ManagerPeer{core::Id::generate(), addr, 10};
}

ca::NodeIdentity identity_for(core::NodeRole role) {
  static const auto root = ca::RootCa::generate("c0000000000000000000000000");
  return self_issue(ClusterSigner{root, std::nullopt}, core::Id::generate(), role,
                    "c0000000000000000000000000", Duration::from_seconds(3600), root.cert_pem());
}

TEST(ManagerPersist, WritesAChangedListOnceAndNeverAnEmptyOne) {
  Runtime rt(Runtime::Options{1, 2});
  TempDir dir;
  save_managers(dir.path(), {"10.0.0.1:2377"});
  logging::ScopedCapture capture;
  auto [tx, rx] = Watch<dispatcher::AgentState>::channel(
      dispatcher::AgentState{{peer("10.0.0.1:2377")}, {}, {}, {}, {}});
  CancellationToken token;
  auto task = spawn_manager_persist(rt.executor(), dir.path(), rx, token);
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(capture.contains({.message = "manager list persisted"}));  // same as the file
  tx.send(dispatcher::AgentState{
      {peer("10.0.0.2:2377"), peer(""), peer("10.0.0.3:2377")}, {}, {}, {}, {}});
  ASSERT_TRUE(eventually([&] { return capture.contains({.message = "manager list persisted"}); }));
  EXPECT_TRUE(
      capture.contains({.message = "manager list persisted", .fields = {{"managers", "2"}}}));
  EXPECT_EQ(load_managers(dir.path()),
            (std::vector<std::string>{"10.0.0.2:2377", "10.0.0.3:2377"}));
  // A session that momentarily knows nobody erases nothing; the same list again writes nothing.
  tx.send(dispatcher::AgentState{{}, {}, {}, {}, {}});
  tx.send(dispatcher::AgentState{{peer("10.0.0.2:2377"), peer("10.0.0.3:2377")}, {}, {}, {}, {}});
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(capture.count({.message = "manager list persisted"}), 1U);
  EXPECT_EQ(load_managers(dir.path()),
            (std::vector<std::string>{"10.0.0.2:2377", "10.0.0.3:2377"}));
  token.cancel();
  EXPECT_TRUE(run_on(rt, task.join()).has_value());
}

TEST(RoleWatch, WaitsForADifferentRoleAndRetriesAFailedRenewal) {
  Runtime rt(Runtime::Options{1, 2});
  TempDir dir;
  auto [slot, control] = ClusterSlot::create();
  auto live = ca::LiveIdentity::create(identity_for(core::NodeRole::Worker));
  logging::ScopedCapture capture;
  auto [tx, rx] = Watch<dispatcher::AgentState>::channel(dispatcher::AgentState{});
  CancellationToken token;
  auto task =
      spawn_role_watch(rt.executor(), dir.path(), live, rx, slot, token, core::NodeRole::Worker);
  core::Node node;
  node.spec.role = core::NodeRole::Worker;
  // No node record, then the role the runtime already has: nothing.
  tx.send(dispatcher::AgentState{{}, {}, std::nullopt, {}, {}});
  tx.send(dispatcher::AgentState{{}, {}, node, {}, {}});
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(capture.contains({.target = "vornd::cluster"}));
  // Promoted while the session knows no manager: the renewal fails and is retried.
  node.spec.role = core::NodeRole::Manager;
  tx.send(dispatcher::AgentState{{}, {}, node, {}, {}});
  ASSERT_TRUE(eventually([&] {
    return capture.contains({.level = Level::warn,
                             .message = "cannot renew the certificate for the new role; retrying"});
  }));
  EXPECT_TRUE(capture.contains(
      {.message = "this node's role changed in the store; renewing the certificate to apply it",
       .fields = {{"from", "vorn-worker"}, {"to", "vorn-manager"}}}));
  EXPECT_TRUE(capture.contains(
      {.level = Level::warn,
       .message = "cannot renew the certificate for the new role; retrying",
       .fields = {
           {"error", "NodeCA IssueNodeCertificate at (none): no manager address to renew against"},
           {"to", "vorn-manager"}}}));
  // Cancelled during the pause: it ends without sending anything.
  token.cancel();
  EXPECT_TRUE(run_on(rt, task.join()).has_value());
  auto queued = control.try_recv();
  EXPECT_FALSE(queued && *queued);
}

TEST(ApplyRole, RefusesBeforeTouchingTheConsensusState) {
  Runtime rt(Runtime::Options{1, 2});
  struct Case {
    std::string name;
    std::optional<core::NodeRole> stored;
    core::NodeRole target;
    std::vector<std::string> managers;
    std::string error;
  };
  const std::vector<Case> cases{
      {"no identity",
       std::nullopt,
       core::NodeRole::Manager,
       {"10.0.0.1:2377"},
       "no certificate on disk while applying a role change; re-join this node"},
      {"renewal did not land",
       core::NodeRole::Worker,
       core::NodeRole::Manager,
       {"10.0.0.1:2377"},
       "the certificate on disk carries the vorn-worker role, not the vorn-manager this rebuild "
       "applies — the renewal that precedes a role rebuild did not land"},
      {"demotion without managers",
       core::NodeRole::Worker,
       core::NodeRole::Worker,
       {},
       "no manager address to rebuild against; the session's manager list was empty"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    ClusterOptions config{.node_name = "n"};
    config.state_dir = dir.path();
    if (c.stored) identity::save(dir.path(), identity_for(*c.stored));
    fs::create_directories(dir.path() / "raft");
    std::ofstream(dir.path() / "raft" / "raft-id") << "7\n";
    Bringup bringup;
    bringup.config = &config;
    try {
      (void)run_on(rt, apply_role(bringup, c.managers, c.target));
      ADD_FAILURE() << c.name << ": applied";
    } catch (const Error& e) {
      EXPECT_EQ(e.message(), c.error) << c.name;
    }
    EXPECT_TRUE(fs::exists(dir.path() / "raft" / "raft-id")) << c.name;
  }
}

TEST(JoinConfig, TakesALiteralListenAddressAndTheAdvertiseAddress) {
  Daemon daemon{ClusterOptions{.node_name = "n"}, nullptr, nullptr, nullptr, {}, {}};
  daemon.config.listen_addr = *net::SocketAddr::parse("10.0.0.9:2377");
  daemon.config.advertise_addr = "10.0.0.9";
  struct Case {
    std::optional<std::string> listen;
    std::optional<std::string> advertise;
    std::string want_listen;
    std::optional<std::string> want_advertise;
    bool warns;
  };
  const std::vector<Case> cases{
      {"0.0.0.0:2377", std::nullopt, "0.0.0.0:2377", "10.0.0.9", false},
      {"manager.example:2377", "192.0.2.1", "10.0.0.9:2377", "192.0.2.1", true},
      {"2377", std::nullopt, "10.0.0.9:2377", "10.0.0.9", true},
      {std::nullopt, std::nullopt, "10.0.0.9:2377", "10.0.0.9", false},
  };
  for (const auto& c : cases) {
    logging::ScopedCapture capture;
    const ClusterOptions joined = daemon.join_config(c.listen, c.advertise);
    EXPECT_EQ(joined.listen_addr.to_string(), c.want_listen) << c.listen.value_or("-");
    EXPECT_EQ(joined.advertise_addr, c.want_advertise) << c.listen.value_or("-");
    EXPECT_EQ(
        capture.contains({.level = Level::warn,
                          .message = "ignoring an unusable ListenAddr; keeping the configured "
                                     "one"}),
        c.warns)
        << c.listen.value_or("-");
  }
  EXPECT_EQ(daemon.config.listen_addr.to_string(), "10.0.0.9:2377");
}

}  // namespace
}  // namespace vorn::daemon::role_change_test
