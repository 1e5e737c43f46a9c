// The task statuses nodes report, from the UpdateTaskStatus call to the store: the call queues
// them newest-first per task, the status loop writes them one transaction each.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "vorn-base/async/cancel.hpp"
#include "vorn-dispatcher/manager/dispatcher.hpp"

namespace vorn::dispatcher {

// Runs on every manager until `token` is cancelled, then writes what is still queued once.
boost::asio::awaitable<void> status_loop(Dispatcher dispatcher, CancellationToken token);

}  // namespace vorn::dispatcher
