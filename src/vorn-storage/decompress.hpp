// The byte readers under the tar reader: a layer blob read plain, through zlib (one gzip member)
// or through zstd's streaming decoder (every frame to the end of the file).
#pragma once

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <utility>
#include <vector>

#include "vorn-base/unique_fd.hpp"
#include "vorn-storage/tar.hpp"

namespace vorn::storage {

// Reads a file descriptor (not owned) as it is.
class FileReader final : public ByteReader {
 public:
  explicit FileReader(int fd) : fd_(fd) {}
  std::size_t read(std::span<std::uint8_t> out) override;

 private:
  int fd_;
};

// Serves the small reads of the tar reader (512-byte headers, small files) from a buffer filled
// by large reads of the reader below, which decoders run much faster on (a 1 MiB buffer decodes a
// zstd layer of large files about 10 % faster than 128 KiB did); reads of at least the buffer's
// size go straight through.
class BufferedReader final : public ByteReader {
 public:
  static constexpr std::size_t kBufferSize = 1024 * 1024;
  explicit BufferedReader(std::unique_ptr<ByteReader> inner)
      : inner_(std::move(inner)), buffer_(kBufferSize) {}
  std::size_t read(std::span<std::uint8_t> out) override;

 private:
  std::unique_ptr<ByteReader> inner_;
  std::vector<std::uint8_t> buffer_;
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
};

// Decodes the first gzip member of a file descriptor (not owned), read through a 256 KiB buffer.
// Nothing after that member's end is decoded.
class GzipReader final : public ByteReader {
 public:
  static constexpr std::size_t kInputBufferSize = 256 * 1024;
  explicit GzipReader(int fd);
  ~GzipReader() override;
  GzipReader(const GzipReader&) = delete;
  GzipReader& operator=(const GzipReader&) = delete;
  std::size_t read(std::span<std::uint8_t> out) override;

 private:
  struct State;
  int fd_;
  std::unique_ptr<State> state_;
  bool done_ = false;
};

// Decodes every zstd frame of a file descriptor (not owned) up to its end. The constructor
// throws TarStreamError "failed to create the zstd decoder" when the decoder cannot be created.
class ZstdReader final : public ByteReader {
 public:
  explicit ZstdReader(int fd);
  ~ZstdReader() override;
  ZstdReader(const ZstdReader&) = delete;
  ZstdReader& operator=(const ZstdReader&) = delete;
  std::size_t read(std::span<std::uint8_t> out) override;

 private:
  struct State;
  int fd_;
  std::unique_ptr<State> state_;
};

// One read(2) of up to `size` bytes, retried on EINTR; throws TarStreamError with the system's
// text on failure.
std::size_t read_some(int fd, std::uint8_t* data, std::size_t size);

}  // namespace vorn::storage
