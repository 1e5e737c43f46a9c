// Test doubles around the engine backend: the cluster's leader loops that a container's life
// needs (an orchestrator that builds a service's task, an agent that moves tasks through their
// states and writes this node's task database, a reaper that deletes removed tasks), and one
// double per node-local seam.
#pragma once

#include <atomic>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "vorn-backend/node_parts.hpp"
#include "vorn-backend/testing/harness.hpp"
#include "vorn-base/async/cancel.hpp"
#include "vorn-base/async/task_group.hpp"

namespace vorn::backend::testing {

class RealAgent;

struct DoublesOptions {
  // Builds a task for every service without one, with the desired state that the replicated
  // orchestrator gives it.
  bool orchestrator = true;
  // Moves tasks towards their desired state; a running task exits with `exit_code` when set.
  bool agent = true;
  std::optional<std::int64_t> exit_code;
  // A non-zero `exit_code` ends the task `failed`, as a real container's would (else `complete`).
  bool nonzero_exit_fails = false;
  // Tasks of this image fail before they start, as when the node cannot get the image.
  std::optional<std::string> failing_image;
  // Deletes removed tasks once they have stopped.
  bool reaper = true;
  // The node the tasks are placed on (none: the manager's own).
  std::optional<core::Id> node;
  // Drives the node's tasks with this real agent instead of the agent double: its worker is
  // given each task of the node from the store and writes the statuses it reports back.
  std::shared_ptr<RealAgent> real_agent;
};

// The orchestrator and reaper doubles around `agent`.
DoublesOptions with_real_agent(std::shared_ptr<RealAgent> agent);

// Every double; running tasks exit with `code`.
inline DoublesOptions exiting_with(std::int64_t code) {
  DoublesOptions o;
  o.exit_code = code;
  return o;
}
// The agent and the reaper only.
inline DoublesOptions without_orchestrator() {
  DoublesOptions o;
  o.orchestrator = false;
  return o;
}

// The desired state the replicated orchestrator gives a new task of `service`.
core::DesiredState initial_desired_state(const core::Service& service);

// Writes the agent's record of `task` into the task database directory, as the agent does (a
// staging file renamed over the record).
void write_task_record(const std::filesystem::path& dir, const core::Task& task);

// The leader loops and the agent, each a loop over the store's change feed, stopped with it.
class ClusterDoubles {
 public:
  ClusterDoubles(SingleManager& manager, DoublesOptions options);
  ~ClusterDoubles();
  ClusterDoubles(const ClusterDoubles&) = delete;
  ClusterDoubles& operator=(const ClusterDoubles&) = delete;

 private:
  SingleManager& manager_;
  CancellationToken stop_;
  std::vector<JoinHandle<void>> loops_;
  std::shared_ptr<RealAgent> real_agent_;
  std::optional<JoinHandle<void>> bridge_;
};

// ---- seams ----

class HealthDouble final : public HealthRegistry {
 public:
  std::optional<node::HealthReport> get(const core::Id& task_id) const override;
  std::uint64_t version() const override;
  void set(const core::Id& task_id, node::HealthReport health);

 private:
  mutable std::mutex mutex_;
  std::map<std::string, node::HealthReport> entries_;
  std::uint64_t version_ = 0;
};

class ExecutorDouble final : public Executor {
 public:
  explicit ExecutorDouble(std::filesystem::path root) : root_(std::move(root)) {}
  std::filesystem::path log_dir(const core::Id& task_id) const override;
  std::filesystem::path bundle_dir(const core::Id& task_id) const override;
  PlatformPolicy platform_policy(const std::optional<core::Platform>& requested) const override;

 private:
  std::filesystem::path root_;
};

// Images held in memory. A pull sends the scripted progress of its image, then records it; a
// closed gate holds pulls before they record; a broken store ends every pull abnormally (it
// throws something other than an image error) after its first record.
class ImageStoreDouble final : public ImageSeam {
 public:
  ImageStoreDouble();
  boost::asio::awaitable<std::vector<PulledImage>> list() const override;
  // The same object until the stored records change.
  boost::asio::awaitable<std::shared_ptr<const std::vector<PulledImage>>> listing() const override;
  boost::asio::awaitable<std::optional<PulledImage>> resolve(
      ImageReference reference) const override;
  boost::asio::awaitable<PulledImage> pull_with_progress(
      ImageReference reference, std::optional<image::RegistryAuth> auth, PlatformPolicy policy,
      std::optional<image::ProgressSender> progress) const override;
  boost::asio::awaitable<void> tag(ImageReference source, ImageReference target) const override;
  boost::asio::awaitable<bool> remove(std::string reference) const override;
  std::uint64_t pulls_in_flight() const override;
  image::ContentHold try_hold_content() const override;
  boost::asio::awaitable<image::ContentAudit> audit_content() const override;
  boost::asio::awaitable<void> remove_content(image::ContentFile file) const override;
  std::filesystem::path blob_path(const image::Digest& digest) const override;

  // The content files no record reaches: the audit answers them, deletions take them away.
  void set_content(std::vector<image::ContentFile> files);
  std::vector<image::ContentFile> content() const;
  void fail_audit(bool fail) { fail_audit_ = fail; }
  // Removing this record, or deleting the content file of this hex, fails.
  void fail_remove(std::string reference_or_hex);
  // Pulls holding their locks (and the content gate) now.
  void hold_pulls(std::uint64_t pulls) { held_pulls_ = pulls; }
  // Whether the content gate is held alone now.
  bool content_held() const { return !hold_.expired(); }

  // What the registry holds: pulls of `canonical` find this image.
  void offer(PulledImage image);
  void store(PulledImage image);
  void fail_listing(bool fail) { fail_listing_ = fail; }
  // Pulls throw std::runtime_error with `what` from now on.
  void break_pulls(std::string what);
  // Pulls wait at the gate until it opens.
  void close_gate();
  void open_gate();
  std::vector<std::string> stored() const;

 private:
  mutable std::mutex mutex_;
  std::map<std::string, PulledImage> registry_;
  mutable std::map<std::string, PulledImage> stored_;
  // What listing gives until `stored_` changes.
  mutable std::shared_ptr<const std::vector<PulledImage>> listed_;
  std::atomic<bool> fail_listing_{false};
  std::optional<std::string> broken_;
  mutable std::vector<image::ContentFile> content_;
  std::set<std::string> failing_;
  std::atomic<bool> fail_audit_{false};
  std::atomic<std::uint64_t> held_pulls_{0};
  mutable std::weak_ptr<void> hold_;
  // Cancelled: the gate is open.
  CancellationToken gate_;
};

class VolumeStoreDouble final : public VolumeStore {
 public:
  boost::asio::awaitable<std::filesystem::path> ensure(std::string name,
                                                       node::VolumeLabels labels) const override;
  boost::asio::awaitable<std::vector<VolumeEntry>> list() const override;
  boost::asio::awaitable<void> remove(std::string name) const override;
  std::string root() const override { return "zroot/vorn/volumes"; }

  void add(std::string name);
  void make_busy(std::string name);
  std::vector<std::string> names() const;

 private:
  mutable std::mutex mutex_;
  mutable std::vector<std::string> volumes_;
  mutable std::map<std::string, node::VolumeLabels> labels_;
  std::set<std::string> busy_;
};

class ZfsDouble final : public SpaceListing {
 public:
  boost::asio::awaitable<std::vector<DatasetSpace>> list_space(std::string dataset) const override;
  void set_rows(std::vector<DatasetSpace> rows);
  void fail(bool fail) { fail_ = fail; }

 private:
  mutable std::mutex mutex_;
  std::vector<DatasetSpace> rows_;
  std::atomic<bool> fail_{false};
};

class IpamDouble final : public LocalIpam {
 public:
  std::optional<core::Ipv4Addr> address_of(std::string_view network,
                                           const core::Id& task_id) const override;
  std::optional<core::Ipv4Cidr> subnet(std::string_view network) const override;

  std::map<std::string, core::Ipv4Addr> addresses;
  std::optional<core::Ipv4Cidr> bridge_subnet;
};

// An address manager whose every open answers the same addresses.
class FixedAddresses final : public node::AddressManager {
 public:
  explicit FixedAddresses(std::shared_ptr<const LocalIpam> ipam) : ipam_(std::move(ipam)) {}
  std::shared_ptr<const LocalIpam> open(const std::filesystem::path& dir,
                                        core::Ipv4Cidr pool) const override;

 private:
  std::shared_ptr<const LocalIpam> ipam_;
};

// An address manager that holds its plan in memory: `held` answers it, `open` fails.
class HeldAddresses final : public node::AddressManager {
 public:
  explicit HeldAddresses(std::shared_ptr<const LocalIpam> ipam) : ipam_(std::move(ipam)) {}
  std::shared_ptr<const LocalIpam> open(const std::filesystem::path& dir,
                                        core::Ipv4Cidr pool) const override;
  std::shared_ptr<const LocalIpam> held(const std::filesystem::path& dir,
                                        core::Ipv4Cidr pool) const override;

 private:
  std::shared_ptr<const LocalIpam> ipam_;
};

class ExecRegistryDouble final : public ExecRegistry {
 public:
  std::string create(const core::Task& task, node::ExecSpec config) const override;
  boost::asio::awaitable<node::ExecStream> start(std::string exec_id,
                                                 std::filesystem::path scratch) const override;
  node::ExecInstance inspect(std::string_view exec_id) const override;
  void forget_container(const core::Id& task_id) const override;
  std::size_t size() const;
  // The state of the task the last exec was made for, as the backend handed it over.
  std::optional<core::TaskState> last_task_state() const;

 private:
  mutable std::mutex mutex_;
  mutable std::map<std::string, node::ExecInstance> instances_;
  mutable std::optional<core::TaskState> last_task_state_;
};

// Streams nothing; a following stream asks the probe every 10 ms until it answers true.
class LogStreamerDouble final : public LogStreamer {
 public:
  AsyncStream<node::LogFrame> stream(std::filesystem::path log_dir, node::LogOptions options,
                                     FinishedProbe finished) const override;
  std::optional<std::filesystem::path> last_dir() const;

 private:
  mutable std::mutex mutex_;
  mutable std::optional<std::filesystem::path> last_dir_;
};

// A worker that drives no task: it has no task manager to finish and delivers no signal.
class IdleWorker final : public node::Worker {
 public:
  boost::asio::awaitable<void> finish_task_managers() override;
  boost::asio::awaitable<std::set<std::string>> task_ids() override;
  boost::asio::awaitable<bool> signal_task(std::string task_id, int signal) override;
};

// A layers root that holds no layer dataset; chains are named as the layer store names them.
class NoLayers final : public node::LayerDatasets {
 public:
  std::string root() const override { return "zroot/vorn/layers"; }
  boost::asio::awaitable<std::vector<node::LayerDataset>> list() const override;
  std::set<std::string> applying_now() const override { return {}; }
  boost::asio::awaitable<void> destroy(std::string chain_hex) const override;
  boost::asio::awaitable<std::vector<node::DatasetOrigin>> origins() const override;
  std::vector<std::string> chains_of(const std::vector<std::string>& diff_ids) const override;
};

// Every seam double, and what puts them into a node runtime: every part the backend reaches but
// the task database and the request group, which the runtime's owner makes.
struct SeamDoubles {
  explicit SeamDoubles(std::filesystem::path root);
  PartsInstaller parts() const;

  std::shared_ptr<HealthDouble> health = std::make_shared<HealthDouble>();
  std::shared_ptr<ExecutorDouble> executor;
  std::shared_ptr<ImageStoreDouble> images = std::make_shared<ImageStoreDouble>();
  std::shared_ptr<VolumeStoreDouble> volumes = std::make_shared<VolumeStoreDouble>();
  std::shared_ptr<ZfsDouble> zfs = std::make_shared<ZfsDouble>();
  std::shared_ptr<IpamDouble> ipam = std::make_shared<IpamDouble>();
  std::shared_ptr<ExecRegistryDouble> execs = std::make_shared<ExecRegistryDouble>();
  std::shared_ptr<LogStreamerDouble> logs = std::make_shared<LogStreamerDouble>();
  std::shared_ptr<IdleWorker> worker = std::make_shared<IdleWorker>();
  std::shared_ptr<NoLayers> layers = std::make_shared<NoLayers>();
};

// An image of `reference` with one layer per size (the n-th layer's blob and diff id are n in
// 64 hex digits).
PulledImage image_of(std::string reference, std::vector<std::uint64_t> layers = {100, 200});
// `image` with one layer of 100 bytes per diff id, bottom first.
PulledImage with_diff_ids(PulledImage image, const std::vector<std::string>& diff_ids);

}  // namespace vorn::backend::testing
