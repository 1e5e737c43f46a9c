// Whole files: the one reading and the one writing of a file that every library uses.
//
// Reading. `read_file` answers all the bytes of a file, up to a bound its caller names: a file
// larger than the bound answers errc::file_too_large, and no more than the bound is held in
// memory. `FileReader` hands a file out in pieces, for a reader that digests the bytes as they
// come or must keep no copy of them (key material).
//
// Writing. `write_file` writes one whole file with the durability its caller chooses:
//
//   Durability::none             the bytes are written and, with a staging file, renamed; a power
//                                loss may leave the old bytes, the new ones or, the rename having
//                                outlived its data, an empty file. For files rebuilt from
//                                elsewhere (a cache, the simulated host's state).
//   Durability::file             the bytes are flushed to disk before the rename: after a power
//                                loss the target holds the old bytes or the new ones, never
//                                nothing, though the rename itself may be undone.
//   Durability::file_and_folder  the folder is flushed after the rename as well: once the call
//                                returns, the new bytes survive a power loss.
//
// With a staging path the bytes go there first and are renamed over the target, so a reader sees
// the old file or the new one, never a mix; a failure removes the staging file (when it is a
// regular file) and leaves the target as it was. Without one the target is written in place.
// Every caller says in its own header which durability its files get and why.
//
// `write_file_atomic` is the common case by name: staged beside the target, file and folder
// flushed, failures thrown as vorn::Error.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <tl/expected.hpp>
#include <vector>

#include "vorn-base/error.hpp"
#include "vorn-base/unique_fd.hpp"

namespace vorn {

// ---- reading ------------------------------------------------------------------------------------

// An open file, read from its start to its end.
class FileReader {
 public:
  // Opens `path` for reading; the error of open(2) when it cannot.
  static tl::expected<FileReader, std::error_code> open(const std::filesystem::path& path);
  // Opens `name` in the folder open as `dir` for reading, refusing a final symbolic link
  // (ELOOP) rather than following it: for a walk of a tree another party may change.
  static tl::expected<FileReader, std::error_code> open_at(int dir, const std::string& name);
  // Reads `fd`, opened by other means (a duplicate of standard input), from where its offset
  // stands.
  static FileReader adopt(UniqueFd fd);

  // The size the file had when it was opened (of an adopted descriptor: from its offset on); 0
  // when it is no regular file or the file system does not say (procfs).
  std::size_t size() const noexcept { return size_; }
  // Reads the next bytes into `buffer`: how many, 0 at the end of the file.
  tl::expected<std::size_t, std::error_code> read(std::span<char> buffer);
  tl::expected<std::size_t, std::error_code> read(std::span<std::uint8_t> buffer);
  // The rest of the file, as read_file answers it: for a caller that tells a file it cannot open
  // from one it cannot read.
  tl::expected<std::string, std::error_code> read_rest(std::size_t max_bytes);
  // The open file, for a caller that hands it to the kernel (sendfile(2)); it stays this
  // reader's.
  int descriptor() const noexcept { return fd_.get(); }

 private:
  FileReader(UniqueFd fd, std::size_t size) noexcept : fd_(std::move(fd)), size_(size) {}

  UniqueFd fd_;
  std::size_t size_ = 0;
};

// All of `path`: its bytes, or the error of opening or reading it; errc::file_too_large when it
// holds more than `max_bytes`.
tl::expected<std::string, std::error_code> read_file(const std::filesystem::path& path,
                                                     std::size_t max_bytes);
tl::expected<std::vector<std::uint8_t>, std::error_code> read_file_bytes(
    const std::filesystem::path& path, std::size_t max_bytes);
// The first `max_bytes` of `path`, all of it when it is shorter: for a reader that keeps a head
// of a file of any size (a probe's output).
tl::expected<std::string, std::error_code> read_file_start(const std::filesystem::path& path,
                                                           std::size_t max_bytes);

// ---- writing ------------------------------------------------------------------------------------

enum class Durability { none, file, file_and_folder };

// The steps of a write, in order, as reported to a test hook.
enum class WriteStep {
  written,  // the file (the staging file, when there is one) holds the bytes with their mode,
            // flushed as the durability asks
  renamed,  // the staging file has replaced the target
};

// The step of a write that failed.
enum class WriteFailedAt { create, write, set_mode, flush, close, rename, flush_folder };

struct FileWriteError {
  WriteFailedAt at = WriteFailedAt::create;
  // The file the failed call was on: the staging file up to its rename, the target from there.
  std::filesystem::path path;
  std::error_code code;

  // "<what> <path> failed: <error>", e.g. "flushing /s/raft/dek.tmp failed: Input/output error".
  std::string message() const;
};

struct WriteOptions {
  // Exact permission bits of the written file. The file is made 0600, narrowed to it before the
  // first byte goes in and given these bits just before its flush, so a secret is never readable
  // by others on its way. None: the bits open(2) gives a new file, 0666 less the umask.
  std::optional<mode_t> mode{};
  // Where the bytes go before they are renamed over the target; empty: the target itself.
  std::filesystem::path staging{};
  // Written in place only: refused (errc::file_exists, at the create step) when the target exists.
  bool create_new = false;
  // Called after each step; a test can stop or kill the process there. An exception it throws
  // fails the write like any other failure (the staging file is removed) and goes to the caller.
  std::function<void(WriteStep)> after_step{};
};

// Writes `bytes` as the whole of `target` with `durability`, as described above.
tl::expected<void, FileWriteError> write_file(const std::filesystem::path& target,
                                              std::string_view bytes, Durability durability,
                                              const WriteOptions& options = {});

// Writes all of `bytes` to the open file `fd`, for a file opened by other means than a path (a
// descriptor inside a container's root): the error of write(2), errc::io_error when it takes none.
std::error_code write_all(int fd, std::string_view bytes);

// Flushes the folder that holds `file` to disk, so that a rename into it survives a power loss.
// Answers the error of opening or flushing it.
std::error_code sync_parent_directory(const std::filesystem::path& file);

// The staging path of write_file_atomic: the target with its extension replaced by "tmp"
// ("node.key" -> "node.tmp", "dek" -> "dek.tmp").
std::filesystem::path atomic_temp_path(const std::filesystem::path& target);

struct AtomicWriteOptions {
  mode_t mode = 0644;
  std::function<void(WriteStep)> after_step{};
};

// Replaces `target` with `contents` through atomic_temp_path(target), file and folder flushed.
// Throws vorn::Error naming the file and the failed step; the old target is then untouched and
// no staging file remains. A crash part-way may leave the staging file behind; the next write
// replaces it. Writes of targets that share a staging path ("node.key", "node.crt") are
// serialised within the process.
void write_file_atomic(const std::filesystem::path& target, std::string_view contents,
                       const AtomicWriteOptions& options = {});

}  // namespace vorn
