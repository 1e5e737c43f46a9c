// Handing memory the process freed back to the system.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

namespace vorn {

// Returns the free pages the allocator keeps to the system. glibc's allocator keeps what was
// freed inside its arenas (a process that once held a million records stays that large after
// dropping them); call this after freeing much at once. Elsewhere (FreeBSD's allocator gives
// pages back by itself) it does nothing.
void give_back_free_memory() noexcept;

// Adds `action` to what give_back_free_memory does after the allocator's part (a file mapping's
// resident pages the process can read again, say); it runs until the answered handle is
// destroyed, which waits for a run in progress. `action` must not throw.
[[nodiscard]] std::shared_ptr<void> add_give_back(std::function<void()> action);

// On glibc, keeps blocks of 128 KiB and more in mappings of their own, returned when freed. glibc
// starts at that size but raises it each time such a block is freed (up to 32 MiB), after which
// large short-lived buffers (encoded writes, snapshots, long answers) come from the arenas and
// leave them spread out and unable to shrink. Called once, before the process starts threads.
void keep_large_blocks_mapped() noexcept;

// On glibc, makes the process's threads share at most kAllocatorArenas allocator arenas. glibc
// gives each new thread an arena of its own up to eight per CPU; a burst of work that runs a
// hundred threads (the blocking pool at 500 container starts) leaves a hundred arenas, each
// holding the free memory its thread left scattered between live blocks, which no give-back can
// return. The threads' own caches keep the small allocations off the arenas' locks. Called once,
// before the process starts threads.
inline constexpr int kAllocatorArenas = 4;
void share_allocator_arenas() noexcept;

// Gives memory back after a burst of work: `note` counts the bytes of work done (records written
// or removed), and once at least `threshold` were noted, `give_back` runs on `executor` when no
// note came for `quiet`; work that does not pause gets one every `quiet` × 5 meanwhile, and the
// last once it pauses. Thread-safe; its destruction cancels what is pending.
class FreedMemory {
 public:
  struct Settings {
    std::uint64_t threshold = 8 * 1024 * 1024;
    std::chrono::milliseconds quiet{2000};
  };
  FreedMemory(boost::asio::any_io_executor executor, Settings settings,
              std::function<void()> give_back = give_back_free_memory);
  ~FreedMemory();
  FreedMemory(const FreedMemory&) = delete;
  FreedMemory& operator=(const FreedMemory&) = delete;

  void note(std::uint64_t bytes);
  // A call that counts as a whole burst (a give-back follows once things are quiet), for a
  // holder that may outlive this object: it does nothing then.
  std::function<void()> asker() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace vorn
