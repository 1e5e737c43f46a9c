/*
 * Runs the storage check against the configured root dataset and state directory, and turns its
 * failure into a logged error that stops the start. A mountpoint that merely differs from the
 * state directory gives a warning.
 */
#include "vornd/storage_preflight.hpp"

#include <vector>

#include "vorn-base/log/log.hpp"
#include "vorn-storage/preflight.hpp"
#include "vornd-identity/log_target.hpp"

namespace vorn::daemon {

namespace {

// Empty pieces are dropped and a leading slash is kept as its own piece: "/var//db/" gives "/",
// "var", "db", while "var/db" lacks the first and so differs. Dots and symbolic links are not
// resolved.
std::vector<std::string> components(const std::filesystem::path& path) {
  std::vector<std::string> out;
  const std::string text = path.string();
  if (!text.empty() && text.front() == '/') out.emplace_back("/");
  std::size_t pos = 0;
  while (pos <= text.size()) {
    const auto slash = text.find('/', pos);
    const auto end = slash == std::string::npos ? text.size() : slash;
    if (end > pos) out.push_back(text.substr(pos, end - pos));
    if (slash == std::string::npos) break;
    pos = slash + 1;
  }
  return out;
}

}  // namespace

bool same_path(const std::filesystem::path& a, const std::filesystem::path& b) {
  return components(a) == components(b);
}

boost::asio::awaitable<void> storage_preflight(const Cli& cli, const Config& config,
                                               const storage::Zfs& zfs) {
  if (cli.skip_zfs_check) {
    VORN_WARN(kTarget).message(
        "--skip-zfs-check set: skipping ZFS storage preflight (tests/dev only)");
    co_return;
  }
  const std::string state_dir = config.state_dir.string();
  std::string mountpoint;
  try {
    mountpoint = co_await storage::preflight(zfs, config.zfs_root, state_dir);
  } catch (const storage::PreflightError& e) {
    VORN_ERROR(kTarget).field("error", e.message()).message("storage preflight failed");
    throw Error("storage preflight failed").with_cause(std::current_exception());
  }
  if (!same_path(mountpoint, config.state_dir)) {
    VORN_WARN(kTarget)
        .field("root_mountpoint", mountpoint)
        .field("state_dir", state_dir)
        .message("zfs root dataset mountpoint differs from configured state_dir");
  }
}

// The temporary Zfs lives until the co_await expression ends, so the reference the other overload
// holds stays valid while it is suspended.
boost::asio::awaitable<void> storage_preflight(const Cli& cli, const Config& config) {
  co_await storage_preflight(cli, config, storage::Zfs::system());
}

}  // namespace vorn::daemon
