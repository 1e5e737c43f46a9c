// The cluster state files under the state directory: the manager list "managers.json" (written
// durably through "managers.tmp"), the consensus directory "raft", and the discarding of a node's
// whole cluster membership; plus the manager peers a manager's own agent session starts with.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "vorn-base/error.hpp"
#include "vorn-cluster/store/cluster_store.hpp"
#include "vorn-core/id.hpp"
#include "vorn-dispatcher/agent/agent_state.hpp"
#include "vornd-identity/log_target.hpp"

namespace vorn::daemon {

std::filesystem::path managers_path(const std::filesystem::path& state_dir);
std::filesystem::path raft_dir(const std::filesystem::path& state_dir);

// The stored manager addresses; a missing, unreadable or malformed file gives the empty list
// (the last two with a WARN).
std::vector<std::string> load_managers(const std::filesystem::path& state_dir);

// Replaces managers.json: written to managers.tmp, flushed, renamed over it, directory flushed.
// Problems are logged, never thrown.
void save_managers(const std::filesystem::path& state_dir,
                   const std::vector<std::string>& managers);

// Whether state_dir/raft holds no member's state: missing, unlistable, empty, or without the raft
// id (what a join leaves before it is admitted).
bool raft_state_is_empty(const std::filesystem::path& state_dir);

// Removes everything inside state_dir/raft and keeps the directory, the node key first written
// in the clear when autolock had it sealed. Throws vorn::Error.
void wipe_raft_state(const std::filesystem::path& state_dir);

// Discards the identity, the manager list and the consensus state. Throws vorn::Error.
void wipe_cluster_state(const std::filesystem::path& state_dir);

// A join keeps the node's previous cluster state (identity, manager list, consensus state) in
// state_dir/"join-previous" until it completes, so that a join that fails, or a daemon stopped in
// the middle of one, puts the node back as it was instead of resuming the join later.
std::filesystem::path set_aside_dir(const std::filesystem::path& state_dir);
// Moves the cluster state aside. Throws vorn::Error (what was moved stays set aside, and
// restore_set_aside_state puts it back).
void set_aside_cluster_state(const std::filesystem::path& state_dir);
// Discards what the join wrote and puts the set-aside state back; false when nothing was set
// aside. Throws vorn::Error.
bool restore_set_aside_state(const std::filesystem::path& state_dir);
// The join completed: the previous state goes. Problems are logged, never thrown.
void drop_set_aside_state(const std::filesystem::path& state_dir);

// Every other manager with a recorded address, in the store's node order.
std::vector<dispatcher::ManagerPeer> bootstrap_managers(const cluster::ClusterStore& store,
                                                        const core::Id& node_id);

}  // namespace vorn::daemon
