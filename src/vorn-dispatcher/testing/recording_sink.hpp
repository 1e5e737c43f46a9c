// An assignment sink for tests: writes one transcript line per call and lets one chosen call
// fail, so a test shows every call the applier made, in order.
//
//   RecordingSink sink;
//   sink.fail_call("apply_task", 2);   // the second apply_task fails
//   co_await applier.apply_snapshot(sink, changes);
//   EXPECT_EQ(sink.transcript(), "...");
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vorn-dispatcher/agent/sink.hpp"

namespace vorn::dispatcher::testing {

inline constexpr std::string_view kInjectedFailure = "injected sink failure";

class RecordingSink final : public AssignmentSink {
 public:
  // The `occurrence`-th call (from 1) of `operation` fails with kInjectedFailure. Only the
  // operations that can fail may be chosen.
  void fail_call(std::string operation, std::size_t occurrence = 1);

  // What init answers (the tasks the worker drives after its rebuild); its keys join `driving`.
  DrivenTasks init_answer;
  // The task ids the worker drives: task_ids answers them; apply_task adds, remove_task removes.
  TaskIdSet driving;
  // apply_task and remove_task give way once before they answer, as a worker that writes the
  // task's record or takes it down does; the most calls under way at once are counted.
  bool tasks_take_a_turn = false;
  std::size_t most_tasks_at_once = 0;

  Awaitable<WorkerResult<DrivenTasks>> init(TaskIdSet live) override;
  Awaitable<TaskIdSet> task_ids() override;
  Awaitable<WorkerResult<>> apply_task(core::Task task) override;
  Awaitable<WorkerResult<>> remove_task(core::Id id) override;
  Awaitable<WorkerResult<>> apply_network(NetworkAssignment network) override;
  Awaitable<WorkerResult<>> remove_network(core::Id id) override;
  Awaitable<void> networks_synced(std::vector<NetworkAssignment> networks) override;

  void put_config(core::Config config) override;
  void remove_config(const core::Id& id) override;
  void put_secret(core::Secret secret) override;
  void remove_secret(const core::Id& id) override;
  void reset_configs(std::vector<core::Config> configs) override;
  void reset_secrets(std::vector<core::Secret> secrets) override;

  // Adds a line of the test's own (a log event, a step) between the calls.
  void note(std::string line) { lines_.push_back(std::move(line)); }
  const std::vector<std::string>& lines() const { return lines_; }
  // Every line followed by a newline.
  std::string transcript() const;
  void clear() { lines_.clear(); }

 private:
  // Records the line; answers the injected failure when this call is the chosen one.
  WorkerResult<> record(std::string_view operation, std::string line);

  // Gives way once when tasks take a turn, counting the calls under way meanwhile.
  Awaitable<void> take_a_turn();

  std::vector<std::string> lines_;
  std::size_t tasks_under_way_ = 0;
  std::optional<std::string> failing_operation_;
  std::size_t failing_occurrence_ = 0;
  std::size_t seen_of_failing_ = 0;
};

// "[a, b]" of the ids' texts.
std::string id_list(const TaskIdSet& ids);

}  // namespace vorn::dispatcher::testing
