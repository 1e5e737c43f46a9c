// The per-task controller: one task's container from preparation to removal. Each operation of
// TaskController runs in its "task_step" span; their bodies live in a file each (prepare, layers,
// image, resolv, payload_files, start, health_control, limits, update, wait, shutdown, remove).
// Every step adopts what an earlier, crashed or abandoned run left instead of failing on it.
#pragma once

#include <array>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "vorn-agent/controller/controller_error.hpp"
#include "vorn-agent/controller/exit_watch.hpp"
#include "vorn-agent/executor.hpp"
#include "vorn-agent/health/health.hpp"
#include "vorn-agent/health/prober.hpp"
#include "vorn-agent/streams/log_watch.hpp"
#include "vorn-agent/worker/task_controller.hpp"
#include "vorn-base/async/task_group.hpp"
#include "vorn-base/log/log.hpp"
#include "vorn-core/secret.hpp"
#include "vorn-core/task.hpp"
#include "vorn-runtime/runtime_state.hpp"

namespace vorn::agent {

inline constexpr std::string_view kControllerTarget = "vorn_agent::controller";

struct ResolvedDependencies {
  std::vector<std::shared_ptr<const core::Secret>> secrets;
  std::vector<std::shared_ptr<const core::Config>> configs;
};

struct HostPorts {
  std::vector<net::PortPublish> publishes;
  std::vector<core::PortConfig> ports;
};

// What adoption found of the task's container.
enum class Adoption { None, Created, Running, Stopped };

class Controller final : public TaskController {
 public:
  Controller(std::shared_ptr<const Executor> executor, core::Task task);
  ~Controller() override;

  // TaskController: each runs its body inside the step span.
  boost::asio::awaitable<void> prepare() override;
  boost::asio::awaitable<void> start() override;
  boost::asio::awaitable<ExitOutcome> wait() override;
  boost::asio::awaitable<void> shutdown() override;
  boost::asio::awaitable<void> remove() override;
  boost::asio::awaitable<void> teardown() override;
  std::optional<std::string> limits_note() const override { return limits_note_; }
  std::optional<ExitOutcome> exit_outcome() const override { return exit_outcome_; }

  // Preparation: image, layers, resolver file, mounts, bundle, payloads, logs, jail, limits. A
  // container ocijail already knows is adopted instead; a create that finds one (an abandoned
  // earlier create ran on) goes back to adoption once.
  boost::asio::awaitable<void> prepare_inner();
  boost::asio::awaitable<Adoption> adopt_created();
  boost::asio::awaitable<VolumeMap> ensure_mount_sources();
  // Opens (creating, never truncating) `path` for appending. Throws ControllerError Io.
  UniqueFd open_log_sink(const std::filesystem::path& path) const;
  boost::asio::awaitable<image::PulledImage> resolve_image();
  // The root file system's mountpoint once every layer is applied.
  boost::asio::awaitable<std::filesystem::path> apply_layers(const image::PulledImage& image);
  boost::asio::awaitable<std::filesystem::path> ensure_container_fs(const storage::ChainId& top);
  // Never fails: every problem is a WARN and the container keeps its image's file.
  boost::asio::awaitable<void> write_resolv_conf(std::filesystem::path rootfs);
  boost::asio::awaitable<std::optional<std::string>> overlay_resolv_conf();
  // etc/hosts of the root: localhost, the container's own names at `address`, the spec's hosts.
  boost::asio::awaitable<void> write_hosts(core::Ipv4Addr address);
  // Writes etc/`name` of `rootfs`; a failure is a WARN (the container runs without it).
  boost::asio::awaitable<void> write_etc(std::filesystem::path rootfs, std::string name,
                                         std::string content, const char* what);
  boost::asio::awaitable<void> write_payload_files(std::filesystem::path root,
                                                   std::vector<PayloadFile> files,
                                                   std::vector<std::vector<std::uint8_t>> data);
  boost::asio::awaitable<void> rematerialize_dependencies();

  // Start: network, ports, overlay, ocijail start, the second state read, the first verdict.
  boost::asio::awaitable<void> start_inner();
  boost::asio::awaitable<void> discard_stale_attachment();
  boost::asio::awaitable<void> start_container();
  boost::asio::awaitable<void> await_first_healthy();

  // Removal: every clean-up step runs; the first failure is the answer.
  boost::asio::awaitable<void> remove_inner();
  // The part of the removal that an ended task needs at once, with the same answer; once it
  // succeeded, the removal skips it.
  boost::asio::awaitable<void> teardown_inner();

  // The INFO span "task_step" of one operation.
  logging::Span span(std::string_view step) const;
  std::optional<TaskHealth> health() const;
  std::optional<core::ContainerStatus> container_status() const override;
  std::vector<core::PortConfig> port_status() const override { return ports_; }
  // Adopts a running container: records `pid` and watches it (an older watch is released).
  void reattach_running(std::int32_t pid);
  // Records the state ocijail reported: the jail id, and the pid, watched unless a watch is
  // already armed. A stopped container's pid is dead or reused and is not watched: without a
  // watch it gets the outcome that its exit status could not be harvested.
  void record_state(const runtime::RuntimeState& state);
  int stop_signal() const;
  HostPorts host_ports(core::Ipv4Addr address) const;
  // None when the task has no health check, or one of an unknown kind (logged).
  std::optional<ProbeSettings> probe_settings() const;
  // Throws ControllerError DependencyNotDelivered for the first one not in the store.
  ResolvedDependencies resolved_dependencies() const;
  // The exit outcome once the watch holds it; none without a watch or when `bound` passes first.
  boost::asio::awaitable<std::optional<ExitOutcome>> await_exit(Clock::duration bound) const;

  // Stores the newer task; a change of resources marks the live jail for a resize.
  void update(core::Task task) override;
  // The stored task's limits through rctl; a skip is kept as the limits note.
  boost::asio::awaitable<void> apply_limits();
  // Replaces the jail's rules when an update changed the resources. The mark is cleared once the
  // resize ended, by success or error: a resize abandoned part-way (its wait step cut by a
  // command) is tried again by the next wait, so the jail is not left without its rules.
  boost::asio::awaitable<void> reapply_limits_if_resized();
  // Starts the task's prober once (none without usable settings). Throws ControllerError Health.
  boost::asio::awaitable<void> ensure_prober();
  boost::asio::awaitable<void> stop_prober();
  // Stops the unhealthy container and answers the error that reports it.
  boost::asio::awaitable<ControllerError> fail_unhealthy();
  // Delivers `signal` to the jail's init; a jail ocijail does not know counts as gone.
  boost::asio::awaitable<void> signal(std::int32_t signal);
  // Stop signal, grace period, SIGKILL, then ports withdrawn and overlay detached. Run again
  // after a command cut it short, it goes on with the stop under way.
  boost::asio::awaitable<void> shutdown_inner();
  boost::asio::awaitable<void> detach_overlay();
  // Waits, while the container runs, for its exit or the prober's condemnation.
  boost::asio::awaitable<ExitOutcome> wait_inner();
  // The log time index, made on first use.
  const std::shared_ptr<LogTimeIndex>& log_time_index();
  // Has the node's log watch mark the container's output, from now until its wait saw the end
  // (or the task's teardown).
  boost::asio::awaitable<void> watch_logs();

  bool resize_pending() const noexcept { return resize_pending_; }
  const std::optional<std::filesystem::path>& rootfs() const noexcept { return rootfs_; }
  const std::optional<TaskAttachment>& attachment() const noexcept { return attachment_; }
  const std::vector<net::PortPublish>& published() const noexcept { return published_; }
  const std::optional<std::int32_t>& jail_id() const noexcept { return jail_id_; }
  bool has_prober() const noexcept { return prober_ != nullptr; }
  // A standalone container (its one-task service carries the autostart label): its health is
  // reported, never acted on, as its users expect of a container.
  bool health_reported_only() const;

  const core::Task& task() const noexcept { return task_; }
  const core::Id& task_id() const noexcept { return task_id_; }
  const Executor& executor() const noexcept { return *executor_; }
  const std::optional<std::int32_t>& pid() const noexcept { return pid_; }
  const std::optional<ExitWatch>& exit_watch() const noexcept { return exit_watch_; }

 private:
  // ocijail's state of the container. Throws ControllerError Runtime; with `unknown_is_none` a
  // container ocijail does not know is none.
  boost::asio::awaitable<std::optional<runtime::RuntimeState>> query_state(
      bool unknown_is_none) const;
  static std::uint64_t secret_bytes(const ResolvedDependencies& deps);
  static std::vector<std::vector<std::uint8_t>> secret_data(const ResolvedDependencies& deps);
  static std::vector<std::vector<std::uint8_t>> config_data(const ResolvedDependencies& deps);
  // Jail deletion and root file system destruction, steps of the removal.
  // Destroys the task's epair and gives its address back; an epair this controller does not
  // know of is looked for among the owned interfaces only with `look_for_epair`.
  boost::asio::awaitable<void> detach_network(bool look_for_epair);
  boost::asio::awaitable<void> delete_jail();
  boost::asio::awaitable<void> destroy_rootfs();
  boost::asio::awaitable<void> remove_dir(std::filesystem::path dir) const;
  // The task of a container created to go once it has ended (`run --rm`) takes the anonymous
  // volumes it names; one that cannot go (another container mounts it) stays, with a WARN.
  boost::asio::awaitable<void> remove_anonymous_volumes() const;
  // Every step of the teardown; the first failure, when one failed.
  boost::asio::awaitable<std::optional<ControllerError>> take_down(bool look_for_epair);
  boost::asio::awaitable<void> prepare_attempt(bool adopted_after_create);
  // A service task's templates (core::templates) expanded in `task_`; a standalone container's
  // text is its own. A refusal is kept for the preparation to fail with.
  void expand_templates();

  std::shared_ptr<const Executor> executor_;
  core::Task task_;
  core::Id task_id_;
  std::vector<core::PortConfig> ports_;
  std::optional<std::int32_t> pid_;
  std::optional<std::int32_t> jail_id_;
  std::optional<std::filesystem::path> rootfs_;
  std::optional<TaskAttachment> attachment_;
  // The jail was created by this controller's own preparation, and no attach has been tried since:
  // no earlier attach can have left an epair tagged with this task, so the start skips listing
  // every owned interface (a run per interface on the host) to look for one.
  bool fresh_jail_ = false;
  // Which operations this controller ran: prepare, start.
  bool prepared_here_ = false;
  bool start_tried_ = false;
  // The teardown succeeded: nothing of the task is left on the node but its logs.
  bool torn_down_ = false;
  // The teardown gave the address back without looking for an epair it did not know of.
  bool epair_unchecked_ = false;
  std::optional<ExitWatch> exit_watch_;
  std::optional<ExitOutcome> exit_outcome_;
  // The stop under way: the last signal its shutdown sent, and when that signal's wait ends
  // (the grace period, or the wait after KILL).
  struct StopUnderWay {
    int signal = 0;
    Clock::time_point ends;
  };
  std::optional<StopUnderWay> stop_;
  std::shared_ptr<LogTimeIndex> log_index_;
  std::optional<LogWatcher::Watching> log_watching_;
  std::optional<std::chrono::system_clock::time_point> started_at_;
  bool resize_pending_ = false;
  // The last resize's tool runs, which may outlive the step that started them (stopped when the
  // controller goes).
  std::optional<JoinHandle<void>> resize_run_;
  std::optional<std::string> limits_note_;
  std::optional<std::string> template_refusal_;
  std::unique_ptr<Prober> prober_;
  std::vector<net::PortPublish> published_;
  // The span of the operation in flight; events of the operation's steps belong to it.
  logging::Span step_span_;
};

}  // namespace vorn::agent
