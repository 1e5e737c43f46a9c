#include "vornd-reconcile/host.hpp"

#include "vorn-agent/runner.hpp"
#include "vorn-agent/task_db.hpp"
#include "vorn-base/error.hpp"
#include "vorn-storage/container_fs.hpp"
#include "vorn-storage/zfs.hpp"

namespace vorn::daemon::reconcile {

namespace asio = boost::asio;

namespace {

class RuntimeHost final : public SweepHost {
 public:
  explicit RuntimeHost(std::shared_ptr<const node::NodeRuntime> node)
      : node_(std::move(node)),
        mounts_(runtime::Mounts::system(agent::AgentRunner::system())),
        zfs_(storage::Zfs::system()) {}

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
    if (!node_->container_fs) co_return std::vector<std::string>{};
    co_return co_await node_->container_fs->list();
  }
  asio::awaitable<void> destroy_container_dataset(std::string task_id) const override {
    if (!node_->container_fs) throw Error("this node has no container file system store");
    co_await node_->container_fs->destroy(std::move(task_id));
  }
  asio::awaitable<std::vector<std::string>> local_task_ids() const override {
    std::vector<std::string> out;
    // A node without a task database runs no tasks of its own.
    if (!node_->task_db) co_return out;
    for (const auto& record : co_await node_->task_db->list()) out.push_back(record.task.id.str());
    co_return out;
  }
  bool has_local_record(const std::string& task_id) const override {
    if (!node_->task_db) return false;
    const auto id = core::Id::parse(task_id);
    // A name that is no task id has no record, and no task of ours can own it.
    if (!id) return false;
    return node_->task_db->get_blocking(*id).has_value();
  }
  asio::awaitable<std::set<std::string>> driven_task_ids() const override {
    if (!node_->worker) co_return std::set<std::string>{};
    co_return co_await node_->worker->task_ids();
  }

 private:
  std::shared_ptr<const node::NodeRuntime> node_;
  runtime::Mounts mounts_;
  storage::Zfs zfs_;
};

}  // namespace

std::shared_ptr<const SweepHost> runtime_host(std::shared_ptr<const node::NodeRuntime> node) {
  return std::make_shared<const RuntimeHost>(std::move(node));
}

}  // namespace vorn::daemon::reconcile
