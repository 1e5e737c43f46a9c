/*
 * Writes the calls an agent makes on its sink as lines of text, so that a test can compare a whole
 * run as one transcript. Calls that can fail go through record(), which turns one chosen call into
 * an error; the others append their line directly. The task calls change `driving` only after they
 * were recorded as successful, and task_ids() answers from it. Nothing here takes a lock, so calls
 * may interleave on one thread but must not run in parallel.
 */
#include "vorn-dispatcher/testing/recording_sink.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace vorn::dispatcher::testing {

namespace {

template <class Objects>
std::string object_ids(const Objects& objects) {
  TaskIdSet ids;
  for (const auto& object : objects) ids.insert(object.id);
  return id_list(ids);
}

// Keeps the given order and any repeats, so the transcript shows the list just as it was passed.
std::string network_ids(const std::vector<NetworkAssignment>& networks) {
  std::vector<std::string> ids;
  for (const auto& network : networks) ids.push_back(network.network.id.str());
  return fmt::format("[{}]", fmt::join(ids, ", "));
}

}  // namespace

std::string id_list(const TaskIdSet& ids) {
  std::vector<std::string> texts;
  for (const auto& id : ids) texts.push_back(id.str());
  return fmt::format("[{}]", fmt::join(texts, ", "));
}

void RecordingSink::fail_call(std::string operation, std::size_t occurrence) {
  failing_operation_ = std::move(operation);
  failing_occurrence_ = occurrence;
  // Counting restarts here, so the occurrence is relative to this call and starts at 1; earlier
  // calls of the operation do not count.
  seen_of_failing_ = 0;
}

WorkerResult<> RecordingSink::record(std::string_view operation, std::string line) {
  // The && counts calls of the chosen operation only. With occurrence 2, the first call counts 1
  // and succeeds, the second counts 2 and fails, and the third counts 3 and succeeds again.
  if (failing_operation_ && *failing_operation_ == operation &&
      ++seen_of_failing_ == failing_occurrence_) {
    lines_.push_back(fmt::format("{} -> failed", line));
    return tl::unexpected(WorkerError(std::string(kInjectedFailure)));
  }
  lines_.push_back(std::move(line));
  return {};
}

Awaitable<WorkerResult<DrivenTasks>> RecordingSink::init(TaskIdSet live) {
  if (auto recorded = record("init", fmt::format("init live={}", id_list(live))); !recorded) {
    co_return tl::unexpected(std::move(recorded.error()));
  }
  // Reached only when init succeeded; an injected failure leaves `driving` as it was.
  for (const auto& entry : init_answer) driving.insert(entry.first);
  co_return init_answer;
}

Awaitable<TaskIdSet> RecordingSink::task_ids() {
  lines_.push_back(fmt::format("task_ids -> {}", id_list(driving)));
  co_return driving;
}

Awaitable<void> RecordingSink::take_a_turn() {
  if (!tasks_take_a_turn) co_return;
  // Counts the calls between here and the decrement. Three calls started together reach 3, while
  // calls awaited one after another never pass 1.
  most_tasks_at_once = std::max(most_tasks_at_once, ++tasks_under_way_);
  // Posting to the call's own executor suspends it, which lets other calls start before this one
  // goes on.
  co_await boost::asio::post(co_await boost::asio::this_coro::executor, boost::asio::use_awaitable);
  --tasks_under_way_;
}

Awaitable<WorkerResult<>> RecordingSink::apply_task(core::Task task) {
  // The turn comes before the recording, so overlapping calls are listed in the order they resume.
  co_await take_a_turn();
  auto recorded = record("apply_task", fmt::format("apply_task {} desired={}", task.id.str(),
                                                   core::to_string(task.desired_state)));
  if (recorded) driving.insert(task.id);
  co_return recorded;
}

Awaitable<WorkerResult<>> RecordingSink::remove_task(core::Id id) {
  co_await take_a_turn();
  auto recorded = record("remove_task", fmt::format("remove_task {}", id.str()));
  // After an injected failure the task stays in `driving`, so the next task_ids() still lists it.
  if (recorded) driving.erase(id);
  co_return recorded;
}

Awaitable<WorkerResult<>> RecordingSink::apply_network(NetworkAssignment network) {
  co_return record("apply_network",
                   fmt::format("apply_network {} endpoints={}", network.network.id.str(),
                               network.endpoints.size()));
}

Awaitable<WorkerResult<>> RecordingSink::remove_network(core::Id id) {
  co_return record("remove_network", fmt::format("remove_network {}", id.str()));
}

Awaitable<void> RecordingSink::networks_synced(std::vector<NetworkAssignment> networks) {
  lines_.push_back(fmt::format("networks_synced {}", network_ids(networks)));
  co_return;
}

void RecordingSink::put_config(core::Config config) {
  lines_.push_back(fmt::format("put_config {}", config.id.str()));
}

void RecordingSink::remove_config(const core::Id& id) {
  lines_.push_back(fmt::format("remove_config {}", id.str()));
}

void RecordingSink::put_secret(core::Secret secret) {
  lines_.push_back(fmt::format("put_secret {}", secret.id.str()));
}

void RecordingSink::remove_secret(const core::Id& id) {
  lines_.push_back(fmt::format("remove_secret {}", id.str()));
}

void RecordingSink::reset_configs(std::vector<core::Config> configs) {
  lines_.push_back(fmt::format("reset_configs {}", object_ids(configs)));
}

void RecordingSink::reset_secrets(std::vector<core::Secret> secrets) {
  lines_.push_back(fmt::format("reset_secrets {}", object_ids(secrets)));
}

// Every line ends in a newline, the last one too; with no calls recorded the result is empty.
std::string RecordingSink::transcript() const {
  std::string out;
  for (const auto& line : lines_) {
    out += line;
    out += '\n';
  }
  return out;
}

}  // namespace vorn::dispatcher::testing
