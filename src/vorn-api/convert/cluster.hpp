// Conversions of cluster-side request records into the object model: the service specification
// with its task template, mounts, health check, ports, update policies and secret and config
// references. Pure functions: the record in, the object-model record or one BackendError of kind
// Invalid out; the first refusal ends the conversion.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vorn-api/convert/convert.hpp"
#include "vorn-api/types/network.hpp"
#include "vorn-api/types/service.hpp"
#include "vorn-api/types/swarm.hpp"
#include "vorn-core/container.hpp"
#include "vorn-core/network.hpp"
#include "vorn-core/secret.hpp"
#include "vorn-core/service.hpp"
#include "vorn-core/task.hpp"

namespace vorn::api::convert::cluster {

// The error a conversion answers for a value it cannot take.
inline BackendError invalid(std::string message) {
  return BackendError::invalid(std::move(message));
}

Converted<core::ServiceSpec> service_spec(types::ServiceSpecWire wire);
Converted<core::TaskSpec> task_spec(types::TaskTemplateWire wire);
Converted<core::Mount> mount(types::MountWire wire);
Converted<core::HealthConfig> healthcheck(types::HealthcheckWire wire);
Converted<core::PortConfig> port_config(types::PortConfigWire wire);
Converted<core::UpdateConfig> update_config(types::UpdateConfigWire wire);
Converted<std::vector<core::SecretReference>> secret_references(
    std::vector<types::SecretReferenceWire> wire);
Converted<std::vector<core::ConfigReference>> config_references(
    std::vector<types::ConfigReferenceWire> wire);

// `kind` is "secret" or "config"; secrets refuse absolute target paths.
Converted<core::FileTarget> file_target(std::string_view kind, std::string_view default_name,
                                        const std::optional<types::FileTargetWire>& file,
                                        bool allow_absolute);
Converted<core::Id> reference_id(std::string_view kind, std::string_view name, std::string_view id);

// The trimmed owner, or "0" when it trims to empty.
std::string numeric_owner(std::string_view owner);
// A signed nanosecond count as a duration; a negative count is refused naming `path`.
Converted<Duration> duration(std::int64_t nanos, std::string_view path);
// The trimmed text, absent when it trims to empty.
std::optional<std::string> non_empty(std::string_view text);
// "{path} is not supported by Vorn: {reason}".
BackendError unsupported(std::string_view path, std::string_view reason);

// ---- Swarm, node, network, secret, config and task-filter requests ----

Converted<core::ConfigSpec> config_spec(types::ConfigSpecWire wire);
Converted<core::SecretSpec> secret_spec(types::SecretSpecWire wire);
// Refuses a Templating object naming a templating driver.
std::optional<BackendError> reject_templating(std::string_view kind,
                                              const std::optional<nlohmann::json>& templating);
Converted<core::NetworkSpec> network_spec(types::NetworkCreateBody wire);
// The "encrypted" flag; every other option is refused.
Converted<bool> driver_options(const std::map<std::string, std::string>& options, bool overlay);
Converted<std::optional<core::IpamConfig>> ipam_config(types::IpamWire wire);
Converted<std::optional<std::string>> ipv4_cidr(std::string_view text, std::string_view path);
Converted<NodeSpecUpdate> node_spec_update(types::NodeSpecWire wire);
Converted<core::Availability> availability(std::string_view text);
Converted<std::uint64_t> object_version(const std::optional<std::string>& version);
Converted<TaskFilters> task_filters(const std::optional<std::string>& filters);

// The service list's filters: id and name prefixes, as clients send them to find a service by
// either before they ask for its tasks. A service passes when it matches one value of each key
// given.
struct ServiceFilters {
  std::vector<std::string> ids;
  std::vector<std::string> names;
  bool matches(const core::Service& service) const;
};
// Any other key, or a value that is not a filter object, is answered as not supported yet (501,
// "filtering services is not supported yet (got ...)"); a key whose values are not texts is
// refused as invalid.
Converted<ServiceFilters> service_filters(const std::optional<std::string>& filters);
Converted<core::DesiredState> desired_state(std::string_view text);
Converted<NetworkConnectOptions> network_connect(types::NetworkConnectBody wire);
Converted<std::pair<std::string, bool>> network_disconnect(types::NetworkDisconnectBody wire);
// The init options; autolock is asked by `AutoLockManagers` or by `Spec.EncryptionConfig`.
Converted<SwarmInitOptions> swarm_init_options(const types::SwarmInitBody& wire);
// The init body's `Spec`, read as a swarm update's body; none when absent or null.
Converted<std::optional<types::SwarmSpecBody>> swarm_init_spec(const types::SwarmInitBody& wire);
// Whether `body` names a setting that swarm_spec_refusal compares with the swarm's (besides
// EncryptionConfig and CAConfig.ForceRotate).
bool names_swarm_settings(const types::SwarmSpecBody& body);
// The first setting of `body` that asks for a value other than the `current` one and that the
// node cannot change, refused by its path: Name, Labels, Orchestration, Raft, Dispatcher,
// CAConfig.NodeCertExpiry, an external or given CA, TaskDefaults.LogDriver, and (unless
// `rotates_ca`) CAConfig.ForceRotate. EncryptionConfig is applied, never refused here.
std::optional<BackendError> swarm_spec_refusal(const types::SwarmSpecBody& body,
                                               const types::SwarmSpecWire& current,
                                               bool rotates_ca);
// A manager address given without a port is the swarm port, 2377, of that host.
std::string with_swarm_port(std::string address);
// Each remote address with its port (with_swarm_port).
Converted<SwarmJoinOptions> swarm_join_options(types::SwarmJoinBody wire);

}  // namespace vorn::api::convert::cluster
