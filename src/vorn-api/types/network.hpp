// Engine API network records: the create, connect and disconnect bodies with the address
// management records, and the network answers.
#pragma once

#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "vorn-api/types/common.hpp"

namespace vorn::api::types {

using TextMap = std::map<std::string, std::string>;
using Strings = std::vector<std::string>;

// One entry of `Config` of IPAM; written back with each empty text left out.
struct IpamConfigWire {
  std::string subnet;
  std::string ip_range;
  std::string gateway;
};
constexpr auto fields(rec::tag<IpamConfigWire>) {
  using T = IpamConfigWire;
  // All three carry the omit rule, so an entry that holds just a subnet is written with the single
  // key `Subnet`, and a key that came in as null does not reappear.
  return record("IpamConfigWire", field("Subnet", &T::subnet).write_rule(Rule::OmitWhenEmpty),
                field("IPRange", &T::ip_range).write_rule(Rule::OmitWhenEmpty),
                field("Gateway", &T::gateway).write_rule(Rule::OmitWhenEmpty));
}

// `IPAM` of a network create body and of a network answer; `Options` and `Config` read null as
// empty.
struct IpamWire {
  // Has no null mark in `fields`, yet read_test.cpp shows `{"IPAM":{"Driver":null}}` accepted
  // under the engine reading: the null leaves this string empty.
  std::string driver;
  TextMap options;
  std::vector<IpamConfigWire> config;
};
constexpr auto fields(rec::tag<IpamWire>) {
  using T = IpamWire;
  return record("IpamWire", field("Driver", &T::driver),
                field("Options", &T::options).null_as_default(),
                field("Config", &T::config).null_as_default());
}

// Wraps one network name in an object. `"ConfigFrom":{}` in a create body gives a present record
// with an empty name, which differs from leaving the key out.
struct NetworkConfigFromWire {
  std::string network;
};
constexpr auto fields(rec::tag<NetworkConfigFromWire>) {
  return record("NetworkConfigFromWire", field("Network", &NetworkConfigFromWire::network));
}

// The body of POST /networks/create. Its flags read null as false.
struct NetworkCreateBody {
  // A body without `Name` is read without complaint and leaves this empty, so a required name has
  // to be enforced by the code that takes the record.
  std::string name;
  bool check_duplicate = false;
  // Optional, so a missing or null driver stays apart from an empty string; the same holds for the
  // scope below.
  std::optional<std::string> driver;
  std::optional<std::string> scope;
  bool internal = false;
  bool attachable = false;
  bool ingress = false;
  bool config_only = false;
  std::optional<NetworkConfigFromWire> config_from;
  std::optional<IpamWire> ipam;
  bool enable_ipv6 = false;
  // A key repeated inside one of these maps keeps its last value, whereas a repeated field name of
  // the record itself is refused as a duplicate.
  TextMap options;
  TextMap labels;
};
constexpr auto fields(rec::tag<NetworkCreateBody>) {
  using T = NetworkCreateBody;
  // A body may also be a JSON array, which fills the fields in the order listed here, so moving or
  // inserting a field changes what such a body means.
  return record(
      "NetworkCreateBody", field("Name", &T::name),
      field("CheckDuplicate", &T::check_duplicate).null_as_default(), field("Driver", &T::driver),
      field("Scope", &T::scope), field("Internal", &T::internal).null_as_default(),
      field("Attachable", &T::attachable).null_as_default(),
      field("Ingress", &T::ingress).null_as_default(),
      field("ConfigOnly", &T::config_only).null_as_default(), field("ConfigFrom", &T::config_from),
      field("IPAM", &T::ipam), field("EnableIPv6", &T::enable_ipv6).null_as_default(),
      field("Options", &T::options), field("Labels", &T::labels));
}

// `EndpointConfig` of a network connect body; its lists and map read null as empty.
struct EndpointConfigWire {
  Strings aliases;
  // Kept as raw JSON. Null reads as absent while `{}` reads as present, so a caller can tell an
  // empty address configuration from none.
  std::optional<nlohmann::json> ipam_config;
  Strings links;
  TextMap driver_opts;
};
constexpr auto fields(rec::tag<EndpointConfigWire>) {
  using T = EndpointConfigWire;
  return record("EndpointConfigWire", field("Aliases", &T::aliases).null_as_default(),
                field("IPAMConfig", &T::ipam_config), field("Links", &T::links).null_as_default(),
                field("DriverOpts", &T::driver_opts).null_as_default());
}

// The body of POST /networks/{id}/connect.
struct NetworkConnectBody {
  std::string container;
  std::optional<EndpointConfigWire> endpoint_config;
};
constexpr auto fields(rec::tag<NetworkConnectBody>) {
  using T = NetworkConnectBody;
  return record("NetworkConnectBody", field("Container", &T::container),
                field("EndpointConfig", &T::endpoint_config));
}

// The body of POST /networks/{id}/disconnect.
struct NetworkDisconnectBody {
  std::string container;
  // Missing and null both end as false, so a request has to say true to turn it on.
  bool force = false;
};
constexpr auto fields(rec::tag<NetworkDisconnectBody>) {
  using T = NetworkDisconnectBody;
  return record("NetworkDisconnectBody", field("Container", &T::container),
                field("Force", &T::force).null_as_default());
}

// ---------------------------------------------------------------------------------------------
// Answers

struct NetworkContainerWire {
  std::string name;
  std::string endpoint_id;
  std::string mac_address;
  std::string ipv4_address;
  std::string ipv6_address;
};
constexpr auto fields(rec::tag<NetworkContainerWire>) {
  using T = NetworkContainerWire;
  return record("NetworkContainerWire", field("Name", &T::name),
                field("EndpointID", &T::endpoint_id), field("MacAddress", &T::mac_address),
                field("IPv4Address", &T::ipv4_address), field("IPv6Address", &T::ipv6_address));
}

// Unlike the create body, `ipam` and `config_from` are plain records here: an answer holds both
// even when nothing filled them, `config_from` then with an empty network name.
struct NetworkResponse {
  std::string name;
  std::string id;
  std::string created;
  std::string scope;
  std::string driver;
  bool enable_ipv6 = false;
  IpamWire ipam;
  bool internal = false;
  bool attachable = false;
  bool ingress = false;
  NetworkConfigFromWire config_from;
  bool config_only = false;
  // The record type carries the endpoint's ID but not the map key, so code that walks the values
  // alone loses the key.
  std::map<std::string, NetworkContainerWire> containers;
  TextMap options;
  TextMap labels;
  // A zero and an absent value differ: `Vni` is left out when nothing is set, not when the number
  // is 0.
  std::optional<std::uint32_t> vni;
};
constexpr auto fields(rec::tag<NetworkResponse>) {
  using T = NetworkResponse;
  // The identifier key is spelled `Id` here, while the service and task answers use `ID`. `Vni` is
  // the single field with a write rule.
  return record("NetworkResponse", field("Name", &T::name), field("Id", &T::id),
                field("Created", &T::created), field("Scope", &T::scope),
                field("Driver", &T::driver), field("EnableIPv6", &T::enable_ipv6),
                field("IPAM", &T::ipam), field("Internal", &T::internal),
                field("Attachable", &T::attachable), field("Ingress", &T::ingress),
                field("ConfigFrom", &T::config_from), field("ConfigOnly", &T::config_only),
                field("Containers", &T::containers), field("Options", &T::options),
                field("Labels", &T::labels),
                field("Vni", &T::vni).write_rule(Rule::OmitWhenAbsent));
}

struct NetworkCreateResponse {
  std::string id;
  std::string warning;
};
constexpr auto fields(rec::tag<NetworkCreateResponse>) {
  using T = NetworkCreateResponse;
  return record("NetworkCreateResponse", field("Id", &T::id), field("Warning", &T::warning));
}

struct NetworksPruneResponse {
  Strings networks_deleted;
};
constexpr auto fields(rec::tag<NetworksPruneResponse>) {
  return record("NetworksPruneResponse",
                field("NetworksDeleted", &NetworksPruneResponse::networks_deleted));
}

}  // namespace vorn::api::types

// Lists the records that stand as whole bodies or answers; nested ones such as IpamWire are
// reached through their fields. The names are fully qualified because these lines lie outside the
// namespace.
VORN_API_JSON_RECORD(vorn::api::types::NetworkCreateBody);
VORN_API_JSON_RECORD(vorn::api::types::NetworkConnectBody);
VORN_API_JSON_RECORD(vorn::api::types::NetworkDisconnectBody);
VORN_API_JSON_RECORD(vorn::api::types::NetworkResponse);
VORN_API_JSON_RECORD(std::vector<vorn::api::types::NetworkResponse>);
VORN_API_JSON_RECORD(vorn::api::types::NetworkCreateResponse);
VORN_API_JSON_RECORD(vorn::api::types::NetworksPruneResponse);
