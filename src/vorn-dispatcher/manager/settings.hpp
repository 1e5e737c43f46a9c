// The dispatcher's settings, fixed for its life. The cluster bring-up passes the daemon's values
// (the defaults here); nothing reads them from a file.
#pragma once

#include <chrono>
#include <cstdint>

namespace vorn::dispatcher {

using namespace std::chrono_literals;

struct HeartbeatSettings {
  // The period handed to a session is `period` plus a uniform offset in [-jitter, +jitter), and
  // never less than 1 ms.
  std::chrono::nanoseconds period = 5s;
  std::chrono::nanoseconds jitter = 500ms;
  // A node down this long has its tasks orphaned.
  std::chrono::nanoseconds orphan_after = 86'400s;
  // A node's deadline is its period times this after it registers or heartbeats.
  std::uint32_t grace_multiplier = 3;
  // Deadlines set when this manager gains leadership use the period times both multipliers.
  std::uint32_t leader_change_multiplier = 2;
};

struct DispatcherSettings {
  // An incremental assignment message carries at most this many changes.
  std::uint64_t max_changes_per_message = 100;
  // UpdateTaskStatus wakes the status loop at once at this many queued statuses; the status
  // loop writes at most this many per batch.
  std::uint64_t status_force_at = 10'000;
  HeartbeatSettings heartbeat;
  // An assignment stream collects store changes this long before it sends an increment.
  std::chrono::nanoseconds assignment_batch_delay = 100ms;
  // The status loop's longest wait between batches.
  std::chrono::nanoseconds status_flush_interval = 100ms;
};

}  // namespace vorn::dispatcher
