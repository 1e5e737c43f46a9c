// The CBOR form of consensus log entries and of the proposals they carry:
//   {"log_id": {"leader_id": {"term": u64, "node_id": u64}, "index": u64},
//    "payload": "Blank" | {"Normal": {"actions": [...]}} | {"Membership": {"configs", "nodes"}}}
// The consensus library's records are read and written through field tables declared here.
#pragma once

#include <concepts>
#include <span>
#include <variant>

#include "vorn-base/cbor_record.hpp"
#include "vorn-core/store.hpp"
#include "vorn-raft/records.hpp"

namespace vorn::raft {

constexpr auto fields(rec::tag<LeaderId>) {
  using T = LeaderId;
  return rec::record("LeaderId", rec::field("term", &T::term), rec::field("node_id", &T::node_id));
}

constexpr auto fields(rec::tag<LogId>) {
  using T = LogId;
  return rec::record("LogId", rec::field("leader_id", &T::leader_id),
                     rec::field("index", &T::index));
}

constexpr auto fields(rec::tag<Node>) {
  using T = Node;
  return rec::record("Node", rec::field("addr", &T::addr));
}

constexpr auto fields(rec::tag<Membership>) {
  using T = Membership;
  return rec::record("Membership", rec::field("configs", &T::configs),
                     rec::field("nodes", &T::nodes));
}

template <RaftTypes C>
requires std::same_as<typename C::D, ::vorn::core::Proposal>
constexpr auto fields(rec::tag<Entry<C>>) {
  using T = Entry<C>;
  return rec::record("Entry", rec::field("log_id", &T::log_id), rec::field("payload", &T::payload));
}

}  // namespace vorn::raft

namespace vorn::core {

// The payload of an entry whose normal data is a store transaction.
using EntryPayload = std::variant<raft::Blank, Proposal, raft::Membership>;

// Reads one log entry from the front of `bytes` (bytes after it are not examined).
template <raft::RaftTypes C>
requires std::same_as<typename C::D, Proposal> raft::Entry<C> decode_log_entry(
    std::span<const std::uint8_t> bytes) {
  return cbor::decode<raft::Entry<C>>(bytes);
}

template <raft::RaftTypes C>
requires std::same_as<typename C::D, Proposal> std::vector<std::uint8_t> encode_log_entry(
    const raft::Entry<C>& entry) {
  return cbor::encode(entry);
}

}  // namespace vorn::core

namespace vorn::cbor {
// "Blank", {"Normal": proposal} or {"Membership": membership}.
template <>
struct Codec<core::EntryPayload> {
  static constexpr bool custom = true;
  static void write(Writer& w, const core::EntryPayload& payload);
  static core::EntryPayload read(Reader& r);
  static std::string expecting() { return "enum EntryPayload"; }
};
}  // namespace vorn::cbor
