#include "vorn-base/memory.hpp"

#include <boost/asio/steady_timer.hpp>
#include <map>
#include <mutex>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace vorn {

namespace {

struct GiveBacks {
  std::mutex mutex;
  std::uint64_t next = 0;
  std::map<std::uint64_t, std::function<void()>> actions;
};

GiveBacks& give_backs() {
  static GiveBacks* all = new GiveBacks;  // outlives every handle, whatever the exit order
  return *all;
}

}  // namespace

void give_back_free_memory() noexcept {
#if defined(__GLIBC__)
  ::malloc_trim(0);
#endif
  GiveBacks& all = give_backs();
  const std::lock_guard lock(all.mutex);
  for (const auto& [id, action] : all.actions) action();
}

std::shared_ptr<void> add_give_back(std::function<void()> action) {
  GiveBacks& all = give_backs();
  std::uint64_t id = 0;
  {
    const std::lock_guard lock(all.mutex);
    id = all.next++;
    all.actions.emplace(id, std::move(action));
  }
  return std::shared_ptr<void>(nullptr, [id](void*) {
    GiveBacks& all = give_backs();
    const std::lock_guard lock(all.mutex);
    all.actions.erase(id);
  });
}

void keep_large_blocks_mapped() noexcept {
#if defined(__GLIBC__)
  ::mallopt(M_MMAP_THRESHOLD, 128 * 1024);
#endif
}

void share_allocator_arenas() noexcept {
#if defined(__GLIBC__)
  ::mallopt(M_ARENA_MAX, kAllocatorArenas);
#endif
}

struct FreedMemory::State : std::enable_shared_from_this<State> {
  using Clock = std::chrono::steady_clock;

  State(boost::asio::any_io_executor executor, Settings s, std::function<void()> action)
      : settings(s), give_back(std::move(action)), timer(std::move(executor)) {}

  void note(std::uint64_t bytes) {
    std::lock_guard lock(mutex);
    if (stopped) return;
    noted += bytes;
    last_note = Clock::now();
    if (noted < settings.threshold || armed) return;
    armed = true;
    first_due = last_note;
    arm(last_note + settings.quiet);
  }

  // Under the lock.
  void arm(Clock::time_point at) {
    timer.expires_at(at);
    timer.async_wait([weak = weak_from_this()](const boost::system::error_code& ec) {
      if (ec) return;
      if (auto self = weak.lock()) self->fire();
    });
  }

  void fire() {
    {
      std::lock_guard lock(mutex);
      if (stopped || !armed) return;
      const auto now = Clock::now();
      const auto quiet_since = last_note + settings.quiet;
      const auto latest = first_due + settings.quiet * 5;
      if (now < quiet_since && now < latest) {
        arm(std::min(quiet_since, latest));
        return;
      }
      if (now < quiet_since) {
        // Work that has not paused yet: give back now, and again once it pauses, for what its
        // rest frees.
        first_due = now;
        arm(quiet_since);
      } else {
        armed = false;
        noted = 0;
      }
    }
    give_back();
  }

  Settings settings;
  std::function<void()> give_back;
  std::mutex mutex;
  boost::asio::steady_timer timer;
  std::uint64_t noted = 0;
  Clock::time_point last_note{};  // of the latest note
  Clock::time_point first_due{};  // when this give-back's wait began
  bool armed = false;
  bool stopped = false;
};

FreedMemory::FreedMemory(boost::asio::any_io_executor executor, Settings settings,
                         std::function<void()> give_back)
    : state_(std::make_shared<State>(std::move(executor), settings, std::move(give_back))) {}

FreedMemory::~FreedMemory() {
  std::lock_guard lock(state_->mutex);
  state_->stopped = true;
  state_->timer.cancel();
}

void FreedMemory::note(std::uint64_t bytes) { state_->note(bytes); }

std::function<void()> FreedMemory::asker() const {
  return [weak = std::weak_ptr<State>(state_)] {
    if (auto state = weak.lock()) state->note(state->settings.threshold);
  };
}

}  // namespace vorn
