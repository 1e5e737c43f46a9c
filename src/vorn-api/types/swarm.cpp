/*
 * Instantiates the JSON support for the swarm, node, secret and config records in one translation
 * unit, with vectors for the three kinds that are listed. The types match the VORN_API_JSON_RECORD
 * lines that end swarm.hpp, so a type added to one list belongs in both.
 */
#include "vorn-api/types/swarm.hpp"

VORN_API_JSON_INSTANTIATE(vorn::api::types::SwarmInitBody);
VORN_API_JSON_INSTANTIATE(vorn::api::types::SwarmJoinBody);
VORN_API_JSON_INSTANTIATE(vorn::api::types::SwarmSpecBody);
VORN_API_JSON_INSTANTIATE(vorn::api::types::UnlockKeyBody);
VORN_API_JSON_INSTANTIATE(vorn::api::types::SwarmResponse);
VORN_API_JSON_INSTANTIATE(vorn::api::types::UnlockKeyResponse);
VORN_API_JSON_INSTANTIATE(vorn::api::types::NodeSpecWire);
VORN_API_JSON_INSTANTIATE(vorn::api::types::NodeResponse);
VORN_API_JSON_INSTANTIATE(std::vector<vorn::api::types::NodeResponse>);
VORN_API_JSON_INSTANTIATE(vorn::api::types::SecretSpecWire);
VORN_API_JSON_INSTANTIATE(vorn::api::types::ConfigSpecWire);
VORN_API_JSON_INSTANTIATE(vorn::api::types::SecretResponse);
VORN_API_JSON_INSTANTIATE(std::vector<vorn::api::types::SecretResponse>);
VORN_API_JSON_INSTANTIATE(vorn::api::types::ConfigResponse);
VORN_API_JSON_INSTANTIATE(std::vector<vorn::api::types::ConfigResponse>);
