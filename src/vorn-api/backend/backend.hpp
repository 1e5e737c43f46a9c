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

#include "vorn-api/backend/error.hpp"
#include "vorn-api/backend/model.hpp"

namespace vorn::api {

// What a container start or stop did: Unchanged when the container already was in that state.
enum class StateChange { Changed, Unchanged };

// The operations, in families. Each family lists its operations once, as
//   OPERATION(result, name, (parameters), argument names)
// and the lists make the family interfaces here, the overriding declarations of every backend
// and family class (VORN_OVERRIDE_OPERATION) and the recording double's definitions: a new
// operation is its line in its family's list and its definition in the backend's class of that
// family. Text arguments are borrowed for the call;
// records are moved in. Types are written as seen from any namespace of vorn.

#define VORN_CONTAINER_OPERATIONS(OPERATION)                                                       \
  OPERATION(api::CreatedWithWarnings, create_container, (api::CreateContainerOptions options),     \
            options)                                                                               \
  OPERATION(api::StateChange, start_container, (std::string_view container), container)            \
  OPERATION(api::StateChange, stop_container,                                                      \
            (std::string_view container, std::optional<std::chrono::nanoseconds> timeout),         \
            container, timeout)                                                                    \
  OPERATION(void, kill_container, (std::string_view container, std::string_view signal),           \
            container, signal)                                                                     \
  OPERATION(void, remove_container, (std::string_view container, bool force, bool remove_volumes), \
            container, force, remove_volumes)                                                      \
  OPERATION(api::SharedContainerList, list_containers, (bool all), all)                            \
  OPERATION(api::ContainerInspect, inspect_container, (std::string_view container), container)     \
  OPERATION(api::WaitResult, wait_container,                                                       \
            (std::string_view container, api::WaitCondition condition), container, condition)      \
  OPERATION(AsyncStream<api::LogFrame>, container_logs,                                            \
            (std::string_view container, api::LogOptions options), container, options)             \
  OPERATION(api::PrunedVolumes, prune_containers, ())                                              \
  OPERATION(api::ExecId, create_exec, (std::string_view container, api::ExecConfig config),        \
            container, config)                                                                     \
  OPERATION(api::ExecStream, start_exec, (std::string_view exec), exec)                            \
  OPERATION(api::ExecInspect, inspect_exec, (std::string_view exec), exec)

// An implementation can fail a pull in two ways: with a BackendError before there is a stream, or
// with a PullProgressLine whose error is set once lines are going out. The stream outlives the
// call that made it, while image is borrowed for that call alone, so whatever the stream still
// needs of the reference has to be copied into it.
#define VORN_IMAGE_OPERATIONS(OPERATION)                                                         \
  OPERATION(AsyncStream<api::PullProgressLine>, pull_image,                                      \
            (std::string_view image, std::optional<api::RegistryAuth> auth,                      \
             std::optional<core::Platform> platform),                                            \
            image, auth, platform)                                                               \
  OPERATION(std::vector<api::ImageSummary>, list_images, ())                                     \
  OPERATION(void, tag_image, (std::string_view source, std::string_view target), source, target) \
  OPERATION(api::PrunedImages, prune_images, (bool all), all)

// The name in CreateVolumeOptions may be empty, so a caller reads the volume's name from the
// VolumeInfo answered and not from what it sent. prune_volumes shares PrunedVolumes with
// prune_containers: the removed texts are volume names here and container ids there.
#define VORN_VOLUME_OPERATIONS(OPERATION)                                                \
  OPERATION(api::VolumeInfo, create_volume, (api::CreateVolumeOptions options), options) \
  OPERATION(std::vector<api::VolumeInfo>, list_volumes, ())                              \
  OPERATION(void, remove_volume, (std::string_view volume, bool force), volume, force)   \
  OPERATION(api::PrunedVolumes, prune_volumes, (bool all), all)

// disconnect_network takes the container and its force flag as one pair, for example {"web",
// true}. That text is owned by the pair, unlike the borrowed network beside it. The comma inside
// std::pair<std::string, bool> does no harm because the parameter list stands in parentheses,
// which the preprocessor keeps as one argument.
#define VORN_NETWORK_OPERATIONS(OPERATION)                                                         \
  OPERATION(std::vector<api::NetworkSummary>, list_networks, ())                                   \
  OPERATION(api::NetworkDetail, inspect_network, (std::string_view network), network)              \
  OPERATION(api::CreatedNetwork, create_network, (core::NetworkSpec spec), spec)                   \
  OPERATION(void, remove_network, (std::string_view network), network)                             \
  OPERATION(void, connect_network, (std::string_view network, api::NetworkConnectOptions options), \
            network, options)                                                                      \
  OPERATION(void, disconnect_network,                                                              \
            (std::string_view network, std::pair<std::string, bool> container_and_force), network, \
            container_and_force)                                                                   \
  OPERATION(api::PrunedNetworks, prune_networks, ())

// The version of update_service travels beside the options because ServiceUpdateOptions has no
// field for it: it holds the wanted specification, the credentials and the rollback flag.
// create_service answers the same record as create_container, with an id and warnings, while
// update_service answers a bare list of texts, as the caller already has the service.
#define VORN_SERVICE_OPERATIONS(OPERATION)                                                        \
  OPERATION(api::CreatedWithWarnings, create_service, (api::ServiceCreateOptions options),        \
            options)                                                                              \
  OPERATION(std::vector<api::ServiceSummary>, list_services, ())                                  \
  OPERATION(api::ServiceDetail, inspect_service, (std::string_view service), service)             \
  OPERATION(std::vector<std::string>, update_service,                                             \
            (std::string_view service, std::uint64_t version, api::ServiceUpdateOptions options), \
            service, version, options)                                                            \
  OPERATION(void, remove_service, (std::string_view service), service)                            \
  OPERATION(std::vector<api::TaskSummary>, list_tasks, (api::TaskFilters filters), filters)       \
  OPERATION(api::TaskDetail, inspect_task, (std::string_view task), task)

// Secrets and configs have the same four operations with the same shapes, so a change to one half
// usually has its twin in the other. The list and inspect results are the core records themselves
// and not api summaries, so a field added to core::Secret or core::Config reaches the route layer
// at once.
#define VORN_SECRET_OPERATIONS(OPERATION)                                    \
  OPERATION(std::string, create_secret, (core::SecretSpec spec), spec)       \
  OPERATION(std::vector<core::Secret>, list_secrets, ())                     \
  OPERATION(core::Secret, inspect_secret, (std::string_view secret), secret) \
  OPERATION(void, remove_secret, (std::string_view secret), secret)          \
  OPERATION(std::string, create_config, (core::ConfigSpec spec), spec)       \
  OPERATION(std::vector<core::Config>, list_configs, ())                     \
  OPERATION(core::Config, inspect_config, (std::string_view config), config) \
  OPERATION(void, remove_config, (std::string_view config), config)

// The rotations and swarm_set_autolock answer the same SwarmDetail as swarm_inspect. That record
// has no field of its own for the unlock key, so a caller that wants the key after
// swarm_rotate_unlock_key asks swarm_unlock_key for it. In update_node the role and availability
// are plain values with defaults, not optionals: an update filled in with labels alone also says
// Worker and Active, and the backend cannot tell that from a choice. A caller changing one field
// of a manager therefore copies the others in first.
#define VORN_SWARM_OPERATIONS(OPERATION)                                                      \
  OPERATION(std::string, swarm_init, (api::SwarmInitOptions options), options)                \
  OPERATION(void, swarm_join, (api::SwarmJoinOptions options), options)                       \
  OPERATION(void, swarm_leave, (bool force), force)                                           \
  OPERATION(api::SwarmDetail, swarm_inspect, ())                                              \
  OPERATION(api::SwarmDetail, swarm_rotate_token, (bool manager), manager)                    \
  OPERATION(api::SwarmDetail, swarm_set_autolock, (bool enabled), enabled)                    \
  OPERATION(std::string, swarm_unlock_key, ())                                                \
  OPERATION(api::SwarmDetail, swarm_rotate_unlock_key, ())                                    \
  OPERATION(api::SwarmDetail, swarm_rotate_ca, (std::uint64_t force_rotate), force_rotate)    \
  OPERATION(api::SwarmStatus, swarm_status, ())                                               \
  OPERATION(std::vector<api::NodeSummary>, list_nodes, ())                                    \
  OPERATION(api::NodeDetail, inspect_node, (std::string_view node), node)                     \
  OPERATION(void, update_node,                                                                \
            (std::string_view node, std::uint64_t version, api::NodeSpecUpdate update), node, \
            version, update)                                                                  \
  OPERATION(void, remove_node, (std::string_view node, bool force), node, force)

// system_summary carries the same Counts as system_counts together with the swarm status, read at
// one moment. Calling system_counts and swarm_status one after the other could mix two states of
// the node. The event stream lives on after its call returns, and since is passed by value, so the
// stream can keep it.
#define VORN_SYSTEM_OPERATIONS(OPERATION)                                                    \
  OPERATION(AsyncStream<api::EventMessage>, events, (std::optional<api::Time> since), since) \
  OPERATION(api::Counts, system_counts, ())                                                  \
  OPERATION(api::SystemSummary, system_summary, ())

// Every operation of every family.
#define VORN_BACKEND_OPERATIONS(OPERATION) \
  VORN_CONTAINER_OPERATIONS(OPERATION)     \
  VORN_IMAGE_OPERATIONS(OPERATION)         \
  VORN_VOLUME_OPERATIONS(OPERATION)        \
  VORN_NETWORK_OPERATIONS(OPERATION)       \
  VORN_SERVICE_OPERATIONS(OPERATION)       \
  VORN_SECRET_OPERATIONS(OPERATION)        \
  VORN_SWARM_OPERATIONS(OPERATION)         \
  VORN_SYSTEM_OPERATIONS(OPERATION)

// Makes one pure virtual function of a list line. The start_exec line, for example, becomes:
// virtual Op<api::ExecStream> start_exec (std::string_view exec) const = 0. The argument names
// fall into the variadic part and are dropped here; they serve macros that forward or record a
// call. Op is looked up in the class where the macro is expanded. A result type with a bare comma,
// such as a std::pair, would be split into two macro arguments, so it needs an alias first.
#define VORN_DECLARE_OPERATION(result, name, parameters, ...) \
  virtual Op<result> name parameters const = 0;
// In a class that implements operations: the declaration of each it overrides.
#define VORN_OVERRIDE_OPERATION(result, name, parameters, ...) \
  Op<result> name parameters const override;

// What every family shares: the awaitable its operations answer, and deletion through it.
class OperationFamily {
 public:
  // A coroutine of this type does not run when it is called, only once it is awaited. Its
  // string_view arguments must therefore stay alive until the await completes, and a BackendError
  // thrown in its body appears at the co_await and not at the call.
  template <typename T>
  using Op = boost::asio::awaitable<T>;

  // Inheritance from this class is not virtual, so a Backend holds one OperationFamily for each
  // family. Deleting through a Backend or family pointer works, but a Backend pointer does not
  // convert directly to an OperationFamily pointer, as that base is ambiguous.
  virtual ~OperationFamily() = default;
};

// Containers, their logs, waits and exec sessions.
class ContainerOperations : public OperationFamily {
 public:
  // The exec operations follow an order: create_exec answers the ExecId whose text start_exec and
  // inspect_exec then take. The list that list_containers answers is shared between readers, hence
  // the pointer to const.
  VORN_CONTAINER_OPERATIONS(VORN_DECLARE_OPERATION)
};

// Pulling, listing, tagging and pruning of images. As in the other families the operations are
// const, so a reference to const is enough to call them, and state that an implementation changes
// in them must be reachable from a const object.
class ImageOperations : public OperationFamily {
 public:
  // A line added to the list becomes a pure virtual here and an override in classes that expand
  // the same list with VORN_OVERRIDE_OPERATION. Such a class still compiles without the new
  // definition; the gap shows up when the program is linked.
  VORN_IMAGE_OPERATIONS(VORN_DECLARE_OPERATION)
};

// Creation, listing, removal and pruning of volumes, which are addressed by a borrowed text.
class VolumeOperations : public OperationFamily {
 public:
  VORN_VOLUME_OPERATIONS(VORN_DECLARE_OPERATION)
};

// Networks and the containers attached to them.
class NetworkOperations : public OperationFamily {
 public:
  VORN_NETWORK_OPERATIONS(VORN_DECLARE_OPERATION)
};

// Services and their tasks.
class ServiceOperations : public OperationFamily {
 public:
  VORN_SERVICE_OPERATIONS(VORN_DECLARE_OPERATION)
};

// Secrets and configs.
class SecretOperations : public OperationFamily {
 public:
  VORN_SECRET_OPERATIONS(VORN_DECLARE_OPERATION)
};

// The swarm and its nodes.
class SwarmOperations : public OperationFamily {
 public:
  VORN_SWARM_OPERATIONS(VORN_DECLARE_OPERATION)
};

// Events and the object counts.
class SystemOperations : public OperationFamily {
 public:
  VORN_SYSTEM_OPERATIONS(VORN_DECLARE_OPERATION)
};

// The whole engine backend: every family.
class Backend : public ContainerOperations,
                public ImageOperations,
                public VolumeOperations,
                public NetworkOperations,
                public ServiceOperations,
                public SecretOperations,
                public SwarmOperations,
                public SystemOperations {
 public:
  // Declared again so that a class derived from Backend finds Op here, before lookup reaches the
  // OperationFamily bases. It must stay the same type as OperationFamily::Op:
  // VORN_OVERRIDE_OPERATION builds its return types from this one, and a different awaitable would
  // no longer match the functions it overrides.
  template <typename T>
  using Op = boost::asio::awaitable<T>;
};

// What every operation answers (501) while no backend is installed.
inline constexpr std::string_view kWiringPending = "daemon wiring pending";

}  // namespace vorn::api
