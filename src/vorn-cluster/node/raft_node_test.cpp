/*
 * Checks a manager node's start-up steps one by one and the whole node over its life: first start,
 * restart, refusal, full disk, stop and kill. The fixture holds a temporary directory and a
 * runtime, and each coroutine is driven to its end from the test's own thread, so a start after a
 * stop on the same directory is a restart. What a node did is read back from three places: the
 * store's view, the files left in the raft directory and the captured log events. The pure helpers
 * (settings, seed objects, dirty-state reasons) are tested without a node. A directory is opened
 * by one node at a time, so tests that start it again stop the earlier node first.
 */
#include "vorn-cluster/node/raft_node.hpp"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <cstring>
#include <fstream>
#include <future>
#include <iterator>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <thread>
#include <utility>

#include "vorn-base/async/runtime.hpp"
#include "vorn-base/log/log_capture.hpp"
#include "vorn-base/testing/async_run.hpp"
#include "vorn-base/testing/free_ports.hpp"
#include "vorn-cluster/log/log_db.hpp"
#include "vorn-cluster/node/identity_files.hpp"
#include "vorn-cluster/node/node_error.hpp"
#include "vorn-cluster/node/role_watcher.hpp"
#include "vorn-cluster/testing/proposing_child.hpp"
#include "vorn-cluster/testing/store_fixtures.hpp"
#include "vorn-cluster/testing/temp_dir.hpp"
#include "vorn-proto/health.hpp"

namespace vorn::cluster::raft_node_test {
namespace {
using vorn::testing::run_on;

namespace asio = boost::asio;
namespace fs = std::filesystem;
using logging::EventMatch;
using logging::Level;
using ::testing::HasSubstr;

// Both wrong-key paths, a key given by the caller and a replaced key file, are held to this same
// text.
constexpr std::string_view kAead =
    "sealed record failed authenticated decryption: wrong DEK or corrupted/tampered data";

// Binary mode keeps the bytes as they are, which matters because the saved key and log database
// are later written back. A file that cannot be opened gives an empty string, not a failure.
std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Sets neither a bind address nor an identity, so start_server opens no listener and the transport
// has no peer channels. The listen address is then just the address recorded for this node; port
// 2377 is not bound and tests cannot collide on it.
RaftNodeConfig node_config(const fs::path& dir) {
  RaftNodeConfig c;
  c.raft_dir = dir;
  c.listen_addr = "127.0.0.1:2377";
  // The daemon's timings: a sole voter campaigns at once, so no test waits for a timeout.
  c.heartbeat_interval_ms = 1000;
  // raft_settings also derives the append-entries timeout from this value: 10000 / 2 gives 5 s.
  c.election_timeout_min_ms = 10000;
  c.election_timeout_max_ms = 20000;
  return c;
}

// The index of the first captured event whose message contains `text`, or the event count.
std::size_t first_event(const std::vector<logging::CapturedEvent>& events, std::string_view text) {
  for (std::size_t i = 0; i < events.size(); ++i) {
    if (events[i].message.find(text) != std::string::npos) return i;
  }
  // Returning the count makes an order check such as ASSERT_LT(a, b) fail when `a` is absent,
  // since no result can be larger. If only `b` is absent the check still passes, so its presence
  // needs a check of its own.
  return events.size();
}

// Runs `work` and returns the NodeError it throws (failing the test when it throws none).
template <class Work>
NodeError node_error_of(Work work) {
  // Just NodeError is caught; an exception of another type leaves this function and fails the test
  // under its own message.
  try {
    work();
  } catch (const NodeError& e) {
    return e;
  }
  // ADD_FAILURE records the failure without ending the test, so a value must still be returned.
  // The caller's checks on kind and message then run against this placeholder error.
  ADD_FAILURE() << "expected a NodeError";
  return NodeError::missing_identity();
}

// Gives each test a directory and a runtime of its own. The helpers block the test thread until
// the coroutine ends and let its exception through, which is what node_error_of relies on.
class RaftNodeTest : public ::testing::Test {
 protected:
  // A subdirectory that the fixture does not create: open_storage makes it, as on a first start. A
  // test that puts files there beforehand has to create it itself.
  fs::path dir() const { return tmp_.path() / "raft"; }
  RaftNode start(RaftNodeConfig c, std::string name = "mgr-1") {
    return run_on(runtime_, RaftNode::start(std::move(c), std::move(name)));
  }
  // Takes the node by value, so the caller gives up its handle, and returns after the shutdown
  // coroutine has finished. Only then may the same directory be started again.
  void stop(RaftNode node) { run_on(runtime_, RaftNode::shutdown(std::move(node))); }
  // `assigned` picks how the raft id is found: nullopt uses the recorded id or creates one, 0 uses
  // the recorded id or reports 0 without creating one, and another value is used as given. With no
  // certificate id and no key passed, the node id and the key come from the directory.
  OpenStorage open(std::optional<std::uint64_t> assigned = std::nullopt) {
    return run_on(runtime_, open_storage(dir(), std::nullopt, assigned, std::nullopt,
                                         runtime_.blocking_executor()));
  }

  // Declared before the runtime, so it is destroyed after it: the runtime is gone by the time the
  // directory goes.
  testutil::TempDir tmp_;
  // Both counts matter: coroutines run on the workers, while open_storage does its file and
  // database work on the blocking pool.
  Runtime runtime_{Runtime::Options{.worker_threads = 2, .blocking_threads = 2}};
};

TEST(RaftNodeConfig, PeerAddrPrefersTheAdvertiseAddress) {
  struct Case {
    std::string listen, advertise, peer;
  };
  const std::vector<Case> cases = {
      {"10.0.0.1:2377", "", "10.0.0.1:2377"},
      {"10.0.0.1:2377", "192.0.2.7:4242", "192.0.2.7:4242"},
      {"0.0.0.0:2377", "192.0.2.7:2377", "192.0.2.7:2377"},
      {"0.0.0.0:2377", "", "0.0.0.0:2377"},
  };
  for (const auto& c : cases) {
    RaftNodeConfig config;
    config.listen_addr = c.listen;
    config.advertise_addr = c.advertise;
    EXPECT_EQ(config.peer_addr(), c.peer) << c.listen << " / " << c.advertise;
  }
}

// The configured timings reach the library unchanged (none swapped, none replaced by a default),
// and the settings pass the library's validation. The fixed snapshot settings are exercised by
// their behaviour in raft_node_snapshot_test.cpp.
TEST(RaftSettings, CarryTheConfiguredTimingsAndValidate) {
  struct Case {
    std::uint64_t heartbeat, min, max;
  };
  // The three values differ within each case, so two swapped timings would show. The last case has
  // the narrowest range, 15000 to 15001 ms, and must still validate.
  for (const Case& t :
       {Case{1000, 10000, 20000}, Case{500, 6000, 9000}, Case{2000, 15000, 15001}}) {
    RaftNodeConfig config;
    config.heartbeat_interval_ms = t.heartbeat;
    config.election_timeout_min_ms = t.min;
    config.election_timeout_max_ms = t.max;
    const raft::Config c = raft_settings(config);
    EXPECT_EQ(c.heartbeat_interval, std::chrono::milliseconds(t.heartbeat)) << t.heartbeat;
    EXPECT_EQ(c.election_timeout_min, std::chrono::milliseconds(t.min)) << t.min;
    EXPECT_EQ(c.election_timeout_max, std::chrono::milliseconds(t.max)) << t.max;
    EXPECT_TRUE(raft::Config::validate(c).has_value()) << t.heartbeat;
  }
}

// Pins the values a new cluster is founded with. They are committed to the store by the first
// seeding, so a changed default reaches clusters seeded afterwards and not those whose store
// already holds a cluster object.
TEST(SeedObjects, DefaultClusterAndSelfNode) {
  const core::Cluster c = default_cluster();
  EXPECT_TRUE(core::is_valid_id(c.id.str()));
  // Zero until the object is stored; the version above zero seen after a real start comes from the
  // commit.
  EXPECT_EQ(c.meta.version.value, 0u);
  EXPECT_EQ(c.spec.annotations.name, "default");
  // raft_settings sets the same two figures, 10000 and 500, by itself and takes just the timings
  // from its config. Changing one place does not change the other.
  EXPECT_EQ(c.spec.raft.snapshot_interval, 10000u);
  EXPECT_EQ(c.spec.raft.log_entries_for_slow_followers, 500u);
  EXPECT_EQ(c.spec.raft.heartbeat_tick, 1u);
  EXPECT_EQ(c.spec.raft.election_tick, 10u);
  EXPECT_EQ(c.spec.dispatcher.heartbeat_period, Duration::from_seconds(5));
  // 7,776,000 s is 90 days of 86,400 s.
  EXPECT_EQ(c.spec.ca.node_cert_expiry, Duration::from_seconds(7'776'000));
  EXPECT_EQ(c.spec.default_address_pool, std::vector<std::string>{"10.100.0.0/14"});
  EXPECT_EQ(c.spec.subnet_size, 24u);
  EXPECT_FALSE(c.spec.autolock);
  EXPECT_FALSE(c.spec.unlock_key.has_value());
  EXPECT_TRUE(c.join_tokens.worker.empty() && c.join_tokens.manager.empty());
  EXPECT_FALSE(c.root_ca_cert || c.encrypted_root_ca_key || c.root_rotation);
  // Each call makes a new id, so seeding twice would leave two different cluster objects instead
  // of overwriting one. That is why seed_cluster_state looks for an existing cluster first.
  EXPECT_NE(default_cluster().id, c.id);

  const core::Id id = testutil::id_n(5);
  const core::Node n = self_node(id, 42, "mgr-1", "10.0.0.1:2377");
  EXPECT_EQ(n.id, id);
  EXPECT_EQ(n.meta.version.value, 0u);
  EXPECT_EQ(n.spec.name, "mgr-1");
  EXPECT_TRUE(n.spec.labels.empty());
  EXPECT_EQ(n.spec.role, core::NodeRole::Manager);
  EXPECT_EQ(n.spec.availability, core::Availability::Active);
  EXPECT_FALSE(n.description.has_value());
  EXPECT_EQ(n.status.state, core::NodeState::Ready);
  EXPECT_TRUE(n.status.message.empty() && n.status.addr.empty());
  ASSERT_TRUE(n.manager_status.has_value());
  // self_node sets the leader flag and Reachable outright instead of asking the engine. It
  // describes a node that is seeding its own cluster, which it can do only while leading.
  EXPECT_EQ(*n.manager_status,
            (core::ManagerStatus{42, "10.0.0.1:2377", true, core::Reachability::Reachable}));
  EXPECT_EQ(n.certificate_status, core::CertificateStatus::Unknown);
  EXPECT_FALSE(n.certificate_issuer.has_value());
}

// The checks run in a fixed order and the first match gives the reason, so a store with several
// kinds of leftovers reports one of them. Each case below leaves the earlier checks unmet in order
// to reach its own.
TEST(DirtyStateReason, Table) {
  const core::Id me = testutil::id_n(1);
  auto with = [](auto fill) {
    StoreInner s;
    fill(s);
    return s;
  };
  // Cluster n gets id 900 + n, so cluster(1) and cluster(2) are two objects in the store rather
  // than one replacing the other, and neither shares an id with the other fixtures.
  auto cluster = [](std::uint64_t n) {
    core::Cluster c = core::default_cluster(testutil::id_n(900 + n), Timestamp{1, 0});
    return core::StoreObject{c};
  };
  struct Case {
    StoreInner store;
    std::uint64_t raft_id;
    std::optional<std::string> reason;
  };
  std::vector<Case> cases;
  // One cluster object and only this node's node object: clean.
  cases.push_back({with([&](StoreInner& s) {
                     s.insert_object(cluster(1));
                     s.insert_object(core::StoreObject{testutil::make_node(1)});
                   }),
                   0, std::nullopt});
  cases.push_back({StoreInner{}, 0, std::nullopt});
  // The raft id is looked at before the store, so it is reported even though the store is empty.
  cases.push_back({StoreInner{}, 77, "raft member ID 77 on disk"});
  // Two services and a task: services are checked before tasks, so the answer counts the 2
  // services and does not mention the task.
  cases.push_back({with([](StoreInner& s) {
                     s.insert_object(core::StoreObject{testutil::make_service(2, "a")});
                     s.insert_object(core::StoreObject{testutil::make_service(3, "b")});
                     s.insert_object(core::StoreObject{testutil::make_task(4)});
                   }),
                   0, "2 service(s) in the local store"});
  cases.push_back(
      {with([](StoreInner& s) { s.insert_object(core::StoreObject{testutil::make_task(4)}); }), 0,
       "1 task(s) in the local store"});
  cases.push_back({with([](StoreInner& s) {
                     core::Network n;
                     n.id = testutil::id_n(5);
                     n.spec.annotations.name = "net";
                     s.insert_object(core::StoreObject{n});
                   }),
                   0, "1 network(s) in the local store"});
  cases.push_back({with([](StoreInner& s) {
                     core::Secret x;
                     x.id = testutil::id_n(6);
                     x.spec.annotations.name = "sec";
                     s.insert_object(core::StoreObject{x});
                   }),
                   0, "1 secret(s) in the local store"});
  cases.push_back({with([](StoreInner& s) {
                     s.insert_object(core::StoreObject{testutil::make_config(7, "cfg")});
                   }),
                   0, "1 config(s) in the local store"});
  // A single cluster object is accepted, as the first case shows; the reason starts at two.
  cases.push_back({with([&](StoreInner& s) {
                     s.insert_object(cluster(1));
                     s.insert_object(cluster(2));
                   }),
                   0, "2 cluster objects in the local store"});
  // `me` is node 1, so of the three nodes it is skipped and the other two are counted.
  cases.push_back({with([](StoreInner& s) {
                     s.insert_object(core::StoreObject{testutil::make_node(1)});
                     s.insert_object(core::StoreObject{testutil::make_node(2)});
                     s.insert_object(core::StoreObject{testutil::make_node(3)});
                   }),
                   0, "2 node object(s) belonging to other nodes"});
  // The removed ids and the applied position are checked last, so these two cases need a store
  // without objects.
  cases.push_back({with([](StoreInner& s) { s.removed_raft_ids.insert(9); }), 0,
                   "a raft removal blacklist from a previous cluster"});
  cases.push_back({with([](StoreInner& s) { s.last_applied = testutil::log_id(3); }), 0,
                   "applied raft entries from a previous cluster"});
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(dirty_state_reason(cases[i].store, me, cases[i].raft_id), cases[i].reason)
        << "case " << i;
  }
}

// Four openings of one directory, each in its own block so that the storage is released before the
// next one opens it.
TEST_F(RaftNodeTest, OpenStorageCreatesTheIdentityFilesOnceAndInspectCreatesNothing) {
  {
    // Inspect-only on a fresh directory: no raft id, and no "raft-id" written.
    OpenStorage s = open(0);
    // With 0 assigned and nothing recorded, open_storage_blocking falls to value_or(0) and never
    // calls load_or_create_raft_id. The node id is created all the same, since it is loaded or
    // made before the raft id is settled.
    EXPECT_EQ(s.raft_id, 0u);
    EXPECT_FALSE(fs::exists(dir() / kRaftIdFile));
    EXPECT_TRUE(fs::exists(dir() / kNodeIdFile));
  }
  std::uint64_t first_id = 0;
  core::Id node_id;
  {
    // The log database already exists from the inspection while "raft-id" does not. That order is
    // accepted; it is the reverse, an id without its log, that counts as a lost log.
    OpenStorage s = open();
    first_id = s.raft_id;
    node_id = s.node_id;
    EXPECT_NE(first_id, 0u);
    EXPECT_EQ(read_file(dir() / kRaftIdFile), fmt::format("{}\n", first_id));
    EXPECT_EQ(read_file(dir() / kNodeIdFile), fmt::format("{}\n", node_id));
    // The two ids are readable by other users, unlike the key file, which is kept at 0600
    // elsewhere in these tests.
    EXPECT_EQ(fs::status(dir() / kRaftIdFile).permissions(), static_cast<fs::perms>(0644));
    EXPECT_EQ(fs::status(dir() / kNodeIdFile).permissions(), static_cast<fs::perms>(0644));
    EXPECT_TRUE(fs::exists(dir() / kDekFile));
  }
  {
    OpenStorage s = open();
    EXPECT_EQ(s.raft_id, first_id);
    EXPECT_EQ(s.node_id, node_id);
  }
  {
    // An assigned id is used as given and not written.
    OpenStorage s = open(first_id + 1);
    // The caller's id wins over the recorded one for this opening alone; the file keeps the first
    // id, so a later plain opening would return to it.
    EXPECT_EQ(s.raft_id, first_id + 1);
    EXPECT_EQ(read_file(dir() / kRaftIdFile), fmt::format("{}\n", first_id));
  }
}

// 0 parses as a number but is refused, because it stands for "no raft id" in OpenStorage and in
// dirty_state_reason. The id is read before the check for a lost log, so the error is
// CorruptRaftId although this directory has no log database either.
TEST_F(RaftNodeTest, CorruptRaftIdStopsStartUp) {
  fs::create_directories(dir());
  std::ofstream(dir() / kRaftIdFile) << "0\n";
  const NodeError e = node_error_of([&] { (void)start(node_config(dir())); });
  EXPECT_EQ(e.kind(), NodeError::Kind::CorruptRaftId);
  EXPECT_THAT(e.message(), HasSubstr("(raft IDs must be nonzero)"));
}

TEST_F(RaftNodeTest, PristineStartSeedsAndARestartResumesWithoutSeedingAgain) {
  std::uint64_t raft_id = 0;
  core::Id node_id;
  {
    // Installed before the start, since the events checked first are logged while the node comes
    // up.
    logging::ScopedCapture capture;
    RaftNode node = start(node_config(dir()));
    raft_id = node.raft_id();
    node_id = node.node_id();
    EXPECT_EQ(node.peer_addr(), "127.0.0.1:2377");
    // No waiting is needed here: by the time the start returns, the node already leads and has
    // seeded its store.
    EXPECT_TRUE(node.is_leader());
    EXPECT_EQ(node.health().status("raft"), proto::health::HealthCheckResponse::SERVING);
    EXPECT_EQ(node.health().status("control"), proto::health::HealthCheckResponse::SERVING);
    EXPECT_EQ(capture.count({.level = Level::info,
                             .target = "vorn_cluster::node",
                             .message = "raft storage opened",
                             .fields = {{"raft_id", std::to_string(raft_id)},
                                        {"node_id", node_id.str()},
                                        {"raft_dir", dir().string()}}}),
              1u);
    EXPECT_EQ(capture.count({.message = "pristine node, initializing single-node cluster",
                             .fields = {{"raft_id", std::to_string(raft_id)},
                                        {"node_name", "mgr-1"},
                                        {"addr", "127.0.0.1:2377"}}}),
              1u);
    EXPECT_EQ(capture.count({.message = "raft leadership gained"}), 1u);
    EXPECT_EQ(capture.count({.message = "seeded initial cluster state",
                             .fields = {{"seeded_cluster", "true"},
                                        {"seeded_node", "true"},
                                        {"node_id", node_id.str()}}}),
              1u);
    EXPECT_FALSE(capture.contains({.message = "raft state found, resuming existing cluster"}));
    {
      const StoreView view = node.store().view();
      ASSERT_NE(view.cluster(), nullptr);
      EXPECT_EQ(view.cluster()->spec.annotations.name, "default");
      auto me = view.node(node_id);
      ASSERT_NE(me, nullptr);
      EXPECT_EQ(me->spec.name, "mgr-1");
      ASSERT_TRUE(me->manager_status.has_value());
      EXPECT_EQ(me->manager_status->raft_id, raft_id);
      EXPECT_EQ(me->manager_status->addr, "127.0.0.1:2377");
      // The seeded object carried version 0; a value above zero shows that it went through a
      // committed entry.
      EXPECT_GT(me->meta.version.value, 0u);
    }
    // Drops the start's events, so that the checks below concern the stop alone.
    capture.clear();
    stop(std::move(node));
    EXPECT_EQ(capture.count({.level = Level::info,
                             .message = "shutting down raft node",
                             .fields = {{"raft_id", std::to_string(raft_id)}}}),
              1u);
    // A planned stop does not raise the engine-stopped error.
    EXPECT_FALSE(capture.contains({.level = Level::error, .target = "vorn_cluster::node"}));
  }
  {
    logging::ScopedCapture capture;
    RaftNode node = start(node_config(dir()));
    EXPECT_EQ(node.raft_id(), raft_id);
    EXPECT_EQ(node.node_id(), node_id);
    EXPECT_EQ(capture.count({.message = "raft state found, resuming existing cluster",
                             .fields = {{"raft_id", std::to_string(raft_id)}}}),
              1u);
    EXPECT_FALSE(capture.contains({.message = "pristine node, initializing single-node cluster"}));
    // Seeding runs on a resume too, but after wait_for_leadership, which waits for an entry of the
    // node's own term to be applied. The store then holds all it had before. Seeding any earlier
    // could find it empty and add a second cluster.
    EXPECT_FALSE(capture.contains({.message = "seeded initial cluster state"}));
    EXPECT_EQ(capture.count({.level = Level::debug, .message = "cluster state already seeded"}),
              1u);
    {
      const StoreView view = node.store().view();
      // Exactly one of each: a repeated seeding would show here as two cluster objects, since each
      // has a fresh id.
      EXPECT_EQ(view.contents().objects<core::Cluster>().size(), 1u);
      EXPECT_EQ(view.contents().objects<core::Node>().size(), 1u);
    }
    stop(std::move(node));
  }
}

// start_server needs both a bind address and an identity; with one missing it returns a health
// registry and an attach_store that does nothing. The node must not wait for a server that never
// comes, and leads as the sole voter.
TEST_F(RaftNodeTest, ABindAddressWithoutAnIdentityRunsNoServerAndStillLeadsAlone) {
  RaftNodeConfig c = node_config(dir());
  c.bind_addr = boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"),
                                               vorn::testing::reserve_ports());
  RaftNode node = start(c);
  EXPECT_TRUE(node.is_leader());
  EXPECT_TRUE(is_sole_voter(node.raft(), node.raft_id()));
  EXPECT_EQ(node.health().status("control"), proto::health::HealthCheckResponse::SERVING);
  stop(std::move(node));
}

TEST_F(RaftNodeTest, SeedingCreatesOnlyWhatIsMissing) {
  RaftNode node = start(node_config(dir()));
  // Takes the node's own object out through an ordinary proposal and leaves the cluster object, so
  // the store is half seeded.
  auto removed = run_on(
      runtime_,
      node.store().propose({core::StoreAction::remove(core::ObjectKind::Node, node.node_id())}));
  ASSERT_TRUE(removed.has_value());
  {
    logging::ScopedCapture capture;
    // Called directly instead of through a restart. The two objects are looked up separately, so
    // the proposal holds one action, the node's creation.
    run_on(runtime_, seed_cluster_state(node.store(), node.node_id(), node.raft_id(), "mgr-1",
                                        node.peer_addr()));
    EXPECT_EQ(capture.count({.message = "seeded initial cluster state",
                             .fields = {{"seeded_cluster", "false"}, {"seeded_node", "true"}}}),
              1u);
  }
  {
    const StoreView view = node.store().view();
    EXPECT_EQ(view.contents().objects<core::Cluster>().size(), 1u);
    ASSERT_NE(view.node(node.node_id()), nullptr);
  }
  stop(std::move(node));
}

// raft_settings passes the timings on unchecked; start_raft has the library validate them and
// turns its refusal into a Config error. The storage is already open by then, since start_raft is
// handed the log store.
TEST_F(RaftNodeTest, InvalidElectionRangeIsAConfigError) {
  RaftNodeConfig c = node_config(dir());
  c.election_timeout_min_ms = 300;
  c.election_timeout_max_ms = 300;
  const NodeError e = node_error_of([&] { (void)start(c); });
  EXPECT_EQ(e.kind(), NodeError::Kind::Config);
  EXPECT_THAT(e.message(), HasSubstr("invalid raft configuration: "));
}

TEST_F(RaftNodeTest, WrongKeyFailsWithTheAuthenticatedDecryptionTextAndCreatesNoKey) {
  // One start and stop leaves state sealed under the first key, which the cases below then try to
  // open without that key.
  stop(start(node_config(dir())));
  const std::string key_before = read_file(dir() / kDekFile);

  // A key given by the caller that does not open the state.
  RaftNodeConfig c = node_config(dir());
  // A given key bypasses the key file altogether: it is neither read nor checked for, and the
  // mismatch shows when the sealed state is opened.
  c.dek = Dek::generate();
  NodeError e = node_error_of([&] { (void)start(c); });
  EXPECT_THAT(e.message(), HasSubstr(kAead));

  // The key file replaced by another valid key.
  const fs::path key = dir() / kDekFile;
  // The removal comes first because load_or_create would otherwise load the existing key and the
  // replacement would change nothing.
  fs::remove(key);
  Dek::load_or_create(key);
  const std::string other_key = read_file(key);
  e = node_error_of([&] { (void)start(node_config(dir())); });
  EXPECT_THAT(e.message(), HasSubstr(kAead));
  // The failed start leaves the replaced key file as it was; it must not write over a key it could
  // not use.
  EXPECT_EQ(read_file(key), other_key);

  // The key file missing over sealed state: refused, and no new key is made.
  fs::remove(key);
  // refuse_sealed_state_without_a_key runs before load_or_create. Without that order a new key
  // would be written beside state it cannot open, and the missing key would turn into a wrong one.
  e = node_error_of([&] { (void)start(node_config(dir())); });
  EXPECT_EQ(e.kind(), NodeError::Kind::MissingDek);
  EXPECT_THAT(e.message(), HasSubstr(std::string(kLogDbFile)));
  EXPECT_FALSE(fs::exists(key));

  // With the right key back in place the node resumes.
  {
    // The block closes the stream, so the key is fully written before the start reads it.
    std::ofstream out(key, std::ios::binary);
    out << key_before;
  }
  // A file made by a stream gets its mode from the process umask, so the owner-only mode is set
  // again by hand.
  fs::permissions(key, static_cast<fs::perms>(0600));
  stop(start(node_config(dir())));
}

// The names in a consensus directory.
std::set<std::string> names_in(const fs::path& dir) {
  // A set, because directory iteration has no defined order. It holds names alone, so a file whose
  // contents changed is not noticed by comparing two of these.
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.insert(entry.path().filename());
  return names;
}

// A former member's log database found missing or empty (a failed disk, a bad restore) is
// refused, naming the file and what to do, and nothing is made in its place: opened, it would be
// an empty log, and the node would found its cluster again without the state it held.
TEST_F(RaftNodeTest, AMissingOrEmptyLogOfAFormerMemberIsRefusedNamingTheFileAndWhatToDo) {
  stop(start(node_config(dir())));
  const fs::path db = dir() / kLogDbFile;
  const fs::path raft_id = dir() / kRaftIdFile;
  const fs::path snapshot = dir() / kSnapshotFile;
  // Each case starts by destroying the log database, so both files are kept in memory and written
  // back after it.
  const std::string saved_db = read_file(db);
  const std::string saved_raft_id = read_file(raft_id);
  // This short run must have left no snapshot. The raft id is then the sole evidence of membership
  // in the first two cases, and the snapshot in the third.
  ASSERT_FALSE(fs::exists(snapshot));
  struct Case {
    std::string name;
    bool empty;          // else missing
    bool snapshot_only;  // the raft id gone too, a snapshot left
    std::string says;
  };
  const std::vector<Case> cases = {
      {"missing", false, false,
       "is missing, but this node has been a manager of its cluster (" + raft_id.string() +
           " is there)"},
      {"empty", true, false,
       "is empty, but this node has been a manager of its cluster (" + raft_id.string() +
           " is there)"},
      {"missing beside a snapshot", false, true,
       "is missing, but this node has been a manager of its cluster (" + snapshot.string() +
           " is there)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(db);
    // The database's lock file goes as well, so that the comparison of names would also reveal a
    // database opened during the refused start.
    fs::remove(dir() / "raft.mdb-lock");
    if (c.empty) std::ofstream(db, std::ios::binary).flush();
    if (c.snapshot_only) {
      fs::remove(raft_id);
      // The contents are no real snapshot and need not be: the lost log is refused before any
      // state is opened, so the file's presence is what counts.
      std::ofstream(snapshot, std::ios::binary) << "sealed";
    }
    const std::set<std::string> before = names_in(dir());
    const NodeError e = node_error_of([&] { (void)start(node_config(dir())); });
    EXPECT_EQ(e.kind(), NodeError::Kind::LogStore);
    EXPECT_EQ(e.log_store_kind(), NodeError::LogStoreKind::Damaged);
    // Compared whole, because the operator acts on it: it names the lost file, the evidence that
    // there was one, and the directory to restore or remove.
    EXPECT_EQ(e.message(),
              "raft log database " + db.string() + " " + c.says +
                  ": started with an empty log it would found its cluster again without the state "
                  "it held, so vornd will not start it. Restore the raft directory " +
                  dir().string() +
                  " from a backup of this node, its 'dek' key file included, or remove it to "
                  "re-initialize the node");
    EXPECT_EQ(names_in(dir()), before);
    // The names match even if the empty file had been given a new log, so its size is checked too.
    if (c.empty) {
      EXPECT_EQ(fs::file_size(db), 0u);
    }

    // Removing an absent file is not an error, so the same clean-up serves the cases that made no
    // snapshot. The raft id is likewise rewritten even where it was never removed.
    fs::remove(snapshot);
    std::ofstream(db, std::ios::binary) << saved_db;
    std::ofstream(raft_id, std::ios::binary) << saved_raft_id;
  }
  // Put back, the log opens and the node resumes.
  stop(start(node_config(dir())));
}

// Covers both unhappy ends of wait_for_leadership: the timer finishing first, and the metrics
// channel closing because the engine stopped.
TEST_F(RaftNodeTest, WaitForLeadershipTimesOutOrSeesTheCoreStop) {
  OpenStorage s = open();
  auto transport = build_transport(s.raft_id, node_config(dir()));
  // Not initialized: this node has no membership and can never lead.
  ClusterRaft raft = run_on(
      runtime_, start_raft(s.raft_id, node_config(dir()), transport, s.log_store, s.state_machine));
  // The engine runs but its metrics never show a leader, so the 50 ms timer ends the wait and the
  // pending watch is cancelled.
  NodeError e = node_error_of(
      [&] { run_on(runtime_, wait_for_leadership(raft, std::chrono::milliseconds(50))); });
  EXPECT_EQ(e.kind(), NodeError::Kind::LeadershipTimeout);
  EXPECT_THAT(e.message(), HasSubstr("node did not become raft leader within"));

  // Spawned rather than run to its end, because the shutdown has to be issued from this thread
  // while the wait is pending. Once the engine is gone, changed() gives false, leadership_seen
  // gives false, and the caller gets a Raft error instead of a timeout.
  auto waiting = asio::co_spawn(runtime_.executor(), wait_for_leadership(raft), asio::use_future);
  run_on(runtime_, raft.shutdown());
  // The future rethrows the coroutine's exception here, in the thread where node_error_of can
  // catch it.
  e = node_error_of([&] { waiting.get(); });
  EXPECT_EQ(e.kind(), NodeError::Kind::Raft);
  EXPECT_EQ(e.message(), "raft await leadership: raft core stopped while waiting for leadership");
}

TEST_F(RaftNodeTest, TheCoreIsStoppedEvenWhenStoppingTheServerFailed) {
  OpenStorage s = open();
  auto transport = build_transport(s.raft_id, node_config(dir()));
  ClusterRaft raft = run_on(
      runtime_, start_raft(s.raft_id, node_config(dir()), transport, s.log_store, s.state_machine));
  // Taken before the stop, so that the engine's last published state can still be read afterwards.
  auto metrics = raft.metrics();
  ServerStop failing = []() -> asio::awaitable<void> {
    // The co_return after the throw is never reached, but it makes the lambda a coroutine. Without
    // it the exception would leave the call itself instead of the await, a different path from a
    // server that fails while being stopped.
    throw Error("internal gRPC server on 127.0.0.1:2377 stopped: listener failed");
    co_return;
  };
  JoinHandle<void> watcher = spawn_role_watcher(runtime_.executor(), raft);
  logging::ScopedCapture capture;
  const NodeError e =
      node_error_of([&] { run_on(runtime_, stop_node_parts(s.raft_id, failing, watcher, raft)); });
  // The server's failure is still reported, but only after the watcher and the engine have been
  // dealt with, as the next checks show.
  EXPECT_EQ(e.kind(), NodeError::Kind::Server);
  EXPECT_EQ(e.message(), "internal gRPC server on 127.0.0.1:2377 stopped: listener failed");
  EXPECT_TRUE(metrics.closed());
  EXPECT_EQ(metrics.borrow().state, raft::ServerState::Shutdown);
  EXPECT_TRUE(watcher.is_finished());
  // The watcher would report an engine that stops under it as an error, so it has to be ended
  // before the engine is shut down.
  EXPECT_FALSE(capture.contains({.level = Level::error}));
}

TEST_F(RaftNodeTest, RoleWatcherReportsAnEngineThatStoppedByItself) {
  OpenStorage s = open();
  auto transport = build_transport(s.raft_id, node_config(dir()));
  ClusterRaft raft = run_on(
      runtime_, start_raft(s.raft_id, node_config(dir()), transport, s.log_store, s.state_machine));
  // Installed before the watcher is spawned, so that nothing it logs is missed.
  logging::ScopedCapture capture;
  JoinHandle<void> watcher = spawn_role_watcher(runtime_.executor(), raft);
  // The core stops without the watcher being aborted first.
  run_on(runtime_, raft.shutdown());
  // The watcher ends on its own once the engine is gone; a join with a value tells this apart from
  // a task that was aborted.
  auto joined = run_on(runtime_, watcher.join());
  EXPECT_TRUE(joined.has_value());
  EXPECT_EQ(capture.count({.level = Level::error,
                           .target = "vorn_cluster::node",
                           .message_contains = "this manager's raft engine has stopped and nothing "
                                               "will restart it"}),
            1u);
  const auto events = capture.events();
  const std::size_t reason = first_event(events, "the raft engine stopped: ");
  // The cause has to be logged before its consequence. ASSERT also guards the indexing below: with
  // no such event, `reason` would be the event count, one past the end.
  ASSERT_LT(reason, first_event(events, "nothing will restart it"));
  EXPECT_EQ(events[reason].field_text("kind"), "stopped");
  EXPECT_EQ(events[reason].field_text("error"), "raft core stopped");
}

// A tmpfs of its own over a raft directory (2 MiB: too small to keep room in reserve),
// unmounted when it goes; none without root.
class SmallDisk {
 public:
  // The default of 2 MiB leaves no room for the space reserve, so writes meet the full disk
  // directly; a larger size lets the reserve be made. When the mount fails nothing is held, and
  // errno still tells the caller why.
  static std::optional<SmallDisk> over(const fs::path& at, const std::string& size = "2m") {
    fs::create_directories(at);
    const std::string options = "size=" + size + ",mode=0700";
    if (::mount("tmpfs", at.c_str(), "tmpfs", 0, options.c_str()) != 0) return std::nullopt;
    return SmallDisk(at);
  }
  // Emptying the source matters: over() moves a temporary into its optional, and that temporary's
  // destructor would otherwise unmount the disk at once.
  SmallDisk(SmallDisk&& other) noexcept : at_(std::exchange(other.at_, {})) {}
  SmallDisk(const SmallDisk&) = delete;
  ~SmallDisk() {
    // A lazy unmount succeeds even while files there are open. The tests hold the disk in a local
    // variable, so it is detached before the fixture's temporary directory is destroyed.
    if (!at_.empty()) ::umount2(at_.c_str(), MNT_DETACH);
  }

 private:
  explicit SmallDisk(fs::path at) : at_(std::move(at)) {}
  fs::path at_;
};

// The raft directory fills up: the write that meets the full disk waits for space, the next
// ones are refused at once naming the failure, the node keeps leading, and once space is back
// the waiting write completes and new ones succeed without a restart; nothing acknowledged is
// lost.
TEST_F(RaftNodeTest, AFullDiskHoldsWritesUntilSpaceIsBackAndRefusesNewOnesNamingTheFailure) {
  // Declared before the node, so the node is destroyed first and the disk outlives it.
  const std::optional<SmallDisk> disk = SmallDisk::over(dir());
  if (!disk) GTEST_SKIP() << "mounting a tmpfs needs root: " << std::strerror(errno);
  logging::ScopedCapture capture;
  RaftNode node = start(node_config(dir()));
  // Each config carries 64 KiB, so few of them are needed to use up what room is left.
  const auto config = [](std::uint64_t n) {
    return std::vector<core::StoreAction>{
        testutil::create(testutil::make_config(n, fmt::format("cfg-{}", n), 64 * 1024))};
  };
  std::set<std::uint64_t> acknowledged;
  ASSERT_TRUE(run_on(runtime_, node.store().propose(config(1))));
  acknowledged.insert(1);
  {
    std::ofstream filler(dir() / "filler", std::ios::binary);
    const std::string block(1 << 16, '\0');
    // Writes 64 KiB blocks until the stream fails, which is how a full file system shows here.
    while (filler.write(block.data(), static_cast<std::streamsize>(block.size()))) {
    }
  }
  // Writes until one meets the full disk and waits.
  std::optional<std::future<tl::expected<std::uint64_t, ProposeError>>> waiting;
  std::uint64_t n = 2;
  // Some writes may still succeed on the full disk, so up to 58 are tried, n from 2 to 59. An
  // answer within 2 s must be a success and is counted as acknowledged; the first write without
  // one is taken as the waiting one.
  for (; n < 60 && !waiting; ++n) {
    auto answer =
        asio::co_spawn(runtime_.executor(), node.store().propose(config(n)), asio::use_future);
    if (answer.wait_for(std::chrono::seconds(2)) != std::future_status::ready) {
      waiting.emplace(std::move(answer));
      // Leaving by break skips the increment, so n still names the waiting write when it is saved
      // below.
      break;
    }
    auto got = answer.get();
    ASSERT_TRUE(got) << got.error().message();
    acknowledged.insert(n);
  }
  ASSERT_TRUE(waiting) << "every write fitted into a full file system";
  const std::uint64_t waiting_n = n;
  const auto failure = node.store().storage_failure();
  ASSERT_TRUE(failure);
  EXPECT_THAT(*failure, HasSubstr("No space left on device"));
  // run_on returns just when there is an answer, so a write queued behind the waiting one would
  // hang the test here. Ids 100 and 101 lie outside the loop's range and cannot clash with its
  // configs.
  auto refused = run_on(runtime_, node.store().propose(config(100)));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), ProposeError::Kind::Storage);
  EXPECT_THAT(refused.error().message(), HasSubstr("raft log cannot be written"));
  EXPECT_THAT(refused.error().message(), HasSubstr("No space left on device"));
  // The node must keep its leadership through the failure; losing it would fail the waiting write
  // instead of letting it finish.
  EXPECT_TRUE(node.store().metrics().is_leader);
  EXPECT_TRUE(capture.contains(
      {.level = Level::warn, .message = "the raft log cannot be written; retrying until it can"}));

  fs::remove(dir() / "filler");
  // The retry notices the freed space by itself, with no call to prompt it; the limit turns a
  // retry that never ends into a failed check.
  ASSERT_EQ(waiting->wait_for(std::chrono::seconds(30)), std::future_status::ready);
  auto completed = waiting->get();
  ASSERT_TRUE(completed) << completed.error().message();
  acknowledged.insert(waiting_n);
  EXPECT_FALSE(node.store().storage_failure());
  ASSERT_TRUE(run_on(runtime_, node.store().propose(config(101))));
  acknowledged.insert(101);
  EXPECT_TRUE(capture.contains({.level = Level::info, .message = "the raft log is written again"}));
  EXPECT_FALSE(capture.contains({.message_contains = "nothing will restart it"}));
  stop(std::move(node));

  // Everything acknowledged is there after a restart.
  node = start(node_config(dir()));
  // Holds 1, the writes that fitted, the one that waited, and 101. Config 100 was refused, so
  // nothing is claimed about it.
  for (std::uint64_t k : acknowledged) {
    EXPECT_TRUE(node.store().view().config(testutil::id_n(k))) << "config " << k;
  }
  stop(std::move(node));
}

// Fills the file system of `dir` with one file there.
void fill_up(const fs::path& dir) {
  // The file stays after the function returns, so the space remains taken until the caller removes
  // "filler".
  std::ofstream filler(dir / "filler", std::ios::binary);
  const std::string block(1 << 16, '\0');
  while (filler.write(block.data(), static_cast<std::streamsize>(block.size()))) {
  }
}

// With room for a reserve, a full file system takes the writes that free space (the reserve is
// given up for them) and refuses the others naming the full disk, without a stall; once there
// is room again every write is taken and the reserve is kept again.
TEST_F(RaftNodeTest, AFullDiskStillTakesTheWritesThatFreeSpace) {
  const std::optional<SmallDisk> disk = SmallDisk::over(dir(), "24m");
  if (!disk) GTEST_SKIP() << "mounting a tmpfs needs root: " << std::strerror(errno);
  logging::ScopedCapture capture;
  RaftNode node = start(node_config(dir()));
  // With 24 MiB the start finds room for the reserve file; with 2 MiB it would not, and the test
  // would follow the waiting path instead.
  ASSERT_TRUE(fs::exists(dir() / "reserve"));
  const auto config = [](std::uint64_t n) {
    return testutil::make_config(n, fmt::format("cfg-{}", n), 64 * 1024);
  };
  // Stores 20 configs of 64 KiB, 1.25 MiB in all, to have something to remove once the disk is
  // full.
  for (std::uint64_t n = 1; n <= 20; ++n) {
    ASSERT_TRUE(run_on(runtime_, node.store().propose({testutil::create(config(n))})));
  }
  fill_up(dir());
  // Lets two kFreshness periods pass, so that a reading of free space from before the fill is no
  // longer fresh when the next write is judged.
  std::this_thread::sleep_for(SpaceReserve::kFreshness * 2);
  auto refused = run_on(runtime_, node.store().propose({testutil::create(config(100))}));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), ProposeError::Kind::Storage);
  EXPECT_THAT(refused.error().message(), HasSubstr("No space left on device"));
  // The write was turned away before it reached the log, so no storage failure is recorded and the
  // log is not held up. On the small disk the failure is set, because there a write did get stuck.
  EXPECT_FALSE(node.store().storage_failure());
  // Removals are taken: one after another, each commits.
  for (std::uint64_t n = 1; n <= 20; ++n) {
    // A removal is itself an entry to be appended and so needs space. It gets it from the reserve,
    // and each must commit before the next is proposed.
    auto removed = run_on(runtime_, node.store().propose({core::StoreAction::remove(
                                        core::ObjectKind::Config, testutil::id_n(n))}));
    ASSERT_TRUE(removed) << n << ": " << removed.error().message();
  }
  EXPECT_FALSE(
      capture.contains({.message = "the raft log cannot be written; retrying until it can"}));

  fs::remove(dir() / "filler");
  // Both periods have to pass before the freed space is sure to be seen and the reserve made
  // again.
  std::this_thread::sleep_for(SpaceReserve::kRecheck + SpaceReserve::kFreshness);
  ASSERT_TRUE(run_on(runtime_, node.store().propose({testutil::create(config(101))})));
  EXPECT_TRUE(fs::exists(dir() / "reserve"));
  // The size is compared as well, since a reserve given up for the removals must be back in full,
  // not merely present.
  EXPECT_EQ(fs::file_size(dir() / "reserve"), SpaceReserve::kBytes);
  EXPECT_TRUE(node.store().metrics().is_leader);
  stop(std::move(node));
}

// A stop while a write waits for a full disk ends the wait: the stop completes.
TEST_F(RaftNodeTest, AStopWhileAWriteWaitsForAFullDiskCompletes) {
  const std::optional<SmallDisk> disk = SmallDisk::over(dir());
  if (!disk) GTEST_SKIP() << "mounting a tmpfs needs root: " << std::strerror(errno);
  RaftNode node = start(node_config(dir()));
  {
    std::ofstream filler(dir() / "filler", std::ios::binary);
    const std::string block(1 << 16, '\0');
    while (filler.write(block.data(), static_cast<std::streamsize>(block.size()))) {
    }
  }
  // The futures are kept so that each proposal, answered or still waiting, can be checked after
  // the stop.
  std::vector<std::future<tl::expected<std::uint64_t, ProposeError>>> answers;
  // Stops as soon as a write has met the full disk, or after 39 writes. A write that gets no
  // answer in 500 ms is left pending, which is the situation the stop has to end.
  for (std::uint64_t n = 1; n < 40 && !node.store().storage_failure(); ++n) {
    answers.push_back(asio::co_spawn(runtime_.executor(),
                                     node.store().propose({testutil::create(testutil::make_config(
                                         n, fmt::format("cfg-{}", n), 64 * 1024))}),
                                     asio::use_future));
    (void)answers.back().wait_for(std::chrono::milliseconds(500));
  }
  ASSERT_TRUE(node.store().storage_failure());
  // stop() blocks, so it runs on a thread of its own and the limit of 60 s can be checked from
  // here.
  auto stopped = std::async(std::launch::async, [&] { stop(std::move(node)); });
  EXPECT_EQ(stopped.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  // Each proposal must be answered, whether with a version or an error; which of the two it is
  // does not matter here.
  for (auto& a : answers)
    EXPECT_EQ(a.wait_for(std::chrono::seconds(30)), std::future_status::ready);
}

TEST_F(RaftNodeTest, HealAdvertiseAddrCorrectsAStaleRecordAndLeavesAMatchingOneAlone) {
  RaftNode node = start(node_config(dir()));
  logging::ScopedCapture capture;
  run_on(runtime_, node.heal_advertise_addr());
  EXPECT_FALSE(capture.contains({.message_contains = "stale address"}));
  stop(std::move(node));

  // The same directory advertised under another address: the record is stale and is replaced,
  // the voter set unchanged.
  RaftNodeConfig c = node_config(dir());
  c.advertise_addr = "192.0.2.9:2377";
  node = start(c);
  run_on(runtime_, node.heal_advertise_addr());
  EXPECT_EQ(
      capture.count({.level = Level::warn,
                     .message = "raft membership records a stale address for this node; "
                                "correcting it",
                     .fields = {{"recorded", "127.0.0.1:2377"}, {"advertised", "192.0.2.9:2377"}}}),
      1u);
  const raft::Membership m = node.raft().metrics().borrow().membership_config.membership;
  // One entry with the new address: the record was replaced, not joined by a second member.
  ASSERT_EQ(m.nodes.size(), 1u);
  EXPECT_EQ(m.nodes.begin()->second.addr, "192.0.2.9:2377");
  // The voter is that same member. A changed voter set would alter the majority needed to commit.
  EXPECT_EQ(m.voter_ids(), std::set<raft::NodeId>{m.nodes.begin()->first});
  // Healed: a second call finds the record current and does nothing.
  run_on(runtime_, node.heal_advertise_addr());
  EXPECT_EQ(capture.count({.message_contains = "stale address"}), 1u);
  stop(std::move(node));

  // The correction is durable: a restart under the new address finds nothing to heal.
  node = start(c);
  // A fresh capture, so the correction logged before the restart is not counted again.
  logging::ScopedCapture again;
  run_on(runtime_, node.heal_advertise_addr());
  EXPECT_FALSE(again.contains({.message_contains = "stale address"}));
  stop(std::move(node));
}

// ---- crash safety -----------------------------------------------------------------------------

TEST(RaftNodeCrash, AcknowledgedProposalsSurviveSigkill) {
  testutil::TempDir tmp;
  const fs::path dir = tmp.path() / "raft";
  // A fixed seed makes each run choose the same number of acknowledgements to kill after.
  std::mt19937_64 rng(20261217);
  const std::uint64_t kill_after = 1000 + rng() % 1001;  // 1,000 to 2,000 acknowledgements

  // 2,000 creations from 32 concurrent writers.
  const testutil::KilledProposer run =
      testutil::kill_while_proposing(node_config(dir), 2000, 32, kill_after);
  // A child that ended by itself, for instance after all its writes, would show nothing about a
  // crash, so that fails the test.
  ASSERT_TRUE(WIFSIGNALED(run.status)) << "child ended on its own with " << run.status;
  const auto& acked = run.acked;
  // More acknowledgements may arrive between the decision to kill and the death of the child, so
  // this is a lower bound.
  ASSERT_GE(acked.size(), kill_after);

  Runtime rt(Runtime::Options{.worker_threads = 2, .blocking_threads = 2});
  logging::ScopedCapture capture;
  RaftNode node = run_on(rt, RaftNode::start(node_config(dir), "mgr-1"));
  EXPECT_TRUE(capture.contains({.message = "raft state found, resuming existing cluster"}));
  EXPECT_FALSE(capture.contains({.message = "seeded initial cluster state"}));
  {
    const StoreView view = node.store().view();
    std::size_t missing = 0;
    for (const auto& [n, version] : acked) {
      auto config = view.config(testutil::id_n(n));
      if (config == nullptr) {
        // Lost configs are counted rather than reported one by one, so losing many gives a single
        // figure.
        ++missing;
        continue;
      }
      // The restored object must carry the version the writer was told; being present under
      // another version is a failure too. Writes that were never acknowledged may or may not be
      // there, and are not checked.
      EXPECT_EQ(config->meta.version.value, version) << "config " << n;
    }
    EXPECT_EQ(missing, 0u);
    // Every stored object's version is the index of the entry that created it: distinct, and
    // within the applied log.
    std::set<std::uint64_t> versions;
    for (const auto& c : view.configs()) versions.insert(c->meta.version.value);
    // The set drops duplicates, so equal sizes mean that no two configs share a version.
    EXPECT_EQ(versions.size(), view.configs().size());
    ASSERT_TRUE(view.contents().last_applied.has_value());
    // The set is ordered, so rbegin is the highest version; if it is within the applied log, so
    // are the others.
    EXPECT_LE(*versions.rbegin(), view.contents().last_applied->index);
  }
  run_on(rt, RaftNode::shutdown(std::move(node)));
}

}  // namespace
}  // namespace vorn::cluster::raft_node_test
