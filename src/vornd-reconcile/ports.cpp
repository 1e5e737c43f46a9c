/*
 * Keeps the node's published ports in line with its tasks. run_port_sweep wakes on a tick or a
 * store change and calls reconcile_ports, which takes the tasks from the cluster store on a
 * manager and from the local task records elsewhere. plan_ports sorts them into claims, redirects
 * and proxied ports; reconcile_ports_over then gives the proxied ports to the proxy and the rest
 * to the network manager behind PortsHost. Each pass works out the whole wanted state anew, so a
 * failed one is made up for by a later one.
 */
#include "vornd-reconcile/ports.hpp"

#include <fmt/format.h>

#include <variant>

#include "vorn-base/async/select.hpp"
#include "vorn-base/log/log.hpp"
#include "vorn-base/overloaded.hpp"
#include "vorn-core/defaults.hpp"
#include "vorn-metrics/metrics.hpp"
#include "vorn-net/overlay.hpp"

namespace vorn::daemon::reconcile {

namespace asio = boost::asio;
using core::TaskState;

namespace {

bool at_least(TaskState state, TaskState floor) { return core::code(state) >= core::code(floor); }

// Tasks that have ended may pass this test too; task_verdicts tells them apart afterwards.
bool ports_on_node(const core::Task& task, const std::string& node_id) {
  return task.node_id && task.node_id->str() == node_id &&
         at_least(task.status.state, TaskState::Assigned);
}

// The task's published ports when it is one this pass serves, in their order; empty otherwise.
std::vector<core::PortConfig> ports_of_candidate(const core::Task& task, bool mesh,
                                                 const std::string& node_id) {
  std::vector<core::PortConfig> out;
  // With the mesh, tasks of other nodes are served as well, reached at their ingress address;
  // without it, just this node's own.
  if (!mesh && !ports_on_node(task, node_id)) return out;
  const TaskState state = task.status.state;
  if (!at_least(state, TaskState::Starting) || core::is_terminal(state)) return out;
  // A task wanted Complete keeps its ports while it still runs; one wanted further along than that
  // loses them before it has stopped.
  if (static_cast<std::uint8_t>(task.desired_state) >
      static_cast<std::uint8_t>(core::DesiredState::Complete)) {
    return out;
  }
  if (!task.endpoint) return out;
  for (const auto& port : task.endpoint->ports) {
    // A published port of 0 leaves no port to redirect from.
    if (port.published_port != 0) out.push_back(port);
  }
  return out;
}

bool ports_proxied(const core::Task& task) {
  return core::defaults::proxy_protocol_enabled(task.service_annotations.labels);
}

// The task's first address on the ingress network, cut at "/"; none when it has none that parses.
std::optional<core::Ipv4Addr> ports_mesh_address(const core::Task& task,
                                                 const std::string& network_id) {
  for (const auto& attachment : task.networks) {
    if (attachment.network_id.str() != network_id) continue;
    if (attachment.addresses.empty()) return std::nullopt;
    std::string_view first = attachment.addresses.front();
    if (const auto slash = first.find('/'); slash != std::string_view::npos) {
      first = first.substr(0, slash);
    }
    return core::Ipv4Addr::parse(first);
  }
  return std::nullopt;
}

// Whether a store event can change what the pass decides.
bool ports_event_counts(const core::StoreEvent& event) {
  auto relevant = [](core::ObjectKind kind) {
    return kind == core::ObjectKind::Task || kind == core::ObjectKind::Network;
  };
  return std::visit(
      Overloaded{[&](const core::CreatedEvent& e) { return relevant(e.object.kind()); },
                 [&](const core::UpdatedEvent& e) { return relevant(e.object.kind()); },
                 [&](const core::RemovedEvent& e) { return relevant(e.kind); },
                 [](const core::AppliedEvent&) { return false; }},
      event.value);
}

// Joins the network manager and the worker behind PortsHost; either may be null. Without a worker
// there are no task ids, without a network manager no addresses. reconcile_published_ports does
// not test for null, so has_network must be asked first, as reconcile_ports_over does.
class DaemonPortsHost final : public PortsHost {
 public:
  DaemonPortsHost(std::shared_ptr<net::NetworkManager> network,
                  std::shared_ptr<node::Worker> worker)
      : network_(std::move(network)), worker_(std::move(worker)) {}

  bool has_network() const override { return network_ != nullptr; }
  asio::awaitable<net::PortsConverged> reconcile_published_ports(
      std::optional<net::MeshEgress> mesh, ClaimSet claims, net::WantedRedirects wanted,
      bool force) override {
    co_return co_await network_->reconcile_published_ports(std::move(mesh), claims, wanted, force);
  }
  std::optional<core::Ipv4Addr> address_of(std::string_view network,
                                           std::string_view task_id) override {
    if (!network_) return std::nullopt;
    return network_->address_of(network, task_id);
  }
  asio::awaitable<std::set<std::string>> task_ids() override {
    if (!worker_) co_return std::set<std::string>{};
    co_return co_await worker_->task_ids();
  }

 private:
  std::shared_ptr<net::NetworkManager> network_;
  std::shared_ptr<node::Worker> worker_;
};

}  // namespace

// All or nothing: the ingress network needs a gateway entry for this node, a subnet and a VNI, and
// the two addresses must parse. If one is lacking there is no mesh, and the pass serves this
// node's tasks at their local addresses.
std::optional<MeshContext> mesh_context(const cluster::StoreView& view,
                                        const std::string& node_id) {
  for (const auto& network : view.networks()) {
    if (!network->spec.ingress) continue;
    // Only the first ingress network counts, even when it yields nothing.
    const auto gateway_text =
        std::find_if(network->node_gateways.begin(), network->node_gateways.end(),
                     [&](const auto& entry) { return entry.first.str() == node_id; });
    if (gateway_text == network->node_gateways.end()) return std::nullopt;
    const auto gateway = core::Ipv4Addr::parse(gateway_text->second);
    if (!gateway || !network->subnet) return std::nullopt;
    const auto subnet = net::parse_subnet(*network->subnet);
    if (!subnet || !network->vni) return std::nullopt;
    return MeshContext{net::overlay_bridge_name(*network->vni), *gateway, kMeshMss, *subnet,
                       network->id.str()};
  }
  return std::nullopt;
}

// An empty list and none mean different things: without a database there are no tasks, while a
// failed reading gives none, and the caller must then leave the ports as they are.
asio::awaitable<std::optional<TaskList>> local_tasks(const node::TaskRecords* db) {
  TaskList out;
  if (!db) co_return out;
  std::string failure;
  try {
    for (auto& record : co_await db->records()) {
      out.push_back(std::make_shared<const core::Task>(std::move(record.task)));
    }
    co_return out;
  } catch (const std::exception& e) {
    failure = e.what();
  }
  VORN_WARN(kTarget)
      .field("error", failure)
      .message("cannot read the local task db; nothing it claims is swept until it can be read");
  co_return std::nullopt;
}

std::shared_ptr<PortsHost> ports_host(std::shared_ptr<net::NetworkManager> network,
                                      std::shared_ptr<node::Worker> worker) {
  return std::make_shared<DaemonPortsHost>(std::move(network), std::move(worker));
}

PortsNode ports_node(const node::NodeRuntime& node, std::shared_ptr<PortsHost> host) {
  return PortsNode{std::move(host), node.proxy, node.task_db, node.network_name};
}

// Splits this node's tasks into ended and not ended; tasks of other nodes are in neither set.
TaskVerdicts task_verdicts(const TaskList& tasks, const std::string& node_id) {
  TaskVerdicts out;
  for (const auto& task : tasks) {
    if (!ports_on_node(*task, node_id)) continue;
    (core::is_terminal(task->status.state) ? out.finished : out.active).insert(task->id.str());
  }
  return out;
}

// No address is an expected state, so it is logged at debug level and the caller leaves the port
// out of this pass.
std::optional<core::Ipv4Addr> address_of_local(PortsHost& host, std::string_view network,
                                               std::string_view task_id) {
  auto address = host.address_of(network, task_id);
  if (!address) {
    VORN_DEBUG(kTarget)
        .field("task_id", std::string(task_id))
        .message("no address on record yet; its published ports wait for the next pass");
  }
  return address;
}

std::string describe_redirects(const net::WantedRedirects& wanted) {
  std::string out;
  for (const auto& [task_id, publishes] : wanted) {
    for (const auto& p : publishes) {
      if (!out.empty()) out += ' ';
      out += fmt::format("{}={}/{}->{}:{}", task_id, p.published_port, core::to_string(p.protocol),
                         p.address.to_string(), p.target_port);
    }
  }
  return out.empty() ? "none" : out;
}

asio::awaitable<PortsPlan> plan_ports(const TaskList& tasks, const std::optional<MeshContext>& mesh,
                                      const std::string& node_id, PortsHost& host,
                                      std::string_view network) {
  PortsPlan plan;
  const TaskVerdicts verdicts = task_verdicts(tasks, node_id);
  plan.claims = verdicts.active;
  // The worker may know tasks the list does not hold. If 1 is active, the worker names 2 and 3, 3
  // has finished and 1 is proxied, the claims end up as 2 alone.
  for (const auto& id : co_await host.task_ids()) plan.claims.insert(id);
  // Has to come after the worker's ids are added, or a finished task the worker still names would
  // be claimed again.
  for (const auto& id : verdicts.finished) plan.claims.erase(id);
  for (const auto& task : tasks) {
    // Goes by the service's label alone. Ports of such a task that are not TCP can still end up in
    // plan.wanted below.
    if (ports_proxied(*task)) plan.claims.erase(task->id.str());
  }
  for (const auto& task : tasks) {
    const auto ports = ports_of_candidate(*task, mesh.has_value(), node_id);
    if (ports.empty()) continue;
    const std::string id = task->id.str();
    std::optional<core::Ipv4Addr> local;
    // The host is asked about this node's tasks alone; a task elsewhere can be reached through its
    // mesh address or not at all.
    if (ports_on_node(*task, node_id)) local = address_of_local(host, network, id);
    const bool proxy = ports_proxied(*task);
    std::vector<net::PortPublish> list;
    for (const auto& port : ports) {
      std::optional<core::Ipv4Addr> member;
      // A host-mode port never uses the mesh address. For a task on another node that leaves no
      // address, so the port is dropped; an ingress port of the same task is kept.
      if (port.publish_mode != core::PublishMode::Host && mesh) {
        member = ports_mesh_address(*task, mesh->network_id);
      }
      if (!member) member = local;
      // Drops this one port; the task's other ports are still planned.
      if (!member) continue;
      const core::PortProtocol protocol = port.protocol;
      if (proxy && protocol == core::PortProtocol::Tcp) {
        // Keyed by published port, so tasks that share one become members of the same entry.
        plan.proxied[net::ProxyKey{port.published_port, core::PortProtocol::Tcp}].emplace_back(
            *member, port.target_port);
        continue;
      }
      list.push_back(net::PortPublish{port.published_port, *member, port.target_port, protocol});
    }
    // A task whose ports are all proxied or without an address gets no entry, not an empty one.
    if (!list.empty()) plan.wanted.emplace(id, std::move(list));
  }
  co_return plan;
}

asio::awaitable<std::optional<net::PortsConverged>> reconcile_ports_over(
    const TaskList& tasks, const std::optional<MeshContext>& mesh, const std::string& node_id,
    const PortsNode& node, bool force) {
  PortsHost& host = *node.host;
  PortsPlan plan = co_await plan_ports(tasks, mesh, node_id, host, node.network_name);
  // These are references into `plan`, so the moves below empty it.
  auto& [claims, wanted, proxied] = plan;
  // Comes before the network check: the proxy gets its ports even on a node without a network
  // manager. An empty set is passed on too, so ports no longer wanted can go.
  if (node.proxy) co_await node.proxy->update(std::move(proxied));
  // Taken now because `wanted` is moved away below, and both the success and the error log need
  // the text.
  const std::string published = describe_redirects(wanted);
  if (!host.has_network()) co_return std::nullopt;

  std::optional<net::MeshEgress> egress;
  if (mesh) egress = net::MeshEgress{mesh->bridge, mesh->gateway, mesh->mss, mesh->subnet};
  std::string failure;
  try {
    const net::PortsConverged done = co_await host.reconcile_published_ports(
        std::move(egress), std::move(claims), std::move(wanted), force);
    if (done.changed) {
      VORN_INFO(kTarget)
          .field("tasks", done.tasks)
          .field("redirects", done.redirects)
          .field("published", published)
          .field("mesh", mesh.has_value())
          .message("published ports converged; the vorn/rdr anchor was reloaded");
    }
    co_return done;
  } catch (const std::exception& e) {
    failure = e.what();
  }
  VORN_ERROR(kTarget)
      .field("error", failure)
      .field("published", published)
      .message(
          "converging the vorn/rdr anchor failed; published ports may be stale until the "
          "next pass");
  co_return std::nullopt;
}

asio::awaitable<PortsPass> reconcile_ports(const PortsNode& node,
                                           const role::ClusterCore& cluster_now, bool force) {
  TaskList tasks;
  std::optional<MeshContext> mesh;
  // A manager sees the tasks of the whole cluster and can serve the mesh. Any other node has its
  // own records and no mesh context, so just its own tasks' ports are served.
  if (cluster_now.manager) {
    const auto view = cluster_now.manager->store.view();
    tasks = view.tasks();
    mesh = mesh_context(view, cluster_now.node_id);
  } else {
    auto local = co_await local_tasks(node.task_db.get());
    // Going on with an empty list would make the ports of running tasks look unwanted.
    if (!local) co_return PortsPass{.skipped = true, .converged = std::nullopt};
    tasks = std::move(*local);
  }
  co_return PortsPass{
      .skipped = false,
      .converged = co_await reconcile_ports_over(tasks, mesh, cluster_now.node_id, node, force)};
}

// Each turn renews the subscription if needed, decides whether a pass is due, runs it, then
// empties the feed. Passes never overlap, and changes that arrive during one are gathered into a
// single further pass.
asio::awaitable<void> run_port_sweep(PortsCoreSource core_source, PortsNode node,
                                     std::shared_ptr<Clock> clock, CancellationToken token) {
  Interval ticks(clock, kPortSweepPeriod);
  // The first tick is due at once and only starts the schedule.
  (void)ticks.try_tick();
  std::uint32_t tick_count = 0;
  // One subscription per published core, kept across passes: a change written while a pass ran
  // (a store catching up writes many) is not lost until the next tick.
  std::shared_ptr<const role::ClusterCore> watched;
  std::optional<cluster::StoreWatcher> watcher;
  bool changed_meanwhile = false;
  for (;;) {
    // A dropped watcher is replaced here even when the core is the same. Without a manager there
    // is none to create, and the loop goes by ticks alone.
    if (auto published = core_source(); published != watched || !watcher) {
      watcher.reset();
      watched = std::move(published);
      if (watched && watched->manager) watcher.emplace(watched->manager->store.watch());
    }
    bool pass = std::exchange(changed_meanwhile, false);
    bool force = false;
    auto on_tick_won = [&] {
      ++tick_count;
      pass = true;
      // Only ticks count towards a forced pass; one set off by a store change is never forced,
      // however many there are.
      force = tick_count % kPortSweepForcedEvery == 0;
    };
    if (pass) {
      // Changed while the last pass ran: another one at once.
    } else if (watcher) {
      // The index of the winner follows the argument order: 0 is the cancellation, 1 the tick, 2
      // the store event.
      auto won = co_await select(on_cancelled(token), on_tick(ticks), on_recv(*watcher));
      if (won.index() == 0) co_return;
      if (won.index() == 1) {
        on_tick_won();
      } else {
        const auto& item = std::get<2>(won);
        // A lag, a closed feed or a replaced store: anything may have changed.
        pass = !item || !*item || ports_event_counts(**item);
        // The next turn of the loop subscribes again.
        if (!item || !*item) watcher.reset();
      }
    } else {
      auto won = co_await select(on_cancelled(token), on_tick(ticks));
      if (won.index() == 0) co_return;
      on_tick_won();
    }
    if (!pass) continue;
    // Asked again because the core may have been replaced or withdrawn during the wait.
    const auto cluster_now = core_source();
    if (!cluster_now) {
      metrics::observe_reconcile_pass("port", "skipped", 0.0);
      continue;
    }
    const auto start = std::chrono::steady_clock::now();
    const PortsPass done = co_await reconcile_ports(node, *cluster_now, force);
    // What was written meanwhile is taken in by one more pass, however much it was.
    while (watcher) {
      auto item = watcher->try_recv();
      if (!item) break;
      if (!*item) {
        // Ends this loop too; what the lost feed would have told is unknown, so another pass is
        // due.
        watcher.reset();
        changed_meanwhile = true;
      } else if (ports_event_counts(***item)) {
        changed_meanwhile = true;
      }
    }
    if (done.skipped) {
      metrics::observe_reconcile_pass("port", "skipped", 0.0);
      continue;
    }
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    metrics::observe_reconcile_pass("port", "ok", took.count());
  }
}

JoinHandle<void> spawn_port_sweep(const asio::any_io_executor& executor,
                                  std::shared_ptr<role::ClusterSlot> slot, PortsNode node,
                                  CancellationToken token) {
  // The slot is read at each call, so the sweep follows a core published after it was started.
  PortsCoreSource core_source = [slot = std::move(slot)] { return slot->current(); };
  return vorn::spawn(executor, run_port_sweep(std::move(core_source), std::move(node),
                                              Clock::system(), std::move(token)));
}

}  // namespace vorn::daemon::reconcile
