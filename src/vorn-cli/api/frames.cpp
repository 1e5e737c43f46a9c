#include "vorn-cli/api/frames.hpp"

#include <fmt/format.h>

namespace vorn::cli {
namespace {

constexpr std::size_t kHeaderSize = 8;

StreamKind kind_of(std::uint8_t b) {
  switch (b) {
    case 0:
      return StreamKind::Stdin;
    case 1:
      return StreamKind::Stdout;
    case 2:
      return StreamKind::Stderr;
    default:
      return StreamKind::Other;
  }
}

}  // namespace

void FrameDecoder::push(std::string_view bytes) {
  if (offset_ > 0) {
    buffer_.erase(0, offset_);
    offset_ = 0;
  }
  buffer_.append(bytes);
}

std::optional<Frame> FrameDecoder::next_frame() {
  const std::string_view rest = std::string_view(buffer_).substr(offset_);
  if (rest.size() < kHeaderSize) return std::nullopt;
  const auto* h = reinterpret_cast<const unsigned char*>(rest.data());
  if (h[1] != 0 || h[2] != 0 || h[3] != 0) {
    std::string hex;
    for (std::size_t i = 0; i < kHeaderSize; ++i) hex += fmt::format("{:02x}", h[i]);
    throw FrameError(fmt::format("invalid multiplexed frame header from the daemon: {}", hex));
  }
  const std::size_t length = (std::size_t{h[4]} << 24) | (std::size_t{h[5]} << 16) |
                             (std::size_t{h[6]} << 8) | std::size_t{h[7]};
  if (rest.size() - kHeaderSize < length) return std::nullopt;
  Frame frame{kind_of(h[0]), h[0], rest.substr(kHeaderSize, length)};
  offset_ += kHeaderSize + length;
  return frame;
}

}  // namespace vorn::cli
