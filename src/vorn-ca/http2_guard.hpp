// Reads the plaintext HTTP/2 that the TLS relay carries between a client and gRPC, to refuse a
// gRPC message from its length prefix. gRPC checks its receive limit only once the whole message
// has arrived, and it widens the stream's window for whatever length the prefix declares: one
// client could make the server hold hundreds of megabytes before the refusal. The relay closes
// such a connection as soon as the five-byte prefix has passed.
//
// Only client DATA frames of streams the client opened are inspected; every byte still reaches
// gRPC unchanged, which keeps judging the protocol itself. Streams are forgotten when either side
// resets them or the client ends its half, so what is tracked is bounded by the streams open at
// once (and refused beyond `max_open_streams`).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>

namespace vorn::ca {

struct Http2Refusal {
  enum class Kind { NotHttp2, MessageTooLarge, TooManyStreams, BadPadding };
  Kind kind;
  std::uint32_t stream = 0;
  std::uint64_t declared = 0;  // the message length the prefix declared (MessageTooLarge)
  std::string describe() const;
};

class Http2MessageGuard {
 public:
  Http2MessageGuard(std::uint64_t max_message_bytes, std::size_t max_open_streams);

  // Bytes from the client, in order. A refusal is final: the connection must be closed.
  std::optional<Http2Refusal> client_bytes(std::span<const char> bytes);
  // Bytes from the server, in order: they tell which streams the server reset.
  void server_bytes(std::span<const char> bytes);

  std::size_t tracked_streams() const noexcept { return streams_.size(); }

 private:
  // One direction's frame boundaries.
  struct FrameCursor {
    std::array<unsigned char, 9> header{};
    std::size_t header_have = 0;
    std::uint32_t payload_left = 0;  // of the current frame, padding included
    std::uint8_t type = 0;
    std::uint8_t flags = 0;
    std::uint32_t stream = 0;
    bool pad_length_pending = false;
    std::uint32_t padding_left = 0;  // trailing padding of a DATA frame
  };
  // Where a client stream stands in its gRPC message framing.
  struct Message {
    std::array<unsigned char, 5> prefix{};
    std::size_t prefix_have = 0;
    std::uint64_t body_left = 0;
  };

  std::optional<Http2Refusal> client_frame_start();
  std::optional<Http2Refusal> client_data(std::span<const unsigned char> bytes);
  void client_frame_end();

  std::uint64_t max_message_bytes_;
  std::size_t max_open_streams_;
  std::size_t preface_have_ = 0;
  FrameCursor client_;
  FrameCursor server_;
  std::map<std::uint32_t, Message> streams_;
};

}  // namespace vorn::ca
