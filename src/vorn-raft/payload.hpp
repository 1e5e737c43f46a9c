// The payload form of the consensus library that the embedding code runs: a normal entry carries
// the application's data already encoded, and the state machine's answer is opaque to the
// library. The bytes are made once, when the entry is proposed; the byte caps, the log append,
// every replication message and the apply use those bytes, and only the state machine reads
// them. Engine and driver for these types are compiled once, in encoded.cpp (encoded.hpp).
#pragma once

#include <algorithm>
#include <any>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <utility>
#include <vector>

namespace vorn::raft {

// Immutable bytes, shared by every copy: the log, each follower's messages and the apply batch
// hold one buffer. Copies may cross threads.
class Payload {
 public:
  Payload() = default;
  explicit Payload(std::vector<std::uint8_t> bytes)
      : bytes_(std::make_shared<const std::vector<std::uint8_t>>(std::move(bytes))) {}

  std::span<const std::uint8_t> bytes() const {
    if (!bytes_) return {};
    return *bytes_;
  }
  std::size_t size() const { return bytes_ ? bytes_->size() : 0; }

  // Equal contents, whether or not the buffer is shared.
  bool operator==(const Payload& other) const {
    if (bytes_ == other.bytes_) return true;
    const auto a = bytes();
    const auto b = other.bytes();
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin());
  }

 private:
  std::shared_ptr<const std::vector<std::uint8_t>> bytes_;
};

// Normal entries carry encoded bytes; the state machine answers each entry with a value of its
// own type, which the library hands back to the writer unread.
struct EncodedTypes {
  using D = Payload;
  using R = std::any;
  static std::size_t payload_size(const Payload& p) { return p.size(); }
};

}  // namespace vorn::raft
