// What the engine's unit tests share: string payloads, a configuration with round timings, and
// small builders for log ids, memberships and the commands an engine step issued.
#pragma once

#include <cstddef>
#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "vorn-raft/engine.hpp"

namespace vorn::raft::engine::fixtures {

// Entries carry strings; a response is the payload's size.
struct StringTypes {
  using D = std::string;
  using R = std::size_t;
  static std::size_t payload_size(const D& d) { return d.size(); }
};

// Heartbeats every 50, elections after 300 to 600, appends time out after 150.
inline Config config() {
  Config c;
  c.heartbeat_interval = Time(50);
  c.election_timeout_min = Time(300);
  c.election_timeout_max = Time(600);
  c.append_entries_timeout = Time(150);
  return c;
}

// The log id of index `i` written by node 1 as leader of term `t`.
inline LogId lid(Term t, Index i) { return LogId{LeaderId{t, 1}, i}; }

// A single-config membership of `ids`, node N at address "nN:1".
inline Membership voters(std::set<NodeId> ids) {
  Membership m;
  m.configs.push_back(ids);
  for (NodeId id : ids) m.nodes[id] = raft::Node{"n" + std::to_string(id) + ":1"};
  return m;
}

// The sequence number of a storage command; nothing for other commands.
template <RaftTypes C>
std::optional<Seq> seq_of(const Command<C>& c) {
  std::optional<Seq> seq;
  std::visit(
      [&](const auto& x) {
        if constexpr (requires { x.seq; }) seq = x.seq;
      },
      c);
  return seq;
}

// Completes the storage commands in `cmds`, and those that follow from them, in order, and
// returns every command seen (including `cmds`).
template <RaftTypes C>
std::vector<Command<C>> complete_storage(Engine<C>& e, const std::vector<Command<C>>& cmds,
                                         Time now) {
  std::vector<Command<C>> out = cmds;
  for (std::size_t i = 0; i < out.size(); ++i) {
    if (auto seq = seq_of(out[i])) {
      e.step(StorageDone{*seq}, now);
      auto more = e.take_commands();
      out.insert(out.end(), more.begin(), more.end());
    }
  }
  return out;
}

// The commands of kind `C` among `cmds`, in order.
template <class C, class Commands>
std::vector<C> all(const Commands& cmds) {
  std::vector<C> out;
  for (const auto& c : cmds) {
    if (const auto* x = std::get_if<C>(&c)) out.push_back(*x);
  }
  return out;
}

}  // namespace vorn::raft::engine::fixtures
