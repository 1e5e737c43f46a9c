// A Backend for tests: records every call (the operation and its arguments as texts, in order)
// and answers what its script holds, or the BackendError set for that operation. Streams can be
// held open until their reader drops them, and a wait can last until it is cancelled; the live
// counts tell a test when they were let go.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "vorn-api/backend.hpp"

namespace vorn::api::testing {

class RecordingBackend final : public Backend {
 public:
  struct Call {
    std::string operation;
    std::vector<std::string> arguments;  // texts as given, flags as "true"/"false"
    bool operator==(const Call&) const = default;
  };

  // What the operations answer. Lookups by reference (inspect_*) search the lists by full id,
  // unique id prefix or name and answer not found otherwise.
  struct Script {
    Counts counts;
    std::optional<SwarmStatus> swarm_status;  // absent: not implemented
    std::vector<ContainerSummary> containers;
    CreatedWithWarnings created_container;
    StateChange start_change = StateChange::Changed;
    StateChange stop_change = StateChange::Changed;
    WaitResult wait;
    bool wait_forever = false;  // wait_container lasts until cancelled
    std::vector<LogFrame> logs;
    std::vector<PullProgressLine> pull;
    std::vector<ImageSummary> images;
    PrunedVolumes pruned_containers;
    PrunedImages pruned_images;
    PrunedNetworks pruned_networks;
    PrunedVolumes pruned_volumes;
    std::string exec_id = "e0e0e0e0";
    std::vector<LogFrame> exec_output;
    std::chrono::milliseconds exec_output_delay{0};
    std::optional<std::int64_t> exec_exit_code = 0;  // absent: the process never reports one
    ExecInspect exec;
    std::vector<VolumeInfo> volumes;
    std::vector<NetworkSummary> networks;
    CreatedNetwork created_network;
    std::vector<EventMessage> events;
    bool hold_streams_open = false;  // events, logs, pull and exec output stay open
    std::string new_node_id = "n0n0n0n0n0n0n0n0n0n0n0n0n";
    SwarmDetail swarm;
    std::string unlock_key = "SWMKEY-1-test";
    std::vector<NodeSummary> nodes;
    std::vector<ServiceSummary> services;
    CreatedWithWarnings created_service;
    std::vector<std::string> update_warnings;
    std::vector<TaskSummary> tasks;
    std::vector<core::Secret> secrets;
    std::vector<core::Config> configs;
    std::string created_object_id = "o0o0o0o0o0o0o0o0o0o0o0o0o";
  };

  RecordingBackend() = default;
  explicit RecordingBackend(Script script)
      : script_(std::make_shared<const Script>(std::move(script))) {}

  std::vector<Call> calls() const;
  void clear_calls();
  // Every later call of `operation` fails with `error`.
  void fail(const std::string& operation, BackendError error);
  void clear_failures();
  // Changes the script.
  void script(const std::function<void(Script&)>& edit);
  // What system_counts answers.
  void set_counts(Counts counts);

  // Streams handed out and not yet dropped; waits not yet ended.
  int live_streams() const { return live_->streams.load(); }
  int live_waits() const { return live_->waits.load(); }

  Op<CreatedWithWarnings> create_container(CreateContainerOptions options) const override;
  Op<StateChange> start_container(std::string_view container) const override;
  Op<StateChange> stop_container(std::string_view container,
                                 std::optional<std::chrono::nanoseconds> timeout) const override;
  Op<void> kill_container(std::string_view container, std::string_view signal) const override;
  Op<void> remove_container(std::string_view container, bool force,
                            bool remove_volumes) const override;
  Op<std::vector<ContainerSummary>> list_containers(bool all) const override;
  Op<ContainerInspect> inspect_container(std::string_view container) const override;
  Op<WaitResult> wait_container(std::string_view container, WaitCondition condition) const override;
  Op<AsyncStream<LogFrame>> container_logs(std::string_view container,
                                           LogOptions options) const override;
  Op<AsyncStream<PullProgressLine>> pull_image(
      std::string_view image, std::optional<RegistryAuth> auth,
      std::optional<core::Platform> platform) const override;
  Op<std::vector<ImageSummary>> list_images() const override;
  Op<void> tag_image(std::string_view source, std::string_view target) const override;
  Op<PrunedVolumes> prune_containers() const override;
  Op<PrunedImages> prune_images(bool all) const override;
  Op<PrunedNetworks> prune_networks() const override;
  Op<PrunedVolumes> prune_volumes() const override;
  Op<ExecId> create_exec(std::string_view container, ExecConfig config) const override;
  Op<ExecStream> start_exec(std::string_view exec) const override;
  Op<ExecInspect> inspect_exec(std::string_view exec) const override;
  Op<VolumeInfo> create_volume(CreateVolumeOptions options) const override;
  Op<std::vector<VolumeInfo>> list_volumes() const override;
  Op<void> remove_volume(std::string_view volume, bool force) const override;
  Op<std::vector<NetworkSummary>> list_networks() const override;
  Op<NetworkDetail> inspect_network(std::string_view network) const override;
  Op<CreatedNetwork> create_network(core::NetworkSpec spec) const override;
  Op<void> remove_network(std::string_view network) const override;
  Op<void> connect_network(std::string_view network, NetworkConnectOptions options) const override;
  Op<void> disconnect_network(std::string_view network,
                              std::pair<std::string, bool> container_and_force) const override;
  Op<AsyncStream<EventMessage>> events(std::optional<Time> since) const override;
  Op<Counts> system_counts() const override;
  Op<std::string> swarm_init(SwarmInitOptions options) const override;
  Op<void> swarm_join(SwarmJoinOptions options) const override;
  Op<void> swarm_leave(bool force) const override;
  Op<SwarmDetail> swarm_inspect() const override;
  Op<SwarmDetail> swarm_rotate_token(bool manager) const override;
  Op<SwarmDetail> swarm_set_autolock(bool enabled) const override;
  Op<std::string> swarm_unlock_key() const override;
  Op<SwarmDetail> swarm_rotate_unlock_key() const override;
  Op<SwarmDetail> swarm_rotate_ca(std::uint64_t force_rotate) const override;
  Op<SwarmStatus> swarm_status() const override;
  Op<std::vector<NodeSummary>> list_nodes() const override;
  Op<NodeDetail> inspect_node(std::string_view node) const override;
  Op<void> update_node(std::string_view node, std::uint64_t version,
                       NodeSpecUpdate update) const override;
  Op<void> remove_node(std::string_view node, bool force) const override;
  Op<CreatedWithWarnings> create_service(ServiceCreateOptions options) const override;
  Op<std::vector<ServiceSummary>> list_services() const override;
  Op<ServiceDetail> inspect_service(std::string_view service) const override;
  Op<std::vector<std::string>> update_service(std::string_view service, std::uint64_t version,
                                              ServiceUpdateOptions options) const override;
  Op<void> remove_service(std::string_view service) const override;
  Op<std::vector<TaskSummary>> list_tasks(TaskFilters filters) const override;
  Op<TaskDetail> inspect_task(std::string_view task) const override;
  Op<std::string> create_secret(core::SecretSpec spec) const override;
  Op<std::vector<core::Secret>> list_secrets() const override;
  Op<core::Secret> inspect_secret(std::string_view secret) const override;
  Op<void> remove_secret(std::string_view secret) const override;
  Op<std::string> create_config(core::ConfigSpec spec) const override;
  Op<std::vector<core::Config>> list_configs() const override;
  Op<core::Config> inspect_config(std::string_view config) const override;
  Op<void> remove_config(std::string_view config) const override;

  struct Live {
    std::atomic<int> streams{0};
    std::atomic<int> waits{0};
  };

 private:
  // Records the call and answers the script as it is now; throws the failure set for the
  // operation.
  std::shared_ptr<const Script> record(std::string operation,
                                       std::vector<std::string> arguments) const;

  mutable std::mutex mutex_;
  mutable std::vector<Call> calls_;
  std::map<std::string, BackendError> failures_;
  std::shared_ptr<const Script> script_ = std::make_shared<const Script>();
  std::shared_ptr<Live> live_ = std::make_shared<Live>();
};

// The ids of the fixture's objects.
namespace fixture {
inline constexpr std::string_view kSelfNode = "mgr1mgr1mgr1mgr1mgr1mgr1m";
inline constexpr std::string_view kWebService = "web0web0web0web0web0web0w";
inline constexpr std::string_view kFirstContainer =
    "c1c1c1c1c1c1c1c1c1c1c1c1c1c1c1c1c1c1c1c1c1c1c1c1c1c1c1c1c1c1c1c1";
}  // namespace fixture

// A script holding a small cluster: 5 containers, 3 networks, 2 secrets, 3 nodes (this node the
// leader), 4 services (web replicated 2/3 on nginx:1.25) and 6 tasks, with one config and one
// volume.
RecordingBackend::Script fixture_script();

}  // namespace vorn::api::testing
