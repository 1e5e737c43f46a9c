// Cluster records of the swarm and of the daemon's system information.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "vorn-cli/api/common.hpp"

namespace vorn::cli::api::cluster {

// The two join secrets of a swarm, one for each role a node can join in. Both are marked redacted
// in the record below, since whoever holds one can bring a node into the swarm.
struct JoinTokens {
  std::string worker;
  std::string manager;
  bool operator==(const JoinTokens&) const = default;
};

// Pairs each JSON key with the member it fills. The tag argument carries the type, so
// argument-dependent lookup finds this overload in the record's own namespace. A member added to
// the struct needs its entry here as well: the defaulted comparison takes it in by itself, the
// record does not.
constexpr auto fields(rec::tag<JoinTokens>) {
  using T = JoinTokens;
  return rec::record("JoinTokens", rec::field("Worker", &T::worker).redacted(),
                     rec::field("Manager", &T::manager).redacted());
}

struct TlsInfo {
  std::string trust_root;
  bool operator==(const TlsInfo&) const = default;
};

constexpr auto fields(rec::tag<TlsInfo>) {
  return rec::record("TlsInfo", rec::field("TrustRoot", &TlsInfo::trust_root));
}

// The answer of GET /swarm. The specification is kept as the JSON value it was, so that an
// update sends back every member this program does not know.
struct Swarm {
  std::string id;
  // An update of the swarm has to name the version it was based on, so this belongs with the
  // specification read in the same answer.
  ObjectVersion version;
  JoinTokens join_tokens;
  // A default-built Swarm holds a JSON null here, not an empty object. Comparison is by JSON
  // value, so the order of an object's keys does not matter.
  nlohmann::json spec;
  TlsInfo tls_info;
  bool root_rotation_in_progress = false;
  bool operator==(const Swarm&) const = default;
};

constexpr auto fields(rec::tag<Swarm>) {
  using T = Swarm;
  return rec::record("Swarm", rec::field("ID", &T::id), rec::field("Version", &T::version),
                     rec::field("JoinTokens", &T::join_tokens), rec::field("Spec", &T::spec),
                     rec::field("TLSInfo", &T::tls_info),
                     rec::field("RootRotationInProgress", &T::root_rotation_in_progress));
}

// This node's own view of the swarm, nested under the Swarm key of SystemInfo. Without an answer
// to fill it, it stands for a node that controls nothing and counts 0 nodes.
struct SwarmInfo {
  std::string node_id;
  std::string node_addr;
  std::string local_node_state;
  bool control_available = false;
  std::int64_t nodes = 0;
  bool operator==(const SwarmInfo&) const = default;
};

constexpr auto fields(rec::tag<SwarmInfo>) {
  using T = SwarmInfo;
  return rec::record(
      "SwarmInfo", rec::field("NodeID", &T::node_id), rec::field("NodeAddr", &T::node_addr),
      rec::field("LocalNodeState", &T::local_node_state),
      rec::field("ControlAvailable", &T::control_available), rec::field("Nodes", &T::nodes));
}

// The part of GET /info the commands use.
struct SystemInfo {
  SwarmInfo swarm;
  std::string server_version;
  bool operator==(const SystemInfo&) const = default;
};

constexpr auto fields(rec::tag<SystemInfo>) {
  using T = SystemInfo;
  return rec::record("SystemInfo", rec::field("Swarm", &T::swarm),
                     rec::field("ServerVersion", &T::server_version));
}

// The node name of GET /info, read strictly: a null name is refused.
struct InfoName {
  std::string name;
  bool operator==(const InfoName&) const = default;
};

constexpr auto fields(rec::tag<InfoName>) {
  return rec::record("InfoName", rec::field("Name", &InfoName::name).strict());
}

// The answer of GET /swarm/unlockkey.
struct UnlockKeyResponse {
  std::string unlock_key;
  bool operator==(const UnlockKeyResponse&) const = default;
};

constexpr auto fields(rec::tag<UnlockKeyResponse>) {
  return rec::record("UnlockKeyResponse",
                     rec::field("UnlockKey", &UnlockKeyResponse::unlock_key).redacted());
}

// The body of POST /swarm/init.
struct SwarmInitBody {
  std::string listen_addr;
  std::string advertise_addr;
  bool force_new_cluster = false;
  bool auto_lock_managers = false;
  bool operator==(const SwarmInitBody&) const = default;
};

// Empty addresses and a false AutoLockManagers go through the conditional helpers, while
// ForceNewCluster is a plain field with no such condition.
constexpr auto fields(rec::tag<SwarmInitBody>) {
  using T = SwarmInitBody;
  return rec::record("SwarmInitBody", when_not_empty("ListenAddr", &T::listen_addr),
                     when_not_empty("AdvertiseAddr", &T::advertise_addr),
                     rec::field("ForceNewCluster", &T::force_new_cluster),
                     when_not_zero("AutoLockManagers", &T::auto_lock_managers));
}

// The body of POST /swarm/join.
struct SwarmJoinBody {
  std::string listen_addr;
  std::string advertise_addr;
  // Managers already in the swarm, which the joining node contacts. The record sets no condition
  // on the list, unlike on the two addresses above it.
  std::vector<std::string> remote_addrs;
  // The body has no member for the role: the token alone decides whether the node joins as worker
  // or manager.
  std::string join_token;
  bool operator==(const SwarmJoinBody&) const = default;
};

constexpr auto fields(rec::tag<SwarmJoinBody>) {
  using T = SwarmJoinBody;
  return rec::record("SwarmJoinBody", when_not_empty("ListenAddr", &T::listen_addr),
                     when_not_empty("AdvertiseAddr", &T::advertise_addr),
                     rec::field("RemoteAddrs", &T::remote_addrs),
                     rec::field("JoinToken", &T::join_token).redacted());
}

// The body of POST /swarm/unlock.
struct UnlockKeyBody {
  std::string unlock_key;
  bool operator==(const UnlockKeyBody&) const = default;
};

// Same key as in UnlockKeyResponse, but under its own record name, and redacted in both
// directions.
constexpr auto fields(rec::tag<UnlockKeyBody>) {
  return rec::record("UnlockKeyBody",
                     rec::field("UnlockKey", &UnlockKeyBody::unlock_key).redacted());
}

}  // namespace vorn::cli::api::cluster
