#include "vorn-api/testing/recording_backend.hpp"

namespace vorn::api::testing {

namespace {

std::string flag(bool value) { return value ? "true" : "false"; }

}  // namespace

std::vector<RecordingBackend::Call> RecordingBackend::calls() const {
  std::lock_guard lock(mutex_);
  return calls_;
}

void RecordingBackend::fail(const std::string& operation, BackendError error) {
  std::lock_guard lock(mutex_);
  failures_.insert_or_assign(operation, std::move(error));
}

void RecordingBackend::set_counts(Counts counts) {
  std::lock_guard lock(mutex_);
  counts_ = counts;
}

void RecordingBackend::record(std::string operation, std::vector<std::string> arguments) const {
  std::lock_guard lock(mutex_);
  calls_.push_back(Call{operation, std::move(arguments)});
  if (const auto it = failures_.find(operation); it != failures_.end()) throw it->second;
}

// (Parameters are named, and unused ones marked: g++ 12 mishandles the frame copies of unnamed
// by-value coroutine parameters.)
Backend::Op<CreatedWithWarnings> RecordingBackend::create_container(
    [[maybe_unused]] CreateContainerOptions options) const {
  record("create_container", {});
  co_return CreatedWithWarnings{};
}

Backend::Op<StateChange> RecordingBackend::start_container(std::string_view container) const {
  record("start_container", {std::string(container)});
  co_return StateChange{};
}

Backend::Op<StateChange> RecordingBackend::stop_container(
    std::string_view container,
    [[maybe_unused]] std::optional<std::chrono::nanoseconds> timeout) const {
  record("stop_container", {std::string(container)});
  co_return StateChange{};
}

Backend::Op<void> RecordingBackend::kill_container(std::string_view container,
                                                   std::string_view signal) const {
  record("kill_container", {std::string(container), std::string(signal)});
  co_return;
}

Backend::Op<void> RecordingBackend::remove_container(std::string_view container, bool force,
                                                     bool remove_volumes) const {
  record("remove_container", {std::string(container), flag(force), flag(remove_volumes)});
  co_return;
}

Backend::Op<std::vector<ContainerSummary>> RecordingBackend::list_containers(bool all) const {
  record("list_containers", {flag(all)});
  co_return std::vector<ContainerSummary>{};
}

Backend::Op<ContainerInspect> RecordingBackend::inspect_container(
    std::string_view container) const {
  record("inspect_container", {std::string(container)});
  co_return ContainerInspect{};
}

Backend::Op<WaitResult> RecordingBackend::wait_container(
    std::string_view container, [[maybe_unused]] WaitCondition condition) const {
  record("wait_container", {std::string(container)});
  co_return WaitResult{};
}

Backend::Op<AsyncStream<LogFrame>> RecordingBackend::container_logs(
    std::string_view container, [[maybe_unused]] LogOptions options) const {
  record("container_logs", {std::string(container)});
  co_return AsyncStream<LogFrame>{};
}

Backend::Op<AsyncStream<PullProgressLine>> RecordingBackend::pull_image(
    std::string_view image, [[maybe_unused]] std::optional<RegistryAuth> auth,
    [[maybe_unused]] std::optional<core::Platform> platform) const {
  record("pull_image", {std::string(image)});
  co_return AsyncStream<PullProgressLine>{};
}

Backend::Op<std::vector<ImageSummary>> RecordingBackend::list_images() const {
  record("list_images", {});
  co_return std::vector<ImageSummary>{};
}

Backend::Op<void> RecordingBackend::tag_image(std::string_view source,
                                              std::string_view target) const {
  record("tag_image", {std::string(source), std::string(target)});
  co_return;
}

Backend::Op<PrunedVolumes> RecordingBackend::prune_containers() const {
  record("prune_containers", {});
  co_return PrunedVolumes{};
}

Backend::Op<PrunedImages> RecordingBackend::prune_images(bool all) const {
  record("prune_images", {flag(all)});
  co_return PrunedImages{};
}

Backend::Op<PrunedNetworks> RecordingBackend::prune_networks() const {
  record("prune_networks", {});
  co_return PrunedNetworks{};
}

Backend::Op<PrunedVolumes> RecordingBackend::prune_volumes() const {
  record("prune_volumes", {});
  co_return PrunedVolumes{};
}

Backend::Op<ExecId> RecordingBackend::create_exec(std::string_view container,
                                                  [[maybe_unused]] ExecConfig config) const {
  record("create_exec", {std::string(container)});
  co_return ExecId{};
}

Backend::Op<ExecStream> RecordingBackend::start_exec(std::string_view exec) const {
  record("start_exec", {std::string(exec)});
  auto [sender, receiver] = OneShot<std::int64_t>::channel();
  sender.send(0);
  co_return ExecStream{AsyncStream<LogFrame>(), std::move(receiver)};
}

Backend::Op<ExecInspect> RecordingBackend::inspect_exec(std::string_view exec) const {
  record("inspect_exec", {std::string(exec)});
  co_return ExecInspect{};
}

Backend::Op<VolumeInfo> RecordingBackend::create_volume(
    [[maybe_unused]] CreateVolumeOptions options) const {
  record("create_volume", {});
  co_return VolumeInfo{};
}

Backend::Op<std::vector<VolumeInfo>> RecordingBackend::list_volumes() const {
  record("list_volumes", {});
  co_return std::vector<VolumeInfo>{};
}

Backend::Op<void> RecordingBackend::remove_volume(std::string_view volume, bool force) const {
  record("remove_volume", {std::string(volume), flag(force)});
  co_return;
}

Backend::Op<std::vector<NetworkSummary>> RecordingBackend::list_networks() const {
  record("list_networks", {});
  co_return std::vector<NetworkSummary>{};
}

Backend::Op<NetworkDetail> RecordingBackend::inspect_network(std::string_view network) const {
  record("inspect_network", {std::string(network)});
  co_return NetworkDetail{};
}

Backend::Op<CreatedNetwork> RecordingBackend::create_network(
    [[maybe_unused]] core::NetworkSpec spec) const {
  record("create_network", {});
  co_return CreatedNetwork{};
}

Backend::Op<void> RecordingBackend::remove_network(std::string_view network) const {
  record("remove_network", {std::string(network)});
  co_return;
}

Backend::Op<void> RecordingBackend::connect_network(
    std::string_view network, [[maybe_unused]] NetworkConnectOptions options) const {
  record("connect_network", {std::string(network)});
  co_return;
}

Backend::Op<void> RecordingBackend::disconnect_network(
    std::string_view network,
    [[maybe_unused]] std::pair<std::string, bool> container_and_force) const {
  record("disconnect_network", {std::string(network)});
  co_return;
}

Backend::Op<AsyncStream<EventMessage>> RecordingBackend::events(
    [[maybe_unused]] std::optional<Time> since) const {
  record("events", {});
  co_return AsyncStream<EventMessage>{};
}

Backend::Op<Counts> RecordingBackend::system_counts() const {
  record("system_counts", {});
  std::lock_guard lock(mutex_);
  co_return counts_;
}

Backend::Op<std::string> RecordingBackend::swarm_init(
    [[maybe_unused]] SwarmInitOptions options) const {
  record("swarm_init", {});
  co_return std::string{};
}

Backend::Op<void> RecordingBackend::swarm_join([[maybe_unused]] SwarmJoinOptions options) const {
  record("swarm_join", {});
  co_return;
}

Backend::Op<void> RecordingBackend::swarm_leave(bool force) const {
  record("swarm_leave", {flag(force)});
  co_return;
}

Backend::Op<SwarmDetail> RecordingBackend::swarm_inspect() const {
  record("swarm_inspect", {});
  co_return SwarmDetail{};
}

Backend::Op<SwarmDetail> RecordingBackend::swarm_rotate_token(bool manager) const {
  record("swarm_rotate_token", {flag(manager)});
  co_return SwarmDetail{};
}

Backend::Op<SwarmDetail> RecordingBackend::swarm_set_autolock(bool enabled) const {
  record("swarm_set_autolock", {flag(enabled)});
  co_return SwarmDetail{};
}

Backend::Op<std::string> RecordingBackend::swarm_unlock_key() const {
  record("swarm_unlock_key", {});
  co_return std::string{};
}

Backend::Op<SwarmDetail> RecordingBackend::swarm_rotate_unlock_key() const {
  record("swarm_rotate_unlock_key", {});
  co_return SwarmDetail{};
}

Backend::Op<SwarmDetail> RecordingBackend::swarm_rotate_ca(
    [[maybe_unused]] std::uint64_t force_rotate) const {
  record("swarm_rotate_ca", {});
  co_return SwarmDetail{};
}

Backend::Op<SwarmStatus> RecordingBackend::swarm_status() const {
  record("swarm_status", {});
  co_return SwarmStatus{};
}

Backend::Op<std::vector<NodeSummary>> RecordingBackend::list_nodes() const {
  record("list_nodes", {});
  co_return std::vector<NodeSummary>{};
}

Backend::Op<NodeDetail> RecordingBackend::inspect_node(std::string_view node) const {
  record("inspect_node", {std::string(node)});
  co_return NodeDetail{};
}

Backend::Op<void> RecordingBackend::update_node(std::string_view node,
                                                [[maybe_unused]] std::uint64_t version,
                                                [[maybe_unused]] NodeSpecUpdate update) const {
  record("update_node", {std::string(node)});
  co_return;
}

Backend::Op<void> RecordingBackend::remove_node(std::string_view node, bool force) const {
  record("remove_node", {std::string(node), flag(force)});
  co_return;
}

Backend::Op<CreatedWithWarnings> RecordingBackend::create_service(
    [[maybe_unused]] ServiceCreateOptions options) const {
  record("create_service", {});
  co_return CreatedWithWarnings{};
}

Backend::Op<std::vector<ServiceSummary>> RecordingBackend::list_services() const {
  record("list_services", {});
  co_return std::vector<ServiceSummary>{};
}

Backend::Op<ServiceDetail> RecordingBackend::inspect_service(std::string_view service) const {
  record("inspect_service", {std::string(service)});
  co_return ServiceDetail{};
}

Backend::Op<std::vector<std::string>> RecordingBackend::update_service(
    std::string_view service, [[maybe_unused]] std::uint64_t version,
    [[maybe_unused]] ServiceUpdateOptions options) const {
  record("update_service", {std::string(service)});
  co_return std::vector<std::string>{};
}

Backend::Op<void> RecordingBackend::remove_service(std::string_view service) const {
  record("remove_service", {std::string(service)});
  co_return;
}

Backend::Op<std::vector<TaskSummary>> RecordingBackend::list_tasks(
    [[maybe_unused]] TaskFilters filters) const {
  record("list_tasks", {});
  co_return std::vector<TaskSummary>{};
}

Backend::Op<TaskDetail> RecordingBackend::inspect_task(std::string_view task) const {
  record("inspect_task", {std::string(task)});
  co_return TaskDetail{};
}

Backend::Op<std::string> RecordingBackend::create_secret(
    [[maybe_unused]] core::SecretSpec spec) const {
  record("create_secret", {});
  co_return std::string{};
}

Backend::Op<std::vector<core::Secret>> RecordingBackend::list_secrets() const {
  record("list_secrets", {});
  co_return std::vector<core::Secret>{};
}

Backend::Op<core::Secret> RecordingBackend::inspect_secret(std::string_view secret) const {
  record("inspect_secret", {std::string(secret)});
  co_return core::Secret{};
}

Backend::Op<void> RecordingBackend::remove_secret(std::string_view secret) const {
  record("remove_secret", {std::string(secret)});
  co_return;
}

Backend::Op<std::string> RecordingBackend::create_config(
    [[maybe_unused]] core::ConfigSpec spec) const {
  record("create_config", {});
  co_return std::string{};
}

Backend::Op<std::vector<core::Config>> RecordingBackend::list_configs() const {
  record("list_configs", {});
  co_return std::vector<core::Config>{};
}

Backend::Op<core::Config> RecordingBackend::inspect_config(std::string_view config) const {
  record("inspect_config", {std::string(config)});
  co_return core::Config{};
}

Backend::Op<void> RecordingBackend::remove_config(std::string_view config) const {
  record("remove_config", {std::string(config)});
  co_return;
}

}  // namespace vorn::api::testing
