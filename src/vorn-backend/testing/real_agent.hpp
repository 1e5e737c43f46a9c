// A real node agent for the backend's tests on the host stand-ins: the agent the daemon
// assembles (executor, worker, dependency store, health registry) over the jail runtime the test
// gives, with the image store, the layer store, the container root file systems and the network
// manager as doubles. Root file systems are datasets made through the zfs stand-in and laid from
// the busybox fixture. ClusterDoubles with `real_agent` set bridges the store to the worker.
#pragma once

#include <filesystem>
#include <memory>

#include "vorn-agent/assemble.hpp"
#include "vorn-agent/testing/seam_doubles.hpp"
#include "vorn-backend/testing/harness.hpp"
#include "vorn-base/async/cancel.hpp"
#include "vorn-base/async/runtime.hpp"
#include "vorn-base/async/task_group.hpp"
#include "vorn-cluster/store/cluster_store.hpp"

namespace vorn::backend::testing {

// The dataset every task's root file system is made under.
inline constexpr const char* kRealAgentContainers = "zroot/vorn/containers";

// Roots laid from the busybox fixture in a dataset `<parent>/<task id>` made through zfs. A
// destroy is refused with zfs's "pool or dataset is busy" while a mount lies below the dataset
// (the zfs stand-in's own check) or jls lists the task's jail.
class FixtureRootfs final : public agent::ContainerFsSeam {
 public:
  FixtureRootfs(std::shared_ptr<const storage::Zfs> zfs,
                std::shared_ptr<const runtime::Jails> jails, std::string parent,
                std::filesystem::path rootfs_script);
  boost::asio::awaitable<std::filesystem::path> create(std::string task_id,
                                                       storage::ChainId top_layer) const override;
  boost::asio::awaitable<void> destroy(std::string task_id) const override;

 private:
  std::shared_ptr<const storage::Zfs> zfs_;
  std::shared_ptr<const runtime::Jails> jails_;
  std::string parent_;
  std::filesystem::path rootfs_script_;
};

class RealAgent {
 public:
  // `runtime` is the jail runtime over the stand-in; `rootfs_script` lays the busybox fixture
  // into the directory it is given. The stand-in's state is the one the environment names.
  RealAgent(std::shared_ptr<runtime::Runtime> runtime, std::filesystem::path rootfs_script);
  // Closes every task manager; containers and records stay.
  ~RealAgent();
  RealAgent(const RealAgent&) = delete;
  RealAgent& operator=(const RealAgent&) = delete;

  // Assembles the agent into the node runtime a SingleManager builds.
  PartsInstaller parts();

  // Starts handing this node's tasks from `store` to the worker (after its start-up from the
  // task database) and writing the statuses it reports back; ends when `stop` is cancelled.
  JoinHandle<void> bridge(cluster::ClusterStore store, core::Id node, CancellationToken stop);
  // Stops writing reported statuses into the store, which may go before the agent.
  void detach_store();

  // The agent, once `parts()` ran.
  const agent::Agent& agent() const { return agent_; }
  Runtime& rt() { return rt_; }

  // Every network and overlay call, in order; the network double answers one attachment.
  std::shared_ptr<agent::testing::CallLog> calls = std::make_shared<agent::testing::CallLog>();
  std::shared_ptr<agent::testing::RecordingNetwork> network =
      std::make_shared<agent::testing::RecordingNetwork>(calls);

 private:
  Runtime rt_{Runtime::Options{.worker_threads = 2, .blocking_threads = 2}};
  std::shared_ptr<runtime::Runtime> runtime_;
  std::filesystem::path rootfs_script_;
  agent::Agent agent_;
};

// The busybox image the image double answers for every reference.
image::PulledImage busybox_image();

}  // namespace vorn::backend::testing
