// `vorn volume`: list, create and remove the daemon's named volumes.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <string>
#include <vector>

#include "vorn-cli/api/client.hpp"
#include "vorn-cli/api/image.hpp"
#include "vorn-cli/cmd/tree.hpp"
#include "vorn-cli/output.hpp"

namespace vorn::cli::cmd::volume {

// Runs one verb: 0, or 1 when a volume of `rm` failed; `ls` and `create` throw.
boost::asio::awaitable<std::uint8_t> execute(const Host& host, Streams& streams,
                                             const VolumeCommand& command);
// Removes each volume in turn, reporting failures one per line and going on.
boost::asio::awaitable<std::uint8_t> remove(const Host& host, Streams& streams, const RmArgs& args);
// The body of the create request (labels split, the last of a key kept).
api::CreateVolumeBody create_body(const CreateArgs& args);
// The whole `ls` output: a DRIVER / VOLUME NAME table, or the names alone.
std::string render(const std::vector<api::Volume>& volumes, const LsArgs& args);

}  // namespace vorn::cli::cmd::volume
