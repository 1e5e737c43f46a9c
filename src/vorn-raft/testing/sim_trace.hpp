// The simulator's trace: what happened, when and where, kept as a bounded tail for failure
// reports and folded into a hash that two runs of one seed must share.
#pragma once

#include <cstdint>
#include <deque>
#include <sstream>
#include <string>

#include "vorn-raft/engine_io.hpp"

namespace vorn::raft::sim {

using engine::Time;

// Keeps simulator events as small fixed-size records: each one is mixed into a running hash and
// put at the back of a bounded queue. The queue drops its oldest record once the limit is passed,
// but the hash keeps the effect of everything noted, so two runs can print the same tail and still
// differ in hash. A kind enters the hash by its numeric value and the printed tail by its short
// name, so moving an enumerator changes hashes but not the text.
enum class TraceKind : std::uint8_t {
  Tick,
  Deliver,
  Reply,
  Timeout,
  Storage,
  Apply,
  Client,
  Crash,
  Restart,
  Partition,
  Heal,
  OneWay,
  Leader,
  Commit,
  WriteOk,
  StorageError,
  Drop,
  Stop,
  TickOff,
  TickOn,
  SnapshotBuilt,
  Chunk,
  SnapshotSent,
  Install,
  Stray,
  Member,
  PlantedFault,
};

inline const char* name(TraceKind k) {
  switch (k) {
    case TraceKind::Tick:
      return "tick";
    case TraceKind::Deliver:
      return "deliver";
    case TraceKind::Reply:
      return "reply";
    case TraceKind::Timeout:
      return "timeout";
    case TraceKind::Storage:
      return "storage";
    case TraceKind::Apply:
      return "apply";
    case TraceKind::Client:
      return "client";
    case TraceKind::Crash:
      return "crash";
    case TraceKind::Restart:
      return "restart";
    case TraceKind::Partition:
      return "partition";
    case TraceKind::Heal:
      return "heal";
    case TraceKind::OneWay:
      return "oneway";
    case TraceKind::Leader:
      return "leader";
    case TraceKind::Commit:
      return "commit";
    case TraceKind::WriteOk:
      return "write-ok";
    case TraceKind::StorageError:
      return "storage-error";
    case TraceKind::Drop:
      return "drop";
    case TraceKind::Stop:
      return "stop";
    case TraceKind::TickOff:
      return "tick-off";
    case TraceKind::TickOn:
      return "tick-on";
    case TraceKind::SnapshotBuilt:
      return "snapshot-built";
    case TraceKind::Chunk:
      return "chunk";
    case TraceKind::SnapshotSent:
      return "snapshot-sent";
    case TraceKind::Install:
      return "install";
    case TraceKind::Stray:
      return "stray";
    case TraceKind::Member:
      return "member";
    case TraceKind::PlantedFault:
      return "planted-fault";
  }
  // Reached only for a value outside the enumerators. The switch has no default, so a compiler can
  // warn when a new kind lacks a name.
  return "?";
}

class TraceLog {
 public:
  explicit TraceLog(std::size_t tail) : tail_(tail) {}

  void note(Time t, TraceKind kind, NodeId node, std::uint64_t a, std::uint64_t b) {
    const std::uint64_t vals[] = {static_cast<std::uint64_t>(t.count()),
                                  static_cast<std::uint64_t>(kind), node, a, b};
    // Each step mixes in the hash so far, so the order of events counts as well as their content.
    for (std::uint64_t v : vals) hash_ ^= v + 0x9e3779b97f4a7c15ULL + (hash_ << 6) + (hash_ >> 2);
    entries_.push_back(Entry{t, kind, node, a, b});
    // With a limit of 2, the third event pushes out the first; with a limit of 0 nothing is kept
    // and only the hash tells runs apart.
    if (entries_.size() > tail_) entries_.pop_front();
  }
  std::uint64_t hash() const { return hash_; }
  std::string tail() const {
    std::ostringstream os;
    for (const auto& e : entries_) {
      os << "  t=" << e.t.count() << " " << name(e.kind) << " node=" << e.node << " " << e.a << " "
         << e.b << "\n";
    }
    return os.str();
  }

 private:
  struct Entry {
    Time t;
    TraceKind kind;
    NodeId node;
    std::uint64_t a, b;
  };
  std::size_t tail_;
  std::deque<Entry> entries_;
  std::uint64_t hash_ = 1469598103934665603ULL;
};

}  // namespace vorn::raft::sim
