// A reader-writer lock that prefers writers.
//
// glibc's std::shared_mutex lets new readers in while a writer waits, so a steady stream of
// readers can hold a writer off for good. Here a waiting writer closes the door: readers that
// arrive after it wait until it has had its turn. Readers already inside finish first.
//
// A consequence: a thread that already holds a read lock must not take another one. If a writer
// arrived in between, the second read waits for the writer, which waits for the first read.
//
// Meets the standard SharedMutex requirements, so std::unique_lock and std::shared_lock work.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <mutex>

namespace vorn::cluster {

class WriterPreferringRwLock {
 public:
  WriterPreferringRwLock() = default;
  WriterPreferringRwLock(const WriterPreferringRwLock&) = delete;
  WriterPreferringRwLock& operator=(const WriterPreferringRwLock&) = delete;

  void lock();
  bool try_lock();
  void unlock();

  void lock_shared();
  bool try_lock_shared();
  void unlock_shared();

  // Observations for tests and diagnostics (a snapshot, stale at once).
  std::size_t waiting_writers() const;
  std::size_t active_readers() const;

 private:
  mutable std::mutex mutex_;
  std::condition_variable readers_cv_;
  std::condition_variable writers_cv_;
  std::size_t active_readers_ = 0;
  std::size_t waiting_writers_ = 0;
  bool writer_active_ = false;
};

}  // namespace vorn::cluster
