// The autolock reconciler: keeps this manager's key files ("dek" plain, "dek.sealed" sealed under
// the unlock key) in the form the cluster object's autolock setting asks for.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "vorn-base/cancel.hpp"
#include "vorn-base/task_group.hpp"
#include "vorn-cluster/dek.hpp"
#include "vorn-cluster/store.hpp"

namespace vorn::daemon::autolock {

inline constexpr std::string_view kTarget = "vornd::autolock";

enum class Action { sealed, resealed, unsealed };
std::string_view action_text(Action action) noexcept;

// One pass over the key files: blocking file work. Throws vorn::Error (an unusable unlock key:
// "the stored unlock key is unusable: ...", or the key writer's error).
std::optional<Action> reconcile_files(const std::filesystem::path& raft_dir,
                                      const cluster::Dek& dek, bool autolock,
                                      const std::optional<std::string>& unlock_key);

// One pass from the store's cluster object, the file work on the blocking pool; logs its outcome.
boost::asio::awaitable<void> reconcile(const cluster::ClusterStore& store,
                                       const std::filesystem::path& raft_dir,
                                       const cluster::Dek& dek);

JoinHandle<void> spawn(boost::asio::any_io_executor executor, cluster::ClusterStore store,
                       CancellationToken token, std::filesystem::path raft_dir, cluster::Dek dek);

}  // namespace vorn::daemon::autolock
