// The autolock reconciler: keeps this manager's key files ("dek" plain, "dek.sealed" sealed under
// the unlock key) in the form the cluster object's autolock setting asks for, and the node key
// ("certs/node.key") with them: sealed under the same key-encryption key while autolock is on,
// the clear PEM while it is off.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vorn-base/async/cancel.hpp"
#include "vorn-base/async/task_group.hpp"
#include "vorn-ca/key_seal.hpp"
#include "vorn-cluster/node/dek.hpp"
#include "vorn-cluster/store/cluster_store.hpp"

namespace vorn::daemon::autolock {

inline constexpr std::string_view kTarget = "vornd::autolock";
// How often a restarted manager's reconciler looks whether its store has caught up with its log.
inline constexpr std::chrono::milliseconds kViewPoll{50};

enum class Action { sealed, resealed, unsealed };
std::string_view action_text(Action action) noexcept;

// The seal of the node key under autolock: one sealed record per key-encryption key, the first
// the current one. It holds two only while the unlock key is rotated, so that a crash between the
// rewrites of the node key and of the DEK leaves a node key that the DEK's unlock key opens.
std::shared_ptr<const ca::KeySeal> node_key_seal(std::vector<cluster::Dek> keks);

// Writes the node key of `state_dir` in the clear again and drops its seal, for a node whose raft
// state is discarded (it leaves, is demoted or joins anew): without its store it has no unlock key
// to open the key with at the next start. Nothing when the key is not sealed. Throws StoreError.
void release_node_key(const std::filesystem::path& state_dir);

// One pass over the key files: blocking file work. With `certs_dir`, the node key there follows
// (the node key is written before the DEK files when it goes clear, after them when it is
// sealed, so that whatever a crash leaves, the key that opens the DEK opens the node key).
// Throws vorn::Error (an unusable unlock key: "the stored unlock key is unusable: ...", the key
// writer's error, or a sealed node key that no key this process holds opens).
std::optional<Action> reconcile_files(const std::filesystem::path& raft_dir,
                                      const cluster::Dek& dek, bool autolock,
                                      const std::optional<std::string>& unlock_key,
                                      const std::optional<std::filesystem::path>& certs_dir = {});

// One pass from the store's cluster object, the file work on the blocking pool; logs its outcome.
// The node key is the one of the state directory that holds `raft_dir`.
boost::asio::awaitable<void> reconcile(const cluster::ClusterStore& store,
                                       const std::filesystem::path& raft_dir,
                                       const cluster::Dek& dek);

JoinHandle<void> spawn(boost::asio::any_io_executor executor, cluster::ClusterStore store,
                       CancellationToken token, std::filesystem::path raft_dir, cluster::Dek dek);

}  // namespace vorn::daemon::autolock
