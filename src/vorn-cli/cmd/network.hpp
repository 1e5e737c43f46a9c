// `vorn network`: list, create, inspect and remove the cluster's networks.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "vorn-cli/api/client.hpp"
#include "vorn-cli/api/image.hpp"
#include "vorn-cli/cmd/tree.hpp"
#include "vorn-cli/output.hpp"

namespace vorn::cli::cmd::network {

// Runs one verb: 0, or 1 when a network of `inspect` or `rm` failed; `ls` and `create` throw.
boost::asio::awaitable<std::uint8_t> execute(const Host& host, Streams& streams,
                                             const NetworkCommand& command);
// The body of the create request: labels, then the one driver option ("encrypted"), then the
// address settings.
api::CreateNetworkBody create_body(const CreateArgs& args);
// The whole `ls` output.
std::string render(const std::vector<api::Network>& networks, const LsArgs& args);

}  // namespace vorn::cli::cmd::network
