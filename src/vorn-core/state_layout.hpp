// The state directory's layout: every entry vornd keeps below its state directory (`state_dir`
// in vornd.toml), named here and nowhere else. docs/architecture.md describes the files.
//
//   <state_dir>/
//     certs/              the node's certificate store: its key and certificate, the root
//                         certificate it trusts, the key's seal while the cluster is locked
//     raft/               the consensus node: its log and store, its snapshot, the
//                         data-encryption key (dek, or dek.sealed while the cluster is locked)
//     managers.json       the managers this node last knew, for the next start's first contact
//     join-previous/      a former cluster's state, set aside by a join
//     join-previous.dropped  a set-aside state on its way out
//     dispatcher.sock     the local dispatcher's socket
//     worker/tasks/       the agent's task records, one file per task
//     worker/tasks-set-aside/  task records that could not be decoded, moved out of the way
//     images/             the image store
//     net/                the address plan and the node's network records
//     ocijail/            the jail runtime's container bundles
//     exec/               the jail runtime's exec process files
//     scratch/            working files of an exec while it starts
#pragma once

#include <filesystem>
#include <utility>

namespace vorn::core {

class StateLayout {
 public:
  explicit StateLayout(std::filesystem::path root) : root_(std::move(root)) {}
  // The layout whose raft/ directory is `raft_dir`.
  static StateLayout of_raft_dir(const std::filesystem::path& raft_dir) {
    return StateLayout((raft_dir / "..").lexically_normal());
  }

  const std::filesystem::path& root() const noexcept { return root_; }

  std::filesystem::path certs() const { return root_ / "certs"; }
  std::filesystem::path raft() const { return root_ / "raft"; }
  std::filesystem::path managers() const { return root_ / "managers.json"; }
  std::filesystem::path join_previous() const { return root_ / "join-previous"; }
  std::filesystem::path join_previous_dropped() const { return root_ / "join-previous.dropped"; }
  std::filesystem::path dispatcher_socket() const { return root_ / "dispatcher.sock"; }
  std::filesystem::path task_records() const { return root_ / "worker" / "tasks"; }
  std::filesystem::path task_records_set_aside() const {
    return root_ / "worker" / "tasks-set-aside";
  }
  std::filesystem::path images() const { return root_ / "images"; }
  std::filesystem::path net() const { return root_ / "net"; }
  std::filesystem::path ocijail() const { return root_ / "ocijail"; }
  std::filesystem::path exec() const { return root_ / "exec"; }
  std::filesystem::path scratch() const { return root_ / "scratch"; }

 private:
  std::filesystem::path root_;
};

}  // namespace vorn::core
