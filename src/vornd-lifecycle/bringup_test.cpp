// The manager runtime in process: its handles and seams, autolock sealing and the locked resume,
// and a root CA rotation followed to its end on a single manager.
#include "vornd-lifecycle/bringup.hpp"

#include <arpa/inet.h>
#include <grpcpp/grpcpp.h>
#include <grpcpp/security/tls_certificate_verifier.h>
#include <grpcpp/security/tls_credentials_options.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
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
#include "vorn-base/testing/temp_dir.hpp"
#include "vorn-ca/csr.hpp"
#include "vorn-ca/key_seal.hpp"
#include "vorn-ca/tls.hpp"
#include "vorn-cluster/node/dek.hpp"
#include "vorn-cluster/node/raft_node.hpp"
#include "vorn-proto/node_ca.hpp"
#include "vornd-identity/identity_store.hpp"
#include "vornd-identity/rotation.hpp"
#include "vornd-lifecycle/autolock.hpp"
#include "vornd-lifecycle/local_dispatcher.hpp"
#include "vornd-lifecycle/state_files.hpp"
#include "vornd-lifecycle/testing/free_port.hpp"

namespace vorn::daemon::bringup_test {
namespace {
using vorn::testing::run_on;

namespace fs = std::filesystem;
namespace asio = boost::asio;
using logging::Level;
using namespace std::chrono_literals;

// Reads the whole file as raw bytes, so PEM files compare exactly. A path that cannot be opened
// gives an empty string instead of an error.
std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Stands in for a dispatcher loop: it does nothing until the runtime's token is cancelled, then
// ends, so shutdown can join its handle.
asio::awaitable<void> until_cancelled(CancellationToken token) { co_await token.cancelled(); }

// An agent's state channel stays open while the agent runs.
asio::awaitable<void> hold_until_cancelled(Watch<dispatcher::AgentState>::Sender sender,
                                           CancellationToken token) {
  // The sender is a by-value parameter, so the coroutine frame owns it across this wait and
  // releases it only after cancellation.
  co_await token.cancelled();
  (void)sender;
}

// Moves the runtime onto the heap so that a test can hold it and later give it back to
// stop_shared. The Bringup is passed by pointer and must outlive the coroutine.
asio::awaitable<std::shared_ptr<ClusterRuntime>> start_shared(const Bringup* bringup) {
  co_return std::make_shared<ClusterRuntime>(co_await start(*bringup));
}

// Shutdown consumes the runtime by move, which leaves a moved-from object behind the caller's
// pointer: read nothing from it after stopping. The pointer is taken by value so that the object
// lives across the wait.
asio::awaitable<void> stop_shared(std::shared_ptr<ClusterRuntime> runtime) {
  co_await ClusterRuntime::shutdown(std::move(*runtime));
}

// Replaces the stored cluster object with the one given, so callers start from a copy made by
// cluster_of and change only the fields they mean to. A refused proposal becomes an Error.
asio::awaitable<void> propose_cluster(cluster::ClusterStore store, core::Cluster cluster) {
  std::vector<core::StoreAction> actions;
  actions.push_back(core::StoreAction::update(core::StoreObject{std::move(cluster)}));
  auto done = co_await store.propose(std::move(actions));
  if (!done) throw Error(done.error().message());
}

// Returns a copy, because the view is local to this function. The store must already hold a
// cluster object, since the result is dereferenced unchecked; a founded manager has one.
core::Cluster cluster_of(const cluster::ClusterStore& store) {
  const cluster::StoreView view = store.view();
  return *view.cluster();
}

// One manager on its own runtime, directory and ports, which can be started, stopped and started
// again over the same state. Members are destroyed in reverse order, so the directory goes before
// the runtime. The bring-up points at the sibling config, so a copied or moved Manager would still
// refer to the old object's config.
struct Manager {
  Runtime rt{Runtime::Options{2, 8}};
  // Below /tmp: the dispatcher socket's path must fit a socket address.
  vorn::testing::TempDir dir{"vbt", "/tmp"};
  // Initialized from the directory member, which therefore has to be declared above it.
  fs::path state = dir.path();
  ClusterOptions config{.node_name = "node-a"};
  Bringup bringup;
  std::vector<CancellationToken> seam_tokens;

  Manager() {
    config.state_dir = state;
    // Two neighbouring ports are needed because the bootstrap endpoint listens one above the
    // cluster port: with 40000 here it is on 40001. They are picked once, so a restart uses the
    // same ones.
    config.listen_addr =
        net::SocketAddr(*net::IpAddr::parse("127.0.0.1"), testing::free_port_pair());
    bringup.config = &config;
    bringup.slot = ClusterSlot::create().first;
  }

  // Passes the address of the current bring-up, so seams or a DEK changed between two calls take
  // effect at the next start. An error from the start decision is thrown from here.
  std::shared_ptr<ClusterRuntime> start() { return run_on(rt, start_shared(&bringup)); }
  void stop(std::shared_ptr<ClusterRuntime> runtime) { run_on(rt, stop_shared(runtime)); }

  // Polls the capture until a matching event appears, and returns false at the limit so that the
  // caller chooses whether that is fatal. Events logged before the call count too; clear the
  // capture first when only a later run should match.
  bool wait_for(const logging::ScopedCapture& capture, const logging::EventMatch& match,
                std::chrono::seconds limit = 60s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      if (capture.contains(match)) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }
};

// Takes one state directory through three stages: a first start with the dispatcher and agent
// seams filled, a restart while the keys are sealed, and a return to plain keys. The later stages
// rely on the files and the unlock key left by the earlier ones.
TEST(Bringup, SeamsGiveTheirHandlesAndAutolockSealsThenTheLockedRestartResumes) {
  Manager m;
  auto executor = m.rt.executor();
  auto installed = std::make_shared<std::atomic<int>>(0);
  m.bringup.seams.dispatcher = [executor, installed](cluster::ClusterStore, std::string) {
    DispatcherParts parts;
    parts.service = std::make_shared<DeferredDispatcher>();  // any Dispatcher will do
    // Each call adds two handles to the runtime's tasks and bumps the counter, which lets the test
    // check that the loops were spawned exactly once.
    parts.spawn = [executor, installed](CancellationToken token) {
      installed->fetch_add(1);
      std::vector<JoinHandle<void>> loops;
      loops.push_back(spawn<void>(executor, until_cancelled(token)));
      loops.push_back(spawn<void>(executor, until_cancelled(token)));
      return loops;
    };
    return parts;
  };
  // Shared with the seam's lambda so the test can read it after the start. It stays empty if the
  // seam is not called.
  auto agent_socket = std::make_shared<std::optional<fs::path>>();
  m.bringup.seams.agent = [executor, agent_socket](const AgentStart& start) {
    *agent_socket = start.dispatcher_socket;
    // The two ends part ways here: the receiver goes back to the runtime, and the sender moves
    // into a task that holds it until cancellation.
    auto [sender, receiver] = Watch<dispatcher::AgentState>::channel(
        dispatcher::AgentState{start.managers, {}, {}, {}, {}});
    AgentStarted started{{}, std::move(receiver)};
    started.handles.push_back(
        spawn<void>(executor, hold_until_cancelled(std::move(sender), start.token)));
    return started;
  };

  logging::ScopedCapture capture;
  auto runtime = m.start();
  // Dispatcher loops (2), leadership watch, autolock reconciler, session watch and agent, role
  // watch, renewal.
  EXPECT_EQ(runtime->tasks.size(), 8U);
  EXPECT_EQ(installed->load(), 1);
  EXPECT_TRUE(runtime->local_dispatcher.has_value());
  EXPECT_TRUE(runtime->bootstrap_ca.has_value());
  // Fatal on failure, because the next check dereferences the value.
  ASSERT_TRUE(agent_socket->has_value());
  EXPECT_EQ(**agent_socket, m.state / "dispatcher.sock");
  // The counterpart of the same count after the restart below, where the seams are empty and two
  // such warnings are expected.
  EXPECT_EQ(capture.count({.level = Level::warn,
                           .target = "vornd::cluster",
                           .message_contains = "not built into this vornd"}),
            0U);
  ASSERT_TRUE(runtime->published && runtime->published->manager);
  // Copied now because the runtime is consumed by the stop; the restarted manager must report the
  // same id.
  const std::string cluster_id = runtime->published->cluster_id;
  EXPECT_EQ(runtime->published->role, core::NodeRole::Manager);
  // The leader components start on the first leading tick (their seams are empty here).
  EXPECT_TRUE(m.wait_for(capture, {.message = "leadership gained: starting the leader-only "
                                              "components"}));

  // Autolock on: the key is sealed.
  const cluster::ClusterStore store = runtime->published->manager->store;
  // The test keeps this key, as it is what reopens the sealed DEK after the restart.
  const std::string unlock_key = cluster::generate_unlock_key();
  core::Cluster locked = cluster_of(store);
  locked.spec.autolock = true;
  locked.spec.unlock_key = unlock_key;
  run_on(m.rt, propose_cluster(store, locked));
  // Sealing happens in the background after the proposal is accepted, so the file checks below
  // must wait for this event.
  ASSERT_TRUE(
      m.wait_for(capture, {.target = "vornd::autolock",
                           .message = "autolock: this manager's DEK now matches the cluster",
                           .fields = {{"action", "sealed"}}}));
  const fs::path raft = m.state / "raft";
  // Sealing is only complete when neither the plain DEK nor its temporary file is left beside the
  // sealed one.
  EXPECT_FALSE(fs::exists(raft / "dek"));
  EXPECT_FALSE(fs::exists(raft / "dek.tmp"));
  ASSERT_TRUE(fs::exists(raft / "dek.sealed"));
  EXPECT_EQ(fs::file_size(raft / "dek.sealed"), 73U);
  struct stat st {};
  ASSERT_EQ(::stat((raft / "dek.sealed").c_str(), &st), 0);
  // The mask drops the file type bits: a regular file's mode 0100600 becomes 0600, readable and
  // writable by its owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0600U);
  // The node key with it: no clear private key stays in the state directory.
  const fs::path certs = m.state / "certs";
  // Looked up without waiting, so the node key's event has to be in the log by the time the DEK
  // event awaited above has been seen.
  EXPECT_TRUE(capture.contains({.message = "autolock: this manager's node key now matches the "
                                           "cluster",
                                .fields = {{"form", "sealed"}}}));
  // Matches the header of an unencrypted PEM key only; a header reading "BEGIN ENCRYPTED PRIVATE
  // KEY" does not contain this text.
  EXPECT_EQ(slurp(certs / "node.key").find("BEGIN PRIVATE KEY"), std::string::npos);

  m.stop(runtime);
  EXPECT_TRUE(capture.contains({.message = "cluster state shut down"}));
  EXPECT_FALSE(fs::exists(m.state / "dispatcher.sock"));
  // The stop must leave the directory sealed, and must not write a plain key back.
  EXPECT_TRUE(cluster::is_locked(raft));
  EXPECT_EQ(slurp(certs / "node.key").find("BEGIN PRIVATE KEY"), std::string::npos);

  // Without the key the store cannot open; with the unlocked key it resumes the same cluster.
  m.bringup.seams = {};
  EXPECT_THROW((void)m.start(), Error);
  // The way back in: the unlock key gives the key-encryption key, that opens the sealed file, and
  // the resulting DEK is handed to the next start.
  auto kek = cluster::kek_from_unlock_key(unlock_key);
  ASSERT_TRUE(kek);
  auto dek = cluster::Dek::open_sealed(*kek, raft / "dek.sealed");
  ASSERT_TRUE(dek);
  m.bringup.unlocked_dek = *dek;
  // A new process: the DEK alone does not open the node key; the locked start's key does.
  ca::set_key_seal(certs, nullptr);
  // The DEK is right this time, so the refusal comes from the node key, whose seal is registered
  // per certificate directory and not carried in the bring-up.
  EXPECT_THROW((void)m.start(), Error);
  ca::set_key_seal(certs, autolock::node_key_seal({*kek}));
  // Drops the first run's events, so that the warnings counted below come from the resumed start
  // alone.
  capture.clear();
  auto resumed = m.start();
  // An equal id shows that the stored cluster was resumed and no new identity was minted.
  EXPECT_EQ(resumed->published->cluster_id, cluster_id);
  EXPECT_TRUE(capture.contains({.message = "raft state found, resuming existing cluster"}));
  EXPECT_EQ(capture.count({.level = Level::warn,
                           .target = "vornd::cluster",
                           .message_contains = "not built into this vornd"}),
            2U);
  // Dispatcher seam empty: no loops; leadership, autolock, session watch, the held agent state,
  // role watch, renewal.
  EXPECT_EQ(resumed->tasks.size(), 6U);

  // Autolock off again: the plain key comes back.
  core::Cluster unlocked = cluster_of(resumed->published->manager->store);
  // Only the flag changes; the unlock key in the copied spec is left as it was.
  unlocked.spec.autolock = false;
  run_on(m.rt, propose_cluster(resumed->published->manager->store, unlocked));
  EXPECT_TRUE(
      m.wait_for(capture, {.message = "autolock: this manager's DEK now matches the cluster",
                           .fields = {{"action", "unsealed"}}}));
  EXPECT_TRUE(fs::exists(raft / "dek"));
  EXPECT_FALSE(fs::exists(raft / "dek.sealed"));
  EXPECT_NE(slurp(certs / "node.key").find("BEGIN PRIVATE KEY"), std::string::npos);
  m.stop(resumed);
}

// Proposes a rotation and then only watches: the manager has to renew its own certificate, drop
// the old root and rewrite its files without further help.
TEST(Bringup, ARootRotationOnOneManagerEndsWithTheNewRootAlone) {
  Manager m;
  logging::ScopedCapture capture;
  auto runtime = m.start();
  const cluster::ClusterStore store = runtime->published->manager->store;
  const std::string old_root = slurp(m.state / "certs" / "ca.crt");
  // This only edits a copy of the cluster. Nothing rotates until the proposal below, so the
  // expected new root can be read out of it first.
  core::Cluster rotating = start_rotation(cluster_of(store), 1);
  const std::string new_root(rotating.root_rotation->new_root_cert.begin(),
                             rotating.root_rotation->new_root_cert.end());
  run_on(m.rt, propose_cluster(store, rotating));
  // Kept in a variable so that a timeout can print the captured events before the fatal check ends
  // the test.
  const bool completed = m.wait_for(
      capture, {.message_contains = "root CA rotation completed: old root dropped"}, 90s);
  if (!completed) {
    for (const auto& e : capture.events()) {
      if (e.target.find("vornd") == std::string::npos) continue;
      std::string line = e.target + " " + e.message;
      for (const auto& f : e.fields) line += " " + f.name + "=" + e.field_text(f.name).value_or("");
      // Non-fatal, so the loop goes on and prints each captured vornd event with its fields.
      ADD_FAILURE() << line;
    }
  }
  ASSERT_TRUE(completed);
  EXPECT_TRUE(capture.contains(
      {.message = "certificate marked for re-issue (root CA rotation); renewing now"}));
  EXPECT_TRUE(
      m.wait_for(capture, {.message = "cluster trust bundle changed; persisted and swapped live"}));
  // Once the store holds the new root alone, the node follows.
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  // The bundle event alone does not tell which roots the file holds, so the file itself is polled
  // until it equals the new root. The loop also ends at the deadline, and the comparison after it
  // decides.
  while (slurp(m.state / "certs" / "ca.crt") != new_root &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(50ms);
  }
  const std::string ca = slurp(m.state / "certs" / "ca.crt");
  EXPECT_EQ(ca, new_root);
  EXPECT_NE(ca, old_root);
  const auto identity = identity::load(m.state);
  ASSERT_TRUE(identity);
  auto anchors = ca::root_store(ca);
  ASSERT_TRUE(anchors);
  const auto subject = identity::subject(identity->cert_pem);
  // The anchors come from the file just shown to hold the new root alone, so this passes only if
  // the node's certificate was re-issued under it. The node id is taken from the certificate
  // itself.
  EXPECT_NO_THROW((void)ca::verify_issued_cert(identity->cert_pem, subject.node_id,
                                               core::NodeRole::Manager, *anchors));
  m.stop(runtime);
}

// The agent seam throws after the consensus node and dispatcher socket are up, which forces the
// bring-up to undo its own work.
TEST(Bringup, AFailedAgentStartStopsWhatWasStartedAndTheDirectoryReopens) {
  Manager m;
  // The return type must be spelled out: a lambda that only throws would deduce void and not fit
  // the seam.
  m.bringup.seams.agent = [](const AgentStart&) -> AgentStarted {
    throw Error("the agent session cannot start");
  };
  logging::ScopedCapture capture;
  try {
    (void)m.start();
    FAIL() << "the bring-up succeeded";
  } catch (const Error& e) {
    // The exact match shows that start passes the cause through with no text added.
    EXPECT_EQ(e.message(), "the agent session cannot start");
  }
  EXPECT_TRUE(capture.contains({.message = "cluster state shut down"}));
  EXPECT_FALSE(fs::exists(m.state / "dispatcher.sock"));
  // The same process builds the runtime again over the same directory and ports.
  m.bringup.seams = {};
  capture.clear();
  // Succeeds only if the failed attempt released its ports and its store. That attempt had already
  // founded the cluster, so this one resumes it.
  auto runtime = m.start();
  EXPECT_TRUE(capture.contains({.message = "raft state found, resuming existing cluster"}));
  EXPECT_TRUE(runtime->bootstrap_ca.has_value());
  m.stop(runtime);
}

// A manager whose consensus directory holds its raft id but no membership (a join cut short
// after admission) waits for its leader: it neither founds a group nor waits to lead one.
TEST(Bringup, AMemberWithoutMembershipWaitsForItsLeaderAndFoundsNothing) {
  // The directory is prepared by hand to look like a join that stopped halfway: an identity, an
  // opened log and a raft id, but no membership.
  Manager m;
  const auto root = ca::RootCa::generate("c0000000000000000000000000");
  const core::Id node_id = core::Id::generate();
  const auto issued =
      self_issue(ClusterSigner{root, std::nullopt}, node_id, core::NodeRole::Manager,
                 "c0000000000000000000000000", Duration::from_seconds(3600), root.cert_pem());
  // With an identity on disk the start does not mint one and goes on to look at the consensus
  // directory.
  identity::save(m.state, issued);
  // What an admitted join leaves before its leader replicates: the log it opened, then the
  // raft id it was given.
  (void)run_on(m.rt, cluster::open_storage(m.state / "raft", node_id, 0, std::nullopt,
                                           m.rt.blocking_executor()));
  // The temporary stream closes at the end of this statement, so the id is on disk before the
  // manager starts.
  std::ofstream(m.state / "raft" / "raft-id") << "7\n";
  logging::ScopedCapture capture;
  const auto began = std::chrono::steady_clock::now();
  auto runtime = m.start();
  // No leader exists in this test, so the start has to return without one; the bound catches a
  // start that blocks waiting for leadership.
  EXPECT_LT(std::chrono::steady_clock::now() - began, 30s);
  EXPECT_TRUE(capture.contains({.message = "raft state holds no membership yet; waiting for the "
                                           "leader to replicate it (a member never founds a group "
                                           "of its own)"}));
  EXPECT_FALSE(capture.contains({.message = "pristine node, initializing single-node cluster"}));
  EXPECT_TRUE(
      capture.contains({.message = "cluster state ready", .fields = {{"is_leader", "false"}}}));
  m.stop(runtime);
}

// The rows of the boot decision that refuse, with a stored identity and no consensus state.
TEST(Bringup, BootDecisionRefusalsNameWhatToDo) {
  const auto root = ca::RootCa::generate("c0000000000000000000000000");
  // One refusal. The message is compared by its beginning only, because what follows contains the
  // temporary directory's path.
  struct Case {
    std::string name;
    core::NodeRole role;
    std::vector<std::string> managers;
    std::string message_start;
    std::string warn;
  };
  const std::vector<Case> cases{
      {"manager, nothing to resume",
       core::NodeRole::Manager,
       {},
       "this node holds a manager certificate for cluster c0000000000000000000000000 but its raft "
       "state directory ",
       ""},
      {"worker, no managers",
       core::NodeRole::Worker,
       {},
       "this node holds a worker certificate but no manager list at ",
       ""},
  };
  for (const auto& c : cases) {
    // A fresh manager for each row, so no state carries over; the root CA above is shared by the
    // rows.
    Manager m;
    const auto issued =
        self_issue(ClusterSigner{root, std::nullopt}, core::Id::generate(), c.role,
                   "c0000000000000000000000000", Duration::from_seconds(3600), root.cert_pem());
    identity::save(m.state, issued);
    if (!c.managers.empty()) save_managers(m.state, c.managers);
    logging::ScopedCapture capture;
    try {
      (void)m.start();
      // Non-fatal, so one row that wrongly starts does not hide the result of the next.
      ADD_FAILURE() << c.name << ": started";
    } catch (const Error& e) {
      // Searching backwards from position 0 can only match at the very start, so a result of 0
      // means "begins with".
      EXPECT_EQ(e.message().rfind(c.message_start, 0), 0U) << c.name << ": " << e.message();
      if (c.name == "manager, nothing to resume") {
        const std::string raft = (m.state / "raft").string();
        EXPECT_NE(e.message().find("Restore " + raft + " from a backup of THIS node"),
                  std::string::npos);
        EXPECT_NE(e.message().find("remove " + ca::certs_path_hint(m.state) + " and empty " + raft),
                  std::string::npos)
            << e.message();
      }
      if (c.name == "worker, no managers") {
        EXPECT_EQ(e.message(), "this node holds a worker certificate but no manager list at " +
                                   (m.state / "managers.json").string() +
                                   ": it cannot find its "
                                   "cluster. Re-join it (`vorn swarm join`) or remove " +
                                   ca::certs_path_hint(m.state) +
                                   " to start over as a fresh single-node cluster.");
      }
    }
    EXPECT_TRUE(capture.contains({.message = "node identity loaded from disk"})) << c.name;
    if (!c.warn.empty()) {
      EXPECT_TRUE(capture.contains({.level = Level::warn, .message = c.warn})) << c.name;
    }
    // Nothing was touched.
    EXPECT_TRUE(raft_state_is_empty(m.state)) << c.name;
    // A refusal must leave the stored identity exactly as it was saved, so the operator can still
    // follow the advice in the message.
    EXPECT_EQ(identity::load(m.state), issued) << c.name;
  }
}

// Asks for the root bundle as a node without credentials would: it presents no certificate and
// accepts whichever one the server shows. A failed call comes back as text starting with "error:
// ", so callers can tell both outcomes apart from one string.
asio::awaitable<std::string> fetch_root(std::string target) {
  grpc::experimental::TlsChannelCredentialsOptions options;
  options.set_verify_server_certs(false);
  options.set_check_call_host(false);
  options.set_certificate_verifier(std::make_shared<grpc::experimental::NoOpCertificateVerifier>());
  grpc::ChannelArguments args;
  // Keeps this channel from sharing a connection with other channels to the same address in this
  // process.
  args.SetInt("grpc.use_local_subchannel_pool", 1);
  proto::v1::NodeCaClient client(
      grpc::CreateCustomChannel(target, grpc::experimental::TlsCredentials(options), args));
  const proto::v1::GetRootCaCertificateRequest request;
  auto answer = co_await client.get_root_ca_certificate(request);
  if (!answer) co_return "error: " + answer.error().message;
  co_return answer->message.root_ca_bundle();
}

// Opens a plain TCP connection to the loopback address. The caller owns the returned descriptor
// and closes it; on a failed connect the socket is closed here and -1 is returned.
int connect_to(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port and address both go into the structure in network byte order.
  addr.sin_port = htons(port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Tries the bootstrap port with a proper anonymous client, a client that does not speak TLS and
// one that stays silent, then checks that the port closes with the runtime.
TEST(Bringup, TheBootstrapEndpointServesAnonymousClientsAndDropsBadHandshakes) {
  Manager m;
  logging::ScopedCapture capture;
  auto runtime = m.start();
  // The sum is computed as int, hence the cast back to a port number.
  const std::uint16_t bootstrap = static_cast<std::uint16_t>(m.config.listen_addr.port() + 1);
  EXPECT_EQ(run_on(m.rt, fetch_root("127.0.0.1:" + std::to_string(bootstrap))),
            slurp(m.state / "certs" / "ca.crt"));
  // The cluster port wants a client certificate.
  EXPECT_NE(run_on(m.rt, fetch_root("127.0.0.1:" + std::to_string(m.config.listen_addr.port())))
                .rfind("error: ", 0),
            std::string::npos);

  const int plain = connect_to(bootstrap);
  ASSERT_GE(plain, 0);
  const std::string text = "GET / HTTP/1.1\r\nHost: x\r\n\r\n";
  // The flag turns a connection already closed by the server into an error return; without it
  // SIGPIPE could end the test process.
  ASSERT_EQ(::send(plain, text.data(), text.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(text.size()));
  // Plain HTTP is not a TLS handshake, so it is rejected on its content. The 5 s limit is below
  // the 9 s minimum checked for the silent client, which keeps the two cases apart.
  EXPECT_TRUE(m.wait_for(
      capture,
      {.target = "vornd::cluster::async_stream", .message = "NodeCA bootstrap handshake failed"},
      5s));
  ::close(plain);

  const int idle = connect_to(bootstrap);
  ASSERT_GE(idle, 0);
  // Taken once the connect has returned, so the server's timer may already be running and the
  // measured wait can come out slightly short.
  const auto opened = std::chrono::steady_clock::now();
  EXPECT_TRUE(m.wait_for(
      capture,
      {.target = "vornd::cluster::async_stream", .message = "NodeCA bootstrap handshake timed out"},
      20s));
  // The lower bound shows that a slow client is given time before it is dropped, and the wait
  // above sets the upper bound of 20 s.
  EXPECT_GE(std::chrono::steady_clock::now() - opened, 9s);
  ::close(idle);
  m.stop(runtime);
  // The endpoint is gone with its runtime.
  EXPECT_LT(connect_to(bootstrap), 0);
}

}  // namespace
}  // namespace vorn::daemon::bringup_test
