/*
 * Gives each network body and answer that network.hpp marks with VORN_API_JSON_RECORD one
 * VORN_API_JSON_INSTANTIATE line; the two lists agree entry for entry.
 */
#include "vorn-api/types/network.hpp"

VORN_API_JSON_INSTANTIATE(vorn::api::types::NetworkCreateBody);
VORN_API_JSON_INSTANTIATE(vorn::api::types::NetworkConnectBody);
VORN_API_JSON_INSTANTIATE(vorn::api::types::NetworkDisconnectBody);
VORN_API_JSON_INSTANTIATE(vorn::api::types::NetworkResponse);
VORN_API_JSON_INSTANTIATE(std::vector<vorn::api::types::NetworkResponse>);
VORN_API_JSON_INSTANTIATE(vorn::api::types::NetworkCreateResponse);
VORN_API_JSON_INSTANTIATE(vorn::api::types::NetworksPruneResponse);
