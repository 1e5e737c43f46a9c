/*
 * Builds raw HTTP/2 frames by hand and feeds them to the guard, to pin down which byte sequences
 * it refuses and what it remembers. Small builders stack on each other: prefix() makes a gRPC
 * length prefix, and data(), padded(), headers() and reset() wrap payloads through frame(). The
 * first test runs a table of client inputs, each whole and byte by byte; the second drives client
 * and server bytes together and watches the tracked streams.
 */
#include "vorn-ca/http2_guard.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace vorn::ca {
namespace {

constexpr std::string_view kPreface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

// Writes the nine-byte header and then the payload. The length is taken from the payload, so a
// malformed case has to be built inside the payload itself.
std::string frame(std::uint8_t type, std::uint8_t flags, std::uint32_t stream,
                  std::string_view payload) {
  std::string f;
  f.push_back(static_cast<char>(payload.size() >> 16));
  f.push_back(static_cast<char>(payload.size() >> 8));
  f.push_back(static_cast<char>(payload.size()));
  f.push_back(static_cast<char>(type));
  f.push_back(static_cast<char>(flags));
  f.push_back(static_cast<char>(stream >> 24));
  f.push_back(static_cast<char>(stream >> 16));
  f.push_back(static_cast<char>(stream >> 8));
  f.push_back(static_cast<char>(stream));
  f.append(payload);
  return f;
}

// A zero flag byte followed by the length in big-endian order: prefix(4000) is 0, 0, 0, 0x0f,
// 0xa0.
std::string prefix(std::uint32_t length) {
  std::string p(1, '\0');
  p.push_back(static_cast<char>(length >> 24));
  p.push_back(static_cast<char>(length >> 16));
  p.push_back(static_cast<char>(length >> 8));
  p.push_back(static_cast<char>(length));
  return p;
}

// The default flags leave out END_STREAM (0x1), so the stream stays open and tracked. The payload
// is not valid header compression, which does no harm because the guard skips it undecoded.
std::string headers(std::uint32_t stream, std::uint8_t flags = 0x4) {
  return frame(0x1, flags, stream, "hpack");
}
std::string data(std::uint32_t stream, std::string_view payload, std::uint8_t flags = 0) {
  return frame(0x0, flags, stream, payload);
}
// The body is the pad length, the payload and then the padding. The 0xff filler makes a mistake
// visible: read as a message prefix, five such bytes would declare 0xffffffff and be refused.
std::string padded(std::uint32_t stream, std::string_view payload, std::uint8_t pad) {
  std::string body(1, static_cast<char>(pad));
  body.append(payload);
  body.append(pad, '\xff');
  return frame(0x0, 0x8, stream, body);
}
std::string reset(std::uint32_t stream) { return frame(0x3, 0, stream, std::string(4, '\0')); }

constexpr std::uint64_t kLimit = 100;

// An empty `refused` means the input must pass. `declared` stays 0 except where a prefix is over
// the limit.
struct Case {
  const char* name;
  std::string client;
  std::optional<Http2Refusal::Kind> refused;
  std::uint64_t declared = 0;
};

TEST(Http2MessageGuard, RefusesFromTheLengthPrefixAlone) {
  // The empty frame after the preface checks that a frame without payload does not upset the frame
  // boundaries; stream 1 is then open for the cases below.
  const std::string open = std::string(kPreface) + frame(0x4, 0, 0, "") + headers(1);
  // The body that looks like a prefix is exactly 10 bytes, an inner prefix of 5 and "12345", so
  // the inner length must be counted as body. In the split case the first frame ends after three
  // prefix bytes, so they must be kept until the second.
  const std::vector<Case> cases = {
      {"a message at the limit", open + data(1, prefix(100) + std::string(100, 'x')), {}},
      {"one byte over, nothing of the body sent", open + data(1, prefix(101)),
       Http2Refusal::Kind::MessageTooLarge, 101},
      {"a prefix split over two frames",
       open + data(1, prefix(4000).substr(0, 3)) + data(1, prefix(4000).substr(3)),
       Http2Refusal::Kind::MessageTooLarge, 4000},
      {"the second message of a stream", open + data(1, prefix(3) + "abc" + prefix(0xffffffff)),
       Http2Refusal::Kind::MessageTooLarge, 0xffffffff},
      {"a message body that looks like a prefix",
       open + data(1, prefix(10) + prefix(0xffffff) + "12345"),
       {}},
      {"padding is not read as data",
       open + padded(1, prefix(5) + "hello", 7) + data(1, prefix(1)),
       {}},
      {"a prefix after padding", open + padded(1, "", 9) + data(1, prefix(500)),
       Http2Refusal::Kind::MessageTooLarge, 500},
      {"padding longer than the frame", open + frame(0x0, 0x8, 1, std::string(1, '\x05')),
       Http2Refusal::Kind::BadPadding},
      {"data of a stream never opened is gRPC's to refuse", open + data(3, prefix(500)), {}},
      {"a stream ended by the client is forgotten",
       open + data(1, prefix(1) + "x", 0x1) + data(1, prefix(500)),
       {}},
      {"a stream reset by the client is forgotten", open + reset(1) + data(1, prefix(500)), {}},
      {"a stream opened after others is inspected",
       open + headers(3) + data(3, prefix(1) + "x") + data(1, prefix(500)),
       Http2Refusal::Kind::MessageTooLarge, 500},
      {"not HTTP/2", "GET / HTTP/1.1\r\n\r\n", Http2Refusal::Kind::NotHttp2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Whole, and one byte at a time: the verdict does not depend on how reads split the bytes.
    for (const bool bytewise : {false, true}) {
      // Each run needs its own guard, since the position in the preface, frames and messages
      // carries over between calls.
      Http2MessageGuard guard(kLimit, 16);
      std::optional<Http2Refusal> refusal;
      if (bytewise) {
        // Stops at the first refusal, because the guard is not meant to be fed after one.
        for (std::size_t i = 0; i < c.client.size() && !refusal; ++i) {
          refusal = guard.client_bytes(std::span<const char>(c.client.data() + i, 1));
        }
      } else {
        refusal = guard.client_bytes(c.client);
      }
      // An ASSERT, because the lines below dereference both optionals.
      ASSERT_EQ(refusal.has_value(), c.refused.has_value()) << (refusal ? refusal->describe() : "");
      if (refusal) {
        EXPECT_EQ(refusal->kind, *c.refused);
        EXPECT_EQ(refusal->declared, c.declared);
      }
    }
  }
}

TEST(Http2MessageGuard, ForgetsStreamsTheServerResetsAndBoundsTheRest) {
  // Room for two streams, so that headers(1) and headers(3) fill it exactly.
  Http2MessageGuard guard(kLimit, 2);
  ASSERT_FALSE(guard.client_bytes(std::string(kPreface) + headers(1) + headers(3)));
  EXPECT_EQ(guard.tracked_streams(), 2U);
  // A third open stream is one too many...
  const auto refused = guard.client_bytes(headers(5));
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->kind, Http2Refusal::Kind::TooManyStreams);

  // ...until the server resets one (its frames split anywhere, a settings frame before it).
  Http2MessageGuard again(kLimit, 2);
  ASSERT_FALSE(again.client_bytes(std::string(kPreface) + headers(1) + headers(3)));
  // The first frame takes 15 bytes (9 of header, 6 of payload), so the cut at 10 falls after its
  // first payload byte. The second call must finish that payload before it can find the reset.
  const std::string server = frame(0x4, 0, 0, "123456") + reset(3);
  again.server_bytes(std::string_view(server).substr(0, 10));
  again.server_bytes(std::string_view(server).substr(10));
  EXPECT_EQ(again.tracked_streams(), 1U);
  // The reset of stream 3 left only stream 1, so stream 5 takes the free slot.
  EXPECT_FALSE(again.client_bytes(headers(5)));
  // Late data of the reset stream is not inspected.
  EXPECT_FALSE(again.client_bytes(data(3, prefix(1000))));
}

}  // namespace
}  // namespace vorn::ca
