/*
 * Answers the engine API's calls while no real backend is installed: each operation except
 * system_counts fails with the same not-implemented error. Control goes from the awaiting caller
 * into the coroutine body, from there to wiring_pending, and back to the caller as a thrown
 * BackendError. The co_return after each of those calls is never reached, but it makes the
 * function a coroutine and fixes when the error appears. No state is kept or changed, so calls may
 * overlap freely and in any order.
 */
#include "vorn-api/backend.hpp"

namespace vorn::api {

namespace {

// Being noreturn, it tells the compiler that control stops here, so the co_return behind each call
// is known to be dead. The constant is a string_view, hence the explicit std::string for the
// error's message.
[[noreturn]] void wiring_pending() {
  throw BackendError::not_implemented(std::string(kWiringPending));
}

}  // namespace

// Arguments are dropped unread; nothing else happens. (The parameters keep their names: g++ 12
// mishandles the frame copies of unnamed by-value coroutine parameters.)
Backend::Op<CreatedWithWarnings> UnwiredBackend::create_container(
    [[maybe_unused]] CreateContainerOptions options) const {
  // A Boost.Asio awaitable starts suspended, so this line runs when the caller awaits the
  // operation, not when it calls create_container. The error therefore comes out of the co_await;
  // a try block around the bare call would not catch it.
  wiring_pending();
  // Not reached, yet it must stay: without a co_return this would be an ordinary function that
  // throws at the call itself, before there is an awaitable to await.
  co_return CreatedWithWarnings{};
}

// The view is copied into the coroutine frame, but the text behind it is not. It is not read here,
// so even an unknown or empty name gets the same error.
Backend::Op<StateChange> UnwiredBackend::start_container(
    [[maybe_unused]] std::string_view container) const {
  wiring_pending();
  co_return StateChange{};
}

Backend::Op<StateChange> UnwiredBackend::stop_container(
    [[maybe_unused]] std::string_view container,
    [[maybe_unused]] std::optional<std::chrono::nanoseconds> timeout) const {
  // The timeout is not looked at: no value, zero and ten seconds all fail at once, with no
  // waiting.
  wiring_pending();
  co_return StateChange{};
}

Backend::Op<void> UnwiredBackend::kill_container([[maybe_unused]] std::string_view container,
                                                 [[maybe_unused]] std::string_view signal) const {
  wiring_pending();
  // For a void operation the bare co_return plays the same part as the value returned elsewhere:
  // it keeps the function a coroutine.
  co_return;
}

Backend::Op<void> UnwiredBackend::remove_container([[maybe_unused]] std::string_view container,
                                                   [[maybe_unused]] bool force,
                                                   [[maybe_unused]] bool remove_volumes) const {
  wiring_pending();
  co_return;
}

Backend::Op<std::vector<ContainerSummary>> UnwiredBackend::list_containers(
    [[maybe_unused]] bool all) const {
  // Throwing rather than returning an empty vector lets a caller tell a daemon without a backend
  // from one that has no containers.
  wiring_pending();
  co_return std::vector<ContainerSummary>{};
}

Backend::Op<ContainerInspect> UnwiredBackend::inspect_container(
    [[maybe_unused]] std::string_view container) const {
  wiring_pending();
  co_return ContainerInspect{};
}

Backend::Op<WaitResult> UnwiredBackend::wait_container(
    [[maybe_unused]] std::string_view container, [[maybe_unused]] WaitCondition condition) const {
  // Fails on the first resume whatever the condition is, so a caller is not left waiting for a
  // container that nothing runs.
  wiring_pending();
  co_return WaitResult{};
}

Backend::Op<AsyncStream<LogFrame>> UnwiredBackend::container_logs(
    [[maybe_unused]] std::string_view container, [[maybe_unused]] LogOptions options) const {
  // The error comes before there is a stream, so the route sees it on awaiting the operation and
  // not halfway through reading frames.
  wiring_pending();
  co_return AsyncStream<LogFrame>{};
}

// The auth and platform values are owned by the coroutine frame and are destroyed with it. Nothing
// is sent to a registry, with or without auth.
Backend::Op<AsyncStream<PullProgressLine>> UnwiredBackend::pull_image(
    [[maybe_unused]] std::string_view image, [[maybe_unused]] std::optional<RegistryAuth> auth,
    [[maybe_unused]] std::optional<core::Platform> platform) const {
  wiring_pending();
  co_return AsyncStream<PullProgressLine>{};
}

Backend::Op<std::vector<ImageSummary>> UnwiredBackend::list_images() const {
  wiring_pending();
  co_return std::vector<ImageSummary>{};
}

Backend::Op<void> UnwiredBackend::tag_image([[maybe_unused]] std::string_view source,
                                            [[maybe_unused]] std::string_view target) const {
  wiring_pending();
  co_return;
}

Backend::Op<PrunedVolumes> UnwiredBackend::prune_containers() const {
  // Nothing is deleted before the throw, so a failed prune leaves everything as it was; the same
  // holds for the other prune operations.
  wiring_pending();
  co_return PrunedVolumes{};
}

Backend::Op<PrunedImages> UnwiredBackend::prune_images([[maybe_unused]] bool all) const {
  wiring_pending();
  co_return PrunedImages{};
}

Backend::Op<PrunedNetworks> UnwiredBackend::prune_networks() const {
  wiring_pending();
  co_return PrunedNetworks{};
}

Backend::Op<PrunedVolumes> UnwiredBackend::prune_volumes() const {
  wiring_pending();
  co_return PrunedVolumes{};
}

Backend::Op<ExecId> UnwiredBackend::create_exec([[maybe_unused]] std::string_view container,
                                                [[maybe_unused]] ExecConfig config) const {
  wiring_pending();
  co_return ExecId{};
}

Backend::Op<ExecStream> UnwiredBackend::start_exec([[maybe_unused]] std::string_view exec) const {
  wiring_pending();
  // Unreached like the others, but the value is put together from its parts: a default stream and
  // the second half of a new one-shot channel. It has to keep compiling when ExecStream's members
  // change.
  co_return ExecStream{AsyncStream<LogFrame>(), OneShot<std::int64_t>::channel().second};
}

Backend::Op<ExecInspect> UnwiredBackend::inspect_exec(
    [[maybe_unused]] std::string_view exec) const {
  wiring_pending();
  co_return ExecInspect{};
}

Backend::Op<VolumeInfo> UnwiredBackend::create_volume(
    [[maybe_unused]] CreateVolumeOptions options) const {
  wiring_pending();
  co_return VolumeInfo{};
}

Backend::Op<std::vector<VolumeInfo>> UnwiredBackend::list_volumes() const {
  wiring_pending();
  co_return std::vector<VolumeInfo>{};
}

Backend::Op<void> UnwiredBackend::remove_volume([[maybe_unused]] std::string_view volume,
                                                [[maybe_unused]] bool force) const {
  // The force flag makes no difference: true does not turn the failure into a success.
  wiring_pending();
  co_return;
}

Backend::Op<std::vector<NetworkSummary>> UnwiredBackend::list_networks() const {
  wiring_pending();
  co_return std::vector<NetworkSummary>{};
}

Backend::Op<NetworkDetail> UnwiredBackend::inspect_network(
    [[maybe_unused]] std::string_view network) const {
  wiring_pending();
  co_return NetworkDetail{};
}

Backend::Op<CreatedNetwork> UnwiredBackend::create_network(
    [[maybe_unused]] core::NetworkSpec spec) const {
  wiring_pending();
  co_return CreatedNetwork{};
}

Backend::Op<void> UnwiredBackend::remove_network([[maybe_unused]] std::string_view network) const {
  wiring_pending();
  co_return;
}

Backend::Op<void> UnwiredBackend::connect_network(
    [[maybe_unused]] std::string_view network,
    [[maybe_unused]] NetworkConnectOptions options) const {
  wiring_pending();
  co_return;
}

Backend::Op<void> UnwiredBackend::disconnect_network(
    [[maybe_unused]] std::string_view network,
    [[maybe_unused]] std::pair<std::string, bool> container_and_force) const {
  // The pair is one by-value argument, so the frame owns its string, unlike the network's text,
  // which stays the caller's.
  wiring_pending();
  co_return;
}

Backend::Op<AsyncStream<EventMessage>> UnwiredBackend::events(
    [[maybe_unused]] std::optional<Time> since) const {
  wiring_pending();
  co_return AsyncStream<EventMessage>{};
}

// The one operation that succeeds: it completes with a value-initialised Counts, so a caller that
// only needs the counts works without a backend. Adding wiring_pending here for uniformity would
// turn that answer into an error.
Backend::Op<Counts> UnwiredBackend::system_counts() const { co_return Counts{}; }

Backend::Op<std::string> UnwiredBackend::swarm_init(
    [[maybe_unused]] SwarmInitOptions options) const {
  wiring_pending();
  co_return std::string{};
}

Backend::Op<void> UnwiredBackend::swarm_join([[maybe_unused]] SwarmJoinOptions options) const {
  // No swarm state is touched before the throw, so the same join can be tried again later against
  // another Backend.
  wiring_pending();
  co_return;
}

Backend::Op<void> UnwiredBackend::swarm_leave([[maybe_unused]] bool force) const {
  wiring_pending();
  co_return;
}

Backend::Op<SwarmDetail> UnwiredBackend::swarm_inspect() const {
  wiring_pending();
  co_return SwarmDetail{};
}

Backend::Op<SwarmDetail> UnwiredBackend::swarm_rotate_token([[maybe_unused]] bool manager) const {
  // Both values of manager end here; no token is made or replaced.
  wiring_pending();
  co_return SwarmDetail{};
}

Backend::Op<SwarmDetail> UnwiredBackend::swarm_set_autolock([[maybe_unused]] bool enabled) const {
  wiring_pending();
  co_return SwarmDetail{};
}

Backend::Op<std::string> UnwiredBackend::swarm_unlock_key() const {
  wiring_pending();
  co_return std::string{};
}

Backend::Op<SwarmDetail> UnwiredBackend::swarm_rotate_unlock_key() const {
  wiring_pending();
  co_return SwarmDetail{};
}

Backend::Op<SwarmDetail> UnwiredBackend::swarm_rotate_ca(
    [[maybe_unused]] std::uint64_t force_rotate) const {
  // The counter is not compared or stored, so repeating a call with the same number fails in the
  // same way each time.
  wiring_pending();
  co_return SwarmDetail{};
}

Backend::Op<SwarmStatus> UnwiredBackend::swarm_status() const {
  wiring_pending();
  co_return SwarmStatus{};
}

Backend::Op<std::vector<NodeSummary>> UnwiredBackend::list_nodes() const {
  wiring_pending();
  co_return std::vector<NodeSummary>{};
}

Backend::Op<NodeDetail> UnwiredBackend::inspect_node([[maybe_unused]] std::string_view node) const {
  wiring_pending();
  co_return NodeDetail{};
}

Backend::Op<void> UnwiredBackend::update_node([[maybe_unused]] std::string_view node,
                                              [[maybe_unused]] std::uint64_t version,
                                              [[maybe_unused]] NodeSpecUpdate update) const {
  // The version is not checked, so a stale one gets the not-implemented error and not a conflict.
  wiring_pending();
  co_return;
}

Backend::Op<void> UnwiredBackend::remove_node([[maybe_unused]] std::string_view node,
                                              [[maybe_unused]] bool force) const {
  wiring_pending();
  co_return;
}

Backend::Op<CreatedWithWarnings> UnwiredBackend::create_service(
    [[maybe_unused]] ServiceCreateOptions options) const {
  wiring_pending();
  co_return CreatedWithWarnings{};
}

Backend::Op<std::vector<ServiceSummary>> UnwiredBackend::list_services() const {
  wiring_pending();
  co_return std::vector<ServiceSummary>{};
}

Backend::Op<ServiceDetail> UnwiredBackend::inspect_service(
    [[maybe_unused]] std::string_view service) const {
  wiring_pending();
  co_return ServiceDetail{};
}

Backend::Op<std::vector<std::string>> UnwiredBackend::update_service(
    [[maybe_unused]] std::string_view service, [[maybe_unused]] std::uint64_t version,
    [[maybe_unused]] ServiceUpdateOptions options) const {
  wiring_pending();
  co_return std::vector<std::string>{};
}

Backend::Op<void> UnwiredBackend::remove_service([[maybe_unused]] std::string_view service) const {
  wiring_pending();
  co_return;
}

Backend::Op<std::vector<TaskSummary>> UnwiredBackend::list_tasks(
    [[maybe_unused]] TaskFilters filters) const {
  wiring_pending();
  co_return std::vector<TaskSummary>{};
}

Backend::Op<TaskDetail> UnwiredBackend::inspect_task([[maybe_unused]] std::string_view task) const {
  wiring_pending();
  co_return TaskDetail{};
}

Backend::Op<std::string> UnwiredBackend::create_secret(
    [[maybe_unused]] core::SecretSpec spec) const {
  // The spec was moved into the frame and is destroyed with it; the secret is kept nowhere.
  wiring_pending();
  co_return std::string{};
}

Backend::Op<std::vector<core::Secret>> UnwiredBackend::list_secrets() const {
  wiring_pending();
  co_return std::vector<core::Secret>{};
}

Backend::Op<core::Secret> UnwiredBackend::inspect_secret(
    [[maybe_unused]] std::string_view secret) const {
  wiring_pending();
  co_return core::Secret{};
}

Backend::Op<void> UnwiredBackend::remove_secret([[maybe_unused]] std::string_view secret) const {
  // The name is not looked up, so a secret that does not exist also gives not-implemented rather
  // than not-found.
  wiring_pending();
  co_return;
}

Backend::Op<std::string> UnwiredBackend::create_config(
    [[maybe_unused]] core::ConfigSpec spec) const {
  wiring_pending();
  co_return std::string{};
}

Backend::Op<std::vector<core::Config>> UnwiredBackend::list_configs() const {
  wiring_pending();
  co_return std::vector<core::Config>{};
}

Backend::Op<core::Config> UnwiredBackend::inspect_config(
    [[maybe_unused]] std::string_view config) const {
  wiring_pending();
  co_return core::Config{};
}

Backend::Op<void> UnwiredBackend::remove_config([[maybe_unused]] std::string_view config) const {
  // Removing a config twice fails the same way both times, as nothing records the first attempt.
  wiring_pending();
  co_return;
}

}  // namespace vorn::api
