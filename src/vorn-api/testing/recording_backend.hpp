// A Backend for tests: records every call (the operation and its text and flag arguments) and
// answers a default result, or the BackendError set for that operation.
#pragma once

#include <map>
#include <mutex>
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

  std::vector<Call> calls() const;
  // Every later call of `operation` fails with `error`.
  void fail(const std::string& operation, BackendError error);
  // What system_counts answers.
  void set_counts(Counts counts);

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

 private:
  // Records the call; throws the failure set for the operation.
  void record(std::string operation, std::vector<std::string> arguments) const;

  mutable std::mutex mutex_;
  mutable std::vector<Call> calls_;
  std::map<std::string, BackendError> failures_;
  Counts counts_;
};

}  // namespace vorn::api::testing
