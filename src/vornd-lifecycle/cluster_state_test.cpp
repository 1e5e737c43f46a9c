// The cluster state files, the autolock key files, the deferred dispatcher, the leadership watch
// with scripted neighbours, and the new-cluster mint over a real consensus node.
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "vorn-base/async/runtime.hpp"
#include "vorn-base/log/log_capture.hpp"
#include "vorn-base/testing/async_run.hpp"
#include "vorn-base/testing/temp_dir.hpp"
#include "vorn-base/text/text.hpp"
#include "vorn-ca/key_seal.hpp"
#include "vorn-ca/renewal.hpp"
#include "vorn-ca/root.hpp"
#include "vorn-ca/tls.hpp"
#include "vorn-ca/token.hpp"
#include "vorn-cluster/node/dek.hpp"
#include "vorn-cluster/node/raft_node.hpp"
#include "vorn-cluster/testing/memory_store.hpp"
#include "vorn-cluster/testing/store_fixtures.hpp"
#include "vornd-identity/identity_store.hpp"
#include "vornd-identity/renewal.hpp"
#include "vornd-lifecycle/autolock.hpp"
#include "vornd-lifecycle/cluster_runtime.hpp"
#include "vornd-lifecycle/leadership.hpp"
#include "vornd-lifecycle/local_dispatcher.hpp"
#include "vornd-lifecycle/mint.hpp"
#include "vornd-lifecycle/state_files.hpp"

namespace vorn::daemon::cluster_state_test {
namespace {
using vorn::testing::run_on;

namespace fs = std::filesystem;
namespace asio = boost::asio;
using logging::Level;
using namespace std::chrono_literals;

std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

using vorn::testing::TempDir;

// ---- managers.json and the raft directory -----------------------------------------------------

TEST(StateFiles, ManagerListRoundTripsCompactAndBadFilesReadAsEmpty) {
  TempDir dir;
  logging::ScopedCapture capture;
  EXPECT_TRUE(load_managers(dir.path()).empty());
  EXPECT_TRUE(capture.events().empty());

  save_managers(dir.path(), {"10.0.0.1:2377", "10.0.0.2:2377"});
  EXPECT_EQ(slurp(dir.path() / "managers.json"), R"(["10.0.0.1:2377","10.0.0.2:2377"])");
  EXPECT_FALSE(fs::exists(dir.path() / "managers.tmp"));
  EXPECT_EQ(load_managers(dir.path()),
            (std::vector<std::string>{"10.0.0.1:2377", "10.0.0.2:2377"}));

  for (const std::string bad : {"{}", "[1,2]", "not json", ""}) {
    std::ofstream(dir.path() / "managers.json") << bad;
    capture.clear();
    EXPECT_TRUE(load_managers(dir.path()).empty()) << bad;
    EXPECT_EQ(capture.count({.level = Level::warn,
                             .target = "vornd::cluster",
                             .message = "unreadable manager list; ignoring it"}),
              1U)
        << bad;
  }
}

// A process killed anywhere inside save_managers leaves the previous list or the new one, whole.
TEST(StateFiles, KillLoopAroundSaveNeverLeavesTheListEmptyOrShort) {
  TempDir dir;
  const std::vector<std::string> two{"10.0.0.1:2377", "10.0.0.2:2377"};
  const std::vector<std::string> three{"10.0.0.1:2377", "10.0.0.2:2377", "10.0.0.3:2377"};
  save_managers(dir.path(), two);
  for (int round = 0; round < 40; ++round) {
    const pid_t child = ::fork();
    if (child == 0) {
      for (int i = 0;; ++i) save_managers(dir.path(), i % 2 ? two : three);
    }
    std::this_thread::sleep_for(std::chrono::microseconds(200 + 97 * round));
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    const auto list = load_managers(dir.path());
    EXPECT_TRUE(list == two || list == three)
        << "round " << round << ": " << slurp(dir.path() / "managers.json");
  }
}

TEST(StateFiles, RaftStateEmptinessAndWipes) {
  TempDir dir;
  EXPECT_TRUE(raft_state_is_empty(dir.path()));  // missing
  fs::create_directories(dir.path() / "raft");
  EXPECT_TRUE(raft_state_is_empty(dir.path()));  // empty
  // What a join leaves before admission (key, node id, log) is no member's state; the raft id is.
  std::ofstream(dir.path() / "raft" / "dek") << "k";
  std::ofstream(dir.path() / "raft" / "node-id") << "n";
  EXPECT_TRUE(raft_state_is_empty(dir.path()));
  std::ofstream(dir.path() / "raft" / "raft-id") << "7\n";
  EXPECT_FALSE(raft_state_is_empty(dir.path()));

  fs::create_directories(dir.path() / "raft" / "snapshot" / "deep");
  std::ofstream(dir.path() / "raft" / "snapshot" / "deep" / "x") << "x";
  wipe_raft_state(dir.path());
  EXPECT_TRUE(fs::is_directory(dir.path() / "raft"));
  EXPECT_TRUE(raft_state_is_empty(dir.path()));

  fs::remove_all(dir.path() / "raft");
  EXPECT_NO_THROW(wipe_raft_state(dir.path()));

  fs::create_directories(dir.path() / "raft");
  std::ofstream(dir.path() / "raft" / "node-id") << "x";
  fs::create_directories(dir.path() / "certs");
  std::ofstream(dir.path() / "certs" / "node.crt") << "x";
  logging::ScopedCapture capture;
  wipe_cluster_state(dir.path());
  EXPECT_FALSE(fs::exists(dir.path() / "certs"));
  EXPECT_TRUE(raft_state_is_empty(dir.path()));
  EXPECT_EQ(capture.count({.level = Level::warn}), 0U);
}

// ---- the identity files

// ---- the cluster slot

asio::awaitable<tl::expected<void, std::string>> leave(
    std::shared_ptr<ClusterSlot> slot, OneShot<tl::expected<void, std::string>>::Sender reply) {
  LeaveRequest request{false, std::move(reply)};
  co_return co_await slot->control(ControlRequest(std::move(request)));
}

TEST(ClusterSlot, PublishesCoresAndQueuesOneRequestAtATime) {
  Runtime rt(Runtime::Options{2, 2});
  auto [slot, receiver] = ClusterSlot::create();
  EXPECT_EQ(slot->current(), nullptr);
  auto a = std::make_shared<ClusterCore>();
  a->node_id = "a";
  std::weak_ptr<ClusterCore> weak_a = a;
  slot->publish(a);
  auto reader = slot->current();
  a.reset();
  auto b = std::make_shared<ClusterCore>();
  b->node_id = "b";
  slot->publish(b);
  EXPECT_EQ(slot->current()->node_id, "b");
  EXPECT_FALSE(weak_a.expired());  // the reader still holds it
  reader.reset();
  EXPECT_TRUE(weak_a.expired());

  // The first request is queued at once; the second waits until the first is taken.
  auto [reply1, answer1] = OneShot<tl::expected<void, std::string>>::channel();
  auto [reply2, answer2] = OneShot<tl::expected<void, std::string>>::channel();
  auto first = asio::co_spawn(rt.executor(), leave(slot, std::move(reply1)), asio::use_future);
  ASSERT_EQ(first.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(first.get());
  auto second = asio::co_spawn(rt.executor(), leave(slot, std::move(reply2)), asio::use_future);
  EXPECT_EQ(second.wait_for(200ms), std::future_status::timeout);
  auto taken = receiver.try_recv();
  ASSERT_TRUE(taken && *taken);
  ASSERT_EQ(second.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(second.get());

  // With the receiver gone: "the daemon is shutting down", and the reply sender is dropped.
  { ControlReceiver gone = std::move(receiver); }
  auto [reply3, answer3] = OneShot<tl::expected<void, std::string>>::channel();
  auto refused = run_on(rt, leave(slot, std::move(reply3)));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "the daemon is shutting down");
  auto closed = answer3.try_recv();
  ASSERT_TRUE(closed);
  EXPECT_FALSE(*closed);
}

// ---- autolock
// ------------------------------------------------------------------------------------

TEST(Autolock, KeyFilesFollowTheSetting) {
  const cluster::Dek dek = cluster::Dek::generate();
  const std::string key_a = cluster::generate_unlock_key();
  const std::string key_b = cluster::generate_unlock_key();
  using A = autolock::Action;
  struct Case {
    std::string name;
    bool plain_before;
    std::optional<std::string> sealed_under;  // the unlock key the existing sealed file uses
    bool autolock;
    std::optional<std::string> key;
    std::optional<A> action;
    bool plain_after;
    bool sealed_after;
  };
  const Case cases[] = {
      {"on, no key", true, std::nullopt, true, std::nullopt, std::nullopt, true, false},
      {"on, plain", true, std::nullopt, true, key_a, A::sealed, false, true},
      {"on, both", true, key_a, true, key_a, A::sealed, false, true},
      {"on, sealed opens", false, key_a, true, key_a, std::nullopt, false, true},
      {"on, key rotated", false, key_a, true, key_b, A::resealed, false, true},
      {"on, neither", false, std::nullopt, true, key_a, A::resealed, false, true},
      {"off, sealed", false, key_a, false, key_a, A::unsealed, true, false},
      {"off, both", true, key_a, false, std::nullopt, A::unsealed, true, false},
      {"off, plain", true, std::nullopt, false, std::nullopt, std::nullopt, true, false},
      {"off, neither", false, std::nullopt, false, std::nullopt, std::nullopt, false, false},
  };
  for (const auto& c : cases) {
    TempDir dir;
    const fs::path plain = dir.path() / "dek";
    const fs::path sealed = dir.path() / "dek.sealed";
    if (c.plain_before) dek.store_to(plain);
    if (c.sealed_under) dek.seal_to(*cluster::kek_from_unlock_key(*c.sealed_under), sealed);
    logging::ScopedCapture capture;
    const auto action = autolock::reconcile_files(dir.path(), dek, c.autolock, c.key);
    EXPECT_EQ(action, c.action) << c.name;
    EXPECT_EQ(fs::exists(plain), c.plain_after) << c.name;
    EXPECT_EQ(fs::exists(sealed), c.sealed_after) << c.name;
    EXPECT_FALSE(fs::exists(dir.path() / "dek.tmp")) << c.name;
    if (c.sealed_after && c.key) {
      struct stat st {};
      ASSERT_EQ(::stat(sealed.c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 0777, 0600U) << c.name;
      EXPECT_EQ(fs::file_size(sealed), 73U) << c.name;
      auto opened = cluster::Dek::open_sealed(*cluster::kek_from_unlock_key(*c.key), sealed);
      ASSERT_TRUE(opened) << c.name;
      EXPECT_TRUE(opened->same_key(dek)) << c.name;
    }
    if (c.plain_after && !c.plain_before) {
      EXPECT_TRUE(cluster::Dek::load_or_create(plain).same_key(dek)) << c.name;
    }
    EXPECT_EQ(
        capture.count({.level = Level::warn,
                       .message = "autolock is on but the store holds no unlock key; not sealing"}),
        c.name == "on, no key" ? 1U : 0U)
        << c.name;
  }
}

TEST(Autolock, AnUnusableUnlockKeyLeavesTheFilesAlone) {
  TempDir dir;
  const cluster::Dek dek = cluster::Dek::generate();
  dek.store_to(dir.path() / "dek");
  try {
    (void)autolock::reconcile_files(dir.path(), dek, true, std::string("not base64!"));
    FAIL() << "an unusable key was accepted";
  } catch (const Error& e) {
    EXPECT_EQ(
        std::string(e.message()).rfind("the stored unlock key is unusable: invalid unlock key", 0),
        0U)
        << e.message();
  }
  EXPECT_TRUE(fs::exists(dir.path() / "dek"));
  EXPECT_FALSE(fs::exists(dir.path() / "dek.sealed"));
}

// A consensus double whose metrics the test sets: the store under it is a memory store's.
class SetMetrics final : public cluster::ConsensusHandle {
 public:
  asio::awaitable<cluster::ConsensusWriteResult> write(raft::Payload) override {
    co_return raft::err(raft::ClientWriteError{raft::ForwardToLeader{}});
  }
  raft::RaftMetrics metrics() const override {
    const std::lock_guard lock(mutex_);
    return metrics_;
  }
  void set(std::uint64_t applied, std::uint64_t last_log) {
    const std::lock_guard lock(mutex_);
    metrics_.last_applied = raft::LogId{raft::LeaderId{2, 1}, applied};
    metrics_.last_log_index = last_log;
  }

 private:
  mutable std::mutex mutex_;
  raft::RaftMetrics metrics_;
};

// A restarted manager whose state is rebuilt only up to an older commit index sees autolock off,
// although its log holds the entry that turned it on and its key is sealed: the reconciler waits
// until the rest of the log is applied and never writes the key in the clear.
TEST(Autolock, ARestartedManagerActsOnlyOnAViewAsNewAsItsLog) {
  Runtime rt(Runtime::Options{2, 2});
  const std::string key = cluster::generate_unlock_key();
  cluster::testutil::MemoryStore memory;
  core::Cluster before = core::default_cluster(cluster::testutil::id_n(900), Timestamp{1, 0});
  before.spec.autolock = false;
  memory.write({cluster::testutil::create(before)});
  auto consensus = std::make_shared<SetMetrics>();
  consensus->set(1, 3);
  const cluster::ClusterStore store(memory.cell, memory.events, consensus);
  TempDir dir;
  const cluster::Dek dek = cluster::Dek::generate();
  dek.seal_to(*cluster::kek_from_unlock_key(key), dir.path() / "dek.sealed");
  logging::ScopedCapture capture("trace");
  const CancellationToken token;
  auto task = autolock::spawn(rt.executor(), store, token, dir.path(), dek);
  std::this_thread::sleep_for(20 * autolock::kViewPoll);
  EXPECT_FALSE(fs::exists(dir.path() / "dek")) << "unsealed on a view older than the log";
  EXPECT_EQ(capture.count({.message = "autolock waits until this manager has applied its log",
                           .fields = {{"last_log_index", "3"}}}),
            1U);
  // The rest of the log applies: autolock is on, under the key the file is sealed with.
  core::Cluster after = *store.view().cluster();
  after.spec.autolock = true;
  after.spec.unlock_key = key;
  memory.write({core::StoreAction::update(core::StoreObject{after})});
  consensus->set(3, 3);
  std::this_thread::sleep_for(20 * autolock::kViewPoll);
  EXPECT_FALSE(fs::exists(dir.path() / "dek"));
  EXPECT_TRUE(
      cluster::Dek::open_sealed(*cluster::kek_from_unlock_key(key), dir.path() / "dek.sealed"));
  // From here on it follows the setting as before.
  after = *store.view().cluster();
  after.spec.autolock = false;
  memory.write({core::StoreAction::update(core::StoreObject{after})});
  consensus->set(4, 4);
  // The clear key is written before the sealed one goes, so wait for both.
  for (int i = 0;
       i < 200 && (!fs::exists(dir.path() / "dek") || fs::exists(dir.path() / "dek.sealed")); ++i) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(fs::exists(dir.path() / "dek"));
  EXPECT_FALSE(fs::exists(dir.path() / "dek.sealed"));
  token.cancel();
  ASSERT_TRUE(run_on(rt, task.join()));
}

// A feed that lags again and again (a burst of task changes) is warned of once in ten seconds;
// the lags between are told at debug level.
TEST(Autolock, AFeedThatLagsAgainAndAgainIsWarnedOfOnceInTenSeconds) {
  Runtime rt(Runtime::Options{2, 2});
  cluster::testutil::MemoryStore memory;
  core::Cluster cluster = core::default_cluster(cluster::testutil::id_n(900), Timestamp{1, 0});
  cluster.spec.autolock = false;
  memory.write({cluster::testutil::create(cluster)});
  auto consensus = std::make_shared<SetMetrics>();
  consensus->set(1, 1);
  const cluster::ClusterStore store(memory.cell, memory.events, consensus);
  TempDir dir;
  const cluster::Dek dek = cluster::Dek::generate();
  logging::ScopedCapture capture("trace");
  const CancellationToken token;
  auto task = autolock::spawn(rt.executor(), store, token, dir.path(), dek);
  const auto lags = [&] {
    return capture.count({.message = "watch feed lagged; reconciling the autolock state"});
  };
  std::this_thread::sleep_for(20 * autolock::kViewPoll);
  for (std::size_t lag = 1; lag <= 4; ++lag) {
    memory.consensus->publish_snapshot_lag();
    for (int i = 0; i < 500 && lags() < lag; ++i) std::this_thread::sleep_for(10ms);
    ASSERT_EQ(lags(), lag);
  }
  EXPECT_EQ(capture.count({.level = Level::warn,
                           .message = "watch feed lagged; reconciling the autolock state",
                           .fields = {{"missed", "1"}}}),
            1U);
  EXPECT_EQ(capture.count({.level = Level::debug,
                           .message = "watch feed lagged; reconciling the autolock state"}),
            3U);
  token.cancel();
  ASSERT_TRUE(run_on(rt, task.join()));
}

// The node key of a state directory under autolock, as a reconcile pass and a locked start see it.
struct NodeKeyDir {
  NodeKeyDir() {
    fs::create_directories(raft);
    dek.store_to(raft / "dek");
    store.save(identity);
  }
  ~NodeKeyDir() { ca::set_key_seal(certs, nullptr); }
  std::optional<autolock::Action> reconcile(bool on, const std::optional<std::string>& key) {
    return autolock::reconcile_files(raft, dek, on, key, certs);
  }
  std::string node_key() const { return slurp(certs / "node.key"); }
  // What the locked start of a new process registers once `key` opened the DEK.
  void unlocked_with(const std::string& key) {
    ca::set_key_seal(certs, autolock::node_key_seal({*cluster::kek_from_unlock_key(key)}));
  }

  TempDir dir;
  fs::path raft = dir.path() / "raft";
  fs::path certs = dir.path() / "certs";
  cluster::Dek dek = cluster::Dek::generate();
  ca::CertStore store = ca::CertStore::open(certs);
  ca::NodeIdentity identity{"-----BEGIN PRIVATE KEY-----\nbm9kZQ==\n-----END PRIVATE KEY-----\n",
                            "-----BEGIN CERTIFICATE-----\nY2VydA==\n-----END CERTIFICATE-----\n",
                            "-----BEGIN CERTIFICATE-----\ncm9vdA==\n-----END CERTIFICATE-----\n"};
};

TEST(Autolock, TheNodeKeyIsSealedUnderTheUnlockKeyWhileAutolockIsOn) {
  NodeKeyDir d;
  const std::string key_a = cluster::generate_unlock_key();
  const std::string key_b = cluster::generate_unlock_key();
  const std::string clear = d.node_key();
  logging::ScopedCapture capture;

  EXPECT_EQ(d.reconcile(true, key_a), autolock::Action::sealed);
  EXPECT_EQ(d.node_key().find("BEGIN PRIVATE KEY"), std::string::npos);
  EXPECT_TRUE(ca::is_sealed_key(d.node_key()));
  EXPECT_EQ(capture.count({.message = "autolock: this manager's node key now matches the cluster",
                           .fields = {{"form", "sealed"}}}),
            1U);
  EXPECT_EQ(d.store.load(), d.identity);
  // Saves meanwhile (a renewal) keep it sealed.
  d.store.save(d.identity);
  EXPECT_TRUE(ca::is_sealed_key(d.node_key()));

  // A new process holds no key until the unlock key opens the DEK.
  ca::set_key_seal(d.certs, nullptr);
  EXPECT_THROW((void)d.store.load(), ca::StoreError);
  d.unlocked_with(key_b);
  EXPECT_THROW((void)d.store.load(), ca::StoreError) << "another unlock key";
  d.unlocked_with(key_a);
  EXPECT_EQ(d.store.load(), d.identity);
  EXPECT_EQ(d.reconcile(true, key_a), std::nullopt);
  capture.clear();

  // A rotated unlock key reseals both; only the new key opens either afterwards.
  EXPECT_EQ(d.reconcile(true, key_b), autolock::Action::resealed);
  const auto under_a = autolock::node_key_seal({*cluster::kek_from_unlock_key(key_a)});
  const auto under_b = autolock::node_key_seal({*cluster::kek_from_unlock_key(key_b)});
  EXPECT_FALSE(under_a->open(d.node_key()));
  EXPECT_TRUE(under_b->matches(d.node_key()));
  EXPECT_TRUE(
      cluster::Dek::open_sealed(*cluster::kek_from_unlock_key(key_b), d.raft / "dek.sealed"));

  // Autolock off: the clear key comes back before the DEK is unsealed.
  EXPECT_EQ(d.reconcile(false, std::nullopt), autolock::Action::unsealed);
  EXPECT_EQ(d.node_key(), clear);
  EXPECT_EQ(ca::key_seal(d.certs), nullptr);
  d.store.save(d.identity);
  EXPECT_EQ(d.node_key(), clear);
  EXPECT_FALSE(fs::exists(d.certs / "node.tmp"));
}

TEST(Autolock, ACrashMidRotationLeavesANodeKeyTheDeksUnlockKeyOpens) {
  NodeKeyDir d;
  const std::string key_a = cluster::generate_unlock_key();
  const std::string key_b = cluster::generate_unlock_key();
  ASSERT_EQ(d.reconcile(true, key_a), autolock::Action::sealed);
  // The rotation wrote the node key for both keys, then stopped before resealing the DEK.
  const auto kek_a = *cluster::kek_from_unlock_key(key_a);
  const auto kek_b = *cluster::kek_from_unlock_key(key_b);
  ca::write_atomic(d.certs / "node.key",
                   autolock::node_key_seal({kek_b, kek_a})->seal(d.identity.key_pem), 0600);
  ca::set_key_seal(d.certs, nullptr);
  d.unlocked_with(key_a);  // the DEK is still sealed under the old key
  EXPECT_EQ(d.store.load(), d.identity);
  EXPECT_EQ(d.reconcile(true, key_b), autolock::Action::resealed);
  EXPECT_TRUE(autolock::node_key_seal({kek_b})->matches(d.node_key()));
}

TEST(Autolock, ASealedNodeKeyNoHeldKeyOpensStopsThePassBeforeTheDek) {
  NodeKeyDir d;
  const std::string key = cluster::generate_unlock_key();
  ASSERT_EQ(d.reconcile(true, key), autolock::Action::sealed);
  ca::set_key_seal(d.certs, nullptr);
  EXPECT_THROW((void)d.reconcile(false, std::nullopt), ca::StoreError);
  EXPECT_TRUE(fs::exists(d.raft / "dek.sealed"));
  EXPECT_FALSE(fs::exists(d.raft / "dek"));
}

TEST(Autolock, DiscardingTheRaftStateWritesTheNodeKeyClearFirst) {
  NodeKeyDir d;
  const std::string clear = d.node_key();
  ASSERT_EQ(d.reconcile(true, cluster::generate_unlock_key()), autolock::Action::sealed);
  ASSERT_TRUE(ca::is_sealed_key(d.node_key()));
  wipe_raft_state(d.dir.path());
  EXPECT_EQ(d.node_key(), clear);
  EXPECT_EQ(ca::key_seal(d.certs), nullptr);
  EXPECT_TRUE(fs::is_empty(d.raft));
  // A node that was never sealed is left as it was.
  wipe_raft_state(d.dir.path());
  EXPECT_EQ(d.node_key(), clear);
}

// ---- the deferred dispatcher ------------------------------------------------------------------

class FixedDispatcher final : public proto::v1::Dispatcher {
 public:
  asio::awaitable<proto::StreamReply<proto::v1::SessionMessage>> session(
      proto::Request<proto::v1::SessionRequest>) override {
    co_return tl::unexpected(proto::Status(proto::StatusCode::kFailedPrecondition, "session"));
  }
  asio::awaitable<proto::Reply<proto::v1::HeartbeatResponse>> heartbeat(
      proto::Request<proto::v1::HeartbeatRequest>) override {
    co_return tl::unexpected(proto::Status(proto::StatusCode::kFailedPrecondition, "heartbeat"));
  }
  asio::awaitable<proto::Reply<proto::v1::UpdateTaskStatusResponse>> update_task_status(
      proto::Request<proto::v1::UpdateTaskStatusRequest>) override {
    co_return tl::unexpected(proto::Status(proto::StatusCode::kFailedPrecondition, "status"));
  }
  asio::awaitable<proto::StreamReply<proto::v1::AssignmentsMessage>> assignments(
      proto::Request<proto::v1::AssignmentsRequest>) override {
    co_return tl::unexpected(proto::Status(proto::StatusCode::kFailedPrecondition, "assignments"));
  }
};

asio::awaitable<std::vector<proto::Status>> call_all(std::shared_ptr<DeferredDispatcher> d) {
  std::vector<proto::Status> out;
  proto::Request<proto::v1::SessionRequest> r1;
  auto session = co_await d->session(std::move(r1));
  out.push_back(session.error());
  proto::Request<proto::v1::HeartbeatRequest> r2;
  auto heartbeat = co_await d->heartbeat(std::move(r2));
  out.push_back(heartbeat.error());
  proto::Request<proto::v1::UpdateTaskStatusRequest> r3;
  auto status = co_await d->update_task_status(std::move(r3));
  out.push_back(status.error());
  proto::Request<proto::v1::AssignmentsRequest> r4;
  auto assignments = co_await d->assignments(std::move(r4));
  out.push_back(assignments.error());
  co_return out;
}

TEST(DeferredDispatcher, AnswersStartingUpUntilInstalledThenForwardsTheFirst) {
  Runtime rt(Runtime::Options{2, 2});
  auto deferred = std::make_shared<DeferredDispatcher>();
  for (const auto& status : run_on(rt, call_all(deferred))) {
    EXPECT_EQ(status.code, proto::StatusCode::kUnavailable);
    EXPECT_EQ(status.message, "this manager's dispatcher is still starting up");
  }
  EXPECT_TRUE(deferred->install(std::make_shared<FixedDispatcher>()));
  EXPECT_FALSE(deferred->install(std::make_shared<FixedDispatcher>()));
  const auto forwarded = run_on(rt, call_all(deferred));
  const std::vector<std::string> names{"session", "heartbeat", "status", "assignments"};
  for (std::size_t i = 0; i < names.size(); ++i) {
    EXPECT_EQ(forwarded[i].code, proto::StatusCode::kFailedPrecondition);
    EXPECT_EQ(forwarded[i].message, names[i]);
  }
}

// ---- leadership
// ----------------------------------------------------------------------------------

// A dispatcher that answers who called (the identity the socket attached).
class WhoDispatcher final : public proto::v1::Dispatcher {
 public:
  asio::awaitable<proto::StreamReply<proto::v1::SessionMessage>> session(
      proto::Request<proto::v1::SessionRequest>) override {
    co_return tl::unexpected(proto::Status(proto::StatusCode::kFailedPrecondition, "session"));
  }
  asio::awaitable<proto::Reply<proto::v1::HeartbeatResponse>> heartbeat(
      proto::Request<proto::v1::HeartbeatRequest> request) override {
    const auto* who = request.extensions.get<ca::PeerIdentity>();
    co_return tl::unexpected(proto::Status(proto::StatusCode::kFailedPrecondition,
                                           who ? who->node_id.str() : std::string("nobody")));
  }
  asio::awaitable<proto::Reply<proto::v1::UpdateTaskStatusResponse>> update_task_status(
      proto::Request<proto::v1::UpdateTaskStatusRequest>) override {
    co_return tl::unexpected(proto::Status(proto::StatusCode::kFailedPrecondition, "status"));
  }
  asio::awaitable<proto::StreamReply<proto::v1::AssignmentsMessage>> assignments(
      proto::Request<proto::v1::AssignmentsRequest>) override {
    co_return tl::unexpected(proto::Status(proto::StatusCode::kFailedPrecondition, "assignments"));
  }
};

asio::awaitable<proto::Status> heartbeat_over(std::string socket) {
  proto::v1::DispatcherClient client(
      grpc::CreateChannel("unix:" + socket, grpc::InsecureChannelCredentials()));
  const proto::v1::HeartbeatRequest request;
  auto answer = co_await client.heartbeat(request);
  if (answer) co_return proto::Status();
  co_return answer.error();
}

TEST(LocalDispatcher, ServesThisNodeOnlyToItsOwnUserAndRemovesTheSocket) {
  Runtime rt(Runtime::Options{2, 4});
  TempDir dir;
  const auto root = ca::RootCa::generate("c0000000000000000000000000");
  const core::Id node_id = core::Id::generate();
  const auto issued =
      self_issue(ClusterSigner{root, std::nullopt}, node_id, core::NodeRole::Manager,
                 "c0000000000000000000000000", Duration::from_seconds(3600), root.cert_pem());
  std::ofstream(dir.path() / "dispatcher.sock") << "left by a crash";
  auto deferred = std::make_shared<DeferredDispatcher>();
  const CancellationToken token;
  auto started = run_on(rt, start_local_dispatcher(dir.path(), deferred, issued.cert_pem, token));
  ASSERT_TRUE(started);
  const std::string socket = started->second.string();
  struct stat st {};
  ASSERT_EQ(::lstat(socket.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600U);

  auto before = run_on(rt, heartbeat_over(socket));
  EXPECT_EQ(before.code, proto::StatusCode::kUnavailable);
  EXPECT_EQ(before.message, "this manager's dispatcher is still starting up");
  deferred->install(std::make_shared<WhoDispatcher>());
  auto after = run_on(rt, heartbeat_over(socket));
  EXPECT_EQ(after.code, proto::StatusCode::kFailedPrecondition);
  EXPECT_EQ(after.message, node_id.str());

  // Another user is closed before any byte, even with the mode opened up.
  if (::geteuid() == 0) {
    // The directory too: a fresh temporary directory is 0700.
    ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
    ASSERT_EQ(::chmod(socket.c_str(), 0666), 0);
    const pid_t child = ::fork();
    if (child == 0) {
      ::signal(SIGPIPE, SIG_IGN);
      if (::setuid(65534) != 0) ::_exit(3);
      const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
      sockaddr_un addr{};
      addr.sun_family = AF_UNIX;
      std::strncpy(addr.sun_path, socket.c_str(), sizeof addr.sun_path - 1);
      if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) ::_exit(4);
      const char preface[] = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
      [[maybe_unused]] auto sent = ::write(fd, preface, sizeof preface - 1);
      char byte = 0;
      // End of file or a reset: nothing was served (gRPC would have sent its settings first).
      ::_exit(::read(fd, &byte, 1) <= 0 ? 0 : 5);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }

  token.cancel();
  ASSERT_TRUE(run_on(rt, started->first.task.join()));
  EXPECT_FALSE(fs::exists(socket));
}

asio::awaitable<std::shared_ptr<cluster::RaftNode>> start_node(cluster::RaftNodeConfig config) {
  co_return std::make_shared<cluster::RaftNode>(co_await cluster::RaftNode::start(config, "n"));
}

asio::awaitable<void> stop_node(std::shared_ptr<cluster::RaftNode> node) {
  co_await cluster::RaftNode::shutdown(std::move(*node));
}

asio::awaitable<void> until_cancelled(CancellationToken token) { co_await token.cancelled(); }

asio::awaitable<void> panics(CancellationToken token) {
  co_await token.cancelled();
  throw std::runtime_error("boom");
}

// A leader component that runs `loop` with the term's token and tells `started` about each start.
class LoopComponent final : public cluster::LeaderComponent {
 public:
  using Loop = asio::awaitable<void> (*)(CancellationToken);
  LoopComponent(asio::any_io_executor executor, Loop loop,
                std::function<void(const CancellationToken&)> started = {})
      : executor_(std::move(executor)), loop_(loop), started_(std::move(started)) {}
  JoinHandle<void> start(cluster::ClusterStore store, CancellationToken token) const override {
    (void)store;
    if (started_) started_(token);
    return spawn<void>(executor_, loop_(std::move(token)));
  }

 private:
  asio::any_io_executor executor_;
  Loop loop_;
  std::function<void(const CancellationToken&)> started_;
};

TEST(Leadership, ComponentsFollowLeadershipWithAFreshTokenEachTerm) {
  Runtime rt(Runtime::Options{2, 2});
  auto leading = std::make_shared<std::atomic<bool>>(true);
  // The term of the last applied entry: the previous term's until the new leader's first entry
  // is applied.
  auto applied_term = std::make_shared<std::atomic<std::uint64_t>>(2);
  auto tokens = std::make_shared<std::vector<CancellationToken>>();
  auto mutex = std::make_shared<std::mutex>();
  leadership::LeaderParts parts;
  auto executor = rt.executor();
  parts.orchestrators.push_back(std::make_shared<LoopComponent>(
      executor, until_cancelled, [tokens, mutex](const CancellationToken& token) {
        const std::lock_guard lock(*mutex);
        tokens->push_back(token);
      }));
  parts.orchestrators.push_back(std::make_shared<LoopComponent>(executor, panics));
  parts.scheduler = std::make_shared<LoopComponent>(executor, until_cancelled);
  parts.reconciler = std::make_shared<LoopComponent>(executor, until_cancelled);
  // The store is never read: the metrics are scripted.
  TempDir dir;
  cluster::RaftNodeConfig config;
  config.raft_dir = dir.path() / "raft";
  config.listen_addr = "127.0.0.1:1";
  auto node = run_on(rt, start_node(config));
  const CancellationToken runtime;
  logging::ScopedCapture capture;
  auto watch =
      leadership::spawn(rt.executor(), node->store(), runtime, parts, [leading, applied_term] {
        cluster::RaftStatus s;
        s.raft_id = 7;
        s.term = 3;
        s.is_leader = leading->load();
        s.last_applied_term = applied_term->load();
        return s;
      });
  auto wait_for = [&](const logging::EventMatch& m, std::size_t n) {
    for (int i = 0; i < 200 && capture.count(m) < n; ++i) std::this_thread::sleep_for(10ms);
    return capture.count(m);
  };
  const logging::EventMatch gained{.message =
                                       "leadership gained: starting the leader-only components"};
  const logging::EventMatch lost{.message = "leadership lost: stopping the leader-only components"};
  // Leading, but what earlier terms committed is not applied yet: nothing starts.
  std::this_thread::sleep_for(3 * leadership::kTick);
  EXPECT_EQ(capture.count(gained), 0U);
  {
    const std::lock_guard lock(*mutex);
    EXPECT_TRUE(tokens->empty());
  }
  applied_term->store(3);
  EXPECT_EQ(wait_for(gained, 1), 1U);
  leading->store(false);
  EXPECT_EQ(wait_for(lost, 1), 1U);
  // The stop has run to its end once the scheduler's line is there.
  EXPECT_EQ(wait_for({.target = "vorn_sched", .message = "scheduler stopped"}, 1), 1U);
  EXPECT_EQ(capture.count({.level = Level::warn,
                           .target = "vorn_orchestrator",
                           .message = "orchestration loop did not stop cleanly"}),
            1U);
  EXPECT_EQ(
      capture.count({.target = "vorn_orchestrator", .message = "orchestration loops stopped"}), 1U);
  EXPECT_EQ(capture.count({.target = "vorn_sched", .message = "scheduler stopped"}), 1U);
  leading->store(true);
  EXPECT_EQ(wait_for(gained, 2), 2U);
  runtime.cancel();
  ASSERT_TRUE(run_on(rt, watch.join()));
  EXPECT_EQ(capture.count({.message = "shutting down the leader-only components"}), 1U);
  {
    const std::lock_guard lock(*mutex);
    ASSERT_EQ(tokens->size(), 2U);
    EXPECT_FALSE((*tokens)[0] == (*tokens)[1]);
    EXPECT_TRUE((*tokens)[0].is_cancelled());
    EXPECT_TRUE((*tokens)[1].is_cancelled());
  }
  // The stop order of one term: orchestration loops, then the scheduler.
  std::vector<std::string> order;
  for (const auto& e : capture.events()) {
    if (e.message == "orchestration loops stopped" || e.message == "scheduler stopped")
      order.push_back(e.message);
  }
  EXPECT_EQ(order, (std::vector<std::string>{"orchestration loops stopped", "scheduler stopped",
                                             "orchestration loops stopped", "scheduler stopped"}));
  run_on(rt, stop_node(node));
}

TEST(Leadership, AbsentComponentsWarnOnceEachAndAddNoHandle) {
  Runtime rt(Runtime::Options{2, 2});
  TempDir dir;
  cluster::RaftNodeConfig config;
  config.raft_dir = dir.path() / "raft";
  config.listen_addr = "127.0.0.1:1";
  auto node = run_on(rt, start_node(config));
  logging::ScopedCapture capture;
  const CancellationToken runtime;
  auto components = leadership::LeaderComponents::start(rt.executor(), node->store(), runtime,
                                                        leadership::LeaderParts{});
  EXPECT_EQ(capture.count({.level = Level::warn, .target = "vornd::leadership"}), 2U);
  run_on(rt, leadership::LeaderComponents::stop(std::move(components)));
  EXPECT_EQ(capture.count({.message = "orchestration loops stopped"}), 0U);
  EXPECT_EQ(capture.count({.message = "scheduler stopped"}), 0U);
  run_on(rt, stop_node(node));
}

// ---- renewal timing
// ------------------------------------------------------------------------------

// ---- minting
// -------------------------------------------------------------------------------------

struct Stored {
  std::string root;
  std::string key;
  core::JoinTokens tokens;
  std::uint64_t version = 0;
};

Stored stored_cluster(Runtime& rt, const fs::path& state, const std::string& listen) {
  cluster::RaftNodeConfig config;
  config.raft_dir = state / "raft";
  config.listen_addr = listen;
  auto node = run_on(rt, start_node(config));
  Stored out;
  {
    const cluster::StoreView view = node->store().view();
    auto cluster = view.cluster();
    if (cluster && cluster->root_ca_cert) out.root = text_of(*cluster->root_ca_cert);
    if (cluster && cluster->encrypted_root_ca_key)
      out.key = text_of(*cluster->encrypted_root_ca_key);
    if (cluster) out.tokens = cluster->join_tokens;
    if (cluster) out.version = cluster->meta.version.value;
  }
  run_on(rt, stop_node(node));
  return out;
}

TEST(Mint, FreshStateFoundsAClusterAndLostCertificatesAreReissued) {
  Runtime rt(Runtime::Options{2, 4});
  TempDir dir;
  ClusterOptions config{.node_name = "node-a"};
  config.state_dir = dir.path();
  config.node_name = "node-a";
  config.listen_addr = *net::SocketAddr::parse("127.0.0.1:2377");
  logging::ScopedCapture capture;
  const ca::NodeIdentity minted = run_on(rt, mint_identity(config, std::string("10.0.0.9:2377")));
  const ca::PeerIdentity subject = identity::subject(minted.cert_pem);
  EXPECT_EQ(subject.role, core::NodeRole::Manager);
  EXPECT_EQ(identity::load(dir.path()), minted);
  EXPECT_EQ(capture.count({.message_contains = "this node is now the root of a new cluster"}), 1U);
  // The root was recorded before the identity was saved.
  std::vector<std::string> order;
  for (const auto& e : capture.events()) {
    if (e.message == "cluster root CA and join tokens recorded in the store" ||
        e.message == "node identity issued")
      order.push_back(e.message);
  }
  EXPECT_EQ(order,
            (std::vector<std::string>{"cluster root CA and join tokens recorded in the store",
                                      "node identity issued"}));

  const Stored first = stored_cluster(rt, dir.path(), "127.0.0.1:2377");
  EXPECT_EQ(first.root, minted.ca_pem);
  EXPECT_EQ(subject.cluster_id.size(), 25U);
  const auto root = ca::RootCa::from_pem(first.root, first.key);
  EXPECT_EQ(ca::JoinToken::parse(first.tokens.worker)->digest(), ca::bundle_digest(first.root));
  EXPECT_EQ(ca::JoinToken::parse(first.tokens.manager)->digest(), ca::bundle_digest(first.root));
  auto anchors = ca::root_store(first.root);
  ASSERT_TRUE(anchors);
  EXPECT_NO_THROW((void)ca::verify_issued_cert(minted.cert_pem, subject.node_id,
                                               core::NodeRole::Manager, *anchors));

  // certs/ removed, raft/ kept: re-issued from the stored root, no Cluster update.
  identity::wipe(dir.path());
  capture.clear();
  const ca::NodeIdentity again = run_on(rt, mint_identity(config, std::string("10.0.0.9:2377")));
  EXPECT_EQ(capture.count({.message = "re-issued this node's certificate from the cluster CA "
                                      "already in the store"}),
            1U);
  EXPECT_EQ(capture.count({.message = "cluster root CA and join tokens recorded in the store"}),
            0U);
  EXPECT_EQ(identity::subject(again.cert_pem), subject);
  EXPECT_EQ(again.ca_pem, first.root);
  const Stored second = stored_cluster(rt, dir.path(), "127.0.0.1:2377");
  EXPECT_EQ(second.root, first.root);
  EXPECT_EQ(second.version, first.version);
  (void)root;
}

}  // namespace
}  // namespace vorn::daemon::cluster_state_test
