/*
 * Each payload goes through fixed steps on one descriptor: parents, open, write, owner, mode,
 * sync. The first step that fails ends the work with a PayloadWriteError carrying that step's
 * constant. The list form runs this per pair and logs a file only once all its steps have
 * succeeded.
 */
#include "vorn-agent/bundle/materialize.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "vorn-base/assert.hpp"
#include "vorn-base/file.hpp"
#include "vorn-base/log/log.hpp"
#include "vorn-base/unique_fd.hpp"
#include "vorn-platform/in_root.hpp"

namespace vorn::agent {

namespace {

namespace fs = std::filesystem;

std::error_code last_error() { return {errno, std::generic_category()}; }

}  // namespace

// `what` is kept as a view, so it must outlive the exception; the step constants do. The message
// is built before `name` and `path` are moved, because the base is initialized first.
PayloadWriteError::PayloadWriteError(std::string name, fs::path path, std::string_view what,
                                     std::error_code source)
    : Error(fmt::format("cannot materialize the payload of {} at {}: {}: {}", name, path.string(),
                        what, source.message())),
      name_(std::move(name)),
      path_(std::move(path)),
      what_(what),
      source_(source) {}

void write_payload(const fs::path& root, const PayloadFile& file,
                   const std::vector<std::uint8_t>& content) {
  // With root /r, the path /r/run/a becomes run/a, while /etc/a becomes ../etc/a and trips the
  // assertion.
  const fs::path relative = file.path.lexically_relative(root);
  VORN_ASSERT(!relative.empty() && *relative.begin() != "..", "payload {} lies outside {}",
              file.path.string(), root.string());
  // Throws on every call, so no later step runs after a failed one.
  auto fail = [&](std::string_view what, std::error_code error) {
    throw PayloadWriteError(file.name, file.path, what, error);
  };
  try {
    if (relative.has_parent_path()) {
      platform::create_directories_in_root(root, relative.parent_path());
    }
  } catch (const std::system_error& e) {
    fail(kCreatingParents, e.code());
  }
  UniqueFd fd;
  try {
    // The 0600 applies only when the file is created; an existing file is emptied but keeps its
    // old mode until fchmod.
    fd.reset(platform::open_in_root(root, relative, O_WRONLY | O_CREAT | O_TRUNC, 0600));
  } catch (const std::system_error& e) {
    fail(kOpeningFile, e.code());
  }
  if (auto error = write_all(
          fd.get(),
          std::string_view(reinterpret_cast<const char*>(content.data()), content.size()))) {
    fail(kWritingPayload, error);
  }
  // The owner first, so the final mode is never carried by a file the daemon still owns.
  if (::fchown(fd.get(), file.uid, file.gid) != 0) fail(kSettingOwner, last_error());
  if (::fchmod(fd.get(), static_cast<mode_t>(file.mode)) != 0) fail(kSettingMode, last_error());
  // Comes last so that it covers the owner and mode as well as the data.
  if (::fsync(fd.get()) != 0) fail(kSyncingFile, last_error());
}

void write_payloads(const fs::path& root, const std::vector<PayloadFile>& files,
                    const std::vector<std::vector<std::uint8_t>>& contents) {
  const std::size_t count = std::min(files.size(), contents.size());
  for (std::size_t i = 0; i < count; ++i) {
    const PayloadFile& file = files[i];
    write_payload(root, file, contents[i]);
    // Logs metadata only; the content must stay out of the log because it may be a secret.
    VORN_DEBUG(kMaterializeTarget)
        .field("id", file.id)
        .field("name", file.name)
        .field("path", file.path.string())
        .field("mode", fmt::format("{:04o}", file.mode))
        .field("uid", file.uid)
        .field("gid", file.gid)
        .message("materialized dependency payload");
  }
}

}  // namespace vorn::agent
