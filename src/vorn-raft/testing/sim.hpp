// Deterministic simulator for the consensus engine: N engines with in-memory storage (durable
// state vs. operations not yet flushed), a seeded network (delay, drop, duplicate, reorder,
// partitions, one-way links), seeded storage delays, injected storage errors, crashes that lose
// unflushed data and all memory, restarts, and a virtual clock. Each node's state machine keeps a
// durable snapshot: built by policy after a storage delay, sent to followers behind the purge point
// in chunks through the simulated network, installed durably. Everything is drawn from the run's
// own PRNG, so a run is reproducible from its seed. The checkers verify the Raft safety properties
// as the run goes and at its end; a failure carries the seed and the tail of the trace.
#pragma once

#include <cstdint>
#include <cstdio>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <variant>
#include <vector>

#include "vorn-raft/engine.hpp"
#include "vorn-raft/rng.hpp"

namespace vorn::raft::sim {

struct SimTypes {
  using D = std::uint64_t;  // a client-chosen unique value
  using R = std::uint64_t;  // the state machine digest after applying the entry
  static std::size_t payload_size(const D&) { return 8; }
};

using core::Time;
using E = core::Engine<SimTypes>;
using SimEntry = Entry<SimTypes>;

struct Options {
  std::size_t nodes = 3;
  Time chaos{4000};      // fault phase
  Time settle{0};        // extra quiet time after the liveness checks
  Time write_every{25};  // mean gap between client writes
  std::uint64_t drop_pct = 3, dup_pct = 3;
  std::uint64_t reorder_pct = 5;  // messages that ignore the link's FIFO order
  Time max_delay{15};
  Time storage_max_delay{8};
  std::uint64_t fault_every_ms = 500;         // mean gap between faults in the chaos phase
  std::uint64_t storage_error_per_mille = 0;  // chance per storage op to fail (then restarted)
  std::size_t max_payload_entries = 2;
  std::uint64_t max_payload_bytes = 3 * 1024 * 1024;
  std::size_t trace_tail = 60;
  // Checker self-test: storage that acknowledges writes before they are durable. A crash then
  // rolls the disk back to an earlier state, which the checkers must notice.
  bool lying_storage = false;
  // Snapshots: the policy LogsSinceLast{snapshot_every} (0: never), the entries kept behind a
  // snapshot, the chunk cap, and the size range of a snapshot's data. The data is padded with
  // bytes derived from the state it holds, so that a corrupted or mis-assembled transfer is
  // noticed when it is installed.
  std::uint64_t snapshot_every = 0;
  std::uint64_t snapshot_keep = 0;
  std::uint64_t snapshot_chunk = 1024;
  std::uint64_t snapshot_min_bytes = 2048, snapshot_max_bytes = 6144;
  // Mean gap between stray chunks injected into followers during the fault phase (0: none);
  // each must be refused with SnapshotMismatch.
  std::uint64_t stray_every_ms = 0;
  // Crashes aimed at the snapshot windows during the fault phase, per mille: after a snapshot
  // install (before the purge behind it is durable), and on each chunk sent mid-transfer (the
  // sender or the receiver).
  std::uint64_t install_crash_per_mille = 0, transfer_crash_per_mille = 0;
  // Checker self-test: a network that flips a byte in this share of snapshot chunks (percent).
  std::uint64_t corrupt_chunk_pct = 0;
  // Membership changes: a pool of node ids outside the initial voters (they start empty and join
  // as learners), and the mean gap between changes asked of the leader in the fault phase (0: no
  // changes).
  std::size_t extra_nodes = 0;
  std::uint64_t member_every_ms = 0;
  // Whether the changes may remove the leader itself from the voters.
  bool leader_removes_itself = true;
  // A healthy network throughout (no drops, duplicates or reordering): for scenarios.
  bool quiet_network = false;
};

struct Report {
  std::uint64_t seed{};
  std::uint64_t trace_hash{};
  std::uint64_t events{};
  std::uint64_t steps{};
  std::uint64_t writes_ok{};
  std::uint64_t max_commit{};
  std::uint64_t elections{};
  std::uint64_t stepdown_checks{};  // isolated leaders checked for check-quorum step-down
  std::uint64_t snapshots_built{}, snapshots_sent{}, snapshots_installed{};
  std::uint64_t chunks_sent{};
  std::uint64_t mismatch_checks{};        // stray chunks refused with SnapshotMismatch
  std::uint64_t mismatch_mid_transfer{};  // of which chunks of the snapshot being received
  std::uint64_t install_crashes{}, transfer_crashes{};
  std::uint64_t snapshot_restarts{};  // restarts that found a durable snapshot
  std::uint64_t changes_ok{};         // membership changes committed and answered
  std::uint64_t change_refusals{};    // membership changes refused with the expected error
  std::uint64_t learner_installs{};   // snapshots installed on nodes outside the initial voters
  std::uint64_t joiner_chunks{};      // late join: snapshot chunks sent to the joining node
  std::uint64_t max_chunk_bytes{};    // the largest chunk's data
  std::optional<std::string> failure;
  std::string trace;  // tail of the trace, filled on failure
};

class Sim {
 public:
  Sim(std::uint64_t seed, Options opt) : seed_(seed), opt_(opt), rng_(seed) {
    cfg_.heartbeat_interval = Time(50);
    cfg_.election_timeout_min = Time(300);
    cfg_.election_timeout_max = Time(600);
    cfg_.append_entries_timeout = Time(150);
    cfg_.unreachable_backoff = Time(100);
    cfg_.max_payload_entries = opt.max_payload_entries;
    cfg_.max_payload_bytes = opt.max_payload_bytes;
    cfg_.install_snapshot_timeout = Time(150);
    if (opt.snapshot_every) {
      cfg_.snapshot_policy = LogsSinceLast{opt.snapshot_every};
    } else {
      cfg_.snapshot_policy = Never{};
    }
    cfg_.max_in_snapshot_log_to_keep = opt.snapshot_keep;
    cfg_.snapshot_max_chunk_size = opt.snapshot_chunk;
    if (opt.quiet_network) opt_.drop_pct = opt_.dup_pct = opt_.reorder_pct = 0;
    for (std::size_t i = 0; i < opt_.nodes + opt_.extra_nodes; ++i) {
      const NodeId id = 10 + i;
      nodes_[id] = Node{};
      // Half the state machines persist every apply; the others restart from their snapshot.
      nodes_[id].persistent_sm = rng_.chance(1, 2);
      if (i < opt_.nodes) voters_[id] = addr(id);
    }
  }

  // A node that joins late: the three voters commit `entries` entries (building snapshots by the
  // policy and purging behind them), then the first pool node is added as a learner and promoted;
  // it must catch up by a snapshot of several chunks and end with the leader's applied state. The
  // network is quiet and nothing crashes.
  Report run_late_join(Index entries) {
    Report rep;
    rep.seed = seed_;
    for (auto& [id, _] : nodes_) start_node(id);
    for (auto& [id, _] : voters_) step(id, core::Initialize{++next_req_, voters_});
    clients_stopped_ = true;
    const NodeId joiner = 10 + opt_.nodes;
    std::optional<NodeId> leader;
    run_while([&] { return !(leader = stable_leader()); }, now_ + Time(10000));
    // Fill the log in bursts, each given time to commit.
    while (!failure_ && leader && max_commit_ < entries && now_ < Time(600000)) {
      for (int i = 0; i < 256; ++i) submit_write(*leader, false);
      run_until(now_ + Time(25));
      leader = stable_leader();
      if (!leader) run_while([&] { return !(leader = stable_leader()); }, now_ + Time(10000));
    }
    if (!failure_ && max_commit_ < entries) violation("the log did not reach the entries asked");
    const Index before = max_commit_;
    const std::uint64_t installs_before = learner_installs_;
    auto change = [&](ChangeMembers ch) {
      const Membership m = nodes_[*leader].engine->effective_membership().membership;
      ChangeReq req;
      auto plan = plan_membership_change(m, ch, false);
      if (plan) req.expect = plan.value().back();
      const core::RequestId rq = ++next_req_;
      changes_[rq] = req;
      step(*leader, core::ChangeMembership{rq, std::move(ch), false});
      run_while([&] { return changes_.count(rq) > 0; }, now_ + Time(60000));
      return change_ok_.count(rq) > 0;
    };
    if (!failure_ && !change(ChangeMembers{ChangeMembers::AddNodes{{{joiner, addr(joiner)}}}})) {
      violation("adding the late node as a learner failed");
    }
    if (!failure_ && !change(ChangeMembers{ChangeMembers::AddVoterIds{{joiner}}})) {
      violation("promoting the late node failed");
    }
    // A few more writes, then wait for the joiner to apply everything the leader applied.
    if (!failure_) {
      for (int i = 0; i < 10; ++i) submit_write(*leader, false);
    }
    auto same = [&] {
      const Node& a = nodes_[*leader];
      const Node& b = nodes_[joiner];
      return a.sm.applied && a.sm.applied == b.sm.applied && a.sm.digest == b.sm.digest &&
             a.engine->committed() == a.sm.applied;
    };
    run_while([&] { return !same(); }, now_ + Time(60000));
    if (!failure_ && !same()) {
      violation("the late node did not reach the leader's applied state (" +
                to_string(nodes_[joiner].sm.applied) + " against " +
                to_string(nodes_[*leader].sm.applied) + ")\n" + describe());
    }
    if (!failure_ && learner_installs_ == installs_before) {
      violation("the late node caught up without a snapshot");
    }
    if (!failure_) final_checks();
    rep.trace_hash = hash_;
    rep.events = events_;
    rep.writes_ok = writes_ok_;
    rep.max_commit = before;
    rep.snapshots_built = snapshots_built_;
    rep.snapshots_installed = snapshots_installed_;
    rep.learner_installs = learner_installs_ - installs_before;
    rep.joiner_chunks = chunks_to_[joiner];
    rep.max_chunk_bytes = max_chunk_bytes_;
    rep.failure = failure_;
    if (failure_) rep.trace = trace_tail();
    return rep;
  }

  Report run() {
    Report rep;
    rep.seed = seed_;
    for (auto& [id, _] : nodes_) start_node(id);
    for (auto& [id, _] : voters_) {
      const core::RequestId r = ++next_req_;
      step(id, core::Initialize{r, voters_});
    }
    schedule(Time(rng_.between(1, 50)), ClientOp{});
    schedule(Time(rng_.between(100, 2 * opt_.fault_every_ms)), FaultOp{});
    if (opt_.stray_every_ms) schedule(Time(rng_.between(1, 2 * opt_.stray_every_ms)), StrayOp{});
    if (opt_.member_every_ms) {
      schedule(Time(rng_.between(200, 2 * opt_.member_every_ms)), MemberOp{});
    }
    // Crashed and stopped nodes come back when the fault phase ends; the network heals a little
    // later, so that liveness is measured from a heal without crashes.
    const Time heal_at = opt_.chaos + Time(rng_.between(50, 400));
    schedule(opt_.chaos, RestartAll{});
    schedule(heal_at, HealAll{});
    run_until(heal_at);
    if (!failure_) run_liveness(heal_at);
    if (!failure_) run_timer_switch();
    if (!failure_) final_checks();
    rep.trace_hash = hash_;
    rep.events = events_;
    rep.steps = steps_;
    rep.writes_ok = writes_ok_;
    rep.max_commit = max_commit_;
    rep.elections = leaders_.size();
    rep.stepdown_checks = stepdown_checks_;
    rep.snapshots_built = snapshots_built_;
    rep.snapshots_sent = snapshots_sent_;
    rep.snapshots_installed = snapshots_installed_;
    rep.chunks_sent = chunks_sent_;
    rep.mismatch_checks = mismatch_checks_;
    rep.mismatch_mid_transfer = mismatch_mid_transfer_;
    rep.install_crashes = install_crashes_;
    rep.transfer_crashes = transfer_crashes_;
    rep.snapshot_restarts = snapshot_restarts_;
    rep.changes_ok = changes_ok_;
    rep.change_refusals = change_refusals_;
    rep.learner_installs = learner_installs_;
    rep.failure = failure_;
    if (failure_) rep.trace = trace_tail();
    return rep;
  }

 private:
  // ---- model ----
  struct Durable {
    std::optional<Vote> vote;
    std::optional<LogId> committed;
    std::optional<LogId> purged;
    std::map<Index, SimEntry> log;
  };
  struct PendingOp {
    core::Seq seq{};
    core::Command<SimTypes> cmd;
    bool fails = false;
  };
  // The state machine: a digest chained over every applied entry, the last applied log id and
  // the last applied membership.
  struct SmState {
    std::optional<LogId> applied;
    std::uint64_t digest = 0;
    StoredMembership membership;
  };
  struct SimSnap {
    SnapshotMeta meta;
    std::shared_ptr<const std::vector<std::uint8_t>> bytes;
  };
  // Everything built, by snapshot id: what an install must find in the data it received.
  struct SnapRec {
    SnapshotMeta meta;
    std::uint64_t digest{};
  };
  using ApplyJob = std::variant<std::vector<SimEntry>, core::InstallSnapshotData>;
  struct Node {
    std::unique_ptr<E> engine;
    std::uint64_t inc = 0;  // incarnation; events of earlier ones are dropped
    bool up = false;
    Durable durable;
    std::deque<PendingOp> storage;
    Time storage_free{};           // storage completes in order
    std::deque<ApplyJob> applies;  // entries and snapshot installs, performed in order
    Time apply_free{};
    SmState sm;            // in memory
    SmState sm_durable;    // what a restart finds
    bool persistent_sm{};  // every apply is durable; else the state restarts from the snapshot
    std::optional<SimSnap> snap;  // the durable current snapshot
    std::optional<Time> tick_at;
    std::optional<Vote> acked_vote;
    std::optional<Index> recorded_commit;
    std::deque<Durable> history;  // lying storage only
  };
  // A call in flight: the request id on the callee maps back to the caller's call.
  enum class CallKind { Vote, Append, Chunk };
  struct Call {
    NodeId from{}, to{};
    std::uint64_t from_inc{};
    core::CallId call{};  // for a chunk: the transfer's key
    CallKind kind = CallKind::Append;
    Time deadline{};
    bool answered = false;
  };
  struct Request {
    std::uint64_t call_key{};
    bool duplicate = false;
  };
  struct ClientReq {
    NodeId node{};
    std::uint64_t inc{};
    std::uint64_t value{};
    bool after_heal = false;
    bool answered = false;
  };

  // A membership change asked of a leader: the refusal it must get, or the membership it must
  // end with.
  struct ChangeReq {
    std::optional<ChangeMembershipError> refusal;
    std::optional<Membership> expect;
    bool retain = false;
    std::optional<NodeId> removed;           // a voter removed
    std::optional<std::set<NodeId>> voters;  // the voter set asked for
  };

  // ---- events ----
  struct TickEv {
    NodeId node;
    std::uint64_t inc;
  };
  struct DeliverReq {
    NodeId node;
    std::uint64_t call_key;
    bool duplicate;
  };
  struct ChunkReply {
    Result<InstallSnapshotResponse, RpcError<SnapshotMismatch>> result;
  };
  using AnyReply = std::variant<core::VoteReply, core::AppendReply, ChunkReply>;
  struct DeliverReply {
    std::uint64_t call_key;
    AnyReply reply;
  };
  struct CallTimeout {
    std::uint64_t call_key;
  };
  struct StorageEv {
    NodeId node;
    std::uint64_t inc;
  };
  struct ApplyEv {
    NodeId node;
    std::uint64_t inc;
  };
  struct ClientOp {};
  struct FaultOp {};
  struct HealAll {};
  struct TickOn {
    NodeId node;
    std::uint64_t inc;
    std::uint64_t gen;  // which switch-off this undoes
  };
  struct CheckStepDown {
    NodeId node;
    std::uint64_t inc;
    Term term;
    Time since;
    std::uint64_t epoch;              // the network's fault epoch at the isolation
    std::optional<LogId> membership;  // the leader's membership at the isolation
  };
  struct RestartAll {};
  struct Restart {
    NodeId node;
  };
  // A snapshot build completing: the snapshot is durable from now on.
  struct BuildEv {
    NodeId node;
    std::uint64_t inc;
    std::optional<SimSnap> snap;
    SmState view;
  };
  // A SendSnapshot answered without a transfer (no snapshot yet).
  struct SnapDone {
    NodeId node;
    std::uint64_t inc;
    core::SnapshotReply reply;
  };
  struct CrashEv {
    NodeId node;
    std::uint64_t inc;
    int why;  // 1: after an install, 2: mid-transfer
  };
  struct StrayOp {
    std::optional<NodeId> to;  // aimed at a transfer to this node (else a random node)
  };
  struct MemberOp {};
  using Event = std::variant<TickEv, DeliverReq, DeliverReply, CallTimeout, StorageEv, ApplyEv,
                             ClientOp, FaultOp, HealAll, RestartAll, Restart, TickOn, CheckStepDown,
                             BuildEv, SnapDone, CrashEv, StrayOp, MemberOp>;

  struct Trace {
    Time t;
    int kind;
    NodeId node;
    std::uint64_t a, b;
  };

  void schedule(Time at, Event ev) { queue_.emplace(std::make_pair(at, ++ev_seq_), std::move(ev)); }

  void note(int kind, NodeId node, std::uint64_t a = 0, std::uint64_t b = 0) {
    const std::uint64_t vals[] = {static_cast<std::uint64_t>(now_.count()),
                                  static_cast<std::uint64_t>(kind), node, a, b};
    for (std::uint64_t v : vals) {
      hash_ ^= v + 0x9e3779b97f4a7c15ULL + (hash_ << 6) + (hash_ >> 2);
    }
    trace_.push_back(Trace{now_, kind, node, a, b});
    if (trace_.size() > opt_.trace_tail) trace_.pop_front();
  }

  std::string trace_tail() const {
    static const char* names[] = {
        "tick",       "deliver",  "reply",     "timeout", "storage", "apply",    "client",
        "crash",      "restart",  "partition", "heal",    "oneway",  "leader",   "commit",
        "write-ok",   "st-error", "drop",      "unreach", "fatal",   "tick-off", "tick-on",
        "snap-built", "chunk",    "snap-sent", "install", "stray",   "member"};
    std::ostringstream os;
    for (const auto& t : trace_) {
      os << "  t=" << t.t.count() << " " << names[t.kind] << " node=" << t.node << " " << t.a << " "
         << t.b << "\n";
    }
    return os.str();
  }

  void violation(const std::string& what) {
    if (failure_) return;
    std::ostringstream os;
    os << "seed " << seed_ << " at t=" << now_.count() << "ms: " << what;
    failure_ = os.str();
  }

  // Runs events while `pending` holds, until `deadline`.
  template <class F>
  void run_while(F pending, Time deadline) {
    while (!failure_ && pending() && !queue_.empty() && queue_.begin()->first.first <= deadline) {
      run_until(queue_.begin()->first.first);
    }
  }

  void run_until(Time end) {
    while (!failure_ && !queue_.empty() && queue_.begin()->first.first <= end) {
      auto node = queue_.extract(queue_.begin());
      now_ = node.key().first;
      ++events_;
      std::visit([this](auto& e) { handle(e); }, node.mapped());
      if (events_ % 256 == 0) periodic_checks();
    }
    if (now_ < end) now_ = end;
  }

  // ---- node lifecycle ----
  void start_node(NodeId id) {
    Node& n = nodes_[id];
    core::InitialState<SimTypes> init;
    init.vote = n.durable.vote;
    init.committed = n.durable.committed;
    init.last_purged = n.durable.purged;
    for (const auto& [i, e] : n.durable.log) init.entries.push_back(e);
    // The state machine comes back as it was durably: its applied state and current snapshot.
    init.applied = n.sm_durable.applied;
    init.applied_membership = n.sm_durable.membership;
    if (n.snap) {
      init.snapshot = n.snap->meta;
      ++snapshot_restarts_;
    }
    if (n.sm_durable.applied)
      check_reference(id, *n.sm_durable.applied, n.sm_durable.digest, "restarts with");
    n.inc++;
    n.up = true;
    n.sm = n.sm_durable;
    n.storage.clear();
    n.applies.clear();
    n.tick_at.reset();
    n.recorded_commit.reset();
    n.engine = std::make_unique<E>(id, cfg_, std::move(init), rng_.next(), now_);
    // What the node finds committed at start: its state machine may be ahead of its durable vote
    // (applies are not ordered with the storage), so the term of the leader that committed those
    // entries is only bounded by the latest leader's.
    if (const auto& c = n.engine->committed()) {
      Term bound = n.engine->vote().leader_id.term;
      if (!leaders_.empty()) bound = std::max(bound, leaders_.rbegin()->first);
      for (Index i = 0; i <= c->index; ++i) {
        if (auto lid = n.engine->log_id_at(i)) record_committed(*lid, bound);
      }
      n.recorded_commit = c->index;
    }
    if (n.acked_vote && n.engine->vote() != *n.acked_vote &&
        !vote_can_replace(n.engine->vote(), *n.acked_vote)) {
      violation("node " + std::to_string(id) + " restarted with a vote older than one it granted");
    }
    flush(id);
  }

  void crash(NodeId id) {
    Node& n = nodes_[id];
    if (!n.up) return;
    note(7, id);
    // Operations issued but not acknowledged may or may not have reached the disk: a random
    // prefix of them survives.
    while (!n.storage.empty() && rng_.chance(1, 2)) {
      if (!n.storage.front().fails) persist(id, n, n.storage.front().cmd);
      n.storage.pop_front();
    }
    n.storage.clear();
    if (opt_.lying_storage && !n.history.empty()) {
      n.durable = n.history[rng_.between(0, n.history.size())];
      n.history.clear();
    }
    n.applies.clear();
    n.engine.reset();
    std::erase_if(xfers_, [&](const auto& x) { return x.second.from == id; });
    ticks_off_.erase(id);
    n.up = false;
    n.inc++;
    for (auto& [_, c] : clients_) {
      if (c.node == id) c.answered = true;  // the caller lost its connection
    }
  }

  void persist(NodeId id, Node& n, const core::Command<SimTypes>& cmd) {
    std::visit(
        [&](const auto& c) {
          using T = std::decay_t<decltype(c)>;
          if constexpr (std::is_same_v<T, core::SaveVote>) {
            n.durable.vote = c.vote;
          } else if constexpr (std::is_same_v<T, core::AppendLog<SimTypes>>) {
            for (const auto& e : c.entries) n.durable.log[e.log_id.index] = e;
          } else if constexpr (std::is_same_v<T, core::TruncateLog>) {
            n.durable.log.erase(n.durable.log.lower_bound(c.since.index), n.durable.log.end());
          } else if constexpr (std::is_same_v<T, core::SaveCommitted>) {
            n.durable.committed = c.committed;
          } else if constexpr (std::is_same_v<T, core::PurgeLog>) {
            // Entries are purged only behind what the state machine holds durably.
            const auto& a = n.sm_durable.applied;
            if (!a || a->index < c.upto.index) {
              violation("node " + std::to_string(id) + " purged the log up to " +
                        std::to_string(c.upto.index) + " past its durable state machine (" +
                        to_string(a) + ")");
            }
            n.durable.log.erase(n.durable.log.begin(), n.durable.log.upper_bound(c.upto.index));
            n.durable.purged = c.upto;
          }
        },
        cmd);
  }

  // ---- stepping ----
  template <class In>
  void step(NodeId id, In in) {
    Node& n = nodes_[id];
    if (!n.up || !n.engine) return;
    ++steps_;
    n.engine->step(core::Input<SimTypes>(std::move(in)), now_);
    flush(id);
  }

  void flush(NodeId id) {
    Node& n = nodes_[id];
    if (!n.engine) return;
    auto cmds = n.engine->take_commands();
    for (auto& c : cmds) {
#ifdef VORN_SIM_DEBUG
      debug_cmd(id, c);
#endif
      std::visit([&](auto& x) { perform(id, x); }, c);
      if (!n.engine) return;
    }
    observe(id);
    if (!n.engine || n.engine->stopped()) return;
    if (auto d = n.engine->next_deadline()) {
      const Time at = std::max(*d, now_);
      if (!n.tick_at || at < *n.tick_at || *n.tick_at < now_) {
        n.tick_at = at;
        schedule(at, TickEv{id, n.inc});
      }
    }
  }

  Time delay() {
    return Time(rng_.between(1, static_cast<std::uint64_t>(opt_.max_delay.count()) + 1));
  }
  Time storage_delay() {
    return Time(rng_.between(0, static_cast<std::uint64_t>(opt_.storage_max_delay.count()) + 1));
  }

  template <class Cmd>
  void queue_storage(NodeId id, Cmd& c) {
    Node& n = nodes_[id];
    const bool fails =
        opt_.storage_error_per_mille && rng_.chance(opt_.storage_error_per_mille, 1000);
    n.storage.push_back(PendingOp{c.seq, c, fails});
    n.storage_free = std::max(n.storage_free, now_) + storage_delay();
    schedule(n.storage_free, StorageEv{id, n.inc});
  }

  void perform(NodeId id, core::SaveVote& c) { queue_storage(id, c); }
  void perform(NodeId id, core::AppendLog<SimTypes>& c) { queue_storage(id, c); }
  void perform(NodeId id, core::TruncateLog& c) { queue_storage(id, c); }
  void perform(NodeId id, core::SaveCommitted& c) { queue_storage(id, c); }
  void perform(NodeId id, core::PurgeLog& c) { queue_storage(id, c); }
  void perform(NodeId id, core::ApplyEntries<SimTypes>& c) {
    queue_apply(id, ApplyJob{std::move(c.entries)});
  }
  void perform(NodeId id, core::InstallSnapshotData& c) { queue_apply(id, ApplyJob{std::move(c)}); }
  void queue_apply(NodeId id, ApplyJob job) {
    Node& n = nodes_[id];
    n.applies.push_back(std::move(job));
    n.apply_free = std::max(n.apply_free, now_) + storage_delay();
    schedule(n.apply_free, ApplyEv{id, n.inc});
  }

  // The builder takes a view of the applied state now and makes it durable after a storage
  // delay; a crash meanwhile loses it.
  void perform(NodeId id, core::BuildSnapshot&) {
    Node& n = nodes_[id];
    BuildEv ev{id, n.inc, std::nullopt, n.sm};
    if (n.sm.applied) {
      SnapshotMeta meta{n.sm.applied, n.sm.membership,
                        "snap-" + std::to_string(id) + "-" + std::to_string(++snap_seq_)};
      const std::size_t size = static_cast<std::size_t>(
          rng_.between(opt_.snapshot_min_bytes, opt_.snapshot_max_bytes + 1));
      auto bytes = std::make_shared<const std::vector<std::uint8_t>>(encode_snapshot(n.sm, size));
      snaps_[meta.snapshot_id] = SnapRec{meta, n.sm.digest};
      ev.snap = SimSnap{std::move(meta), std::move(bytes)};
    }
    schedule(now_ + storage_delay(), std::move(ev));
  }

  // Sends the current snapshot chunk by chunk, one at a time, each with its own TTL; answers the
  // engine with SnapshotReply when all were taken or at the first failure.
  void perform(NodeId id, core::SendSnapshot& c) {
    Node& n = nodes_[id];
    if (c.max_chunk != cfg_.snapshot_max_chunk_size) {
      violation("node " + std::to_string(id) + " sends snapshot chunks of " +
                std::to_string(c.max_chunk) + " bytes, not the configured cap");
    }
    if (!n.snap) {
      RpcError<SnapshotMismatch> e =
          NetworkError{WrappedError{"NoSnapshot", "the state machine has no snapshot yet"}};
      schedule(now_, SnapDone{id, n.inc, core::SnapshotReply{c.target, c.call, {}, err(e)}});
      return;
    }
    auto chunks = core::snapshot_chunks(c.vote, n.snap->meta, *n.snap->bytes, c.max_chunk);
    check_chunks(id, chunks, *n.snap, c);
    const std::uint64_t key = ++next_call_key_;
    xfers_[key] = Xfer{id, c.target, c.call, c.vote, n.snap->meta, std::move(chunks), 0, c.ttl};
    send_chunk(key);
  }

  // Every transfer: offsets consecutive from 0, at most the cap each, `done` on the last and only
  // there, the snapshot's meta and the sender's vote on each, and the data is the snapshot's.
  void check_chunks(NodeId id, const std::vector<InstallSnapshotRequest>& chunks,
                    const SimSnap& snap, const core::SendSnapshot& c) {
    std::uint64_t off = 0;
    std::size_t dones = 0;
    std::vector<std::uint8_t> all;
    for (std::size_t k = 0; k < chunks.size(); ++k) {
      const auto& ch = chunks[k];
      std::string bad;
      if (ch.offset != off) {
        bad = "offset " + std::to_string(ch.offset) + " after " + std::to_string(off);
      }
      if (ch.data.size() > c.max_chunk) bad = std::to_string(ch.data.size()) + " data bytes";
      if (ch.done != (k + 1 == chunks.size())) bad = "done misplaced";
      if (ch.meta != snap.meta || ch.vote != c.vote) bad = "wrong meta or vote";
      if (!bad.empty()) {
        violation("node " + std::to_string(id) + " snapshot chunk " + std::to_string(k) + ": " +
                  bad);
        return;
      }
      dones += ch.done ? 1 : 0;
      off += ch.data.size();
      all.insert(all.end(), ch.data.begin(), ch.data.end());
    }
    if (dones != 1 || all != *snap.bytes) {
      violation("node " + std::to_string(id) + " snapshot chunks do not carry the snapshot");
    }
  }

  void send_chunk(std::uint64_t key) {
    Xfer& x = xfers_.at(key);
    const auto& ch = x.chunks[x.next];
    ++chunks_sent_;
    ++chunks_to_[x.to];
    max_chunk_bytes_ = std::max<std::uint64_t>(max_chunk_bytes_, ch.data.size());
    note(22, x.from, x.to, ch.offset);
    // A crash of the sender or the receiver while the rest of the chunks are still to come.
    if (now_ < opt_.chaos && x.next > 0 && x.next + 1 < x.chunks.size() &&
        rng_.chance(opt_.transfer_crash_per_mille, 1000)) {
      const NodeId victim = rng_.chance(1, 2) ? x.from : x.to;
      schedule(now_ + delay(), CrashEv{victim, nodes_[victim].inc, 2});
    }
    if (opt_.corrupt_chunk_pct && !ch.data.empty() && rng_.chance(opt_.corrupt_chunk_pct, 100)) {
      InstallSnapshotRequest bad = ch;
      bad.data[rng_.between(0, bad.data.size())] ^= 0x20;
      send(x.from, x.to, key, CallKind::Chunk, x.ttl, std::move(bad));
      return;
    }
    send(x.from, x.to, key, CallKind::Chunk, x.ttl, ch);
  }

  void chunk_answered(std::uint64_t key,
                      Result<InstallSnapshotResponse, RpcError<SnapshotMismatch>> r) {
    auto it = xfers_.find(key);
    if (it == xfers_.end()) return;
    Xfer& x = it->second;
    const bool ok = r && r.value().vote == x.vote;
    if (ok && x.next + 1 < x.chunks.size()) {
      ++x.next;
      // Now and then a wrong chunk reaches the receiver in the middle of the transfer.
      if (opt_.stray_every_ms && now_ < opt_.chaos && rng_.chance(1, 3)) {
        schedule(now_ + delay(), StrayOp{x.to});
      }
      send_chunk(key);
      return;
    }
    std::optional<SnapshotMeta> sent;
    if (ok) sent = x.meta;
    core::SnapshotReply rep{x.to, x.call, sent, std::move(r)};
    const NodeId from = x.from;
    note(23, from, x.to, ok ? 1 : 0);
    xfers_.erase(it);
    if (ok) ++snapshots_sent_;
    step(from, std::move(rep));
  }

  void perform(NodeId id, core::SendVote& c) {
    if (!may_campaign(id)) {
      violation("node " + std::to_string(id) + " asks for votes though it is not a voter");
    }
    send(id, c.target, c.call, CallKind::Vote, c.ttl, c.req);
  }
  void perform(NodeId id, core::SendAppend<SimTypes>& c) {
    std::uint64_t bytes = 0;
    for (const auto& e : c.req.entries) {
      if (const auto* d = std::get_if<std::uint64_t>(&e.payload))
        bytes += SimTypes::payload_size(*d);
    }
    if (c.req.entries.size() > cfg_.max_payload_entries ||
        (c.req.entries.size() > 1 && bytes > cfg_.max_payload_bytes)) {
      violation("append of " + std::to_string(c.req.entries.size()) + " entries and " +
                std::to_string(bytes) + " bytes exceeds the caps");
    }
    send(id, c.target, c.call, CallKind::Append, c.ttl, std::move(c.req));
  }
  void perform(NodeId id, core::RespondVote& r) {
    if (r.result && r.result->vote_granted) {
      const Vote v = r.result->vote;
      auto [it, fresh] = grants_.emplace(std::make_pair(id, v.leader_id.term), v.leader_id.node_id);
      if (!fresh && it->second != v.leader_id.node_id) {
        violation("node " + std::to_string(id) + " granted two candidates in term " +
                  std::to_string(v.leader_id.term));
      }
      Node& n = nodes_[id];
      if (!n.acked_vote || vote_can_replace(v, *n.acked_vote)) n.acked_vote = v;
    }
    reply(id, r.id,
          core::VoteReply{0, 0,
                          r.result ? Result<VoteResponse, RpcError<>>(r.result.value())
                                   : remote_error<VoteResponse>(id, r.result.error())});
  }
  void perform(NodeId id, core::RespondAppend& r) {
    reply(id, r.id,
          core::AppendReply{0, 0,
                            r.result ? Result<AppendEntriesResponse, RpcError<>>(r.result.value())
                                     : remote_error<AppendEntriesResponse>(id, r.result.error())});
  }
  void perform(NodeId id, core::RespondSnapshot& r) {
    if (auto s = strays_.find(r.id); s != strays_.end()) {
      const SnapshotSegmentId got = s->second;
      strays_.erase(s);
      const SnapshotMismatch* m =
          r.result ? nullptr : std::get_if<SnapshotMismatch>(&r.result.error().v);
      if (!m || m->got != got) {
        violation("node " + std::to_string(id) + " did not refuse a stray chunk of " + got.id +
                  " at offset " + std::to_string(got.offset) + " with SnapshotMismatch");
      }
      ++mismatch_checks_;
      if (got.id.rfind("stray-", 0) != 0) ++mismatch_mid_transfer_;
      return;
    }
    reply(id, r.id,
          ChunkReply{r.result ? Result<InstallSnapshotResponse, RpcError<SnapshotMismatch>>(
                                    r.result.value())
                              : err(RpcError<SnapshotMismatch>{
                                    RemoteError<SnapshotMismatch>{id, r.result.error()}})});
  }
  template <class T>
  static Result<T, RpcError<>> remote_error(NodeId id, const RaftError<>& e) {
    return err(RpcError<>{RemoteError<NoApiError>{id, e}});
  }
  void perform(NodeId id, core::RespondClientWrite<SimTypes>& r) {
    if (auto m = changes_.find(r.id); m != changes_.end()) {
      change_answered(id, m->second, r);
      changes_.erase(m);
      return;
    }
    auto it = clients_.find(r.id);
    if (it == clients_.end()) return;
    it->second.answered = true;
    if (!r.result) return;
    const auto& resp = r.result.value();
    ++writes_ok_;
    note(14, id, resp.log_id.index, resp.data);
    auto g = applied_.find(resp.log_id.index);
    if (g == applied_.end() || g->second.first != resp.log_id || g->second.second != resp.data) {
      violation("client write acknowledged at index " + std::to_string(resp.log_id.index) +
                " does not match the applied sequence");
    }
    record_committed(resp.log_id, term_of(id));
  }
  Term term_of(NodeId id) {
    Node& n = nodes_[id];
    return n.engine ? n.engine->vote().leader_id.term : 0;
  }
  void perform(NodeId, core::RespondInitialize&) {}
  void perform(NodeId id, core::Stop& s) {
    note(18, id);
    // Only injected storage failures stop a node in the simulation: a defensive stop means the
    // engine found its own invariants (or the storage contract) broken.
    if (const auto* se = std::get_if<StorageError>(&s.reason.v);
        se && std::holds_alternative<DefensiveError>(se->v)) {
      violation("node " + std::to_string(id) + " stopped: " + se->to_string());
    }
    Node& n = nodes_[id];
    n.tick_at.reset();
    // A node stopped by a storage error is restarted later like a crashed one.
    schedule(now_ + Time(rng_.between(100, 600)), Restart{id});
  }

  template <class Req>
  void send(NodeId from, NodeId to, core::CallId call, CallKind kind, Time ttl, Req req) {
    const std::uint64_t key = ++next_call_key_;
    calls_[key] = Call{from, to, nodes_[from].inc, call, kind, now_ + ttl, false};
    schedule(now_ + ttl, CallTimeout{key});
    if (blocked(from, to) || rng_.chance(opt_.drop_pct, 100)) {
      note(16, from, to, call);
      return;
    }
    const std::uint64_t rq = ++next_req_;
    requests_[rq] = Request{key, false};
    payloads_.emplace(rq, Payload{std::move(req)});
    schedule(link_time(from, to), DeliverReq{to, rq, false});
    if (rng_.chance(opt_.dup_pct, 100)) {
      const std::uint64_t dq = ++next_req_;
      requests_[dq] = Request{key, true};
      payloads_.emplace(dq, payloads_.at(rq));
      schedule(now_ + delay() + delay(), DeliverReq{to, dq, true});
    }
  }

  void reply(NodeId from, core::RequestId rq, AnyReply r) {
    auto it = requests_.find(rq);
    if (it == requests_.end()) return;  // a client or initialisation answer, or unknown
    const Request req = it->second;
    requests_.erase(it);
    if (req.duplicate) return;  // the network's copy: nobody waits for this answer
    auto c = calls_.find(req.call_key);
    if (c == calls_.end() || c->second.answered) return;
    if (blocked(from, c->second.from) || rng_.chance(opt_.drop_pct, 100)) return;
    const Time at = link_time(from, c->second.from);
    if (at >= c->second.deadline) return;  // the caller gives up first
    schedule(at, DeliverReply{req.call_key, std::move(r)});
  }

  bool blocked(NodeId a, NodeId b) const { return cut_.count({a, b}) > 0; }

  // Delivery time on the link a->b: in order, except for the messages the network reorders.
  Time link_time(NodeId a, NodeId b) {
    const Time at = now_ + delay();
    if (rng_.chance(opt_.reorder_pct, 100)) return at;
    Time& last = link_last_[{a, b}];
    last = std::max(last, at);
    return last;
  }
  std::map<std::pair<NodeId, NodeId>, Time> link_last_;

  // ---- event handlers ----
  void handle(TickEv& e) {
    Node& n = nodes_[e.node];
    if (!n.up || e.inc != n.inc || !n.tick_at || *n.tick_at != now_) return;
    n.tick_at.reset();
    note(0, e.node);
    step(e.node, core::Tick{});
  }
  using Payload = std::variant<VoteRequest, AppendEntriesRequest<SimTypes>, InstallSnapshotRequest>;
  std::map<std::uint64_t, Payload> payloads_;

  void handle(DeliverReq& e) {
    auto p = payloads_.find(e.call_key);
    if (p == payloads_.end()) return;
    Payload payload = std::move(p->second);
    payloads_.erase(p);
    auto rq = requests_.find(e.call_key);
    if (rq == requests_.end()) return;
    Node& n = nodes_[e.node];
    const std::uint64_t ck = rq->second.call_key;
    note(1, e.node, ck, e.duplicate);
    if (!n.up) {
      requests_.erase(rq);
      // Connection refused: the caller learns quickly that the peer is unreachable.
      auto c = calls_.find(ck);
      if (!e.duplicate && c != calls_.end() && !c->second.answered) {
        const Time at = now_ + delay();
        if (at < c->second.deadline) {
          const Unreachable u{WrappedError{"sim", "connection refused"}};
          if (c->second.kind == CallKind::Vote) {
            schedule(at, DeliverReply{ck, core::VoteReply{0, 0, err(RpcError<>{u})}});
          } else if (c->second.kind == CallKind::Append) {
            schedule(at, DeliverReply{ck, core::AppendReply{0, 0, err(RpcError<>{u})}});
          } else {
            schedule(at, DeliverReply{ck, ChunkReply{err(RpcError<SnapshotMismatch>{u})}});
          }
        }
      }
      return;
    }
    if (auto* v = std::get_if<VoteRequest>(&payload)) {
      step(e.node, core::VoteIn{e.call_key, *v});
    } else if (auto* ch = std::get_if<InstallSnapshotRequest>(&payload)) {
      // The first chunk comes with the buffer the state machine hands out for receiving.
      std::shared_ptr<SnapshotData> fresh;
      if (ch->offset == 0) fresh = std::make_shared<SnapshotData>();
      step(e.node, core::SnapshotIn{e.call_key, std::move(*ch), std::move(fresh)});
    } else {
      step(e.node, core::AppendIn<SimTypes>{
                       e.call_key, std::get<AppendEntriesRequest<SimTypes>>(std::move(payload))});
    }
  }

  void handle(DeliverReply& e) {
    auto c = calls_.find(e.call_key);
    if (c == calls_.end() || c->second.answered) return;
    Call call = c->second;
    c->second.answered = true;
    Node& n = nodes_[call.from];
    if (!n.up || n.inc != call.from_inc) return;
    note(2, call.from, call.to, call.call);
    std::visit(
        [&](auto& r) {
          if constexpr (std::is_same_v<std::decay_t<decltype(r)>, ChunkReply>) {
            chunk_answered(call.call, std::move(r.result));
          } else {
            r.target = call.to;
            r.call = call.call;
            step(call.from, std::move(r));
          }
        },
        e.reply);
  }

  void handle(CallTimeout& e) {
    auto c = calls_.find(e.call_key);
    if (c == calls_.end()) return;
    Call call = c->second;
    calls_.erase(c);
    if (call.answered) return;
    Node& n = nodes_[call.from];
    if (!n.up || n.inc != call.from_inc) return;
    note(3, call.from, call.to, call.call);
    if (call.kind == CallKind::Vote) {
      RpcError<> t = RpcTimeout{RpcKind::Vote, call.from, call.to, Time(0)};
      step(call.from, core::VoteReply{call.to, call.call, err(t)});
    } else if (call.kind == CallKind::Append) {
      RpcError<> t = RpcTimeout{RpcKind::AppendEntries, call.from, call.to, Time(0)};
      step(call.from, core::AppendReply{call.to, call.call, err(t)});
    } else {
      RpcError<SnapshotMismatch> t =
          RpcTimeout{RpcKind::InstallSnapshot, call.from, call.to, Time(0)};
      chunk_answered(call.call, err(t));
    }
  }

  void handle(StorageEv& e) {
    Node& n = nodes_[e.node];
    if (!n.up || e.inc != n.inc || n.storage.empty()) return;
    PendingOp op = std::move(n.storage.front());
    n.storage.pop_front();
    if (op.fails) {
      note(15, e.node, op.seq);
      n.storage.clear();
      StorageError se{StorageIOError{ErrorSubject{}, ErrorVerb::Write, "injected failure"}};
      step(e.node, core::StorageFailed{se});
      return;
    }
    if (opt_.lying_storage) {
      n.history.push_back(n.durable);
      if (n.history.size() > 4) n.history.pop_front();
    }
    persist(e.node, n, op.cmd);
    note(4, e.node, op.seq);
    step(e.node, core::StorageDone{op.seq});
  }

  void handle(ApplyEv& e) {
    Node& n = nodes_[e.node];
    if (!n.up || e.inc != n.inc || n.applies.empty()) return;
    ApplyJob job = std::move(n.applies.front());
    n.applies.pop_front();
    if (auto* inst = std::get_if<core::InstallSnapshotData>(&job)) {
      install(e.node, *inst);
      return;
    }
    const auto& batch = std::get<std::vector<SimEntry>>(job);
    core::ApplyDone<SimTypes> done;
    for (const auto& entry : batch) {
      const Index want = n.sm.applied ? n.sm.applied->index + 1 : 0;
      if (entry.log_id.index != want) {
        violation("node " + std::to_string(e.node) + " applied index " +
                  std::to_string(entry.log_id.index) + " but expected " + std::to_string(want));
        return;
      }
      apply_entry(n.sm, entry);
      if (const auto* m = entry.membership()) {
        record_membership(StoredMembership{entry.log_id, *m});
      }
      auto [it, fresh] =
          applied_.emplace(entry.log_id.index, std::make_pair(entry.log_id, n.sm.digest));
      if (!fresh && (it->second.first != entry.log_id || it->second.second != n.sm.digest)) {
        violation("node " + std::to_string(e.node) +
                  " applied a different entry or state at index " +
                  std::to_string(entry.log_id.index));
        return;
      }
      record_committed(entry.log_id, term_of(e.node));
      done.responses.push_back(n.sm.digest);
    }
    if (n.persistent_sm) n.sm_durable = n.sm;
    note(5, e.node, n.sm.applied ? n.sm.applied->index : 0);
    step(e.node, std::move(done));
  }

  static void apply_entry(SmState& sm, const SimEntry& entry) {
    std::uint64_t x = entry.log_id.index * 1000003 + entry.log_id.leader_id.term;
    if (const auto* d = std::get_if<std::uint64_t>(&entry.payload)) {
      x ^= *d * 0x9e3779b97f4a7c15ULL;
    }
    std::uint64_t s = sm.digest ^ x;
    sm.digest = Rng::splitmix(s);
    sm.applied = entry.log_id;
    if (const auto* m = entry.membership()) sm.membership = StoredMembership{entry.log_id, *m};
  }

  // The state at `id` must be the one every node reached by applying the log up to it.
  void check_reference(NodeId node, const LogId& id, std::uint64_t digest, const char* what) {
    auto g = applied_.find(id.index);
    if (g == applied_.end() || g->second.first != id || g->second.second != digest) {
      violation("node " + std::to_string(node) + " " + what + " a state at " + to_string(id) +
                " that no node reached by applying the log");
    }
  }

  // Installs a received snapshot: the data must decode to the state its builder saw, which must
  // be the reference state at its last log id; it replaces the state machine durably.
  void install(NodeId id, const core::InstallSnapshotData& c) {
    Node& n = nodes_[id];
    const std::string who = "node " + std::to_string(id);
    if (!c.meta.last_log_id || !c.data) {
      violation(who + " installs a snapshot without a last log id or data");
      return;
    }
    const LogId last = *c.meta.last_log_id;
    auto rec = snaps_.find(c.meta.snapshot_id);
    if (rec == snaps_.end() || rec->second.meta != c.meta) {
      violation(who + " installs snapshot " + c.meta.snapshot_id + " with a meta nobody built");
      return;
    }
    const auto decoded = decode_snapshot(c.data->bytes);
    if (!decoded || decoded->first != last || decoded->second != rec->second.digest) {
      violation(who + " installs snapshot " + c.meta.snapshot_id + " with corrupted data (" +
                std::to_string(c.data->bytes.size()) + " bytes)");
      return;
    }
    // The installed state equals the one every node (the leader among them) had at last_log_id.
    check_reference(id, last, decoded->second, "installs");
    if (n.sm.applied && n.sm.applied->index >= last.index) {
      violation(who + " installs snapshot " + to_string(last) + " over a state machine at " +
                to_string(n.sm.applied));
      return;
    }
    n.sm = SmState{last, decoded->second, c.meta.last_membership};
    n.sm_durable = n.sm;
    n.snap = SimSnap{c.meta, std::make_shared<const std::vector<std::uint8_t>>(c.data->bytes)};
    ++snapshots_installed_;
    if (!voters_.count(id)) ++learner_installs_;
    record_membership(c.meta.last_membership);
    note(24, id, last.index);
    record_committed(last, term_of(id));
    // The window between the install and the purge behind it.
    if (now_ < opt_.chaos && rng_.chance(opt_.install_crash_per_mille, 1000)) {
      schedule(now_ + storage_delay(), CrashEv{id, n.inc, 1});
    }
    step(id, core::SnapshotInstalled{});
  }

  void handle(BuildEv& b) {
    Node& n = nodes_[b.node];
    if (!n.up || b.inc != n.inc) return;  // lost in a crash
    std::optional<SnapshotMeta> meta;
    if (b.snap) {
      meta = b.snap->meta;
      ++snapshots_built_;
      note(21, b.node, b.snap->meta.last_log_id->index);
      // An install meanwhile may have left a newer snapshot: the newer one stays current.
      if (!n.snap || n.snap->meta.last_log_id->index < b.snap->meta.last_log_id->index) {
        n.snap = std::move(b.snap);
        if (!n.persistent_sm &&
            (!n.sm_durable.applied || n.sm_durable.applied->index < b.view.applied->index)) {
          n.sm_durable = b.view;
        }
      }
    }
    step(b.node, core::SnapshotBuilt{std::move(meta)});
  }

  void handle(SnapDone& d) {
    Node& n = nodes_[d.node];
    if (!n.up || d.inc != n.inc) return;
    step(d.node, std::move(d.reply));
  }

  void handle(CrashEv& c) {
    Node& n = nodes_[c.node];
    if (now_ >= opt_.chaos || !n.up || n.inc != c.inc) return;
    if (c.why == 1) ++install_crashes_;
    if (c.why == 2) ++transfer_crashes_;
    crash(c.node);
    schedule(now_ + Time(rng_.between(50, 1000)), Restart{c.node});
  }

  static raft::Node addr(NodeId id) { return raft::Node{"n" + std::to_string(id) + ":2377"}; }

  // Asks the leader for a membership change drawn from its current membership: new learners
  // from the pool, promotions, removals of voters (retain on or off) and of learners, whole
  // voter-set replacements (joint), address changes, and requests that must be refused.
  void handle(MemberOp&) {
    if (now_ >= opt_.chaos) return;
    schedule(now_ + Time(rng_.between(1, 2 * opt_.member_every_ms)), MemberOp{});
    std::optional<NodeId> lead;
    for (auto& [id, n] : nodes_) {
      if (n.up && n.engine && n.engine->state() == ServerState::Leader &&
          (!lead ||
           n.engine->vote().leader_id.term > nodes_[*lead].engine->vote().leader_id.term)) {
        lead = id;
      }
    }
    if (!lead) return;
    const Membership m = nodes_[*lead].engine->effective_membership().membership;
    // Changes apply to the latest config (the second of a joint membership).
    const std::set<NodeId> voters = m.configs.empty() ? std::set<NodeId>{} : m.configs.back();
    const std::set<NodeId> learners = m.learner_ids();
    if (voters.empty()) return;
    std::set<NodeId> outsiders;
    for (const auto& [id, _] : nodes_) {
      if (!m.nodes.count(id)) outsiders.insert(id);
    }
    auto any = [&](const std::set<NodeId>& from) {
      auto it = from.begin();
      std::advance(it, static_cast<long>(rng_.between(0, from.size())));
      return *it;
    };
    using CM = ChangeMembers;
    ChangeMembers ch;
    ChangeReq req;
    req.retain = rng_.chance(1, 2);
    const std::uint64_t p = rng_.between(0, 100);
    if (p < 25 && !outsiders.empty()) {
      const NodeId x = any(outsiders);
      ch.v = CM::AddNodes{{{x, addr(x)}}};
    } else if (p < 50 && !learners.empty()) {
      ch.v = CM::AddVoterIds{{any(learners)}};
    } else if (p < 65 && voters.size() > 1) {
      std::set<NodeId> others = voters;
      if (!opt_.leader_removes_itself) others.erase(*lead);
      req.removed = any(others);
      ch.v = CM::RemoveVoters{{*req.removed}};
    } else if (p < 75 && !learners.empty()) {
      ch.v = CM::RemoveNodes{{any(learners)}};
    } else if (p < 80) {
      std::set<NodeId> ids;
      for (const auto& [id, _] : m.nodes) {
        if (rng_.chance(1, 2)) ids.insert(id);
      }
      if (ids.empty()) ids.insert(any(voters));
      if (!opt_.leader_removes_itself && m.nodes.count(*lead)) ids.insert(*lead);
      req.voters = ids;
      ch.v = CM::ReplaceAllVoters{std::move(ids)};
    } else if (p < 84) {
      const NodeId v = any(voters);
      ch.v = CM::SetNodes{{{v, raft::Node{"n" + std::to_string(v) + "-moved:2377"}}}};
    } else if (p < 89 && !outsiders.empty()) {
      const NodeId x = any(outsiders);
      req.refusal = ChangeMembershipError{LearnerNotFound{x}};
      ch.v = CM::AddVoterIds{{x}};
    } else if (p < 94) {
      req.refusal = ChangeMembershipError{EmptyMembership{}};
      ch.v = CM::RemoveVoters{voters};
    } else {
      const NodeId v = any(voters);
      req.refusal = ChangeMembershipError{LearnerNotFound{v}};
      ch.v = CM::RemoveNodes{{v}};
    }
    if (!req.refusal) {
      auto plan = plan_membership_change(m, ch, req.retain);
      if (!plan) {
        violation("the simulator drew a membership change its leader cannot plan: " +
                  to_string(plan.error()));
        return;
      }
      req.expect = plan.value().back();
    }
    const core::RequestId rq = ++next_req_;
    changes_[rq] = req;
    note(26, *lead, rq, ch.v.index());
    step(*lead, core::ChangeMembership{rq, std::move(ch), req.retain});
  }

  void change_answered(NodeId id, const ChangeReq& req, core::RespondClientWrite<SimTypes>& r) {
    const std::string who = "node " + std::to_string(id);
    if (r.result) {
      const auto& resp = r.result.value();
      if (req.refusal) {
        violation(who + " accepted a membership change it must refuse with " +
                  to_string(*req.refusal));
      } else if (!resp.membership) {
        violation(who + " answered a membership change without the membership");
      } else if (req.expect && *resp.membership != *req.expect) {
        violation(who + " ended a membership change with another membership than asked");
      } else if (resp.membership->is_joint()) {
        violation(who + " answered a membership change at its joint entry");
      } else if (req.removed &&
                 resp.membership->nodes.count(*req.removed) != (req.retain ? 1u : 0u)) {
        violation(who + " removed voter " + std::to_string(*req.removed) +
                  (req.retain ? " without keeping it as a learner" : " but kept it as a node"));
      } else if (req.voters && resp.membership->configs.front() != *req.voters) {
        violation(who + " replaced the voters with another set than asked");
      }
      ++changes_ok_;
      change_ok_.insert(r.id);
      note(14, id, resp.log_id.index, resp.data);
      auto g = applied_.find(resp.log_id.index);
      if (g == applied_.end() || g->second.first != resp.log_id || g->second.second != resp.data) {
        violation("membership change acknowledged at index " + std::to_string(resp.log_id.index) +
                  " does not match the applied sequence");
      }
      record_committed(resp.log_id, term_of(id));
      return;
    }
    if (const auto* cm = std::get_if<ChangeMembershipError>(&r.result.error())) {
      if (std::holds_alternative<InProgress>(*cm)) return;  // another change is still under way
      if (!req.refusal || *cm != *req.refusal) {
        violation(who + " refused a membership change with " + to_string(*cm));
        return;
      }
      ++change_refusals_;
    }
    // ForwardToLeader or Fatal: the leader lost its office or stopped; the outcome is unknown.
  }

  // Records a committed membership (applied, or carried by a snapshot).
  void record_membership(const StoredMembership& sm) {
    if (!sm.log_id) return;
    auto [it, fresh] = committed_memberships_.emplace(sm.log_id->index, sm.membership);
    if (!fresh && it->second != sm.membership) {
      violation("two different memberships committed at index " + std::to_string(sm.log_id->index));
    }
  }

  // A chunk that does not continue the transfer the node is receiving (or one it never began)
  // must be refused with SnapshotMismatch naming it. The chunk carries the vote of the node's
  // leader, as a stray or late chunk from it would.
  void handle(StrayOp& op) {
    if (now_ >= opt_.chaos) return;
    NodeId id{};
    if (op.to) {
      id = *op.to;
    } else {
      schedule(now_ + Time(rng_.between(1, 2 * opt_.stray_every_ms)), StrayOp{});
      auto it = nodes_.begin();
      std::advance(it, static_cast<long>(rng_.between(0, nodes_.size())));
      id = it->first;
    }
    Node& n = nodes_[id];
    if (!n.up || !n.engine || n.engine->stopped()) return;
    const E& e = *n.engine;
    const auto leader = e.current_leader();
    if (!leader || *leader == id || !e.vote().committed) return;
    InstallSnapshotRequest req;
    req.vote = e.vote();
    const Xfer* x = nullptr;
    for (const auto& [_, t] : xfers_) {
      if (t.to == id && t.next > 0) x = &t;
    }
    if (x && (op.to || rng_.chance(3, 4))) {
      // The snapshot being received, at an offset past its end: never the next one.
      std::uint64_t total = 0;
      for (const auto& ch : x->chunks) total += ch.data.size();
      req.meta = x->meta;
      req.offset = total + 1 + rng_.between(0, 64);
    } else {
      req.meta.last_log_id = e.committed();
      req.meta.snapshot_id = "stray-" + std::to_string(++snap_seq_);
      req.offset = rng_.between(1, 4096);
    }
    req.data.assign(rng_.between(1, 64), std::uint8_t{0x5a});
    req.done = rng_.chance(1, 2);
    const core::RequestId rq = ++next_req_;
    strays_[rq] = SnapshotSegmentId{req.meta.snapshot_id, req.offset};
    note(25, id, rq, req.offset);
    step(id, core::SnapshotIn{rq, std::move(req), nullptr});
    if (strays_.erase(rq)) {
      violation("node " + std::to_string(id) + " did not answer a stray chunk at once");
    }
  }

  // ---- snapshot data ----
  // Layout: magic, size, digest, last log id (index, term, leader node), padding derived from the
  // digest and index, and a checksum of everything before it; numbers are little-endian.
  static constexpr std::uint64_t kSnapMagic = 0x31534e5341524f56ULL;
  static constexpr std::size_t kSnapHeader = 48;
  static void put64(std::vector<std::uint8_t>& b, std::uint64_t v) {
    for (int i = 0; i < 8; ++i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  }
  static std::uint64_t get64(const std::vector<std::uint8_t>& b, std::size_t at) {
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < 8; ++i) v |= std::uint64_t{b[at + i]} << (8 * i);
    return v;
  }
  static std::uint64_t checksum(const std::vector<std::uint8_t>& b, std::size_t n) {
    std::uint64_t h = 1469598103934665603ULL;
    for (std::size_t i = 0; i < n; ++i) h = (h ^ b[i]) * 1099511628211ULL;
    return h;
  }
  static std::vector<std::uint8_t> padding(std::uint64_t digest, Index index, std::size_t n) {
    std::vector<std::uint8_t> out;
    out.reserve(n + 8);
    std::uint64_t x = digest ^ (index * 0x9e3779b97f4a7c15ULL);
    while (out.size() < n) put64(out, Rng::splitmix(x));
    out.resize(n);
    return out;
  }
  static std::vector<std::uint8_t> encode_snapshot(const SmState& sm, std::size_t size) {
    size = std::max(size, kSnapHeader + 8);
    std::vector<std::uint8_t> b;
    b.reserve(size);
    put64(b, kSnapMagic);
    put64(b, size);
    put64(b, sm.digest);
    put64(b, sm.applied->index);
    put64(b, sm.applied->leader_id.term);
    put64(b, sm.applied->leader_id.node_id);
    const auto pad = padding(sm.digest, sm.applied->index, size - kSnapHeader - 8);
    b.insert(b.end(), pad.begin(), pad.end());
    put64(b, checksum(b, b.size()));
    return b;
  }
  // The last log id and digest a snapshot's data holds, or nothing when it is damaged.
  static std::optional<std::pair<LogId, std::uint64_t>> decode_snapshot(
      const std::vector<std::uint8_t>& b) {
    if (b.size() < kSnapHeader + 8 || get64(b, 0) != kSnapMagic || get64(b, 8) != b.size()) {
      return std::nullopt;
    }
    if (get64(b, b.size() - 8) != checksum(b, b.size() - 8)) return std::nullopt;
    const std::uint64_t digest = get64(b, 16);
    const LogId id{LeaderId{get64(b, 32), get64(b, 40)}, get64(b, 24)};
    const auto pad = padding(digest, id.index, b.size() - kSnapHeader - 8);
    if (!std::equal(pad.begin(), pad.end(), b.begin() + kSnapHeader)) return std::nullopt;
    return std::make_pair(id, digest);
  }

  void handle(ClientOp&) {
    if (clients_stopped_) return;
    submit_write(pick_target(), false);
    const auto gap = static_cast<std::uint64_t>(opt_.write_every.count());
    schedule(now_ + Time(rng_.between(1, 2 * gap + 1)), ClientOp{});
  }

  NodeId pick_target() {
    // Mostly the node believed to lead, sometimes any node (which forwards the caller).
    if (rng_.chance(4, 5)) {
      for (auto& [id, n] : nodes_) {
        if (n.up && n.engine && n.engine->state() == ServerState::Leader) return id;
      }
    }
    auto it = nodes_.begin();
    std::advance(it, static_cast<long>(rng_.between(0, nodes_.size())));
    return it->first;
  }

  void submit_write(NodeId id, bool after_heal) {
    Node& n = nodes_[id];
    if (!n.up) return;
    const core::RequestId r = ++next_req_;
    const std::uint64_t value = ++next_value_;
    clients_[r] = ClientReq{id, n.inc, value, after_heal, false};
    note(6, id, r, value);
    step(id, core::ClientWrite<SimTypes>{r, value});
  }

  void handle(FaultOp&) {
    if (now_ >= opt_.chaos) return;
    ++cut_epoch_;
    const std::uint64_t pick = rng_.between(0, 100);
    std::vector<NodeId> ids;
    for (auto& [id, _] : nodes_) ids.push_back(id);
    const NodeId a = ids[rng_.between(0, ids.size())];
    const NodeId b = ids[rng_.between(0, ids.size())];
    if (pick < 30) {
      crash(a);
      schedule(now_ + Time(rng_.between(50, 1500)), Restart{a});
    } else if (pick < 55) {
      // Partition: a random subset on one side.
      cut_.clear();
      std::set<NodeId> side;
      for (NodeId id : ids) {
        if (rng_.chance(1, 2)) side.insert(id);
      }
      for (NodeId x : ids) {
        for (NodeId y : ids) {
          if (side.count(x) != side.count(y)) cut_.insert({x, y});
        }
      }
      note(9, 0, side.size());
    } else if (pick < 70) {
      if (a != b) cut_.insert({a, b});  // one-way link
      note(11, a, b);
    } else if (pick < 85) {
      cut_.clear();
      note(10, 0);
    } else if (pick < 93) {
      // Isolate the leader: it must step down within election_timeout_max (and a heartbeat).
      for (auto& [id, n] : nodes_) {
        if (n.up && n.engine && n.engine->state() == ServerState::Leader) {
          for (NodeId y : ids) {
            if (y != id) {
              cut_.insert({id, y});
              cut_.insert({y, id});
            }
          }
          note(9, id, 1);
          if (n.engine->effective_membership().membership.voter_ids().size() > 1) {
            schedule(now_ + cfg_.election_timeout_max + cfg_.heartbeat_interval + Time(20),
                     CheckStepDown{id, n.inc, n.engine->vote().leader_id.term, now_, cut_epoch_,
                                   n.engine->effective_membership().log_id});
          }
          break;
        }
      }
    } else {
      // The timer switch: the leader's ticks go off for a while.
      for (auto& [id, n] : nodes_) {
        if (n.up && n.engine && n.engine->state() == ServerState::Leader) {
          step(id, core::SetTick{false});
          ticks_off_.insert(id);
          schedule(now_ + Time(rng_.between(100, 1500)), TickOn{id, n.inc, ++tick_gen_});
          tick_off_gen_[id] = tick_gen_;
          note(19, id);
          break;
        }
      }
    }
    schedule(now_ + Time(rng_.between(1, 2 * opt_.fault_every_ms)), FaultOp{});
  }

  void handle(TickOn& t) {
    Node& n = nodes_[t.node];
    if (!n.up || n.inc != t.inc || !ticks_off_.count(t.node)) return;
    if (tick_off_gen_[t.node] != t.gen) return;
    ticks_off_.erase(t.node);
    tick_on_at_[t.node] = now_;
    note(20, t.node);
    step(t.node, core::SetTick{true});
  }

  void handle(CheckStepDown& c) {
    Node& n = nodes_[c.node];
    if (!n.up || n.inc != c.inc || !n.engine) return;
    // A leader that changed the membership meanwhile may lead alone now (a leader of two voters
    // that removed the other one commits that alone).
    if (n.engine->effective_membership().log_id != c.membership) return;
    bool isolated = true;
    for (auto& [id, _] : nodes_) {
      if (id != c.node && !(blocked(c.node, id) && blocked(id, c.node))) isolated = false;
    }
    // A leader whose ticks were off meanwhile measures its quorum window from the switch-on.
    auto on = tick_on_at_.find(c.node);
    const bool ticked =
        !ticks_off_.count(c.node) && (on == tick_on_at_.end() || on->second <= c.since);
    if (isolated && ticked && c.epoch == cut_epoch_) ++stepdown_checks_;
    if (isolated && ticked && c.epoch == cut_epoch_ && n.engine->state() == ServerState::Leader &&
        n.engine->vote().leader_id.term == c.term) {
      violation("isolated leader " + std::to_string(c.node) +
                " did not step down within election_timeout_max");
    }
  }

  void handle(RestartAll&) {
    opt_.storage_error_per_mille = 0;
    for (NodeId id : std::set<NodeId>(ticks_off_)) {
      ticks_off_.erase(id);
      tick_on_at_[id] = now_;
      note(20, id);
      step(id, core::SetTick{true});
    }
    for (auto& [id, n] : nodes_) {
      if (!n.up || (n.engine && n.engine->stopped())) {
        if (n.up) crash(id);
        note(8, id);
        start_node(id);
      }
    }
  }

  void handle(HealAll&) {
    ++cut_epoch_;
    cut_.clear();
    opt_.drop_pct = 0;
    opt_.dup_pct = 0;
    opt_.reorder_pct = 0;
    opt_.max_delay = std::min(opt_.max_delay, Time(5));  // a healthy network
    note(10, 1);
  }

  void handle(Restart& r) {
    Node& n = nodes_[r.node];
    if (n.up && n.engine && !n.engine->stopped()) return;
    if (n.up) crash(r.node);
    note(8, r.node);
    start_node(r.node);
  }

#ifdef VORN_SIM_DEBUG
  // Debugging aid: build with -DVORN_SIM_DEBUG to print every command of a run to stderr.
  void debug_cmd(NodeId id, const core::Command<SimTypes>& c) {
    auto lid = [](const std::optional<LogId>& l) { return to_string(l); };
    std::visit(
        [&](const auto& x) {
          using T = std::decay_t<decltype(x)>;
          std::fprintf(stderr, "t=%ld n=%lu ", (long)now_.count(), id);
          if constexpr (std::is_same_v<T, core::SaveVote>) {
            std::fprintf(stderr, "SaveVote seq=%lu T%lu-N%lu c=%d\n", x.seq, x.vote.leader_id.term,
                         x.vote.leader_id.node_id, x.vote.committed);
          } else if constexpr (std::is_same_v<T, core::AppendLog<SimTypes>>) {
            std::fprintf(stderr, "AppendLog seq=%lu n=%zu first=%s last=%s\n", x.seq,
                         x.entries.size(), lid(x.entries.front().log_id).c_str(),
                         lid(x.entries.back().log_id).c_str());
          } else if constexpr (std::is_same_v<T, core::TruncateLog>) {
            std::fprintf(stderr, "Truncate seq=%lu since=%s\n", x.seq, lid(x.since).c_str());
          } else if constexpr (std::is_same_v<T, core::SaveCommitted>) {
            std::fprintf(stderr, "SaveCommitted seq=%lu %s\n", x.seq, lid(x.committed).c_str());
          } else if constexpr (std::is_same_v<T, core::SendAppend<SimTypes>>) {
            std::fprintf(stderr, "SendAppend to=%lu call=%lu prev=%s n=%zu commit=%s\n", x.target,
                         x.call, lid(x.req.prev_log_id).c_str(), x.req.entries.size(),
                         lid(x.req.leader_commit).c_str());
          } else if constexpr (std::is_same_v<T, core::RespondAppend>) {
            std::fprintf(stderr, "RespondAppend id=%lu ok=%d kind=%zu\n", x.id,
                         (int)x.result.has_value(), x.result ? x.result->v.index() : 99);
          } else if constexpr (std::is_same_v<T, core::SendVote>) {
            std::fprintf(stderr, "SendVote to=%lu T%lu\n", x.target, x.req.vote.leader_id.term);
          } else if constexpr (std::is_same_v<T, core::RespondVote>) {
            std::fprintf(stderr, "RespondVote granted=%d\n",
                         x.result ? (int)x.result->vote_granted : -1);
          } else {
            std::fprintf(stderr, "cmd %zu\n", c.index());
          }
        },
        c);
  }
#endif

  // ---- checkers ----
  // Whether a node may campaign: a voter of its latest membership, or a voter of the latest
  // membership it knows committed while a later one that leaves it out is not committed yet (it
  // may have to finish that change itself). A node that is a voter in neither, a learner,
  // never campaigns.
  bool may_campaign(NodeId id) {
    const Node& n = nodes_[id];
    const E& e = *n.engine;
    const auto eff = e.effective_membership();
    if (eff.membership.is_voter(id)) return true;
    if (cmp(eff.log_id, e.committed()) <= 0) return false;
    // The latest committed membership it holds: in its log, or else applied by its state
    // machine (purged membership entries are all applied).
    std::optional<Membership> cm;
    for (const auto& en : e.entries()) {
      if (!e.committed() || en.log_id.index > e.committed()->index) break;
      if (const auto* m = en.membership()) cm = *m;
    }
    if (!cm) cm = n.sm.membership.membership;
    return cm->is_voter(id);
  }

  void observe(NodeId id) {
    Node& n = nodes_[id];
    const E& e = *n.engine;
    // Only voters campaign and win. A leader that removed itself from the voters leads on until
    // that membership commits, and then steps down.
    const auto eff = e.effective_membership();
    const bool voter = eff.membership.is_voter(id);
    if (e.state() == ServerState::Candidate && !voter && !may_campaign(id)) {
      violation("node " + std::to_string(id) + " campaigns though it is not a voter");
    }
    if (e.state() == ServerState::Leader && !voter) {
      if (!leaders_.count(e.vote().leader_id.term) && !may_campaign(id)) {
        violation("node " + std::to_string(id) + " won an election though it is not a voter");
      } else if (cmp(e.committed(), eff.log_id) >= 0) {
        violation("node " + std::to_string(id) +
                  " still leads after its removal from the voters (" + to_string(eff.log_id) +
                  ") committed");
      }
    }
    if (e.state() == ServerState::Leader) {
      const Term t = e.vote().leader_id.term;
      auto it = leaders_.find(t);
      if (it == leaders_.end()) {
        note(12, id, t);
        // A node whose removal from the voters was committed leads only if a later membership
        // in its log made it a voter again, or while it has not learnt of the commit (it then
        // finishes the change and steps down, checked above). Voters that know of the commit
        // refuse it their votes.
        if (!committed_memberships_.empty()) {
          const auto& [mi, mm] = *committed_memberships_.rbegin();
          if (!mm.is_voter(id) && !may_campaign(id) && (!eff.log_id || eff.log_id->index <= mi)) {
            violation("node " + std::to_string(id) + " became leader of term " + std::to_string(t) +
                      " after its removal at " + std::to_string(mi) + " was committed\n" +
                      describe());
          }
        }
        // Remember the new leader's log, for leader completeness.
        LeaderRec rec{id, {}, e.last_purged()};
        // A purge point is an applied entry: it must be on the reference sequence.
        if (const auto& p = rec.purged) {
          auto g = applied_.find(p->index);
          if (g == applied_.end() || g->second.first != *p) {
            violation("new leader " + std::to_string(id) + " has purged up to " + to_string(*p) +
                      ", which is not an applied entry");
          }
        }
        for (const auto& en : e.entries()) rec.log[en.log_id.index] = en.log_id;
        // Everything known to be committed so far must be in the new leader's log or behind its
        // purge point (in its snapshot).
        for (const auto& [idx, c] : committed_) {
          if (!rec.holds(idx, c.first)) {
            violation("new leader " + std::to_string(id) + " of term " + std::to_string(t) +
                      " lacks committed entry " + std::to_string(idx));
          }
        }
        leaders_[t] = std::move(rec);
      } else if (it->second.node != id) {
        violation("two leaders in term " + std::to_string(t) + ": " +
                  std::to_string(it->second.node) + " and " + std::to_string(id));
      }
    }
    if (const auto& c = e.committed(); c && (!n.recorded_commit || *n.recorded_commit < c->index)) {
      const Index from = n.recorded_commit ? *n.recorded_commit + 1 : 0;
      for (Index i = from; i <= c->index; ++i) {
        if (auto id2 = e.log_id_at(i)) record_committed(*id2, e.vote().leader_id.term);
      }
      n.recorded_commit = c->index;
      note(13, id, c->index);
    }
  }

  // Records an entry reported committed by a node whose current term is `term`: the commit was
  // made by a leader of that term or an earlier one.
  void record_committed(const LogId& id, Term term) {
    auto [it, fresh] = committed_.emplace(id.index, std::make_pair(id, term));
    if (!fresh) {
      if (it->second.first != id) {
        violation("two different entries committed at index " + std::to_string(id.index));
      }
      it->second.second = std::min(it->second.second, term);
    }
    max_commit_ = std::max<std::uint64_t>(max_commit_, id.index);
  }

  void periodic_checks() {
    // Log matching between every pair of running nodes.
    std::vector<NodeId> up;
    for (auto& [id, n] : nodes_) {
      if (n.up && n.engine) up.push_back(id);
    }
    for (std::size_t i = 0; i < up.size(); ++i) {
      for (std::size_t j = i + 1; j < up.size(); ++j) check_log_matching(up[i], up[j]);
    }
    // A node's membership is the latest membership entry in its log, or, when its log holds
    // none, one from before the log (a snapshot's or its state machine's).
    for (NodeId id : up) {
      const E& e = *nodes_[id].engine;
      const auto eff = e.effective_membership().log_id;
      const auto& log = e.entries();
      std::optional<LogId> latest;
      for (auto it = log.rbegin(); it != log.rend(); ++it) {
        if (it->is_membership()) {
          latest = it->log_id;
          break;
        }
      }
      const bool ok =
          latest ? eff == latest
                 : (!eff || (log.empty() ? !e.last_purged() || eff->index <= e.last_purged()->index
                                         : eff->index < log.front().log_id.index));
      if (!ok) {
        violation("node " + std::to_string(id) + " has membership " + to_string(eff) +
                  " though the latest membership entry in its log is " + to_string(latest) +
                  " (log " +
                  to_string(log.empty() ? std::nullopt : std::optional(log.front().log_id)) +
                  " to " + to_string(e.last_log_id()) + ")");
      }
    }
    // A leader replicates to every other member, learners included, and reports each one.
    for (NodeId id : up) {
      const E& e = *nodes_[id].engine;
      if (e.state() != ServerState::Leader) continue;
      const auto m = e.metrics();
      std::set<NodeId> want, have;
      for (const auto& [nid, _] : e.effective_membership().membership.nodes) {
        if (nid != id) want.insert(nid);
      }
      if (m.replication) {
        for (const auto& [nid, _] : *m.replication) have.insert(nid);
      }
      if (want != have) {
        violation("leader " + std::to_string(id) +
                  " reports replication to other nodes than its members");
      }
    }
    // One membership change at a time: at most one membership entry in any log beyond the highest
    // index known committed.
    for (NodeId id : up) {
      const auto& log = nodes_[id].engine->entries();
      std::size_t pending = 0;
      for (auto it = log.rbegin(); it != log.rend() && it->log_id.index > max_commit_; ++it) {
        if (it->is_membership()) ++pending;
      }
      if (pending > 1) {
        violation("node " + std::to_string(id) + " has " + std::to_string(pending) +
                  " uncommitted membership entries");
      }
    }
  }

  void check_log_matching(NodeId a, NodeId b) {
    const auto& la = nodes_[a].engine->entries();
    const auto& lb = nodes_[b].engine->entries();
    if (la.empty() || lb.empty()) return;
    const Index lo = std::max(la.front().log_id.index, lb.front().log_id.index);
    const Index hi = std::min(la.back().log_id.index, lb.back().log_id.index);
    bool matched_above = false;
    for (Index i = hi + 1; i-- > lo;) {
      const auto& ea = la[i - la.front().log_id.index];
      const auto& eb = lb[i - lb.front().log_id.index];
      if (ea.log_id == eb.log_id) {
        matched_above = true;
        if (ea.payload != eb.payload) {
          violation("log matching: same log id, different payload at index " + std::to_string(i));
          return;
        }
      } else if (matched_above) {
        violation("log matching: nodes " + std::to_string(a) + " and " + std::to_string(b) +
                  " agree above index " + std::to_string(i) + " but differ at it");
        return;
      }
    }
  }

  void final_checks() {
    periodic_checks();
    // Leader completeness: every committed entry is in the log of every later-term leader.
    for (const auto& [idx, c] : committed_) {
      const LogId& id = c.first;
      for (auto it = leaders_.upper_bound(c.second); it != leaders_.end(); ++it) {
        if (!it->second.holds(idx, id)) {
          violation("leader of term " + std::to_string(it->first) + " lacks committed entry " +
                    std::to_string(idx));
          return;
        }
      }
    }
    // Durability: every committed entry is on the disk of a majority of the latest committed
    // membership's voters (which all acknowledged it, or the entry that added them, after it),
    // in the log or in the durable state machine (whose states all match the reference).
    std::set<NodeId> final_voters;
    for (const auto& [id, _] : voters_) final_voters.insert(id);
    if (!committed_memberships_.empty()) {
      final_voters = committed_memberships_.rbegin()->second.voter_ids();
    }
    for (const auto& [idx, c] : committed_) {
      const LogId& id = c.first;
      std::size_t have = 0;
      for (NodeId v : final_voters) {
        Node& n = nodes_[v];
        auto f = n.durable.log.find(idx);
        if ((f != n.durable.log.end() && f->second.log_id == id) ||
            (n.sm_durable.applied && n.sm_durable.applied->index >= idx)) {
          ++have;
        }
      }
      if (have * 2 <= final_voters.size()) {
        violation("committed entry " + std::to_string(idx) + " is durable on only " +
                  std::to_string(have) + " nodes");
        return;
      }
    }
  }

  void run_liveness(Time heal_at) {
    const Time bound = heal_at + 2 * cfg_.election_timeout_max;
    std::optional<NodeId> leader;
    while (!failure_) {
      leader = stable_leader();
      if (leader || queue_.empty() || queue_.begin()->first.first > bound) break;
      run_until(queue_.begin()->first.first);
    }
    if (failure_) return;
    if (!leader) {
      violation("no leader within 2 x election_timeout_max after the network healed\n" +
                describe());
      return;
    }
    // Pending writes complete: writes submitted to the leader now succeed, and every earlier
    // write on a running node gets its answer.
    clients_stopped_ = true;
    std::vector<core::RequestId> mine;
    for (int i = 0; i < 5 && !failure_; ++i) {
      mine.push_back(next_req_ + 1);
      submit_write(*leader, true);
    }
    run_until(now_ + 2 * cfg_.election_timeout_max + opt_.settle);
    if (failure_) return;
    for (auto r : mine) {
      auto it = clients_.find(r);
      if (it == clients_.end() || !it->second.answered) {
        violation("a write submitted after the heal was not answered");
        return;
      }
    }
    for (const auto& [r, c] : clients_) {
      if (!c.answered && nodes_[c.node].up && nodes_[c.node].inc == c.inc) {
        violation("write " + std::to_string(r) + " on node " + std::to_string(c.node) +
                  " never answered");
        return;
      }
    }
  }

  // The hand-over by timer switch: with the leader's ticks off and writes still submitted to it,
  // another node is elected within election_timeout_max and a few heartbeats, and the old
  // leader ends as a follower that answers the writes it held.
  void run_timer_switch() {
    const auto old = stable_leader();
    if (!old || nodes_[*old].engine->effective_membership().membership.voter_ids().size() < 2) {
      return;
    }
    const Term term = nodes_[*old].engine->vote().leader_id.term;
    const Time t0 = now_;
    step(*old, core::SetTick{false});
    ticks_off_.insert(*old);
    tick_off_gen_[*old] = ++tick_gen_;
    std::vector<core::RequestId> held;
    for (int i = 0; i < 3; ++i) {
      held.push_back(next_req_ + 1);
      submit_write(*old, true);
    }
    // The successor's first campaign comes within election_timeout_max of the last heartbeat;
    // a split vote costs one more election timeout, as after any heal.
    const Time bound = t0 + 2 * cfg_.election_timeout_max;
    std::optional<NodeId> next;
    while (!failure_) {
      next = stable_leader();
      if (next && *next != *old) break;
      next.reset();
      if (queue_.empty() || queue_.begin()->first.first > bound) break;
      run_until(queue_.begin()->first.first);
    }
    if (failure_) return;
    if (!next) {
      violation("no new leader within 2 x election_timeout_max of the timer switch");
      return;
    }
    run_until(now_ + 4 * cfg_.heartbeat_interval);
    if (failure_) return;
    const E& e = *nodes_[*old].engine;
    if (e.state() != ServerState::Follower || e.vote().leader_id.term <= term) {
      violation("the old leader did not end as a follower after the timer switch\n" + describe());
      return;
    }
    for (auto r : held) {
      if (!clients_[r].answered) {
        violation("a write held by the switched-off leader was not answered");
        return;
      }
    }
    ticks_off_.erase(*old);
    step(*old, core::SetTick{true});
    run_until(now_ + 2 * cfg_.election_timeout_max);
  }

  // Every node's role, term, log and membership, for failure messages.
  std::string describe() {
    std::ostringstream os;
    for (auto& [id, n] : nodes_) {
      os << "  node " << id << ": ";
      if (!n.up || !n.engine) {
        os << "down\n";
        continue;
      }
      const E& e = *n.engine;
      static const char* roles[] = {"learner", "follower", "candidate", "leader", "shutdown"};
      os << roles[static_cast<int>(e.state())] << " term " << e.vote().leader_id.term << " vote "
         << e.vote().leader_id.node_id << (e.vote().committed ? "c" : "") << " last "
         << to_string(e.last_log_id()) << " committed " << to_string(e.committed()) << " purged "
         << to_string(e.last_purged()) << " membership "
         << to_string(e.effective_membership().log_id) << " {";
      for (const auto& c : e.effective_membership().membership.configs) {
        os << "[";
        for (NodeId v : c) os << v << " ";
        os << "]";
      }
      os << " nodes";
      for (const auto& [nid, _] : e.effective_membership().membership.nodes) os << " " << nid;
      os << "}" << (e.next_deadline() ? "" : " no-deadline") << "\n";
    }
    return os.str();
  }

  // The leader of the highest term, if no running member of its membership is in a higher term
  // (nodes removed from it may campaign on their own forever).
  std::optional<NodeId> stable_leader() {
    std::optional<NodeId> leader;
    Term top = 0;
    for (auto& [id, n] : nodes_) {
      if (n.up && n.engine && n.engine->state() == ServerState::Leader &&
          n.engine->vote().leader_id.term >= top) {
        leader = id;
        top = n.engine->vote().leader_id.term;
      }
    }
    if (!leader) return std::nullopt;
    for (const auto& [id, _] : nodes_[*leader].engine->effective_membership().membership.nodes) {
      Node& n = nodes_[id];
      if (n.up && n.engine && n.engine->vote().leader_id.term > top) return std::nullopt;
    }
    return leader;
  }

  struct LeaderRec {
    NodeId node{};
    std::map<Index, LogId> log;
    std::optional<LogId> purged;  // entries up to it are in the leader's snapshot
    // Whether the leader held entry `id` at `idx`: in its log, or behind a purge point that is
    // itself the committed entry there (or one before it in the same history).
    bool holds(Index idx, const LogId& id) const {
      if (purged && idx < purged->index) return true;
      if (purged && idx == purged->index) return *purged == id;
      auto f = log.find(idx);
      return f != log.end() && f->second == id;
    }
  };

  std::uint64_t seed_;
  Options opt_;
  Rng rng_;
  Config cfg_;
  Time now_{0};
  std::map<NodeId, Node> nodes_;
  std::map<NodeId, raft::Node> voters_;
  std::map<std::pair<Time, std::uint64_t>, Event> queue_;
  std::uint64_t ev_seq_ = 0;
  std::set<std::pair<NodeId, NodeId>> cut_;
  std::map<std::uint64_t, Call> calls_;
  std::map<std::uint64_t, Request> requests_;
  std::map<core::RequestId, ClientReq> clients_;
  std::uint64_t next_call_key_ = 0, next_req_ = 0, next_value_ = 0;
  std::map<std::pair<NodeId, Term>, NodeId> grants_;
  std::map<Term, LeaderRec> leaders_;
  std::map<Index, std::pair<LogId, Term>> committed_;  // entry and the term it was reported in
  std::map<Index, std::pair<LogId, std::uint64_t>> applied_;  // the reference applied sequence
  // A snapshot transfer in flight: its chunks go one at a time.
  struct Xfer {
    NodeId from{}, to{};
    core::CallId call{};
    Vote vote;
    SnapshotMeta meta;
    std::vector<InstallSnapshotRequest> chunks;
    std::size_t next{};
    Time ttl{};
  };
  std::map<std::uint64_t, Xfer> xfers_;
  std::map<std::string, SnapRec> snaps_;
  std::map<core::RequestId, SnapshotSegmentId> strays_;  // stray chunks awaiting their refusal
  std::uint64_t snap_seq_ = 0;
  std::uint64_t snapshots_built_ = 0, snapshots_sent_ = 0, snapshots_installed_ = 0;
  std::uint64_t mismatch_mid_transfer_ = 0;
  std::uint64_t chunks_sent_ = 0, mismatch_checks_ = 0, install_crashes_ = 0, transfer_crashes_ = 0;
  std::uint64_t snapshot_restarts_ = 0;
  std::map<core::RequestId, ChangeReq> changes_;
  std::map<Index, Membership> committed_memberships_;  // applied memberships, by index
  std::set<core::RequestId> change_ok_;                // membership changes that succeeded
  std::map<NodeId, std::uint64_t> chunks_to_;
  std::uint64_t max_chunk_bytes_ = 0;
  std::uint64_t changes_ok_ = 0, change_refusals_ = 0, learner_installs_ = 0;
  std::deque<Trace> trace_;
  std::uint64_t hash_ = 1469598103934665603ULL;
  std::uint64_t events_ = 0, steps_ = 0, writes_ok_ = 0, max_commit_ = 0;
  std::optional<std::string> failure_;
  bool clients_stopped_ = false;
  std::set<NodeId> ticks_off_;
  std::map<NodeId, Time> tick_on_at_;
  std::map<NodeId, std::uint64_t> tick_off_gen_;
  std::uint64_t tick_gen_ = 0;
  std::uint64_t cut_epoch_ = 0,
                stepdown_checks_ = 0;  // bumped on every change of the network's links
};

}  // namespace vorn::raft::sim
