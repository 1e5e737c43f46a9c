// The multiplexed standard-stream format in which container logs and exec output travel: each
// frame is the stream byte, three zero bytes, the payload length as big-endian 32 bits, then the
// payload.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "vorn-api/backend/model.hpp"

namespace vorn::api::framing {

// The largest payload of one frame; longer payloads are split into several frames.
inline constexpr std::uint64_t kMaxFramePayload = 0xFFFFFFFFu;

// The frames of `payload` on `stream`: one frame, or several for a payload above
// kMaxFramePayload; an empty payload gives one 8-byte header of length 0.
std::string encode(std::uint8_t stream, std::string_view payload);

// The frames of a log chunk; with timestamps its RFC 3339 time and a space lead the payload.
std::string encode_log_frame(const LogFrame& frame, bool timestamps);

}  // namespace vorn::api::framing
