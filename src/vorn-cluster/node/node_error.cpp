/*
 * Builds the node's errors: each factory fixes a kind, composes the display text and, where there
 * is one, attaches the underlying error as the cause. Factories that put their own words around an
 * error attach that error itself. Those that take over its text unchanged attach its cause
 * instead, so that the same sentence does not appear twice when the chain is printed. The two log
 * store factories also set a second kind after construction.
 */
#include "vorn-cluster/node/node_error.hpp"

#include "vorn-cluster/node/dek.hpp"

namespace vorn::cluster {

// The text reads path, operation, reason, for example "/d/raft: create raft directory: Permission
// denied". The code is wrapped in a system_error, so a handler that walks the chain can still get
// at the number and not just the words.
NodeError NodeError::io(const std::filesystem::path& path, std::string_view op,
                        std::error_code ec) {
  return NodeError(Kind::Io, fmt::format("{}: {}: {}", path.string(), op, ec.message()),
                   std::make_exception_ptr(std::system_error(ec)));
}

NodeError NodeError::io(const std::filesystem::path& path, std::string_view op,
                        const Error& source) {
  // The cause is a copy of source, so the caller may pass an error that lives only as long as its
  // catch block.
  return NodeError(Kind::Io, fmt::format("{}: {}: {}", path.string(), op, source.message()),
                   std::make_exception_ptr(source));
}

NodeError NodeError::corrupt_node_id(const std::filesystem::path& path, const Error& source) {
  return NodeError(Kind::CorruptNodeId,
                   fmt::format("node ID file {} is corrupt: {}; restore it or remove the raft "
                               "directory to re-initialize the node",
                               path.string(), source.message()),
                   std::make_exception_ptr(source));
}

// The reason comes as plain text, so this error has no cause and the message has to carry the
// whole explanation.
NodeError NodeError::corrupt_raft_id(const std::filesystem::path& path, std::string_view message) {
  return NodeError(Kind::CorruptRaftId,
                   fmt::format("raft ID file {} is corrupt ({}); restore it or remove the raft "
                               "directory to re-initialize the node",
                               path.string(), message));
}

NodeError NodeError::dek(const DekError& error) {
  // Reading the message and cause needs the complete DekError type. The header only
  // forward-declares it, which is why dek.hpp is included here.
  return NodeError(Kind::Dek, error.message(), error.cause());
}

NodeError NodeError::log_store(LogStoreKind kind, const std::filesystem::path& path,
                               const Error& error) {
  std::string text;
  // There is no default label and text starts empty, so a new LogStoreKind needs its own case here
  // or its error would have no message.
  switch (kind) {
    case LogStoreKind::Open:
      text = fmt::format("open raft log database {}: {}", path.string(), error.message());
      break;
    case LogStoreKind::TableSetup:
      text = fmt::format("initialize raft log tables in {}: {}", path.string(), error.message());
      break;
    // The advice names the directory that holds the database, since the key file has to be
    // restored along with it. For /d/raft/log.db it names /d/raft, so path must be a file directly
    // inside the raft directory.
    case LogStoreKind::Damaged:
      text = fmt::format(
          "raft log database {} is damaged ({}); restore the raft directory {} from a backup of "
          "this node, its 'dek' key file included, or remove it to re-initialize the node",
          path.string(), error.message(), path.parent_path().string());
      break;
  }
  NodeError e(Kind::LogStore, std::move(text), std::make_exception_ptr(error));
  // The constructor takes no log store kind and leaves the field at Open, so it has to be set
  // before the error is returned.
  e.log_store_kind_ = kind;
  return e;
}

// Nothing failed to open here, so there is no cause. The refusal rests on evidence, the files that
// show earlier membership, and the text names them so that an operator can check the conclusion.
NodeError NodeError::lost_log(const std::filesystem::path& path, std::string_view state,
                              std::string_view evidence) {
  NodeError e(Kind::LogStore,
              fmt::format("raft log database {} is {}, but this node has been a manager of its "
                          "cluster ({} is there): started with an empty log it would found its "
                          "cluster again without the state it held, so vornd will not start it. "
                          "Restore the raft directory {} from a backup of this node, its 'dek' key "
                          "file included, or remove it to re-initialize the node",
                          path.string(), state, evidence, path.parent_path().string()));
  // Without this line the error would report Open, and a caller could not tell it from an ordinary
  // failure to open the database.
  e.log_store_kind_ = LogStoreKind::Damaged;
  return e;
}

// The text is passed through without a prefix, so it must already make sense on its own to whoever
// reads the start-up failure.
NodeError NodeError::state_machine(const Error& error) {
  return NodeError(Kind::StateMachine, error.message(), error.cause());
}

NodeError NodeError::config(const Error& source) {
  return NodeError(Kind::Config, fmt::format("invalid raft configuration: {}", source.message()),
                   std::make_exception_ptr(source));
}

// Raft results arrive here already turned into text, so there is no error object to attach. The op
// words complete the phrase "raft ...", as in "raft initialize: ...".
NodeError NodeError::raft(std::string_view op, std::string_view message) {
  return NodeError(Kind::Raft, fmt::format("raft {}: {}", op, message));
}

NodeError NodeError::seed(const Error& source) {
  return NodeError(Kind::Seed, fmt::format("seeding cluster state: {}", source.message()),
                   std::make_exception_ptr(source));
}

NodeError NodeError::leadership_timeout(Duration timeout) {
  return NodeError(Kind::LeadershipTimeout,
                   fmt::format("node did not become raft leader within {}; single-node leadership "
                               "should be immediate. Inspect raft logs",
                               format_short(timeout)));
}

// Covers work that could not be run as a blocking task, as opposed to work that ran and failed,
// which keeps its own kind.
NodeError NodeError::task(std::string_view op, std::string_view message) {
  return NodeError(Kind::Task, fmt::format("startup task for {} failed: {}", op, message));
}

// Also used while stopping, to turn another kind of Error from the server into a NodeError, so
// that the stop reports one type.
NodeError NodeError::server(const Error& error) {
  return NodeError(Kind::Server, error.message(), error.cause());
}

NodeError NodeError::transport(const Error& error) {
  // An unusable address has no cause; a TLS set-up failure keeps its underlying error.
  return NodeError(Kind::Transport, error.message(), error.cause());
}

NodeError NodeError::missing_identity() {
  return NodeError(Kind::MissingIdentity,
                   "joining an existing cluster needs this node's mTLS identity: set "
                   "RaftNodeConfig::identity from the certificate the CA issued at join time");
}

// The text gives both ways out, because the state found may be wanted (resume with start) or left
// over (wipe and join again). The reason is shown so that the operator can tell which one applies.
NodeError NodeError::dirty_state(std::string_view remote, std::string_view reason,
                                 const std::filesystem::path& raft_dir) {
  return NodeError(Kind::DirtyState,
                   fmt::format("refusing to join {}: this node already holds cluster state ({}). "
                               "A node joins once, from a clean raft directory. Restart it with "
                               "`start` to resume its existing cluster, or wipe {} to re-join as "
                               "a new member",
                               remote, reason, raft_dir.string()));
}

// Both ids are shown next to the file path, since either side can be the wrong one: a copied raft
// directory or a certificate from another node.
NodeError NodeError::identity_mismatch(const std::filesystem::path& path, std::string_view stored,
                                       std::string_view certificate) {
  return NodeError(Kind::IdentityMismatch,
                   fmt::format("node ID file {} says this node is {}, but its certificate was "
                               "issued to {}: the raft directory and the TLS identity belong to "
                               "different nodes (a certificate's CN is its node ID)",
                               path.string(), stored, certificate));
}

NodeError NodeError::identity(const Error& source) {
  return NodeError(Kind::Identity,
                   fmt::format("reading this node's own certificate: {}", source.message()),
                   std::make_exception_ptr(source));
}

NodeError NodeError::join(std::string_view remote, std::string_view message) {
  return NodeError(Kind::Join, fmt::format("joining the cluster through {}: {}", remote, message));
}

NodeError NodeError::missing_dek(const std::filesystem::path& raft_dir,
                                 const std::filesystem::path& dek, std::string_view found) {
  // Converted once because the directory fills three places in the text: where the state is, what
  // to restore and what to empty.
  const std::string dir = raft_dir.string();
  return NodeError(
      Kind::MissingDek,
      fmt::format("the raft state in {} is sealed but its key file is missing: {}. {} cannot be "
                  "read without it, and vornd will not create a new key over sealed data. Restore "
                  "the key file from the same backup as the rest of {} (it is per-node and never "
                  "shared: another manager's key does not open this one's state). If this node's "
                  "cluster state is unrecoverable, empty {} instead and re-join the node",
                  dir, dek.string(), found, dir, dir));
}

}  // namespace vorn::cluster
