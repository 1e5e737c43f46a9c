/*
 * Supplies the bytes of a layer blob, plain or decompressed, through one read call. The decoders
 * pull compressed input from the descriptor with read_some and keep what is left of it between
 * calls; BufferedReader can sit on top of any reader to merge small reads. A read may return fewer
 * bytes than asked for, and 0 for a non-empty request means the end, so the decoders loop until
 * they have output. Failures are thrown as TarStreamError.
 */
#include "vorn-storage/decompress.hpp"

#include <unistd.h>
#include <zlib.h>
#include <zstd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <system_error>

namespace vorn::storage {

std::size_t read_some(int fd, std::uint8_t* data, std::size_t size) {
  while (true) {
    const ssize_t got = ::read(fd, data, size);
    // 0 is passed on as the end of the file; only negative results are errors.
    if (got >= 0) return static_cast<std::size_t>(got);
    if (errno != EINTR)
      throw TarStreamError(std::error_code(errno, std::system_category()).message());
  }
}

std::size_t FileReader::read(std::span<std::uint8_t> out) {
  return read_some(fd_, out.data(), out.size());
}

std::size_t BufferedReader::read(std::span<std::uint8_t> out) {
  if (out.empty()) return 0;
  if (begin_ == end_) {
    // Bypasses the buffer only when it is empty; with bytes still waiting, a direct read would
    // deliver later data first.
    if (out.size() >= buffer_.size()) return inner_->read(out);
    begin_ = 0;
    end_ = inner_->read(buffer_);
    if (end_ == 0) return 0;
  }
  // Serves what is buffered without topping it up: with 100 bytes left, a request for 512 returns
  // 100.
  const std::size_t n = std::min(out.size(), end_ - begin_);
  std::memcpy(out.data(), buffer_.data() + begin_, n);
  begin_ += n;
  return n;
}

struct GzipReader::State {
  z_stream stream{};
  std::vector<std::uint8_t> input = std::vector<std::uint8_t>(kInputBufferSize);
};

GzipReader::GzipReader(int fd) : fd_(fd), state_(std::make_unique<State>()) {
  // 15 window bits plus 16: a gzip wrapper only, no zlib or raw deflate.
  if (inflateInit2(&state_->stream, 15 + 16) != Z_OK) {
    throw TarStreamError("failed to create the gzip decoder");
  }
}

GzipReader::~GzipReader() { inflateEnd(&state_->stream); }

std::size_t GzipReader::read(std::span<std::uint8_t> out) {
  if (done_ || out.empty()) return 0;
  z_stream& z = state_->stream;
  // zlib counts in uInt, which can be narrower than size_t, so a larger request is cut to what
  // fits and answered in part.
  const auto want =
      static_cast<uInt>(std::min<std::size_t>(out.size(), std::numeric_limits<uInt>::max()));
  z.next_out = out.data();
  z.avail_out = want;
  // Runs until at least one byte is produced, as inflate may use up input, such as the gzip
  // header, without giving output.
  while (z.avail_out == want) {
    if (z.avail_in == 0) {
      const std::size_t got = read_some(fd_, state_->input.data(), state_->input.size());
      // The member's end has not been seen at this point, so running out of input means the stream
      // is cut short.
      if (got == 0) throw TarStreamError("unexpected end of gzip stream");
      z.next_in = state_->input.data();
      z.avail_in = static_cast<uInt>(got);
    }
    const int ret = inflate(&z, Z_NO_FLUSH);
    if (ret == Z_STREAM_END) {
      // One member only: whatever follows it is never decoded.
      done_ = true;
      break;
    }
    // Z_BUF_ERROR only says that no progress was possible with the current buffers, so it is not
    // treated as corruption.
    if (ret != Z_OK && ret != Z_BUF_ERROR) {
      throw TarStreamError(
          fmt::format("corrupt gzip stream: {}", z.msg != nullptr ? z.msg : zError(ret)));
    }
  }
  return want - z.avail_out;
}

struct ZstdReader::State {
  ZSTD_DStream* stream = nullptr;
  std::vector<std::uint8_t> input;
  ZSTD_inBuffer in{nullptr, 0, 0};
  bool eof = false;
  bool frame_open = false;      // the decoder is inside a frame it has not finished
  bool output_pending = false;  // the last call filled its output: more may be buffered
};

ZstdReader::ZstdReader(int fd) : fd_(fd), state_(std::make_unique<State>()) {
  state_->stream = ZSTD_createDStream();
  if (state_->stream == nullptr || ZSTD_isError(ZSTD_initDStream(state_->stream))) {
    ZSTD_freeDStream(state_->stream);
    throw TarStreamError("failed to create the zstd decoder");
  }
  state_->input.resize(ZSTD_DStreamInSize());
  // Set once, after the resize: the decoder reads through this pointer, so the vector must not be
  // reallocated later.
  state_->in.src = state_->input.data();
}

ZstdReader::~ZstdReader() { ZSTD_freeDStream(state_->stream); }

std::size_t ZstdReader::read(std::span<std::uint8_t> out) {
  if (out.empty()) return 0;
  State& s = *state_;
  while (true) {
    if (s.in.pos == s.in.size && !s.output_pending) {
      if (s.eof) {
        if (s.frame_open) throw TarStreamError("unexpected end of zstd stream inside a frame");
        return 0;
      }
      s.in.size = read_some(fd_, s.input.data(), s.input.size());
      s.in.pos = 0;
      if (s.in.size == 0) {
        s.eof = true;
        continue;
      }
    }
    // The output starts empty on each pass, but s.in lives in the state, so input left over from
    // one read is decoded by the next.
    ZSTD_outBuffer o{out.data(), out.size(), 0};
    const std::size_t ret = ZSTD_decompressStream(s.stream, &o, &s.in);
    if (ZSTD_isError(ret)) {
      throw TarStreamError(fmt::format("corrupt zstd stream: {}", ZSTD_getErrorName(ret)));
    }
    s.frame_open = ret != 0;
    s.output_pending = o.pos == o.size;
    // A pass can consume input and yield nothing, for instance part of a frame header; returning 0
    // then would look like the end of the data.
    if (o.pos > 0) return o.pos;
  }
}

}  // namespace vorn::storage
