// Permits: a counting semaphore that never waits. A caller either takes a permit at once or is
// told that none is free, so a bounded pool of work answers "busy" instead of queueing.
//
//   auto permit = permits.try_acquire();
//   if (!permit) return answer_busy();
//   spawn(work(std::move(*permit)));  // given back when the work drops it
//
// Any thread may take and give back permits; a permit keeps the pool's state alive, so it may
// outlive the Permits object.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>

namespace vorn {

namespace detail {
struct PermitsState;
}

class Permits {
 public:
  // One permit taken from a pool; given back when destroyed or reset. Move-only.
  class Permit {
   public:
    Permit() = default;
    Permit(Permit&& other) noexcept = default;
    Permit& operator=(Permit&& other) noexcept;
    Permit(const Permit&) = delete;
    Permit& operator=(const Permit&) = delete;
    ~Permit() { reset(); }

    void reset() noexcept;
    explicit operator bool() const noexcept { return state_ != nullptr; }

   private:
    friend class Permits;
    explicit Permit(std::shared_ptr<detail::PermitsState> state) noexcept
        : state_(std::move(state)) {}
    std::shared_ptr<detail::PermitsState> state_;
  };

  explicit Permits(std::size_t count);

  // A permit when one is free; none otherwise. Never waits.
  std::optional<Permit> try_acquire();

  // The number of free permits now (a snapshot) and the pool's size.
  std::size_t available() const noexcept;
  std::size_t capacity() const noexcept;

 private:
  std::shared_ptr<detail::PermitsState> state_;
};

}  // namespace vorn
