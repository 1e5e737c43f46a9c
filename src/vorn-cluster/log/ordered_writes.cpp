#include "vorn-cluster/log/ordered_writes.hpp"

#include <algorithm>
#include <exception>

namespace vorn::cluster {

OrderedWrites::Place OrderedWrites::take(const std::shared_ptr<OrderedWrites>& self) {
  std::lock_guard lk(self->mu_);
  return Place(self, self->next_place_++);
}

void OrderedWrites::Place::give_up() noexcept {
  if (!owner_) return;
  auto owner = std::exchange(owner_, nullptr);
  std::vector<Batch> dropped;
  {
    std::lock_guard lk(owner->mu_);
    if (number_ >= owner->failed_below_) dropped = owner->fail_all_locked();
  }
}

std::vector<OrderedWrites::Batch> OrderedWrites::fail_all_locked() {
  failed_below_ = next_place_;
  next_write_ = std::max(next_write_, failed_below_);
  std::vector<Batch> dropped;
  for (auto it = ready_.begin(); it != ready_.end() && it->first < failed_below_;) {
    dropped.push_back(std::move(it->second));
    it = ready_.erase(it);
  }
  return dropped;
}

void OrderedWrites::submit(Place place, Rows rows, Flushed flushed, const Write& write,
                           Failed failed) {
  const std::uint64_t number = place.number_;
  place.owner_.reset();  // handed over: no longer given up on destruction
  std::unique_lock lk(mu_);
  if (number < failed_below_) {
    lk.unlock();
    throw EarlierFailed();
  }
  ready_.emplace(number, Batch{std::move(rows), std::move(flushed), std::move(failed)});
  if (writing_) return;  // the thread writing now takes it along
  writing_ = true;
  for (;;) {
    std::vector<Batch> batches;
    for (auto it = ready_.begin(); it != ready_.end() && it->first == next_write_;) {
      batches.push_back(std::move(it->second));
      it = ready_.erase(it);
      ++next_write_;
    }
    if (batches.empty()) {
      writing_ = false;
      return;
    }
    lk.unlock();
    try {
      if (batches.size() == 1) {
        write(batches.front().rows);
      } else {
        Rows joined;
        std::size_t n = 0;
        for (const auto& b : batches) n += b.rows.size();
        joined.reserve(n);
        for (auto& b : batches) {
          for (auto& row : b.rows) joined.push_back(std::move(row));
        }
        write(joined);
      }
    } catch (...) {
      const std::exception_ptr error = std::current_exception();
      std::vector<Batch> dropped;
      {
        std::lock_guard relock(mu_);
        dropped = fail_all_locked();
        writing_ = false;
      }
      // Every batch of this write, and every one queued behind it, learns the write's own error
      // (an append whose rows another thread wrote has already returned).
      for (auto* list : {&batches, &dropped}) {
        for (auto& b : *list) {
          if (!b.failed) continue;
          try {
            b.failed(error);
          } catch (...) {
            // A notification that cannot take the error leaves it unsignalled.
          }
        }
      }
      batches.clear();  // their flush notifications go unsignalled
      std::rethrow_exception(error);
    }
    // Durable: signalled in place order, before the next write can start. A notification that
    // throws fails what waits behind it, so that nothing is left without a writer.
    std::exception_ptr thrown;
    for (auto& b : batches) {
      try {
        if (b.flushed) b.flushed();
      } catch (...) {
        if (!thrown) thrown = std::current_exception();
      }
    }
    batches.clear();
    lk.lock();
    if (thrown) {
      std::vector<Batch> dropped = fail_all_locked();
      writing_ = false;
      lk.unlock();
      std::rethrow_exception(thrown);
    }
  }
}

}  // namespace vorn::cluster
