// Cluster records of tasks, as GET /tasks lists them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "vorn-cli/api_service.hpp"

namespace vorn::cli::api::cluster {

// Wraps the port list in a record of its own because the JSON nests it as an object with a Ports
// key.
struct TaskPortStatus {
  std::vector<PortConfig> ports;
  bool operator==(const TaskPortStatus&) const = default;
};

constexpr auto fields(rec::tag<TaskPortStatus>) {
  return rec::record("TaskPortStatus", rec::field("Ports", &TaskPortStatus::ports));
}

// Timestamp and state are kept as the text received, so an unfamiliar state or time format does
// not make the read fail here.
struct TaskStatus {
  std::string timestamp;
  std::string state;
  std::string message;
  std::string err;
  TaskPortStatus port_status;
  bool operator==(const TaskStatus&) const = default;
};

// These are strict fields: a missing Err leaves an empty string, but "Err":null is an error.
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

// Field order matters as well as the keys, since a record given as an array is read by position:
// ["t1","web"] sets id and name and leaves the rest at their defaults, with slot 0.
constexpr auto fields(rec::tag<Task>) {
  using T = Task;
  return rec::record("Task", rec::field("ID", &T::id), rec::field("Name", &T::name),
                     rec::field("Spec", &T::spec), rec::field("ServiceID", &T::service_id),
                     rec::field("Slot", &T::slot), rec::field("NodeID", &T::node_id),
                     rec::field("Status", &T::status),
                     rec::field("DesiredState", &T::desired_state));
}

}  // namespace vorn::cli::api::cluster
