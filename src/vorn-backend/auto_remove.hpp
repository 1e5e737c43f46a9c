// Containers created with auto-removal (`docker run --rm`) go once their task has ended. The
// leader watches the tasks of the services labelled for it and removes each one that ended as
// `docker rm` would; the node agent then releases the jail, mounts and dataset, and a client
// waiting for the removal is answered with the exit code.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <chrono>
#include <memory>
#include <vector>

#include "vorn-base/async/clock.hpp"
#include "vorn-cluster/leader_component.hpp"
#include "vorn-cluster/store/cluster_store.hpp"
#include "vorn-core/store_types.hpp"
#include "vorn-core/task.hpp"

namespace vorn::backend {

// How long a removal the store refused waits before the tasks are looked at again.
inline constexpr std::chrono::seconds kAutoRemoveRetry{1};

// The actions that remove `task` when it is an ended container of a service labelled for
// auto-removal that is not yet being removed; empty otherwise.
std::vector<core::StoreAction> auto_removal(const cluster::StoreView& view, const core::Task& task);

class AutoRemoveComponent final : public cluster::LeaderComponent {
 public:
  explicit AutoRemoveComponent(boost::asio::any_io_executor executor,
                               std::shared_ptr<Clock> clock = Clock::system());
  JoinHandle<void> start(cluster::ClusterStore store, CancellationToken token) const override;

 private:
  boost::asio::any_io_executor executor_;
  std::shared_ptr<Clock> clock_;
};

}  // namespace vorn::backend
