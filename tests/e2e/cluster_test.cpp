// Daemons becoming a cluster: manager joins through a redirect, a worker join, the loss of the
// leader, role changes, leaves, joins cut short, and the supervisor's own edges.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <fstream>
#include <sstream>
#include <thread>

#include "harness.hpp"
#include "vorn-base/log/log_capture.hpp"
#include "vorn-base/testing/eventually.hpp"
#include "vorn-ca/tls.hpp"
#include "vorn-cluster/node/dek.hpp"
#include "vorn-cluster/node/membership.hpp"
#include "vornd-identity/identity_store.hpp"
#include "vornd-lifecycle/state_files.hpp"
#include "vornd-lifecycle/testing/free_port.hpp"

namespace vorn::e2e {
namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;
using namespace std::chrono_literals;
using logging::Level;

std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

bool eventually(const std::function<bool()>& done, std::chrono::seconds limit) {
  return vorn::testing::eventually(done, limit, 100ms);
}

// The warnings and errors captured, with their errors, for a failure's message.
std::string problems(const logging::ScopedCapture& capture) {
  std::string out;
  for (const auto& e : capture.events()) {
    if (e.level != Level::warn && e.level != Level::error) continue;
    out += "\n  " + e.message;
    if (auto error = e.field_text("error")) out += ": " + *error;
  }
  return out;
}

bool wait_captured(const logging::ScopedCapture& capture, const logging::EventMatch& match,
                   std::chrono::seconds limit = 60s) {
  return eventually([&] { return capture.contains(match); }, limit);
}

// The node's published core once it satisfies `done` (a join or leave is answered before the
// new core is published), or null.
std::shared_ptr<const daemon::ClusterCore> core_when(
    InProcessNode& node, const std::function<bool(const daemon::ClusterCore&)>& done) {
  std::shared_ptr<const daemon::ClusterCore> found;
  eventually(
      [&] {
        auto now = node.core();
        if (now && done(*now)) found = now;
        return found != nullptr;
      },
      30s);
  return found;
}

// The organisational unit of a stored certificate.
std::string ou_of(const NodeDir& dir) {
  auto identity = daemon::identity::load(dir.state);
  if (!identity) return "<none>";
  return std::string(ca::role_word(daemon::identity::subject(identity->cert_pem).role));
}

std::string cluster_of(const NodeDir& dir) {
  auto identity = daemon::identity::load(dir.state);
  if (!identity) return "<none>";
  return daemon::identity::subject(identity->cert_pem).cluster_id;
}

// Every node certificate verifies with every node's root bundle.
void expect_certificates_verify(const std::vector<NodeDir>& dirs) {
  for (const auto& holder : dirs) {
    for (const auto& roots : dirs) {
      auto [code, out] = sh("openssl verify -CAfile " + (roots.certs() / "ca.crt").string() + " " +
                            (holder.certs() / "node.crt").string());
      EXPECT_EQ(code, 0) << holder.name << " with " << roots.name << "'s roots: " << out;
    }
  }
}

struct Tokens {
  std::string manager;
  std::string worker;
};

Tokens tokens_of(Peer& peer, const std::string& addr) {
  auto info = peer.cluster_info(addr);
  if (!info || !info->cluster) {
    ADD_FAILURE() << "no cluster info: " << (info ? "no cluster object" : info.error());
    return {};
  }
  return {info->cluster->join_tokens.manager, info->cluster->join_tokens.worker};
}

// A token whose pinned digest names another bundle, and one whose secret is another.
std::string with_changed_part(const std::string& token, int part) {
  std::vector<std::string> parts;
  std::stringstream in(token);
  for (std::string p; std::getline(in, p, '-');) parts.push_back(p);
  std::string& changed = parts.at(part);
  changed[0] = changed[0] == 'a' ? 'b' : 'a';
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) out += (i ? "-" : "") + parts[i];
  return out;
}

// m1 founds; m2 joins through m1, m3 through the follower m2: three voters, one leader, and the
// certificates chain to one root. Then the leader is killed: a survivor takes over, a write
// through a follower applies once, and the old leader resumes and catches up.
TEST(Managers, JoinThroughARedirectThenSurviveTheLossOfTheLeader) {
  ProcessCluster pc;
  NodeDir& m1 = pc.add("m1");
  NodeDir& m2 = pc.add("m2");
  NodeDir& m3 = pc.add("m3");
  pc.start("m1");
  ASSERT_TRUE(pc.wait_for("m1", "NodeCA bootstrap endpoint listening", {}, 120s))
      << pc.current("m1").stderr_text();
  Peer p1(m1.certs());
  const Tokens tokens = tokens_of(p1, m1.addr());
  ASSERT_FALSE(tokens.manager.empty());

  {
    InProcessNode n2(m2);
    n2.boot();
    const std::string own_cert = slurp(m2.certs() / "node.crt");
    // A token pinning another root, then one with a wrong secret: refused, nothing changed.
    auto wrong_root = n2.join({m1.addr()}, with_changed_part(tokens.manager, 2));
    ASSERT_FALSE(wrong_root);
    EXPECT_EQ(
        wrong_root.error().rfind("join token: root CA bundle does not match the join token", 0), 0U)
        << wrong_root.error();
    auto wrong_secret = n2.join({m1.addr()}, with_changed_part(tokens.manager, 3));
    ASSERT_FALSE(wrong_secret);
    EXPECT_NE(wrong_secret.error().find("does not match this cluster's worker or manager token"),
              std::string::npos)
        << wrong_secret.error();
    EXPECT_EQ(slurp(m2.certs() / "node.crt"), own_cert);

    auto joined = n2.join({m1.addr()}, tokens.manager);
    ASSERT_TRUE(joined) << joined.error();
    ASSERT_TRUE(pc.wait_for("m1", "learner promoted to voter", {}, 60s));
  }
  pc.start("m2");
  ASSERT_TRUE(pc.wait_for("m2", "cluster state ready", {{"joined", "false"}}, 120s))
      << pc.current("m2").stderr_text();
  EXPECT_TRUE(pc.wait_for("m2", "raft state found, resuming existing cluster", {}, 1s));
  // The restarted follower serves its NodeCA once its store is up and it has heard from the
  // leader (until then it names none to redirect to: the leader its saved vote names may be
  // gone).
  Peer p2(m2.certs());
  ASSERT_TRUE(eventually(
      [&] {
        auto now = p2.cluster_info(m2.addr());
        return now && now->cluster.has_value() && now->leader_raft_id != 0;
      },
      60s));

  {
    logging::ScopedCapture capture;
    InProcessNode n3(m3);
    n3.boot();
    auto joined = n3.join({m2.addr()}, tokens.manager);
    ASSERT_TRUE(joined) << joined.error();
    EXPECT_TRUE(capture.contains(
        {.message = "the manager we asked is not the raft leader; following its redirect to the "
                    "leader's NodeCA",
         .fields = {{"from", "127.0.0.1:" + std::to_string(m2.port + 1)},
                    {"to", "127.0.0.1:" + std::to_string(m1.port + 1)}}}));
    EXPECT_TRUE(capture.contains({.message = "join redirected to the leader",
                                  .fields = {{"from", m2.addr()}, {"to", m1.addr()}}}));
    EXPECT_TRUE(capture.contains({.message = "admitted to the raft group"}));
    ASSERT_TRUE(eventually([&] { return pc.count("m1", "learner promoted to voter") == 2; }, 60s));
  }
  pc.start("m3");
  ASSERT_TRUE(pc.wait_for("m3", "cluster state ready", {}, 120s)) << pc.current("m3").stderr_text();

  auto info = p1.cluster_info(m1.addr());
  ASSERT_TRUE(info) << info.error();
  EXPECT_EQ(info->members.size(), 3U);
  EXPECT_EQ(std::count_if(info->members.begin(), info->members.end(),
                          [](const auto& m) { return m.second; }),
            1);
  expect_certificates_verify({m1, m2, m3});
  EXPECT_EQ(cluster_of(m2), info->cluster_id);
  EXPECT_EQ(cluster_of(m3), info->cluster_id);

  // The leader goes.
  pc.sigkill("m1");
  (void)pc.wait_exit("m1", 10s);
  const auto took_over = [&](const std::string& name) {
    return pc.count(name, "leadership gained: starting the leader-only components") > 0;
  };
  ASSERT_TRUE(eventually([&] { return took_over("m2") || took_over("m3"); }, 45s));
  const std::string leader = took_over("m2") ? "m2" : "m3";
  const std::string follower = leader == "m2" ? "m3" : "m2";
  // A write through the follower is applied once, by the new leader.
  Peer pf(pc.dir(follower).certs());
  auto before = pf.cluster_info(pc.dir(follower).addr());
  ASSERT_TRUE(before && before->cluster) << (before ? "no cluster" : before.error());
  core::Cluster changed = *before->cluster;
  changed.spec.annotations.labels["e2e"] = "written-through-a-follower";
  std::vector<core::StoreAction> actions;
  actions.push_back(core::StoreAction::update(core::StoreObject{changed}));
  auto written = pf.propose(pc.dir(follower).addr(), std::move(actions));
  ASSERT_TRUE(written) << written.error();
  EXPECT_EQ(pc.count(leader, "applying a forwarded store transaction"), 1U);

  // The old leader resumes and catches up.
  pc.start("m1");
  ASSERT_TRUE(pc.wait_for("m1", "raft state found, resuming existing cluster", {}, 120s));
  ASSERT_TRUE(eventually(
      [&] {
        auto now = p1.cluster_info(m1.addr());
        return now && now->cluster && now->cluster->spec.annotations.labels.count("e2e") == 1;
      },
      60s));

  // Autolock on: every manager seals its key.
  const auto set_autolock = [&](bool on, const std::string& key) {
    auto now = p1.cluster_info(m1.addr());
    if (!now || !now->cluster) return false;
    core::Cluster cluster = *now->cluster;
    cluster.spec.autolock = on;
    cluster.spec.unlock_key = key.empty() ? std::nullopt : std::optional<std::string>(key);
    std::vector<core::StoreAction> update;
    update.push_back(core::StoreAction::update(core::StoreObject{cluster}));
    return p1.propose(m1.addr(), std::move(update)).has_value();
  };
  // A restarted manager may have cost the group its leader for an election's time.
  const auto set_autolock_eventually = [&](bool on, const std::string& key) {
    return eventually([&] { return set_autolock(on, key); }, 60s);
  };
  const auto all_logged = [&](const std::string& action) {
    for (const auto& name : {"m1", "m2", "m3"}) {
      if (!pc.wait_for(name, "autolock: this manager's DEK now matches the cluster",
                       {{"action", action}}, 60s)) {
        ADD_FAILURE() << name << " did not log " << action;
      }
    }
  };
  const std::string key = cluster::generate_unlock_key();
  ASSERT_TRUE(set_autolock_eventually(true, key));
  all_logged("sealed");
  // A restarted manager stays locked until it is unlocked, then rejoins.
  ASSERT_TRUE(pc.wait_serving("m2", 60s));
  pc.sigterm("m2");
  ASSERT_EQ(pc.wait_exit("m2", 60s), 0);
  pc.start("m2");
  ASSERT_TRUE(pc.wait_for("m2",
                          "this manager's raft store is locked (autolock); serving only POST "
                          "/swarm/unlock until the unlock key is presented (`vorn swarm unlock`)",
                          {}, 120s));
  std::this_thread::sleep_for(1s);
  EXPECT_FALSE(pc.wait_for("m2", "cluster state ready", {}, 1s));
  ASSERT_TRUE(eventually(
      [&] {
        return http(m2.socket, "POST", "/swarm/unlock", "{\"UnlockKey\":\"" + key + "\"}").first ==
               200;
      },
      30s));
  ASSERT_TRUE(pc.wait_for("m2", "cluster state ready", {}, 120s)) << pc.current("m2").stderr_text();
  // A new key reseals, autolock off unseals.
  ASSERT_TRUE(set_autolock_eventually(true, cluster::generate_unlock_key()));
  all_logged("resealed");
  ASSERT_TRUE(set_autolock_eventually(false, ""));
  all_logged("unsealed");

  for (const auto& name : {"m1", "m2", "m3"}) {
    ASSERT_TRUE(pc.wait_serving(name, 60s)) << name;
    pc.sigterm(name);
  }
  for (const auto& name : {"m1", "m2", "m3"}) {
    EXPECT_EQ(pc.wait_exit(name, 60s), 0) << name << pc.current(name).stderr_text();
    EXPECT_FALSE(fs::exists(pc.dir(name).socket)) << name;
    EXPECT_FALSE(fs::exists(pc.dir(name).state / "dispatcher.sock")) << name;
  }
}

// A worker joins through a list whose first manager refuses it (a manager of another cluster,
// whose root the token does not pin), runs as a process, renews through a manager, and leaves for
// a fresh cluster of its own.
TEST(Workers, JoinRunRenewAndLeave) {
  ProcessCluster pc;
  NodeDir& m1 = pc.add("m1", "cert_validity = \"120s\"\n");
  NodeDir& other = pc.add("other");
  NodeDir& w1 = pc.add("w1");
  pc.start("m1");
  pc.start("other");
  ASSERT_TRUE(pc.wait_for("m1", "NodeCA bootstrap endpoint listening", {}, 120s))
      << pc.current("m1").stderr_text();
  ASSERT_TRUE(pc.wait_for("other", "NodeCA bootstrap endpoint listening", {}, 120s))
      << pc.current("other").stderr_text();
  Peer p1(m1.certs());
  const Tokens tokens = tokens_of(p1, m1.addr());
  const std::string refuser = other.addr();
  const std::vector<std::string> managers{refuser, m1.addr()};
  {
    logging::ScopedCapture capture;
    InProcessNode node(w1);
    node.boot();
    auto joined = node.join(managers, tokens.worker);
    ASSERT_TRUE(joined) << joined.error();
    EXPECT_EQ(capture.count({.level = Level::warn,
                             .message = "join attempt failed; trying the next manager"}),
              1U);
    const auto warned = capture.matching({.level = Level::warn,
                                          .message = "join attempt failed; trying the next manager",
                                          .fields = {{"manager", refuser}}});
    ASSERT_EQ(warned.size(), 1U);
    const std::string error = warned[0].field_text("error").value_or("");
    EXPECT_NE(error.find("root CA bundle does not match the join token"), std::string::npos)
        << error;
    EXPECT_TRUE(
        capture.contains({.message = "identity issued by the remote cluster; local cluster state "
                                     "discarded",
                          .fields = {{"role", "vorn-worker"}, {"remote", m1.addr()}}}));
    EXPECT_TRUE(capture.contains(
        {.message = "worker runtime ready: dispatcher session, executor and overlay only - no "
                    "raft, no store",
         .fields = {{"managers", "2"}}}));
    EXPECT_TRUE(core_when(node, [](const daemon::ClusterCore& c) {
      return c.role == core::NodeRole::Worker && !c.manager;
    }));
    node.stop();
    // The supervisor is gone: a request is refused at once.
    auto refused = node.send_role_change({managers, core::NodeRole::Manager});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "the daemon is shutting down");
  }
  EXPECT_EQ(daemon::load_managers(w1.state), managers);
  EXPECT_EQ(slurp(w1.state / "managers.json"), "[\"" + refuser + "\",\"" + m1.addr() + "\"]");
  EXPECT_TRUE(daemon::raft_state_is_empty(w1.state));
  EXPECT_EQ(ou_of(w1), "vorn-worker");
  expect_certificates_verify({m1, w1});

  pc.start("w1");
  ASSERT_TRUE(pc.wait_for("w1",
                          "worker runtime ready: dispatcher session, executor and overlay only - "
                          "no raft, no store",
                          {}, 120s))
      << pc.current("w1").stderr_text();
  // 120 s certificates are renewed between 60 s and 96 s into their life.
  ASSERT_TRUE(pc.wait_for("w1", "node certificate renewed and live TLS configuration swapped",
                          {{"role", "vorn-worker"}}, 150s))
      << pc.current("w1").stderr_text();
  EXPECT_TRUE(pc.wait_for("w1", "node certificate renewed by a manager's NodeCA and swapped live",
                          {{"ca", m1.addr()}}, 1s));
  ASSERT_TRUE(pc.wait_serving("w1", 60s));
  pc.sigterm("w1");
  ASSERT_EQ(pc.wait_exit("w1", 60s), 0) << pc.current("w1").stderr_text();
  expect_certificates_verify({m1, w1});

  // The worker leaves: a fresh single-node cluster of its own.
  const std::string joined_cluster = cluster_of(w1);
  {
    logging::ScopedCapture capture;
    InProcessNode node(w1);
    node.boot();
    auto left = node.leave(false);
    ASSERT_TRUE(left) << left.error() << problems(capture);
    EXPECT_TRUE(
        capture.contains({.message = "left the cluster; a fresh single-node cluster was created"}));
    EXPECT_TRUE(core_when(node, [&](const daemon::ClusterCore& c) {
      return c.role == core::NodeRole::Manager && c.cluster_id != joined_cluster;
    }));
  }
  EXPECT_NE(cluster_of(w1), joined_cluster);
  EXPECT_FALSE(fs::exists(w1.state / "managers.json"));
  ASSERT_TRUE(pc.wait_serving("m1", 60s));
  pc.sigterm("m1");
  EXPECT_EQ(pc.wait_exit("m1", 60s), 0) << pc.current("m1").stderr_text();
}

// Index of the first captured event with this message at or after `from`, or -1.
long index_of(const std::vector<logging::CapturedEvent>& events, const std::string& message,
              long from = 0) {
  for (long i = from; i < static_cast<long>(events.size()); ++i) {
    if (events[i].message == message) return i;
  }
  return -1;
}

// A worker is promoted when the store says so and its session reports it, then demoted again:
// each change renews the certificate and rebuilds the runtime in the same process.
TEST(Roles, PromotionThenDemotionRebuildTheRuntimeInProcess) {
  ProcessCluster pc;
  NodeDir& m1 = pc.add("m1");
  NodeDir& n1 = pc.add("n1");
  logging::ScopedCapture capture;
  // The manager that demotes runs here too: the engine backend's demotion runs on a manager.
  InProcessNode manager(m1);
  manager.boot();
  Peer p1(m1.certs());
  const Tokens tokens = tokens_of(p1, m1.addr());

  InProcessNode node(n1, /*scripted_agent=*/true);
  node.boot();
  auto joined = node.join({m1.addr()}, tokens.worker);
  ASSERT_TRUE(joined) << joined.error() << problems(capture);
  auto id = core::Id::parse(*joined);
  ASSERT_TRUE(id);
  EXPECT_EQ(ou_of(n1), "vorn-worker");

  // Promotion: the role set through the peer, then reported by the session.
  capture.clear();
  auto promoted = p1.set_role(m1.addr(), *id, core::NodeRole::Manager);
  ASSERT_TRUE(promoted) << promoted.error();
  core::Node reported;
  reported.id = *id;
  reported.spec.role = core::NodeRole::Manager;
  node.agent().publish(dispatcher::AgentState{{}, std::string("session-1"), reported, {}, {}});
  ASSERT_TRUE(wait_captured(capture,
                            {.message = "role change applied; the runtime now serves the new role",
                             .fields = {{"role", "vorn-manager"}}},
                            120s))
      << problems(capture);
  const auto events = capture.events();
  long at = 0;
  for (const std::string message :
       {"this node's role changed in the store; renewing the certificate to apply it",
        "node certificate renewed by a manager's NodeCA and swapped live",
        "certificate renewed for the new role; rebuilding the cluster runtime",
        "applying a role change: rebuilding the cluster runtime, no daemon restart",
        "admitted to the raft group", "cluster state ready",
        "role change applied; the runtime now serves the new role"}) {
    const long found = index_of(events, message, at);
    EXPECT_GE(found, at) << message;
    if (found >= 0) at = found;
  }
  ASSERT_TRUE(wait_captured(capture, {.message = "learner promoted to voter"}, 60s));
  EXPECT_EQ(ou_of(n1), "vorn-manager");
  ASSERT_TRUE(core_when(node, [](const daemon::ClusterCore& c) { return c.manager.has_value(); }));
  EXPECT_FALSE(daemon::raft_state_is_empty(n1.state));
  auto info = p1.cluster_info(m1.addr());
  ASSERT_TRUE(info) << info.error();
  EXPECT_EQ(info->members.size(), 2U);

  // Demotion: the manager takes the node out of consensus and records it as a worker (what the
  // engine backend does), then the session reports it.
  capture.clear();
  const auto access = manager.core()->manager->access;
  ASSERT_TRUE(access->consensus_running());
  ASSERT_TRUE(run_on(manager.runtime(), access->demote_to_worker(*id)));
  reported.spec.role = core::NodeRole::Worker;
  node.agent().publish(
      dispatcher::AgentState{{dispatcher::ManagerPeer{core::Id::generate(), m1.addr(), 10}},
                             std::string("session-2"),
                             reported,
                             {},
                             {}});
  ASSERT_TRUE(wait_captured(capture,
                            {.message = "role change applied; the runtime now serves the new role",
                             .fields = {{"role", "vorn-worker"}}},
                            120s))
      << problems(capture);
  EXPECT_TRUE(capture.contains({.message = "worker runtime ready: dispatcher session, executor "
                                           "and overlay only - no raft, no store"}));
  EXPECT_EQ(ou_of(n1), "vorn-worker");
  EXPECT_TRUE(daemon::raft_state_is_empty(n1.state));
  EXPECT_EQ(daemon::load_managers(n1.state), std::vector<std::string>{m1.addr()});
  EXPECT_TRUE(core_when(node, [](const daemon::ClusterCore& c) {
    return c.role == core::NodeRole::Worker && !c.manager;
  }));
  info = p1.cluster_info(m1.addr());
  ASSERT_TRUE(info) << info.error();
  EXPECT_EQ(info->members.size(), 1U);
  node.stop();
  manager.stop();
}

// A manager forced out of a three-manager group (the engine backend takes it out of consensus
// first) leaves two members behind and founds a fresh cluster of its own.
TEST(Leaves, AForcedManagerLeaveLeavesTwoMembers) {
  ProcessCluster pc;
  NodeDir& m1 = pc.add("m1");
  NodeDir& m2 = pc.add("m2");
  NodeDir& m3 = pc.add("m3");
  logging::ScopedCapture capture;
  InProcessNode first(m1);
  first.boot();
  Peer p1(m1.certs());
  const Tokens tokens = tokens_of(p1, m1.addr());
  InProcessNode second(m2);
  second.boot();
  ASSERT_TRUE(second.join({m1.addr()}, tokens.manager)) << problems(capture);
  InProcessNode third(m3);
  third.boot();
  ASSERT_TRUE(third.join({m1.addr()}, tokens.manager)) << problems(capture);
  ASSERT_TRUE(eventually(
      [&] { return capture.count({.message = "learner promoted to voter"}) == 2; }, 60s));
  const std::string joined_cluster = cluster_of(m3);

  // The leaving manager names itself by the manager status its own store holds.
  const auto joined_core = core_when(third, [&](const daemon::ClusterCore& c) {
    return c.manager.has_value() && c.cluster_id == joined_cluster;
  });
  ASSERT_TRUE(joined_core);
  auto third_id = core::Id::parse(joined_core->node_id);
  ASSERT_TRUE(third_id);
  ASSERT_TRUE(eventually(
      [&] {
        const cluster::StoreView view = joined_core->manager->store.view();
        auto self = view.node(*third_id);
        return self && self->manager_status.has_value();
      },
      60s));
  capture.clear();
  const auto access = joined_core->manager->access;
  ASSERT_TRUE(access->consensus_running());
  ASSERT_TRUE(run_on(third.runtime(), access->leave_consensus()));
  auto left = third.leave(/*force=*/true);
  ASSERT_TRUE(left) << left.error() << problems(capture);
  EXPECT_TRUE(
      capture.contains({.message = "swarm leave requested", .fields = {{"force", "true"}}}));
  EXPECT_TRUE(
      capture.contains({.message = "left the cluster; a fresh single-node cluster was created"}));
  EXPECT_NE(cluster_of(m3), joined_cluster);
  EXPECT_TRUE(core_when(
      third, [&](const daemon::ClusterCore& c) { return c.cluster_id == cluster_of(m3); }));
  auto info = p1.cluster_info(m1.addr());
  ASSERT_TRUE(info) << info.error();
  EXPECT_EQ(info->members.size(), 2U);
  third.stop();
  second.stop();
  first.stop();
}

// A manager join refused at admission (the leader cannot reach the joiner's raft port) is
// answered as a failure, and nothing of it survives: the node is back in its previous
// single-node cluster, also after a restart, and the leader has no member and no node for it.
TEST(Joins, ARefusedManagerJoinPutsTheNodeBackAsItWas) {
  ProcessCluster pc;
  NodeDir& m1 = pc.add("m1");
  NodeDir& n2 = pc.add("n2");
  pc.start("m1");
  ASSERT_TRUE(pc.wait_for("m1", "NodeCA bootstrap endpoint listening", {}, 120s))
      << pc.current("m1").stderr_text();
  Peer p1(m1.certs());
  const Tokens tokens = tokens_of(p1, m1.addr());
  const auto leader_holds_only_itself = [&] {
    auto info = p1.cluster_info(m1.addr());
    if (!info) return false;
    for (const auto& [raft_id, leader] : info->members) {
      if (!leader) return false;
    }
    return info->members.size() == 1U;
  };
  std::string own_cluster;
  {
    InProcessNode node(n2);
    node.boot();
    own_cluster = cluster_of(n2);
    ASSERT_NE(own_cluster, "<none>");
    logging::ScopedCapture capture;
    // The leader's health probe of the advertised address finds nobody: admission refused.
    const std::string nobody = "127.0.0.1:" + std::to_string(daemon::testing::free_port_pair());
    auto refused = node.join({m1.addr()}, tokens.manager, nobody);
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().find("joining the cluster through " + m1.addr()), std::string::npos)
        << refused.error();
    EXPECT_NE(refused.error().find("health check did not succeed"), std::string::npos)
        << refused.error();
    EXPECT_TRUE(wait_captured(
        capture, {.message = "the previous cluster state of this node is restored"}, 60s))
        << problems(capture);
    auto core = core_when(node, [&](const daemon::ClusterCore& c) {
      return c.manager.has_value() && c.cluster_id == own_cluster;
    });
    ASSERT_TRUE(core) << problems(capture);
    EXPECT_EQ(cluster_of(n2), own_cluster);
    EXPECT_FALSE(capture.contains(
        {.message = "manager certificate with no raft state: resuming an interrupted promotion"}));
    EXPECT_FALSE(capture.contains({.message = "admitted to the raft group"}));
    // Long after the refusal the leader still holds no member for the joiner.
    std::this_thread::sleep_for(30s);
    EXPECT_TRUE(leader_holds_only_itself());
    EXPECT_FALSE(capture.contains({.message = "admitted to the raft group"}));
    node.stop();
  }
  // The node object the leader recorded when it issued the joiner's certificate is gone.
  EXPECT_EQ(pc.count("m1", "the refused joiner never became a member; its node object is removed"),
            1U);
  // A restart brings up the previous cluster again, never the join.
  pc.start("n2");
  ASSERT_TRUE(pc.wait_for("n2", "cluster state ready", {}, 120s)) << pc.current("n2").stderr_text();
  EXPECT_EQ(pc.count("n2", "raft state found, resuming existing cluster"), 1U);
  EXPECT_EQ(pc.count("n2", "admitted to the raft group"), 0U);
  EXPECT_EQ(pc.count("n2",
                     "manager certificate with no raft state: resuming an interrupted "
                     "promotion"),
            0U);
  EXPECT_EQ(cluster_of(n2), own_cluster);
  EXPECT_TRUE(leader_holds_only_itself());
  for (const auto& name : {"n2", "m1"}) {
    ASSERT_TRUE(pc.wait_serving(name, 60s)) << name;
    pc.sigterm(name);
    EXPECT_EQ(pc.wait_exit(name, 60s), 0) << name;
  }
}

// The child of the test below: boots a fresh node in process, marks the moment it asks to join,
// and joins as a manager. Its parent kills it somewhere in the join.
TEST(JoinChild, DISABLED_JoinsAsAManager) {
  const char* dir = std::getenv("VORN_E2E_CHILD_DIR");
  if (dir == nullptr) GTEST_SKIP() << "run by the cut-short join test";
  NodeDir d;
  d.name = std::getenv("VORN_E2E_CHILD_NAME");
  d.base = dir;
  d.state = d.base / "state";
  d.sim = d.base / "sim";
  d.socket = d.base / "vorn.sock";
  d.config = d.base / "vornd.toml";
  d.port = static_cast<std::uint16_t>(std::stoi(std::getenv("VORN_E2E_CHILD_PORT")));
  InProcessNode node(d);
  node.boot();
  std::ofstream(d.base / "joining") << "x";
  (void)node.join({std::getenv("VORN_E2E_CHILD_MANAGER")}, std::getenv("VORN_E2E_CHILD_TOKEN"));
  std::ofstream(d.base / "joined") << "x";
  std::this_thread::sleep_for(600s);
}

// A joining node killed anywhere in its join: the next boot resumes the join or refuses with
// the manager text, and never founds a cluster of its own.
TEST(Joins, AJoinCutShortByAKillNeverFoundsAnIsland) {
  ProcessCluster pc;
  NodeDir& m1 = pc.add("m1");
  pc.start("m1");
  ASSERT_TRUE(pc.wait_for("m1", "NodeCA bootstrap endpoint listening", {}, 120s))
      << pc.current("m1").stderr_text();
  Peer p1(m1.certs());
  const Tokens tokens = tokens_of(p1, m1.addr());
  const std::string self = fs::read_symlink("/proc/self/exe").string();
  std::vector<std::string> started;
  for (const int delay_ms : {0, 400, 1200, 2500, 5000}) {
    const std::string name = "k" + std::to_string(delay_ms);
    NodeDir& d = pc.add(name);
    const pid_t child = ::fork();
    if (child == 0) {
      ::setenv("VORN_E2E_CHILD_DIR", d.base.c_str(), 1);
      ::setenv("VORN_E2E_CHILD_NAME", name.c_str(), 1);
      ::setenv("VORN_E2E_CHILD_PORT", std::to_string(d.port).c_str(), 1);
      ::setenv("VORN_E2E_CHILD_MANAGER", m1.addr().c_str(), 1);
      ::setenv("VORN_E2E_CHILD_TOKEN", tokens.manager.c_str(), 1);
      const int null = ::open("/dev/null", O_WRONLY);
      ::dup2(null, 1);
      ::execl(self.c_str(), self.c_str(), "--gtest_filter=JoinChild.DISABLED_JoinsAsAManager",
              "--gtest_also_run_disabled_tests", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ASSERT_TRUE(eventually([&] { return fs::exists(d.base / "joining"); }, 120s)) << name;
    const std::string own_cluster = cluster_of(d);
    std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    const bool finished = fs::exists(d.base / "joined");

    pc.start(name);
    const bool up = pc.wait_for(name, "cluster state ready", {}, 120s).has_value();
    EXPECT_EQ(pc.count(name, "pristine node, initializing single-node cluster"), 0U)
        << name << (finished ? " (the join had finished)" : "");
    if (up) {
      // Killed before the join discarded anything, the node still serves its own cluster.
      const std::string now = cluster_of(d);
      EXPECT_TRUE(now == cluster_of(m1) || now == own_cluster) << name << ": " << now;
      started.push_back(name);
    } else {
      EXPECT_NE(pc.current(name).stderr_text().find("this node holds a manager certificate"),
                std::string::npos)
          << name << ": " << pc.current(name).stderr_text();
    }
  }
  // The members stay up until the end: a stopped voter would cost the group its quorum.
  started.push_back("m1");
  for (const auto& name : started) {
    ASSERT_TRUE(pc.wait_serving(name, 60s)) << name;
    pc.sigterm(name);
  }
  for (const auto& name : started) EXPECT_EQ(pc.wait_exit(name, 60s), 0) << name;
}

}  // namespace
}  // namespace vorn::e2e
