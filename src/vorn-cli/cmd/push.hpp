// `vorn push`: upload an image from this node's image store to its registry, in this process
// (the daemon is not asked).
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <optional>
#include <string>

#include "vorn-cli/cmd/tree.hpp"
#include "vorn-cli/output.hpp"

namespace vorn::cli::cmd::push {

boost::asio::awaitable<std::uint8_t> execute(Streams& streams, const PushArgs& args);

// All of standard input; a read error or bytes that are not UTF-8 end the verb.
std::string read_all_stdin();

// The password piped on standard input: all of it, without its trailing line feeds.
std::string password_from(std::string input);

}  // namespace vorn::cli::cmd::push
