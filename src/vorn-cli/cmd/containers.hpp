// `vorn stop`, `kill`, `rm` and `wait`: one request per container, one after the other; a failed
// container is reported on its own line and the verb goes on.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>

#include "vorn-cli/api/client.hpp"
#include "vorn-cli/cmd/tree.hpp"
#include "vorn-cli/output.hpp"

namespace vorn::cli::cmd::containers {

boost::asio::awaitable<std::uint8_t> stop(const Host& host, Streams& streams, const StopArgs& args);
boost::asio::awaitable<std::uint8_t> kill(const Host& host, Streams& streams, const KillArgs& args);
boost::asio::awaitable<std::uint8_t> remove(const Host& host, Streams& streams, const RmArgs& args);
// Prints each container's exit code; the status is that of the last container (clamped to
// 0..255), or 1 when any wait failed.
boost::asio::awaitable<std::uint8_t> wait(const Host& host, Streams& streams, const WaitArgs& args);

}  // namespace vorn::cli::cmd::containers
