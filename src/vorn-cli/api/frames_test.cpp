#include "vorn-cli/api/frames.hpp"

#include <gtest/gtest.h>

#include <string>

namespace vorn::cli {
namespace {

std::string raw_frame(unsigned char stream, std::string_view payload) {
  std::string f(8, '\0');
  f[0] = static_cast<char>(stream);
  const auto n = payload.size();
  f[4] = static_cast<char>((n >> 24) & 0xff);
  f[5] = static_cast<char>((n >> 16) & 0xff);
  f[6] = static_cast<char>((n >> 8) & 0xff);
  f[7] = static_cast<char>(n & 0xff);
  return f + std::string(payload);
}

TEST(FrameDecoder, ByteByByteYieldsTheFrameOnlyAfterItsLastByte) {
  const std::string bytes = raw_frame(1, "hello");
  FrameDecoder d;
  for (std::size_t i = 0; i + 1 < bytes.size(); ++i) {
    d.push(bytes.substr(i, 1));
    ASSERT_FALSE(d.next_frame().has_value()) << i;
  }
  d.push(bytes.substr(bytes.size() - 1));
  auto f = d.next_frame();
  ASSERT_TRUE(f);
  EXPECT_EQ(f->stream, StreamKind::Stdout);
  EXPECT_EQ(f->payload, "hello");
  EXPECT_FALSE(d.next_frame());
}

TEST(FrameDecoder, TwoFramesAndThreeBytesOfAThirdInOnePush) {
  FrameDecoder d;
  const std::string third = raw_frame(2, "later");
  d.push(raw_frame(1, "out") + raw_frame(2, "") + third.substr(0, 3));
  auto a = d.next_frame();
  ASSERT_TRUE(a);
  EXPECT_EQ(a->stream, StreamKind::Stdout);
  EXPECT_EQ(a->payload, "out");
  auto b = d.next_frame();
  ASSERT_TRUE(b);
  EXPECT_EQ(b->stream, StreamKind::Stderr);
  EXPECT_EQ(b->payload, "");
  EXPECT_FALSE(d.next_frame());
  d.push(third.substr(3));
  auto c = d.next_frame();
  ASSERT_TRUE(c);
  EXPECT_EQ(c->payload, "later");
}

TEST(FrameDecoder, OtherStreamByteIsPassedOn) {
  FrameDecoder d;
  d.push(raw_frame(7, "x") + raw_frame(0, "in"));
  auto f = d.next_frame();
  ASSERT_TRUE(f);
  EXPECT_EQ(f->stream, StreamKind::Other);
  EXPECT_EQ(f->stream_byte, 7);
  EXPECT_EQ(d.next_frame()->stream, StreamKind::Stdin);
}

TEST(FrameDecoder, NonZeroReservedByteFailsTheSameWayOnEveryCall) {
  FrameDecoder d;
  d.push(std::string("\x00\x01\x00\x00\x00\x00\x00\x00", 8));
  for (int i = 0; i < 2; ++i) {
    try {
      d.next_frame();
      FAIL() << "expected an error";
    } catch (const FrameError& e) {
      EXPECT_STREQ(e.what(), "invalid multiplexed frame header from the daemon: 0001000000000000");
    }
  }
  FrameDecoder other;
  other.push(std::string("\x01\x02\x00\x00\x00\x00\x00\x05", 8));
  EXPECT_THROW(
      {
        try {
          other.next_frame();
        } catch (const FrameError& e) {
          EXPECT_STREQ(e.what(),
                       "invalid multiplexed frame header from the daemon: 0102000000000005");
          throw;
        }
      },
      FrameError);
}

TEST(FrameDecoder, SixteenMebibyteFrameWaitsForItsWholePayload) {
  FrameDecoder d;
  d.push(std::string("\x01\x00\x00\x00\x01\x00\x00\x00", 8));
  const std::string chunk(1 << 20, 'a');
  for (int i = 0; i < 16; ++i) {
    ASSERT_FALSE(d.next_frame());
    d.push(chunk);
  }
  auto f = d.next_frame();
  ASSERT_TRUE(f);
  EXPECT_EQ(f->payload.size(), std::size_t{1} << 24);
}

}  // namespace
}  // namespace vorn::cli
