/*
 * Emits the JSON read and write code for the container and exec records that routes use directly,
 * so that other translation units, which see extern declarations in the header, link to this
 * single copy.
 */
#include "vorn-api/types/container.hpp"

VORN_API_JSON_INSTANTIATE(vorn::api::types::ContainerCreateBody);
VORN_API_JSON_INSTANTIATE(vorn::api::types::ExecCreateBody);
VORN_API_JSON_INSTANTIATE(vorn::api::types::ExecStartBody);
VORN_API_JSON_INSTANTIATE(std::vector<vorn::api::types::ContainerSummaryResponse>);
VORN_API_JSON_INSTANTIATE(vorn::api::types::ContainerInspectResponse);
VORN_API_JSON_INSTANTIATE(vorn::api::types::ContainerCreateResponse);
VORN_API_JSON_INSTANTIATE(vorn::api::types::WaitResponse);
VORN_API_JSON_INSTANTIATE(vorn::api::types::ContainersPruneResponse);
VORN_API_JSON_INSTANTIATE(vorn::api::types::ExecCreateResponse);
VORN_API_JSON_INSTANTIATE(vorn::api::types::ExecInspectResponse);
