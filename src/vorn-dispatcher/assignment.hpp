// One network as one node sees it: the network, every task endpoint on it anywhere in the
// cluster and the gateway of every node, as the manager ships it in assignment messages; and the
// comparison of two versions of it, which tells what must be programmed again.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "vorn-base/codec/cbor_record.hpp"
#include "vorn-core/id.hpp"
#include "vorn-core/net.hpp"
#include "vorn-core/network.hpp"
#include "vorn-core/task_state.hpp"

namespace vorn::dispatcher {

struct NetworkEndpoint {
  core::Id task_id;
  core::Id node_id;
  core::Ipv4Addr addr;
  // The underlay address of the task's node, for forwarding entries.
  core::Ipv4Addr vtep;
  std::string service_name;
  std::string task_name;
  std::vector<std::string> aliases;
  core::TaskState state = core::TaskState::New;
  bool operator==(const NetworkEndpoint&) const = default;
};
constexpr auto fields(rec::tag<NetworkEndpoint>) {
  using T = NetworkEndpoint;
  return rec::record("NetworkEndpoint", rec::field("task_id", &T::task_id),
                     rec::field("node_id", &T::node_id), rec::field("addr", &T::addr),
                     rec::field("vtep", &T::vtep),
                     rec::field("service_name", &T::service_name).default_when_missing(),
                     rec::field("task_name", &T::task_name).default_when_missing(),
                     rec::field("aliases", &T::aliases).default_when_missing(),
                     rec::field("state", &T::state).default_when_missing());
}

struct GatewayAttachment {
  core::Id node_id;
  core::Ipv4Addr addr;
  core::Ipv4Addr vtep;
  bool operator==(const GatewayAttachment&) const = default;
};
constexpr auto fields(rec::tag<GatewayAttachment>) {
  using T = GatewayAttachment;
  return rec::record("GatewayAttachment", rec::field("node_id", &T::node_id),
                     rec::field("addr", &T::addr), rec::field("vtep", &T::vtep));
}

// What moved between two versions of one network's endpoint table; each list in ascending
// task-id order.
struct EndpointChanges {
  std::vector<NetworkEndpoint> added;    // as in the new record
  std::vector<NetworkEndpoint> removed;  // as in the previous record
  std::vector<NetworkEndpoint> moved;    // present in both, differing in any field; as in the new
  bool empty() const { return added.empty() && removed.empty() && moved.empty(); }
  bool operator==(const EndpointChanges&) const = default;
};

struct NetworkAssignment {
  // Its id is the record's id.
  core::Network network;
  std::map<core::Id, NetworkEndpoint> endpoints;   // by task id
  std::map<core::Id, GatewayAttachment> gateways;  // by node id

  const core::Id& id() const { return network.id; }
  // Compares only the endpoint tables: the network object and the gateways are not looked at.
  EndpointChanges endpoint_changes(const NetworkAssignment& previous) const;
  bool operator==(const NetworkAssignment&) const = default;
};
constexpr auto fields(rec::tag<NetworkAssignment>) {
  using T = NetworkAssignment;
  return rec::record("NetworkAssignment", rec::field("network", &T::network),
                     rec::field("endpoints", &T::endpoints),
                     rec::field("gateways", &T::gateways).default_when_missing());
}

}  // namespace vorn::dispatcher

namespace vorn::cbor {
// An IPv4 address as an array of four unsigned integers, the octets in network order
// (10.0.1.5 is [10, 0, 1, 5]); any other form fails the read.
template <>
struct Codec<core::Ipv4Addr> {
  static constexpr bool custom = true;
  static void write(Writer& w, const core::Ipv4Addr& addr);
  static core::Ipv4Addr read(Reader& r);
  static std::string expecting() { return "an array of 4 octets"; }
};
}  // namespace vorn::cbor

VORN_CBOR_EXTERN(vorn::dispatcher::NetworkEndpoint);
VORN_CBOR_EXTERN(vorn::dispatcher::GatewayAttachment);
VORN_CBOR_EXTERN(vorn::dispatcher::NetworkAssignment);
