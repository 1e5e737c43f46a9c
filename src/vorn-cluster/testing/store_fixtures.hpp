// Small objects and log entries for the store's tests and benchmarks.
#pragma once

#include <fmt/format.h>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "vorn-cluster/store/cluster_store.hpp"
#include "vorn-core/store_types.hpp"

namespace vorn::cluster::testutil {

// The id "000...0n" (25 digits).
inline core::Id id_n(std::uint64_t n) { return core::Id::checked(fmt::format("{:025d}", n)); }

// The two time stamps differ from each other but are the same for all objects, so fixtures built
// with equal arguments carry equal metadata.
inline core::Meta meta_at(std::uint64_t version) {
  // A fixed instant: times are stored as the writer sent them.
  return core::Meta{core::Version{version}, Timestamp{1'700'000'000, 5},
                    Timestamp{1'700'000'100, 7}};
}

// Version 0 stands for an object not stored yet; an update meant to pass the version check needs
// the stored version instead.
inline core::Node make_node(std::uint64_t n, std::optional<std::string> name = std::nullopt,
                            std::uint64_t version = 0) {
  core::Node node;
  node.id = id_n(n);
  node.meta = meta_at(version);
  node.spec.name = std::move(name);
  return node;
}

// Numbers are not separate per kind: node 1 and service 1 have the same id and differ only in
// type.
inline core::Service make_service(std::uint64_t n, std::string name, std::uint64_t version = 0) {
  core::Service s;
  s.id = id_n(n);
  s.meta = meta_at(version);
  s.spec.annotations.name = std::move(name);
  return s;
}

// data_len sets the payload size, filled with zero bytes, for tests that need entries of a given
// size. The version is always 0.
inline core::Config make_config(std::uint64_t n, std::string name, std::size_t data_len = 0) {
  core::Config c;
  c.id = id_n(n);
  c.meta = meta_at(0);
  c.spec.annotations.name = std::move(name);
  c.spec.data.assign(data_len, 0);
  return c;
}

inline core::Task make_task(std::uint64_t n, std::uint64_t version = 0) {
  core::Task t;
  t.id = id_n(n);
  t.meta = meta_at(version);
  return t;
}

// Takes the object by value, so a fixture passed by name is copied and can be used again.
template <class T>
core::StoreAction create(T object) {
  return core::StoreAction::create(core::StoreObject{std::move(object)});
}
template <class T>
core::StoreAction update(T object) {
  return core::StoreAction::update(core::StoreObject{std::move(object)});
}
// The kind is needed because the same number can name objects of several kinds.
inline core::StoreAction remove(core::ObjectKind kind, std::uint64_t n) {
  return core::StoreAction::remove(kind, id_n(n));
}

// The index comes first here, but the term leads inside the id: log_id(7, 2) is index 7 in term 2
// of node 1.
inline raft::LogId log_id(std::uint64_t index, std::uint64_t term = 1, std::uint64_t node = 1) {
  return raft::LogId{raft::LeaderId{term, node}, index};
}

inline LogEntry normal_entry(std::uint64_t index, std::vector<core::StoreAction> actions) {
  return LogEntry{log_id(index), Proposal{std::move(actions)}};
}
// An entry whose proposal the CBOR writer refuses: a time stamp before the Unix epoch.
inline LogEntry unencodable_entry(raft::LogId id) {
  // Numbered by the entry's index, so several such entries do not share an id.
  core::Config config = make_config(id.index, "bad");
  config.meta.created_at = Timestamp{-1, 0};
  return LogEntry{id, Proposal{{create(config)}}};
}
inline LogEntry blank_entry(std::uint64_t index) { return LogEntry{log_id(index), raft::Blank{}}; }
inline LogEntry membership_entry(std::uint64_t index, std::vector<std::uint64_t> voters,
                                 std::vector<std::uint64_t> learners = {}) {
  raft::Membership m;
  // One voter set, so this is not a joint membership. Learners appear among the nodes only: voters
  // 1 and 2 with learner 3 give one set of two and three nodes.
  m.configs.emplace_back(voters.begin(), voters.end());
  for (auto id : voters) m.nodes[id] = raft::Node{fmt::format("10.0.0.{}:4242", id)};
  for (auto id : learners) m.nodes[id] = raft::Node{fmt::format("10.0.0.{}:4242", id)};
  return LogEntry{log_id(index), std::move(m)};
}

// The entry as the consensus log holds it: a proposal in its CBOR bytes.
inline ConsensusEntry encoded(LogEntry entry) {
  // The log id is kept in each case. Only proposals are turned into bytes; a membership is moved
  // across as it is, and what remains is a blank.
  if (const auto* p = std::get_if<Proposal>(&entry.payload)) {
    return ConsensusEntry{entry.log_id, raft::Payload(encode_proposal(*p))};
  }
  if (auto* m = std::get_if<raft::Membership>(&entry.payload)) {
    return ConsensusEntry{entry.log_id, std::move(*m)};
  }
  return ConsensusEntry{entry.log_id, raft::Blank{}};
}
// Keeps the order of the entries.
inline std::vector<ConsensusEntry> encoded(std::vector<LogEntry> entries) {
  std::vector<ConsensusEntry> out;
  out.reserve(entries.size());
  for (auto& e : entries) out.push_back(encoded(std::move(e)));
  return out;
}

// Applies one entry, measuring its proposal as the state machine does.
inline ProposalResponse apply_one(StoreInner& store, LogEntry entry,
                                  std::vector<core::StoreEvent>& events) {
  // Stays 0 for blank and membership entries. The proposal is measured before the entry is moved
  // into apply_entry.
  std::uint64_t size = 0;
  if (const auto* p = std::get_if<Proposal>(&entry.payload)) size = encoded_proposal_size(*p);
  return apply_entry(store, std::move(entry), size, events);
}

}  // namespace vorn::cluster::testutil
