#include "vorn-core/endpoint.hpp"

VORN_CBOR_INSTANTIATE(vorn::core::PortConfig);
VORN_CBOR_INSTANTIATE(vorn::core::EndpointSpec);
VORN_CBOR_INSTANTIATE(vorn::core::Endpoint);
