/*
 * Gives the service body, the service and task answers and their list forms one
 * VORN_API_JSON_INSTANTIATE line each, matching the VORN_API_JSON_RECORD lines of service.hpp.
 */
#include "vorn-api/types/service.hpp"

VORN_API_JSON_INSTANTIATE(vorn::api::types::ServiceSpecWire);
VORN_API_JSON_INSTANTIATE(vorn::api::types::ServiceResponse);
VORN_API_JSON_INSTANTIATE(std::vector<vorn::api::types::ServiceResponse>);
VORN_API_JSON_INSTANTIATE(vorn::api::types::ServiceCreateResponse);
VORN_API_JSON_INSTANTIATE(vorn::api::types::ServiceUpdateResponse);
VORN_API_JSON_INSTANTIATE(vorn::api::types::TaskResponse);
VORN_API_JSON_INSTANTIATE(std::vector<vorn::api::types::TaskResponse>);
