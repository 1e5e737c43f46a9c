#include "vorn-core/endpoint.hpp"

#include <fmt/format.h>

VORN_CBOR_INSTANTIATE(vorn::core::PortConfig);
VORN_CBOR_INSTANTIATE(vorn::core::EndpointSpec);
VORN_CBOR_INSTANTIATE(vorn::core::Endpoint);

namespace vorn::core {

std::optional<std::string> specific_address_refusal(std::string_view host_ip) {
  if (host_ip.empty() || host_ip == "0.0.0.0" || host_ip == "::") return std::nullopt;
  return fmt::format(
      "publishing on a specific address ({}) is not supported: the port would be published on "
      "every address; publish without an address or not at all",
      host_ip);
}

}  // namespace vorn::core
