// Which eligible node each task of a group goes to: the group spreads over the values of its
// service's spread preferences and over lightly loaded nodes, and avoids nodes where its
// revision keeps failing.
#pragma once

#include <compare>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vorn-base/text/time.hpp"
#include "vorn-core/id.hpp"
#include "vorn-sched/filters.hpp"
#include "vorn-sched/node_info.hpp"

namespace vorn::sched {

// Recent failures below this many do not move a node back in the order.
inline constexpr std::uint64_t kFailuresThatCount = 5;

struct Assignment {
  core::Id node_id;
  TaskRef task;
  // The version of the node record the placement was decided against, so that the write can
  // check it against the store without looking the node up in the map again.
  core::Version node_version;
};

struct GroupPlacement {
  std::vector<Assignment> assignments;  // in task order
  std::vector<TaskRef> unplaced;        // in input order
};

// The value a spread descriptor gives a node: "node.id", "node.hostname", "node.labels.<key>",
// "engine.labels.<key>"; empty text for a missing value and for any other descriptor. The text
// lives in the node record.
std::string_view descriptor_value(const core::Node& node, std::string_view descriptor);

// The active tasks of one service per value of one spread descriptor.
struct SpreadCount {
  std::string descriptor;
  std::map<std::string, std::uint64_t, std::less<>> counts;

  // Counts every node, whatever the filters say of it; a value with no active task has an entry
  // at 0.
  static SpreadCount build(const NodeMap& nodes, const std::optional<core::Id>& service_id,
                           std::string descriptor);
  // The count of the node's value; 0 when the value has no entry.
  std::uint64_t of(const core::Node& node) const;
};

// Less when `a` should be preferred: fewer recent failures of the group (only where one side has
// five or more), then smaller spread counts in preference order, fewer active tasks of the
// group's service, fewer active tasks in total, the smaller id.
std::strong_ordering compare_nodes(const NodeInfo& a, const NodeInfo& b,
                                   const ServiceRevision& group, Timestamp now,
                                   const std::vector<SpreadCount>& spreads);

// Places the tasks of one group (the first task stands for all of them before the filters) and
// records each placed task in its node. The result is that of ordering the candidates with
// compare_nodes again before every task; a node refused once stays out for the rest of the group.
GroupPlacement place_group(NodeMap& nodes, const std::vector<TaskRef>& tasks, Pipeline& pipeline,
                           Timestamp now);

enum class NodeFit { Unknown, Fits, Refused };

// Whether the named node passes the pipeline, whose task the caller has set. An unknown node
// leaves the counters as they were.
NodeFit fits_on_node(const NodeMap& nodes, const core::Id& node_id, Pipeline& pipeline);

}  // namespace vorn::sched
