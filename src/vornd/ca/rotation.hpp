// Root CA rotation: preparing the transitional cluster object (new root, cross-signed
// intermediate, a trust bundle of both roots, new join tokens), and the leader's reconciler that
// marks nodes still holding a certificate of the old root, waits for them, and finally drops the
// old root.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <tl/expected.hpp>
#include <vector>

#include "vorn-base/cancel.hpp"
#include "vorn-base/clock.hpp"
#include "vorn-base/error.hpp"
#include "vorn-base/log.hpp"
#include "vorn-base/task_group.hpp"
#include "vorn-base/time.hpp"
#include "vorn-ca/root.hpp"
#include "vorn-cluster/store.hpp"
#include "vorn-core/cluster.hpp"
#include "vorn-core/node.hpp"
#include "vornd/ca/identity.hpp"

namespace vorn::daemon {

inline constexpr std::string_view kRotationTarget = "vornd::rotation";
// The reconciler waits this long before every pass.
inline constexpr std::chrono::seconds kReconcileInterval{3};
// At most this many nodes are marked for re-issue per pass.
inline constexpr std::size_t kRotationMarkBatch = 30;

class RotationError : public Error {
 public:
  enum class Kind { AlreadyInProgress, NoRootCa, Mint, Load };

  // The start time as seconds since the Unix epoch in the short duration form.
  static RotationError already_in_progress(Timestamp started_at, std::string_view new_digest);
  static RotationError no_root_ca();
  // "cannot mint the new root CA: {}"
  static RotationError mint(const ca::RootCaError& error);
  // "cannot load the current root CA: {}"
  static RotationError load(const IdentityError& error);

  Kind kind() const noexcept { return kind_; }

 private:
  RotationError(Kind kind, std::string message, std::exception_ptr cause = nullptr)
      : Error(std::move(message), std::move(cause)), kind_(kind) {}
  Kind kind_;
};

// The cluster object to propose for a rotation of `current`'s root: a new root, the new root
// cross-signed by the old, the old and new root certificates as the trust bundle, fresh join
// tokens pinning it, and `force_rotate` in its CA settings. The metadata stays the one read,
// so the store refuses the object when the cluster changed meanwhile. Reads no store, proposes
// nothing. Throws RotationError.
core::Cluster start_rotation(const core::Cluster& current, std::uint64_t force_rotate,
                             const std::shared_ptr<Clock>& clock = Clock::system());

// "id=state" for each waiting node, sorted byte-wise, joined with ",".
std::string waiting_summary(const std::vector<core::Node>& waiting);

// One reconciliation pass: marks up to 30 waiting nodes for re-issue, else reports who is still
// waiting (INFO when `remembered` changed, DEBUG otherwise), else completes the rotation. The
// error of a proposal that did not commit.
boost::asio::awaitable<tl::expected<void, cluster::ProposeError>> reconcile_once(
    cluster::ClusterStore store, std::optional<std::string>& remembered, logging::Span span = {},
    std::shared_ptr<Clock> clock = Clock::system());

// The completion: the new root alone as the trust anchor, its key, fresh join tokens, no
// rotation record; proposed with the version read.
boost::asio::awaitable<tl::expected<void, cluster::ProposeError>> finish_rotation(
    cluster::ClusterStore store, core::Cluster cluster, core::RootRotation rotation,
    std::string new_digest, logging::Span span = {},
    std::shared_ptr<Clock> clock = Clock::system());

// The leader's reconciler: every 3 s (the first pass 3 s after the start) one pass, inside the
// span "ca_rotation"; a cancellation of `token` ends it at once, also mid-wait.
JoinHandle<void> spawn_reconciler(boost::asio::any_io_executor executor,
                                  cluster::ClusterStore store, CancellationToken token,
                                  std::shared_ptr<Clock> clock = Clock::system());

}  // namespace vorn::daemon
