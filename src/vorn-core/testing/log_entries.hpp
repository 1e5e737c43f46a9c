// Log entries carrying proposals, as the codec tests encode them, and equality for values that
// include such entries (they have no equality of their own).
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "vorn-core/log_entry.hpp"
#include "vorn-core/store.hpp"

namespace vorn::core::testing {

struct ProposalEntries {
  using D = Proposal;
  using R = std::uint64_t;
  static std::size_t payload_size(const Proposal& p) { return cbor::encode(p).size(); }
};
using ProposalEntry = raft::Entry<ProposalEntries>;

template <class T>
bool same(const T& a, const T& b) {
  if constexpr (std::is_same_v<T, ProposalEntry>) {
    return a.log_id == b.log_id && a.payload == b.payload;
  } else {
    return a == b;
  }
}

}  // namespace vorn::core::testing
