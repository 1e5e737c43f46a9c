/*
 * Wraps output bytes in length-prefixed frames for one stream. Log chunks may first get a time in
 * front and then go through the same encoder, so the length in the header counts the time as well.
 */
#include "vorn-api/server/framing.hpp"

#include <algorithm>

#include "vorn-api/timefmt.hpp"

namespace vorn::api::framing {

namespace {

void append_frame(std::string& out, std::uint8_t stream, std::string_view chunk) {
  // Loses nothing, as encode caps a chunk at kMaxFramePayload.
  const auto length = static_cast<std::uint32_t>(chunk.size());
  // Each cast keeps the low byte: a length of 0x010203 is written as 0, 1, 2, 3.
  const char header[8] = {static_cast<char>(stream),
                          0,
                          0,
                          0,
                          static_cast<char>(length >> 24),
                          static_cast<char>(length >> 16),
                          static_cast<char>(length >> 8),
                          static_cast<char>(length)};
  out.append(header, sizeof header);
  out.append(chunk);
}

}  // namespace

std::string encode(std::uint8_t stream, std::string_view payload) {
  std::string out;
  out.reserve(payload.size() + 8);
  // The body runs once even for an empty payload, which yields the lone header. One byte above the
  // maximum gives two frames, the second with length 1.
  do {
    const auto take =
        static_cast<std::size_t>(std::min<std::uint64_t>(payload.size(), kMaxFramePayload));
    append_frame(out, stream, payload.substr(0, take));
    payload.remove_prefix(take);
  } while (!payload.empty());
  return out;
}

std::string encode_log_frame(const LogFrame& frame, bool timestamps) {
  // A stamped chunk already carries times in its text; another would double the first line's.
  if (!timestamps || frame.stamped) return encode(frame.stream, frame.data);
  std::string payload = timefmt::rfc3339_nano(frame.timestamp);
  payload.reserve(payload.size() + 1 + frame.data.size());
  payload.push_back(' ');
  payload.append(frame.data);
  return encode(frame.stream, payload);
}

}  // namespace vorn::api::framing
