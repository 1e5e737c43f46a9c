/*
 * Follows both directions of one HTTP/2 connection as byte streams that may be cut anywhere, so
 * each partial state is kept in members between calls. Client bytes pass through three layers: the
 * connection preface, the frame cursor, then the message framing of the stream a DATA frame
 * belongs to. client_frame_start adds streams to streams_, client_data looks only at streams found
 * there, and client_frame_end or a reset from either side removes them. client_bytes and
 * server_bytes change the same map without a lock, so calls for one connection must not overlap.
 */
#include "vorn-ca/http2_guard.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <string_view>

namespace vorn::ca {

namespace {

constexpr std::string_view kClientPreface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
constexpr std::uint8_t kData = 0x0;
constexpr std::uint8_t kHeaders = 0x1;
constexpr std::uint8_t kRstStream = 0x3;
constexpr std::uint8_t kEndStream = 0x1;
constexpr std::uint8_t kPadded = 0x8;
constexpr std::size_t kFrameHeaderSize = 9;
constexpr std::size_t kMessagePrefixSize = 5;

}  // namespace

std::string Http2Refusal::describe() const {
  switch (kind) {
    case Kind::NotHttp2:
      return "the client did not open with the HTTP/2 connection preface";
    case Kind::MessageTooLarge:
      return fmt::format("stream {} declared a message of {} bytes", stream, declared);
    case Kind::TooManyStreams:
      return fmt::format("stream {} is one stream more than the connection may hold open", stream);
    case Kind::BadPadding:
      return fmt::format("stream {} sent a DATA frame whose padding exceeds it", stream);
  }
  return "refused";
}

Http2MessageGuard::Http2MessageGuard(std::uint64_t max_message_bytes, std::size_t max_open_streams)
    : max_message_bytes_(max_message_bytes), max_open_streams_(max_open_streams) {}

// Fills `cursor`'s frame header from `bytes`; true once all nine bytes are there, with the
// header's fields read and the payload ahead.
static bool take_frame_header(auto& cursor, std::span<const unsigned char>& bytes) {
  // Takes only what the header still lacks: with 6 bytes held and 20 offered it copies 3 and
  // leaves 17 for the payload.
  const std::size_t take = std::min(kFrameHeaderSize - cursor.header_have, bytes.size());
  std::copy_n(bytes.begin(), take, cursor.header.begin() + cursor.header_have);
  cursor.header_have += take;
  bytes = bytes.subspan(take);
  if (cursor.header_have < kFrameHeaderSize) return false;
  const auto& h = cursor.header;
  cursor.payload_left = (std::uint32_t{h[0]} << 16) | (std::uint32_t{h[1]} << 8) | h[2];
  cursor.type = h[3];
  cursor.flags = h[4];
  // The top bit of the stream field is reserved in HTTP/2, so it is masked off; otherwise a set
  // bit would give the same stream a second key in streams_.
  cursor.stream = ((std::uint32_t{h[5]} & 0x7f) << 24) | (std::uint32_t{h[6]} << 16) |
                  (std::uint32_t{h[7]} << 8) | h[8];
  // A zero count lets the next call start a new header. client_bytes also relies on it, together
  // with payload_left, to tell that it resumes inside a payload.
  cursor.header_have = 0;
  cursor.pad_length_pending = false;
  cursor.padding_left = 0;
  return true;
}

std::optional<Http2Refusal> Http2MessageGuard::client_bytes(std::span<const char> raw) {
  std::span<const unsigned char> bytes(reinterpret_cast<const unsigned char*>(raw.data()),
                                       raw.size());
  // preface_have_ persists, so the preface may arrive in pieces. The first differing byte refuses:
  // an HTTP/1.1 "GET" already fails at its "G".
  while (preface_have_ < kClientPreface.size() && !bytes.empty()) {
    if (bytes.front() != static_cast<unsigned char>(kClientPreface[preface_have_])) {
      return Http2Refusal{Http2Refusal::Kind::NotHttp2};
    }
    ++preface_have_;
    bytes = bytes.subspan(1);
  }
  auto& c = client_;
  // Recomputed on entry because the previous call may have stopped in mid-frame; a partly read
  // header counts as not in a payload.
  bool in_payload = c.header_have == 0 && (c.payload_left > 0 || c.pad_length_pending);
  while (!bytes.empty()) {
    if (!in_payload) {
      if (!take_frame_header(c, bytes)) break;
      if (auto refusal = client_frame_start()) return refusal;
      in_payload = true;
    } else if (c.pad_length_pending) {
      const std::uint32_t pad = bytes.front();
      bytes = bytes.subspan(1);
      // The pad length byte is itself part of the payload, so it is subtracted before the
      // comparison. For a payload of 18 with a pad length of 7, 17 bytes remain: 10 of data, then
      // 7 of padding.
      --c.payload_left;
      c.pad_length_pending = false;
      if (pad > c.payload_left) return Http2Refusal{Http2Refusal::Kind::BadPadding, c.stream};
      c.padding_left = pad;
    } else {
      // Data comes before padding, so a DATA frame yields its data first and its padding in a
      // later pass. For other frame types the whole payload is skipped as one run.
      const std::uint32_t data_left = c.type == kData ? c.payload_left - c.padding_left : 0;
      const std::uint32_t left = data_left > 0 ? data_left : c.payload_left;
      const auto take = static_cast<std::uint32_t>(std::min<std::size_t>(left, bytes.size()));
      if (data_left > 0) {
        if (auto refusal = client_data(bytes.first(take))) return refusal;
      }
      bytes = bytes.subspan(take);
      c.payload_left -= take;
      // Padding shrinks together with the payload, which keeps payload_left - padding_left equal
      // to the data still to come.
      if (data_left == 0) c.padding_left -= std::min(c.padding_left, take);
    }
    // This also runs right after a header, so a frame with an empty payload ends at once, even
    // when no further byte arrives.
    if (in_payload && c.payload_left == 0 && !c.pad_length_pending) {
      client_frame_end();
      in_payload = false;
    }
  }
  return std::nullopt;
}

std::optional<Http2Refusal> Http2MessageGuard::client_frame_start() {
  auto& c = client_;
  switch (c.type) {
    case kHeaders:
      // Headers that also end the stream leave no data to inspect and take no slot. Headers on a
      // known stream, such as trailers, must not replace its Message, which would lose the
      // position in the framing.
      if (c.stream != 0 && (c.flags & kEndStream) == 0 && !streams_.contains(c.stream)) {
        if (streams_.size() >= max_open_streams_) {
          return Http2Refusal{Http2Refusal::Kind::TooManyStreams, c.stream};
        }
        streams_.emplace(c.stream, Message{});
      }
      break;
    case kData:
      if ((c.flags & kPadded) != 0) {
        // A padded frame needs at least the pad length byte. Refusing an empty one here also keeps
        // the later decrement of payload_left from wrapping below zero.
        if (c.payload_left == 0) return Http2Refusal{Http2Refusal::Kind::BadPadding, c.stream};
        c.pad_length_pending = true;
      }
      break;
    case kRstStream:
      streams_.erase(c.stream);
      break;
    default:
      break;
  }
  return std::nullopt;
}

std::optional<Http2Refusal> Http2MessageGuard::client_data(std::span<const unsigned char> bytes) {
  // Data of a stream this guard does not know (closed, reset, or never opened) is gRPC's to
  // discard or refuse.
  const auto it = streams_.find(client_.stream);
  if (it == streams_.end()) return std::nullopt;
  Message& m = it->second;
  while (!bytes.empty()) {
    // Body bytes are counted, not stored, and are used up before another prefix is looked for. One
    // frame can hold several messages, and one message can span frames.
    if (m.body_left > 0) {
      const auto take =
          static_cast<std::size_t>(std::min<std::uint64_t>(m.body_left, bytes.size()));
      m.body_left -= take;
      bytes = bytes.subspan(take);
      continue;
    }
    const std::size_t take = std::min(kMessagePrefixSize - m.prefix_have, bytes.size());
    std::copy_n(bytes.begin(), take, m.prefix.begin() + m.prefix_have);
    m.prefix_have += take;
    bytes = bytes.subspan(take);
    if (m.prefix_have < kMessagePrefixSize) break;
    m.prefix_have = 0;
    // The first prefix byte is gRPC's compression flag; the other four hold the length, most
    // significant byte first, so 0, 0, 0, 0, 101 declares 101.
    const std::uint64_t length = (std::uint64_t{m.prefix[1]} << 24) |
                                 (std::uint64_t{m.prefix[2]} << 16) |
                                 (std::uint64_t{m.prefix[3]} << 8) | m.prefix[4];
    // A length equal to the limit passes. A zero length leaves body_left at 0, so the next byte
    // starts another prefix.
    if (length > max_message_bytes_) {
      return Http2Refusal{Http2Refusal::Kind::MessageTooLarge, client_.stream, length};
    }
    m.body_left = length;
  }
  return std::nullopt;
}

void Http2MessageGuard::client_frame_end() {
  const auto& c = client_;
  // Runs only once the payload is used up, because the data of a frame that ends the stream must
  // still find its entry in client_data.
  if ((c.type == kData || c.type == kHeaders) && (c.flags & kEndStream) != 0) {
    streams_.erase(c.stream);
  }
}

void Http2MessageGuard::server_bytes(std::span<const char> raw) {
  std::span<const unsigned char> bytes(reinterpret_cast<const unsigned char*>(raw.data()),
                                       raw.size());
  auto& s = server_;
  while (!bytes.empty()) {
    if (s.payload_left == 0) {
      // Only the server's frame headers matter here. A reset takes effect as soon as its header is
      // complete, and its payload is skipped like that of other frames.
      if (!take_frame_header(s, bytes)) break;
      // After the server's reset the client sends nothing more on that stream.
      if (s.type == kRstStream) streams_.erase(s.stream);
      continue;
    }
    const auto take =
        static_cast<std::uint32_t>(std::min<std::size_t>(s.payload_left, bytes.size()));
    s.payload_left -= take;
    bytes = bytes.subspan(take);
  }
}

}  // namespace vorn::ca
