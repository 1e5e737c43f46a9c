// The node-wide context every task controller shares: where bundles, health files and logs lie,
// how container datasets are named, which image platforms this host runs, and the handles of the
// stores and tools a controller uses. Built once by the daemon; nothing in it changes afterwards
// except what its shared stores and registries change themselves.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "vorn-agent/controller/controller_error.hpp"
#include "vorn-agent/deps.hpp"
#include "vorn-agent/health/health.hpp"
#include "vorn-agent/rctl.hpp"
#include "vorn-agent/seams.hpp"
#include "vorn-agent/streams/log_watch.hpp"
#include "vorn-base/async/clock.hpp"
#include "vorn-base/async/permits.hpp"
#include "vorn-image/error.hpp"
#include "vorn-node/agent.hpp"
#include "vorn-node/node_runtime.hpp"
#include "vorn-node/storage.hpp"
#include "vorn-runtime/jails.hpp"
#include "vorn-runtime/runtime.hpp"
#include "vorn-storage/zfs.hpp"

namespace vorn::agent {

// The node's bound on task teardowns run at once. A teardown runs the host's tools one after
// another (ifconfig, rctl, ocijail, zfs), each waiting on the host's own locks, so more at once
// only queue there while each holds a process and its memory; a service of 500 replicas removed
// at once would otherwise start 500 of each.
inline constexpr std::size_t kTeardownsAtOnce = 16;

// What the executor is built from: every store and tool is required (Executor::create refuses
// an empty one); only the overlay may be gone.
struct ExecutorParts {
  std::filesystem::path root;  // the daemon's state directory
  node::Datasets datasets;
  std::shared_ptr<const image::ImageSeam> images;
  std::shared_ptr<const LayerSeam> layers;
  std::shared_ptr<const ContainerFsSeam> container_fs;
  // Asked whether a task's root file system dataset exists, and where it is mounted.
  std::shared_ptr<const storage::Zfs> zfs;
  std::shared_ptr<const node::VolumeStore> volumes;
  // The container lifecycle; health probes run through it too.
  std::shared_ptr<runtime::Runtime> runtime;
  std::shared_ptr<const runtime::Jails> jails;
  std::shared_ptr<const Rctl> rctl;
  std::shared_ptr<const TaskNetwork> network;
  // Held weakly: the overlay manager owns the hooks and may go first.
  std::weak_ptr<const TaskOverlay> overlay;
  std::shared_ptr<DependencyStore> deps;
  bool linux_emulation = false;
  bool racct_enabled = false;
  // Where exit watches and probers run.
  boost::asio::any_io_executor io;
  std::shared_ptr<Clock> clock = Clock::system();
  // The node's name, as a task's {{.Node.Hostname}} reads it.
  std::string node_hostname;
};

class Executor final : public node::Executor {
 public:
  // The executor, with a new empty health registry.
  static std::shared_ptr<Executor> create(ExecutorParts parts);

  std::filesystem::path bundle_dir(const core::Id& task_id) const override;
  std::filesystem::path health_dir(const core::Id& task_id) const;
  std::filesystem::path log_dir(const core::Id& task_id) const override;
  std::string container_dataset(const core::Id& task_id) const;
  // The host's policy (freebsd/amd64, Linux images when the Linux ABI layer is there), or the
  // requested platform alone (aarch64 read as arm64, x86_64 as amd64).
  image::PlatformPolicy platform_policy(
      const std::optional<core::Platform>& requested) const override;

  const ExecutorParts& parts() const noexcept { return parts_; }
  const std::shared_ptr<HealthRegistry>& health() const noexcept { return health_; }
  // The node's one watch of its running containers' log files (its loop runs on `io`).
  LogWatcher& log_watcher() const noexcept { return *log_watcher_; }
  // The node's bound on task teardowns: every controller's teardown holds one of its permits,
  // waiting in turn for the first one given back.
  Permits& teardowns() const noexcept { return *teardowns_; }

 private:
  explicit Executor(ExecutorParts parts)
      : parts_(std::move(parts)),
        health_(std::make_shared<HealthRegistry>()),
        log_watcher_(std::make_unique<LogWatcher>(parts_.io)),
        teardowns_(std::make_unique<Permits>(kTeardownsAtOnce)) {}
  ExecutorParts parts_;
  std::shared_ptr<HealthRegistry> health_;
  std::unique_ptr<LogWatcher> log_watcher_;
  std::unique_ptr<Permits> teardowns_;
};

// The resolver file: "nameserver X" lines, one "search A B" line, "options O" lines.
std::string render_resolv_conf(const core::DnsConfig& config);
// The hosts file of a task's root: localhost, its own names at `address` (when it has one) and
// the lines of its spec's hosts.
std::string hosts_file(const core::Task& task, const core::Ipv4Addr& address);
// The other end of an epair(4) pair: "...a" <-> "...b"; none for any other name.
std::optional<std::string> epair_peer(std::string_view name);
// The controller's reading of an image store failure: a missing manifest, a transient registry
// failure (Retryable) or the plain error.
ControllerError image_error(const image::ImageError& error);
// A root file system destroy that failed because the dataset is still busy.
bool is_unmount_busy(const std::exception& error);
// The signal a container is asked to stop with (15 for anything unusable).
int stop_signal_of(const std::optional<std::string>& text);

}  // namespace vorn::agent
