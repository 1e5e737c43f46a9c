#include "vorn-core/secret.hpp"

namespace vorn::core {

tl::expected<SecretSpec, ValidationError> SecretSpec::create(Annotations annotations,
                                                             std::vector<std::uint8_t> data) {
  if (data.empty() || data.size() >= kSecretSizeLimit) {
    return tl::unexpected(
        ValidationError(ValidationError::Kind::SecretSize, data.size(), kSecretSizeLimit));
  }
  return SecretSpec{std::move(annotations), std::move(data)};
}

tl::expected<ConfigSpec, ValidationError> ConfigSpec::create(Annotations annotations,
                                                             std::vector<std::uint8_t> data) {
  if (data.empty() || data.size() >= kConfigSizeLimit) {
    return tl::unexpected(
        ValidationError(ValidationError::Kind::ConfigSize, data.size(), kConfigSizeLimit));
  }
  return ConfigSpec{std::move(annotations), std::move(data)};
}

}  // namespace vorn::core

VORN_CBOR_INSTANTIATE(vorn::core::SecretSpec);
VORN_CBOR_INSTANTIATE(vorn::core::ConfigSpec);
VORN_CBOR_INSTANTIATE(vorn::core::Secret);
VORN_CBOR_INSTANTIATE(vorn::core::Config);
