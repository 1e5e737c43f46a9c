// Durable writes of log rows in a fixed order, with the batches that are ready joined into one
// transaction.
//
// A caller takes a place in the order first (cheap, on the caller's thread), prepares its rows
// elsewhere (encoding and sealing on the blocking pool, beside a running write) and then submits
// them. Whichever thread submits while nobody is writing writes every batch that is ready in
// order from the next place on, in one transaction, signals their notifications in order and
// goes on while more are ready: the batches that came in during a write follow it at once,
// without a hand-over to another thread. A batch never goes to disk before the batches placed
// before it, so the stored log has no hole and notifications come in place order.
//
// A failure (a failed write, or a place given up without its rows) fails every place taken so
// far that is not yet written: their notifications are dropped unsignalled and their submits
// throw. Places taken after the failure are written as usual.
#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "vorn-base/error.hpp"
#include "vorn-cluster/node/dek.hpp"

namespace vorn::cluster {

class OrderedWrites {
 public:
  using Rows = std::vector<std::pair<std::uint64_t, Bytes>>;
  using Flushed = std::function<void()>;
  // Told why a batch will never be written: the failed write's own error, for every batch of
  // that write and every batch queued behind it.
  using Failed = std::function<void(const std::exception_ptr&)>;
  // Writes the rows in one durable transaction; throws on failure.
  using Write = std::function<void(const Rows&)>;

  // Thrown by the submit of a place failed by an earlier failure.
  class EarlierFailed : public Error {
   public:
    EarlierFailed() : Error("an earlier log append failed; these entries were not written") {}
  };

  // A place in the order. Given up (failing the places after it) when destroyed unsubmitted.
  class Place {
   public:
    Place() = default;
    Place(Place&& o) noexcept : owner_(std::exchange(o.owner_, nullptr)), number_(o.number_) {}
    Place& operator=(Place&& o) noexcept {
      if (this != &o) {
        give_up();
        owner_ = std::exchange(o.owner_, nullptr);
        number_ = o.number_;
      }
      return *this;
    }
    Place(const Place&) = delete;
    Place& operator=(const Place&) = delete;
    ~Place() { give_up(); }

    std::uint64_t number() const noexcept { return number_; }

   private:
    friend class OrderedWrites;
    Place(std::shared_ptr<OrderedWrites> owner, std::uint64_t number)
        : owner_(std::move(owner)), number_(number) {}
    void give_up() noexcept;

    std::shared_ptr<OrderedWrites> owner_;
    std::uint64_t number_ = 0;
  };

  static std::shared_ptr<OrderedWrites> create() {
    return std::shared_ptr<OrderedWrites>(new OrderedWrites());
  }

  // The next place in the order.
  static Place take(const std::shared_ptr<OrderedWrites>& self);

  // Hands over the rows of `place` (see the header comment). Blocks while this thread writes.
  // Throws the write's error when a write by this thread failed, and EarlierFailed when the
  // place was failed by an earlier failure.
  void submit(Place place, Rows rows, Flushed flushed, const Write& write, Failed failed = {});

 private:
  struct Batch {
    Rows rows;
    Flushed flushed;
    Failed failed;
  };

  OrderedWrites() = default;
  // Fails every place taken so far that is not yet written. Returns the batches dropped, to be
  // destroyed outside the lock (dropping a notification may run code).
  std::vector<Batch> fail_all_locked();

  std::mutex mu_;
  std::uint64_t next_place_ = 0;    // the next place handed out
  std::uint64_t next_write_ = 0;    // the place the next write starts at
  std::uint64_t failed_below_ = 0;  // places below this and not yet written have failed
  bool writing_ = false;
  std::map<std::uint64_t, Batch> ready_;
};

}  // namespace vorn::cluster
