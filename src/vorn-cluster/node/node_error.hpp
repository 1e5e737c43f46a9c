// NodeError: the error type of the consensus node's start-up, identity files, joining and
// shutdown. Each variant has its fixed display text; kind() tells them apart.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

#include "vorn-base/error.hpp"
#include "vorn-base/text/time.hpp"

namespace vorn::cluster {

class DekError;

class NodeError : public Error {
 public:
  enum class Kind {
    Io,
    CorruptNodeId,
    CorruptRaftId,
    Dek,
    LogStore,
    StateMachine,
    Config,
    Raft,
    Seed,
    LeadershipTimeout,
    Task,
    Server,
    Transport,
    MissingIdentity,
    DirtyState,
    IdentityMismatch,
    Identity,
    Join,
    MissingDek,
  };
  // The ways opening the log database fails: Damaged when its file is cut short or is no
  // database, or is missing or empty on a node that has been a member (restarting cannot help).
  enum class LogStoreKind { Open, TableSetup, Damaged };

  // `op`: "create raft directory", "read node ID", "write node ID", "read raft ID",
  // "write raft ID". The cause is the operating-system error.
  static NodeError io(const std::filesystem::path& path, std::string_view op, std::error_code ec);
  // Same, with an error of a helper (an atomic write) as the cause.
  static NodeError io(const std::filesystem::path& path, std::string_view op, const Error& source);
  static NodeError corrupt_node_id(const std::filesystem::path& path, const Error& source);
  static NodeError corrupt_raft_id(const std::filesystem::path& path, std::string_view message);
  // Shows the key error's own text; the chain continues with the key error's cause.
  static NodeError dek(const DekError& error);
  // `error` is the key-value store's error (or the path resolution's).
  static NodeError log_store(LogStoreKind kind, const std::filesystem::path& path,
                             const Error& error);
  // LogStore, kind Damaged, for a log database that is missing or empty on a node that has been
  // a member: `state` is "missing" or "empty", `evidence` the files that show it was one.
  static NodeError lost_log(const std::filesystem::path& path, std::string_view state,
                            std::string_view evidence);
  static NodeError state_machine(const Error& error);
  static NodeError config(const Error& source);
  static NodeError raft(std::string_view op, std::string_view message);
  static NodeError seed(const Error& source);
  static NodeError leadership_timeout(Duration timeout);
  static NodeError task(std::string_view op, std::string_view message);
  static NodeError server(const Error& error);
  static NodeError transport(const Error& error);
  static NodeError missing_identity();
  static NodeError dirty_state(std::string_view remote, std::string_view reason,
                               const std::filesystem::path& raft_dir);
  static NodeError identity_mismatch(const std::filesystem::path& path, std::string_view stored,
                                     std::string_view certificate);
  static NodeError identity(const Error& source);
  static NodeError join(std::string_view remote, std::string_view message);
  static NodeError missing_dek(const std::filesystem::path& raft_dir,
                               const std::filesystem::path& dek, std::string_view found);

  Kind kind() const noexcept { return kind_; }
  // Set for LogStore.
  LogStoreKind log_store_kind() const noexcept { return log_store_kind_; }

 private:
  NodeError(Kind kind, std::string message, std::exception_ptr cause = nullptr)
      : Error(std::move(message), std::move(cause)), kind_(kind) {}

  Kind kind_;
  LogStoreKind log_store_kind_ = LogStoreKind::Open;
};

}  // namespace vorn::cluster
