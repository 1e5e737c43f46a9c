// Doubles of the controller's neighbours for tests: a container runtime that keeps its containers
// in memory (a created container's process is a real `sleep`, so exit watches work), an image
// source, layer and root file-system stores, a zfs and a jls that answer from what the test set,
// a network manager, an overlay and a volume store that record their calls. Every double records
// its calls in order in one shared log; fill_with_doubles gives an executor's parts a double for
// each the test does not set itself.
#pragma once

#include <fmt/format.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "vorn-agent/executor.hpp"
#include "vorn-agent/seams.hpp"
#include "vorn-base/process/runner.hpp"
#include "vorn-runtime/runtime.hpp"
#include "vorn-storage/container_fs.hpp"

extern char** environ;

namespace vorn::agent::testing {

class CallLog {
 public:
  void add(std::string call) {
    std::lock_guard lock(mutex_);
    calls_.push_back(std::move(call));
  }
  std::vector<std::string> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  bool has(std::string_view prefix) const {
    for (const auto& call : calls()) {
      if (call.starts_with(prefix)) return true;
    }
    return false;
  }
  void clear() {
    std::lock_guard lock(mutex_);
    calls_.clear();
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> calls_;
};

class MemoryRuntime final : public runtime::Runtime {
 public:
  explicit MemoryRuntime(std::shared_ptr<CallLog> log) : log_(std::move(log)) {}
  ~MemoryRuntime() override {
    for (const pid_t pid : spawned_) ::kill(pid, SIGKILL);
  }

  // Containers ocijail knows, by id.
  std::map<std::string, runtime::RuntimeState> containers;
  // An error for the next call of an operation ("create", "start", "kill", "delete", "state").
  std::map<std::string, runtime::RuntimeError> fail_next;
  // create finds a container made by an abandoned earlier create, which it leaves created.
  bool create_finds_existing = false;

  boost::asio::awaitable<std::int32_t> create(std::string id, std::filesystem::path bundle,
                                              runtime::BundleSpec spec,
                                              std::optional<std::filesystem::path>,
                                              runtime::CreateStdio) override {
    log_->add("create " + id);
    take_failure("create");
    const std::int32_t pid = spawn_sleeper();
    if (create_finds_existing) {
      create_finds_existing = false;
      containers[id] = state_of(id, runtime::RuntimeStatus::Created, pid);
      throw runtime::RuntimeError(runtime::OcijailError::already_exists(id, "ocijail create"));
    }
    last_spec = std::move(spec);
    last_bundle = std::move(bundle);
    containers[id] = state_of(id, runtime::RuntimeStatus::Created, pid);
    co_return pid;
  }
  boost::asio::awaitable<void> start(std::string id) override {
    log_->add("start " + id);
    take_failure("start");
    known(id).status = runtime::RuntimeStatus::Running;
    co_return;
  }
  boost::asio::awaitable<void> kill(std::string id, std::int32_t signal) override {
    log_->add("kill " + id + " " + std::to_string(signal));
    take_failure("kill");
    const auto& state = known(id);
    if (state.pid) ::kill(*state.pid, signal);
    co_return;
  }
  boost::asio::awaitable<runtime::DeleteReport> delete_jail(std::string id,
                                                            std::filesystem::path rootfs,
                                                            bool force) override {
    log_->add("delete " + id + " " + rootfs.string() + (force ? " force" : ""));
    take_failure("delete");
    const auto& state = known(id);
    if (state.pid) ::kill(*state.pid, SIGKILL);
    containers.erase(id);
    co_return runtime::DeleteReport{leaked};
  }
  boost::asio::awaitable<runtime::RuntimeState> state(std::string id) override {
    log_->add("state " + id);
    take_failure("state");
    co_return known(id);
  }
  boost::asio::awaitable<std::optional<int>> exec(std::string id, runtime::ProcessSpec,
                                                  runtime::CreateStdio) override {
    log_->add("exec " + id);
    co_return 0;
  }
  // A probe process: a fresh sleeper the caller waits on and kills.
  boost::asio::awaitable<std::int32_t> exec_detached(std::string id, runtime::ProcessSpec,
                                                     std::filesystem::path,
                                                     runtime::CreateStdio) override {
    log_->add("exec-detached " + id);
    co_return spawn_sleeper();
  }
  boost::asio::awaitable<std::vector<runtime::RuntimeState>> reconcile_list() override {
    std::vector<runtime::RuntimeState> out;
    for (const auto& [id, state] : containers) out.push_back(state);
    co_return out;
  }

  // A container in `status` whose process is a fresh sleeper (none for a stopped one).
  runtime::RuntimeState add(const std::string& id, runtime::RuntimeStatus status) {
    std::optional<std::int32_t> pid;
    if (status != runtime::RuntimeStatus::Stopped) pid = spawn_sleeper();
    auto state = state_of(id, status, pid);
    if (status == runtime::RuntimeStatus::Stopped) state.pid = 1;  // dead or reused by now
    containers[id] = state;
    return state;
  }

  std::optional<runtime::BundleSpec> last_spec;
  std::filesystem::path last_bundle;
  std::vector<std::filesystem::path> leaked;

 private:
  static runtime::RuntimeState state_of(const std::string& id, runtime::RuntimeStatus status,
                                        std::optional<std::int32_t> pid) {
    runtime::RuntimeState state;
    state.id = id;
    state.status = status;
    state.pid = pid;
    state.annotations[std::string(runtime::kJidAnnotation)] = "7";
    return state;
  }
  runtime::RuntimeState& known(const std::string& id) {
    auto it = containers.find(id);
    if (it == containers.end()) {
      throw runtime::RuntimeError(runtime::OcijailError::not_found(id, "ocijail state " + id));
    }
    return it->second;
  }
  void take_failure(const std::string& op) {
    auto it = fail_next.find(op);
    if (it == fail_next.end()) return;
    auto error = it->second;
    fail_next.erase(it);
    throw error;
  }
  std::int32_t spawn_sleeper() {
    pid_t pid = 0;
    char sleep_path[] = "/bin/sleep";
    char seconds[] = "1000";
    char* argv[] = {sleep_path, seconds, nullptr};
    if (::posix_spawn(&pid, sleep_path, nullptr, nullptr, argv, environ) != 0) return -1;
    spawned_.push_back(pid);
    return pid;
  }

  std::shared_ptr<CallLog> log_;
  std::vector<pid_t> spawned_;
};

// The image store as a task controller reaches it (resolve, pull, blob paths); the engine's half
// of the seam (listing, tagging, pruning) is not offered by these doubles: those calls fail.
class ControllerImages : public image::ImageSeam {
 public:
  boost::asio::awaitable<std::vector<image::PulledImage>> list() const override {
    throw not_offered("list");
  }
  boost::asio::awaitable<std::shared_ptr<const std::vector<image::PulledImage>>> listing()
      const override {
    throw not_offered("listing");
  }
  boost::asio::awaitable<void> tag(image::ImageReference, image::ImageReference) const override {
    throw not_offered("tag");
  }
  boost::asio::awaitable<bool> remove(std::string) const override { throw not_offered("remove"); }
  std::uint64_t pulls_in_flight() const override { return 0; }
  image::ContentHold try_hold_content() const override { return nullptr; }
  boost::asio::awaitable<image::ContentAudit> audit_content() const override {
    throw not_offered("audit_content");
  }
  boost::asio::awaitable<void> remove_content(image::ContentFile) const override {
    throw not_offered("remove_content");
  }

 private:
  static image::ImageError not_offered(std::string_view call) {
    return image::ImageError(
        image::StoreCorrupt{fmt::format("{} is not offered by a task controller's double", call)});
  }
};

// Holds `stored` (for every reference) and pulls `pulled`, or fails the pull with `pull_error`.
class MemoryImages final : public ControllerImages {
 public:
  explicit MemoryImages(std::shared_ptr<CallLog> log) : log_(std::move(log)) {}
  std::optional<image::PulledImage> stored;
  std::optional<image::PulledImage> pulled;
  std::optional<image::ImageError> pull_error;

  boost::asio::awaitable<std::optional<image::PulledImage>> resolve(
      image::ImageReference reference) const override {
    log_->add("image resolve " + reference.canonical());
    co_return stored;
  }
  boost::asio::awaitable<image::PulledImage> pull_with_progress(
      image::ImageReference reference, std::optional<image::RegistryAuth>,
      image::PlatformPolicy policy, std::optional<image::ProgressSender>) const override {
    const image::Platform wanted =
        policy.requested.value_or(image::Platform::make(policy.os, policy.architecture));
    log_->add("image pull " + reference.canonical() + " " + wanted.display());
    if (pull_error) throw *pull_error;
    co_return *pulled;
  }
  std::filesystem::path blob_path(const image::Digest& digest) const override {
    return std::filesystem::path("/blobs") / std::string(digest.hex());
  }

 private:
  std::shared_ptr<CallLog> log_;
};

class MemoryLayers final : public LayerSeam {
 public:
  explicit MemoryLayers(std::shared_ptr<CallLog> log) : log_(std::move(log)) {}
  boost::asio::awaitable<storage::ChainId> apply_image(
      std::vector<storage::LayerSource> layers) const override {
    log_->add("layers " + std::to_string(layers.size()));
    std::optional<storage::ChainId> chain;
    for (const auto& layer : layers) chain = *storage::chain_id(chain, layer.diff_id);
    if (!chain) throw storage::LayerStoreError::empty_image();
    co_return *chain;
  }

 private:
  std::shared_ptr<CallLog> log_;
};

// zfs answering `list` and `get mountpoint` from `datasets` (name -> mountpoint).
class MemoryZfsRunner final : public CommandRunner {
 public:
  std::map<std::string, std::string> datasets;
  mutable std::mutex mutex;

  CommandOutput run_sync(const CommandSpec& spec) override {
    std::lock_guard lock(mutex);
    const std::string& name = spec.args.back();
    const bool known = datasets.contains(name);
    CommandOutput out;
    if (!known) {
      out.exit_code = 1;
      out.err = "cannot open '" + name + "': dataset does not exist\n";
      return out;
    }
    out.exit_code = 0;
    out.out = spec.args.front() == "get" ? datasets.at(name) + "\n" : name + "\n";
    return out;
  }
  boost::asio::awaitable<CommandOutput> run(CommandSpec spec) override { co_return run_sync(spec); }
};

// Root file systems as directories under `root`, registered with the zfs double.
class MemoryContainerFs final : public ContainerFsSeam {
 public:
  MemoryContainerFs(std::shared_ptr<CallLog> log, std::shared_ptr<MemoryZfsRunner> zfs,
                    std::string parent, std::filesystem::path root)
      : log_(std::move(log)),
        zfs_(std::move(zfs)),
        parent_(std::move(parent)),
        root_(std::move(root)) {}
  // Answers the next destroy calls with these errors, in order, before destroying.
  mutable std::deque<storage::ContainerFsError> destroy_errors;
  // Decides each destroy: an error to answer, or none to destroy (after destroy_errors).
  std::function<std::optional<storage::ContainerFsError>()> destroy_gate;

  boost::asio::awaitable<std::filesystem::path> create(std::string task_id,
                                                       storage::ChainId top) const override {
    log_->add("fs create " + task_id + " " + top.hex().substr(0, 8));
    const auto mountpoint = root_ / task_id;
    std::filesystem::create_directories(mountpoint);
    std::lock_guard lock(zfs_->mutex);
    zfs_->datasets[parent_ + "/" + task_id] = mountpoint.string();
    co_return mountpoint;
  }
  boost::asio::awaitable<void> destroy(std::string task_id) const override {
    log_->add("fs destroy " + task_id);
    if (!destroy_errors.empty()) {
      auto error = destroy_errors.front();
      destroy_errors.pop_front();
      throw error;
    }
    if (destroy_gate) {
      if (auto error = destroy_gate()) throw *error;
    }
    std::lock_guard lock(zfs_->mutex);
    zfs_->datasets.erase(parent_ + "/" + task_id);
    co_return;
  }

 private:
  std::shared_ptr<CallLog> log_;
  std::shared_ptr<MemoryZfsRunner> zfs_;
  std::string parent_;
  std::filesystem::path root_;
};

// jls answering with `listing()`'s text.
class ScriptedJls final : public CommandRunner {
 public:
  std::function<std::string()> listing = [] { return std::string("name dying\n"); };
  CommandOutput run_sync(const CommandSpec&) override {
    CommandOutput out;
    out.exit_code = 0;
    out.out = listing();
    return out;
  }
  boost::asio::awaitable<CommandOutput> run(CommandSpec spec) override { co_return run_sync(spec); }
};

class RecordingNetwork final : public TaskNetwork {
 public:
  explicit RecordingNetwork(std::shared_ptr<CallLog> log) : log_(std::move(log)) {}
  std::vector<OwnedIface> owned;
  TaskAttachment attachment{"epair3a", "epair3b", core::Ipv4Addr{{10, 88, 0, 5}}};
  // An error for the next call of an operation ("unpublish", "attach", "publish", "detach").
  mutable std::map<std::string, NetError> fail_next;

  boost::asio::awaitable<std::vector<OwnedIface>> list_owned() const override {
    log_->add("net list_owned");
    co_return owned;
  }
  boost::asio::awaitable<TaskAttachment> attach_task(std::string task_id, std::string jail,
                                                     bool isolated) const override {
    log_->add("net attach " + task_id + " " + jail + (isolated ? " isolated" : ""));
    take("attach");
    co_return attachment;
  }
  boost::asio::awaitable<void> detach_task(std::string task_id, std::string host_iface,
                                           core::Ipv4Addr address) const override {
    log_->add("net detach " + task_id + " " + host_iface + " " + address_text(address));
    take("detach");
    co_return;
  }
  boost::asio::awaitable<void> publish_ports(std::string task_id,
                                             std::vector<net::PortPublish> ports) const override {
    log_->add("net publish " + task_id + " " + std::to_string(ports.size()));
    take("publish");
    co_return;
  }
  boost::asio::awaitable<void> unpublish_ports(std::string task_id) const override {
    log_->add("net unpublish " + task_id);
    take("unpublish");
    co_return;
  }

 private:
  static std::string address_text(core::Ipv4Addr a) {
    return std::to_string(a.octets[0]) + "." + std::to_string(a.octets[1]) + "." +
           std::to_string(a.octets[2]) + "." + std::to_string(a.octets[3]);
  }
  void take(const std::string& op) const {
    auto it = fail_next.find(op);
    if (it == fail_next.end()) return;
    auto error = it->second;
    fail_next.erase(it);
    throw error;
  }
  std::shared_ptr<CallLog> log_;
};

class RecordingOverlay final : public TaskOverlay {
 public:
  explicit RecordingOverlay(std::shared_ptr<CallLog> log) : log_(std::move(log)) {}
  std::optional<std::string> resolv;
  boost::asio::awaitable<std::optional<std::string>> resolv_conf(
      const core::Task& task) const override {
    log_->add("overlay resolv " + task.id.str());
    co_return resolv;
  }
  boost::asio::awaitable<void> attach(const core::Task& task, std::string) const override {
    log_->add("overlay attach " + task.id.str());
    co_return;
  }
  boost::asio::awaitable<void> detach(std::string task_id) const override {
    log_->add("overlay detach " + task_id);
    co_return;
  }

 private:
  std::shared_ptr<CallLog> log_;
};

// Volumes as paths under /vol that nothing creates: the store lists what `ensure` made, and a
// removal is logged ("volume-rm NAME") and forgets it.
class MemoryVolumes final : public node::VolumeStore {
 public:
  explicit MemoryVolumes(std::shared_ptr<CallLog> log) : log_(std::move(log)) {}
  boost::asio::awaitable<std::filesystem::path> ensure(std::string name,
                                                       node::VolumeLabels labels) const override {
    log_->add("volume " + name);
    const auto path = std::filesystem::path("/vol") / name;
    std::lock_guard lock(state_->mutex);
    state_->volumes.insert_or_assign(name, node::VolumeEntry{name, path, std::move(labels)});
    co_return path;
  }
  boost::asio::awaitable<std::vector<node::VolumeEntry>> list() const override {
    std::vector<node::VolumeEntry> out;
    std::lock_guard lock(state_->mutex);
    for (const auto& [name, entry] : state_->volumes) out.push_back(entry);
    co_return out;
  }
  boost::asio::awaitable<void> remove(std::string name) const override {
    log_->add("volume-rm " + name);
    std::lock_guard lock(state_->mutex);
    state_->volumes.erase(name);
    co_return;
  }
  std::string root() const override { return "tank/vorn/volumes"; }

 private:
  struct State {
    std::mutex mutex;
    std::map<std::string, node::VolumeEntry> volumes;
  };
  std::shared_ptr<CallLog> log_;
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

// A runner for a tool a test never means to run: every call fails as unexpected.
class NoRunner final : public CommandRunner {
 public:
  CommandOutput run_sync(const CommandSpec& spec) override {
    throw RunError(RunError::Kind::unexpected,
                   "unexpected command `" + render_argv(spec.program, spec.args) + "`");
  }
  boost::asio::awaitable<CommandOutput> run(CommandSpec spec) override { co_return run_sync(spec); }
};

// Gives every part of `parts` the test left empty a double recording into `log`: the root file
// systems lie under `parts.root`/rootfs, rctl runs with racct off (it runs no rule), jls lists
// no jail.
inline void fill_with_doubles(ExecutorParts& parts, const std::shared_ptr<CallLog>& log) {
  auto zfs = std::make_shared<MemoryZfsRunner>();
  if (!parts.images) parts.images = std::make_shared<MemoryImages>(log);
  if (!parts.layers) parts.layers = std::make_shared<MemoryLayers>(log);
  if (!parts.zfs) parts.zfs = std::make_shared<storage::Zfs>("/sbin/zfs", zfs);
  if (!parts.container_fs) {
    parts.container_fs = std::make_shared<MemoryContainerFs>(log, zfs, parts.datasets.containers,
                                                             parts.root / "rootfs");
  }
  if (!parts.volumes) parts.volumes = std::make_shared<MemoryVolumes>(log);
  if (!parts.runtime) parts.runtime = std::make_shared<MemoryRuntime>(log);
  if (!parts.jails) {
    parts.jails =
        std::make_shared<runtime::Jails>("/usr/sbin/jls", std::make_shared<ScriptedJls>());
  }
  if (!parts.rctl) parts.rctl = std::make_shared<Rctl>(std::make_shared<NoRunner>(), "rctl", false);
  if (!parts.network) parts.network = std::make_shared<RecordingNetwork>(log);
  if (!parts.deps) parts.deps = std::make_shared<DependencyStore>();
}

}  // namespace vorn::agent::testing
