// The jobs orchestrator: runs replicated and global jobs to completion. Runs start within the
// job's concurrency limit, failed runs are retried within the task template's restart budget, a
// new specification stops the old runs and starts the job over, and runs on nodes that can no
// longer host them are stopped. Completion and units that failed for good are only logged, once
// each. `jobs::plan` decides one job from one view; the tasks of a deleted job are the replicated
// orchestrator's to retire.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <compare>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "vorn-base/async/cancel.hpp"
#include "vorn-base/async/clock.hpp"
#include "vorn-base/log/log.hpp"
#include "vorn-base/text/time.hpp"
#include "vorn-cluster/store/cluster_store.hpp"
#include "vorn-orchestrator/frame.hpp"
#include "vorn-orchestrator/service_marks.hpp"
#include "vorn-orchestrator/task.hpp"

namespace vorn::orchestrator {

inline constexpr std::string_view kJobsTarget = "vorn_orchestrator::jobs";
extern const LoopTexts kJobsTexts;

namespace jobs {

// Where a job must run to completion once: a slot of a replicated job, or a node of a global job
// (slot 0).
using UnitKey = SlotKey;

// The units the job must have and how many runs may be alive at once.
struct Shape {
  std::vector<UnitKey> units;
  std::uint64_t max_concurrent = 0;
};

// Tasks of the view a plan reads (the view outlives the plan), held in their unit map's one array.
using RunRefs = std::span<const core::Task* const>;

// The tasks of one unit.
struct UnitView {
  RunRefs current;     // live runs of the current specification that are wanted
  RunRefs stale;       // live runs of an older specification that are wanted
  RunRefs stopping;    // live runs told to stop
  RunRefs ended_runs;  // ended runs of the current specification, oldest first
};
// Units by key, ascending. Flat: every unit's lists are ranges of one array of task pointers, so a
// plan over a large job allocates a few arrays, not a list per unit. Moves keep the ranges valid.
class UnitMap {
 public:
  using Entry = std::pair<UnitKey, UnitView>;

  UnitMap() = default;
  UnitMap(UnitMap&&) noexcept = default;
  UnitMap& operator=(UnitMap&&) noexcept = default;
  UnitMap(const UnitMap&) = delete;
  UnitMap& operator=(const UnitMap&) = delete;
  ~UnitMap() = default;

  std::vector<Entry>::const_iterator begin() const noexcept { return units_.begin(); }
  std::vector<Entry>::const_iterator end() const noexcept { return units_.end(); }
  std::size_t size() const noexcept { return units_.size(); }
  bool empty() const noexcept { return units_.empty(); }

 private:
  friend UnitMap bucketize(const TaskList& tasks, std::uint64_t spec_version,
                           const std::set<core::Id>& excluded);
  std::vector<const core::Task*> runs_;
  std::vector<Entry> units_;
};

enum class UnitPhase : std::uint8_t { Done = 0, Busy = 1, Retry = 2, Exhausted = 3, Start = 4 };
std::string_view to_string(UnitPhase phase);

// What the loop reports after the proposal.
struct Notes {
  std::optional<std::uint64_t> completed;  // the number of units, once every one is done
  std::vector<UnitKey> exhausted;          // units past their restart budget, in key order
  std::uint64_t spec_version = 0;
};

struct Decision {
  std::vector<core::StoreAction> actions;  // one transaction, 200 at most
  Notes notes;
};

// The stops a node pass makes, and the tasks it leaves out of the units.
struct NodePass {
  std::vector<core::StoreAction> stops;
  std::set<core::Id> excluded;
};

// The decision for one job at wall-clock time `now`; empty for anything but a job.
Decision plan(const cluster::StoreView& view, const core::Id& service_id, Timestamp now,
              const logging::Span& span = {});

// Replicated job: wanted live runs on a node that is gone, drained or down are stopped, and their
// slots count as empty.
NodePass plan_replicated(const cluster::StoreView& view, const core::Service& service,
                         const TaskList& tasks, Timestamp now, const logging::Span& span = {});
// Global job: runs on a node no longer eligible are stopped; runs on a node held (paused, or not
// known to be ready) are left alone; both leave the units.
NodePass plan_global(const cluster::StoreView& view, const core::Service& service,
                     const TaskList& tasks, Timestamp now, const logging::Span& span = {});
// The units' tasks, without the excluded ones.
UnitMap bucketize(const TaskList& tasks, std::uint64_t spec_version,
                  const std::set<core::Id>& excluded);
// The phase of a unit (null: no task at all) under the restart policy.
UnitPhase unit_phase(const UnitView* unit, const core::RestartPolicy& policy);
// Stops of old runs, then retries and first runs within the budget.
Decision plan_units(const core::Service& service, const Shape& shape, const UnitMap& units,
                    Timestamp now, const logging::Span& span = {});
// The create action of a new run of `unit`.
core::StoreAction start_unit(const core::Service& service, const UnitKey& unit,
                             std::string_view reason, Timestamp now,
                             const logging::Span& span = {});

}  // namespace jobs

class JobsOrchestrator final : public LoopBody {
 public:
  using Completion = std::pair<core::Id, std::uint64_t>;
  using Failure = std::tuple<core::Id, std::uint64_t, std::uint64_t, std::optional<core::Id>>;

  JobsOrchestrator(cluster::ClusterStore store, std::shared_ptr<Clock> clock,
                   Clock::duration reconcile_interval);

  static boost::asio::awaitable<void> run(JobsOrchestrator self, CancellationToken token);

  boost::asio::awaitable<void> observe(const core::StoreEvent& event);
  boost::asio::awaitable<void> full_pass() override;
  boost::asio::awaitable<void> on_event(const core::StoreEvent& event) override {
    return observe(event);
  }
  void on_lag() override { marks_.dirty.clear(); }
  // Plans and proposes one job, then logs what the latest plan noted.
  boost::asio::awaitable<void> reconcile(core::Id service_id);
  // The ids of every replicated or global job, from one fresh view.
  std::vector<core::Id> job_services() const;
  // Logs what is new in the notes: each exhausted unit and each completion once.
  void log_notes(const core::Id& service_id, const jobs::Notes& notes);

  const std::set<Completion>& reported_completions() const noexcept {
    return reported_completions_;
  }
  const std::set<Failure>& reported_failures() const noexcept { return reported_failures_; }
  const std::set<core::Id>& dirty() const noexcept { return marks_.dirty; }

 private:
  Clock::duration reconcile_interval_;
  cluster::ClusterStore store_;
  std::shared_ptr<Clock> clock_;
  logging::Span span_;
  std::set<Completion> reported_completions_;
  std::set<Failure> reported_failures_;
  ServiceMarks marks_;
};

}  // namespace vorn::orchestrator
