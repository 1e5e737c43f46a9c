#include "vorn-base/file.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <mutex>

namespace vorn {
namespace {

std::error_code last_error() { return {errno, std::generic_category()}; }

std::error_code too_large() { return std::make_error_code(std::errc::file_too_large); }

// Reads all of `reader` into `out`, straight into its storage: a file of the size fstat gave is
// read in one call (and one more that finds the end); one that grows meanwhile is read on.
template <class Bytes>
std::error_code read_into(FileReader& reader, std::size_t max_bytes, Bytes& out) {
  if (reader.size() > max_bytes) return too_large();
  // Room for one byte past the bound, which tells a file at the bound from a larger one.
  const std::size_t room = max_bytes == SIZE_MAX ? max_bytes : max_bytes + 1;
  // One byte more than the file holds, so that the read that finds the end needs no growth.
  out.resize(std::min(reader.size() + 1, room));
  std::size_t used = 0;
  for (;;) {
    if (used == out.size()) {
      if (used > max_bytes) return too_large();
      out.resize(std::min(std::max<std::size_t>(out.size() * 2, 4096), room));
    }
    auto n = reader.read(std::span(out.data() + used, out.size() - used));
    if (!n) return n.error();
    if (*n == 0) break;
    used += *n;
  }
  if (used > max_bytes) return too_large();
  out.resize(used);
  return {};
}

template <class Bytes>
tl::expected<Bytes, std::error_code> read_whole(const std::filesystem::path& path,
                                                std::size_t max_bytes) {
  auto reader = FileReader::open(path);
  if (!reader) return tl::unexpected(reader.error());
  Bytes out;
  if (const auto error = read_into(*reader, max_bytes, out)) return tl::unexpected(error);
  return out;
}

tl::expected<std::size_t, std::error_code> read_some(int fd, void* data, std::size_t size) {
  for (;;) {
    const ssize_t n = ::read(fd, data, size);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return tl::unexpected(last_error());
  }
}

tl::expected<void, FileWriteError> failed(WriteFailedAt at, const std::filesystem::path& path,
                                          std::error_code code = last_error()) {
  return tl::unexpected(FileWriteError{at, path, code});
}

// Writes `bytes` into `path` (created or truncated), with its mode and flush.
tl::expected<void, FileWriteError> write_and_flush(const std::filesystem::path& path,
                                                   std::string_view bytes, Durability durability,
                                                   const WriteOptions& options) {
  // A staging file is always ours: one that is a link is refused rather than followed.
  const int flags = O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC |
                    (options.staging.empty() ? 0 : O_NOFOLLOW) |
                    (options.create_new && options.staging.empty() ? O_EXCL : 0);
  UniqueFd fd(::open(path.c_str(), flags, options.mode ? 0600 : 0666));
  if (!fd) return failed(WriteFailedAt::create, path);
  // A file left by an earlier write keeps its bits through O_TRUNC: narrowed before any byte.
  if (options.mode && ::fchmod(fd.get(), 0600) != 0) return failed(WriteFailedAt::set_mode, path);
  if (const auto error = write_all(fd.get(), bytes)) {
    return failed(WriteFailedAt::write, path, error);
  }
  // The mode is set before the flush so that the flush makes it durable with the data.
  if (options.mode && ::fchmod(fd.get(), *options.mode) != 0) {
    return failed(WriteFailedAt::set_mode, path);
  }
  if (durability != Durability::none && ::fsync(fd.get()) != 0) {
    return failed(WriteFailedAt::flush, path);
  }
  // close(2) can report a deferred write error.
  if (fd.close() != 0) return failed(WriteFailedAt::close, path);
  return {};
}

void remove_staging(const std::filesystem::path& staging) {
  // Only a regular file, which this write may have made: anything else there is not ours.
  struct stat st {};
  if (::lstat(staging.c_str(), &st) == 0 && S_ISREG(st.st_mode)) ::unlink(staging.c_str());
}

// Writes of targets whose staging paths collide ("node.key" and "node.crt" both use "node.tmp")
// must not interleave; a few striped locks keep that cheap.
std::mutex& lock_for(const std::filesystem::path& staging) {
  static std::array<std::mutex, 16> locks;
  return locks[std::hash<std::string>{}(staging.native()) % locks.size()];
}

// What a regular file holds from `offset` to its end; 0 for anything else. Only a regular file's
// size is its length: a directory's is not, and reading one answers EISDIR.
std::size_t length_from(int fd, off_t offset) {
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size <= offset) return 0;
  return static_cast<std::size_t>(st.st_size - offset);
}

}  // namespace

tl::expected<FileReader, std::error_code> FileReader::open(const std::filesystem::path& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return tl::unexpected(last_error());
  const std::size_t size = length_from(fd.get(), 0);
  return FileReader(std::move(fd), size);
}

tl::expected<FileReader, std::error_code> FileReader::open_at(int dir, const std::string& name) {
  UniqueFd fd(::openat(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return tl::unexpected(last_error());
  const std::size_t size = length_from(fd.get(), 0);
  return FileReader(std::move(fd), size);
}

FileReader FileReader::adopt(UniqueFd fd) {
  const off_t offset = ::lseek(fd.get(), 0, SEEK_CUR);
  const std::size_t size = length_from(fd.get(), offset < 0 ? 0 : offset);
  return FileReader(std::move(fd), size);
}

tl::expected<std::size_t, std::error_code> FileReader::read(std::span<char> buffer) {
  return read_some(fd_.get(), buffer.data(), buffer.size());
}

tl::expected<std::size_t, std::error_code> FileReader::read(std::span<std::uint8_t> buffer) {
  return read_some(fd_.get(), buffer.data(), buffer.size());
}

tl::expected<std::string, std::error_code> FileReader::read_rest(std::size_t max_bytes) {
  std::string out;
  if (const auto error = read_into(*this, max_bytes, out)) return tl::unexpected(error);
  return out;
}

tl::expected<std::string, std::error_code> read_file(const std::filesystem::path& path,
                                                     std::size_t max_bytes) {
  return read_whole<std::string>(path, max_bytes);
}

tl::expected<std::vector<std::uint8_t>, std::error_code> read_file_bytes(
    const std::filesystem::path& path, std::size_t max_bytes) {
  return read_whole<std::vector<std::uint8_t>>(path, max_bytes);
}

tl::expected<std::string, std::error_code> read_file_start(const std::filesystem::path& path,
                                                           std::size_t max_bytes) {
  auto reader = FileReader::open(path);
  if (!reader) return tl::unexpected(reader.error());
  std::string out(std::min(reader->size() + 1, max_bytes), '\0');
  std::size_t used = 0;
  while (used < max_bytes) {
    if (used == out.size()) out.resize(std::min(std::max<std::size_t>(used * 2, 4096), max_bytes));
    const auto n = reader->read(std::span(out.data() + used, out.size() - used));
    if (!n) return tl::unexpected(n.error());
    if (*n == 0) break;
    used += *n;
  }
  out.resize(used);
  return out;
}

std::string FileWriteError::message() const {
  std::string_view what = "creating";
  switch (at) {
    case WriteFailedAt::create:
      what = "creating";
      break;
    case WriteFailedAt::write:
      what = "writing";
      break;
    case WriteFailedAt::set_mode:
      what = "setting the mode of";
      break;
    case WriteFailedAt::flush:
      what = "flushing";
      break;
    case WriteFailedAt::close:
      what = "closing";
      break;
    case WriteFailedAt::rename:
      what = "renaming into";
      break;
    case WriteFailedAt::flush_folder:
      what = "flushing the folder of";
      break;
  }
  return fmt::format("{} {} failed: {}", what, path.native(), code.message());
}

tl::expected<void, FileWriteError> write_file(const std::filesystem::path& target,
                                              std::string_view bytes, Durability durability,
                                              const WriteOptions& options) {
  const bool staged = !options.staging.empty();
  const std::filesystem::path& first = staged ? options.staging : target;
  try {
    if (auto written = write_and_flush(first, bytes, durability, options); !written) {
      if (staged) remove_staging(first);
      return written;
    }
    if (options.after_step) options.after_step(WriteStep::written);
    if (staged && ::rename(first.c_str(), target.c_str()) != 0) {
      const std::error_code error = last_error();
      remove_staging(first);
      return failed(WriteFailedAt::rename, target, error);
    }
  } catch (...) {
    if (staged) remove_staging(first);
    throw;
  }
  if (durability == Durability::file_and_folder) {
    if (const auto error = sync_parent_directory(target)) {
      return failed(WriteFailedAt::flush_folder, target, error);
    }
  }
  if (staged && options.after_step) options.after_step(WriteStep::renamed);
  return {};
}

std::error_code write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return last_error();
    if (n == 0) return std::make_error_code(std::errc::io_error);
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

std::error_code sync_parent_directory(const std::filesystem::path& file) {
  const std::filesystem::path dir =
      file.parent_path().empty() ? std::filesystem::path(".") : file.parent_path();
  const UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd || ::fsync(fd.get()) != 0) return last_error();
  return {};
}

std::filesystem::path atomic_temp_path(const std::filesystem::path& target) {
  std::filesystem::path temp = target;
  temp.replace_extension("tmp");
  return temp;
}

void write_file_atomic(const std::filesystem::path& target, std::string_view contents,
                       const AtomicWriteOptions& options) {
  const std::filesystem::path temp = atomic_temp_path(target);
  std::lock_guard guard(lock_for(temp));
  const auto written =
      write_file(target, contents, Durability::file_and_folder,
                 {.mode = options.mode, .staging = temp, .after_step = options.after_step});
  if (written) return;
  const FileWriteError& e = written.error();
  const std::string& t = target.native();
  const std::string why = e.code.message();
  switch (e.at) {
    case WriteFailedAt::create:
      throw Error::format("cannot write {}: creating the temporary file {} failed: {}", t,
                          temp.native(), why);
    case WriteFailedAt::rename:
      throw Error::format("cannot write {}: renaming {} over it failed: {}", t, temp.native(), why);
    case WriteFailedAt::flush_folder:
      throw Error::format("cannot write {}: flushing its directory failed: {}", t, why);
    default:
      throw Error::format("cannot write {}: {}", t, e.message());
  }
}

}  // namespace vorn
