// The daemon's metrics: the registry installed at start with its recorders hooked into the
// engine API, the command runners and the health checks; the engine facts; the collector that
// copies the cluster's and this node's state into the registry every 20 s; and the endpoint.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vorn-agent/rctl.hpp"
#include "vorn-base/async/clock.hpp"
#include "vorn-core/id.hpp"
#include "vorn-core/task_state.hpp"
#include "vorn-metrics/metrics.hpp"
#include "vorn-metrics/server.hpp"
#include "vorn-platform/hostinfo.hpp"
#include "vorn-role/cluster_slot.hpp"
#include "vornd-lifecycle/cluster_runtime.hpp"
#include "vornd/neighbours.hpp"

namespace vorn::daemon::metrics {

inline constexpr std::string_view kTarget = vorn::metrics::kDaemonMetricsTarget;

using vorn::metrics::Metrics;

// The engine information labels and the host's size, gathered once at start.
struct EngineFacts {
  vorn::metrics::EngineInfoLabels labels;
  std::int64_t cpus = 0;
  std::int64_t memory_bytes = 0;
};

EngineFacts engine_facts(std::string_view version, std::string_view commit,
                         const platform::hostinfo::HostInfo& host, std::string_view node_id);

// One local task as the node agent's database holds it.
struct LocalTask {
  core::Id id;
  core::TaskState state = core::TaskState::New;
};

// Where a collection pass reads what nobody records as it happens. The daemon's adapter reads
// the node runtime, the dispatcher and the state directory; tests pass doubles.
class CollectorSources {
 public:
  virtual ~CollectorSources() = default;
  // The published cluster core, or null while none is published.
  virtual std::shared_ptr<const role::ClusterCore> cluster_now() const = 0;
  // Agent sessions open at the published core's dispatcher (0 when it has none).
  virtual std::int64_t open_sessions() const = 0;
  // The node agent's task records. Throws on failure.
  virtual boost::asio::awaitable<std::vector<LocalTask>> local_tasks() const = 0;
  // The usage of each jail of `jails`, read together (a jail left out: racct is off). Throws
  // when the reading fails as a whole.
  virtual boost::asio::awaitable<std::map<std::string, agent::UsageReading>> usages(
      std::vector<std::string> jails) const = 0;
  // The node certificate's PEM, none on a node that holds no identity. Throws on failure.
  virtual std::optional<std::string> node_certificate() const = 0;
};

// The consensus role, the cluster's tasks and services and the dispatcher's sessions (a worker:
// role "none", zeros, no task series).
void collect_cluster(const Metrics& metrics, const CollectorSources& sources);
// This node's container states and usages, and its certificate's expiry.
boost::asio::awaitable<void> collect_node(const Metrics& metrics, const CollectorSources& sources);

// A pass at once, then one every 20 s (missed ticks fire at once, the schedule unshifted), until
// `shutdown` is cancelled.
boost::asio::awaitable<void> run_collector(Metrics metrics,
                                           std::shared_ptr<const CollectorSources> sources,
                                           std::shared_ptr<Clock> clock,
                                           CancellationToken shutdown);

// The metrics neighbour of the daemon.
class DaemonMetrics final : public MetricsNeighbour {
 public:
  explicit DaemonMetrics(std::shared_ptr<ClusterSlot> slot);

  void install_registry() override;
  std::vector<JoinHandle<void>> spawn_sweeps(boost::asio::any_io_executor executor,
                                             const BuiltNode& node, CancellationToken shutdown,
                                             std::optional<net::SocketAddr> metrics_addr,
                                             const platform::hostinfo::HostInfo& host,
                                             const ClusterStarted& cluster) override;

 private:
  std::shared_ptr<ClusterSlot> slot_;
  std::optional<Metrics> metrics_;
};

}  // namespace vorn::daemon::metrics
