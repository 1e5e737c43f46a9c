/*
 * Builds the record that a new cluster starts from and instantiates the CBOR support for the
 * header's record types. The overload without arguments only adds a generated id and the current
 * time, so the defaults are set in one place.
 */
#include "vorn-core/cluster.hpp"

namespace vorn::core {

Cluster default_cluster(Id id, Timestamp now) {
  Cluster c;
  c.id = std::move(id);
  c.meta = Meta::at(now);
  c.spec.annotations.name = "default";
  // Positional, in the order of RaftConfig's fields; swapping the two ticks would still compile.
  c.spec.raft = RaftConfig{10000, 500, 1, 10};
  c.spec.dispatcher.heartbeat_period = Duration::from_seconds(5);
  // 90 days of 86,400 seconds each.
  c.spec.ca.node_cert_expiry = Duration::from_seconds(7'776'000);
  c.spec.ca.force_rotate = 0;
  c.spec.default_address_pool = {"10.100.0.0/14"};
  c.spec.subnet_size = 24;
  c.spec.autolock = false;
  return c;
}

Cluster default_cluster() { return default_cluster(Id::generate(), Timestamp::now()); }

}  // namespace vorn::core

VORN_CBOR_INSTANTIATE(vorn::core::RaftConfig);
VORN_CBOR_INSTANTIATE(vorn::core::DispatcherConfig);
VORN_CBOR_INSTANTIATE(vorn::core::CaConfig);
VORN_CBOR_INSTANTIATE(vorn::core::TaskDefaults);
VORN_CBOR_INSTANTIATE(vorn::core::ClusterSpec);
VORN_CBOR_INSTANTIATE(vorn::core::JoinTokens);
VORN_CBOR_INSTANTIATE(vorn::core::RootRotation);
VORN_CBOR_INSTANTIATE(vorn::core::Cluster);
