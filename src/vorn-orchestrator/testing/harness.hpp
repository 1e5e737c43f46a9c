// The orchestration loops' test bench: one thread, a manual clock, an in-memory store whose
// writes apply at once, and a capture of every log event.
#pragma once

#include <boost/asio/io_context.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "vorn-base/async/cancel.hpp"
#include "vorn-base/async/clock.hpp"
#include "vorn-base/async/task_group.hpp"
#include "vorn-base/log/log_capture.hpp"
#include "vorn-cluster/testing/memory_store.hpp"
#include "vorn-cluster/testing/store_fixtures.hpp"
#include "vorn-core/service.hpp"
#include "vorn-core/task.hpp"

namespace vorn::orchestrator::testutil {

class LoopHarness {
 public:
  explicit LoopHarness(std::size_t feed_capacity = cluster::kEventFeedCapacity);

  // Runs everything ready on the thread until nothing is left to run.
  void settle();
  // Moves the clock forward, then settles.
  void advance(Clock::duration d);

  template <typename T>
  JoinHandle<T> spawn(boost::asio::awaitable<T> task) {
    return vorn::spawn(io.get_executor(), std::move(task));
  }
  // Cancels the token and settles.
  void stop();

  // Writes as another writer of the store does.
  std::uint64_t write(std::vector<core::StoreAction> actions) {
    return memory.write(std::move(actions));
  }
  std::vector<core::Task> tasks() const;
  // Tasks of the service whose desired state is not `remove`, by slot.
  std::vector<std::uint64_t> live_slots(const core::Id& service_id) const;

  std::size_t count(const logging::EventMatch& match) const { return capture.count(match); }

  boost::asio::io_context io;
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  cluster::testutil::MemoryStore memory;
  logging::ScopedCapture capture;
  CancellationToken token;
};

// Objects for the loops' tests. Ids are "000…0n".
core::Id id_n(std::uint64_t n);
core::Service replicated_service(std::uint64_t n, std::string name, std::uint64_t replicas);
core::Task service_task(const core::Service& service, std::uint64_t task_n, std::uint64_t slot,
                        core::TaskState state = core::TaskState::Running,
                        core::DesiredState desired = core::DesiredState::Running,
                        std::optional<core::Id> node = std::nullopt);

using cluster::testutil::create;
using cluster::testutil::update;

}  // namespace vorn::orchestrator::testutil
