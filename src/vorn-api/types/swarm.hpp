// Engine API swarm, node, secret and config records: the swarm init, join, update and unlock
// bodies, the node update body, the secret and config create bodies, and the swarm, node,
// secret and config answers.
#pragma once

#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "vorn-api/types/common.hpp"
#include "vorn-api/types/service.hpp"

namespace vorn::api::types {

// ---------------------------------------------------------------------------------------------
// Swarm requests (both-way records first)

struct EncryptionConfigWire {
  // A plain bool cannot tell a missing key from an explicit false; in an update that difference is
  // carried one level up, by the optional around this record in SwarmSpecBody.
  bool auto_lock_managers = false;
};
// The tag argument carries no data: it selects the overload for one record type, and
// argument-dependent lookup finds it through the type inside the tag, so the function must stay in
// the namespace of its struct. The result is a compile-time table pairing a JSON key with a member
// pointer; a struct member without an entry here is not part of the JSON form. Being constexpr
// makes the function inline, so the header can be included from many sources.
constexpr auto fields(rec::tag<EncryptionConfigWire>) {
  return record("EncryptionConfigWire",
                field("AutoLockManagers", &EncryptionConfigWire::auto_lock_managers));
}

// `CAConfig`: read from a swarm update with the members that ask for an external or given CA,
// which the answer never holds.
struct CaConfigWire {
  std::int64_t node_cert_expiry = 0;
  std::uint64_t force_rotate = 0;
  // Entries stay as unparsed JSON, so their shape is not checked by this record.
  std::vector<nlohmann::json> external_cas;
  std::string signing_ca_cert;
  std::string signing_ca_key;
};
constexpr auto fields(rec::tag<CaConfigWire>) {
  using T = CaConfigWire;
  // This record serves both SwarmSpecBody and SwarmSpecWire. The omit rules let it do so: with the
  // last three members left empty, an answer holds just NodeCertExpiry and ForceRotate. The
  // signing key is marked redacted because it is private key material; the certificate is public
  // and has no mark.
  return record(
      "CaConfigWire", field("NodeCertExpiry", &T::node_cert_expiry),
      field("ForceRotate", &T::force_rotate),
      field("ExternalCAs", &T::external_cas).write_rule(Rule::OmitWhenEmpty),
      field("SigningCACert", &T::signing_ca_cert).write_rule(Rule::OmitWhenEmpty),
      field("SigningCAKey", &T::signing_ca_key).redacted().write_rule(Rule::OmitWhenEmpty));
}

// The body of POST /swarm/init.
struct SwarmInitBody {
  std::string listen_addr;
  std::string advertise_addr;
  std::string data_path_addr;
  std::uint32_t data_path_port = 0;
  bool force_new_cluster = false;
  bool auto_lock_managers = false;
  std::string availability;
  Strings default_addr_pool;
  std::uint32_t subnet_size = 0;
  // Kept as raw JSON, so reading the init body neither checks nor converts the members inside it.
  // SwarmSpecBody is the typed form of the same object, and turning one into the other is a
  // separate step for the user of this record.
  std::optional<nlohmann::json> spec;
};
constexpr auto fields(rec::tag<SwarmInitBody>) {
  using T = SwarmInitBody;
  return record(
      "SwarmInitBody", field("ListenAddr", &T::listen_addr),
      field("AdvertiseAddr", &T::advertise_addr), field("DataPathAddr", &T::data_path_addr),
      field("DataPathPort", &T::data_path_port), field("ForceNewCluster", &T::force_new_cluster),
      field("AutoLockManagers", &T::auto_lock_managers), field("Availability", &T::availability),
      field("DefaultAddrPool", &T::default_addr_pool), field("SubnetSize", &T::subnet_size),
      field("Spec", &T::spec));
}

// The body of POST /swarm/join.
struct SwarmJoinBody {
  std::string listen_addr;
  std::string advertise_addr;
  std::string data_path_addr;
  Strings remote_addrs;
  std::string join_token;
  std::string availability;
};
constexpr auto fields(rec::tag<SwarmJoinBody>) {
  using T = SwarmJoinBody;
  // The join token is the credential that admits a node to the swarm, so it is marked redacted
  // while the addresses beside it are not.
  return record("SwarmJoinBody", field("ListenAddr", &T::listen_addr),
                field("AdvertiseAddr", &T::advertise_addr),
                field("DataPathAddr", &T::data_path_addr), field("RemoteAddrs", &T::remote_addrs),
                field("JoinToken", &T::join_token).redacted(),
                field("Availability", &T::availability));
}

// The settings sections of a swarm specification as a client sends them: a member left out (or
// null) asks for nothing.
struct OrchestrationBody {
  // The optional keeps zero apart from silence: {"TaskHistoryRetentionLimit": 0} gives a set value
  // of 0, while {} leaves it unset. Test has_value() rather than comparing with 0.
  std::optional<std::int64_t> task_history_retention_limit;
};
constexpr auto fields(rec::tag<OrchestrationBody>) {
  return record("OrchestrationBody",
                field("TaskHistoryRetentionLimit", &OrchestrationBody::task_history_retention_limit)
                    .write_rule(Rule::OmitWhenAbsent));
}

// RaftConfigWire is the answer's counterpart of this record. It has no member for
// keep_old_snapshots, so a value sent for that setting is not reported back by GET /swarm.
struct RaftBody {
  std::optional<std::uint64_t> snapshot_interval;
  std::optional<std::uint64_t> keep_old_snapshots;
  std::optional<std::uint64_t> log_entries_for_slow_followers;
  // Both ticks are signed and 64 bits wide here but std::uint32_t in RaftConfigWire, so this
  // record can hold numbers the answer cannot. Check the range before narrowing: a plain
  // conversion would turn -1 into 4294967295, and 4294967296 into 0.
  std::optional<std::int64_t> election_tick;
  std::optional<std::int64_t> heartbeat_tick;
};
constexpr auto fields(rec::tag<RaftBody>) {
  using T = RaftBody;
  // OmitWhenAbsent looks at whether the optional is set, not at its value, so a tick explicitly
  // set to 0 is still written while an unset one leaves no key.
  return record("RaftBody",
                field("SnapshotInterval", &T::snapshot_interval).write_rule(Rule::OmitWhenAbsent),
                field("KeepOldSnapshots", &T::keep_old_snapshots).write_rule(Rule::OmitWhenAbsent),
                field("LogEntriesForSlowFollowers", &T::log_entries_for_slow_followers)
                    .write_rule(Rule::OmitWhenAbsent),
                field("ElectionTick", &T::election_tick).write_rule(Rule::OmitWhenAbsent),
                field("HeartbeatTick", &T::heartbeat_tick).write_rule(Rule::OmitWhenAbsent));
}

struct DispatcherBody {
  std::optional<std::int64_t> heartbeat_period;
};
constexpr auto fields(rec::tag<DispatcherBody>) {
  return record(
      "DispatcherBody",
      field("HeartbeatPeriod", &DispatcherBody::heartbeat_period).write_rule(Rule::OmitWhenAbsent));
}

struct TaskDefaultsBody {
  // Raw JSON, passed on without a check of its members. The answer does not mirror it, as
  // SwarmSpecWire carries its task defaults as an EmptyObjectWire.
  std::optional<nlohmann::json> log_driver;
};
constexpr auto fields(rec::tag<TaskDefaultsBody>) {
  return record("TaskDefaultsBody",
                field("LogDriver", &TaskDefaultsBody::log_driver).write_rule(Rule::OmitWhenAbsent));
}

// The body of POST /swarm/update (and the `Spec` of POST /swarm/init); its array form fills the
// keys in table order.
struct SwarmSpecBody {
  // Not optional, unlike the members below: a missing name and an empty one look the same after
  // reading.
  std::string name;
  // Unset and empty are different states here: no Labels key leaves the optional unset, while {}
  // gives a set but empty map.
  std::optional<TextMap> labels;
  // The sections are held by value inside optionals, which need complete types, so their records
  // must be defined above this struct.
  std::optional<EncryptionConfigWire> encryption_config;
  std::optional<CaConfigWire> ca_config;
  std::optional<OrchestrationBody> orchestration;
  std::optional<RaftBody> raft;
  std::optional<DispatcherBody> dispatcher;
  std::optional<TaskDefaultsBody> task_defaults;
};
constexpr auto fields(rec::tag<SwarmSpecBody>) {
  using T = SwarmSpecBody;
  constexpr auto omit_absent = Rule::OmitWhenAbsent;
  // The order of these entries is part of the wire contract because of the array form: element one
  // fills Name, two Labels, three EncryptionConfig, four CAConfig, and the last four follow from
  // Orchestration to TaskDefaults. Moving an entry would silently shift values into other keys.
  // SwarmSpecWire uses a different order, with Orchestration third, so the two tables must not be
  // aligned with each other.
  return record("SwarmSpecBody", field("Name", &T::name), field("Labels", &T::labels),
                field("EncryptionConfig", &T::encryption_config), field("CAConfig", &T::ca_config),
                field("Orchestration", &T::orchestration).write_rule(omit_absent),
                field("Raft", &T::raft).write_rule(omit_absent),
                field("Dispatcher", &T::dispatcher).write_rule(omit_absent),
                field("TaskDefaults", &T::task_defaults).write_rule(omit_absent));
}

// The body of POST /swarm/unlock.
struct UnlockKeyBody {
  std::string unlock_key;
};
constexpr auto fields(rec::tag<UnlockKeyBody>) {
  // The key unlocks a locked manager, hence the redacted mark; UnlockKeyResponse marks the same
  // value.
  return record("UnlockKeyBody", field("UnlockKey", &UnlockKeyBody::unlock_key).redacted());
}

// ---------------------------------------------------------------------------------------------
// Swarm answers

struct OrchestrationConfigWire {
  // The answer types use plain members where the request types use optionals: an answer states the
  // setting in force, so there is no "not asked for" state, and a member nobody fills reads as 0.
  std::int64_t task_history_retention_limit = 0;
};
constexpr auto fields(rec::tag<OrchestrationConfigWire>) {
  return record(
      "OrchestrationConfigWire",
      field("TaskHistoryRetentionLimit", &OrchestrationConfigWire::task_history_retention_limit));
}

struct RaftConfigWire {
  std::uint64_t snapshot_interval = 0;
  std::uint64_t log_entries_for_slow_followers = 0;
  // Narrower than the std::int64_t ticks of RaftBody; a value copied from there must lie between 0
  // and 4294967295.
  std::uint32_t election_tick = 0;
  std::uint32_t heartbeat_tick = 0;
};
constexpr auto fields(rec::tag<RaftConfigWire>) {
  using T = RaftConfigWire;
  return record("RaftConfigWire", field("SnapshotInterval", &T::snapshot_interval),
                field("LogEntriesForSlowFollowers", &T::log_entries_for_slow_followers),
                field("ElectionTick", &T::election_tick),
                field("HeartbeatTick", &T::heartbeat_tick));
}

struct DispatcherConfigWire {
  std::int64_t heartbeat_period = 0;
};
constexpr auto fields(rec::tag<DispatcherConfigWire>) {
  return record("DispatcherConfigWire",
                field("HeartbeatPeriod", &DispatcherConfigWire::heartbeat_period));
}

// Answer form of the specification. Its sections are plain members, so unlike SwarmSpecBody it
// cannot express a missing section: one that is not filled in goes out with its defaults.
struct SwarmSpecWire {
  std::string name;
  TextMap labels;
  OrchestrationConfigWire orchestration;
  RaftConfigWire raft;
  DispatcherConfigWire dispatcher;
  CaConfigWire ca_config;
  EmptyObjectWire task_defaults;
  EncryptionConfigWire encryption_config;
};
constexpr auto fields(rec::tag<SwarmSpecWire>) {
  using T = SwarmSpecWire;
  return record("SwarmSpecWire", field("Name", &T::name), field("Labels", &T::labels),
                field("Orchestration", &T::orchestration), field("Raft", &T::raft),
                field("Dispatcher", &T::dispatcher), field("CAConfig", &T::ca_config),
                field("TaskDefaults", &T::task_defaults),
                field("EncryptionConfig", &T::encryption_config));
}

struct TlsInfoWire {
  std::string trust_root;
};
constexpr auto fields(rec::tag<TlsInfoWire>) {
  // With an empty trust root the key is dropped, but TLSInfo itself has no omit rule in
  // SwarmResponse, so a client has to expect the object without TrustRoot.
  return record("TlsInfoWire",
                field("TrustRoot", &TlsInfoWire::trust_root).write_rule(Rule::OmitWhenEmpty));
}

struct JoinTokensWire {
  std::string worker;
  std::string manager;
};
constexpr auto fields(rec::tag<JoinTokensWire>) {
  using T = JoinTokensWire;
  // Either token lets its holder join the swarm, the manager one with control over it, so both
  // carry the mark. SwarmJoinBody takes such a token as JoinToken.
  return record("JoinTokensWire", field("Worker", &T::worker).redacted(),
                field("Manager", &T::manager).redacted());
}

// GET /swarm.
struct SwarmResponse {
  std::string id;
  ObjectVersionWire version;
  // Times are kept as finished text; whoever fills the record does the formatting, and nothing
  // here checks it.
  std::string created_at;
  std::string updated_at;
  SwarmSpecWire spec;
  TlsInfoWire tls_info;
  bool root_rotation_in_progress = false;
  Strings default_addr_pool;
  std::uint32_t subnet_size = 0;
  std::uint32_t data_path_port = 0;
  JoinTokensWire join_tokens;
};
constexpr auto fields(rec::tag<SwarmResponse>) {
  using T = SwarmResponse;
  // JoinTokens has no redacted mark at this level; the marks sit on the two members in
  // JoinTokensWire, and must stay there.
  return record("SwarmResponse", field("ID", &T::id), field("Version", &T::version),
                field("CreatedAt", &T::created_at), field("UpdatedAt", &T::updated_at),
                field("Spec", &T::spec), field("TLSInfo", &T::tls_info),
                field("RootRotationInProgress", &T::root_rotation_in_progress),
                field("DefaultAddrPool", &T::default_addr_pool),
                field("SubnetSize", &T::subnet_size), field("DataPathPort", &T::data_path_port),
                field("JoinTokens", &T::join_tokens));
}

// GET /swarm/unlockkey.
struct UnlockKeyResponse {
  std::string unlock_key;
};
// An empty key leaves UnlockKey out of the answer altogether, so a swarm without a key yields a
// record with no members to write. The request record UnlockKeyBody has no such rule.
constexpr auto fields(rec::tag<UnlockKeyResponse>) {
  return record("UnlockKeyResponse", field("UnlockKey", &UnlockKeyResponse::unlock_key)
                                         .redacted()
                                         .write_rule(Rule::OmitWhenEmpty));
}

// ---------------------------------------------------------------------------------------------
// Nodes

// The body of POST /nodes/{id}/update; written back under "Spec" of a node.
struct NodeSpecWire {
  std::string name;
  TextMap labels;
  // Role and availability are free text here: an unknown word is read without complaint, so the
  // code that applies the update has to check the values.
  std::string role;
  std::string availability;
};
constexpr auto fields(rec::tag<NodeSpecWire>) {
  using T = NodeSpecWire;
  // An empty name drops its key, but empty labels follow the default write behaviour, unlike in
  // SecretSpecWire and ConfigSpecWire, where empty labels are dropped.
  return record("NodeSpecWire", field("Name", &T::name).write_rule(Rule::OmitWhenEmpty),
                field("Labels", &T::labels), field("Role", &T::role),
                field("Availability", &T::availability));
}

struct EngineDescriptionWire {
  std::string engine_version;
  TextMap labels;
  // Plugin entries are raw JSON, so their layout is decided by the code that fills the vector.
  std::vector<nlohmann::json> plugins;
};
constexpr auto fields(rec::tag<EngineDescriptionWire>) {
  using T = EngineDescriptionWire;
  return record("EngineDescriptionWire", field("EngineVersion", &T::engine_version),
                field("Labels", &T::labels), field("Plugins", &T::plugins));
}

struct NodeDescriptionWire {
  std::string hostname;
  PlatformWire platform;
  ResourcesWire resources;
  EngineDescriptionWire engine;
};
constexpr auto fields(rec::tag<NodeDescriptionWire>) {
  using T = NodeDescriptionWire;
  return record("NodeDescriptionWire", field("Hostname", &T::hostname),
                field("Platform", &T::platform), field("Resources", &T::resources),
                field("Engine", &T::engine));
}

struct NodeStatusWire {
  std::string state;
  std::string message;
  std::string addr;
};
constexpr auto fields(rec::tag<NodeStatusWire>) {
  using T = NodeStatusWire;
  return record("NodeStatusWire", field("State", &T::state), field("Message", &T::message),
                field("Addr", &T::addr));
}

struct ManagerStatusWire {
  bool leader = false;
  std::string reachability;
  std::string addr;
};
constexpr auto fields(rec::tag<ManagerStatusWire>) {
  using T = ManagerStatusWire;
  return record("ManagerStatusWire", field("Leader", &T::leader),
                field("Reachability", &T::reachability), field("Addr", &T::addr));
}

// One element of the node list as well as the answer for a single node; the vector of this type is
// registered at the end of the header for the list.
struct NodeResponse {
  std::string id;
  ObjectVersionWire version;
  std::string created_at;
  std::string updated_at;
  NodeSpecWire spec;
  NodeDescriptionWire description;
  NodeStatusWire status;
  // Set for managers and left unset for workers. The omit rule then removes the key, so clients
  // can tell a worker by the missing ManagerStatus; a default-constructed value would instead be
  // written as a manager that is not leader.
  std::optional<ManagerStatusWire> manager_status;
};
constexpr auto fields(rec::tag<NodeResponse>) {
  using T = NodeResponse;
  return record("NodeResponse", field("ID", &T::id), field("Version", &T::version),
                field("CreatedAt", &T::created_at), field("UpdatedAt", &T::updated_at),
                field("Spec", &T::spec), field("Description", &T::description),
                field("Status", &T::status),
                field("ManagerStatus", &T::manager_status).write_rule(Rule::OmitWhenAbsent));
}

// ---------------------------------------------------------------------------------------------
// Secrets and configs

// The body of POST /secrets/create; written back (without its content) under "Spec".
struct SecretSpecWire {
  std::string name;
  TextMap labels;
  // Must be left unset when this record is placed in a SecretResponse. OmitWhenAbsent drops the
  // key just for an unset optional, so clearing the string to "" is not enough: that still counts
  // as present.
  std::optional<std::string> data;
  std::optional<nlohmann::json> driver;
  std::optional<nlohmann::json> templating;
};
constexpr auto fields(rec::tag<SecretSpecWire>) {
  using T = SecretSpecWire;
  // Data is marked redacted here but not in ConfigSpecWire, since the content of a secret is
  // confidential and that of a config is meant to be readable.
  return record("SecretSpecWire", field("Name", &T::name),
                field("Labels", &T::labels).write_rule(Rule::OmitWhenEmpty),
                field("Data", &T::data).redacted().write_rule(Rule::OmitWhenAbsent),
                field("Driver", &T::driver).write_rule(Rule::OmitWhenAbsent),
                field("Templating", &T::templating).write_rule(Rule::OmitWhenAbsent));
}

// The body of POST /configs/create; written back under "Spec".
struct ConfigSpecWire {
  std::string name;
  TextMap labels;
  // Shares the type and omit rule of the secret's data, but is filled in answers too, so a reader
  // of the config gets its content back. The text is stored as received; no decoding happens in
  // this record.
  std::optional<std::string> data;
  std::optional<nlohmann::json> templating;
};
constexpr auto fields(rec::tag<ConfigSpecWire>) {
  using T = ConfigSpecWire;
  return record("ConfigSpecWire", field("Name", &T::name),
                field("Labels", &T::labels).write_rule(Rule::OmitWhenEmpty),
                field("Data", &T::data).write_rule(Rule::OmitWhenAbsent),
                field("Templating", &T::templating).write_rule(Rule::OmitWhenAbsent));
}

struct SecretResponse {
  std::string id;
  ObjectVersionWire version;
  std::string created_at;
  std::string updated_at;
  // The create body reused as an answer: see the data member of SecretSpecWire for what must stay
  // unset.
  SecretSpecWire spec;
};
constexpr auto fields(rec::tag<SecretResponse>) {
  using T = SecretResponse;
  return record("SecretResponse", field("ID", &T::id), field("Version", &T::version),
                field("CreatedAt", &T::created_at), field("UpdatedAt", &T::updated_at),
                field("Spec", &T::spec));
}

struct ConfigResponse {
  std::string id;
  ObjectVersionWire version;
  std::string created_at;
  std::string updated_at;
  // Same layout as SecretResponse apart from this member; the separate spec type is what lets
  // config content be written back without the redacted mark.
  ConfigSpecWire spec;
};
constexpr auto fields(rec::tag<ConfigResponse>) {
  using T = ConfigResponse;
  return record("ConfigResponse", field("ID", &T::id), field("Version", &T::version),
                field("CreatedAt", &T::created_at), field("UpdatedAt", &T::updated_at),
                field("Spec", &T::spec));
}

}  // namespace vorn::api::types

// These lines stand outside the namespace, so the types are fully qualified. They list the types
// that are read or written as a whole; nested records such as RaftBody or JoinTokensWire are not
// listed and are reached through the fields tables of their parents. The same list, in the same
// order, is repeated with VORN_API_JSON_INSTANTIATE in swarm.cpp, and the two have to be kept in
// step.
VORN_API_JSON_RECORD(vorn::api::types::SwarmInitBody);
VORN_API_JSON_RECORD(vorn::api::types::SwarmJoinBody);
VORN_API_JSON_RECORD(vorn::api::types::SwarmSpecBody);
VORN_API_JSON_RECORD(vorn::api::types::UnlockKeyBody);
VORN_API_JSON_RECORD(vorn::api::types::SwarmResponse);
VORN_API_JSON_RECORD(vorn::api::types::UnlockKeyResponse);
VORN_API_JSON_RECORD(vorn::api::types::NodeSpecWire);
VORN_API_JSON_RECORD(vorn::api::types::NodeResponse);
// A vector is a type of its own, so the list answers need their own line beside the element type;
// the same holds for secrets and configs below.
VORN_API_JSON_RECORD(std::vector<vorn::api::types::NodeResponse>);
VORN_API_JSON_RECORD(vorn::api::types::SecretSpecWire);
VORN_API_JSON_RECORD(vorn::api::types::ConfigSpecWire);
VORN_API_JSON_RECORD(vorn::api::types::SecretResponse);
VORN_API_JSON_RECORD(std::vector<vorn::api::types::SecretResponse>);
VORN_API_JSON_RECORD(vorn::api::types::ConfigResponse);
VORN_API_JSON_RECORD(std::vector<vorn::api::types::ConfigResponse>);
