// Whether a node may take a task: one filter per reason a node can be unfit, chained in a
// Pipeline that counts each filter's refusals so that a failed placement reads as one line.
// Also the placement requirements of a task specification, which the orchestrators apply with
// the same constraint and platform rules.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vorn-core/constraint.hpp"
#include "vorn-core/id.hpp"
#include "vorn-core/node.hpp"
#include "vorn-sched/node_info.hpp"

namespace vorn::core {
struct Task;
struct TaskSpec;
struct ServiceSpec;
}  // namespace vorn::core

namespace vorn::sched {

// The log target of the filters' warnings.
inline constexpr std::string_view kFiltersTarget = "vorn_sched::filters";

class Filter {
 public:
  virtual ~Filter() = default;
  // A fixed short text naming the filter.
  virtual std::string_view name() const = 0;
  // Prepares the filter for a task; false when it has nothing to check for that task.
  virtual bool set_task(const core::Task& task) = 0;
  // Whether the node passes.
  virtual bool check(const NodeInfo& node) const = 0;
  // The part of a failed placement's explanation for `refused` nodes.
  virtual std::string explain(std::uint64_t refused) const = 0;
};

// The node is ready and its availability active.
class NodeReadyFilter final : public Filter {
 public:
  std::string_view name() const override { return "ready"; }
  bool set_task(const core::Task& task) override;
  bool check(const NodeInfo& node) const override;
  std::string explain(std::uint64_t refused) const override;
};

// The node's unreserved CPU and memory cover the task's reservation.
class ResourceFilter final : public Filter {
 public:
  std::string_view name() const override { return "resource"; }
  bool set_task(const core::Task& task) override;
  bool check(const NodeInfo& node) const override;
  std::string explain(std::uint64_t refused) const override;

 private:
  core::Resources required_;
};

// The node satisfies the task's placement constraints.
class ConstraintFilter final : public Filter {
 public:
  std::string_view name() const override { return "constraint"; }
  bool set_task(const core::Task& task) override;
  bool check(const NodeInfo& node) const override;
  std::string explain(std::uint64_t refused) const override;

 private:
  core::Constraints constraints_;
};

// The node runs one of the task's platforms.
class PlatformFilter final : public Filter {
 public:
  std::string_view name() const override { return "platform"; }
  bool set_task(const core::Task& task) override;
  bool check(const NodeInfo& node) const override;
  std::string explain(std::uint64_t refused) const override;

 private:
  std::vector<core::Platform> platforms_;
};

// The node can enforce the task's memory and CPU limits: its kernel's resource accounting is on.
// A node that cannot is never given a task with limits, which would run there without them.
class LimitsFilter final : public Filter {
 public:
  std::string_view name() const override { return "limits"; }
  bool set_task(const core::Task& task) override;
  bool check(const NodeInfo& node) const override;
  std::string explain(std::uint64_t refused) const override;
};

// None of the task's host-mode ports is taken on the node.
class HostPortFilter final : public Filter {
 public:
  std::string_view name() const override { return "host-port"; }
  bool set_task(const core::Task& task) override;
  bool check(const NodeInfo& node) const override;
  std::string explain(std::uint64_t refused) const override;

 private:
  std::vector<HostPort> ports_;
};

// The node holds fewer active tasks of the service than the per-node maximum.
class MaxReplicasFilter final : public Filter {
 public:
  std::string_view name() const override { return "max-replicas"; }
  bool set_task(const core::Task& task) override;
  bool check(const NodeInfo& node) const override;
  std::string explain(std::uint64_t refused) const override;

 private:
  std::optional<core::Id> service_id_;
  std::uint64_t maximum_ = 0;
};

class Pipeline {
 public:
  // The seven filters in their fixed order: ready, resource, constraint, platform, limits,
  // host-port, max-replicas.
  Pipeline();
  // Any filters, none applying and every counter at 0.
  static Pipeline with_filters(std::vector<std::unique_ptr<Filter>> filters);

  // Prepares every filter for the task and sets every counter to 0.
  void set_task(const core::Task& task);
  // Runs the applying filters against the node. A refusal is counted under the first filter that
  // refuses; a pass sets every counter back to 0, so the counters describe the nodes refused
  // since the last node that passed.
  bool process(const NodeInfo& node);
  // The counters in one line, largest first, equal ones in pipeline order.
  std::string explain() const;

  const std::vector<std::uint64_t>& counters() const { return counters_; }

 private:
  explicit Pipeline(std::vector<std::unique_ptr<Filter>> filters);

  std::vector<std::unique_ptr<Filter>> filters_;
  std::vector<bool> applies_;
  std::vector<std::uint64_t> counters_;
};

// Whether the node runs one of the platforms; an empty list accepts every node, a node without
// a description fails any other list. Architectures "aarch64" and "x86_64" read as "arm64" and
// "amd64" on both sides; everything else compares byte for byte.
bool platform_supported(const std::vector<core::Platform>& platforms, const core::Node& node);

// The parsed placement constraints and the platform list of a task specification.
struct PlacementRequirements {
  core::Constraints constraints;
  std::vector<core::Platform> platforms;

  // Constraints that do not parse are logged and dropped as a whole, so that placement goes on
  // as if the specification had none.
  static PlacementRequirements of(const core::TaskSpec& spec);
  // The requirements of the service's task template.
  static PlacementRequirements of(const core::ServiceSpec& spec);
  bool satisfied_by(const core::Node& node) const;
};

}  // namespace vorn::sched
