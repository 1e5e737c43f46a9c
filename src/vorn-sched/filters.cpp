/*
 * Decides whether a node may take a task by running a chain of filters over one node at a time.
 * Pipeline::set_task has to come first: it lets each filter take what it needs from the task and
 * records whether that filter applies. process then asks the applying filters in order, stops at
 * the first refusal and counts it, and explain turns the counters into one line worded by the
 * filters. The constraint and platform rules can also be used without a pipeline through
 * PlacementRequirements; both routes share platform_supported and the same warning text.
 */
#include "vorn-sched/filters.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "vorn-base/log/log.hpp"
#include "vorn-core/service.hpp"
#include "vorn-core/task.hpp"

namespace vorn::sched {

namespace {

std::string node_count_text(std::uint64_t count) {
  return count == 1 ? std::string("1 node") : fmt::format("{} nodes", count);
}

// The result views either a literal or the caller's own characters, so it must not outlive the
// argument. Matching is case-sensitive: "ARM64" comes back unchanged and stays different from
// "arm64".
std::string_view normalised_arch(std::string_view arch) {
  if (arch == "aarch64") return "arm64";
  if (arch == "x86_64") return "amd64";
  return arch;
}

// An empty field is a wildcard on the wanted side only. Wanted {"", "x86_64"} accepts reported
// {"freebsd", "amd64"}: the OS is not compared and both architectures read as "amd64".
bool platform_matches(const core::Platform& wanted, const core::Platform& reported) {
  const bool arch_ok =
      wanted.arch.empty() || normalised_arch(wanted.arch) == normalised_arch(reported.arch);
  const bool os_ok = wanted.os.empty() || wanted.os == reported.os;
  return arch_ok && os_ok;
}

constexpr std::string_view kUnparseableConstraints = "ignoring unparseable placement constraints";

// The order decides which filter a refusal is charged to, since process stops at the first one. A
// paused node that also lacks memory counts as not available, not as short of resources.
std::vector<std::unique_ptr<Filter>> default_filters() {
  std::vector<std::unique_ptr<Filter>> filters;
  filters.push_back(std::make_unique<NodeReadyFilter>());
  filters.push_back(std::make_unique<ResourceFilter>());
  filters.push_back(std::make_unique<ConstraintFilter>());
  filters.push_back(std::make_unique<PlatformFilter>());
  filters.push_back(std::make_unique<LimitsFilter>());
  filters.push_back(std::make_unique<HostPortFilter>());
  filters.push_back(std::make_unique<MaxReplicasFilter>());
  return filters;
}

}  // namespace

// ----- the seven filters
// ----------------------------------------------------------------------------

bool NodeReadyFilter::set_task(const core::Task&) { return true; }

bool NodeReadyFilter::check(const NodeInfo& node) const {
  const auto& record = node.node();
  return record.status.state == core::NodeState::Ready &&
         record.spec.availability == core::Availability::Active;
}

std::string NodeReadyFilter::explain(std::uint64_t refused) const {
  return fmt::format("{} not available for new tasks", node_count_text(refused));
}

bool ResourceFilter::set_task(const core::Task& task) {
  const auto& reservations = task.spec.resources.reservations;
  // One non-zero quantity is enough to apply the filter, and check then compares both. A
  // reservation of 0 CPU and 1 byte is refused where the available CPU is -1, because 0 <= -1 is
  // false.
  if (!reservations || (reservations->nano_cpus == 0 && reservations->memory_bytes == 0)) {
    // required_ keeps the previous task's value here, so check has a meaning only after set_task
    // returned true.
    return false;
  }
  required_ = *reservations;
  return true;
}

bool ResourceFilter::check(const NodeInfo& node) const {
  return required_.nano_cpus <= node.available().nano_cpus &&
         required_.memory_bytes <= node.available().memory_bytes;
}

std::string ResourceFilter::explain(std::uint64_t refused) const {
  return fmt::format("insufficient resources on {}", node_count_text(refused));
}

bool ConstraintFilter::set_task(const core::Task& task) {
  const auto& texts = task.spec.placement.constraints;
  if (texts.empty()) return false;
  auto parsed = core::Constraints::parse_all(texts);
  if (!parsed) {
    VORN_WARN(kFiltersTarget)
        .field("task_id", task.id.str())
        .field("error", std::string(parsed.error().what()))
        .message("{}", kUnparseableConstraints);
    // A single bad expression switches the filter off for this task, including the expressions
    // that are well formed.
    return false;
  }
  constraints_ = std::move(*parsed);
  return true;
}

bool ConstraintFilter::check(const NodeInfo& node) const {
  return constraints_.matches(node.node());
}

std::string ConstraintFilter::explain(std::uint64_t refused) const {
  return fmt::format("scheduling constraints not satisfied on {}", node_count_text(refused));
}

bool PlatformFilter::set_task(const core::Task& task) {
  platforms_ = task.spec.placement.platforms;
  return !platforms_.empty();
}

bool PlatformFilter::check(const NodeInfo& node) const {
  return platform_supported(platforms_, node.node());
}

std::string PlatformFilter::explain(std::uint64_t refused) const {
  return fmt::format("unsupported platform on {}", node_count_text(refused));
}

bool LimitsFilter::set_task(const core::Task& task) {
  const auto& limits = task.spec.resources.limits;
  // Either limit alone makes the filter apply. Nothing is stored, because check depends on the
  // node alone.
  return limits && (limits->nano_cpus > 0 || limits->memory_bytes > 0);
}

bool LimitsFilter::check(const NodeInfo& node) const {
  // A node without a description has not reported accounting as enabled, so it is refused like one
  // that reported it off.
  const auto& description = node.node().description;
  return description && description->racct_enabled;
}

std::string LimitsFilter::explain(std::uint64_t refused) const {
  return fmt::format("resource limits cannot be enforced on {} (kern.racct.enable=0)",
                     node_count_text(refused));
}

bool HostPortFilter::set_task(const core::Task& task) {
  ports_ = host_ports_of(task);
  return !ports_.empty();
}

bool HostPortFilter::check(const NodeInfo& node) const {
  // One shared port is enough to refuse. The protocol is part of the comparison, so TCP 443 and
  // UDP 443 do not collide.
  return std::none_of(ports_.begin(), ports_.end(),
                      [&](const HostPort& p) { return node.host_ports().contains(p); });
}

std::string HostPortFilter::explain(std::uint64_t refused) const {
  return fmt::format("host-mode port already in use on {}", node_count_text(refused));
}

bool MaxReplicasFilter::set_task(const core::Task& task) {
  maximum_ = task.spec.placement.max_replicas;
  service_id_ = task.service_id;
  // A maximum of 0 means no maximum; without this result check would refuse every node, as no
  // count is below 0.
  return maximum_ != 0;
}

bool MaxReplicasFilter::check(const NodeInfo& node) const {
  // The comparison is strict because the new task would add one more: with a maximum of 2, two
  // active tasks refuse (2 < 2 is false) and one still passes.
  return node.active_tasks_for(service_id_) < maximum_;
}

// The count is left out of the text, but explain still ranks this part by it.
std::string MaxReplicasFilter::explain(std::uint64_t) const {
  return "max replicas per node limit exceeded";
}

// ----- the pipeline
// -------------------------------------------------------------------------------

Pipeline::Pipeline() : Pipeline(default_filters()) {}

// filters_ is declared before the two vectors sized from it, so the sizes are read after the move
// has filled it. Until set_task runs no filter applies, and process would accept any node.
Pipeline::Pipeline(std::vector<std::unique_ptr<Filter>> filters)
    : filters_(std::move(filters)),
      applies_(filters_.size(), false),
      counters_(filters_.size(), 0) {}

Pipeline Pipeline::with_filters(std::vector<std::unique_ptr<Filter>> filters) {
  return Pipeline(std::move(filters));
}

void Pipeline::set_task(const core::Task& task) {
  for (std::size_t i = 0; i < filters_.size(); ++i) {
    applies_[i] = filters_[i]->set_task(task);
    counters_[i] = 0;
  }
}

bool Pipeline::process(const NodeInfo& node) {
  for (std::size_t i = 0; i < filters_.size(); ++i) {
    // A filter that does not apply may still hold data from an earlier task, so its check must not
    // be consulted.
    if (!applies_[i]) continue;
    if (!filters_[i]->check(node)) {
      ++counters_[i];
      return false;
    }
  }
  std::fill(counters_.begin(), counters_.end(), 0);
  return true;
}

std::string Pipeline::explain() const {
  std::vector<std::pair<std::uint64_t, std::string>> parts;
  for (std::size_t i = 0; i < filters_.size(); ++i) {
    if (counters_[i] != 0) parts.emplace_back(counters_[i], filters_[i]->explain(counters_[i]));
  }
  // Reached when nothing was refused since set_task, and also right after a node has passed, since
  // a pass clears the counters.
  if (parts.empty()) return "no nodes in the cluster";
  // The sort has to be stable to keep pipeline order among equal counts: constraint 2, platform 2,
  // max-replicas 3 reads max-replicas, constraint, platform.
  std::stable_sort(parts.begin(), parts.end(),
                   [](const auto& a, const auto& b) { return a.first > b.first; });
  std::string line;
  for (const auto& [count, text] : parts) {
    if (!line.empty()) line += "; ";
    line += text;
  }
  return line;
}

// ----- placement requirements
// ---------------------------------------------------------------------

bool platform_supported(const std::vector<core::Platform>& platforms, const core::Node& node) {
  // This test comes before the description test, so a node without a description still passes when
  // no platform is asked for.
  if (platforms.empty()) return true;
  if (!node.description) return false;
  const auto& reported = node.description->platform;
  return std::any_of(platforms.begin(), platforms.end(),
                     [&](const core::Platform& p) { return platform_matches(p, reported); });
}

PlacementRequirements PlacementRequirements::of(const core::TaskSpec& spec) {
  PlacementRequirements requirements;
  const auto& texts = spec.placement.constraints;
  if (!texts.empty()) {
    auto parsed = core::Constraints::parse_all(texts);
    if (parsed) {
      requirements.constraints = std::move(*parsed);
    } else {
      // The constraints stay default-constructed and only the platforms restrict placement. The
      // warning has no task_id field, as a specification carries no task id.
      VORN_WARN(kFiltersTarget)
          .field("error", std::string(parsed.error().what()))
          .message("{}", kUnparseableConstraints);
    }
  }
  requirements.platforms = spec.placement.platforms;
  return requirements;
}

PlacementRequirements PlacementRequirements::of(const core::ServiceSpec& spec) {
  return of(spec.task);
}

bool PlacementRequirements::satisfied_by(const core::Node& node) const {
  return constraints.matches(node) && platform_supported(platforms, node);
}

}  // namespace vorn::sched
