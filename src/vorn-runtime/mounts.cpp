#include "vorn-runtime/mounts.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "vorn-base/log/log.hpp"
#include "vorn-base/text/text.hpp"
#include "vorn-platform/platform.hpp"
#include "vorn-runtime/runner.hpp"

namespace vorn::runtime {

namespace {

// The components of a path as paths compare them: the root, then each name; empty names and "."
// (past the first) are not components, so "/a//b/" and "/a/./b" are "/a/b".
std::vector<std::string_view> mount_path_parts(std::string_view path) {
  std::vector<std::string_view> parts;
  if (!path.empty() && path.front() == '/') parts.emplace_back("/");
  std::size_t pos = 0;
  while (pos <= path.size()) {
    auto slash = path.find('/', pos);
    if (slash == std::string_view::npos) slash = path.size();
    const std::string_view name = path.substr(pos, slash - pos);
    if (!name.empty() && (name != "." || (parts.empty() && pos == 0))) parts.push_back(name);
    pos = slash + 1;
  }
  return parts;
}

bool parts_start_with(const std::vector<std::string_view>& path,
                      const std::vector<std::string_view>& prefix) {
  return prefix.size() <= path.size() && std::equal(prefix.begin(), prefix.end(), path.begin());
}

bool deeper_before(std::string_view a, std::string_view b) {
  const auto pa = mount_path_parts(a);
  const auto pb = mount_path_parts(b);
  if (pa.size() != pb.size()) return pa.size() > pb.size();
  if (a.size() != b.size()) return a.size() > b.size();
  return std::lexicographical_compare(pa.begin(), pa.end(), pb.begin(), pb.end());
}

void entries_deepest_first(std::vector<MountEntry>& entries) {
  std::stable_sort(entries.begin(), entries.end(), [](const MountEntry& a, const MountEntry& b) {
    return deeper_before(a.mountpoint, b.mountpoint);
  });
}

bool is_field_separator(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r';
}

// A listing's number field: decimal, fits in 32 bits unsigned, an optional leading "+".
bool is_u32_field(std::string_view token) {
  if (!token.empty() && token.front() == '+') token.remove_prefix(1);
  if (token.empty() || token.size() > 10) return false;
  std::uint64_t value = 0;
  for (char c : token) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return value <= 0xffffffffULL;
}

}  // namespace

MountError MountError::spawn(const std::string& command, const std::string& os_error) {
  return MountError(Kind::Spawn, fmt::format("failed to spawn `{}`: {}", command, os_error));
}

MountError MountError::failed(const std::string& command, std::optional<int> code,
                              std::string_view err) {
  return MountError(Kind::Failed, fmt::format("`{}` failed with {}; stderr: {}", command,
                                              render_exit(code), trim_trailing_whitespace(err)));
}

MountError MountError::unexpected_output(const std::string& command, const std::string& reason,
                                         std::string_view line) {
  return MountError(Kind::UnexpectedOutput,
                    fmt::format("unexpected output from `{}`: {}; offending line: {}", command,
                                reason, vorn::quoted(line)));
}

MountError MountError::unmount_failed(const std::string& mountpoint, std::string_view plain_err,
                                      const std::string& forced_command, std::optional<int> code,
                                      std::string_view forced_err) {
  return MountError(Kind::UnmountFailed,
                    fmt::format("cannot unmount {} (leaked container mount): plain unmount said "
                                "{}, forced `{}` failed with {}; stderr: {}",
                                mountpoint, vorn::quoted(plain_err), forced_command,
                                render_exit(code), trim_trailing_whitespace(forced_err)));
}

std::vector<std::string> args_mount_p() { return {"-p"}; }

std::vector<std::string> args_umount(std::string_view path, bool force) {
  std::vector<std::string> args;
  if (force) args.emplace_back("-f");
  args.emplace_back(path);
  return args;
}

std::optional<std::pair<std::string_view, std::string_view>> rsplit_token(std::string_view text) {
  text = trim_trailing_whitespace(text);
  std::size_t at = text.size();
  while (at > 0 && !is_field_separator(text[at - 1])) --at;
  if (at == 0) return std::nullopt;
  return std::pair{trim_trailing_whitespace(text.substr(0, at - 1)), text.substr(at)};
}

tl::expected<MountEntry, std::string> parse_mount_p_line(std::string_view line) {
  std::string_view fields[4];  // passno, dump freq, options, fstype
  std::string_view rest = line;
  for (auto& field : fields) {
    const auto split = rsplit_token(rest);
    if (!split) return tl::unexpected(std::string("line has too few fields"));
    rest = split->first;
    field = split->second;
  }
  if (!is_u32_field(fields[0])) {
    return tl::unexpected(fmt::format("passno field {} is not a number", vorn::quoted(fields[0])));
  }
  if (!is_u32_field(fields[1])) {
    return tl::unexpected(
        fmt::format("dump freq field {} is not a number", vorn::quoted(fields[1])));
  }
  MountEntry entry;
  entry.options = fields[2];
  entry.fstype = fields[3];
  // Fields are separated by tabs, or by a single blank after a field too long for its column.
  if (const auto tab = rest.rfind('\t'); tab != std::string_view::npos) {
    entry.special = trim_trailing_whitespace(rest.substr(0, tab));
    entry.mountpoint = rest.substr(tab + 1);
    if (entry.mountpoint.empty() || entry.mountpoint.front() != '/') {
      return tl::unexpected(
          fmt::format("mountpoint {} is not an absolute path", vorn::quoted(entry.mountpoint)));
    }
    return entry;
  }
  const auto boundary = rest.find(" /");
  if (boundary == std::string_view::npos) {
    return tl::unexpected(std::string("cannot locate the special/mountpoint boundary"));
  }
  entry.special = rest.substr(0, boundary);
  entry.mountpoint = rest.substr(boundary + 1);
  return entry;
}

tl::expected<std::vector<MountEntry>, MountParseError> parse_mount_p(std::string_view text) {
  std::vector<MountEntry> entries;
  while (!text.empty()) {
    const auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (trim_whitespace(line).empty()) continue;
    auto entry = parse_mount_p_line(line);
    if (!entry) return tl::unexpected(MountParseError{std::move(entry.error()), std::string(line)});
    entries.push_back(std::move(*entry));
  }
  return entries;
}

std::vector<MountEntry> entries_under(const std::vector<MountEntry>& entries,
                                      std::string_view root) {
  const auto root_parts = mount_path_parts(root);
  std::vector<MountEntry> out;
  for (const auto& e : entries) {
    const auto parts = mount_path_parts(e.mountpoint);
    if (parts.size() > root_parts.size() && parts_start_with(parts, root_parts)) out.push_back(e);
  }
  return out;
}

void deepest_first(std::vector<std::string>& paths) {
  std::stable_sort(paths.begin(), paths.end(),
                   [](const std::string& a, const std::string& b) { return deeper_before(a, b); });
}

std::optional<std::string> task_of_mount(const MountEntry& entry,
                                         std::string_view containers_root) {
  const auto root_parts = mount_path_parts(containers_root);
  const auto parts = mount_path_parts(entry.mountpoint);
  // The task's directory itself is its root file system, not a leaked mount.
  if (parts.size() < root_parts.size() + 2 || !parts_start_with(parts, root_parts)) {
    return std::nullopt;
  }
  const std::string_view task = parts[root_parts.size()];
  if (!is_valid_utf8(task)) return std::nullopt;
  return std::string(task);
}

std::vector<MountEntry> orphan_mounts(const std::vector<MountEntry>& entries,
                                      std::string_view containers_root,
                                      const std::set<std::string>& live) {
  std::vector<MountEntry> out;
  for (const auto& e : entries) {
    const auto task = task_of_mount(e, containers_root);
    if (task && live.count(*task) == 0) out.push_back(e);
  }
  entries_deepest_first(out);
  return out;
}

Mounts Mounts::system(std::shared_ptr<CommandRunner> runner) {
  return Mounts(platform::tool_path("/sbin/mount"), platform::tool_path("/sbin/umount"),
                std::move(runner));
}

boost::asio::awaitable<CommandOutput> Mounts::exec(const std::string& program,
                                                   std::vector<std::string> args) const {
  const std::string command = render_argv(program, args);
  VORN_DEBUG(kMountsTarget).field("command", command).message("running mount tool");
  try {
    co_return co_await runner_->run(jail_tool_spec(program, std::move(args)));
  } catch (const RunError& e) {
    throw MountError::spawn(command, run_error_text(e));
  }
}

boost::asio::awaitable<std::vector<MountEntry>> Mounts::list() const {
  const std::string command = render_argv(mount_program_, args_mount_p());
  const CommandOutput output = co_await exec(mount_program_, args_mount_p());
  if (!output.success()) throw MountError::failed(command, output.exit_code, output.err);
  auto entries = parse_mount_p(output.out);
  if (!entries) {
    throw MountError::unexpected_output(command, entries.error().reason, entries.error().line);
  }
  co_return std::move(*entries);
}

boost::asio::awaitable<std::vector<MountEntry>> Mounts::active_mounts_under(
    std::string root) const {
  co_return entries_under(co_await list(), root);
}

boost::asio::awaitable<bool> Mounts::unmount_one(MountEntry entry) const {
  const auto plain_args = args_umount(entry.mountpoint, false);
  const std::string plain_command = render_argv(umount_program_, plain_args);
  const CommandOutput plain = co_await exec(umount_program_, plain_args);
  if (plain.success()) co_return false;
  VORN_WARN(kMountsTarget)
      .field("node", entry.mountpoint)
      .field("command", plain_command)
      .field("stderr", std::string(trim_trailing_whitespace(plain.err)))
      .message("plain umount failed; forcing");
  const auto forced_args = args_umount(entry.mountpoint, true);
  const std::string forced_command = render_argv(umount_program_, forced_args);
  const CommandOutput forced = co_await exec(umount_program_, forced_args);
  if (forced.success()) co_return true;
  throw MountError::unmount_failed(entry.mountpoint, plain.err, forced_command, forced.exit_code,
                                   forced.err);
}

boost::asio::awaitable<std::vector<std::string>> Mounts::unmount_all_under(std::string root) const {
  auto entries = co_await active_mounts_under(root);
  // Nested mounts go before the mounts they sit on.
  entries_deepest_first(entries);
  std::vector<std::string> unmounted;
  for (const auto& entry : entries) {
    const bool forced = co_await unmount_one(entry);
    VORN_INFO(kMountsTarget)
        .field("node", entry.mountpoint)
        .field("fstype", entry.fstype)
        .message("{}", forced ? "force-unmounted leaked container mount"
                              : "unmounted leaked container mount");
    unmounted.push_back(entry.mountpoint);
  }
  co_return unmounted;
}

boost::asio::awaitable<std::vector<std::string>> Mounts::unmount_orphans_under(
    std::string containers_root, std::set<std::string> live) const {
  auto orphans = orphan_mounts(co_await list(), containers_root, live);
  co_return co_await unmount_leftovers(std::move(orphans), std::move(containers_root));
}

boost::asio::awaitable<std::vector<std::string>> Mounts::unmount_tasks_under(
    std::string containers_root, std::set<std::string> tasks) const {
  std::vector<MountEntry> chosen;
  for (auto& entry : co_await list()) {
    const auto task = task_of_mount(entry, containers_root);
    if (task && tasks.count(*task) != 0) chosen.push_back(std::move(entry));
  }
  entries_deepest_first(chosen);
  co_return co_await unmount_leftovers(std::move(chosen), std::move(containers_root));
}

boost::asio::awaitable<std::vector<std::string>> Mounts::unmount_leftovers(
    std::vector<MountEntry> leftovers, std::string containers_root) const {
  std::vector<std::string> unmounted;
  for (const auto& entry : leftovers) {
    const std::string task = task_of_mount(entry, containers_root).value_or("");
    try {
      co_await unmount_one(entry);
    } catch (const MountError& e) {
      VORN_WARN(kMountsTarget)
          .field("task_id", task)
          .field("node", entry.mountpoint)
          .field("fstype", entry.fstype)
          .field("error", logging::Display{e.what()})
          .message("cannot unmount this leftover container mount; the next sweep will try again");
      continue;
    }
    VORN_INFO(kMountsTarget)
        .field("task_id", task)
        .field("node", entry.mountpoint)
        .field("fstype", entry.fstype)
        .message("unmounted a leftover container mount no live task claims");
    unmounted.push_back(entry.mountpoint);
  }
  co_return unmounted;
}

}  // namespace vorn::runtime
