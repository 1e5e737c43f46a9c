// `vorn inspect` (containers), and the printed form of inspected documents that every inspect
// verb shares.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "vorn-cli/api/client.hpp"
#include "vorn-cli/cmd/tree.hpp"
#include "vorn-cli/output.hpp"

namespace vorn::cli::cmd::inspect {

// The documents as one JSON array indented by four spaces ("[]" when there are none), without a
// final line feed.
std::string render(const std::vector<nlohmann::json>& documents);

// Fetches each container's document and prints them all: 1 when any container failed, else 0.
boost::asio::awaitable<std::uint8_t> execute(const Host& host, Streams& streams,
                                             const InspectArgs& args);

}  // namespace vorn::cli::cmd::inspect
