// A TaskController for tests: each operation answers from a script (succeed, fail with an error,
// or park until released), and every call is recorded in order.
#pragma once

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "vorn-agent/worker/task_controller.hpp"
#include "vorn-base/async/notify.hpp"

namespace vorn::agent::testing {

// Every scripted coroutine funnels into answer(), which logs the call, takes that operation's next
// Answer, parks if told to, then throws or returns. Operations with no answer left succeed at once
// with a default ExitOutcome, so a test scripts only the calls it cares about. update() bypasses
// the script and is only logged, and the status getters return the public fields as the test set
// them. Only the Log is locked: set the script and those fields while no operation can be running
// on another thread.
class ScriptedController final : public TaskController {
 public:
  struct Answer {
    std::optional<ControllerError> error = std::nullopt;  // thrown when set
    bool park = false;                                    // waits for release() first
    ExitOutcome exit = ExitOutcome{};                     // wait's outcome
  };

  // The shared record of what the controller was asked (outlives the controller); read from
  // the test's thread while the manager's thread writes it.
  class Log {
   public:
    std::vector<std::string> calls() const {
      std::lock_guard lock(mutex_);
      return calls_;
    }
    std::vector<core::Task> updates() const {
      std::lock_guard lock(mutex_);
      return updates_;
    }
    // Counts calls that have ever parked; neither release() nor clear() lowers it, so compare
    // against an earlier value when parking more than once.
    int parked() const { return parked_.load(); }
    // Empties the call names only: updates() and parked() keep what they had.
    void clear() {
      std::lock_guard lock(mutex_);
      calls_.clear();
    }
    void call(std::string operation) {
      std::lock_guard lock(mutex_);
      calls_.push_back(std::move(operation));
    }
    // Both lists change under one lock, so a reader that sees the "update" call also finds its
    // task in updates().
    void update(core::Task task) {
      std::lock_guard lock(mutex_);
      calls_.push_back("update");
      updates_.push_back(std::move(task));
    }
    void park() { ++parked_; }

   private:
    mutable std::mutex mutex_;
    std::vector<std::string> calls_;
    std::vector<core::Task> updates_;
    std::atomic<int> parked_{0};
  };

  explicit ScriptedController(std::shared_ptr<Log> log = std::make_shared<Log>())
      : log_(std::move(log)) {}

  // Answers queue per operation and are used once each, in order. With a parked answer and then an
  // error scripted for "wait", the first wait parks, the second throws and a third returns the
  // default outcome.
  void script(const std::string& operation, Answer answer) {
    answers_[operation].push_back(std::move(answer));
  }
  void release() { release_.notify_one(); }
  const std::shared_ptr<Log>& log() const { return log_; }

  std::optional<core::ContainerStatus> container = std::nullopt;
  std::vector<core::PortConfig> ports;
  std::optional<std::string> note;
  std::optional<ExitOutcome> recorded_exit;

  boost::asio::awaitable<void> prepare() override { co_await answer("prepare"); }
  boost::asio::awaitable<void> start() override { co_await answer("start"); }
  boost::asio::awaitable<ExitOutcome> wait() override { co_return co_await answer("wait"); }
  boost::asio::awaitable<void> shutdown() override { co_await answer("shutdown"); }
  boost::asio::awaitable<void> remove() override { co_await answer("remove"); }
  boost::asio::awaitable<void> teardown() override { co_await answer("teardown"); }
  void update(core::Task task) override { log_->update(std::move(task)); }
  std::optional<core::ContainerStatus> container_status() const override { return container; }
  std::vector<core::PortConfig> port_status() const override { return ports; }
  std::optional<std::string> limits_note() const override { return note; }
  std::optional<ExitOutcome> exit_outcome() const override { return recorded_exit; }

 private:
  boost::asio::awaitable<ExitOutcome> answer(const std::string& operation) {
    log_->call(operation);
    Answer next;
    // The answer is taken off the queue before any parking, so another call of the same operation
    // during the park gets the following answer.
    if (auto& queue = answers_[operation]; !queue.empty()) {
      next = std::move(queue.front());
      queue.pop_front();
    }
    if (next.park) {
      // Counted before the wait begins, so a test can poll parked() to learn that the operation
      // got this far.
      log_->park();
      co_await release_.notified();
    }
    // Checked after the park, so an answer with both set holds the operation first and fails it on
    // release.
    if (next.error) throw *next.error;
    co_return next.exit;
  }

  std::shared_ptr<Log> log_;
  std::map<std::string, std::deque<Answer>> answers_;
  Notify release_;
};

}  // namespace vorn::agent::testing
