// The cluster record: cluster-wide settings, join tokens, the certificate blacklist, the root of
// the certificate authority and an ongoing root rotation. The root key, the unlock key and the
// join tokens are secrets: they never appear in diagnostic output (their CBOR form is unchanged;
// the store seals it at rest).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "vorn-base/codec/cbor_record.hpp"
#include "vorn-base/codec/cbor_time.hpp"
#include "vorn-base/codec/record_debug.hpp"
#include "vorn-core/id.hpp"
#include "vorn-core/meta.hpp"

namespace vorn::core {

struct RaftConfig {
  std::uint64_t snapshot_interval = 0;
  std::uint64_t log_entries_for_slow_followers = 0;
  std::uint32_t heartbeat_tick = 0;
  std::uint32_t election_tick = 0;
  bool operator==(const RaftConfig&) const = default;
};
constexpr auto fields(rec::tag<RaftConfig>) {
  using T = RaftConfig;
  return rec::record(
      "RaftConfig", rec::field("snapshot_interval", &T::snapshot_interval),
      rec::field("log_entries_for_slow_followers", &T::log_entries_for_slow_followers),
      rec::field("heartbeat_tick", &T::heartbeat_tick),
      rec::field("election_tick", &T::election_tick));
}

struct DispatcherConfig {
  Duration heartbeat_period;
  bool operator==(const DispatcherConfig&) const = default;
};
constexpr auto fields(rec::tag<DispatcherConfig>) {
  using T = DispatcherConfig;
  return rec::record("DispatcherConfig", rec::field("heartbeat_period", &T::heartbeat_period));
}

struct CaConfig {
  Duration node_cert_expiry;
  std::uint64_t force_rotate = 0;
  bool operator==(const CaConfig&) const = default;
};
constexpr auto fields(rec::tag<CaConfig>) {
  using T = CaConfig;
  return rec::record("CaConfig", rec::field("node_cert_expiry", &T::node_cert_expiry),
                     rec::field("force_rotate", &T::force_rotate).default_when_missing());
}

// No fields: written as an empty map; any map reads as it.
struct TaskDefaults {
  bool operator==(const TaskDefaults&) const = default;
};
constexpr auto fields(rec::tag<TaskDefaults>) {
  return rec::empty_record<TaskDefaults>("TaskDefaults");
}

struct ClusterSpec {
  Annotations annotations;
  RaftConfig raft;
  DispatcherConfig dispatcher;
  CaConfig ca;
  TaskDefaults task_defaults;
  std::vector<std::string> default_address_pool;
  std::uint8_t subnet_size = 0;
  bool autolock = false;
  std::optional<std::string> unlock_key;
  bool operator==(const ClusterSpec&) const = default;
};
constexpr auto fields(rec::tag<ClusterSpec>) {
  using T = ClusterSpec;
  return rec::record("ClusterSpec", rec::field("annotations", &T::annotations),
                     rec::field("raft", &T::raft), rec::field("dispatcher", &T::dispatcher),
                     rec::field("ca", &T::ca), rec::field("task_defaults", &T::task_defaults),
                     rec::field("default_address_pool", &T::default_address_pool),
                     rec::field("subnet_size", &T::subnet_size),
                     rec::field("autolock", &T::autolock).default_when_missing(),
                     rec::field("unlock_key", &T::unlock_key).redacted());
}

struct JoinTokens {
  std::string worker;
  std::string manager;
  bool operator==(const JoinTokens&) const = default;
};
constexpr auto fields(rec::tag<JoinTokens>) {
  using T = JoinTokens;
  return rec::record("JoinTokens", rec::field("worker", &T::worker).redacted(),
                     rec::field("manager", &T::manager).redacted());
}

struct RootRotation {
  std::vector<std::uint8_t> new_root_cert;
  std::vector<std::uint8_t> encrypted_new_root_key;
  std::vector<std::uint8_t> cross_signed_cert;
  Timestamp started_at;
  bool operator==(const RootRotation&) const = default;
};
constexpr auto fields(rec::tag<RootRotation>) {
  using T = RootRotation;
  return rec::record("RootRotation", rec::field("new_root_cert", &T::new_root_cert),
                     rec::field("encrypted_new_root_key", &T::encrypted_new_root_key).redacted(),
                     rec::field("cross_signed_cert", &T::cross_signed_cert),
                     rec::field("started_at", &T::started_at));
}

struct Cluster {
  Id id;
  Meta meta;
  ClusterSpec spec;
  JoinTokens join_tokens;
  std::map<std::string, Timestamp> blacklisted_certs;  // node id -> removal time + 97 days
  std::optional<std::vector<std::uint8_t>> root_ca_cert;
  // The root key as clear PKCS#8 PEM despite the name; protected by the sealing of the store.
  std::optional<std::vector<std::uint8_t>> encrypted_root_ca_key;
  std::optional<RootRotation> root_rotation;
  bool operator==(const Cluster&) const = default;
};
constexpr auto fields(rec::tag<Cluster>) {
  using T = Cluster;
  return rec::record("Cluster", rec::field("id", &T::id), rec::field("meta", &T::meta),
                     rec::field("spec", &T::spec), rec::field("join_tokens", &T::join_tokens),
                     rec::field("blacklisted_certs", &T::blacklisted_certs),
                     rec::field("root_ca_cert", &T::root_ca_cert),
                     rec::field("encrypted_root_ca_key", &T::encrypted_root_ca_key).redacted(),
                     rec::field("root_rotation", &T::root_rotation));
}

// A new cluster object with the defaults a new cluster starts from: a new id, a fresh Meta, named
// "default", snapshot interval 10000, 500 entries for slow followers, heartbeat tick 1, election
// tick 10, dispatcher heartbeat 5 s, node certificates for 90 days, address pool 10.100.0.0/14
// in /24 subnets, no autolock, empty join tokens, no root CA.
Cluster default_cluster();
// The same at a given instant and with a given id (deterministic callers and tests).
Cluster default_cluster(Id id, Timestamp now);

}  // namespace vorn::core

VORN_CBOR_EXTERN(vorn::core::RaftConfig);
VORN_CBOR_EXTERN(vorn::core::DispatcherConfig);
VORN_CBOR_EXTERN(vorn::core::CaConfig);
VORN_CBOR_EXTERN(vorn::core::TaskDefaults);
VORN_CBOR_EXTERN(vorn::core::ClusterSpec);
VORN_CBOR_EXTERN(vorn::core::JoinTokens);
VORN_CBOR_EXTERN(vorn::core::RootRotation);
VORN_CBOR_EXTERN(vorn::core::Cluster);
