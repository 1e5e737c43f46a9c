// The handle of one auxiliary gRPC server a cluster runtime runs beside its consensus node: the
// co-located dispatcher socket and the NodeCA bootstrap endpoint.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "vorn-base/async/cancel.hpp"
#include "vorn-base/async/task_group.hpp"

namespace vorn::daemon {

// Cancelling the token ends the server, the task completes when it has stopped.
struct BootstrapServer {
  CancellationToken cancel;
  JoinHandle<void> task;

  // Never throws: a server that did not stop cleanly is a WARN.
  static boost::asio::awaitable<void> stop(BootstrapServer server);
};

}  // namespace vorn::daemon
