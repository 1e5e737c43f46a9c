#include "vorn-core/container.hpp"

VORN_CBOR_INSTANTIATE(vorn::core::Mount);
VORN_CBOR_INSTANTIATE(vorn::core::FileTarget);
VORN_CBOR_INSTANTIATE(vorn::core::SecretReference);
VORN_CBOR_INSTANTIATE(vorn::core::ConfigReference);
VORN_CBOR_INSTANTIATE(vorn::core::HealthConfig);
VORN_CBOR_INSTANTIATE(vorn::core::DnsConfig);
VORN_CBOR_INSTANTIATE(vorn::core::PullOptions);
VORN_CBOR_INSTANTIATE(vorn::core::ContainerSpec);
