// The one shape of a leader-only component (an orchestration loop, the allocator, the keyring
// rotation, the scheduler, the root CA rotation reconciler): started on this manager while it
// leads, with the store and the term's cancellation token, and stopped by cancelling that token
// and joining the handle it answered.
#pragma once

#include "vorn-base/async/cancel.hpp"
#include "vorn-base/async/task_group.hpp"
#include "vorn-cluster/store/cluster_store.hpp"

namespace vorn::cluster {

class LeaderComponent {
 public:
  virtual ~LeaderComponent() = default;
  // Starts the component's loop; it ends once `token` is cancelled.
  virtual JoinHandle<void> start(ClusterStore store, CancellationToken token) const = 0;
};

}  // namespace vorn::cluster
