// Durable replacement of small files (keys, certificates, state documents).
//
// The new contents go to a sibling temporary file named like the target with its extension
// replaced by "tmp" ("node.key" -> "node.tmp", "dek" -> "dek.tmp"), which is written, given its
// permission bits, flushed to disk with fsync, renamed over the target, and then the directory
// is flushed so the rename itself survives a crash. Readers see either the old file or the new one,
// never a mix; a failure leaves the old file as it was and removes the temporary file. A crash
// (or SIGKILL) part-way may leave the temporary file behind; the next write replaces it.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <string_view>
#include <system_error>

#include "vorn-base/error.hpp"

namespace vorn {

// The steps of an atomic write, in order, as reported to a test hook.
enum class AtomicWriteStep {
  written,  // the temporary file holds the contents with its mode set, flushed to disk
  renamed,  // the temporary file has replaced the target
};

struct AtomicWriteOptions {
  // Permission bits of the written file. The temporary file is created with 0600 and changed to
  // this mode just before the rename, so a secret is never readable by others on its way.
  mode_t mode = 0644;
  // Called after each step; a test can stop or kill the process there. An exception it throws
  // fails the write like any other failure.
  std::function<void(AtomicWriteStep)> after_step;
};

// Flushes the directory that holds `file` to disk, so that a rename into it survives a crash.
// Answers the error of opening or flushing it.
std::error_code sync_parent_directory(const std::filesystem::path& file);

// The sibling temporary path used for `target`.
std::filesystem::path atomic_temp_path(const std::filesystem::path& target);

// Replaces `target` with `contents` as described above. Throws vorn::Error naming the file and
// the failed operation; the old target is then untouched and no temporary file remains.
// Concurrent writes to targets sharing a temporary path are serialised within the process.
void write_file_atomic(const std::filesystem::path& target, std::string_view contents,
                       const AtomicWriteOptions& options = {});

}  // namespace vorn
