#include "vorn-image/content_gate.hpp"

namespace vorn::image {

ContentGate::Share::~Share() {
  if (count_) count_->fetch_sub(1);
}

boost::asio::awaitable<ContentGate::Share> ContentGate::share() {
  AsyncMutex::Guard passing = co_await entry_.lock();
  count_->fetch_add(1);
  co_return Share(count_);
}

std::optional<AsyncMutex::Guard> ContentGate::try_exclusive() {
  std::optional<AsyncMutex::Guard> held = entry_.try_lock();
  if (!held) return std::nullopt;
  // Shares are only taken through the entry, which is held now: the count can only fall.
  if (count_->load() != 0) return std::nullopt;
  return held;
}

}  // namespace vorn::image
