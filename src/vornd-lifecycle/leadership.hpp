// The leadership watch: samples the consensus metrics four times a second and runs the
// leader-only components (orchestration loops, scheduler, root CA rotation reconciler), each a
// cluster::LeaderComponent, as one group while this manager leads.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "vorn-base/async/cancel.hpp"
#include "vorn-base/async/task_group.hpp"
#include "vorn-cluster/leader_component.hpp"
#include "vorn-cluster/store/cluster_store.hpp"

namespace vorn::daemon::leadership {

inline constexpr std::string_view kTarget = "vornd::leadership";
inline constexpr std::chrono::milliseconds kTick{250};

// The leader-only components this vornd is built with. An absent one is not started: one WARN
// names it when the components start, and it adds no handle.
struct LeaderParts {
  // The orchestration loops (orchestrators, allocator, keyring), in their start order.
  std::vector<std::shared_ptr<const cluster::LeaderComponent>> orchestrators;
  std::shared_ptr<const cluster::LeaderComponent> scheduler;
  // The root CA rotation reconciler; the built-in one when empty.
  std::shared_ptr<const cluster::LeaderComponent> reconciler;
};

// The running components of one leadership term.
class LeaderComponents {
 public:
  static LeaderComponents start(boost::asio::any_io_executor executor,
                                const cluster::ClusterStore& store,
                                const CancellationToken& runtime, const LeaderParts& parts);
  static boost::asio::awaitable<void> stop(LeaderComponents components);

  const CancellationToken& token() const noexcept { return token_; }

 private:
  std::vector<JoinHandle<void>> orchestrator_;
  std::optional<JoinHandle<void>> scheduler_;
  JoinHandle<void> reconciler_;
  CancellationToken token_;
};

// Where the watch reads this node's consensus state; the store's metrics in the daemon.
using MetricsSource = std::function<cluster::RaftStatus()>;

JoinHandle<void> spawn(boost::asio::any_io_executor executor, cluster::ClusterStore store,
                       CancellationToken token, LeaderParts parts, MetricsSource metrics = {});

}  // namespace vorn::daemon::leadership
