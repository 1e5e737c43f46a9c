#include "vornd-lifecycle/state_files.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>
#include <system_error>

#include "vorn-base/file.hpp"
#include "vorn-base/log/log.hpp"
#include "vorn-cluster/node/identity_files.hpp"
#include "vorn-core/state_layout.hpp"
#include "vornd-identity/identity_store.hpp"
#include "vornd-lifecycle/autolock.hpp"

namespace vorn::daemon {

namespace fs = std::filesystem;

fs::path managers_path(const fs::path& state_dir) {
  return core::StateLayout(state_dir).managers();
}
fs::path raft_dir(const fs::path& state_dir) { return core::StateLayout(state_dir).raft(); }

std::vector<std::string> load_managers(const fs::path& state_dir) {
  const fs::path path = managers_path(state_dir);
  // A list of addresses: a file of more than 16 MiB is no manager list.
  const auto bytes = read_file(path, 16 * 1024 * 1024);
  if (!bytes) {
    if (bytes.error() == std::errc::no_such_file_or_directory) return {};
    VORN_WARN(kClusterTarget)
        .field("path", path.string())
        .field("error", bytes.error().message())
        .message("cannot read the manager list");
    return {};
  }
  try {
    const auto parsed = nlohmann::json::parse(*bytes);
    if (!parsed.is_array()) throw std::runtime_error("expected a JSON array of strings");
    std::vector<std::string> out;
    for (const auto& item : parsed) {
      if (!item.is_string()) throw std::runtime_error("expected a JSON array of strings");
      out.push_back(item.get<std::string>());
    }
    return out;
  } catch (const std::exception& e) {
    VORN_WARN(kClusterTarget)
        .field("path", path.string())
        .field("error", std::string(e.what()))
        .message("unreadable manager list; ignoring it");
    return {};
  }
}

void save_managers(const fs::path& state_dir, const std::vector<std::string>& managers) {
  std::string encoded;
  try {
    encoded = nlohmann::json(managers).dump();
  } catch (const std::exception& e) {
    VORN_WARN(kClusterTarget)
        .field("error", std::string(e.what()))
        .message("cannot encode the manager list");
    return;
  }
  const fs::path path = managers_path(state_dir);
  try {
    write_file_atomic(path, encoded, AtomicWriteOptions{.mode = 0644, .after_step = {}});
  } catch (const Error& e) {
    VORN_WARN(kClusterTarget)
        .field("path", path.string())
        .field("error", e.message())
        .message("cannot persist the manager list");
  }
}

bool raft_state_is_empty(const fs::path& state_dir) {
  std::error_code ec;
  fs::directory_iterator it(raft_dir(state_dir), ec);
  if (ec) return true;
  if (it == fs::directory_iterator()) return true;
  // Without its raft id the directory is what a join left before admission: no member's state.
  return !fs::exists(raft_dir(state_dir) / cluster::kRaftIdFile, ec);
}

void wipe_raft_state(const fs::path& state_dir) {
  // The node key first: once the DEK files are gone nothing opens a sealed one.
  autolock::release_node_key(state_dir);
  const fs::path dir = raft_dir(state_dir);
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec == std::errc::no_such_file_or_directory) return;
  if (ec) {
    throw Error(fmt::format("cannot read the raft state at {}", dir.string()))
        .with_cause(std::make_exception_ptr(fs::filesystem_error("open", dir, ec)));
  }
  // The raft id first: a wipe cut short leaves a directory that counts as empty. The snapshot
  // next: without its log beside it, a snapshot says a member's log was lost, and the next start
  // would refuse the directory.
  for (std::string_view name : {cluster::kRaftIdFile, cluster::kSnapshotFile}) {
    std::error_code rm;
    fs::remove_all(dir / name, rm);
    if (rm && rm != std::errc::no_such_file_or_directory) {
      throw Error(fmt::format("cannot discard the raft state file {}", (dir / name).string()))
          .with_cause(std::make_exception_ptr(fs::filesystem_error("remove", dir / name, rm)));
    }
  }
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const fs::path entry = it->path();
    std::error_code rm;
    fs::remove_all(entry, rm);
    if (rm && rm != std::errc::no_such_file_or_directory) {
      std::error_code gone;
      if (!fs::exists(fs::symlink_status(entry, gone))) continue;
      throw Error(fmt::format("cannot discard the raft state file {}", entry.string()))
          .with_cause(std::make_exception_ptr(fs::filesystem_error("remove", entry, rm)));
    }
  }
  if (ec) {
    throw Error(fmt::format("cannot list the raft state at {}", dir.string()))
        .with_cause(std::make_exception_ptr(fs::filesystem_error("list", dir, ec)));
  }
}

void wipe_cluster_state(const fs::path& state_dir) {
  try {
    identity::wipe(state_dir);
  } catch (const fs::filesystem_error& e) {
    throw Error(e.what());
  }
  std::error_code ec;
  fs::remove(managers_path(state_dir), ec);
  if (ec && ec != std::errc::no_such_file_or_directory) {
    VORN_WARN(kClusterTarget)
        .field("error", ec.message())
        .message("cannot remove the persisted manager list");
  }
  wipe_raft_state(state_dir);
}

namespace {

// The marker written once every part was moved aside: from then on the state directory holds
// only what the join wrote.
constexpr std::string_view kSetAsideComplete = "complete";

std::vector<fs::path> cluster_state_parts(const fs::path& state_dir) {
  return {identity::certs_dir(state_dir), managers_path(state_dir), raft_dir(state_dir)};
}

[[noreturn]] void set_aside_failure(std::string_view what, const fs::path& path,
                                    std::error_code ec) {
  throw Error(fmt::format("cannot {} {}", what, path.string()))
      .with_cause(std::make_exception_ptr(fs::filesystem_error(std::string(what), path, ec)));
}

}  // namespace

fs::path set_aside_dir(const fs::path& state_dir) {
  return core::StateLayout(state_dir).join_previous();
}

namespace {

// Where a completed join's set-aside state goes on its way out. The rename there is the moment
// the join counts as complete: a stop while the state is removed leaves it here, where nothing
// restores it, instead of a half-removed set-aside state that the next start would put back
// (mixing parts of the old state with the new one, or bringing a node that joined back in its
// old cluster).
fs::path dropped_set_aside_dir(const fs::path& state_dir) {
  return core::StateLayout(state_dir).join_previous_dropped();
}

void remove_dropped_set_aside(const fs::path& state_dir) {
  std::error_code ec;
  fs::remove_all(dropped_set_aside_dir(state_dir), ec);
  if (ec) {
    VORN_WARN(kClusterTarget)
        .field("path", dropped_set_aside_dir(state_dir).string())
        .field("error", ec.message())
        .message("cannot remove the cluster state a completed join set aside");
  }
}

}  // namespace

void set_aside_cluster_state(const fs::path& state_dir) {
  const fs::path aside = set_aside_dir(state_dir);
  std::error_code ec;
  if (fs::exists(aside, ec)) {
    throw Error(fmt::format(
        "the state of an earlier join is still set aside at {}; restart vornd to restore it",
        aside.string()));
  }
  fs::create_directories(aside, ec);
  if (ec) set_aside_failure("create", aside, ec);
  for (const fs::path& part : cluster_state_parts(state_dir)) {
    if (!fs::exists(fs::symlink_status(part, ec))) continue;
    fs::rename(part, aside / part.filename(), ec);
    if (ec) set_aside_failure("set aside", part, ec);
  }
  write_file_atomic(aside / kSetAsideComplete, "",
                    AtomicWriteOptions{.mode = 0644, .after_step = {}});
}

bool restore_set_aside_state(const fs::path& state_dir) {
  // What a completed join left behind is never restored, only removed.
  remove_dropped_set_aside(state_dir);
  const fs::path aside = set_aside_dir(state_dir);
  std::error_code ec;
  if (!fs::exists(aside, ec)) return false;
  // Before the marker the set-aside was cut short and the join wrote nothing yet: only what was
  // moved goes back. After it, what the join wrote goes as well.
  const bool complete = fs::exists(aside / kSetAsideComplete, ec);
  for (const fs::path& part : cluster_state_parts(state_dir)) {
    const fs::path kept = aside / part.filename();
    const bool was_kept = fs::exists(fs::symlink_status(kept, ec));
    if (!was_kept && !complete) continue;
    fs::remove_all(part, ec);
    if (ec) set_aside_failure("discard", part, ec);
    if (!was_kept) continue;
    fs::rename(kept, part, ec);
    if (ec) set_aside_failure("restore", part, ec);
  }
  fs::remove_all(aside, ec);
  if (ec) set_aside_failure("remove", aside, ec);
  return true;
}

void drop_set_aside_state(const fs::path& state_dir) {
  std::error_code ec;
  if (!fs::exists(set_aside_dir(state_dir), ec)) return;
  remove_dropped_set_aside(state_dir);
  fs::rename(set_aside_dir(state_dir), dropped_set_aside_dir(state_dir), ec);
  if (ec) {
    VORN_WARN(kClusterTarget)
        .field("path", set_aside_dir(state_dir).string())
        .field("error", ec.message())
        .message("cannot remove the cluster state a completed join set aside");
    return;
  }
  remove_dropped_set_aside(state_dir);
}

std::vector<dispatcher::ManagerPeer> bootstrap_managers(const cluster::ClusterStore& store,
                                                        const core::Id& node_id) {
  std::vector<dispatcher::ManagerPeer> out;
  const cluster::StoreView view = store.view();
  for (const auto& node : view.nodes()) {
    if (node->id == node_id) continue;
    if (!node->manager_status || node->manager_status->addr.empty()) continue;
    out.push_back(dispatcher::ManagerPeer{node->id, node->manager_status->addr, 0});
  }
  return out;
}

}  // namespace vorn::daemon
