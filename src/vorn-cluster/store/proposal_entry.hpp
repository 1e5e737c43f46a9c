// The CBOR form of consensus log entries with their proposals decoded:
//   {"log_id": {"leader_id": {"term": u64, "node_id": u64}, "index": u64},
//    "payload": "Blank" | {"Normal": {"actions": [...]}} | {"Membership": {"configs", "nodes"}}}
// The consensus library's records are read and written through field tables declared here. The
// cluster's log holds the same form with each proposal kept as its bytes (log_entry.hpp); this
// decoded form reads every accepted spelling of a proposal and writes the canonical one.
#pragma once

#include <array>
#include <concepts>
#include <span>
#include <string_view>
#include <variant>

#include "vorn-base/codec/cbor_record.hpp"
#include "vorn-core/store_types.hpp"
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

namespace vorn::cluster {

using core::Proposal;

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

}  // namespace vorn::cluster

namespace vorn::cbor {

// The payload of both entry forms: "Blank", {"Normal": X} or {"Membership": membership};
// `write_normal(w, x)` and `read_normal(r)` write and read X (a proposal, or its bytes).
template <class X, class WriteNormal>
void write_entry_payload(Writer& w, const std::variant<raft::Blank, X, raft::Membership>& payload,
                         WriteNormal write_normal) {
  if (std::holds_alternative<raft::Blank>(payload)) {
    w.write_text("Blank");
  } else if (const auto* x = std::get_if<X>(&payload)) {
    w.write_map(1);
    w.write_text("Normal");
    write_normal(w, *x);
  } else {
    w.write_map(1);
    w.write_text("Membership");
    write_record(w, std::get<raft::Membership>(payload));
  }
}

template <class X, class ReadNormal>
std::variant<raft::Blank, X, raft::Membership> read_entry_payload(Reader& r,
                                                                  ReadNormal read_normal) {
  static constexpr std::array<std::string_view, 3> kNames{"Blank", "Normal", "Membership"};
  const EnumHead head = read_enum_head(r, kNames);
  std::variant<raft::Blank, X, raft::Membership> out;
  switch (head.index) {
    case 0:
      finish_unit_variant(r, head);
      out = raft::Blank{};
      break;
    case 1:
      if (!head.map_form) fail_missing_variant_data("struct Proposal");
      out = read_normal(r);
      break;
    default:
      if (!head.map_form) fail_missing_variant_data("struct Membership");
      out = read_record<raft::Membership>(r);
      break;
  }
  r.leave();
  return out;
}

// "Blank", {"Normal": proposal} or {"Membership": membership}.
template <>
struct Codec<cluster::EntryPayload> {
  static constexpr bool custom = true;
  static void write(Writer& w, const cluster::EntryPayload& payload);
  static cluster::EntryPayload read(Reader& r);
  static std::string expecting() { return "enum EntryPayload"; }
};
}  // namespace vorn::cbor

VORN_CBOR_EXTERN(vorn::raft::LeaderId);
VORN_CBOR_EXTERN(vorn::raft::LogId);
VORN_CBOR_EXTERN(vorn::raft::Node);
VORN_CBOR_EXTERN(vorn::raft::Membership);
