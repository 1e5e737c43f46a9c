#include "vorn-core/container.hpp"

VORN_CBOR_INSTANTIATE(vorn::core::Mount);
VORN_CBOR_INSTANTIATE(vorn::core::FileTarget);
VORN_CBOR_INSTANTIATE(vorn::core::SecretReference);
VORN_CBOR_INSTANTIATE(vorn::core::ConfigReference);
VORN_CBOR_INSTANTIATE(vorn::core::HealthConfig);
VORN_CBOR_INSTANTIATE(vorn::core::DnsConfig);
VORN_CBOR_INSTANTIATE(vorn::core::PullOptions);
VORN_CBOR_INSTANTIATE(vorn::core::ContainerSpec);

namespace vorn::core {

std::optional<std::uint32_t> parse_numeric_id(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    if (value > 0xFFFF'FFFFULL) return std::nullopt;
  }
  return static_cast<std::uint32_t>(value);
}

}  // namespace vorn::core
