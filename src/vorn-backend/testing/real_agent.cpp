/*
 * Assembles a node agent for tests and connects it to a cluster store in both directions. A
 * coroutine watches the store and passes this node's tasks to the worker, while the installed
 * reporter writes the statuses it receives into the same store. Images resolve to one fixed
 * busybox image, and container roots are zfs datasets filled by a script. The installer from
 * `parts()` has to run before `bridge()`, because the worker and the reporter come into being
 * there; `detach_store()` cuts the status path again.
 */
#include "vorn-backend/testing/real_agent.hpp"

#include <boost/asio/strand.hpp>

#include "vorn-agent/rctl.hpp"
#include "vorn-agent/worker/task_db.hpp"
#include "vorn-base/async/select.hpp"
#include "vorn-base/log/log.hpp"
#include "vorn-base/process/counting_runner.hpp"
#include "vorn-base/process/runner.hpp"
#include "vorn-platform/platform.hpp"
#include "vorn-storage/container_fs.hpp"

namespace vorn::backend::testing {

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kBridgeTarget = "vorn_backend::testing::real_agent";

// Every reference is the busybox image, already stored: no pull is ever needed.
class BusyboxImages final : public agent::testing::ControllerImages {
 public:
  // The optional always holds an image, so a caller never meets the case of a reference that is
  // not stored.
  asio::awaitable<std::optional<image::PulledImage>> resolve(image::ImageReference) const override {
    co_return busybox_image();
  }
  asio::awaitable<image::PulledImage> pull_with_progress(
      image::ImageReference, std::optional<image::RegistryAuth>, image::PlatformPolicy,
      std::optional<image::ProgressSender>) const override {
    co_return busybox_image();
  }
  // Only composes a path; nothing in this double puts a file there, so no caller may count on
  // opening it.
  fs::path blob_path(const image::Digest& digest) const override {
    return fs::path("/nonexistent/blobs") / std::string(digest.hex());
  }
};

// Writes each reported status into the task's store object, as the dispatcher does for a
// session's reports. A task gone from the store drops the report.
class StoreStatusWriter final : public agent::StatusReporter {
 public:
  explicit StoreStatusWriter(cluster::ClusterStore store) : store_(std::move(store)) {}
  // Each round copies the task afresh and changes only its status, so what another writer stored
  // in the meantime is kept. A failed proposal is tried again at once, whatever its error. After
  // ten failures the status is given up with a warning and nothing is thrown to the reporting
  // side.
  asio::awaitable<void> report(core::Id task_id, core::TaskStatus status) override {
    // Another writer may update the task between the read and the proposal.
    for (int attempt = 0; attempt < 10; ++attempt) {
      core::Task task;
      {
        // The view lives only in this block and the task is copied out of it, so the view is not
        // held while the proposal below is suspended.
        const cluster::StoreView view = store_.view();
        const auto stored = view.task(task_id);
        if (!stored) co_return;
        task = *stored;
      }
      task.status = status;
      std::vector<core::StoreAction> actions;
      actions.push_back(core::StoreAction::update(core::StoreObject{std::move(task)}));
      auto outcome = co_await store_.propose(std::move(actions));
      if (outcome) co_return;
    }
    VORN_WARN(kBridgeTarget)
        .field("task_id", task_id.str())
        .message("the reported status was not written");
  }

 private:
  cluster::ClusterStore store_;
};

// Hands this node's tasks to the worker: `apply` when a task appears or its desired state or
// spec changes, `remove` once it left the store.
asio::awaitable<void> bridge_loop(cluster::ClusterStore store, core::Id node,
                                  std::shared_ptr<agent::Worker> worker, CancellationToken stop) {
  // Opened before the first view is read, so that a change made between a reading and the wait at
  // the end of the round can still wake the loop.
  cluster::StoreWatcher watcher = store.watch();
  // By task id, the desired state and spec version last given to the worker, with a missing
  // version counted as 0. The status is left out on purpose: the reporter writes statuses into
  // this same store, and they must not lead to another apply.
  std::map<std::string, std::pair<core::DesiredState, std::uint64_t>> handed;
  {
    std::set<std::string> live;
    {
      const cluster::StoreView view = store.view();
      for (const auto& task : view.tasks()) {
        if (task->node_id == node) live.insert(task->id.str());
      }
    }
    try {
      // Start-up is awaited before the first apply or remove. Its failure is only logged, and the
      // loop goes on to hand over tasks.
      co_await worker->init_from_disk(std::move(live));
    } catch (const std::exception& e) {
      VORN_WARN(kBridgeTarget).field("error", e.what()).message("worker start-up failed");
    }
  }
  // Each round compares the whole store with `handed` and does not look at what the watcher's
  // event says. Several changes between two rounds therefore count as one, and a task that came
  // and went in between is never handed over.
  for (;;) {
    std::vector<core::Task> changed;
    std::vector<core::Id> gone;
    {
      const cluster::StoreView view = store.view();
      std::set<std::string> present;
      for (const auto& task : view.tasks()) {
        if (task->node_id != node) continue;
        present.insert(task->id.str());
        const std::pair wanted{task->desired_state, task->spec_version.value_or(0)};
        // An existing entry is left as it is by try_emplace, so the old pair can be compared. With
        // version 3 handed and version 4 stored, `added` is false but the pairs differ, and the
        // task is applied again; with equal pairs it is skipped.
        auto [it, added] = handed.try_emplace(task->id.str(), wanted);
        if (added || it->second != wanted) {
          it->second = wanted;
          changed.push_back(*task);
        }
      }
      // Takes the ids that were handed over but are no longer present. That covers a task now
      // assigned to another node too, since `present` holds only this node's.
      for (auto it = handed.begin(); it != handed.end();) {
        if (present.contains(it->first)) {
          ++it;
          continue;
        }
        gone.push_back(core::Id::checked(it->first));
        it = handed.erase(it);
      }
    }
    // Removals are awaited before any apply of the same round, one after another. The entry has
    // already left `handed`, so a remove that fails is not tried again.
    for (auto& id : gone) {
      try {
        co_await worker->remove(id);
      } catch (const std::exception& e) {
        VORN_WARN(kBridgeTarget)
            .field("task_id", id.str())
            .field("error", e.what())
            .message("remove failed");
      }
    }
    for (auto& task : changed) {
      // Kept apart because the task is moved into the call and can no longer be asked for its id
      // in the handler.
      const std::string id = task.id.str();
      try {
        // The pair was recorded before this call, so a failed apply is repeated only when the
        // desired state or the spec version changes again.
        co_await worker->apply(std::move(task));
      } catch (const std::exception& e) {
        VORN_WARN(kBridgeTarget)
            .field("task_id", id)
            .field("error", e.what())
            .message("apply failed");
      }
    }
    // Cancellation is looked at only here; a round already under way finishes its removes and
    // applies first.
    auto woke = co_await select(on_cancelled(stop), on_recv(watcher));
    if (woke.index() == 0) co_return;
    const auto& item = std::get<1>(woke);
    // Only a closed watcher ends the loop. After another receive error the next round reads the
    // full store anyway, so it does not depend on the events that were lost.
    if (!item && item.error().is_closed()) co_return;
  }
}

}  // namespace

// Built anew at each call, so a caller may change its copy without touching the one another caller
// got.
image::PulledImage busybox_image() {
  image::PulledImage image{{}, image::Digest::of_empty(), {}, {}, {}, std::nullopt};
  image.reference = "docker.io/library/busybox:latest";
  image.config.cmd = {"sh"};
  image.platform = image::Platform::make("linux", "amd64");
  image.layers.push_back(
      image::LayerDescriptor{image::Digest::from_str("sha256:" + std::string(64, 'b')),
                             image::Digest::from_str("sha256:" + std::string(64, 'a')),
                             "application/vnd.oci.image.layer.v1.tar+gzip", 10});
  return image;
}

FixtureRootfs::FixtureRootfs(std::shared_ptr<const storage::Zfs> zfs,
                             std::shared_ptr<const runtime::Jails> jails, std::string parent,
                             fs::path rootfs_script)
    : zfs_(std::move(zfs)),
      jails_(std::move(jails)),
      parent_(std::move(parent)),
      rootfs_script_(std::move(rootfs_script)) {}

// Can be repeated for the same task: an existing dataset is reused, and the script runs only while
// its last file is missing. With parent `zroot/vorn/containers` and task `t1` the dataset is
// `zroot/vorn/containers/t1`. The chain id is ignored, as every root has the same content.
asio::awaitable<fs::path> FixtureRootfs::create(std::string task_id, storage::ChainId) const {
  const std::string dataset = parent_ + "/" + task_id;
  try {
    if (!co_await zfs_->dataset_exists(dataset)) co_await zfs_->create(dataset);
    const fs::path mountpoint = co_await zfs_->mountpoint_of(dataset);
    // The script writes sbin/ldconfig last: a file system another call is still laying out
    // (busybox copied, its applet links not yet made) is laid out again here, not taken as is.
    if (!fs::exists(mountpoint / "sbin" / "ldconfig")) {
      std::vector<std::string> args(1, mountpoint.string());
      const auto laid = co_await SystemRunner().run(CommandSpec(rootfs_script_.string(), args));
      if (!laid.success()) {
        // This is not a ZfsError, so it passes the handler below unchanged. The dataset stays, and
        // a later create finds it without the marker and lays it out again.
        throw std::runtime_error("laying the busybox fixture failed: " + laid.err);
      }
    }
    co_return mountpoint;
  } catch (const storage::ZfsError& e) {
    throw storage::ContainerFsError::zfs(e);
  }
}

// A dataset that does not exist counts as destroyed, so a repeated call succeeds.
asio::awaitable<void> FixtureRootfs::destroy(std::string task_id) const {
  const std::string dataset = parent_ + "/" + task_id;
  try {
    if (!co_await zfs_->dataset_exists(dataset)) co_return;
    // The jail's name is compared with the task id before zfs is asked to destroy anything. A
    // match is reported in the form of a failed zfs command, so that callers meet the same kind of
    // error as for a busy dataset.
    for (const auto& [name, state] : co_await jails_->list()) {
      if (name != task_id) continue;
      const std::string mountpoint = co_await zfs_->mountpoint_of(dataset);
      throw storage::ContainerFsError::zfs(storage::ZfsError::command_failed(
          zfs_->program() + " destroy -r " + dataset, 1,
          "cannot unmount '" + mountpoint + "': pool or dataset is busy\n"));
    }
    co_await zfs_->destroy(dataset, true);
  } catch (const storage::ZfsError& e) {
    throw storage::ContainerFsError::zfs(e);
  }
}

RealAgent::RealAgent(std::shared_ptr<runtime::Runtime> runtime, fs::path rootfs_script)
    : runtime_(std::move(runtime)), rootfs_script_(std::move(rootfs_script)) {}

// The members are still alive in the destructor's body, so `rt_` can run the shutdown to its end
// before it goes itself. There is no worker if the installer never ran. Exceptions are caught
// because one leaving a destructor would end the program.
RealAgent::~RealAgent() {
  if (!agent_.worker) return;
  try {
    run_on(rt_, agent_.worker->shutdown());
  } catch (const std::exception& e) {
    VORN_WARN(kBridgeTarget).field("error", e.what()).message("worker shutdown failed");
  }
}

// Nothing is made until the returned function is called. It captures `this`, so the RealAgent must
// still exist then, and it blocks its caller while the parent datasets are made.
PartsInstaller RealAgent::parts() {
  return [this](node::NodeRuntime& node) {
    auto zfs = std::make_shared<const storage::Zfs>(storage::Zfs::system());
    auto jails = std::make_shared<const runtime::Jails>(runtime::Jails::system());
    // The containers' parent datasets, as the daemon's start-up makes them.
    run_on(rt_, [](std::shared_ptr<const storage::Zfs> z) -> asio::awaitable<void> {
      // One at a time: the parent first.
      if (!co_await z->dataset_exists("zroot/vorn")) co_await z->create("zroot/vorn");
      if (!co_await z->dataset_exists(kRealAgentContainers))
        co_await z->create(kRealAgentContainers);
    }(zfs));
    // The same parent is given to FixtureRootfs below, so the node and the root file systems agree
    // on where a task's dataset lies. The node's fields are set before `assemble_agent` receives
    // it.
    node.datasets.containers = kRealAgentContainers;
    node.linux_emulation = true;
    agent::AgentStores stores;
    // The database the runtime's records read: it holds only the directory.
    stores.task_db = std::make_shared<agent::TaskDb>(agent::TaskDb::open(node.state_dir));
    stores.images = std::make_shared<BusyboxImages>();
    // Shares its call log with the network double, which keeps the order between overlay and
    // network calls visible to a test.
    stores.layers = std::make_shared<agent::testing::MemoryLayers>(calls);
    stores.container_fs =
        std::make_shared<FixtureRootfs>(zfs, jails, kRealAgentContainers, rootfs_script_);
    stores.zfs = zfs;
    stores.network = network;
    stores.runtime = runtime_;
    stores.jails = jails;
    stores.rctl = std::make_shared<agent::Rctl>(
        counted_system_runner(), platform::tool_path("/usr/bin/rctl"), node.racct_enabled);
    stores.io = rt_.executor();
    agent_ = agent::assemble_agent(node, std::move(stores));
    // The node shares these objects with `agent_`, so the worker it sees is the one `bridge()`
    // feeds.
    node.executor = agent_.executor;
    node.health = agent_.executor->health();
    node.worker = agent_.worker;
  };
}

// Does nothing before the agent is assembled. It replaces the writer that `bridge()` installed,
// but does not end the loop, which holds a store handle of its own and needs its token cancelled.
void RealAgent::detach_store() {
  if (agent_.reporter) agent_.reporter->install(nullptr);
}

// The installer must have run, as the reporter and the worker are used without a check. The writer
// is installed before the loop is spawned, so statuses reported during the worker's start-up
// already have somewhere to go. The strand keeps the loop's steps from overlapping on the
// runtime's two threads.
JoinHandle<void> RealAgent::bridge(cluster::ClusterStore store, core::Id node,
                                   CancellationToken stop) {
  agent_.reporter->install(std::make_shared<StoreStatusWriter>(store));
  return spawn<void>(
      asio::make_strand(rt_.executor()),
      bridge_loop(std::move(store), std::move(node), agent_.worker, std::move(stop)));
}

}  // namespace vorn::backend::testing
