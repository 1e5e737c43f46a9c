// The host's mount table as the jail runtime sees it, and the removal of mounts a deleted jail
// left behind: a leftover mount keeps a container's dataset busy, so it cannot be destroyed.
// Lists with "/sbin/mount -p" and unmounts with "/sbin/umount" (forced when a plain unmount
// fails).
#pragma once

#include <boost/asio/awaitable.hpp>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <vector>

#include "vorn-base/error.hpp"
#include "vorn-base/process/runner.hpp"

namespace vorn::runtime {

inline constexpr std::string_view kMountsTarget = "vorn_runtime::mounts";

// One line of the mount listing. The dump and pass numbers are checked, not kept.
struct MountEntry {
  std::string special;
  std::string mountpoint;
  std::string fstype;
  std::string options;
  friend bool operator==(const MountEntry&, const MountEntry&) = default;
};

class MountError : public Error {
 public:
  enum class Kind { Spawn, Failed, UnexpectedOutput, UnmountFailed };

  // "failed to spawn `{}`: {}"
  static MountError spawn(const std::string& command, const std::string& os_error);
  // "`{}` failed with {}; stderr: {}"
  static MountError failed(const std::string& command, std::optional<int> code,
                           std::string_view err);
  // "unexpected output from `{}`: {}; offending line: {}"
  static MountError unexpected_output(const std::string& command, const std::string& reason,
                                      std::string_view line);
  // "cannot unmount {} (leaked container mount): plain unmount said {}, forced `{}` failed with
  // {}; stderr: {}"
  static MountError unmount_failed(const std::string& mountpoint, std::string_view plain_err,
                                   const std::string& forced_command, std::optional<int> code,
                                   std::string_view forced_err);

  Kind kind() const noexcept { return kind_; }

 private:
  MountError(Kind kind, std::string message) : Error(std::move(message)), kind_(kind) {}
  Kind kind_;
};

std::vector<std::string> args_mount_p();
std::vector<std::string> args_umount(std::string_view path, bool force);

// A parse failure: the reason, and (for a whole listing) the line as it was.
struct MountParseError {
  std::string reason;
  std::string line;
};

// The listing of `mount -p`; blank lines skipped; the first bad line ends the parse.
tl::expected<std::vector<MountEntry>, MountParseError> parse_mount_p(std::string_view text);
// One listing line; fields are taken from the right, since the special and the mount point may
// hold blanks. Answers the reason when the line does not parse.
tl::expected<MountEntry, std::string> parse_mount_p_line(std::string_view line);
// The text without its last token, and that token; none when the text is a single token.
std::optional<std::pair<std::string_view, std::string_view>> rsplit_token(std::string_view text);

// The entries mounted strictly below `root` (compared component by component), in order.
std::vector<MountEntry> entries_under(const std::vector<MountEntry>& entries,
                                      std::string_view root);
// Sorts paths so that nested mounts come before the mounts they sit on: more components first,
// then the longer text, then ascending component order. Stable.
void deepest_first(std::vector<std::string>& paths);
// The task whose container directory below `containers_root` holds the mount; none for the
// task's own root file system, the root itself, or anything elsewhere.
std::optional<std::string> task_of_mount(const MountEntry& entry, std::string_view containers_root);
// The mounts of tasks not in `live`, deepest first.
std::vector<MountEntry> orphan_mounts(const std::vector<MountEntry>& entries,
                                      std::string_view containers_root,
                                      const std::set<std::string>& live);

class Mounts {
 public:
  Mounts(std::string mount_program, std::string umount_program,
         std::shared_ptr<CommandRunner> runner)
      : mount_program_(std::move(mount_program)),
        umount_program_(std::move(umount_program)),
        runner_(std::move(runner)) {}
  // /sbin/mount and /sbin/umount (through platform::tool_path) over `runner`.
  static Mounts system(std::shared_ptr<CommandRunner> runner);

  // Logs and runs one tool; does not judge the exit. Throws MountError Spawn.
  boost::asio::awaitable<CommandOutput> exec(const std::string& program,
                                             std::vector<std::string> args) const;
  boost::asio::awaitable<std::vector<MountEntry>> list() const;
  boost::asio::awaitable<std::vector<MountEntry>> active_mounts_under(std::string root) const;
  // Unmounts one mount, forced when the plain unmount fails; answers whether it had to force.
  boost::asio::awaitable<bool> unmount_one(MountEntry entry) const;
  // Unmounts everything below `root`, deepest first; the first failure ends the walk. Answers the
  // mount points unmounted, in order.
  boost::asio::awaitable<std::vector<std::string>> unmount_all_under(std::string root) const;
  // Unmounts the mounts below `containers_root` of tasks not in `live`; a failed unmount is
  // logged and the walk goes on. Only the listing's failure is thrown.
  boost::asio::awaitable<std::vector<std::string>> unmount_orphans_under(
      std::string containers_root, std::set<std::string> live) const;
  // Unmounts, from a fresh listing, the mounts below `containers_root` of exactly the tasks in
  // `tasks`, deepest first; as unmount_orphans_under otherwise.
  boost::asio::awaitable<std::vector<std::string>> unmount_tasks_under(
      std::string containers_root, std::set<std::string> tasks) const;

 private:
  boost::asio::awaitable<std::vector<std::string>> unmount_leftovers(
      std::vector<MountEntry> leftovers, std::string containers_root) const;

  std::string mount_program_;
  std::string umount_program_;
  std::shared_ptr<CommandRunner> runner_;
};

}  // namespace vorn::runtime
