/*
 * Feeds the daemon's metrics from the running node. spawn_sweeps starts the background tasks,
 * among them a collector that wakes on a fixed period and copies cluster state, then local task,
 * usage and certificate state, into the gauges. The collector reads through the CollectorSources
 * interface, so the collecting functions don't touch the slot, the task database or rctl directly.
 * The registry must be installed before the collector starts, and spawn_sweeps does that itself if
 * install_registry has not run yet. Failed reads in the node half are logged and leave the
 * affected series alone.
 */
#include "vornd/metrics.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <limits>
#include <map>

#include "vorn-agent/health/health.hpp"
#include "vorn-api/server/observe.hpp"
#include "vorn-base/async/next_tick.hpp"
#include "vorn-base/log/log.hpp"
#include "vorn-base/process/command_failures.hpp"
#include "vorn-ca/tls.hpp"
#include "vorn-metrics/server.hpp"
#include "vornd-identity/identity_store.hpp"
#include "vornd-reconcile/periodic.hpp"
#include "vornd/build_info.hpp"
#include "vornd/containers_network.hpp"
#include "vornd/node_runtime.hpp"
#include "vornd/reconcile_startup.hpp"

namespace vorn::daemon::metrics {

namespace asio = boost::asio;

namespace {

constexpr auto kCollectPeriod = std::chrono::seconds(20);

// Saturates instead of wrapping: 2^63 becomes 2^63 - 1, where a plain cast would give a negative
// gauge value.
std::int64_t clamp_signed(std::uint64_t v) {
  return static_cast<std::int64_t>(std::min<std::uint64_t>(
      v, static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())));
}

std::string_view role_word(raft::ServerState state) {
  switch (state) {
    case raft::ServerState::Learner:
      return "learner";
    case raft::ServerState::Follower:
      return "follower";
    case raft::ServerState::Candidate:
      return "candidate";
    case raft::ServerState::Leader:
      return "leader";
    case raft::ServerState::Shutdown:
      return "none";
  }
  // Reached only by a value outside the listed enumerators; the switch has no default label, so a
  // compiler can warn when a new state is not handled.
  return "none";
}

// States not listed give false, so a task that is neither Running nor in one of these end states
// is missing from both counts in collect_node.
bool counts_as_stopped(core::TaskState s) {
  switch (s) {
    case core::TaskState::Complete:
    case core::TaskState::Shutdown:
    case core::TaskState::Failed:
    case core::TaskState::Rejected:
    case core::TaskState::Orphaned:
      return true;
    default:
      return false;
  }
}

// The daemon's sources: the cluster slot, the node runtime's task database, rctl and the state
// directory.
class RuntimeSources final : public CollectorSources {
 public:
  RuntimeSources(std::shared_ptr<ClusterSlot> slot, std::shared_ptr<const NodeRuntime> node,
                 std::shared_ptr<const agent::Rctl> rctl)
      : slot_(std::move(slot)), node_(std::move(node)), rctl_(std::move(rctl)) {}

  std::shared_ptr<const role::ClusterCore> cluster_now() const override { return slot_->current(); }
  std::int64_t open_sessions() const override {
    // The local pointer keeps this runtime alive through the checks and the call, even if the slot
    // publishes another one meanwhile. No cluster, no manager part or an empty callable all count
    // as 0 sessions.
    const auto current = slot_->current();
    if (!current || !current->manager || !current->manager->open_sessions) return 0;
    return static_cast<std::int64_t>(
        std::min<std::size_t>(current->manager->open_sessions(),
                              static_cast<std::size_t>(std::numeric_limits<std::int64_t>::max())));
  }
  asio::awaitable<std::vector<LocalTask>> local_tasks() const override {
    std::vector<LocalTask> out;
    // A node without a task database reports an empty list, not an error, so collect_node sets its
    // container counts to 0 instead of keeping old ones.
    if (!node_->task_db) co_return out;
    for (auto& record : co_await node_->task_db->records()) {
      out.push_back({record.task.id, record.status.state});
    }
    co_return out;
  }
  asio::awaitable<std::map<std::string, agent::UsageReading>> usages(
      std::vector<std::string> jails) const override {
    co_return co_await rctl_->usages(std::move(jails));
  }
  std::optional<std::string> node_certificate() const override {
    // No stored identity gives nullopt, which collect_node passes over silently; an exception from
    // the load is left for collect_node to catch and log.
    auto identity = identity::load(node_->state_dir);
    if (!identity) return std::nullopt;
    return identity->cert_pem;
  }

 private:
  std::shared_ptr<ClusterSlot> slot_;
  std::shared_ptr<const NodeRuntime> node_;
  std::shared_ptr<const agent::Rctl> rctl_;
};

}  // namespace

EngineFacts engine_facts(std::string_view version, std::string_view commit,
                         const platform::hostinfo::HostInfo& host, std::string_view node_id) {
  EngineFacts facts;
  // The labels are filled by position, so the order must match the label struct. The OS release is
  // given twice on purpose of that layout, as the fifth and the eighth value.
  facts.labels = {std::string(version), std::string(commit), "amd64",   "zfs",
                  host.os_release,      "FreeBSD",           "freebsd", host.os_release,
                  std::string(node_id)};
  facts.cpus = clamp_signed(host.ncpu);
  facts.memory_bytes = clamp_signed(host.physmem_bytes);
  return facts;
}

void collect_cluster(const Metrics& metrics, const CollectorSources& sources) {
  const auto cluster_now = sources.cluster_now();
  // With no cluster runtime the gauges are not touched and keep their last values, unlike the
  // branch below, which resets them.
  if (!cluster_now) return;
  if (!cluster_now->manager) {
    metrics.set_raft("none", 0, 0, 0);
    metrics.set_tasks({});
    metrics.services().set(0);
    // A node that was a manager shows no sessions of a dispatcher it no longer runs.
    metrics.dispatcher_sessions().set(0);
    return;
  }
  const cluster::ClusterStore& store = cluster_now->manager->store;
  const cluster::RaftStatus status = store.metrics();
  // An unknown leader and a leader id of 0 both come out as 0, so a reader of the gauge can't tell
  // them apart.
  const std::int64_t leader = status.current_leader && clamp_signed(*status.current_leader) > 0
                                  ? clamp_signed(*status.current_leader)
                                  : 0;
  metrics.set_raft(role_word(status.state), leader, clamp_signed(status.term),
                   status.last_applied ? clamp_signed(*status.last_applied) : 0);
  std::map<std::string, std::int64_t> by_state;
  std::size_t services = 0;
  {
    // The view lives only in this block: tasks and services are counted from the same view, and it
    // is released before any gauge is written. Two running tasks and one failed task give two map
    // entries, 2 and 1; a state without tasks gets no entry.
    const cluster::StoreView view = store.view();
    for (const auto& task : view.tasks())
      ++by_state[std::string(core::to_string(task->status.state))];
    services = view.services().size();
  }
  metrics.set_tasks({by_state.begin(), by_state.end()});
  metrics.services().set(clamp_signed(services));
  metrics.dispatcher_sessions().set(std::max<std::int64_t>(0, sources.open_sessions()));
}

asio::awaitable<void> collect_node(const Metrics& metrics, const CollectorSources& sources) {
  // Empty optional means the listing failed, which differs from an empty list: on failure the
  // container gauges are skipped, while the certificate is still read further down.
  std::optional<std::vector<LocalTask>> tasks;
  try {
    tasks = co_await sources.local_tasks();
  } catch (const std::exception& e) {
    VORN_WARN(kTarget)
        .field("error", e.what())
        .message("metrics collector could not list the local task DB");
  }
  if (tasks) {
    std::int64_t running = 0;
    std::int64_t stopped = 0;
    for (const LocalTask& t : *tasks) {
      if (t.state == core::TaskState::Running) ++running;
      if (counts_as_stopped(t.state)) ++stopped;
    }
    // Two Running tasks and one Failed task give (2, 0, 1) here.
    metrics.set_container_states(running, 0, stopped);
    // One reading for every running task's jail: a jail's own process per jail would cost a
    // busy node one process start after another all period long.
    std::vector<std::string> running_ids;
    for (const LocalTask& t : *tasks) {
      if (t.state == core::TaskState::Running) running_ids.push_back(t.id.str());
    }
    std::map<std::string, agent::UsageReading> readings;
    // Holds the message of a failed call as a whole, kept as a string because it is used after the
    // handler has ended.
    std::optional<std::string> failed;
    if (!running_ids.empty()) {
      try {
        readings = co_await sources.usages(running_ids);
      } catch (const std::exception& e) {
        failed = e.what();
      }
    }
    std::vector<vorn::metrics::ContainerUsage> usages;
    for (const std::string& id : running_ids) {
      const auto reading = readings.find(id);
      // A failure of the whole call counts for every running task; otherwise the task's own
      // reading decides. If the call succeeded but one jail's reading has an error, only that jail
      // is skipped.
      const std::optional<std::string> error = failed                      ? failed
                                               : reading != readings.end() ? reading->second.error
                                                                           : std::nullopt;
      if (error) {
        VORN_DEBUG(kTarget)
            .field("task_id", id)
            .field("error", *error)
            .message("rctl usage read failed; series skipped");
        continue;
      }
      // A jail without a reading, or with neither usage nor error, is left out without a log line.
      if (reading == readings.end() || !reading->second.usage) continue;
      const agent::JailUsage& usage = *reading->second.usage;
      // Negative readings are raised to 0 before the cast, since -1 would turn into 2^64 - 1 as an
      // unsigned value.
      usages.push_back({id, static_cast<std::uint64_t>(std::max<std::int64_t>(0, usage.memoryuse)),
                        static_cast<std::uint64_t>(std::max<std::int64_t>(0, usage.cputime))});
    }
    // Also called with an empty list, when nothing runs or every reading failed.
    metrics.set_container_usages(usages);
  }
  std::optional<std::string> cert;
  try {
    cert = sources.node_certificate();
  } catch (const std::exception& e) {
    VORN_DEBUG(kTarget)
        .field("error", e.what())
        .message("metrics collector could not read the node identity");
    // Leaving early keeps the certificate gauge at its last value; the container gauges were
    // already set above.
    co_return;
  }
  if (!cert) co_return;
  const auto validity = ca::certificate_validity(*cert);
  if (!validity) {
    VORN_DEBUG(kTarget)
        .field("error", validity.error().what())
        .message("metrics collector could not parse the node certificate");
    co_return;
  }
  metrics.node_certificate_not_after().set(std::max<std::int64_t>(0, validity->second.seconds));
}

// Metrics, sources and clock are taken by value so that the coroutine frame owns them;
// collect_node gets references into that frame and is awaited before the next round.
asio::awaitable<void> run_collector(Metrics metrics,
                                    std::shared_ptr<const CollectorSources> sources,
                                    std::shared_ptr<Clock> clock, CancellationToken shutdown) {
  Interval ticks(clock, kCollectPeriod, Interval::MissedTicks::catch_up);
  // The token is checked only between rounds, so a collection already under way runs to its end,
  // and two collections never overlap.
  while (co_await next_tick(ticks, shutdown)) {
    collect_cluster(metrics, *sources);
    co_await collect_node(metrics, *sources);
  }
}

DaemonMetrics::DaemonMetrics(std::shared_ptr<ClusterSlot> slot) : slot_(std::move(slot)) {}

void DaemonMetrics::install_registry() {
  // The global registry goes in before the hooks, whose free functions receive no registry
  // argument. They are written with the full vorn::metrics prefix because a bare metrics:: would
  // name this namespace.
  metrics_ = Metrics::create().install_global();
  api::set_http_request_observer([](std::string_view method, std::uint16_t status, double seconds) {
    vorn::metrics::observe_http_request(method, status, seconds);
  });
  install_command_failure_recorder(&vorn::metrics::record_command_failure);
  agent::install_health_check_recorder(
      [](bool failed) noexcept { vorn::metrics::record_health_check(failed); });
}

// The returned handles are the caller's to keep: node sweeps first, then the port sweep, the
// collector and, if an address is given, the metrics server. All of them get the same shutdown
// token.
std::vector<JoinHandle<void>> DaemonMetrics::spawn_sweeps(
    asio::any_io_executor executor, const BuiltNode& built, CancellationToken shutdown,
    std::optional<net::SocketAddr> metrics_addr, const platform::hostinfo::HostInfo& host,
    const ClusterStarted& cluster) {
  const std::shared_ptr<const NodeRuntime>& node = built.runtime;
  // The periodic node sweeps open the list.
  std::vector<JoinHandle<void>> out =
      reconcile::spawn_node_sweeps(executor, slot_, node, sweep_parts(built), shutdown);
  out.push_back(reconcile::spawn_port_sweep(
      executor, slot_, reconcile::ports_node(*node, node_ports_host(*node, built.network)),
      shutdown));
  // metrics_ is dereferenced from here on, so it must be set; a registry installed earlier is
  // kept.
  if (!metrics_) install_registry();
  const EngineFacts facts = engine_facts(build::kVersion, build::kRevision, host, cluster.node_id);
  metrics_->set_engine_info(facts.labels, facts.cpus, facts.memory_bytes);
  auto sources = std::make_shared<RuntimeSources>(slot_, node, built.rctl);
  out.push_back(vorn::spawn(
      executor, run_collector(*metrics_, std::move(sources), Clock::system(), shutdown)));
  // Without an address no server is started, yet the collector above still runs and keeps the
  // registry current.
  if (metrics_addr) {
    // The address passes through its text form to become an asio address; make_address throws if
    // it can't parse that text.
    const asio::ip::tcp::endpoint endpoint(asio::ip::make_address(metrics_addr->ip().to_string()),
                                           metrics_addr->port());
    out.push_back(
        vorn::metrics::spawn(executor, endpoint, metrics_addr->to_string(), *metrics_, shutdown));
  }
  return out;
}

}  // namespace vorn::daemon::metrics
