// The daemon's life after the entry: start every component in order, serve the engine API until
// SIGTERM or SIGINT, then stop in order.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "vornd/cli.hpp"
#include "vornd/config.hpp"
#include "vornd/neighbours.hpp"

namespace vorn::daemon {

// Registers the SIGTERM and SIGINT handlers (kept for the rest of the process) and returns the
// future of the first of them, which logs "shutdown signal received". Throws vorn::Error.
boost::asio::awaitable<void> shutdown_signal(boost::asio::any_io_executor executor);

// Throws vorn::Error: the start-up step that failed, or the server's failure after the stop.
boost::asio::awaitable<void> run(const Cli& cli, const Config& config, bool file_absent,
                                 Neighbours neighbours);

}  // namespace vorn::daemon
