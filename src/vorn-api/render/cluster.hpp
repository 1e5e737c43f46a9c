// Rendering of the cluster objects into the engine API's documents: the swarm section of /info,
// the swarm, node, service, task, network, secret and config documents. Pure and infallible.
// Specifications come back under the keys their request bodies are read from.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "vorn-api/backend/model.hpp"
#include "vorn-api/types/network.hpp"
#include "vorn-api/types/service.hpp"
#include "vorn-api/types/swarm.hpp"
#include "vorn-api/types/system.hpp"

namespace vorn::api::render::cluster {

struct TaskCounts {
  std::uint64_t running = 0;
  std::uint64_t desired = 0;
  std::uint64_t completed = 0;
};

types::SwarmInfoResponse swarm_info(const SwarmStatus& status);
// The static swarm section (a node outside any swarm): copied, without the node counts.
types::SwarmInfoResponse swarm_info_static(const types::SwarmInfoResponse& info);
types::SwarmResponse swarm(const SwarmDetail& detail);
types::NodeResponse node(const core::Node& node);
// `networks` are the known networks among the task's attachments, whose specifications the
// attachments show.
types::TaskResponse task(const core::Task& task,
                         const std::vector<std::shared_ptr<const core::Network>>& networks = {});
types::ServiceResponse service(const core::Service& service,
                               const std::optional<TaskCounts>& counts = std::nullopt);
types::NetworkResponse network_document(const core::Network& network,
                                        const std::optional<std::string>& gateway,
                                        const std::vector<NetworkEndpointInfo>& containers);
types::ConfigResponse config(const core::Config& config);
// Name and labels only: a secret's payload is never rendered.
types::SecretResponse secret(const core::Secret& secret);

types::ServiceSpecWire service_spec(const core::ServiceSpec& spec);
types::TaskTemplateWire task_template(const core::TaskSpec& spec);
types::UpdateConfigWire update_config(const core::UpdateConfig& config);

// Signed nanoseconds, the largest signed 64-bit value when the span does not fit.
std::int64_t duration_nanos(const Duration& d);
// RFC 3339 in UTC with trimmed nanoseconds.
std::string time_text(const Timestamp& t);

}  // namespace vorn::api::render::cluster
