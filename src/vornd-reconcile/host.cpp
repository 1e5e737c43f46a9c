/*
 * Binds the SweepHost interface to the real node: each method forwards to the mount tools, zfs,
 * the task database, the worker, the jail runtime, rctl, the network manager or the overlay. Parts
 * that may be absent are tested at each call, so a sweep can run on a node that has only some of
 * them. The object keeps no sweep state of its own; what a pass learns stays with the caller.
 */
#include "vornd-reconcile/host.hpp"

#include "vorn-agent/rctl.hpp"
#include "vorn-base/assert.hpp"
#include "vorn-base/error.hpp"
#include "vorn-base/process/counting_runner.hpp"
#include "vorn-net/manager.hpp"
#include "vorn-runtime/jails.hpp"
#include "vorn-runtime/runtime.hpp"
#include "vorn-storage/container_fs.hpp"
#include "vorn-storage/zfs.hpp"
#include "vornd-reconcile/ports.hpp"

namespace vorn::daemon::reconcile {

namespace asio = boost::asio;

namespace {

// Has const methods only, so one instance can be shared through a pointer to const. Arguments of
// the coroutines are mostly taken by value, because the coroutine then owns them while it is
// suspended.
class RuntimeHost final : public SweepHost {
 public:
  RuntimeHost(std::shared_ptr<const node::NodeRuntime> node, HostParts parts)
      : node_(std::move(node)),
        network_(std::move(parts.network)),
        container_fs_(std::move(parts.container_fs)),
        mounts_(runtime::Mounts::system(counted_system_runner())),
        zfs_(storage::Zfs::system()),
        jails_(std::move(parts.jail_runtime)),
        prisons_(std::move(parts.jails)),
        rctl_(std::move(parts.rctl)) {
    // Tests the members and not `parts`, whose pointers have been moved out by now. The network
    // manager and the container file system store are left out because null is a valid value for
    // them.
    VORN_ASSERT(jails_ && prisons_ && rctl_,
                "the sweeps' host is built over the jail runtime, jails and rctl of the node");
  }

  std::string containers_dataset() const override { return node_->datasets.containers; }
  asio::awaitable<std::string> containers_mountpoint() const override {
    co_return co_await zfs_.mountpoint_of(node_->datasets.containers);
  }
  asio::awaitable<std::vector<runtime::MountEntry>> list_mounts() const override {
    co_return co_await mounts_.list();
  }
  asio::awaitable<std::vector<std::string>> unmount_tasks_under(std::string root,
                                                                ClaimSet tasks) const override {
    co_return co_await mounts_.unmount_tasks_under(std::move(root), std::move(tasks));
  }
  asio::awaitable<std::vector<std::string>> list_container_datasets() const override {
    // Without a store the listing is empty, so a dataset sweep finds no name to destroy and does
    // not reach the throw in destroy_container_dataset.
    if (!container_fs_) co_return std::vector<std::string>{};
    co_return co_await container_fs_->list();
  }
  asio::awaitable<void> destroy_container_dataset(std::string task_id) const override {
    if (!container_fs_) throw Error("this node has no container file system store");
    co_await container_fs_->destroy(std::move(task_id));
  }
  asio::awaitable<std::vector<std::string>> local_task_ids() const override {
    std::vector<std::string> out;
    // A node without a task database runs no tasks of its own.
    if (!node_->task_db) co_return out;
    for (const auto& record : co_await node_->task_db->records()) {
      out.push_back(record.task.id.str());
    }
    co_return out;
  }
  // Not a coroutine: the lookup finishes on the calling thread before this returns, so claimed_now
  // gets its answer without suspending at this step.
  bool has_local_record(const std::string& task_id) const override {
    if (!node_->task_db) return false;
    const auto id = core::Id::parse(task_id);
    // A name that is no task id has no record, and no task of ours can own it.
    if (!id) return false;
    return node_->task_db->record_blocking(*id).has_value();
  }
  asio::awaitable<std::set<std::string>> driven_task_ids() const override {
    // No agent means nothing is driven; the local records still count as claims on their own.
    if (!node_->worker) co_return std::set<std::string>{};
    co_return co_await node_->worker->task_ids();
  }

  // Containers are created by the node agent only: a node runtime without one made none.
  bool has_containers() const override { return node_->worker != nullptr; }
  asio::awaitable<std::vector<runtime::RuntimeState>> list_containers() const override {
    co_return co_await jails_->reconcile_list();
  }
  asio::awaitable<std::string> mountpoint_of(std::string dataset) const override {
    co_return co_await zfs_.mountpoint_of(dataset);
  }
  // The result of the delete is dropped, so the caller learns of a failure only through an
  // exception.
  asio::awaitable<void> delete_container(std::string id, std::string rootfs) const override {
    (void)co_await jails_->delete_jail(std::move(id), std::move(rootfs), true);
  }
  asio::awaitable<std::set<std::string>> live_prisons() const override {
    std::set<std::string> out;
    // Only the names are kept. The state is ignored, so a jail in any listed state keeps its rules
    // when this set is passed to purge_orphan_rules.
    for (auto& [name, state] : co_await prisons_->list()) out.insert(std::move(name));
    co_return out;
  }
  asio::awaitable<std::vector<std::string>> purge_orphan_rules(
      std::set<std::string> live) const override {
    co_return co_await rctl_->purge_orphan_rules(std::move(live));
  }

  bool has_network() const override { return network_ != nullptr; }
  asio::awaitable<std::vector<std::string>> destroy_orphan_interfaces(
      ClaimSet live) const override {
    if (!network_) throw Error("this node has no network manager");
    // Same ids in the same byte order, copied into the set type with a transparent comparator that
    // is passed to the network manager.
    const std::set<std::string, std::less<>> wanted(live.begin(), live.end());
    co_return co_await network_->destroy_orphans(wanted);
  }
  // None and zero differ: a pass that converged with no redirects answers 0, while one that did
  // not converge answers none.
  asio::awaitable<std::optional<std::uint64_t>> republish_ports(
      const role::ClusterCore& cluster_now) const override {
    // Built anew for each call from the node, the network manager and the worker.
    const PortsNode ports = ports_node(*node_, ports_host(network_, node_->worker));
    const PortsPass pass = co_await reconcile_ports(ports, cluster_now, true);
    if (!pass.converged) co_return std::nullopt;
    co_return pass.converged->redirects;
  }

  bool has_overlay() const override { return node_->overlay != nullptr; }
  asio::awaitable<node::OverlaySweepReport> reconcile_overlay(
      std::vector<node::WantedOverlayNetwork> wanted) const override {
    // Without an overlay the report is default-built, so a caller that did not ask has_overlay
    // first still gets an answer.
    if (!node_->overlay) co_return node::OverlaySweepReport{};
    co_return co_await node_->overlay->reconcile_startup(std::move(wanted));
  }

 private:
  // Shared, so the node runtime outlives its host. The task database, worker and overlay are read
  // through it at each call and not copied at construction.
  std::shared_ptr<const node::NodeRuntime> node_;
  // May be null; has_network tells.
  std::shared_ptr<net::NetworkManager> network_;
  // May be null; the dataset methods check it before use.
  std::shared_ptr<const storage::ContainerFsStore> container_fs_;
  runtime::Mounts mounts_;
  storage::Zfs zfs_;
  std::shared_ptr<runtime::Runtime> jails_;
  std::shared_ptr<const runtime::Jails> prisons_;
  std::shared_ptr<const agent::Rctl> rctl_;
};

}  // namespace

// The concrete class is local to this file, so callers depend on SweepHost alone. It throws
// nothing for a null network or container_fs, but the three required parts must be set.
std::shared_ptr<const SweepHost> runtime_host(std::shared_ptr<const node::NodeRuntime> node,
                                              HostParts parts) {
  return std::make_shared<const RuntimeHost>(std::move(node), std::move(parts));
}

}  // namespace vorn::daemon::reconcile
