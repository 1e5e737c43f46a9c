/*
 * Builds a tar stream in memory, in the GNU form, as 512-byte blocks appended to out_. After
 * header, an entry's data must be appended and padded before the next header; finish closes the
 * archive with two zero blocks.
 */
#include "vorn-build/tar.hpp"

#include <fmt/format.h>

#include <array>
#include <cstring>

namespace vorn::build {

namespace {

constexpr std::size_t kBlock = 512;

// An octal field of `width` bytes (digits, then NUL); base-256 when the value does not fit.
void put_number(char* field, std::size_t width, std::uint64_t value) {
  const std::size_t digits = width - 1;
  // A width of 8 leaves 7 digits, enough below 2097152 (2^21). From 22 digits on any 64-bit value
  // fits, and the shift by 66 would be undefined.
  if (digits >= 22 || value < (std::uint64_t{1} << (3 * digits))) {
    const std::string text = fmt::format("{:0{}o}", value, digits);
    std::memcpy(field, text.data(), digits);
    field[digits] = '\0';
    return;
  }
  std::memset(field, 0, width);
  field[0] = static_cast<char>(0x80);
  // Fills from the last byte, most significant first, and stops before field[0], which holds the
  // marker.
  for (std::size_t i = width - 1; i > 0 && value != 0; --i) {
    field[i] = static_cast<char>(value & 0xff);
    value >>= 8;
  }
}

}  // namespace

void TarWriter::raw_header(const TarHeader& h, std::string_view name) {
  std::array<char, kBlock> b{};
  std::memcpy(b.data(), name.data(), std::min<std::size_t>(name.size(), 100));
  put_number(&b[100], 8, h.mode);
  if (h.owner_fields) {
    put_number(&b[108], 8, h.uid);
    put_number(&b[116], 8, h.gid);
  }
  put_number(&b[124], 12, h.size);
  put_number(&b[136], 12, h.mtime);
  b[156] = h.type;
  std::memcpy(&b[157], h.link.data(), std::min<std::size_t>(h.link.size(), 100));
  std::memcpy(&b[257], "ustar  ", 8);  // GNU magic and version: "ustar" ' ' ' ' NUL
  // The sum counts its own field as spaces, so it is taken after every other field is set.
  std::memset(&b[148], ' ', 8);
  unsigned sum = 0;
  for (char c : b) sum += static_cast<unsigned char>(c);
  const std::string chk = fmt::format("{:06o}", sum);
  std::memcpy(&b[148], chk.data(), 6);
  b[154] = '\0';
  b[155] = ' ';
  out_.append(b.data(), b.size());
}

void TarWriter::header(const TarHeader& h) {
  if (h.type == '2' && (h.link.empty() || h.link.size() > 100)) {
    throw Error(h.link.empty() ? "symbolic link without a target"
                               : fmt::format("link name of {} bytes does not fit the 100-byte "
                                             "field",
                                             h.link.size()));
  }
  if (h.name.size() > 100) {
    TarHeader longname;
    longname.type = 'L';
    // Counts the closing NUL: a 150-byte name gives 151.
    longname.size = h.name.size() + 1;
    raw_header(longname, "././@LongLink");
    out_.append(h.name);
    out_.push_back('\0');
    pad();
  }
  raw_header(h, h.name);
}

void TarWriter::pad() {
  const std::size_t rest = out_.size() % kBlock;
  if (rest != 0) out_.append(kBlock - rest, '\0');
}

void TarWriter::finish() { out_.append(2 * kBlock, '\0'); }

}  // namespace vorn::build
