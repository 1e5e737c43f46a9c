// The decoder of the daemon's multiplexed standard-stream framing (container logs, exec output):
// frames of an 8-byte header (stream byte, three zero bytes, big-endian length) and a payload.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "vorn-base/error.hpp"

namespace vorn::cli {

enum class StreamKind { Stdin, Stdout, Stderr, Other };

struct Frame {
  StreamKind stream = StreamKind::Other;
  // The header's stream byte as received.
  std::uint8_t stream_byte = 0;
  // Points into the decoder's buffer: valid until the next push.
  std::string_view payload;
};

// A frame header whose reserved bytes are not zero.
class FrameError : public Error {
 public:
  using Error::Error;
};

// Turns the chunks of a streamed body back into whole frames. Frames are cut out of the buffer
// in place: the decoder keeps an offset to the first byte not yet returned and only moves the
// unread tail down when new bytes arrive.
class FrameDecoder {
 public:
  void push(std::string_view bytes);

  // The next whole frame, or nothing when no whole frame is buffered. Throws FrameError for a
  // bad header, which stays at the front, so every later call throws the same error.
  std::optional<Frame> next_frame();

 private:
  std::string buffer_;
  std::size_t offset_ = 0;
};

}  // namespace vorn::cli
