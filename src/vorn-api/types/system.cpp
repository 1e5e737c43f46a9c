/*
 * Expands the JSON instantiation macro for the three top-level system answers.
 */
#include "vorn-api/types/system.hpp"

VORN_API_JSON_INSTANTIATE(vorn::api::types::VersionResponse);
VORN_API_JSON_INSTANTIATE(vorn::api::types::InfoResponse);
VORN_API_JSON_INSTANTIATE(vorn::api::types::EventResponse);
