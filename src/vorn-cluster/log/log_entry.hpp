// The consensus log entries as the cluster runs them: a normal entry carries its proposal's CBOR
// bytes (raft::Payload), made once when the proposal is submitted. Their CBOR form is the decoded
// form's (proposal_entry.hpp), byte for byte: the payload
//   "Blank" | {"Normal": <the proposal's bytes>} | {"Membership": {"configs", "nodes"}}
// embeds the proposal's encoding as it stands, and reading takes the proposal's item as bytes
// without decoding it (the state machine decodes it once, when it applies the entry).
#pragma once

#include <cstdint>
#include <span>
#include <variant>
#include <vector>

#include "vorn-base/codec/cbor_record.hpp"
#include "vorn-cluster/store/proposal.hpp"
#include "vorn-cluster/store/proposal_entry.hpp"
#include "vorn-raft/payload.hpp"
#include "vorn-raft/records.hpp"

namespace vorn::cluster {

// The types the cluster's consensus node runs with: a normal entry carries a proposal's bytes,
// and the state machine answers each entry with a ProposalResponse.
using ClusterRaftTypes = raft::EncodedTypes<ProposalResponse>;
using ConsensusEntry = raft::Entry<ClusterRaftTypes>;
using ConsensusPayload = ConsensusEntry::Payload;

// The entry's CBOR form (the row a log store seals, the element of an AppendEntries request).
std::vector<std::uint8_t> encode_consensus_entry(const ConsensusEntry& entry);
// Reads one entry from the front of `bytes` (bytes after it are not examined). A normal entry's
// proposal must be one well-formed item; its contents are read when it is applied.
ConsensusEntry decode_consensus_entry(std::span<const std::uint8_t> bytes);

}  // namespace vorn::cluster

namespace vorn::raft {
constexpr auto fields(rec::tag<Entry<cluster::ClusterRaftTypes>>) {
  using T = Entry<cluster::ClusterRaftTypes>;
  return rec::record("Entry", rec::field("log_id", &T::log_id), rec::field("payload", &T::payload));
}
}  // namespace vorn::raft

namespace vorn::cbor {
// "Blank", {"Normal": proposal bytes} or {"Membership": membership}.
template <>
struct Codec<cluster::ConsensusPayload> {
  static constexpr bool custom = true;
  static void write(Writer& w, const cluster::ConsensusPayload& payload);
  static cluster::ConsensusPayload read(Reader& r);
  static std::string expecting() { return "enum EntryPayload"; }
};
}  // namespace vorn::cbor

VORN_CBOR_EXTERN(vorn::cluster::ConsensusEntry);
