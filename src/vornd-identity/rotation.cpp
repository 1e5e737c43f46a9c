/*
 * Moves the cluster from its old root CA to a new one in small, repeatable passes. A timed loop
 * rereads the store each time, and a pass takes one step: do nothing without a rotation, mark a
 * batch of nodes for re-issue, report which nodes it still waits for, or finish. Progress lives in
 * the stored nodes, whose certificate_issuer is compared with the new root's digest; the loop
 * itself keeps only the last waiting summary, to avoid repeating it.
 */
#include "vornd-identity/rotation.hpp"

#include <fmt/ranges.h>

#include <algorithm>
#include <boost/system/system_error.hpp>

#include "vorn-base/text/text.hpp"
#include "vorn-ca/token.hpp"

namespace vorn::daemon {

namespace {

std::string_view state_word(core::NodeState state) {
  switch (state) {
    case core::NodeState::Down:
      return "down";
    case core::NodeState::Ready:
      return "ready";
    case core::NodeState::Disconnected:
      return "disconnected";
    case core::NodeState::Unknown:
      break;
  }
  return "unknown";
}

}  // namespace

// ---- the reconciler ---------------------------------------------------------------------------

std::string waiting_summary(const std::vector<core::Node>& waiting) {
  std::vector<std::string> entries;
  entries.reserve(waiting.size());
  for (const core::Node& node : waiting) {
    entries.push_back(fmt::format("{}={}", node.id.str(), state_word(node.status.state)));
  }
  // Sorting makes the text independent of store order, so equal sets compare equal in
  // reconcile_once. Nodes b (ready) and a (down) give "a=down,b=ready".
  std::sort(entries.begin(), entries.end());
  return fmt::format("{}", fmt::join(entries, ","));
}

// The remembered summary is held by reference across suspensions, so it must outlive the
// coroutine; reconcile_loop keeps it as a local. Having no rotation counts as success.
boost::asio::awaitable<tl::expected<void, cluster::ProposeError>> reconcile_once(
    cluster::ClusterStore store, std::optional<std::string>& remembered, logging::Span span,
    std::shared_ptr<Clock> clock) {
  std::optional<core::Cluster> cluster;
  std::vector<core::Node> nodes;
  {
    // Copies are taken in this scope so that the view is gone before any co_await below.
    const cluster::StoreView view = store.view();
    auto found = view.cluster();
    if (!found || !found->root_rotation) co_return tl::expected<void, cluster::ProposeError>();
    cluster = *found;
    for (const auto& node : view.nodes()) nodes.push_back(*node);
  }
  core::RootRotation rotation = *cluster->root_rotation;
  std::string new_digest = ca::bundle_digest(text_of(rotation.new_root_cert));

  std::vector<core::Node> waiting;
  for (core::Node& node : nodes) {
    if (node.certificate_issuer != new_digest) waiting.push_back(std::move(node));
  }
  // Moving nodes out leaves their slots in the vector, so this still counts all nodes: with 5
  // nodes and 2 waiting, converged is 3.
  const std::size_t total = nodes.size();
  if (waiting.empty()) {
    // Cleared so that a later rotation reports its waiting nodes afresh.
    remembered.reset();
    co_return co_await finish_rotation(std::move(store), std::move(*cluster), std::move(rotation),
                                       std::move(new_digest), std::move(span), std::move(clock));
  }

  std::vector<core::StoreAction> marks;
  const Timestamp now = Timestamp::from_system_clock(clock->wall_now());
  for (const core::Node& node : waiting) {
    if (marks.size() >= kRotationMarkBatch) break;
    // Nodes already marked use no place in the batch, so later passes reach the ones beyond the
    // limit.
    if (node.certificate_status == core::CertificateStatus::Rotate) continue;
    core::Node marked = node;
    marked.certificate_status = core::CertificateStatus::Rotate;
    marked.meta.updated_at = now;
    marks.push_back(core::StoreAction::update(core::StoreObject{std::move(marked)}));
  }
  const std::size_t converged = total - waiting.size();
  if (!marks.empty()) {
    const std::size_t marked = marks.size();
    auto proposed = co_await store.propose(std::move(marks));
    // Nothing is retried here; the next pass works out the marks again from the store.
    if (!proposed) co_return tl::unexpected(std::move(proposed.error()));
    VORN_INFO(kRotationTarget)
        .in(span)
        .field("new_digest", new_digest)
        .field("marked", static_cast<std::uint64_t>(marked))
        .field("converged", static_cast<std::uint64_t>(converged))
        .field("total", static_cast<std::uint64_t>(total))
        .message("root CA rotation: marked nodes for certificate re-issue");
    co_return tl::expected<void, cluster::ProposeError>();
  }

  std::string summary = waiting_summary(waiting);
  // The summary includes node states, so a node going from ready to down is reported at INFO
  // again, while an unchanged list stays at DEBUG.
  if (remembered == summary) {
    VORN_DEBUG(kRotationTarget)
        .in(span)
        .field("new_digest", new_digest)
        .field("waiting_on", static_cast<std::uint64_t>(waiting.size()))
        .field("total", static_cast<std::uint64_t>(total))
        .message("root CA rotation waiting for marked nodes to re-issue");
  } else {
    VORN_INFO(kRotationTarget)
        .in(span)
        .field("new_digest", new_digest)
        .field("waiting_on", static_cast<std::uint64_t>(waiting.size()))
        .field("total", static_cast<std::uint64_t>(total))
        .field("nodes", summary)
        .message(
            "root CA rotation is waiting; it cannot drop the old root until every node holds a "
            "certificate from the new one. A node listed 'down' here will never re-issue on its "
            "own: bring it back, or remove it with 'vorn node rm --force <node>' and the next "
            "pass finishes the rotation");
    remembered = std::move(summary);
  }
  co_return tl::expected<void, cluster::ProposeError>();
}

// Root certificate, key, join tokens and the end of the rotation change in one update of one
// cluster object, so they commit together. Call it only when every node holds a certificate from
// the new root, as reconcile_once checks.
boost::asio::awaitable<tl::expected<void, cluster::ProposeError>> finish_rotation(
    cluster::ClusterStore store, core::Cluster cluster, core::RootRotation rotation,
    std::string new_digest, logging::Span span, std::shared_ptr<Clock> clock) {
  // Must be computed before root_ca_cert is overwritten below.
  const std::string transitional_digest =
      cluster.root_ca_cert ? ca::bundle_digest(text_of(*cluster.root_ca_cert)) : std::string();
  // Reads new_root_cert, so it has to run before that certificate is moved into the cluster.
  const ca::JoinTokens tokens = ca::JoinTokens::generate(text_of(rotation.new_root_cert));
  cluster.root_ca_cert = std::move(rotation.new_root_cert);
  cluster.encrypted_root_ca_key = std::move(rotation.encrypted_new_root_key);
  cluster.join_tokens = tokens.to_stored();
  cluster.root_rotation.reset();
  cluster.meta.updated_at = Timestamp::from_system_clock(clock->wall_now());
  std::vector<core::StoreAction> actions;
  actions.push_back(core::StoreAction::update(core::StoreObject{std::move(cluster)}));
  auto proposed = co_await store.propose(std::move(actions));
  if (!proposed) co_return tl::unexpected(std::move(proposed.error()));
  VORN_INFO(kRotationTarget)
      .in(span)
      .field("new_digest", new_digest)
      .field("transitional_digest", transitional_digest)
      .message(
          "root CA rotation completed: old root dropped, new root is the sole trust anchor, join "
          "tokens regenerated");
  co_return tl::expected<void, cluster::ProposeError>();
}

namespace {

boost::asio::awaitable<void> reconcile_loop(cluster::ClusterStore store, CancellationToken token,
                                            std::shared_ptr<Clock> clock, logging::Span span) {
  std::optional<std::string> remembered;
  while (true) {
    try {
      // Sleeping comes first, so the first pass runs one interval after the start.
      auto wait = clock->sleep(kReconcileInterval);
      co_await with_cancellation(token, std::move(wait));
    } catch (const boost::system::system_error& e) {
      // An aborted wait is the normal end on cancellation; other errors leave the loop.
      if (e.code() == boost::asio::error::operation_aborted) co_return;
      throw;
    }
    // Catches a cancellation that arrives just as the sleep completes, before another pass begins.
    if (token.is_cancelled()) co_return;
    auto pass = co_await reconcile_once(store, remembered, span, clock);
    // A pass that did not commit does not stop the loop; the next interval starts again from the
    // current store.
    if (!pass) {
      VORN_DEBUG(kRotationTarget)
          .in(span)
          .field("error", pass.error().message())
          .message("rotation reconcile pass did not commit");
    }
  }
}

}  // namespace

JoinHandle<void> spawn_reconciler(boost::asio::any_io_executor executor,
                                  cluster::ClusterStore store, CancellationToken token,
                                  std::shared_ptr<Clock> clock) {
  // One span covers the task's whole life, and each pass logs into it.
  logging::Span span("ca_rotation");
  return spawn<void>(executor, reconcile_loop(std::move(store), std::move(token), std::move(clock),
                                              std::move(span)));
}

}  // namespace vorn::daemon
