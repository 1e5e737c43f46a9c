// A StatusReporter for tests: keeps every reported status with the record's status on disk at
// the moment of the report, and lets a test wait for a number of reports.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <vector>

#include "vorn-agent/worker/task_db.hpp"
#include "vorn-agent/worker/task_manager.hpp"

namespace vorn::agent::testing {

class RecordingReporter final : public StatusReporter {
 public:
  struct Report {
    core::Id task_id;
    core::TaskStatus status;
    std::optional<core::TaskStatus> on_disk;
  };

  explicit RecordingReporter(std::optional<TaskDb> db = std::nullopt) : db_(std::move(db)) {}

  boost::asio::awaitable<void> report(core::Id task_id, core::TaskStatus status) override {
    std::optional<core::TaskStatus> on_disk;
    if (db_) {
      if (auto record = db_->get_blocking(task_id)) on_disk = record->status;
    }
    {
      std::lock_guard lock(mutex_);
      reports_.push_back(Report{std::move(task_id), std::move(status), std::move(on_disk)});
    }
    changed_.notify_all();
    co_return;
  }

  std::vector<Report> reports() const {
    std::lock_guard lock(mutex_);
    return reports_;
  }
  // Waits (the bound only ends a hung test) until `count` reports arrived; answers whether they
  // did.
  bool wait_for(std::size_t count) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(60),
                             [&] { return reports_.size() >= count; });
  }

 private:
  std::optional<TaskDb> db_;
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<Report> reports_;
};

}  // namespace vorn::agent::testing
