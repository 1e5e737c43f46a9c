#include "vorn-overlay/dns/forward_queue.hpp"

#include <algorithm>

#include "vorn-base/assert.hpp"

namespace vorn::overlay::dns {

ForwardQueue::Permit& ForwardQueue::Permit::operator=(Permit&& other) noexcept {
  if (this != &other) {
    reset();
    queue_ = std::move(other.queue_);
  }
  return *this;
}

void ForwardQueue::Permit::reset() noexcept {
  if (queue_) std::exchange(queue_, nullptr)->give_back();
}

std::shared_ptr<ForwardQueue> ForwardQueue::make(Limits limits) {
  limits.in_flight = std::max<std::size_t>(limits.in_flight, 1);
  return std::make_shared<ForwardQueue>(limits);
}

void ForwardQueue::give_back() noexcept {
  std::lock_guard lock(mutex_);
  VORN_ASSERT(in_flight_ > 0, "a forward permit was given back twice");
  --in_flight_;
}

ForwardQueue::Offered ForwardQueue::offer(const IpAddress& source, Item item) {
  std::lock_guard lock(mutex_);
  Offered offered;
  // A free place with nothing waiting: the query goes at once. A place just given back is handed
  // to the waiting ones by its giver's next call (on another thread, a moment later): a newcomer
  // in between waits behind them.
  if (in_flight_ < limits_.in_flight && waiting_ == 0) {
    ++in_flight_;
    offered.started = std::move(item);
    offered.permit = Permit(shared_from_this());
    return offered;
  }
  auto line = line_for(source);
  if (waiting_ >= limits_.waiting) {
    const auto largest = by_size_.empty() ? nullptr : by_size_.rbegin()->second;
    if (largest == nullptr || largest == &*line || largest->items.size() <= line->items.size()) {
      // This client holds as many as any other: the newcomer is the one beyond its part.
      offered.refused = std::move(item);
      if (line->items.empty()) {
        lines_.erase(source);
        turns_.erase(line);
      }
      return offered;
    }
    offered.refused = take(lines_.at(largest->source), End::newest);
  }
  push(line, std::move(item));
  return offered;
}

std::pair<ForwardQueue::Item, ForwardQueue::Permit> ForwardQueue::next() {
  std::lock_guard lock(mutex_);
  if (in_flight_ >= limits_.in_flight || waiting_ == 0) return {};
  ++in_flight_;
  return {take(turns_.begin(), End::oldest), Permit(shared_from_this())};
}

std::deque<ForwardQueue::Item> ForwardQueue::take_waiting() {
  std::lock_guard lock(mutex_);
  std::deque<Item> all;
  for (auto& line : turns_) {
    for (auto& item : line.items) all.push_back(std::move(item));
  }
  turns_.clear();
  lines_.clear();
  by_size_.clear();
  waiting_ = 0;
  return all;
}

std::size_t ForwardQueue::in_flight() const {
  std::lock_guard lock(mutex_);
  return in_flight_;
}

std::size_t ForwardQueue::waiting() const {
  std::lock_guard lock(mutex_);
  return waiting_;
}

// A new client's line joins the turns at the back: the lines already waiting go first.
ForwardQueue::Lines::iterator ForwardQueue::line_for(const IpAddress& source) {
  if (const auto found = lines_.find(source); found != lines_.end()) return found->second;
  const auto line = turns_.insert(turns_.end(), Line{source, {}});
  lines_.emplace(source, line);
  return line;
}

void ForwardQueue::push(Lines::iterator line, Item item) {
  if (!line->items.empty()) by_size_.erase({line->items.size(), &*line});
  line->items.push_back(std::move(item));
  by_size_.insert({line->items.size(), &*line});
  ++waiting_;
}

// Takes the newest query of `line` (the one that gives way when the waiting places are full) or
// its oldest (the next in turn, after which the line goes to the back of the turns).
ForwardQueue::Item ForwardQueue::take(Lines::iterator line, End end) {
  VORN_ASSERT(line != turns_.end() && !line->items.empty(),
              "a line without queries is in the turns");
  by_size_.erase({line->items.size(), &*line});
  Item item;
  if (end == End::newest) {
    item = std::move(line->items.back());
    line->items.pop_back();
  } else {
    item = std::move(line->items.front());
    line->items.pop_front();
  }
  --waiting_;
  if (line->items.empty()) {
    lines_.erase(line->source);
    turns_.erase(line);
  } else {
    by_size_.insert({line->items.size(), &*line});
    if (end == End::oldest) turns_.splice(turns_.end(), turns_, line);
  }
  return item;
}

}  // namespace vorn::overlay::dns
