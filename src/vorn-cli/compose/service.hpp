// The service-level keys of one compose service as the cluster's ServiceSpec: the `deploy`
// section (mode, replicas, labels, resources, placement, restart policy, endpoint mode, update
// and rollback policies), `ports`, `networks` and the short `restart`, around the ContainerSpec
// the container mapping built.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "vorn-cli/api/service.hpp"
#include "vorn-cli/compose/refuse.hpp"

namespace vorn::cli::compose::plan {

// Each refusal is kept in `notes`, which also holds the ports the services planned before this
// one publish: a port the file publishes twice is refused.
api::cluster::ServiceSpec service_rest(const PlanInput& input, const DeclaredNames& names,
                                       const Service& service,
                                       api::cluster::ContainerSpec container, Notes& notes);

// An unsigned decimal port from 0 to 65535, optionally after "+"; anything else is refused.
std::uint32_t port_number(std::string_view file, std::string_view path, std::string_view text);

// Nothing when there is nothing to place by.
std::optional<api::cluster::Placement> placement(Refusals& refusals, std::string_view file,
                                                 std::string_view deploy_path,
                                                 const std::optional<Placement>& given);

// One attachment per network name, in the order of the names, the service key as an alias.
std::vector<api::cluster::NetworkAttachmentConfig> attachments(
    Refusals& refusals, std::string_view file, const DeclaredNames& names,
    const std::optional<Attachments>& given);

// `key` is "update_config" or "rollback_config"; nothing when the policy is not given.
std::optional<api::cluster::UpdateConfig> update_policy(Refusals& refusals, std::string_view file,
                                                        std::string_view deploy_path,
                                                        std::string_view key,
                                                        const std::optional<UpdatePolicy>& given);

// The network names of a service's `networks` value: the list in file order, the mapping's keys
// in byte order, "default" when there are none.
std::vector<std::string> attachment_names(const std::optional<Attachments>& given);

}  // namespace vorn::cli::compose::plan
