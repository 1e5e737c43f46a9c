// Log entries carrying decoded proposals, as the codec tests encode them; equality for them
// (entries have none of their own); and the styled writer's and the record generator's forms of
// their payload (found by argument-dependent lookup from vorn-core's codec test support).
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <type_traits>
#include <variant>

#include "vorn-cluster/store/proposal_entry.hpp"
#include "vorn-core/store_types.hpp"
#include "vorn-core/testing/cbor_styles.hpp"
#include "vorn-core/testing/random_records.hpp"

namespace vorn::cluster::testing {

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

}  // namespace vorn::cluster::testing

namespace vorn::raft {

// "Blank", {"Normal": proposal} or {"Membership": membership}, in the writer's style. Only for
// the payload itself: a membership or a proposal must not convert to one.
template <class T>
requires std::same_as<T, cluster::EntryPayload>
void write_styled(::vorn::core::testing::StyledWriter& w, const T& p) {
  if (std::holds_alternative<Blank>(p)) {
    w.unit_variant("Blank");
  } else if (const auto* proposal = std::get_if<::vorn::core::Proposal>(&p)) {
    w.data_variant("Normal");
    w.value(*proposal);
  } else {
    w.data_variant("Membership");
    w.record(std::get<Membership>(p));
  }
}

inline cluster::EntryPayload random_value(::vorn::core::testing::RandomRecords& g,
                                          std::type_identity<cluster::EntryPayload>) {
  switch (g.below(3)) {
    case 0:
      return cluster::EntryPayload{Blank{}};
    case 1:
      return cluster::EntryPayload{g.make<::vorn::core::Proposal>()};
    default:
      return cluster::EntryPayload{g.make<Membership>()};
  }
}

}  // namespace vorn::raft
