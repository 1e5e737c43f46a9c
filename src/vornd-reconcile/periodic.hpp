// The periodic node sweeps: every 20 s the claims of the node's tasks, then the jail pass (a
// jail no task claims ends at once), the mount pass and the dataset pass over them, these two
// acting only on what two passes agree on.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <functional>
#include <memory>
#include <vector>

#include "vorn-base/async/cancel.hpp"
#include "vorn-base/async/clock.hpp"
#include "vorn-base/async/task_group.hpp"
#include "vornd-reconcile/datasets.hpp"
#include "vornd-reconcile/host.hpp"
#include "vornd-reconcile/mounts.hpp"

namespace vorn::daemon::reconcile {

inline constexpr auto kDatasetSweepPeriod = std::chrono::seconds(20);

// The cluster core published now, or null.
using CoreSource = std::function<std::shared_ptr<const role::ClusterCore>()>;

// One pass: claims, jail pass, mount pass, dataset pass; recorded in the metrics as "ok", or
// "skipped" with no core published or no readable claims (both sweepers then keep their memory).
boost::asio::awaitable<void> dataset_sweep_once(const CoreSource& core_source,
                                                const SweepHost& host, MountSweeper& mounts,
                                                DatasetSweeper& datasets);

// The dataset sweep task: the first pass 20 s after the start, then one every 20 s (a late tick
// delays the next), until `token` is cancelled; a pass under way finishes first.
boost::asio::awaitable<void> run_dataset_sweep(CoreSource core_source,
                                               std::shared_ptr<const SweepHost> host,
                                               std::shared_ptr<Clock> clock,
                                               CancellationToken token);

// Starts the periodic node sweeps and answers their handles: the dataset sweep, over the task
// root file systems of `parts`.
std::vector<JoinHandle<void>> spawn_node_sweeps(const boost::asio::any_io_executor& executor,
                                                std::shared_ptr<role::ClusterSlot> slot,
                                                std::shared_ptr<const node::NodeRuntime> node,
                                                HostParts parts, CancellationToken token);

}  // namespace vorn::daemon::reconcile
