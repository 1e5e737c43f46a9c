// Published ports: what a service asks for (EndpointSpec), what the allocator resolved
// (Endpoint), and one port (PortConfig).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vorn-base/codec/cbor_record.hpp"
#include "vorn-base/codec/record_debug.hpp"

namespace vorn::core {

enum class EndpointMode { Dnsrr };
constexpr auto enum_table(rec::tag<EndpointMode>) {
  return rec::enum_names<EndpointMode>("EndpointMode", {{EndpointMode::Dnsrr, "dnsrr", "Dnsrr"}});
}

enum class PortProtocol { Tcp, Udp };
constexpr auto enum_table(rec::tag<PortProtocol>) {
  return rec::enum_names<PortProtocol>(
      "PortProtocol", {{PortProtocol::Tcp, "tcp", "Tcp"}, {PortProtocol::Udp, "udp", "Udp"}});
}
constexpr std::string_view to_string(PortProtocol p) { return rec::enum_name(p); }

enum class PublishMode { Ingress, Host };
constexpr auto enum_table(rec::tag<PublishMode>) {
  return rec::enum_names<PublishMode>("PublishMode", {{PublishMode::Ingress, "ingress", "Ingress"},
                                                      {PublishMode::Host, "host", "Host"}});
}

struct PortConfig {
  std::string name;
  PortProtocol protocol = PortProtocol::Tcp;
  std::uint16_t target_port = 0;
  std::uint16_t published_port = 0;  // 0 in ingress mode: the allocator chooses
  PublishMode publish_mode = PublishMode::Ingress;
  bool operator==(const PortConfig&) const = default;
};
constexpr auto fields(rec::tag<PortConfig>) {
  using T = PortConfig;
  return rec::record(
      "PortConfig", rec::field("name", &T::name), rec::field("protocol", &T::protocol),
      rec::field("target_port", &T::target_port), rec::field("published_port", &T::published_port),
      rec::field("publish_mode", &T::publish_mode));
}

struct EndpointSpec {
  EndpointMode mode = EndpointMode::Dnsrr;
  std::vector<PortConfig> ports;
  bool operator==(const EndpointSpec&) const = default;
};
constexpr auto fields(rec::tag<EndpointSpec>) {
  using T = EndpointSpec;
  return rec::record("EndpointSpec", rec::field("mode", &T::mode), rec::field("ports", &T::ports));
}

struct Endpoint {
  EndpointSpec spec;
  std::vector<PortConfig> ports;
  // The mode has one value, so the port lists alone decide (order matters).
  bool operator==(const Endpoint&) const = default;
};
constexpr auto fields(rec::tag<Endpoint>) {
  using T = Endpoint;
  return rec::record("Endpoint", rec::field("spec", &T::spec), rec::field("ports", &T::ports));
}

// A published port listens on every address of its node. A binding that names one address (a
// port meant for the loopback only) would be widened, so it is refused: the reason, or none for
// an empty address, 0.0.0.0 or ::.
std::optional<std::string> specific_address_refusal(std::string_view host_ip);

}  // namespace vorn::core

VORN_CBOR_EXTERN(vorn::core::PortConfig);
VORN_CBOR_EXTERN(vorn::core::EndpointSpec);
VORN_CBOR_EXTERN(vorn::core::Endpoint);
