// The interface through which a task manager and the task step drive one task's controller.
// Every operation's failure is a ControllerError.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <optional>
#include <string>
#include <vector>

#include "vorn-agent/controller/controller_error.hpp"
#include "vorn-agent/controller/exit_watch.hpp"
#include "vorn-core/endpoint.hpp"
#include "vorn-core/task.hpp"
#include "vorn-core/task_state.hpp"

namespace vorn::agent {

class TaskController {
 public:
  virtual ~TaskController() = default;
  virtual boost::asio::awaitable<void> prepare() = 0;
  virtual boost::asio::awaitable<void> start() = 0;
  // The container's exit outcome.
  virtual boost::asio::awaitable<ExitOutcome> wait() = 0;
  virtual boost::asio::awaitable<void> shutdown() = 0;
  virtual boost::asio::awaitable<void> remove() = 0;
  // Once the task has ended: takes down what it holds on the node (address, published ports,
  // limits, jail and its processes, mounts, root file system, bundle); its logs and record stay
  // until the removal.
  virtual boost::asio::awaitable<void> teardown() = 0;
  // Stores the newer task; never fails.
  virtual void update(core::Task task) = 0;
  virtual std::optional<core::ContainerStatus> container_status() const = 0;
  virtual std::vector<core::PortConfig> port_status() const = 0;
  // The text recorded when limits were accepted but not enforced.
  virtual std::optional<std::string> limits_note() const = 0;
  // The exit outcome an operation observed, which the step uses instead of waiting.
  virtual std::optional<ExitOutcome> exit_outcome() const = 0;
};

}  // namespace vorn::agent
