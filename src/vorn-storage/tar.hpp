// The layer tar reader: a pull reader over a byte stream that yields one entry at a time, with
// GNU long names and links, old GNU sparse maps and PAX path, linkpath and size records applied.
// It never touches the file system: what an entry does to a target is the extractor's business.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vorn-base/error.hpp"

namespace vorn::storage {

// A failure of the byte stream or of the archive's structure (a decoder's text, a truncated
// stream, a bad header checksum).
class TarStreamError : public Error {
 public:
  using Error::Error;
};

// The one pull interface every layer stream offers: the decompressors, the hashing reader and
// the plain file reader.
class ByteReader {
 public:
  virtual ~ByteReader() = default;
  // Fills up to out.size() bytes and returns how many; 0 only at the end of the stream (or for
  // an empty `out`). Throws TarStreamError.
  virtual std::size_t read(std::span<std::uint8_t> out) = 0;
};

inline constexpr std::size_t kTarBlockSize = 512;

// The raw 512-byte header of an entry and its fields.
struct TarHeader {
  std::array<std::uint8_t, kTarBlockSize> bytes{};

  // "ustar\0" with version "00": the POSIX form with its prefix field.
  bool is_ustar() const;
  char type() const { return static_cast<char>(bytes[156]); }
  // The numeric fields in octal or base-256 form; none when the field cannot be read.
  std::optional<std::uint64_t> mode() const;
  std::optional<std::uint64_t> uid() const;
  std::optional<std::uint64_t> gid() const;
  std::optional<std::uint64_t> size() const;
  std::optional<std::uint64_t> mtime() const;
  // The name (with the ustar prefix) and the link name as the header itself holds them.
  std::string path_bytes() const;
  std::string link_bytes() const;
};

// Reads a numeric header field: octal digits (surrounding blanks and a terminating NUL allowed)
// or base-256 with the high bit of the first byte set. None when the field cannot be read.
std::optional<std::uint64_t> parse_tar_number(std::span<const std::uint8_t> field);

// One region of an old GNU sparse file: `length` bytes of data at `offset`.
struct SparseRegion {
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
};

struct TarEntry {
  TarHeader header;
  std::string path;             // raw bytes: GNU long name, else PAX path, else the header's
  std::string link;             // raw bytes: GNU long link, else PAX linkpath, else the header's
  std::uint64_t data_size = 0;  // bytes of data in the archive
  std::vector<SparseRegion> sparse;    // only for GNU sparse entries
  std::uint64_t sparse_real_size = 0;  // the file's full length for sparse entries
  bool is_sparse() const { return header.type() == 'S'; }
};

class TarReader {
 public:
  // Bounds on what the reader keeps in memory for one entry from a hostile stream.
  static constexpr std::uint64_t kMaxLongNameBytes = 1 << 20;
  static constexpr std::uint64_t kMaxPaxHeaderBytes = 16 << 20;
  // Regions of one old GNU sparse map (16 bytes each in memory, 24 in the archive); an entry
  // has at most one more than it has data bytes.
  static constexpr std::uint64_t kMaxSparseRegions = 1 << 20;

  explicit TarReader(ByteReader& in) : in_(in) {}

  // The next entry, after reading through the rest of the previous one; none at the first zero
  // block or at a clean end of stream on a block boundary. GNU long-name, long-link and PAX
  // headers (global ones included) are consumed here and never handed out.
  std::optional<TarEntry> next();

  // Reads the current entry's data; 0 at its end. Throws TarStreamError, "unexpected end of
  // archive" when the stream ends inside the data.
  std::size_t read_data(std::span<std::uint8_t> out);
  std::uint64_t data_remaining() const { return remaining_; }

 private:
  void skip_rest();
  // Reads exactly out.size() bytes; false when the stream ended before the first byte.
  bool read_block(std::span<std::uint8_t> out);
  std::string read_whole_data(std::uint64_t size, std::uint64_t limit, std::string_view what);
  void read_sparse_map(TarEntry& entry);

  ByteReader& in_;
  std::uint64_t remaining_ = 0;  // data bytes of the current entry not yet read
  std::uint64_t padding_ = 0;    // bytes of block padding after the current entry's data
  bool ended_ = false;
};

}  // namespace vorn::storage
