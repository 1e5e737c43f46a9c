#include "vorn-cli/cmd/logs.hpp"

#include <utility>

#include "vorn-cli/cmd/each.hpp"

namespace vorn::cli::cmd::logs {

namespace asio = boost::asio;

std::string logs_path(std::string_view container, bool follow, std::string_view tail,
                      bool timestamps) {
  const std::pair<std::string, std::string> pairs[] = {{"follow", follow ? "1" : "0"},
                                                       {"stdout", "1"},
                                                       {"stderr", "1"},
                                                       {"tail", std::string(tail)},
                                                       {"timestamps", timestamps ? "1" : "0"}};
  return each::object_path("/containers", std::string(container)) + "/logs" + query(pairs);
}

void drain(FrameDecoder& decoder, Streams& streams) {
  while (auto frame = decoder.next_frame()) {
    if (frame->stream == StreamKind::Stderr) {
      streams.err(frame->payload);
    } else {
      streams.out(frame->payload);
    }
  }
}

asio::awaitable<void> pump_body(BodyStream body, Streams& streams) {
  FrameDecoder decoder;
  while (auto chunk = co_await body.next_chunk()) {
    decoder.push(*chunk);
    drain(decoder, streams);
    // Nobody reads the output any more (`vorn logs -f web | head -1`): stop following.
    if (streams.out_closed()) co_return;
  }
}

asio::awaitable<std::uint8_t> execute(const Host& host, Streams& streams, const LogsArgs& args) {
  BodyStream body = co_await stream(
      host, Method::Get, logs_path(args.container, args.follow, args.tail, args.timestamps),
      std::nullopt);
  co_await pump_body(std::move(body), streams);
  co_return 0;
}

}  // namespace vorn::cli::cmd::logs
