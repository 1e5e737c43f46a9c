/*
 * Keeps a reader count, a waiting-writer count and a writer flag under one internal mutex, with a
 * condition variable for each side. Acquiring waits until its predicate holds, and releasing
 * updates the state and picks the side to wake. The mutex is held only for this bookkeeping, not
 * while a caller is inside the lock.
 */
#include "vorn-cluster/store/rwlock.hpp"

namespace vorn::cluster {

void WriterPreferringRwLock::lock() {
  std::unique_lock guard(mutex_);
  // Counted before the wait, so lock_shared and try_lock_shared turn new readers away from here
  // on.
  ++waiting_writers_;
  writers_cv_.wait(guard, [&] { return !writer_active_ && active_readers_ == 0; });
  --waiting_writers_;
  writer_active_ = true;
}

bool WriterPreferringRwLock::try_lock() {
  std::lock_guard guard(mutex_);
  if (writer_active_ || active_readers_ > 0) return false;
  writer_active_ = true;
  return true;
}

void WriterPreferringRwLock::unlock() {
  bool writers_waiting;
  {
    std::lock_guard guard(mutex_);
    writer_active_ = false;
    writers_waiting = waiting_writers_ > 0;
  }
  // Another writer goes first; readers are woken only when no writer waits (they would find the
  // door closed anyway).
  if (writers_waiting) {
    writers_cv_.notify_one();
  } else {
    readers_cv_.notify_all();
  }
}

void WriterPreferringRwLock::lock_shared() {
  std::unique_lock guard(mutex_);
  readers_cv_.wait(guard, [&] { return !writer_active_ && waiting_writers_ == 0; });
  ++active_readers_;
}

bool WriterPreferringRwLock::try_lock_shared() {
  std::lock_guard guard(mutex_);
  if (writer_active_ || waiting_writers_ > 0) return false;
  ++active_readers_;
  return true;
}

void WriterPreferringRwLock::unlock_shared() {
  bool wake_writer;
  {
    std::lock_guard guard(mutex_);
    --active_readers_;
    // Only the last reader out wakes a writer: going from 2 readers to 1 leaves the writer's
    // predicate false.
    wake_writer = active_readers_ == 0 && waiting_writers_ > 0;
  }
  if (wake_writer) writers_cv_.notify_one();
}

std::size_t WriterPreferringRwLock::waiting_writers() const {
  std::lock_guard guard(mutex_);
  return waiting_writers_;
}

std::size_t WriterPreferringRwLock::active_readers() const {
  std::lock_guard guard(mutex_);
  return active_readers_;
}

}  // namespace vorn::cluster
