// Backend: the seam between the engine API and the daemon. The route layer turns each request
// into calls of these operations; each completes with its result or throws a BackendError.
// Implementations are shared by every request at once and must be safe for concurrent calls.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vorn-api/backend_error.hpp"
#include "vorn-api/backend_model.hpp"

namespace vorn::api {

// What a container start or stop did: Unchanged when the container already was in that state.
enum class StateChange { Changed, Unchanged };

// The operations, in the order of the dispatch table. Text arguments are borrowed for the call;
// records are moved in.
class Backend {
 public:
  // The awaitable is lazy: calling an operation only creates it, and its body starts when it is
  // awaited. An Op that is dropped without being awaited does nothing, and a BackendError reaches
  // the caller at the co_await.
  template <typename T>
  using Op = boost::asio::awaitable<T>;

  // Lets an implementation be destroyed through a Backend pointer.
  virtual ~Backend() = default;

  // The operations are const so that requests can share one const Backend. An implementation that
  // changes daemon state does so behind a pointer or mutable member and does its own locking.
  virtual Op<CreatedWithWarnings> create_container(CreateContainerOptions options) const = 0;  // 1
  // The text must stay alive until the operation completes. Awaiting the call directly with a
  // temporary string works, since the temporary lives to the end of the full expression; storing
  // the Op first and awaiting it in a later statement leaves the view dangling.
  virtual Op<StateChange> start_container(std::string_view container) const = 0;               // 2
  // An absent timeout and a timeout of zero are different requests: nullopt says that the caller
  // named none, zero is a named duration.
  virtual Op<StateChange> stop_container(
      std::string_view container, std::optional<std::chrono::nanoseconds> timeout) const = 0;  // 3
  virtual Op<void> kill_container(std::string_view container,
                                  std::string_view signal) const = 0;  // 4
  virtual Op<void> remove_container(std::string_view container, bool force,
                                    bool remove_volumes) const = 0;                      // 5
  virtual Op<std::vector<ContainerSummary>> list_containers(bool all) const = 0;         // 6
  virtual Op<ContainerInspect> inspect_container(std::string_view container) const = 0;  // 7
  // This can stay suspended for as long as the condition is unmet, and the container's text must
  // outlive that whole wait.
  virtual Op<WaitResult> wait_container(std::string_view container,
                                        WaitCondition condition) const = 0;  // 8
  // The operation completes with the stream, and the frames are read afterwards. Because the
  // container's text is borrowed only for the call, an implementation that still needs it while
  // producing frames must keep its own copy.
  virtual Op<AsyncStream<LogFrame>> container_logs(std::string_view container,
                                                   LogOptions options) const = 0;  // 9
  // Failures can come at two moments: from the await, before a stream exists, or later, once
  // progress lines are being read and a response may already have begun.
  virtual Op<AsyncStream<PullProgressLine>> pull_image(
      std::string_view image, std::optional<RegistryAuth> auth,
      std::optional<core::Platform> platform) const = 0;                                    // 10
  virtual Op<std::vector<ImageSummary>> list_images() const = 0;                            // 11
  virtual Op<void> tag_image(std::string_view source, std::string_view target) const = 0;   // 12
  // Has the same result type as prune_volumes, so a change to PrunedVolumes touches both
  // operations.
  virtual Op<PrunedVolumes> prune_containers() const = 0;                                   // 13
  virtual Op<PrunedImages> prune_images(bool all) const = 0;                                // 14
  virtual Op<PrunedNetworks> prune_networks() const = 0;                                    // 15
  virtual Op<PrunedVolumes> prune_volumes() const = 0;                                      // 16
  // Running a command takes two steps: this one completes with an ExecId, while start_exec and
  // inspect_exec name the exec by text.
  virtual Op<ExecId> create_exec(std::string_view container, ExecConfig config) const = 0;  // 17
  virtual Op<ExecStream> start_exec(std::string_view exec) const = 0;                       // 18
  virtual Op<ExecInspect> inspect_exec(std::string_view exec) const = 0;                    // 19
  virtual Op<VolumeInfo> create_volume(CreateVolumeOptions options) const = 0;              // 20
  virtual Op<std::vector<VolumeInfo>> list_volumes() const = 0;                             // 21
  virtual Op<void> remove_volume(std::string_view volume, bool force) const = 0;            // 22
  virtual Op<std::vector<NetworkSummary>> list_networks() const = 0;                        // 23
  virtual Op<NetworkDetail> inspect_network(std::string_view network) const = 0;            // 24
  virtual Op<CreatedNetwork> create_network(core::NetworkSpec spec) const = 0;              // 25
  virtual Op<void> remove_network(std::string_view network) const = 0;                      // 26
  virtual Op<void> connect_network(std::string_view network,
                                   NetworkConnectOptions options) const = 0;  // 27
  // The pair holds the container first and the force flag second, so {"web", true} asks to force
  // web off the network. Its string is owned, so it needs no care about lifetime.
  virtual Op<void> disconnect_network(
      std::string_view network, std::pair<std::string, bool> container_and_force) const = 0;  // 28
  // With nullopt the caller gives no starting time; an implementation must handle that apart from
  // any real Time.
  virtual Op<AsyncStream<EventMessage>> events(std::optional<Time> since) const = 0;          // 29
  virtual Op<Counts> system_counts() const = 0;                                               // 30
  virtual Op<std::string> swarm_init(SwarmInitOptions options) const = 0;                     // 31
  virtual Op<void> swarm_join(SwarmJoinOptions options) const = 0;                            // 32
  virtual Op<void> swarm_leave(bool force) const = 0;                                         // 33
  virtual Op<SwarmDetail> swarm_inspect() const = 0;                                          // 34
  virtual Op<SwarmDetail> swarm_rotate_token(bool manager) const = 0;                         // 35
  virtual Op<SwarmDetail> swarm_set_autolock(bool enabled) const = 0;                         // 36
  virtual Op<std::string> swarm_unlock_key() const = 0;                                       // 37
  virtual Op<SwarmDetail> swarm_rotate_unlock_key() const = 0;                                // 38
  virtual Op<SwarmDetail> swarm_rotate_ca(std::uint64_t force_rotate) const = 0;              // 39
  virtual Op<SwarmStatus> swarm_status() const = 0;                                           // 40
  virtual Op<std::vector<NodeSummary>> list_nodes() const = 0;                                // 41
  virtual Op<NodeDetail> inspect_node(std::string_view node) const = 0;                       // 42
  // The version travels with the update so that an implementation can tell a change based on an
  // old read from one based on the current node; update_service takes one for the same purpose.
  virtual Op<void> update_node(std::string_view node, std::uint64_t version,
                               NodeSpecUpdate update) const = 0;                           // 43
  virtual Op<void> remove_node(std::string_view node, bool force) const = 0;               // 44
  virtual Op<CreatedWithWarnings> create_service(ServiceCreateOptions options) const = 0;  // 45
  virtual Op<std::vector<ServiceSummary>> list_services() const = 0;                       // 46
  virtual Op<ServiceDetail> inspect_service(std::string_view service) const = 0;           // 47
  virtual Op<std::vector<std::string>> update_service(
      std::string_view service, std::uint64_t version,
      ServiceUpdateOptions options) const = 0;                                     // 48
  virtual Op<void> remove_service(std::string_view service) const = 0;             // 49
  // The filters are passed by value, so the implementation owns them and may keep them across
  // suspensions, unlike the borrowed names.
  virtual Op<std::vector<TaskSummary>> list_tasks(TaskFilters filters) const = 0;  // 50
  virtual Op<TaskDetail> inspect_task(std::string_view task) const = 0;            // 51
  virtual Op<std::string> create_secret(core::SecretSpec spec) const = 0;          // 52
  virtual Op<std::vector<core::Secret>> list_secrets() const = 0;                  // 53
  virtual Op<core::Secret> inspect_secret(std::string_view secret) const = 0;      // 54
  virtual Op<void> remove_secret(std::string_view secret) const = 0;               // 55
  virtual Op<std::string> create_config(core::ConfigSpec spec) const = 0;          // 56
  virtual Op<std::vector<core::Config>> list_configs() const = 0;                  // 57
  virtual Op<core::Config> inspect_config(std::string_view config) const = 0;      // 58
  // All operations are pure virtual, so adding one leaves each concrete Backend, UnwiredBackend
  // included, abstract until it overrides the new operation too.
  virtual Op<void> remove_config(std::string_view config) const = 0;               // 59
};

// What every operation answers (501) while no backend is installed.
inline constexpr std::string_view kWiringPending = "daemon wiring pending";

}  // namespace vorn::api
