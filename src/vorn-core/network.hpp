// Network records: specification, address management, overlay keys and the network object.
#pragma once

#include <array>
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

enum class NetworkDriver { Bridge, Overlay };
constexpr auto enum_table(rec::tag<NetworkDriver>) {
  // Each driver has a lower-case and a capitalised name; a new enumerator needs a row here as
  // well.
  return rec::enum_names<NetworkDriver>("NetworkDriver",
                                        {{NetworkDriver::Bridge, "bridge", "Bridge"},
                                         {NetworkDriver::Overlay, "overlay", "Overlay"}});
}

// The three texts are independent and are not parsed here, so a filled member is no proof of a
// valid address.
struct IpamConfig {
  std::optional<std::string> subnet;    // CIDR text, as given
  std::optional<std::string> gateway;   // dotted quad inside the subnet
  std::optional<std::string> ip_range;  // CIDR text inside the subnet
  bool operator==(const IpamConfig&) const = default;
};
// Lists members by name and pointer. A member added to the struct must be added here too, or code
// that works from this list will not see it.
constexpr auto fields(rec::tag<IpamConfig>) {
  using T = IpamConfig;
  return rec::record("IpamConfig", rec::field("subnet", &T::subnet),
                     rec::field("gateway", &T::gateway), rec::field("ip_range", &T::ip_range));
}

// One overlay encryption key; the key material never appears in diagnostic output.
struct NetworkKey {
  std::uint32_t tag = 0;
  std::array<std::uint8_t, 16> key{};
  bool primary = false;
  // Compares the key bytes as well, though they are hidden from debug output.
  bool operator==(const NetworkKey&) const = default;
};
constexpr auto fields(rec::tag<NetworkKey>) {
  using T = NetworkKey;
  // Without redacted() on this field the debug form would have no reason to hide the key bytes.
  return rec::record("NetworkKey", rec::field("tag", &T::tag),
                     rec::field("key", &T::key).redacted(), rec::field("primary", &T::primary));
}

struct NetworkSpec {
  Annotations annotations;
  NetworkDriver driver = NetworkDriver::Overlay;
  // No value and an IpamConfig with three empty members are different states and compare unequal.
  std::optional<IpamConfig> ipam;
  bool internal = false;
  bool attachable = false;
  bool ingress = false;
  bool encrypted = false;
  bool operator==(const NetworkSpec&) const = default;
};
constexpr auto fields(rec::tag<NetworkSpec>) {
  using T = NetworkSpec;
  // Only encrypted is marked to take its default, false, when a stored record lacks it.
  return rec::record("NetworkSpec", rec::field("annotations", &T::annotations),
                     rec::field("driver", &T::driver), rec::field("ipam", &T::ipam),
                     rec::field("internal", &T::internal), rec::field("attachable", &T::attachable),
                     rec::field("ingress", &T::ingress),
                     rec::field("encrypted", &T::encrypted).default_when_missing());
}

struct Network {
  Id id;
  Meta meta;
  NetworkSpec spec;
  // Optional, so "not allocated" stays distinct from the number 0.
  std::optional<std::uint32_t> vni;
  std::optional<std::uint16_t> vxlan_port;
  // Separate from the subnet in spec.ipam: either can be set while the other is empty.
  std::optional<std::string> subnet;
  // One text per id, kept in id order.
  std::map<Id, std::string> node_gateways;
  std::vector<NetworkKey> keys;
  // Kept apart from meta.updated_at, so key changes have a time of their own.
  std::optional<Timestamp> keys_updated_at;

  // The cluster's default ingress network: a new id, a fresh Meta, named "ingress", overlay
  // driver, the ingress flag set, nothing allocated yet.
  static Network default_ingress();

  // Includes meta, so two networks with equal specs but different versions or time stamps are
  // unequal.
  bool operator==(const Network&) const = default;
};
constexpr auto fields(rec::tag<Network>) {
  using T = Network;
  // node_gateways and keys become empty containers when a stored record lacks them.
  return rec::record("Network", rec::field("id", &T::id), rec::field("meta", &T::meta),
                     rec::field("spec", &T::spec), rec::field("vni", &T::vni),
                     rec::field("vxlan_port", &T::vxlan_port), rec::field("subnet", &T::subnet),
                     rec::field("node_gateways", &T::node_gateways).default_when_missing(),
                     rec::field("keys", &T::keys).default_when_missing(),
                     rec::field("keys_updated_at", &T::keys_updated_at));
}

}  // namespace vorn::core

// These four lines pair with the instantiations in network.cpp; a new record needs a line in both
// places.
VORN_CBOR_EXTERN(vorn::core::IpamConfig);
VORN_CBOR_EXTERN(vorn::core::NetworkKey);
VORN_CBOR_EXTERN(vorn::core::NetworkSpec);
VORN_CBOR_EXTERN(vorn::core::Network);
