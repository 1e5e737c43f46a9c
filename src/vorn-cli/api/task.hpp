// Cluster records of tasks, as GET /tasks lists them.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "vorn-cli/api/service.hpp"

namespace vorn::cli::api::cluster {

struct TaskPortStatus {
  std::vector<PortConfig> ports;
  bool operator==(const TaskPortStatus&) const = default;
};

constexpr auto fields(rec::tag<TaskPortStatus>) {
  return rec::record("TaskPortStatus", rec::field("Ports", &TaskPortStatus::ports));
}

struct TaskStatus {
  std::string timestamp;
  std::string state;
  std::string message;
  std::string err;
  TaskPortStatus port_status;
  bool operator==(const TaskStatus&) const = default;
};

constexpr auto fields(rec::tag<TaskStatus>) {
  using T = TaskStatus;
  return rec::record("TaskStatus", rec::field("Timestamp", &T::timestamp),
                     rec::field("State", &T::state), rec::field("Message", &T::message),
                     rec::field("Err", &T::err), rec::field("PortStatus", &T::port_status));
}

struct Task {
  std::string id;
  std::string name;
  TaskTemplate spec;
  std::string service_id;
  std::uint64_t slot = 0;
  std::string node_id;
  TaskStatus status;
  std::string desired_state;
  bool operator==(const Task&) const = default;
};

constexpr auto fields(rec::tag<Task>) {
  using T = Task;
  return rec::record("Task", rec::field("ID", &T::id), rec::field("Name", &T::name),
                     rec::field("Spec", &T::spec), rec::field("ServiceID", &T::service_id),
                     rec::field("Slot", &T::slot), rec::field("NodeID", &T::node_id),
                     rec::field("Status", &T::status),
                     rec::field("DesiredState", &T::desired_state));
}

// PortConfig as the task table reads it (see TaskLine): the same keys and types, its texts
// views, the keys it does not name skipped instead of kept.
struct TaskLinePort {
  std::string_view protocol;
  std::uint32_t target_port = 0;
  std::uint32_t published_port = 0;
  std::string_view publish_mode;
};

constexpr auto fields(rec::tag<TaskLinePort>) {
  using T = TaskLinePort;
  return rec::record(
      "PortConfig", rec::field("Protocol", &T::protocol), rec::field("TargetPort", &T::target_port),
      rec::field("PublishedPort", &T::published_port), rec::field("PublishMode", &T::publish_mode));
}

struct TaskLinePortStatus {
  std::vector<TaskLinePort> ports;
};

constexpr auto fields(rec::tag<TaskLinePortStatus>) {
  return rec::record("TaskPortStatus", rec::field("Ports", &TaskLinePortStatus::ports));
}

// TaskStatus as the task table reads it (see TaskLine).
struct TaskLineStatus {
  std::string_view timestamp;
  std::string_view state;
  std::string_view message;
  std::string_view err;
  TaskLinePortStatus port_status;
};

constexpr auto fields(rec::tag<TaskLineStatus>) {
  using T = TaskLineStatus;
  return rec::record("TaskStatus", rec::field("Timestamp", &T::timestamp),
                     rec::field("State", &T::state), rec::field("Message", &T::message),
                     rec::field("Err", &T::err), rec::field("PortStatus", &T::port_status));
}

// What the task table shows of a task, read from the same GET /tasks answer: the keys Task
// names for these cells, every other key skipped unread, so that neither the container
// specification nor its kept unknown keys are built for each task of a long list. The record
// names match Task's, so a shown field of the wrong type fails the same way. Its texts are views
// into the answer (read it with decode_json_each): a long list's cells are copied once, into the
// table.
struct TaskLine {
  std::string_view id;
  std::string_view name;
  TaskLineTemplate spec;
  std::string_view node_id;
  TaskLineStatus status;
  std::string_view desired_state;
};

constexpr auto fields(rec::tag<TaskLine>) {
  using T = TaskLine;
  return rec::record("Task", rec::field("ID", &T::id), rec::field("Name", &T::name),
                     rec::field("Spec", &T::spec), rec::field("NodeID", &T::node_id),
                     rec::field("Status", &T::status),
                     rec::field("DesiredState", &T::desired_state));
}

// Reads the task at `pos` of a GET /tasks answer when it is in the compact form the daemon
// writes: no blanks, strings of printable ASCII without escapes, each shown key once with a value
// of its type or null, skipped values without exponents. `pos` is then moved past it. Any other
// form answers false, with `pos` where the reading stopped (the end of `text` when the task may
// go on past it), and is left to the JSON reader, which reads it into the same values or fails
// it with its own message; a long list is read some times faster this way.
bool read_compact(std::string_view text, std::size_t& pos, TaskLine& task);

}  // namespace vorn::cli::api::cluster

namespace vorn::json {
template <>
inline constexpr bool reads_in_place<cli::api::cluster::TaskLine> = true;
}  // namespace vorn::json
