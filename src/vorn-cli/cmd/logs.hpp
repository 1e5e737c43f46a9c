// `vorn logs`, and the pumps that write the daemon's multiplexed standard streams out: standard
// error frames to standard error, every other frame to standard output.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <string>
#include <string_view>

#include "vorn-cli/api/client.hpp"
#include "vorn-cli/api/frames.hpp"
#include "vorn-cli/cmd/tree.hpp"
#include "vorn-cli/output.hpp"

namespace vorn::cli::cmd::logs {

// "/containers/{}/logs?follow=..&stdout=1&stderr=1&tail=..&timestamps=..".
std::string logs_path(std::string_view container, bool follow, std::string_view tail,
                      bool timestamps);

// Streams the log; ends with 0 when the stream ends, or as soon as standard output's reader is
// gone.
boost::asio::awaitable<std::uint8_t> execute(const Host& host, Streams& streams,
                                             const LogsArgs& args);

// Pumps a streamed body to its end (or until standard output's reader is gone).
boost::asio::awaitable<void> pump_body(BodyStream body, Streams& streams);

// Writes out every whole frame buffered in the decoder.
void drain(FrameDecoder& decoder, Streams& streams);

}  // namespace vorn::cli::cmd::logs
