// A GNU-format tar writer into memory: 512-byte headers with the "ustar  \0" magic, GNU long-name
// entries for names over 100 bytes, octal numbers (base-256 where octal does not fit).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "vorn-base/error.hpp"

namespace vorn::build {

struct TarHeader {
  std::string name;
  char type = '0';  // '0' file, '2' symlink, '5' directory, '6' fifo
  std::uint32_t mode = 0;
  std::uint32_t uid = 0;
  std::uint32_t gid = 0;
  std::uint64_t size = 0;
  std::uint64_t mtime = 0;  // seconds since the epoch
  std::string link;         // symbolic links only
  // Whiteouts leave the owner fields empty rather than writing zeros.
  bool owner_fields = true;
};

class TarWriter {
 public:
  explicit TarWriter(std::string& out) : out_(out) {}
  // Writes the header (and a long-name entry ahead of it when needed). A symbolic link whose
  // target is empty or over 100 bytes is refused with vorn::Error. The caller then appends
  // exactly `size` bytes with `data` and calls `pad`.
  void header(const TarHeader& h);
  void data(std::string_view bytes) { out_.append(bytes); }
  // Zero bytes up to the next 512-byte boundary.
  void pad();
  // The two zero blocks that end the archive.
  void finish();
  std::string& buffer() noexcept { return out_; }

 private:
  void raw_header(const TarHeader& h, std::string_view name);
  std::string& out_;
};

}  // namespace vorn::build
