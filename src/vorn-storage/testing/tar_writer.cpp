/*
 * Builds the tar streams, compressed blobs and directory listings that storage tests compare.
 * tar_header fills a zeroed 512-byte string field by field and computes the checksum last;
 * TarWriter appends such headers, data and padding to one string and returns itself so that calls
 * chain. The compression, file and listing helpers stand apart from the writer and throw
 * std::runtime_error when a library or system call they check fails.
 */
#include "vorn-storage/testing/tar_writer.hpp"

#include <fmt/format.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <zlib.h>
#include <zstd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "vorn-storage/chain.hpp"

namespace vorn::storage::tar_testing {

namespace {

// Bytes after a shorter text keep what the header held. A text of exactly `width` bytes is
// accepted and leaves no terminating NUL, as with a 100-byte name. The field itself must lie
// inside the header.
void put_text(std::string& header, std::size_t offset, std::size_t width, std::string_view text) {
  if (text.size() > width) throw std::invalid_argument("tar header field too long");
  std::copy(text.begin(), text.end(), header.begin() + static_cast<std::ptrdiff_t>(offset));
}

// Octal with a terminating NUL when it fits, else base-256 over the whole field.
void put_number(std::string& header, std::size_t offset, std::size_t width, std::uint64_t value) {
  // Width 8 gives seven digits, 0644 becoming "0000644", and the NUL is the zero already in the
  // header. From 8^7 = 2097152 on, the text has eight digits and the base-256 form takes over.
  const std::string octal = fmt::format("{:0{}o}", value, width - 1);
  if (octal.size() <= width - 1) {
    put_text(header, offset, width, octal);
    return;
  }
  // Fills from the last byte backwards, so 2^40 in a 12-byte field puts a 1 at index 6. Shifting a
  // 64-bit value by 64 or more is undefined, hence the zero for i >= 8.
  for (std::size_t i = 0; i < width; ++i) {
    header[offset + width - 1 - i] = static_cast<char>(i < 8 ? (value >> (8 * i)) & 0xff : 0);
  }
  header[offset] = static_cast<char>(header[offset] | 0x80);
}

}  // namespace

std::string tar_header(const TarHeaderSpec& spec, std::uint64_t data_size) {
  std::string header(512, '\0');
  put_text(header, 0, 100, spec.name);
  put_number(header, 100, 8, spec.mode);
  put_number(header, 108, 8, spec.uid);
  put_number(header, 116, 8, spec.gid);
  put_number(header, 124, 12, spec.size.value_or(data_size));
  put_number(header, 136, 12, spec.mtime);
  header[156] = spec.type;
  put_text(header, 157, 100, spec.link);
  switch (spec.magic) {
    case TarMagic::ustar:
      // The literal is split because "\000" would be read as a single octal escape. The explicit
      // length keeps the embedded NUL.
      put_text(header, 257, 8,
               std::string_view("ustar\0"
                                "00",
                                8));
      put_text(header, 345, 155, spec.prefix);
      break;
    case TarMagic::gnu:
      put_text(header, 257, 8, std::string_view("ustar  \0", 8));
      break;
    case TarMagic::old:
      break;
  }
  // Patches go in before the sum so that the checksum covers them. One placed over bytes 148 to
  // 155 would be lost to the next step.
  for (const auto& [offset, bytes] : spec.patches) put_text(header, offset, bytes.size(), bytes);
  std::fill(header.begin() + 148, header.begin() + 156, ' ');
  unsigned sum = 0;
  for (const char c : header) sum += static_cast<unsigned char>(c);
  if (spec.bad_checksum) sum += 1;
  // Six digits are enough: 512 bytes of 255 add up to 130560, octal 377000. Byte 155 stays a blank
  // after the NUL.
  put_text(header, 148, 8, fmt::format("{:06o}", sum));
  header[154] = '\0';
  return header;
}

TarWriter& TarWriter::add(const TarHeaderSpec& spec, std::string_view data) {
  out_ += tar_header(spec, data.size());
  out_ += data;
  // Padding follows the real data, not spec.size: 1000 bytes get 24. The outer modulo gives 0 for
  // a full block, where 512 zeros would read as the end of the archive.
  out_.append((512 - data.size() % 512) % 512, '\0');
  return *this;
}

TarWriter& TarWriter::file(std::string path, std::string_view data, std::uint64_t mode) {
  return add({.name = std::move(path), .mode = mode}, data);
}

TarWriter& TarWriter::dir(std::string path, std::uint64_t mode) {
  return add({.type = '5', .name = std::move(path), .mode = mode});
}

TarWriter& TarWriter::symlink(std::string path, std::string link) {
  return add({.type = '2', .name = std::move(path), .link = std::move(link), .mode = 0777});
}

TarWriter& TarWriter::hard_link(std::string path, std::string link) {
  return add({.type = '1', .name = std::move(path), .link = std::move(link)});
}

TarWriter& TarWriter::pax(const std::vector<std::pair<std::string, std::string>>& records,
                          char type) {
  std::string data;
  for (const auto& [key, value] : records) {
    // The length counts itself: find the fixed point.
    const std::size_t body = key.size() + value.size() + 3;  // " ", "=", "\n"
    // For path=abc the body is 10: 11 fails since 2 + 10 = 12, and 12 fits, giving "12
    // path=abc\n". The search also covers a growing digit count: a body of 98 ends at 101.
    std::size_t length = body + 1;
    while (std::to_string(length).size() + body != length) ++length;
    data += fmt::format("{} {}={}\n", length, key, value);
  }
  return add({.type = type, .name = "PaxHeaders/entry"}, data);
}

// Adds neither header nor padding, so the caller keeps the stream aligned to blocks.
TarWriter& TarWriter::raw(std::string_view bytes) {
  out_ += bytes;
  return *this;
}

std::string TarWriter::finish() const { return out_ + std::string(1024, '\0'); }

FlushedGzip gzip_with_flush(std::string_view data, std::size_t flush_at) {
  z_stream z{};
  // Adding 16 to the window bits makes zlib write a gzip wrapper.
  if (deflateInit2(&z, 6, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    throw std::runtime_error("deflateInit2 failed");
  }
  std::string out(deflateBound(&z, data.size()) + 64, '\0');
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  // Only the input is set on each call; the output position carries over, so both parts land in
  // one member. Each part's size must fit zlib's uInt.
  const auto feed = [&](std::string_view part, int flush) {
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(part.data()));
    z.avail_in = static_cast<uInt>(part.size());
    return deflate(&z, flush);
  };
  FlushedGzip result;
  const std::size_t split = std::min(flush_at, data.size());
  int ret = feed(data.substr(0, split), Z_FULL_FLUSH);
  // Taken between the two calls, when total_out is the length up to and including the flush.
  result.prefix_size = z.total_out;
  if (ret == Z_OK) ret = feed(data.substr(split), Z_FINISH);
  // Runs before the check so that the zlib state is released on failure too.
  deflateEnd(&z);
  if (ret != Z_STREAM_END) throw std::runtime_error("deflate failed");
  out.resize(z.total_out);
  result.member = std::move(out);
  return result;
}

std::string gzip_compress(std::string_view data) {
  return gzip_with_flush(data, data.size()).member;
}

std::string zstd_compress(std::string_view data) {
  std::string out(ZSTD_compressBound(data.size()), '\0');
  const std::size_t n = ZSTD_compress(out.data(), out.size(), data.data(), data.size(), 3);
  // The return value is either a size or an error code, so it must be tested before it is used as
  // a length.
  if (ZSTD_isError(n)) throw std::runtime_error("ZSTD_compress failed");
  out.resize(n);
  return out;
}

std::string sha256_digest(std::string_view data) {
  Sha256 sha;
  sha.update(data);
  return "sha256:" + sha.finish_hex();
}

void write_file(const std::filesystem::path& path, std::string_view data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(data.data(), static_cast<std::streamsize>(data.size()));
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path.string());
  std::ostringstream text;
  // An empty file sets the failbit on `text`, but str() still returns an empty string.
  text << in.rdbuf();
  return text.str();
}

std::vector<std::string> list_tree(const std::filesystem::path& root, TreeOptions options) {
  std::vector<std::string> lines;
  for (const auto& item : std::filesystem::recursive_directory_iterator(root)) {
    const std::string path = item.path().lexically_relative(root).string();
    struct stat st;
    // lstat describes a link itself, so a dangling one is listed rather than failing.
    if (::lstat(item.path().c_str(), &st) != 0) throw std::runtime_error("lstat " + path);
    std::string line = path;
    const char* kind = S_ISDIR(st.st_mode)   ? "dir"
                       : S_ISREG(st.st_mode) ? "file"
                       : S_ISLNK(st.st_mode) ? "link"
                                             : "other";
    line += fmt::format(" {} {:04o}", kind, st.st_mode & 07777);
    // Cuts the blank and four octal digits just added, so it must come before owners or times are
    // appended.
    if (S_ISLNK(st.st_mode)) line.resize(line.size() - 5);  // a link's own mode says nothing
    if (options.owners) line += fmt::format(" {}:{}", st.st_uid, st.st_gid);
    // Directories are left out because their time changes whenever an entry is created in them.
    if (options.file_times && !S_ISDIR(st.st_mode)) line += fmt::format(" t={}", st.st_mtime);
    if (S_ISLNK(st.st_mode)) {
      line += " -> " + std::filesystem::read_symlink(item.path()).string();
    } else if (S_ISREG(st.st_mode)) {
      const std::string content = read_file(item.path());
      // substr(7) drops the "sha256:" prefix.
      line += content.size() <= 64 ? " =" + content : " sha=" + sha256_digest(content).substr(7);
    }
    lines.push_back(std::move(line));
  }
  // Directory iteration has no specified order, so sorting makes two listings comparable.
  std::sort(lines.begin(), lines.end());
  return lines;
}

int run_shell(const std::string& command) {
  const int status = std::system(command.c_str());
  // A shell killed by a signal gives -1, which no real exit status can equal.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace vorn::storage::tar_testing
