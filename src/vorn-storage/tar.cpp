/*
 * Reads a tar archive as a forward-only stream, one entry at a time. TarReader::next skips what is
 * left of the previous entry, gathers the extension headers that precede the next one, and returns
 * the entry with its final path, link, size and sparse map. The caller may then pull the data
 * through read_data until it calls next again. The counters remaining_ and padding_ tie these
 * calls together: they say how many data and filler bytes lie before the next header. Malformed
 * input ends in a TarStreamError raised through fail_stream.
 */
#include "vorn-storage/tar.hpp"

#include <algorithm>
#include <charconv>

#include "vorn-base/text/text.hpp"

namespace vorn::storage {

namespace {

// Header field offsets and widths.
struct TarField {
  std::size_t offset;
  std::size_t width;
};
constexpr TarField kNameField{0, 100};
constexpr TarField kModeField{100, 8};
constexpr TarField kUidField{108, 8};
constexpr TarField kGidField{116, 8};
constexpr TarField kSizeField{124, 12};
constexpr TarField kMtimeField{136, 12};
constexpr TarField kChecksumField{148, 8};
// Starts at 157 because the byte at 156, between checksum and link name, holds the entry type.
constexpr TarField kLinkField{157, 100};
constexpr TarField kPrefixField{345, 155};
// Old GNU sparse headers: four map entries, the "extended" flag and the full file length.
constexpr std::size_t kSparseMapOffset = 386;
// Four entries of 24 bytes from 386 end at 482, exactly where the "extended" flag sits.
constexpr std::size_t kSparseHeaderEntries = 4;
constexpr std::size_t kSparseIsExtendedOffset = 482;
constexpr TarField kSparseRealSizeField{483, 12};
// A sparse extension block: 21 map entries, then its own "extended" flag.
constexpr std::size_t kSparseExtensionEntries = 21;
// Follows the entries directly: 21 * 24 = 504.
constexpr std::size_t kSparseExtensionFlagOffset = 504;
constexpr std::size_t kSparseEntryWidth = 24;

// Returns a view into the header, so the block must outlive it. The subspan is not bounds-checked;
// offset and width must lie within the block.
std::span<const std::uint8_t> field_of(const std::array<std::uint8_t, kTarBlockSize>& bytes,
                                       TarField field) {
  return std::span(bytes).subspan(field.offset, field.width);
}

// The field's bytes up to its first NUL.
std::string text_of_field(const std::array<std::uint8_t, kTarBlockSize>& bytes, TarField field) {
  const auto span = field_of(bytes, field);
  // A field filled to its full width has no NUL; find then returns the end and the whole field is
  // the text.
  const auto end = std::find(span.begin(), span.end(), std::uint8_t{0});
  return std::string(span.begin(), end);
}

// Being noreturn, it lets callers use an optional right after the check that rejects an empty one.
[[noreturn]] void fail_stream(std::string text) { throw TarStreamError(std::move(text)); }

bool is_zero_block(const std::array<std::uint8_t, kTarBlockSize>& bytes) {
  return std::all_of(bytes.begin(), bytes.end(), [](std::uint8_t b) { return b == 0; });
}

// The stored checksum equals the header's byte sum with the checksum field read as blanks,
// taken as unsigned bytes (the standard) or as signed ones (some old writers).
bool checksum_matches(const std::array<std::uint8_t, kTarBlockSize>& bytes) {
  const auto stored = parse_tar_number(field_of(bytes, kChecksumField));
  if (!stored) return false;
  // The sums differ once a byte is above 0x7f: 0xc3 adds 195 to the first and -61 to the second.
  std::int64_t unsigned_sum = 0;
  std::int64_t signed_sum = 0;
  for (std::size_t i = 0; i < kTarBlockSize; ++i) {
    const bool in_field =
        i >= kChecksumField.offset && i < kChecksumField.offset + kChecksumField.width;
    // The field cannot count itself, so its eight bytes enter as blanks and add 8 * 32 = 256 to
    // either sum.
    const std::uint8_t b = in_field ? std::uint8_t{' '} : bytes[i];
    unsigned_sum += b;
    signed_sum += static_cast<std::int8_t>(b);
  }
  return static_cast<std::int64_t>(*stored) == unsigned_sum ||
         static_cast<std::int64_t>(*stored) == signed_sum;
}

// Parses "<length> <key>=<value>\n" records and hands each key and value to `apply`.
template <typename Apply>
void parse_pax_records(std::string_view data, Apply&& apply) {
  while (!data.empty()) {
    const auto space = data.find(' ');
    std::uint64_t length = 0;
    // These tests must run in this order: the length has to be known to lie past the blank and
    // inside data before data[length - 1] is read and before the subtraction below, which would
    // otherwise wrap. A number that overflows leaves length at 0 and is refused too.
    if (space == std::string_view::npos ||
        std::from_chars(data.data(), data.data() + space, length).ptr != data.data() + space ||
        length <= space + 1 || length > data.size() || data[length - 1] != '\n') {
      fail_stream("malformed pax extension record");
    }
    const std::string_view record = data.substr(space + 1, length - space - 2);
    // Splits at the first '=', so a value may contain more of them.
    const auto equals = record.find('=');
    if (equals == std::string_view::npos) fail_stream("malformed pax extension record");
    apply(record.substr(0, equals), record.substr(equals + 1));
    data.remove_prefix(length);
  }
}

// Metadata that the extension headers before an entry give it.
struct PendingNames {
  std::optional<std::string> long_name;
  std::optional<std::string> long_link;
  std::optional<std::string> pax_path;
  std::optional<std::string> pax_link;
  std::optional<std::uint64_t> pax_size;
  // Set by global headers as well; it lets next notice extension headers with no entry after them.
  bool any = false;
};

std::string strip_trailing_nuls(std::string text) {
  while (!text.empty() && text.back() == '\0') text.pop_back();
  return text;
}

}  // namespace

// Accepts octal text or the binary form used for large values, and returns nothing for blank,
// malformed or overflowing fields. "0000644" gives 6 * 64 + 4 * 8 + 4 = 420.
std::optional<std::uint64_t> parse_tar_number(std::span<const std::uint8_t> field) {
  if (field.empty()) return std::nullopt;
  if (field[0] & 0x80) {
    // Base-256: a set high bit, then a big-endian two's complement number; negative values
    // (0xff lead) mean nothing here.
    if (field[0] == 0xff) return std::nullopt;
    std::uint64_t value = field[0] & 0x7f;
    for (const std::uint8_t b : field.subspan(1)) {
      // Checked before the shift, which would push the top bits out. Leading zero bytes are
      // harmless, so a 12-byte field can still hold a 64-bit value.
      if (value > (UINT64_MAX >> 8)) return std::nullopt;
      value = (value << 8) | b;
    }
    return value;
  }
  // The text ends at the first NUL and may have blanks on both sides; a blank between digits is
  // refused below.
  auto end = std::find(field.begin(), field.end(), std::uint8_t{0});
  auto begin = field.begin();
  while (begin != end && (*begin == ' ')) ++begin;
  while (end != begin && (*(end - 1) == ' ')) --end;
  // An empty field is no number, not zero; callers decide whether that matters.
  if (begin == end) return std::nullopt;
  std::uint64_t value = 0;
  for (auto it = begin; it != end; ++it) {
    if (*it < '0' || *it > '7') return std::nullopt;
    if (value > (UINT64_MAX >> 3)) return std::nullopt;
    value = (value << 3) | static_cast<std::uint64_t>(*it - '0');
  }
  return value;
}

bool TarHeader::is_ustar() const {
  // Six magic bytes and the version "00". Old GNU headers write blanks there and so do not match.
  static constexpr std::uint8_t kMagic[] = {'u', 's', 't', 'a', 'r', 0, '0', '0'};
  return std::equal(std::begin(kMagic), std::end(kMagic), bytes.begin() + 257);
}

std::optional<std::uint64_t> TarHeader::mode() const {
  return parse_tar_number(field_of(bytes, kModeField));
}
std::optional<std::uint64_t> TarHeader::uid() const {
  return parse_tar_number(field_of(bytes, kUidField));
}
std::optional<std::uint64_t> TarHeader::gid() const {
  return parse_tar_number(field_of(bytes, kGidField));
}
// The size as the header states it. A pax size record can override it, so the number to rely on
// for an entry is data_size.
std::optional<std::uint64_t> TarHeader::size() const {
  return parse_tar_number(field_of(bytes, kSizeField));
}
std::optional<std::uint64_t> TarHeader::mtime() const {
  return parse_tar_number(field_of(bytes, kMtimeField));
}

std::string TarHeader::path_bytes() const {
  std::string name = text_of_field(bytes, kNameField);
  // The prefix may be read only in ustar headers: in old GNU ones the sparse map at 386 lies
  // inside the same bytes, 345 to 499. In a ustar header, prefix "usr/share" and name "doc" give
  // "usr/share/doc".
  if (is_ustar()) {
    const std::string prefix = text_of_field(bytes, kPrefixField);
    if (!prefix.empty()) return prefix + "/" + name;
  }
  return name;
}

std::string TarHeader::link_bytes() const { return text_of_field(bytes, kLinkField); }

// Fills the whole block across short reads. False means the input ended exactly on a block
// boundary; an end part-way through is an error.
bool TarReader::read_block(std::span<std::uint8_t> out) {
  std::size_t filled = 0;
  while (filled < out.size()) {
    const std::size_t got = in_.read(out.subspan(filled));
    if (got == 0) {
      if (filled == 0) return false;
      fail_stream("unexpected end of archive inside a header");
    }
    filled += got;
  }
  return true;
}

// May return fewer bytes than asked for, so callers loop. Zero means the entry's data is used up
// (or out is empty), never a truncated archive, which throws.
std::size_t TarReader::read_data(std::span<std::uint8_t> out) {
  const std::size_t want =
      static_cast<std::size_t>(std::min<std::uint64_t>(out.size(), remaining_));
  if (want == 0) return 0;
  const std::size_t got = in_.read(out.first(want));
  if (got == 0) fail_stream("unexpected end of archive inside an entry's data");
  remaining_ -= got;
  return got;
}

// Moves to the next header by dropping unread data and then the padding. The order matters, as the
// padding lies behind the data.
void TarReader::skip_rest() {
  std::array<std::uint8_t, 16 * 1024> scratch;
  while (remaining_ > 0) read_data(scratch);
  while (padding_ > 0) {
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(padding_, 512));
    const std::size_t got = in_.read(std::span(scratch).first(want));
    if (got == 0) fail_stream("unexpected end of archive inside an entry's padding");
    padding_ -= got;
  }
}

std::string TarReader::read_whole_data(std::uint64_t size, std::uint64_t limit,
                                       std::string_view what) {
  // The size comes from the archive, so it is checked before memory is reserved for it.
  if (size > limit) {
    fail_stream(fmt::format("{} of {} bytes exceeds the limit of {} bytes", what, size, limit));
  }
  std::string data(static_cast<std::size_t>(size), '\0');
  std::size_t filled = 0;
  // Relies on remaining_ having been set to size: read_data then either makes progress or throws,
  // and the loop ends.
  while (filled < data.size()) {
    filled += read_data(
        std::span(reinterpret_cast<std::uint8_t*>(data.data()) + filled, data.size() - filled));
  }
  return data;
}

// Collects the regions from the header and from the extension blocks behind it, then checks them
// as a whole. It needs entry.data_size to be set and must run before any data is read.
void TarReader::read_sparse_map(TarEntry& entry) {
  // A real file cannot have more data regions than data bytes (the final empty region marks a
  // file that ends in a hole), and no entry keeps more than the fixed bound: the map is read
  // before any of the data, so its length must not depend on a size the stream has not proven.
  const std::uint64_t max_regions = std::min<std::uint64_t>(kMaxSparseRegions, entry.data_size + 1);
  // With 100 data bytes and no lower fixed bound, 101 regions are allowed, which gives 101 / 21 +
  // 1 = 5 blocks.
  const std::uint64_t max_blocks = max_regions / kSparseExtensionEntries + 1;
  const auto refuse_longer = [&] {
    fail_stream(fmt::format("sparse map of tar entry {} holds more than {} regions",
                            vorn::quoted(to_valid_utf8(entry.path)), max_regions));
  };
  const auto add_regions = [&](const std::array<std::uint8_t, kTarBlockSize>& block,
                               std::size_t offset, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) {
      // Each slot is 12 bytes of offset and 12 of length; the header's second slot has them at 410
      // and 422.
      const TarField off_field{offset + i * kSparseEntryWidth, 12};
      const TarField len_field{offset + i * kSparseEntryWidth + 12, 12};
      if (block[off_field.offset] == 0) return;  // an empty slot ends the map of this block
      const auto off = parse_tar_number(field_of(block, off_field));
      const auto len = parse_tar_number(field_of(block, len_field));
      if (!off || !len) fail_stream("malformed sparse map in tar header");
      if (entry.sparse.size() >= max_regions) refuse_longer();
      entry.sparse.push_back(SparseRegion{*off, *len});
    }
  };
  const auto& header = entry.header.bytes;
  add_regions(header, kSparseMapOffset, kSparseHeaderEntries);
  const auto real_size = parse_tar_number(field_of(header, kSparseRealSizeField));
  if (!real_size) fail_stream("malformed sparse map in tar header");
  // The file's length with its holes, whereas data_size counts just the stored bytes.
  entry.sparse_real_size = *real_size;
  bool extended = header[kSparseIsExtendedOffset] != 0;
  // Extension blocks with empty slots add nothing, so their count is bounded on its own.
  for (std::uint64_t blocks = 0; extended; ++blocks) {
    if (blocks >= max_blocks) refuse_longer();
    std::array<std::uint8_t, kTarBlockSize> block{};
    // Extension blocks are not part of the entry's size, so they are read as blocks and leave
    // remaining_ alone.
    if (!read_block(block)) fail_stream("unexpected end of archive inside a sparse map");
    add_regions(block, 0, kSparseExtensionEntries);
    extended = block[kSparseExtensionFlagOffset] != 0;
  }
  // The regions must follow each other, fit the file and hold exactly the entry's data.
  std::uint64_t end = 0;
  std::uint64_t total = 0;
  for (const auto& region : entry.sparse) {
    // The length is compared first so that the subtraction cannot wrap. As regions do not overlap
    // and stay inside the file, their total cannot overflow either. Regions {0, 512} and {4096, 0}
    // pass for a file of 4096 bytes with 512 stored.
    if (region.offset < end || region.length > entry.sparse_real_size ||
        region.offset > entry.sparse_real_size - region.length) {
      fail_stream("sparse regions out of order, overlapping or beyond the file's length");
    }
    end = region.offset + region.length;
    total += region.length;
  }
  if (total != entry.data_size) {
    fail_stream("sparse regions do not match the entry's data size");
  }
}

// Returns the next real entry, folding extension headers into it. It gives up whatever the caller
// left unread of the entry before.
std::optional<TarEntry> TarReader::next() {
  if (ended_) return std::nullopt;
  skip_rest();
  PendingNames pending;
  while (true) {
    TarEntry entry;
    // The end of input and a zero block both end the archive. The zero test must come before the
    // checksum, which an all-zero block would fail. Setting ended_ makes later calls return
    // nothing without touching the input.
    if (!read_block(entry.header.bytes) || is_zero_block(entry.header.bytes)) {
      ended_ = true;
      if (pending.any) fail_stream("extension headers describe an entry that is not there");
      return std::nullopt;
    }
    if (!checksum_matches(entry.header.bytes)) fail_stream("archive header checksum mismatch");
    const char type = entry.header.type();
    const bool extension = type == 'L' || type == 'K' || type == 'x' || type == 'g';
    std::optional<std::uint64_t> size = entry.header.size();
    // The pax size belongs to the entry, so an extension header in between keeps its own. It also
    // replaces a header field that could not be parsed.
    if (!extension && pending.pax_size) size = pending.pax_size;
    if (!size) fail_stream("invalid size field in tar header");
    remaining_ = *size;
    // Filler up to the next 512-byte block: 700 bytes need 324, and the outer remainder turns 512
    // into 0 for a size such as 1024.
    padding_ = (kTarBlockSize - *size % kTarBlockSize) % kTarBlockSize;
    if (extension) {
      pending.any = true;
      if (type == 'L') {
        // The stored name may end in a NUL, which is not part of the path.
        pending.long_name =
            strip_trailing_nuls(read_whole_data(*size, kMaxLongNameBytes, "GNU long name"));
      } else if (type == 'K') {
        pending.long_link =
            strip_trailing_nuls(read_whole_data(*size, kMaxLongNameBytes, "GNU long link name"));
      } else {
        const std::string data = read_whole_data(*size, kMaxPaxHeaderBytes, "pax header");
        // Global headers are read (so that their records are checked and their bytes hashed)
        // but change nothing: no entry of a layer depends on them.
        if (type == 'x') {
          parse_pax_records(data, [&](std::string_view key, std::string_view value) {
            if (key == "path") {
              // Copied because the view points into data, which is gone by the time the entry is
              // built.
              pending.pax_path = std::string(value);
            } else if (key == "linkpath") {
              pending.pax_link = std::string(value);
            } else if (key == "size") {
              std::uint64_t parsed = 0;
              const auto [ptr, ec] =
                  std::from_chars(value.data(), value.data() + value.size(), parsed);
              // The whole value must be digits: "12a" stops the parser before the end, and a
              // number over 64 bits sets ec.
              if (ec != std::errc() || ptr != value.data() + value.size() || value.empty()) {
                fail_stream("malformed pax size record");
              }
              pending.pax_size = parsed;
            }
          });
        } else {
          parse_pax_records(data, [](std::string_view, std::string_view) {});
        }
      }
      // The data has been read in full, so this drops its padding and leaves the stream at the
      // next header.
      skip_rest();
      continue;
    }
    // A GNU long name wins over a pax path, whichever came first, and both win over the header's
    // own field.
    entry.path = pending.long_name  ? *pending.long_name
                 : pending.pax_path ? *pending.pax_path
                                    : entry.header.path_bytes();
    entry.link = pending.long_link  ? *pending.long_link
                 : pending.pax_link ? *pending.pax_link
                                    : entry.header.link_bytes();
    entry.data_size = *size;
    // Leaves the stream at the first data byte, ready for read_data.
    if (entry.is_sparse()) read_sparse_map(entry);
    return entry;
  }
}

}  // namespace vorn::storage
