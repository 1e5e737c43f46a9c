/*
 * Drives the loops under test step by step on one thread: handlers run when settle polls, so a
 * test looks at the state after all ready work is done. The object builders set just the fields
 * the tests depend on, on top of the store fixtures.
 */
#include "vorn-orchestrator/testing/harness.hpp"

#include <algorithm>

#include "vorn-cluster/testing/store_fixtures.hpp"

namespace vorn::orchestrator::testutil {

LoopHarness::LoopHarness(std::size_t feed_capacity) : memory(feed_capacity) {}

void LoopHarness::settle() {
  for (;;) {
    // poll leaves the context stopped once it runs out of work, and a stopped context runs nothing
    // until restart. The rounds end when one of them runs no handler.
    io.restart();
    if (io.poll() == 0) return;
  }
}

void LoopHarness::advance(Clock::duration d) {
  clock->advance(d);
  settle();
}

void LoopHarness::stop() {
  token.cancel();
  settle();
}

std::vector<core::Task> LoopHarness::tasks() const {
  std::vector<core::Task> out;
  // The named view keeps the listed tasks alive during the loop; the result holds copies.
  const cluster::StoreView view = memory.store.view();
  for (const auto& task : view.tasks()) out.push_back(*task);
  return out;
}

std::vector<std::uint64_t> LoopHarness::live_slots(const core::Id& service_id) const {
  std::vector<std::uint64_t> out;
  for (const auto& task : tasks()) {
    if (task.service_id == service_id && task.desired_state != core::DesiredState::Remove) {
      out.push_back(task.slot);
    }
  }
  std::sort(out.begin(), out.end());
  return out;
}

core::Id id_n(std::uint64_t n) { return cluster::testutil::id_n(n); }

core::Service replicated_service(std::uint64_t n, std::string name, std::uint64_t replicas) {
  core::Service service = cluster::testutil::make_service(n, std::move(name));
  service.spec.mode = core::ServiceMode::replicated(replicas);
  service.spec.task.container.image = "busybox";
  return service;
}

core::Task service_task(const core::Service& service, std::uint64_t task_n, std::uint64_t slot,
                        core::TaskState state, core::DesiredState desired,
                        std::optional<core::Id> node) {
  core::Task task = cluster::testutil::make_task(task_n);
  task.service_id = service.id;
  task.spec = service.spec.task;
  task.slot = slot;
  task.status.state = state;
  task.desired_state = desired;
  task.node_id = std::move(node);
  return task;
}

}  // namespace vorn::orchestrator::testutil
