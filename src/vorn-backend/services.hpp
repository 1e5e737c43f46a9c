// The pure parts of the service and task operations: the service summaries with their task
// counts, the task filters, and the claims of a new service.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "vorn-api/backend/model.hpp"
#include "vorn-cluster/store/cluster_store.hpp"

namespace vorn::backend::services {

// One summary per service, sorted by name, with the running, desired and completed counts of
// its tasks; the tasks are grouped by service id in one pass. A task on a node in `down_nodes`
// (node ids) is not counted as running: its node can no longer report that it ended, and its
// replacement runs elsewhere. A global job counts as the stock client reads it ("running/desired
// (completed/completed+desired completed)"): desired are its runs still to complete, and a run
// on a node the cluster no longer holds (not in `nodes`, when given) counts for nothing.
std::vector<api::ServiceSummary> summaries(
    const std::vector<cluster::Shared<core::Service>>& all,
    const std::vector<cluster::Shared<core::Task>>& tasks,
    const std::unordered_set<std::string>& down_nodes = {},
    const std::optional<std::unordered_set<std::string>>& nodes = std::nullopt);

// "service.slot", "service.taskid" for slot 0, or the task id without a service name.
std::string task_name(const core::Task& task);

// Every non-empty filter list matches (within a list, any value); names and ids match by prefix.
bool matches(const core::Task& task, const api::TaskFilters& filters,
             const std::unordered_map<std::string, std::string>& service_names,
             const std::unordered_map<std::string, std::string>& node_names);

// What a new service claims where its create commits: its name (among every service, a
// standalone container's too), first, and each port it asks the routing mesh to publish.
std::vector<core::StoreClaim> claims_of(const core::Service& service);

// The networks of the task's attachments that the view still holds, in attachment order.
std::vector<std::shared_ptr<const core::Network>> attached_networks(const cluster::StoreView& view,
                                                                    const core::Task& task);

}  // namespace vorn::backend::services
