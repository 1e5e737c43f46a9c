// The node's own records of the tasks assigned to it: each task as the node last received it,
// with the last status the node recorded for it.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <optional>
#include <vector>

#include "vorn-base/error.hpp"
#include "vorn-core/id.hpp"
#include "vorn-core/task.hpp"
#include "vorn-core/task_state.hpp"

namespace vorn::node {

struct TaskRecord {
  core::Task task;
  core::TaskStatus status;
};

// The records cannot be read.
class TaskRecordsError : public Error {
 public:
  using Error::Error;
};

class TaskRecords {
 public:
  virtual ~TaskRecords() = default;
  // Every readable record, sorted by task id. Throws TaskRecordsError.
  virtual boost::asio::awaitable<std::vector<TaskRecord>> records() const = 0;
  // The task's record, none when it has none. Throws TaskRecordsError.
  virtual boost::asio::awaitable<std::optional<TaskRecord>> record(
      const core::Id& task_id) const = 0;
  // The same for a caller already on a blocking thread; every failure gives none.
  virtual std::optional<TaskRecord> record_blocking(const core::Id& task_id) const = 0;
};

}  // namespace vorn::node
