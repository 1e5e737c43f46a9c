// Root CA rotation on the leader: the reconciler that marks nodes still holding a certificate of
// the old root, waits for them, and finally drops the old root. The transitional cluster object
// it works from is prepared by start_rotation (vorn-ca).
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

#include "vorn-base/async/cancel.hpp"
#include "vorn-base/async/clock.hpp"
#include "vorn-base/async/task_group.hpp"
#include "vorn-base/error.hpp"
#include "vorn-base/log/log.hpp"
#include "vorn-base/text/time.hpp"
#include "vorn-ca/root.hpp"
#include "vorn-ca/rotation_start.hpp"
#include "vorn-cluster/store/cluster_store.hpp"
#include "vorn-core/cluster.hpp"
#include "vorn-core/node.hpp"
#include "vornd-identity/identity.hpp"

namespace vorn::daemon {

// The reconciler waits this long before every pass.
inline constexpr std::chrono::seconds kReconcileInterval{3};
// At most this many nodes are marked for re-issue per pass.
inline constexpr std::size_t kRotationMarkBatch = 30;

using ca::kRotationTarget;
using ca::RotationError;
using ca::start_rotation;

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
