// The gate between what writes image content (pulls, tags, local builds) and the image prune's
// content collection: writers hold it shared for as long as they may write a file that no record
// reaches yet; the collection holds it alone, never waiting for it, while it audits and deletes,
// and a writer that arrives meanwhile waits until the collection ends.
#pragma once

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <optional>

#include "vorn-base/async/async_mutex.hpp"

namespace vorn::image {

class ContentGate {
 public:
  // One writer's share; released when destroyed.
  class Share {
   public:
    Share() = default;
    Share(Share&&) noexcept = default;
    Share& operator=(Share&&) = delete;
    ~Share();

   private:
    friend class ContentGate;
    explicit Share(std::shared_ptr<std::atomic<std::uint64_t>> count) : count_(std::move(count)) {}
    std::shared_ptr<std::atomic<std::uint64_t>> count_;
  };

  // Waits while the collection holds the gate. A cancelled wait throws and holds nothing.
  boost::asio::awaitable<Share> share();
  // The gate alone when no writer holds a share; none otherwise. Never waits.
  std::optional<AsyncMutex::Guard> try_exclusive();
  // The shares held now.
  std::uint64_t shares() const noexcept { return count_->load(); }

 private:
  // Held by the collection; a writer passes through it to take its share, so no share is taken
  // while the collection holds it.
  AsyncMutex entry_;
  std::shared_ptr<std::atomic<std::uint64_t>> count_ =
      std::make_shared<std::atomic<std::uint64_t>>(0);
};

}  // namespace vorn::image
