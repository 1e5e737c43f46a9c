/*
 * Emits the JSON read and write code for the image, credential and volume records once, as the
 * partner of the extern declarations in the header.
 */
#include "vorn-api/types/image.hpp"

VORN_API_JSON_INSTANTIATE(std::vector<vorn::api::types::ImageSummaryResponse>);
VORN_API_JSON_INSTANTIATE(vorn::api::types::ImagesPruneResponse);
VORN_API_JSON_INSTANTIATE(vorn::api::types::JsonMessage);
VORN_API_JSON_INSTANTIATE(vorn::api::types::AuthConfigBody);
VORN_API_JSON_INSTANTIATE(vorn::api::types::VolumeCreateBody);
VORN_API_JSON_INSTANTIATE(vorn::api::types::VolumeResponse);
VORN_API_JSON_INSTANTIATE(vorn::api::types::VolumeListResponse);
VORN_API_JSON_INSTANTIATE(vorn::api::types::VolumesPruneResponse);
