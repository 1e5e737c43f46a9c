/*
 * Removes container datasets whose names no task claims, with one routine for start-up and one for
 * the running daemon. sweep_datasets acts on a single listing and records what it destroyed in the
 * report. dataset_sweep_pass first sends its listing through DatasetSweeper::plan, which confirms
 * only names remembered from the pass before, so the same sweeper must be handed in on each pass.
 * Both ask claimed_now again right before a destroy.
 */
#include "vornd-reconcile/datasets.hpp"

#include <fmt/format.h>

#include "vorn-base/log/log.hpp"

namespace vorn::daemon::reconcile {

namespace asio = boost::asio;

// With previous_ {a}, observed {a, b, c} and claims {c}, a is confirmed, b is only remembered, and
// previous_ becomes {a, b}. If b is still listed and unclaimed next time, it is confirmed then.
std::vector<std::string> DatasetSweeper::plan(const std::vector<std::string>& observed,
                                              const ClaimSet& claims) {
  const ClaimSet seen(observed.begin(), observed.end());
  std::erase_if(failing_, [&](const std::string& id) { return seen.count(id) == 0; });
  ClaimSet leftovers;
  std::vector<std::string> confirmed;
  for (const auto& id : seen) {
    // A claimed name also drops out of the memory, so after losing its claim it must again be seen
    // unclaimed twice.
    if (claims.count(id) != 0) continue;
    leftovers.insert(id);
    if (previous_.count(id) != 0) confirmed.push_back(id);
  }
  // Replaced only after the loop, which still compares against the earlier pass.
  previous_ = std::move(leftovers);
  return confirmed;
}

void DatasetSweeper::destroyed(const std::string& id) {
  previous_.erase(id);
  failing_.erase(id);
}

asio::awaitable<void> sweep_datasets(const SweepHost& host, const role::ClusterCore* cluster_now,
                                     const ClaimSet& claims, ReconcileReport& report) {
  std::vector<std::string> children;
  try {
    children = co_await host.list_container_datasets();
  } catch (const std::exception& e) {
    VORN_ERROR(kTarget).field("error", e.what()).message("cannot list container datasets");
    co_return;
  }
  const std::string parent = host.containers_dataset();
  for (const auto& id : children) {
    if (claims.count(id) != 0) continue;
    // The claims set is as old as the start of the pass, and earlier destroys in this loop may
    // have taken a while.
    if (co_await claimed_now(id, cluster_now, host)) continue;
    VORN_WARN(kTarget)
        .field("task_id", id)
        .field("dataset", fmt::format("{}/{}", parent, id))
        .message("destroying a container dataset no live task claims");
    try {
      co_await host.destroy_container_dataset(id);
      report.datasets.push_back(id);
    } catch (const std::exception& e) {
      VORN_ERROR(kTarget)
          .field("task_id", id)
          .field("error", e.what())
          .message("destroying the orphaned dataset failed");
    }
  }
}

asio::awaitable<void> dataset_sweep_pass(const SweepHost& host,
                                         const role::ClusterCore* cluster_now,
                                         const ClaimSet& claims, DatasetSweeper& sweeper) {
  std::vector<std::string> children;
  try {
    children = co_await host.list_container_datasets();
  } catch (const std::exception& e) {
    VORN_WARN(kTarget)
        .field("error", e.what())
        .message("the periodic sweep cannot list container datasets");
    // Returning before plan leaves the memory as it was, so a failed listing neither confirms a
    // name nor forgets one.
    co_return;
  }
  if (children.empty()) {
    // An empty listing is still a good one: planning over it clears both the remembered names and
    // the reported failures.
    sweeper.plan({}, {});
    co_return;
  }
  const std::string parent = host.containers_dataset();
  for (const auto& id : sweeper.plan(children, claims)) {
    // A name skipped here stays in the memory plan has just stored, so it is confirmed on the next
    // pass if it is unclaimed by then.
    if (co_await claimed_now(id, cluster_now, host)) continue;
    const std::string dataset = fmt::format("{}/{}", parent, id);
    try {
      co_await host.destroy_container_dataset(id);
    } catch (const std::exception& e) {
      // The first failure for a name is a WARN and later ones are DEBUG, until the name is
      // destroyed or leaves the listing.
      if (sweeper.failed(id)) {
        VORN_WARN(kTarget)
            .field("task_id", id)
            .field("dataset", dataset)
            .field("error", e.what())
            .message(
                "the periodic sweep cannot destroy this container dataset yet; it will try "
                "again on the next pass");
      } else {
        VORN_DEBUG(kTarget)
            .field("task_id", id)
            .field("dataset", dataset)
            .field("error", e.what())
            .message("container dataset still not destroyable");
      }
      // Skips destroyed(), so the name stays remembered and the next pass can try again without a
      // new waiting round.
      continue;
    }
    sweeper.destroyed(id);
    VORN_INFO(kTarget)
        .field("task_id", id)
        .field("dataset", dataset)
        .message("the periodic sweep destroyed a container dataset no live task claims");
  }
}

}  // namespace vorn::daemon::reconcile
