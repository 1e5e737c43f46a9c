// `vorn version`: the client's block, then the daemon's.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <string>
#include <string_view>

#include "vorn-cli/api/client.hpp"
#include "vorn-cli/api/progress.hpp"

namespace vorn::cli {

// The engine API version this client speaks.
inline constexpr std::string_view kApiVersion = "1.43";

std::string render_client(std::string_view version);
std::string render_server(const api::VersionResponse& reply);

// Writes to standard output with a plain blocking write, ignoring failures.
void emit(std::string_view text);

// Prints the client block, asks the daemon, prints its block; the daemon's failure is thrown
// after the client block is out.
boost::asio::awaitable<std::uint8_t> version(const Host& host);

}  // namespace vorn::cli
