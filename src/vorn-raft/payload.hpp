// The payload form of the consensus library that the embedding code runs: a normal entry carries
// the application's data already encoded, and the state machine answers with a value of the
// embedding code's own type, which the library passes on unread. The bytes are made once, when
// the entry is proposed; the byte caps, the log append, every replication message and the apply
// use those bytes, and only the state machine reads them. The embedding code compiles the engine
// and the driver for its instance once, in a file of its own.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <typeinfo>
#include <utility>
#include <vector>

namespace vorn::raft {

// Immutable bytes, shared by every copy: the log, each follower's messages and the apply batch
// hold one buffer. Copies may cross threads.
//
// The node that made the bytes may keep the value they encode beside them, so that its own apply
// need not decode what it has just encoded. That value is local to the process: it is never
// written to the log or sent to a peer, and it plays no part in equality or size. All copies share
// it, and the first take_local ends it, so it is freed at the apply and not held by the log.
class Payload {
 public:
  Payload() = default;
  explicit Payload(std::vector<std::uint8_t> bytes)
      : shared_(std::make_shared<const Shared>(std::move(bytes))) {}

  // Bytes with the value they encode, for the proposing node's apply.
  template <class T>
  static Payload with_local(std::vector<std::uint8_t> bytes, std::shared_ptr<T> local) {
    Payload p;
    p.shared_ = std::make_shared<const Shared>(std::move(bytes), std::move(local), &typeid(T));
    return p;
  }

  std::span<const std::uint8_t> bytes() const {
    if (!shared_) return {};
    return shared_->bytes;
  }
  std::size_t size() const { return shared_ ? shared_->bytes.size() : 0; }

  // The local value, to the first caller of any copy; nothing after that, for bytes that were
  // read from the log or a peer, or for a type other than the one attached.
  template <class T>
  std::shared_ptr<T> take_local() const {
    if (!shared_ || shared_->local_type == nullptr || *shared_->local_type != typeid(T)) {
      return nullptr;
    }
    // Only the caller that flips the flag touches `local`; the rest never read it.
    if (shared_->local_taken.exchange(true, std::memory_order_acq_rel)) return nullptr;
    return std::static_pointer_cast<T>(std::move(shared_->local));
  }

  // Equal contents, whether or not the buffer is shared.
  bool operator==(const Payload& other) const {
    if (shared_ == other.shared_) return true;
    const auto a = bytes();
    const auto b = other.bytes();
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin());
  }

 private:
  struct Shared {
    explicit Shared(std::vector<std::uint8_t> b) : bytes(std::move(b)) {}
    Shared(std::vector<std::uint8_t> b, std::shared_ptr<void> l, const std::type_info* t)
        : bytes(std::move(b)), local(std::move(l)), local_type(t) {}

    const std::vector<std::uint8_t> bytes;
    mutable std::shared_ptr<void> local;
    const std::type_info* const local_type = nullptr;
    mutable std::atomic<bool> local_taken{false};
  };
  std::shared_ptr<const Shared> shared_;
};

// Normal entries carry encoded bytes; the state machine answers each entry with an `Answer`,
// which the library hands back to the writer as it was given.
template <class Answer>
struct EncodedTypes {
  using D = Payload;
  using R = Answer;
  static std::size_t payload_size(const Payload& p) { return p.size(); }
};

}  // namespace vorn::raft
