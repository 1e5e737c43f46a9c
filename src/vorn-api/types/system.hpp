// Engine API system records: the version and information answers with the swarm summary, and
// the event stream line.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "vorn-api/types/common.hpp"
#include "vorn-api/types/swarm.hpp"

namespace vorn::api::types {

using TextMap = std::map<std::string, std::string>;
using Strings = std::vector<std::string>;

// The name is written even when empty, so a default version answer still carries
// "Platform":{"Name":""}.
struct PlatformInfo {
  std::string name;
};
// The tag argument carries no data; its type picks this overload. Each entry ties a JSON key to a
// member, and the order of the entries is the order of the keys in the output.
constexpr auto fields(rec::tag<PlatformInfo>) {
  return record("PlatformInfo", field("Name", &PlatformInfo::name));
}

// These values are all text, and an empty one is written as "" rather than left out. A component
// without details therefore still shows all seven keys.
struct EngineDetails {
  std::string api_version;
  std::string arch;
  std::string build_time;
  std::string git_commit;
  std::string kernel_version;
  std::string min_api_version;
  std::string os;
};
constexpr auto fields(rec::tag<EngineDetails>) {
  using T = EngineDetails;
  // Key spelling is part of the wire format and is not uniform: "ApiVersion" but "MinAPIVersion".
  // Clients that match keys by case depend on both forms.
  return record("EngineDetails", field("ApiVersion", &T::api_version), field("Arch", &T::arch),
                field("BuildTime", &T::build_time), field("GitCommit", &T::git_commit),
                field("KernelVersion", &T::kernel_version),
                field("MinAPIVersion", &T::min_api_version), field("Os", &T::os));
}

// The tests fill this by position, as in ComponentVersion{"Engine", "1", {}}. Swapping name and
// version would still compile and exchange their values.
struct ComponentVersion {
  std::string name;
  std::string version;
  EngineDetails details;
};
constexpr auto fields(rec::tag<ComponentVersion>) {
  using T = ComponentVersion;
  return record("ComponentVersion", field("Name", &T::name), field("Version", &T::version),
                field("Details", &T::details));
}

// GET /version.
struct VersionResponse {
  PlatformInfo platform;
  std::vector<ComponentVersion> components;
  std::string version;
  // The API versions, commit, system, architecture, kernel and build time also exist in
  // EngineDetails. Nothing here links the two copies, so the code that fills the answer has to set
  // both.
  std::string api_version;
  std::string min_api_version;
  std::string git_commit;
  std::string os;
  std::string arch;
  std::string kernel_version;
  std::string build_time;
};
constexpr auto fields(rec::tag<VersionResponse>) {
  using T = VersionResponse;
  return record("VersionResponse", field("Platform", &T::platform),
                field("Components", &T::components), field("Version", &T::version),
                field("ApiVersion", &T::api_version), field("MinAPIVersion", &T::min_api_version),
                field("GitCommit", &T::git_commit), field("Os", &T::os), field("Arch", &T::arch),
                field("KernelVersion", &T::kernel_version), field("BuildTime", &T::build_time));
}

struct RemoteManagerWire {
  std::string node_id;
  std::string addr;
};
constexpr auto fields(rec::tag<RemoteManagerWire>) {
  using T = RemoteManagerWire;
  return record("RemoteManagerWire", field("NodeID", &T::node_id), field("Addr", &T::addr));
}

// `Swarm.Cluster` of GET /info on a manager: the swarm answer without its join tokens.
struct ClusterInfoWire {
  std::string id;
  ObjectVersionWire version;
  std::string created_at;
  std::string updated_at;
  SwarmSpecWire spec;
  TlsInfoWire tls_info;
  // The scalars have initialisers because a default-initialised record would otherwise hold
  // indeterminate values in them; the strings and lists start empty by themselves.
  bool root_rotation_in_progress = false;
  std::uint32_t data_path_port = 0;
  Strings default_addr_pool;
  std::uint32_t subnet_size = 0;
};
constexpr auto fields(rec::tag<ClusterInfoWire>) {
  using T = ClusterInfoWire;
  // DataPathPort comes before DefaultAddrPool and SubnetSize here, while the full swarm answer
  // writes it after both. The two orders are separate, so copying one list over the other would
  // change the output.
  return record("ClusterInfoWire", field("ID", &T::id), field("Version", &T::version),
                field("CreatedAt", &T::created_at), field("UpdatedAt", &T::updated_at),
                field("Spec", &T::spec), field("TLSInfo", &T::tls_info),
                field("RootRotationInProgress", &T::root_rotation_in_progress),
                field("DataPathPort", &T::data_path_port),
                field("DefaultAddrPool", &T::default_addr_pool),
                field("SubnetSize", &T::subnet_size));
}

// The `Swarm` section of GET /info.
struct SwarmInfoResponse {
  std::string node_id;
  std::string node_addr;
  std::string local_node_state;
  bool control_available = false;
  std::string error;
  // The optional keeps two states apart: no list at all is written as null, and a list with no
  // entries as [].
  std::optional<std::vector<RemoteManagerWire>> remote_managers;
  // Zero means the key is left out, so a reader cannot tell a count of zero from one that was
  // never set.
  std::int64_t nodes = 0;
  std::int64_t managers = 0;
  // When absent the whole key disappears, unlike remote_managers, which leaves a null behind.
  std::optional<ClusterInfoWire> cluster;
};
constexpr auto fields(rec::tag<SwarmInfoResponse>) {
  using T = SwarmInfoResponse;
  // A default record ends at "RemoteManagers":null. With nodes = 2, managers = 0 and an empty
  // manager list, the tail becomes "RemoteManagers":[],"Nodes":2, with no Managers and no Cluster
  // key.
  return record("SwarmInfoResponse", field("NodeID", &T::node_id), field("NodeAddr", &T::node_addr),
                field("LocalNodeState", &T::local_node_state),
                field("ControlAvailable", &T::control_available), field("Error", &T::error),
                field("RemoteManagers", &T::remote_managers).write_rule(Rule::NullWhenAbsent),
                field("Nodes", &T::nodes).write_rule(Rule::OmitWhenZero),
                field("Managers", &T::managers).write_rule(Rule::OmitWhenZero),
                field("Cluster", &T::cluster).write_rule(Rule::OmitWhenAbsent));
}

// GET /info.
struct InfoResponse {
  std::string id;
  std::string name;
  std::int64_t ncpu = 0;
  std::int64_t mem_total = 0;
  std::string operating_system;
  std::string os_version;
  std::string os_type;
  std::string architecture;
  std::string server_version;
  std::string driver;
  std::int64_t containers = 0;
  std::int64_t containers_running = 0;
  std::int64_t containers_paused = 0;
  std::int64_t containers_stopped = 0;
  std::int64_t images = 0;
  // Held by value, not as an optional, so the section is present in each answer. With no swarm
  // data its texts are empty and control_available is false.
  SwarmInfoResponse swarm;
  Strings warnings;
};
constexpr auto fields(rec::tag<InfoResponse>) {
  using T = InfoResponse;
  // No entry sets a writing rule, so zero counts and empty texts stay visible in the answer, and
  // an empty warnings list is written as [].
  return record("InfoResponse", field("ID", &T::id), field("Name", &T::name),
                field("NCPU", &T::ncpu), field("MemTotal", &T::mem_total),
                field("OperatingSystem", &T::operating_system), field("OSVersion", &T::os_version),
                field("OSType", &T::os_type), field("Architecture", &T::architecture),
                field("ServerVersion", &T::server_version), field("Driver", &T::driver),
                field("Containers", &T::containers),
                field("ContainersRunning", &T::containers_running),
                field("ContainersPaused", &T::containers_paused),
                field("ContainersStopped", &T::containers_stopped), field("Images", &T::images),
                field("Swarm", &T::swarm), field("Warnings", &T::warnings));
}

struct EventActorResponse {
  std::string id;
  // The map is ordered by key, so the same attributes give the same bytes whatever order they were
  // inserted in.
  TextMap attributes;
};
constexpr auto fields(rec::tag<EventActorResponse>) {
  using T = EventActorResponse;
  return record("EventActorResponse", field("ID", &T::id), field("Attributes", &T::attributes));
}

// One line of GET /events.
struct EventResponse {
  std::string type;
  std::string action;
  EventActorResponse actor;
  std::string scope;
  // Signed, and written as it stands: -1 comes out as "time":-1, and zero is not dropped.
  std::int64_t time = 0;
  std::int64_t time_nano = 0;
};
constexpr auto fields(rec::tag<EventResponse>) {
  using T = EventResponse;
  // The case of the keys is mixed on purpose of the format: Type, Action and Actor are
  // capitalised, while scope, time and timeNano are not.
  return record("EventResponse", field("Type", &T::type), field("Action", &T::action),
                field("Actor", &T::actor), field("scope", &T::scope), field("time", &T::time),
                field("timeNano", &T::time_nano));
}

}  // namespace vorn::api::types

// Only the top-level answers are listed, each with a matching instantiation in system.cpp. The
// nested records are reached through the field lists of these three, so they need no line of their
// own. Keep both lists in step.
VORN_API_JSON_RECORD(vorn::api::types::VersionResponse);
VORN_API_JSON_RECORD(vorn::api::types::InfoResponse);
VORN_API_JSON_RECORD(vorn::api::types::EventResponse);
