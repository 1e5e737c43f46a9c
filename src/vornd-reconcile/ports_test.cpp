/*
 * Checks port publishing at three depths: the decision plan_ports makes from tasks and mesh, a
 * single pass that hands that decision to the host and the proxy, and the sweep loop that starts
 * passes. A RecordingPortsHost stands in for the node: a case fills in its addresses, driven tasks
 * and answer first, runs the pass, then reads back the recorded calls. Log lines and metric counts
 * are compared as well, since both are part of what a pass reports. The sweep cases run on a
 * manual clock, so timed passes happen only when a case advances it, while passes started by store
 * changes need no clock step.
 */
#include "vornd-reconcile/ports.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <regex>
#include <thread>

#include "vorn-agent/worker/task_db.hpp"
#include "vorn-base/async/runtime.hpp"
#include "vorn-base/log/log_capture.hpp"
#include "vorn-base/testing/async_run.hpp"
#include "vorn-base/testing/free_ports.hpp"
#include "vorn-base/testing/temp_dir.hpp"
#include "vorn-cluster/testing/memory_store.hpp"
#include "vorn-cluster/testing/store_fixtures.hpp"
#include "vorn-core/defaults.hpp"
#include "vorn-metrics/metrics.hpp"
#include "vornd-reconcile/testing/ports_host.hpp"

namespace vorn::daemon::reconcile {
namespace {

using cluster::testutil::id_n;
using core::DesiredState;
using core::PublishMode;
using core::TaskState;
using logging::Level;
using testing::RecordingPortsHost;
using namespace std::chrono_literals;

// Node 100 is "here" throughout: a task made with node 100 is local, one made with kOtherNode is
// remote.
const std::string kThisNode = id_n(100).str();
constexpr std::uint64_t kOtherNode = 200;
// Shared by pingress and kMesh, so that an attachment made by the helper lies on the network the
// mesh context names.
const core::Id kIngress = id_n(900);

// Dereferences the parse result unchecked, so it takes well-formed literals only; the malformed
// addresses below are passed as plain text instead.
core::Ipv4Addr pip(std::string_view text) { return *core::Ipv4Addr::parse(text); }

// Task n on node `node` in `state`; its id is "t<n>" written as a 25-digit id.
core::Task ptask(std::uint64_t n, std::uint64_t node, TaskState state,
                 DesiredState desired = DesiredState::Running) {
  // The actual state and the desired state are set apart, so a case can describe a task that still
  // runs but is meant to stop.
  core::Task t = cluster::testutil::make_task(n);
  t.node_id = id_n(node);
  t.status.state = state;
  t.desired_state = desired;
  return t;
}

// Returns the same task it was given, so calls nest, and a second call adds a port instead of
// replacing the first.
core::Task& pport(core::Task& t, std::uint16_t published, std::uint16_t target,
                  core::PortProtocol protocol = core::PortProtocol::Tcp,
                  PublishMode mode = PublishMode::Ingress) {
  if (!t.endpoint) t.endpoint = core::Endpoint{};
  // PortConfig takes the target before the published port, the reverse of this helper's arguments:
  // pport(t, 8080, 80) stores target 80 and published 8080.
  t.endpoint->ports.push_back(core::PortConfig{"", protocol, target, published, mode});
  return t;
}

// Addresses are kept as text and in the given order, because the plan looks at the first one only.
core::Task& pingress(core::Task& t, std::vector<std::string> addresses) {
  t.networks.push_back(core::NetworkAttachment{kIngress, std::move(addresses), {}});
  return t;
}

// The label sits on the task's service annotations, not on a port, so it applies to the whole
// task; the plan then splits the ports by protocol.
core::Task& pproxy(core::Task& t) {
  t.service_annotations.labels[std::string(core::defaults::kProxyProtocolLabel)] = "v2";
  return t;
}

const MeshContext kMesh{"vorn-br4097", pip("10.0.0.2"), kMeshMss, *net::parse_subnet("10.0.0.0/24"),
                        kIngress.str()};

// Ids shown as "t<n>" so that tables read short.
std::string pshort(const std::string& id) { return "t" + std::to_string(std::stoull(id)); }

// Re-keys the map before formatting. Text order would put "t10" before "t2", so the expected
// strings rely on the single-digit task numbers used here.
std::string pwanted_text(const net::WantedRedirects& wanted) {
  net::WantedRedirects shortened;
  for (const auto& [id, list] : wanted) shortened.emplace(pshort(id), list);
  return describe_redirects(shortened);
}

std::string pproxied_text(const net::ProxyWanted& proxied) {
  std::string out;
  for (const auto& [key, members] : proxied) {
    if (!out.empty()) out += ' ';
    out += fmt::format("{}/{}:", key.port, core::to_string(key.protocol));
    for (const auto& [address, port] : members)
      out += fmt::format(" {}:{}", address.to_string(), port);
  }
  return out.empty() ? "none" : out;
}

std::string pclaims_text(const ClaimSet& claims) {
  std::vector<std::string> out;
  // Driven ids such as "other" are not numbers and would make stoull throw, so only zero-padded
  // ids are shortened. An empty set gives an empty string, not "none".
  for (const auto& id : claims) out.push_back(id.starts_with("0") ? pshort(id) : id);
  return fmt::format("{}", fmt::join(out, ","));
}

// Takes the tasks by value because each one is moved into its shared const object; the caller's
// own copies stay usable.
TaskList plist(std::vector<core::Task> tasks) {
  TaskList out;
  for (auto& t : tasks) out.push_back(std::make_shared<const core::Task>(std::move(t)));
  return out;
}

// One row of input and expected text for plan_ports. With mesh false the plan gets no mesh context
// at all, and an address left out means the host has none recorded.
struct PlanCase {
  const char* name = "";
  std::vector<core::Task> tasks;
  bool mesh = false;
  std::map<std::uint64_t, std::string> addresses;  // local bridge addresses by task number
  // Full ids as the node agent reports them, not task numbers, so a row that means task 1 has to
  // write id_n(1).str().
  std::set<std::string> driven;
  const char* wanted = "";
  const char* claims = "";
  const char* proxied = "none";
};

std::vector<PlanCase> plan_cases() {
  std::vector<PlanCase> cases;
  {
    PlanCase c;
    c.name = "a worker publishes only its own tasks, at their bridge addresses";
    auto own = ptask(1, 100, TaskState::Running);
    auto other = ptask(2, kOtherNode, TaskState::Running);
    // The remote task has an ingress address and a recorded bridge address too, so only its node
    // can keep it out of the result.
    pingress(pport(other, 8081, 80), {"10.0.0.6/24"});
    c.tasks = {pport(own, 8080, 80), other};
    c.addresses = {{1, "10.88.0.2"}, {2, "10.88.0.3"}};
    c.wanted = "t1=8080/tcp->10.88.0.2:80";
    c.claims = "t1";
    cases.push_back(c);
  }
  {
    PlanCase c;
    c.name = "a manager with a mesh publishes ingress ports of every node's tasks";
    auto own = ptask(1, 100, TaskState::Running);
    pingress(pport(own, 8080, 80), {"10.0.0.5/24"});
    // The first address is IPv6 and does not parse as IPv4. A remote task has no bridge address to
    // fall back to, so t2 drops out although its second address would do.
    auto other = ptask(2, kOtherNode, TaskState::Running);
    pingress(pport(other, 8080, 80), {"fe80::1/64", "10.0.0.9/24"});  // only the first counts
    auto other_ok = ptask(3, kOtherNode, TaskState::Starting);
    pingress(pport(other_ok, 8080, 80), {"10.0.0.6/24"});
    auto other_host = ptask(4, kOtherNode, TaskState::Running);
    // Host-mode ports are published only where the task runs, mesh or not: t4 on node 200 is
    // dropped, while t5 on node 100 is reached at its bridge address 10.88.0.5.
    pport(other_host, 9000, 90, core::PortProtocol::Tcp, PublishMode::Host);
    auto own_host = ptask(5, 100, TaskState::Running);
    pport(own_host, 9001, 90, core::PortProtocol::Tcp, PublishMode::Host);
    c.tasks = {own, other, other_ok, other_host, own_host};
    c.mesh = true;
    c.addresses = {{1, "10.88.0.2"}, {5, "10.88.0.5"}};
    c.wanted = "t1=8080/tcp->10.0.0.5:80 t3=8080/tcp->10.0.0.6:80 t5=9001/tcp->10.88.0.5:90";
    // Claims cover this node's tasks only, so t3 gets a redirect without being claimed.
    c.claims = "t1,t5";
    cases.push_back(c);
  }
  {
    PlanCase c;
    c.name = "preparing and ready tasks are no candidates but stay claimed";
    // Both tasks have a recorded address below, so it is their state alone that yields no
    // redirect. The claim keeps entries they may already have.
    auto preparing = ptask(1, 100, TaskState::Preparing);
    auto ready = ptask(2, 100, TaskState::Ready);
    c.tasks = {pport(preparing, 8080, 80), pport(ready, 8081, 80)};
    c.addresses = {{1, "10.88.0.2"}, {2, "10.88.0.3"}};
    c.wanted = "none";
    c.claims = "t1,t2";
    cases.push_back(c);
  }
  {
    PlanCase c;
    c.name = "the proxy label: tcp to the proxy, udp redirected, the id unclaimed";
    auto t = ptask(1, 100, TaskState::Running);
    pport(t, 8443, 443);
    pport(t, 5353, 53, core::PortProtocol::Udp);
    // A second labelled task on the same published port joins the existing key, which gives one
    // listener with two members.
    auto again = ptask(2, 100, TaskState::Running);
    pport(again, 8443, 443);
    c.tasks = {pproxy(t), pproxy(again)};
    c.addresses = {{1, "10.88.0.2"}, {2, "10.88.0.3"}};
    c.wanted = "t1=5353/udp->10.88.0.2:53";
    // Both tasks run here, yet neither is claimed: a claimed id keeps its entries, and a TCP
    // redirect from before the label would then survive next to the proxy's listener.
    c.claims = "";
    c.proxied = "8443/tcp: 10.88.0.2:443 10.88.0.3:443";
    cases.push_back(c);
  }
  {
    PlanCase c;
    c.name = "with a mesh a task whose desired state is shutdown loses its redirects";
    // Both tasks are running and have a usable mesh address, so nothing but the desired state can
    // exclude them.
    auto other = ptask(2, kOtherNode, TaskState::Running, DesiredState::Shutdown);
    pingress(pport(other, 8080, 80), {"10.0.0.6/24"});
    auto own = ptask(1, 100, TaskState::Running, DesiredState::Remove);
    pingress(pport(own, 8080, 80), {"10.0.0.5/24"});
    c.tasks = {other, own};
    c.mesh = true;
    c.wanted = "none";
    c.claims = "t1";  // local and not terminal: its entry stays
    cases.push_back(c);
  }
  {
    PlanCase c;
    c.name = "published port 0 is ignored";
    auto t = ptask(1, 100, TaskState::Running);
    // Changes t in place, so the task below carries both ports, 0 and 8080, and only the second
    // gives a redirect.
    pport(t, 0, 80);
    c.tasks = {pport(t, 8080, 80)};
    c.addresses = {{1, "10.88.0.2"}};
    c.wanted = "t1=8080/tcp->10.88.0.2:80";
    c.claims = "t1";
    cases.push_back(c);
  }
  {
    PlanCase c;
    c.name = "nothing published: none, only the agent's tasks claimed";
    // This id matches no task in the list; it is claimed just because the agent drives it.
    c.driven = {"driven"};
    c.wanted = "none";
    c.claims = "driven";
    cases.push_back(c);
  }
  {
    PlanCase c;
    c.name = "an address without / is whole; one that does not parse falls back";
    auto whole = ptask(1, 100, TaskState::Running);
    pingress(pport(whole, 8080, 80), {"10.0.0.7"});
    auto bad = ptask(2, 100, TaskState::Running);
    pingress(pport(bad, 8081, 80), {"garbage/24"});
    auto bad_other = ptask(3, kOtherNode, TaskState::Running);
    pingress(pport(bad_other, 8082, 80), {"garbage/24"});
    c.tasks = {whole, bad, bad_other};
    c.mesh = true;
    c.addresses = {{1, "10.88.0.2"}, {2, "10.88.0.3"}};
    c.wanted = "t1=8080/tcp->10.0.0.7:80 t2=8081/tcp->10.88.0.3:80";
    c.claims = "t1,t2";
    cases.push_back(c);
  }
  {
    PlanCase c;
    c.name = "a finished task is unclaimed even while the agent still drives it";
    auto failed = ptask(1, 100, TaskState::Failed);
    c.tasks = {pport(failed, 8080, 80)};
    c.addresses = {{1, "10.88.0.2"}};
    // Finished tasks have to be taken out after the driven ids are added: {t1, other} less the
    // finished t1 leaves "other". The other way round, the agent's list would bring t1 back.
    c.driven = {id_n(1).str(), "other"};
    c.wanted = "none";
    c.claims = "other";
    cases.push_back(c);
  }
  {
    PlanCase c;
    c.name = "a local task without a recorded address waits";
    // Neither an address nor a driven id is given, so the claim comes from the task's own state.
    // This row also causes the DEBUG line counted after the loop in WhatEachPassDecides.
    auto t = ptask(1, 100, TaskState::Running);
    c.tasks = {pport(t, 8080, 80)};
    c.wanted = "none";
    c.claims = "t1";
    cases.push_back(c);
  }
  return cases;
}

struct Ports : ::testing::Test {
  Runtime rt{Runtime::Options{.worker_threads = 1}};
  // Captures from debug level up, because one of the expected lines is logged at DEBUG.
  logging::ScopedCapture capture{"debug"};
  std::shared_ptr<RecordingPortsHost> host = std::make_shared<RecordingPortsHost>();

  template <typename T>
  T run(boost::asio::awaitable<T> work) {
    return vorn::testing::run_on(rt, std::move(work));
  }
  // Has no task database, as the passes run through it get their task list directly; without an
  // argument there is no proxy either.
  PortsNode node(std::shared_ptr<net::ProxyManager> proxy = nullptr) {
    return PortsNode{host, std::move(proxy), nullptr, "vorn"};
  }
};

TEST_F(Ports, WhatEachPassDecides) {
  for (auto& c : plan_cases()) {
    SCOPED_TRACE(c.name);
    // A fresh host for each row, so that addresses, driven ids and recorded lookups do not carry
    // over into the next one.
    host = std::make_shared<RecordingPortsHost>();
    for (const auto& [n, address] : c.addresses) host->addresses[id_n(n).str()] = pip(address);
    host->driven = c.driven;
    std::optional<MeshContext> mesh;
    if (c.mesh) mesh = kMesh;
    const auto plan = run(plan_ports(plist(c.tasks), mesh, kThisNode, *host, "vorn"));
    EXPECT_EQ(pwanted_text(plan.wanted), c.wanted);
    EXPECT_EQ(pclaims_text(plan.claims), c.claims);
    EXPECT_EQ(pproxied_text(plan.proxied), c.proxied);
    // Bridge addresses must be looked up on the node-local network, also when the pass has a mesh.
    for (const auto& asked : host->networks_asked()) EXPECT_EQ(asked, "vorn");
  }
  // The count spans all rows. Only the last one has a task 1 that is a candidate and needs a
  // bridge address nobody recorded, hence exactly one line.
  EXPECT_EQ(capture.count({.level = Level::debug,
                           .message = "no address on record yet; its published ports wait for "
                                      "the next pass",
                           .fields = {{"task_id", id_n(1).str()}}}),
            1U);
}

TEST_F(Ports, DescribeRedirectsListsEveryRecordInTaskOrder) {
  const net::WantedRedirects wanted = {
      {"t2", {net::PortPublish{53, pip("10.0.0.3"), 5353, core::PortProtocol::Udp}}},
      {"t1",
       {net::PortPublish{8080, pip("10.0.0.2"), 80, core::PortProtocol::Tcp},
        net::PortPublish{8443, pip("10.0.0.2"), 443, core::PortProtocol::Tcp}}}};
  EXPECT_EQ(describe_redirects(wanted),
            "t1=8080/tcp->10.0.0.2:80 t1=8443/tcp->10.0.0.2:443 t2=53/udp->10.0.0.3:5353");
  EXPECT_EQ(describe_redirects({}), "none");
}

TEST_F(Ports, APassHandsItsDecisionToTheNetworkManagerAndLogsOnlyChanges) {
  auto t = ptask(1, 100, TaskState::Running);
  pingress(pport(t, 8080, 80), {"10.0.0.5/24"});
  const TaskList tasks = plist({t});
  host->addresses[id_n(1).str()] = pip("10.88.0.2");
  // The INFO line depends on `changed` in this answer, not on whether the wanted redirects differ
  // from the last pass.
  host->answer = {.tasks = 1, .redirects = 1, .changed = true};
  const auto first = run(reconcile_ports_over(tasks, kMesh, kThisNode, node(), true));
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, host->answer);
  const auto calls = host->calls();
  ASSERT_EQ(calls.size(), 1U);
  EXPECT_TRUE(calls[0].force);
  ASSERT_TRUE(calls[0].mesh);
  EXPECT_EQ(calls[0].mesh->interface, "vorn-br4097");
  EXPECT_EQ(calls[0].mesh->address, pip("10.0.0.2"));
  EXPECT_EQ(calls[0].mesh->mss, 1410);
  EXPECT_EQ(calls[0].claims, (ClaimSet{id_n(1).str()}));
  const std::string published = fmt::format("{}=8080/tcp->10.0.0.5:80", id_n(1).str());
  const logging::EventMatch converged{
      .level = Level::info,
      .target = std::string(kTarget),
      .message = "published ports converged; the vorn/rdr anchor was reloaded",
      .fields = {{"tasks", "1"}, {"redirects", "1"}, {"published", published}, {"mesh", "true"}}};
  EXPECT_EQ(capture.count(converged), 1U);

  // The same again, unchanged (a member-only change is one): no INFO.
  host->answer.changed = false;
  EXPECT_TRUE(run(reconcile_ports_over(tasks, kMesh, kThisNode, node(), false)));
  EXPECT_EQ(capture.count(converged), 1U);

  // A failure is logged with what was wanted and answers none.
  host->failure = "pfctl (load): exit 1";
  // A failing network manager must not throw out of the pass; the sweep has to live on and try
  // again at its next tick.
  EXPECT_FALSE(run(reconcile_ports_over(tasks, std::nullopt, kThisNode, node(), false)));
  EXPECT_EQ(capture.count({.level = Level::error,
                           .message = "converging the vorn/rdr anchor failed; published ports may "
                                      "be stale until the next pass",
                           .fields = {{"error", "pfctl (load): exit 1"},
                                      {"published",
                                       fmt::format("{}=8080/tcp->10.88.0.2:80", id_n(1).str())}}}),
            1U);

  // Without a network manager nothing is written.
  host->network = false;
  EXPECT_FALSE(run(reconcile_ports_over(tasks, kMesh, kThisNode, node(), false)));
  // Two successful calls and the failed one; the pass without a network never reached the host.
  EXPECT_EQ(host->calls().size(), 3U);
}

TEST_F(Ports, ProxiedPortsGetAListenerAndNoRedirectAndGoWhenNothingWantsThem) {
  // The proxy really listens on this port, so it has to be a free one and cannot be a fixed
  // number.
  const std::uint16_t published = vorn::testing::reserve_ports();
  auto proxy = net::ProxyManager::create(CancellationToken());
  auto t = ptask(1, 100, TaskState::Running);
  pport(t, published, 80);
  // The same number under UDP shows that the split is by protocol: TCP goes to the listener, UDP
  // stays a redirect.
  pport(t, published, 53, core::PortProtocol::Udp);
  host->addresses[id_n(1).str()] = pip("127.0.0.1");
  host->network = false;  // the proxy is still updated
  run(reconcile_ports_over(plist({pproxy(t)}), std::nullopt, kThisNode, node(proxy), false));
  EXPECT_EQ(run(proxy->listening()),
            (std::vector<net::ProxyKey>{{published, core::PortProtocol::Tcp}}));
  host->network = true;
  run(reconcile_ports_over(plist({pproxy(t)}), std::nullopt, kThisNode, node(proxy), false));
  ASSERT_EQ(host->calls().size(), 1U);
  EXPECT_EQ(pwanted_text(host->calls()[0].wanted),
            fmt::format("t1={}/udp->127.0.0.1:53", published));
  EXPECT_TRUE(host->calls()[0].claims.empty());

  // The proxy is given the full wanted set on each pass, so an empty task list is enough to close
  // the listener.
  run(reconcile_ports_over({}, std::nullopt, kThisNode, node(proxy), false));
  EXPECT_TRUE(run(proxy->listening()).empty());
  EXPECT_EQ(capture.count({.message = "proxy listener removed",
                           .fields = {{"port", std::to_string(published)}}}),
            1U);
}

TEST(PortClaims, MeshContextComesFromTheFirstIngressNetworkOnly) {
  auto ingress = [](std::uint64_t n, bool flag, std::optional<std::string> gateway,
                    std::optional<std::string> subnet, std::optional<std::uint32_t> vni) {
    core::Network net;
    net.id = id_n(n);
    net.meta = cluster::testutil::meta_at(0);
    net.spec.annotations.name = fmt::format("n{}", n);
    net.spec.ingress = flag;
    // Gateways are kept per node; this one is entered under node 100, the id that mesh_context is
    // asked about.
    if (gateway) net.node_gateways[id_n(100)] = *gateway;
    net.subnet = std::move(subnet);
    net.vni = vni;
    return net;
  };
  // Each row that expects none lacks or spoils one thing in an otherwise full network: the flag,
  // the VNI, a gateway of three parts, a prefix of 33 bits, the subnet. The bridge name carries
  // the VNI in decimal, 4097 giving "vorn-br4097".
  const struct {
    const char* name;
    std::vector<core::Network> networks;
    std::optional<MeshContext> expected;
  } cases[] = {
      {"no ingress network", {ingress(1, false, "10.0.0.2", "10.0.0.0/24", 4097)}, std::nullopt},
      {"a full ingress network",
       {ingress(1, false, std::nullopt, std::nullopt, std::nullopt),
        ingress(2, true, "10.0.0.2", "10.0.0.0/24", 4097)},
       MeshContext{"vorn-br4097", pip("10.0.0.2"), 1410, *net::parse_subnet("10.0.0.0/24"),
                   id_n(2).str()}},
      {"no VNI", {ingress(1, true, "10.0.0.2", "10.0.0.0/24", std::nullopt)}, std::nullopt},
      {"an unparsable gateway", {ingress(1, true, "10.0.0", "10.0.0.0/24", 4097)}, std::nullopt},
      {"an unparsable subnet", {ingress(1, true, "10.0.0.2", "10.0.0.0/33", 4097)}, std::nullopt},
      {"no subnet", {ingress(1, true, "10.0.0.2", std::nullopt, 4097)}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    cluster::testutil::MemoryStore memory;
    std::vector<core::StoreAction> actions;
    for (const auto& n : c.networks) actions.push_back(cluster::testutil::create(n));
    memory.write(std::move(actions));
    EXPECT_EQ(mesh_context(memory.store.view(), kThisNode), c.expected);
  }

  // Two ingress networks, one without this node's gateway: whichever the view yields first
  // decides, even when the other would give a context. Both orders are tried.
  bool absent_although_other_full = false;
  for (const bool gateway_on_first : {false, true}) {
    cluster::testutil::MemoryStore memory;
    memory.write(
        {cluster::testutil::create(ingress(
             1, true, gateway_on_first ? std::optional<std::string>("10.0.0.2") : std::nullopt,
             "10.0.0.0/24", 4097)),
         cluster::testutil::create(ingress(
             2, true, gateway_on_first ? std::nullopt : std::optional<std::string>("10.0.1.2"),
             "10.0.1.0/24", 4098))});
    const auto view = memory.store.view();
    const auto networks = view.networks();
    ASSERT_EQ(networks.size(), 2U);
    // Taken from the same view that mesh_context gets, so both see the networks in the same order
    // and no order has to be assumed.
    const bool first_has_gateway = !networks.front()->node_gateways.empty();
    const auto got = mesh_context(view, kThisNode);
    EXPECT_EQ(got.has_value(), first_has_gateway);
    if (got) {
      EXPECT_EQ(got->network_id, networks.front()->id.str());
    } else {
      absent_although_other_full = true;
    }
  }
  // Without this the loop could pass with the gateway always on the first network, and the case
  // that matters would never have run.
  EXPECT_TRUE(absent_although_other_full);
}

struct PortDb : Ports {
  vorn::testing::TempDir tmp{"vorn-ports-db"};
  const std::filesystem::path dir = tmp.path();
  void break_db() {
    // The directory has to go first, since a file cannot be created under its name. Reading it
    // then fails outright, whereas a missing or empty directory might pass for a database without
    // tasks.
    std::filesystem::remove_all(dir / "worker" / "tasks");
    std::ofstream(dir / "worker" / "tasks") << "not a directory";
  }
};

TEST_F(PortDb, LocalTasksAreEveryRecordAndAnUnreadableDatabaseIsItsOwnAnswer) {
  auto db = std::make_shared<agent::TaskDb>(agent::TaskDb::open(dir));
  for (auto state : {TaskState::Failed, TaskState::Running, TaskState::Pending}) {
    // The state's code doubles as the task number, which gives the three records different ids so
    // that none replaces another.
    auto t = ptask(static_cast<std::uint64_t>(core::code(state)), 100, state);
    run(db->put(agent::TaskRecord{t, t.status}));
  }
  const auto tasks = run(local_tasks(db.get()));
  ASSERT_TRUE(tasks);
  EXPECT_EQ(tasks->size(), 3U);
  // No database is an empty list, while an unreadable one is no list at all. Callers rely on the
  // difference: the first pass goes ahead, the second is skipped.
  EXPECT_TRUE(run(local_tasks(nullptr))->empty());

  break_db();
  EXPECT_FALSE(run(local_tasks(db.get())));
  EXPECT_EQ(capture.count({.level = Level::warn,
                           .target = std::string(kTarget),
                           .message = "cannot read the local task db; nothing it claims is swept "
                                      "until it can be read"}),
            1U);

  // A worker's pass over it changes nothing.
  role::ClusterCore worker;
  worker.node_id = kThisNode;
  PortsNode parts{host, nullptr, db, "vorn"};
  const auto pass = run(reconcile_ports(parts, worker, false));
  EXPECT_TRUE(pass.skipped);
  // Going on with an empty list would leave running tasks unclaimed and let their redirects be
  // removed, so the host must not be called at all.
  EXPECT_TRUE(host->calls().empty());
}

TEST_F(PortDb, AManagerPassReadsTheStoreAndItsMeshAWorkerItsDatabase) {
  cluster::testutil::MemoryStore memory;
  auto stored = ptask(1, 100, TaskState::Running);
  pport(stored, 8080, 80);
  memory.write({cluster::testutil::create(stored)});
  // Task 1 exists only in the store and task 2 only in the database. Both have addresses, so the
  // redirects show which source a pass read.
  host->addresses[id_n(1).str()] = pip("10.88.0.2");
  host->addresses[id_n(2).str()] = pip("10.88.0.3");
  role::ClusterCore manager;
  manager.node_id = kThisNode;
  manager.manager = role::ManagerCore{memory.store, nullptr, {}};
  auto db = std::make_shared<agent::TaskDb>(agent::TaskDb::open(dir));
  auto recorded = ptask(2, 100, TaskState::Running);
  pport(recorded, 9090, 90);
  run(db->put(agent::TaskRecord{recorded, recorded.status}));
  PortsNode parts{host, nullptr, db, "vorn"};

  EXPECT_FALSE(run(reconcile_ports(parts, manager, false)).skipped);
  role::ClusterCore worker;
  // A core with its manager part unset is a worker, which sends the pass to the database.
  worker.node_id = kThisNode;
  EXPECT_FALSE(run(reconcile_ports(parts, worker, true)).skipped);
  const auto calls = host->calls();
  ASSERT_EQ(calls.size(), 2U);
  EXPECT_EQ(pwanted_text(calls[0].wanted), "t1=8080/tcp->10.88.0.2:80");
  EXPECT_FALSE(calls[0].mesh);  // no ingress network in the store
  EXPECT_EQ(pwanted_text(calls[1].wanted), "t2=9090/tcp->10.88.0.3:90");
  EXPECT_TRUE(calls[1].force);
}

// The process-wide registry's count of port passes with `outcome`.
std::uint64_t port_passes(std::string_view outcome) {
  // Installed once, on the first call, and then shared by the whole process. SetUp calls this
  // function early so that the registry is in place before the sweep records anything; as counts
  // add up across cases, they are compared as differences.
  static const metrics::Metrics installed = metrics::Metrics::create().install_global();
  const std::string text = metrics::Metrics::global()->encode();
  // Doubled braces are fmt escapes for single ones. The pattern needs the sweep label to come
  // before the outcome label on the line.
  const std::regex line(fmt::format(
      R"(vorn_reconcile_passes_total\{{[^}}]*sweep="port"[^}}]*outcome="{}"[^}}]*\}} (\d+))",
      outcome));
  std::smatch m;
  if (!std::regex_search(text, m, line)) return 0;
  return std::stoull(m[1]);
}

struct PortSweep : ::testing::Test {
  Runtime rt{Runtime::Options{.worker_threads = 1}};
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  std::shared_ptr<RecordingPortsHost> host = std::make_shared<RecordingPortsHost>();
  cluster::testutil::MemoryStore memory;
  // Atomic because the case changes it on its own thread while the sweep reads it on the
  // runtime's.
  std::atomic<int> published{1};  // 0 none, 1 a manager core, 2 a worker core
  std::shared_ptr<const role::ClusterCore> manager_core, worker_core;
  CancellationToken token;
  JoinHandle<void> handle;

  void SetUp() override {
    (void)port_passes("ok");
    role::ClusterCore manager;
    manager.node_id = kThisNode;
    manager.manager = role::ManagerCore{memory.store, nullptr, {}};
    manager_core = std::make_shared<const role::ClusterCore>(manager);
    role::ClusterCore worker;
    worker.node_id = kThisNode;
    worker_core = std::make_shared<const role::ClusterCore>(worker);
  }
  void start() {
    // Asked again by the sweep as it runs, so a case can change the node's role or take the core
    // away midway. It captures the fixture, so the sweep has to end before the fixture does.
    PortsCoreSource core_source = [this]() -> std::shared_ptr<const role::ClusterCore> {
      switch (published.load()) {
        case 1:
          return manager_core;
        case 2:
          return worker_core;
        default:
          return nullptr;
      }
    };
    // There is no task database, so a worker pass works on an empty list and still calls the host;
    // it does not count as skipped.
    handle = vorn::spawn(
        rt.executor(),
        run_port_sweep(core_source, PortsNode{host, nullptr, nullptr, "vorn"}, clock, token));
    settle();
  }
  void TearDown() override {
    token.cancel();
    // The handle is empty when a case has joined the sweep itself; otherwise the join here keeps
    // the coroutine from outliving the members it uses.
    if (handle) {
      EXPECT_TRUE(vorn::testing::run_on(rt, handle.join()).has_value());
    }
  }
  // Lets the sweep run until it waits again (its timer armed).
  void settle() {
    for (int i = 0; i < 100; ++i) {
      std::this_thread::sleep_for(2ms);
      if (clock->pending_sleeps() > 0) break;
    }
    // A pending timer may be the one armed before the latest store change was handled, so finding
    // it is no proof that the sweep is done. The fixed wait gives such a pass time to run.
    std::this_thread::sleep_for(20ms);
  }
  // Waits (bounded) until the host saw `n` writes.
  void wait_calls(std::size_t n) {
    // Gives up after about 10 s (2000 waits of 5 ms) without failing, so the caller has to check
    // the count itself.
    for (int i = 0; i < 2000 && host->calls().size() < n; ++i) std::this_thread::sleep_for(5ms);
    settle();
  }
  std::vector<bool> forces() {
    std::vector<bool> out;
    for (const auto& c : host->calls()) out.push_back(c.force);
    return out;
  }
};

TEST_F(PortSweep, TicksEveryFiveSecondsForcedEveryTwelfthAndCounted) {
  const auto ok_before = port_passes("ok");
  start();
  // Starting the sweep runs no pass by itself; the first one is due at 5 s, so at 4 s there is
  // still none.
  clock->advance(4s);
  settle();
  EXPECT_TRUE(host->calls().empty());
  clock->advance(1s);  // 5 s: the first timed pass
  settle();
  EXPECT_EQ(forces(), (std::vector<bool>{false}));
  // One period per step: a late tick delays the next, so a single jump of 55 s would not give
  // eleven passes. The twelfth tick, at 60 s, is the forced one.
  for (int tick = 2; tick <= 12; ++tick) {
    clock->advance(5s);
    settle();
  }
  auto seen = forces();
  ASSERT_EQ(seen.size(), 12U);
  EXPECT_TRUE(seen[11]);
  EXPECT_EQ(std::count(seen.begin(), seen.end(), true), 1);
  EXPECT_EQ(port_passes("ok") - ok_before, 12U);
}

TEST_F(PortSweep, TaskAndNetworkChangesStartAPassAtOnceOtherChangesDoNot) {
  start();
  auto t = ptask(1, 100, TaskState::Running);
  // The clock has not moved, so a pass seen now can only come from this write.
  memory.write({cluster::testutil::create(t)});
  settle();
  EXPECT_EQ(forces(), (std::vector<bool>{false}));
  memory.write({cluster::testutil::create(cluster::testutil::make_service(5, "web"))});
  settle();
  EXPECT_EQ(host->calls().size(), 1U);
  memory.write({cluster::testutil::remove(core::ObjectKind::Service, 5)});
  settle();
  EXPECT_EQ(host->calls().size(), 1U);
  memory.write({cluster::testutil::remove(core::ObjectKind::Task, 1)});
  settle();
  EXPECT_EQ(host->calls().size(), 2U);
  // A lag on the store's event stream starts a pass just as a task change does, which makes this
  // the third.
  memory.consensus->publish_snapshot_lag();
  settle();
  EXPECT_EQ(host->calls().size(), 3U);
  // Store events do not move the tick count: the first timed pass is still 5 s in.
  clock->advance(5s);
  settle();
  EXPECT_EQ(host->calls().size(), 4U);
}

// A store catching up writes many changes while a pass runs: one more pass follows at once
// instead of the next tick.
TEST_F(PortSweep, ChangesWrittenWhileAPassRunsStartOneMorePassAtOnce) {
  int writes = 0;
  host->during = [&] {
    // Only the first pass writes. If each pass did, each would start another and the sweep would
    // never come to rest.
    if (writes++ > 0) return;
    for (std::uint64_t n = 2; n <= 4; ++n) {
      memory.write({cluster::testutil::create(ptask(n, 100, TaskState::Running))});
    }
  };
  start();
  memory.write({cluster::testutil::create(ptask(1, 100, TaskState::Running))});
  // The three writes made during the first pass are folded into one further pass, so the total is
  // 2 and not 4.
  wait_calls(2);
  EXPECT_EQ(host->calls().size(), 2U);
  EXPECT_EQ(forces(), (std::vector<bool>{false, false}));
  // Nothing more is queued: the next pass is the timed one.
  settle();
  EXPECT_EQ(host->calls().size(), 2U);
  clock->advance(5s);
  settle();
  EXPECT_EQ(host->calls().size(), 3U);
}

TEST_F(PortSweep, WithoutAStoreOnlyTicksAndWithoutACoreSkipped) {
  published = 2;
  start();
  // A worker core has no store to watch, so this write goes unnoticed until the next tick.
  memory.write({cluster::testutil::create(ptask(1, 100, TaskState::Running))});
  settle();
  EXPECT_TRUE(host->calls().empty());
  clock->advance(5s);
  settle();
  EXPECT_EQ(host->calls().size(), 1U);

  // With no core published the tick still counts as a pass, under "skipped", but the host is not
  // called.
  published = 0;
  const auto skipped_before = port_passes("skipped");
  clock->advance(5s);
  settle();
  EXPECT_EQ(host->calls().size(), 1U);
  EXPECT_EQ(port_passes("skipped") - skipped_before, 1U);
}

TEST_F(PortSweep, CancellationEndsIt) {
  start();
  token.cancel();
  EXPECT_TRUE(vorn::testing::run_on(rt, handle.join()).has_value());
  // Cleared so that TearDown does not join the same sweep a second time.
  handle = {};
  // Moves past the time of the first tick, to show that no timer of the ended sweep still starts a
  // pass.
  clock->advance(5s);
  std::this_thread::sleep_for(20ms);
  EXPECT_TRUE(host->calls().empty());
}

}  // namespace
}  // namespace vorn::daemon::reconcile
