// Deterministic simulator for the consensus engine: N engines over the storage model
// (sim_storage.hpp: durable state vs. operations not yet flushed, seeded delays, injected errors,
// crashes that lose unflushed data and all memory), the network model (sim_network.hpp: delay,
// drop, duplicate, reorder, partitions, one-way links), the workload (sim_workload.hpp: client
// writes and membership changes) and a virtual clock. Each node's state machine keeps a durable
// snapshot: built by policy after a storage delay, sent to followers behind the purge point in
// chunks through the simulated network, installed durably. Everything is drawn from the run's
// own PRNG, so a run is reproducible from its seed. One checker per safety property
// (sim_checkers.hpp) verifies the run as it goes and at its end; a failure carries the seed and
// the tail of the trace. A broken engine invariant fails the run at the step that broke it.
#pragma once

#include <algorithm>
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
#include "vorn-raft/testing/sim_checkers.hpp"
#include "vorn-raft/testing/sim_network.hpp"
#include "vorn-raft/testing/sim_storage.hpp"
#include "vorn-raft/testing/sim_trace.hpp"
#include "vorn-raft/testing/sim_workload.hpp"

namespace vorn::raft::sim {

using E = engine::Engine<SimTypes>;

struct Options {
  std::size_t nodes = 3;
  Time chaos{4000};      // fault phase
  Time write_every{25};  // mean gap between client writes
  std::uint64_t drop_pct = 3, dup_pct = 3;
  std::uint64_t reorder_pct = 5;  // messages that ignore the link's FIFO order
  Time max_delay{15};
  Time storage_max_delay{8};
  std::uint64_t fault_every_ms = 500;         // mean gap between faults in the chaos phase
  std::uint64_t storage_error_per_mille = 0;  // chance per storage op to fail (then restarted)
  std::size_t max_payload_entries = 2;
  std::uint64_t max_payload_bytes = 3 * 1024 * 1024;
  std::uint64_t catch_up_entries = 512;
  std::size_t trace_tail = 60;
  // Checker self-test: storage that acknowledges writes before they are durable. A crash then
  // rolls the disk back to an earlier state, which the checkers must notice.
  bool lying_storage = false;
  // Snapshots: the policy LogsSinceLast{snapshot_every} (0: never), the entries kept behind a
  // snapshot, the chunk cap, and the size range of a snapshot's data.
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
  // A healthy network throughout (no drops, duplicates or reordering): for scenarios.
  bool quiet_network = false;
  // Checker self-test: at this time a running node (the leader if there is one) gets its commit
  // index moved past its log through the engine's test hook; the run must stop right there.
  std::optional<Time> plant_commit_past_log_at;
};

// What a run did, updated in place as it goes.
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
  std::uint64_t term_raise_checks{};  // elections after the heal checked for pre-vote
  std::optional<std::string> failure;
  std::string trace;  // tail of the trace, filled on failure

  // Sums the counts of several runs.
  void add(const Report& r) {
    events += r.events;
    steps += r.steps;
    writes_ok += r.writes_ok;
    max_commit += r.max_commit;
    elections += r.elections;
    stepdown_checks += r.stepdown_checks;
    snapshots_built += r.snapshots_built;
    snapshots_sent += r.snapshots_sent;
    snapshots_installed += r.snapshots_installed;
    chunks_sent += r.chunks_sent;
    mismatch_checks += r.mismatch_checks;
    mismatch_mid_transfer += r.mismatch_mid_transfer;
    install_crashes += r.install_crashes;
    transfer_crashes += r.transfer_crashes;
    snapshot_restarts += r.snapshot_restarts;
    changes_ok += r.changes_ok;
    change_refusals += r.change_refusals;
    learner_installs += r.learner_installs;
    joiner_chunks += r.joiner_chunks;
    max_chunk_bytes = std::max(max_chunk_bytes, r.max_chunk_bytes);
    term_raise_checks += r.term_raise_checks;
  }
};

class Sim {
 public:
  Sim(std::uint64_t seed, Options opt)
      : opt_(opt),
        rng_(seed),
        trace_(opt.trace_tail),
        net_(rng_, opt.quiet_network ? NetworkModel::Faults{0, 0, 0, opt.max_delay}
                                     : NetworkModel::Faults{opt.drop_pct, opt.dup_pct,
                                                            opt.reorder_pct, opt.max_delay}),
        elections_(sink()),
        matching_(sink()),
        completeness_(sink()),
        sm_safety_(sink()),
        durability_(sink()),
        membership_(sink()) {
    rep_.seed = seed;
    cfg_.heartbeat_interval = Time(50);
    cfg_.election_timeout_min = Time(300);
    cfg_.election_timeout_max = Time(600);
    cfg_.append_entries_timeout = Time(150);
    cfg_.unreachable_backoff = Time(100);
    cfg_.max_payload_entries = opt.max_payload_entries;
    cfg_.max_payload_bytes = opt.max_payload_bytes;
    cfg_.catch_up_entries = opt.catch_up_entries;
    cfg_.install_snapshot_timeout = Time(150);
    if (opt.snapshot_every) {
      cfg_.snapshot_policy = LogsSinceLast{opt.snapshot_every};
    } else {
      cfg_.snapshot_policy = Never{};
    }
    cfg_.max_in_snapshot_log_to_keep = opt.snapshot_keep;
    cfg_.snapshot_max_chunk_size = opt.snapshot_chunk;
    for (std::size_t i = 0; i < opt_.nodes + opt_.extra_nodes; ++i) {
      const NodeId id = 10 + i;
      nodes_[id] = SimNode{};
      // Half the state machines persist every apply; the others restart from their snapshot.
      nodes_[id].persistent_sm = rng_.chance(1, 2);
      if (i < opt_.nodes) voters_[id] = addr(id);
    }
  }
  // The checkers and models hold references into the simulator.
  Sim(const Sim&) = delete;
  Sim& operator=(const Sim&) = delete;

  // A node that joins late: the three voters commit `entries` entries (building snapshots by the
  // policy and purging behind them), then the first pool node is added as a learner and promoted;
  // it must catch up by a snapshot of several chunks and end with the leader's applied state. The
  // network is quiet and nothing crashes.
  Report run_late_join(Index entries) {
    for (auto& [id, _] : nodes_) start_node(id);
    for (auto& [id, _] : voters_) step(id, engine::Initialize{++next_req_, voters_});
    clients_stopped_ = true;
    const NodeId joiner = 10 + opt_.nodes;
    std::optional<NodeId> leader;
    run_while([&] { return !(leader = stable_leader()); }, now_ + Time(10000));
    // Fill the log in bursts, each given time to commit.
    while (!failed() && leader && max_commit() < entries && now_ < Time(600000)) {
      for (int i = 0; i < 256; ++i) submit_write(*leader, false);
      run_until(now_ + Time(25));
      leader = stable_leader();
      if (!leader) run_while([&] { return !(leader = stable_leader()); }, now_ + Time(10000));
    }
    if (!failed() && max_commit() < entries) violation("the log did not reach the entries asked");
    const Index before = max_commit();
    const std::uint64_t installs_before = rep_.learner_installs;
    auto change = [&](ChangeMembers ch) {
      const Membership m = nodes_[*leader].engine->effective_membership().membership;
      ChangeReq req;
      auto plan = plan_membership_change(m, ch, false);
      if (plan) req.expect = plan.value().back();
      const engine::RequestId rq = ++next_req_;
      changes_[rq] = req;
      step(*leader, engine::ChangeMembership{rq, std::move(ch), false});
      run_while([&] { return changes_.count(rq) > 0; }, now_ + Time(60000));
      return change_ok_.count(rq) > 0;
    };
    if (!failed() && !change(ChangeMembers{ChangeMembers::AddNodes{{{joiner, addr(joiner)}}}})) {
      violation("adding the late node as a learner failed");
    }
    if (!failed() && !change(ChangeMembers{ChangeMembers::AddVoterIds{{joiner}}})) {
      violation("promoting the late node failed");
    }
    // A few more writes, then wait for the joiner to apply everything the leader applied.
    if (!failed()) {
      for (int i = 0; i < 10; ++i) submit_write(*leader, false);
    }
    auto same = [&] {
      const SimNode& a = nodes_[*leader];
      const SimNode& b = nodes_[joiner];
      return a.sm.applied && a.sm.applied == b.sm.applied && a.sm.digest == b.sm.digest &&
             a.engine->committed() == a.sm.applied;
    };
    run_while([&] { return !same(); }, now_ + Time(60000));
    if (!failed() && !same()) {
      violation("the late node did not reach the leader's applied state (" +
                to_string(nodes_[joiner].sm.applied) + " against " +
                to_string(nodes_[*leader].sm.applied) + ")\n" + describe());
    }
    if (!failed() && rep_.learner_installs == installs_before) {
      violation("the late node caught up without a snapshot");
    }
    if (!failed()) final_checks();
    Report rep = finish();
    rep.max_commit = before;
    rep.learner_installs -= installs_before;
    rep.joiner_chunks = chunks_to_[joiner];
    return rep;
  }

  Report run() {
    for (auto& [id, _] : nodes_) start_node(id);
    for (auto& [id, _] : voters_) {
      const engine::RequestId r = ++next_req_;
      step(id, engine::Initialize{r, voters_});
    }
    schedule(Time(rng_.between(1, 50)), ClientOp{});
    schedule(Time(rng_.between(100, 2 * opt_.fault_every_ms)), FaultOp{});
    if (opt_.stray_every_ms) schedule(Time(rng_.between(1, 2 * opt_.stray_every_ms)), StrayOp{});
    if (opt_.member_every_ms) {
      schedule(Time(rng_.between(200, 2 * opt_.member_every_ms)), MemberOp{});
    }
    if (opt_.plant_commit_past_log_at) schedule(*opt_.plant_commit_past_log_at, PlantFault{});
    // Crashed and stopped nodes come back when the fault phase ends; the network heals a little
    // later, so that liveness is measured from a heal without crashes.
    const Time heal_at = opt_.chaos + Time(rng_.between(50, 400));
    schedule(opt_.chaos, RestartAll{});
    schedule(heal_at, HealAll{});
    run_until(heal_at);
    if (!failed()) run_liveness(heal_at);
    if (!failed()) run_timer_switch();
    if (!failed()) final_checks();
    return finish();
  }

 private:
  // ---- model ----
  struct SimSnap {
    SnapshotMeta meta;
    std::shared_ptr<const std::vector<std::uint8_t>> bytes;
  };
  // Everything built, by snapshot id: what an install must find in the data it received.
  struct SnapRec {
    SnapshotMeta meta;
    std::uint64_t digest{};
  };
  using ApplyJob = std::variant<engine::ApplyEntries<SimTypes>, engine::InstallSnapshotData>;
  struct SimNode {
    std::unique_ptr<E> engine;
    std::uint64_t incarnation = 0;  // events of earlier ones are dropped
    bool up = false;
    Disk disk;
    std::deque<ApplyJob> applies;  // entries and snapshot installs, performed in order
    Time apply_free{};
    SmState sm;            // in memory
    SmState sm_durable;    // what a restart finds
    bool persistent_sm{};  // every apply is durable; else the state restarts from the snapshot
    std::optional<SimSnap> snap;  // the durable current snapshot
    std::optional<Time> tick_at;
    std::optional<Index> recorded_commit;
  };
  // A call in flight: the request id on the callee maps back to the caller's call.
  enum class CallKind { Vote, Append, Chunk };
  struct Call {
    NodeId from{}, to{};
    std::uint64_t from_incarnation{};
    engine::CallId call{};  // for a chunk: the transfer's key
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
    std::uint64_t incarnation{};
    std::uint64_t value{};
    bool after_heal = false;
    bool answered = false;
  };
  // A snapshot transfer in flight: its chunks go one at a time.
  struct Transfer {
    NodeId from{}, to{};
    engine::CallId call{};
    Vote vote;
    SnapshotMeta meta;
    std::vector<InstallSnapshotRequest> chunks;
    std::size_t next{};
    Time ttl{};
  };

  // ---- events ----
  struct TickEv {
    NodeId node;
    std::uint64_t incarnation;
  };
  struct DeliverReq {
    NodeId node;
    std::uint64_t call_key;
    bool duplicate;
  };
  struct ChunkReply {
    Result<InstallSnapshotResponse, RpcError<SnapshotMismatch>> result;
  };
  using AnyReply = std::variant<engine::VoteReply, engine::AppendReply, ChunkReply>;
  struct DeliverReply {
    std::uint64_t call_key;
    AnyReply reply;
  };
  struct CallTimeout {
    std::uint64_t call_key;
  };
  struct StorageEv {
    NodeId node;
    std::uint64_t incarnation;
  };
  struct ApplyEv {
    NodeId node;
    std::uint64_t incarnation;
  };
  struct ClientOp {};
  struct FaultOp {};
  struct HealAll {};
  struct TickOn {
    NodeId node;
    std::uint64_t incarnation;
    std::uint64_t gen;  // which switch-off this undoes
  };
  struct CheckStepDown {
    NodeId node;
    std::uint64_t incarnation;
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
    std::uint64_t incarnation;
    std::optional<SimSnap> snap;
    SmState view;
  };
  // A SendSnapshot answered without a transfer (no snapshot yet).
  struct SnapDone {
    NodeId node;
    std::uint64_t incarnation;
    engine::SnapshotReply reply;
  };
  enum class CrashWindow { AfterInstall, MidTransfer };
  struct CrashEv {
    NodeId node;
    std::uint64_t incarnation;
    CrashWindow why;
  };
  struct StrayOp {
    std::optional<NodeId> to;  // aimed at a transfer to this node (else a random node)
  };
  struct MemberOp {};
  struct PlantFault {};
  using Event = std::variant<TickEv, DeliverReq, DeliverReply, CallTimeout, StorageEv, ApplyEv,
                             ClientOp, FaultOp, HealAll, RestartAll, Restart, TickOn, CheckStepDown,
                             BuildEv, SnapDone, CrashEv, StrayOp, MemberOp, PlantFault>;

  // ---- the run ----
  Fail sink() {
    return [this](const std::string& what) { violation(what); };
  }
  bool failed() const { return rep_.failure.has_value(); }
  void violation(const std::string& what) {
    if (failed()) return;
    std::ostringstream os;
    os << "seed " << rep_.seed << " at t=" << now_.count() << "ms: " << what;
    rep_.failure = os.str();
  }
  std::uint64_t max_commit() const { return completeness_.max_commit(); }
  Report finish() {
    rep_.trace_hash = trace_.hash();
    rep_.max_commit = max_commit();
    rep_.elections = elections_.elections();
    if (failed()) rep_.trace = trace_.tail();
    return rep_;
  }
  void note(TraceKind kind, NodeId node, std::uint64_t a = 0, std::uint64_t b = 0) {
    trace_.note(now_, kind, node, a, b);
  }
  void schedule(Time at, Event ev) { queue_.emplace(std::make_pair(at, ++ev_seq_), std::move(ev)); }

  // Runs events while `pending` holds, until `deadline`.
  template <class F>
  void run_while(F pending, Time deadline) {
    while (!failed() && pending() && !queue_.empty() && queue_.begin()->first.first <= deadline) {
      run_until(queue_.begin()->first.first);
    }
  }

  void run_until(Time end) {
    while (!failed() && !queue_.empty() && queue_.begin()->first.first <= end) {
      auto node = queue_.extract(queue_.begin());
      now_ = node.key().first;
      ++rep_.events;
      std::visit([this](auto& e) { handle(e); }, node.mapped());
      if (rep_.events % 256 == 0) periodic_checks();
    }
    if (now_ < end) now_ = end;
  }

  Time storage_delay() {
    return Time(rng_.between(0, static_cast<std::uint64_t>(opt_.storage_max_delay.count()) + 1));
  }
  std::set<NodeId> all_nodes() const {
    std::set<NodeId> out;
    for (const auto& [id, _] : nodes_) out.insert(id);
    return out;
  }
  Term term_of(NodeId id) {
    SimNode& n = nodes_[id];
    return n.engine ? n.engine->vote().leader_id.term : 0;
  }
  std::optional<NodeId> any_leader() {
    for (auto& [id, n] : nodes_) {
      if (n.up && n.engine && n.engine->state() == ServerState::Leader) return id;
    }
    return std::nullopt;
  }

  // ---- node lifecycle ----
  void start_node(NodeId id) {
    SimNode& n = nodes_[id];
    engine::InitialState<SimTypes> init;
    const Durable& d = n.disk.durable();
    init.vote = d.vote;
    init.committed = d.committed;
    init.last_purged = d.purged;
    for (const auto& [i, e] : d.log) init.entries.push_back(e);
    // The state machine comes back as it was durably: its applied state and current snapshot.
    init.applied = n.sm_durable.applied;
    init.applied_membership = n.sm_durable.membership;
    if (n.snap) {
      init.snapshot = n.snap->meta;
      ++rep_.snapshot_restarts;
    }
    if (n.sm_durable.applied) {
      sm_safety_.same_as_reference(id, *n.sm_durable.applied, n.sm_durable.digest, "restarts with");
    }
    n.incarnation++;
    n.up = true;
    n.sm = n.sm_durable;
    n.applies.clear();
    n.tick_at.reset();
    n.recorded_commit.reset();
    // Half the starts hand appends to storage before the earlier ones completed, as the driver
    // does for a storage that keeps their order (the disk completes operations in order). Taken
    // from the engine's seed, so that the run draws as many numbers as before.
    const std::uint64_t seed = rng_.next();
    engine::Limits limits;
    if (seed >> 63) limits.appends_in_flight = 8;
    n.engine = std::make_unique<E>(id, cfg_, std::move(init), seed, now_, limits);
    // An engine that cannot start from its disk stops at once, holding none of the disk's state.
    if (n.engine->stopped()) {
      violation(node_name(id) + " could not restart from its disk: " +
                n.engine->broken_invariant().value_or("stopped"));
      return;
    }
    // What the node finds committed at start: its state machine may be ahead of its durable vote
    // (applies are not ordered with the storage), so the term of the leader that committed those
    // entries is only bounded by the latest leader's.
    if (const auto& c = n.engine->committed()) {
      Term bound = n.engine->vote().leader_id.term;
      if (auto latest = elections_.latest()) bound = std::max(bound, *latest);
      for (Index i = 0; i <= c->index; ++i) {
        if (auto lid = n.engine->log_id_at(i)) completeness_.committed(*lid, bound);
      }
      n.recorded_commit = c->index;
    }
    durability_.restarted(id, n.engine->vote());
    flush(id);
  }

  void crash(NodeId id) {
    SimNode& n = nodes_[id];
    if (!n.up) return;
    note(TraceKind::Crash, id);
    if (auto bad = n.disk.crash(rng_, opt_.lying_storage, n.sm_durable.applied)) {
      violation(node_name(id) + " " + *bad);
    }
    n.applies.clear();
    n.engine.reset();
    std::erase_if(transfers_, [&](const auto& x) { return x.second.from == id; });
    ticks_off_.erase(id);
    n.up = false;
    n.incarnation++;
    for (auto& [_, c] : clients_) {
      if (c.node == id) c.answered = true;  // the caller lost its connection
    }
  }

  // ---- stepping ----
  template <class In>
  void step(NodeId id, In in) {
    SimNode& n = nodes_[id];
    if (!n.up || !n.engine) return;
    ++rep_.steps;
    n.engine->step(engine::Input<SimTypes>(std::move(in)), now_);
    flush(id);
  }

  void flush(NodeId id) {
    SimNode& n = nodes_[id];
    if (!n.engine) return;
    auto cmds = n.engine->take_commands();
    // A broken invariant stops the run at the step that broke it.
    if (const auto& broken = n.engine->broken_invariant()) {
      violation(node_name(id) + " stopped: " + *broken);
    }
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
        schedule(at, TickEv{id, n.incarnation});
      }
    }
  }

  // ---- commands: storage and applies ----
  template <class Cmd>
  void queue_storage(NodeId id, Cmd& c) {
    SimNode& n = nodes_[id];
    const bool fails =
        opt_.storage_error_per_mille && rng_.chance(opt_.storage_error_per_mille, 1000);
    const Time at = n.disk.queue(Disk::Op{c.seq, c, fails}, now_, storage_delay());
    schedule(at, StorageEv{id, n.incarnation});
  }
  void perform(NodeId id, engine::SaveVote& c) { queue_storage(id, c); }
  void perform(NodeId id, engine::AppendLog<SimTypes>& c) { queue_storage(id, c); }
  void perform(NodeId id, engine::TruncateLog& c) { queue_storage(id, c); }
  void perform(NodeId id, engine::SaveCommitted& c) { queue_storage(id, c); }
  void perform(NodeId id, engine::PurgeLog& c) { queue_storage(id, c); }
  void perform(NodeId id, engine::ApplyEntries<SimTypes>& c) {
    queue_apply(id, ApplyJob{std::move(c)});
  }
  void perform(NodeId id, engine::InstallSnapshotData& c) {
    queue_apply(id, ApplyJob{std::move(c)});
  }
  void queue_apply(NodeId id, ApplyJob job) {
    SimNode& n = nodes_[id];
    n.applies.push_back(std::move(job));
    n.apply_free = std::max(n.apply_free, now_) + storage_delay();
    schedule(n.apply_free, ApplyEv{id, n.incarnation});
  }

  // The builder takes a view of the applied state now and makes it durable after a storage
  // delay; a crash meanwhile loses it.
  void perform(NodeId id, engine::BuildSnapshot&) {
    SimNode& n = nodes_[id];
    BuildEv ev{id, n.incarnation, std::nullopt, n.sm};
    if (n.sm.applied) {
      SnapshotMeta meta{n.sm.applied, n.sm.membership,
                        "snap-" + std::to_string(id) + "-" + std::to_string(++snap_seq_)};
      const std::size_t size = static_cast<std::size_t>(
          rng_.between(opt_.snapshot_min_bytes, opt_.snapshot_max_bytes + 1));
      auto bytes =
          std::make_shared<const std::vector<std::uint8_t>>(SnapshotCodec::encode(n.sm, size));
      snaps_[meta.snapshot_id] = SnapRec{meta, n.sm.digest};
      ev.snap = SimSnap{std::move(meta), std::move(bytes)};
    }
    schedule(now_ + storage_delay(), std::move(ev));
  }

  // ---- commands: the network ----
  // Sends the current snapshot chunk by chunk, one at a time, each with its own TTL; answers the
  // engine with SnapshotReply when all were taken or at the first failure.
  void perform(NodeId id, engine::SendSnapshot& c) {
    SimNode& n = nodes_[id];
    if (c.max_chunk != cfg_.snapshot_max_chunk_size) {
      violation(node_name(id) + " sends snapshot chunks of " + std::to_string(c.max_chunk) +
                " bytes, not the configured cap");
    }
    if (!n.snap) {
      RpcError<SnapshotMismatch> e =
          NetworkError{WrappedError{"NoSnapshot", "the state machine has no snapshot yet"}};
      schedule(now_,
               SnapDone{id, n.incarnation, engine::SnapshotReply{c.target, c.call, {}, err(e)}});
      return;
    }
    auto chunks = engine::snapshot_chunks(c.vote, n.snap->meta, *n.snap->bytes, c.max_chunk);
    check_chunks(id, chunks, *n.snap, c);
    const std::uint64_t key = ++next_call_key_;
    transfers_[key] =
        Transfer{id, c.target, c.call, c.vote, n.snap->meta, std::move(chunks), 0, c.ttl};
    send_chunk(key);
  }

  // Every transfer: offsets consecutive from 0, at most the cap each, `done` on the last and only
  // there, the snapshot's meta and the sender's vote on each, and the data is the snapshot's.
  void check_chunks(NodeId id, const std::vector<InstallSnapshotRequest>& chunks,
                    const SimSnap& snap, const engine::SendSnapshot& c) {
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
        violation(node_name(id) + " snapshot chunk " + std::to_string(k) + ": " + bad);
        return;
      }
      dones += ch.done ? 1 : 0;
      off += ch.data.size();
      all.insert(all.end(), ch.data.begin(), ch.data.end());
    }
    if (dones != 1 || all != *snap.bytes) {
      violation(node_name(id) + " snapshot chunks do not carry the snapshot");
    }
  }

  void send_chunk(std::uint64_t key) {
    Transfer& x = transfers_.at(key);
    const auto& ch = x.chunks[x.next];
    ++rep_.chunks_sent;
    ++chunks_to_[x.to];
    rep_.max_chunk_bytes = std::max<std::uint64_t>(rep_.max_chunk_bytes, ch.data.size());
    note(TraceKind::Chunk, x.from, x.to, ch.offset);
    // A crash of the sender or the receiver while the rest of the chunks are still to come.
    if (now_ < opt_.chaos && x.next > 0 && x.next + 1 < x.chunks.size() &&
        rng_.chance(opt_.transfer_crash_per_mille, 1000)) {
      const NodeId victim = rng_.chance(1, 2) ? x.from : x.to;
      schedule(now_ + net_.delay(),
               CrashEv{victim, nodes_[victim].incarnation, CrashWindow::MidTransfer});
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
    auto it = transfers_.find(key);
    if (it == transfers_.end()) return;
    Transfer& x = it->second;
    const bool ok = r && r.value().vote == x.vote;
    if (ok && x.next + 1 < x.chunks.size()) {
      ++x.next;
      // Now and then a wrong chunk reaches the receiver in the middle of the transfer.
      if (opt_.stray_every_ms && now_ < opt_.chaos && rng_.chance(1, 3)) {
        schedule(now_ + net_.delay(), StrayOp{x.to});
      }
      send_chunk(key);
      return;
    }
    std::optional<SnapshotMeta> sent;
    if (ok) sent = x.meta;
    engine::SnapshotReply rep{x.to, x.call, sent, std::move(r)};
    const NodeId from = x.from;
    note(TraceKind::SnapshotSent, from, x.to, ok ? 1 : 0);
    transfers_.erase(it);
    if (ok) ++rep_.snapshots_sent;
    step(from, std::move(rep));
  }

  void perform(NodeId id, engine::SendVote& c) {
    if (!may_campaign(id)) {
      violation(node_name(id) + " asks for votes though it is not a voter");
    }
    check_term_raise(id, c.req);
    send(id, c.target, c.call, CallKind::Vote, c.ttl, c.req);
  }
  void perform(NodeId id, engine::SendAppend<SimTypes>& c) {
    std::uint64_t bytes = 0;
    for (const auto& e : c.req.entries) {
      if (const auto* d = std::get_if<std::uint64_t>(&e.payload)) {
        bytes += SimTypes::payload_size(*d);
      }
    }
    if (c.req.entries.size() > std::max(cfg_.max_payload_entries, cfg_.catch_up_entries) ||
        (c.req.entries.size() > 1 && bytes > cfg_.max_payload_bytes)) {
      violation("append of " + std::to_string(c.req.entries.size()) + " entries and " +
                std::to_string(bytes) + " bytes exceeds the caps");
    }
    send(id, c.target, c.call, CallKind::Append, c.ttl, std::move(c.req));
  }
  void perform(NodeId id, engine::RespondVote& r) {
    // A pre-vote grants nothing: only real grants count for the durability checks.
    const bool pre_vote = pre_votes_.erase(r.id) > 0;
    if (!pre_vote && r.result && r.result->vote_granted) durability_.granted(id, r.result->vote);
    reply(id, r.id,
          engine::VoteReply{0, 0,
                            r.result ? Result<VoteResponse, RpcError<>>(r.result.value())
                                     : remote_error<VoteResponse>(id, r.result.error())});
  }
  void perform(NodeId id, engine::RespondAppend& r) {
    reply(
        id, r.id,
        engine::AppendReply{0, 0,
                            r.result ? Result<AppendEntriesResponse, RpcError<>>(r.result.value())
                                     : remote_error<AppendEntriesResponse>(id, r.result.error())});
  }
  void perform(NodeId id, engine::RespondSnapshot& r) {
    if (auto s = strays_.find(r.id); s != strays_.end()) {
      const SnapshotSegmentId got = s->second;
      strays_.erase(s);
      const SnapshotMismatch* m =
          r.result ? nullptr : std::get_if<SnapshotMismatch>(&r.result.error().v);
      if (!m || m->got != got) {
        violation(node_name(id) + " did not refuse a stray chunk of " + got.id + " at offset " +
                  std::to_string(got.offset) + " with SnapshotMismatch");
      }
      ++rep_.mismatch_checks;
      if (got.id.rfind("stray-", 0) != 0) ++rep_.mismatch_mid_transfer;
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
  void perform(NodeId id, engine::RespondClientWrite<SimTypes>& r) {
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
    ++rep_.writes_ok;
    note(TraceKind::WriteOk, id, resp.log_id.index, resp.data);
    sm_safety_.answered(resp.log_id, resp.data, "client write");
    completeness_.committed(resp.log_id, term_of(id));
  }
  void perform(NodeId, engine::RespondInitialize&) {}
  void perform(NodeId id, engine::Stop& s) {
    note(TraceKind::Stop, id);
    // Only injected storage failures stop a node in the simulation: a defensive stop means the
    // engine found its own invariants (or the storage contract) broken.
    if (const auto* se = std::get_if<StorageError>(&s.reason.v);
        se && std::holds_alternative<DefensiveError>(se->v)) {
      violation(node_name(id) + " stopped: " + se->to_string());
    }
    SimNode& n = nodes_[id];
    n.tick_at.reset();
    // The driver performs no apply after the stop: the writes waiting on one get its reason.
    std::deque<ApplyJob> dropped;
    dropped.swap(n.applies);
    for (auto& job : dropped) {
      if (const auto* a = std::get_if<engine::ApplyEntries<SimTypes>>(&job)) {
        for (auto& f : engine::failed_answers<SimTypes>(a->waiters, s.reason)) perform(id, f);
      }
    }
    // A node stopped by a storage error is restarted later like a crashed one.
    schedule(now_ + Time(rng_.between(100, 600)), Restart{id});
  }

  // ---- calls in flight over the network model ----
  template <class Req>
  void send(NodeId from, NodeId to, engine::CallId call, CallKind kind, Time ttl, Req req) {
    const std::uint64_t key = ++next_call_key_;
    calls_[key] = Call{from, to, nodes_[from].incarnation, call, kind, now_ + ttl, false};
    schedule(now_ + ttl, CallTimeout{key});
    if (net_.blocked(from, to) || net_.drops()) {
      note(TraceKind::Drop, from, to, call);
      return;
    }
    const std::uint64_t rq = ++next_req_;
    requests_[rq] = Request{key, false};
    payloads_.emplace(rq, Payload{std::move(req)});
    schedule(net_.arrival(from, to, now_), DeliverReq{to, rq, false});
    if (net_.duplicates()) {
      const std::uint64_t dq = ++next_req_;
      requests_[dq] = Request{key, true};
      payloads_.emplace(dq, payloads_.at(rq));
      schedule(now_ + net_.delay() + net_.delay(), DeliverReq{to, dq, true});
    }
  }

  void reply(NodeId from, engine::RequestId rq, AnyReply r) {
    auto it = requests_.find(rq);
    if (it == requests_.end()) return;  // a client or initialisation answer, or unknown
    const Request req = it->second;
    requests_.erase(it);
    if (req.duplicate) return;  // the network's copy: nobody waits for this answer
    auto c = calls_.find(req.call_key);
    if (c == calls_.end() || c->second.answered) return;
    if (net_.blocked(from, c->second.from) || net_.drops()) return;
    const Time at = net_.arrival(from, c->second.from, now_);
    if (at >= c->second.deadline) return;  // the caller gives up first
    schedule(at, DeliverReply{req.call_key, std::move(r)});
  }

  // ---- event handlers ----
  void handle(TickEv& e) {
    SimNode& n = nodes_[e.node];
    if (!n.up || e.incarnation != n.incarnation || !n.tick_at || *n.tick_at != now_) return;
    n.tick_at.reset();
    note(TraceKind::Tick, e.node);
    step(e.node, engine::Tick{});
  }

  void handle(DeliverReq& e) {
    auto p = payloads_.find(e.call_key);
    if (p == payloads_.end()) return;
    Payload payload = std::move(p->second);
    payloads_.erase(p);
    auto rq = requests_.find(e.call_key);
    if (rq == requests_.end()) return;
    SimNode& n = nodes_[e.node];
    const std::uint64_t ck = rq->second.call_key;
    note(TraceKind::Deliver, e.node, ck, e.duplicate);
    if (!n.up) {
      requests_.erase(rq);
      // Connection refused: the caller learns quickly that the peer is unreachable.
      auto c = calls_.find(ck);
      if (!e.duplicate && c != calls_.end() && !c->second.answered) {
        const Time at = now_ + net_.delay();
        if (at < c->second.deadline) {
          const Unreachable u{WrappedError{"sim", "connection refused"}};
          if (c->second.kind == CallKind::Vote) {
            schedule(at, DeliverReply{ck, engine::VoteReply{0, 0, err(RpcError<>{u})}});
          } else if (c->second.kind == CallKind::Append) {
            schedule(at, DeliverReply{ck, engine::AppendReply{0, 0, err(RpcError<>{u})}});
          } else {
            schedule(at, DeliverReply{ck, ChunkReply{err(RpcError<SnapshotMismatch>{u})}});
          }
        }
      }
      return;
    }
    if (auto* v = std::get_if<VoteRequest>(&payload)) {
      if (v->pre_vote) pre_votes_.insert(e.call_key);
      step(e.node, engine::VoteIn{e.call_key, *v});
    } else if (auto* ch = std::get_if<InstallSnapshotRequest>(&payload)) {
      // The first chunk comes with the buffer the state machine hands out for receiving.
      std::shared_ptr<SnapshotData> fresh;
      if (ch->offset == 0) fresh = std::make_shared<SnapshotData>();
      step(e.node, engine::SnapshotIn{e.call_key, std::move(*ch), std::move(fresh)});
    } else {
      step(e.node, engine::AppendIn<SimTypes>{
                       e.call_key, std::get<AppendEntriesRequest<SimTypes>>(std::move(payload))});
    }
  }

  void handle(DeliverReply& e) {
    auto c = calls_.find(e.call_key);
    if (c == calls_.end() || c->second.answered) return;
    Call call = c->second;
    c->second.answered = true;
    SimNode& n = nodes_[call.from];
    if (!n.up || n.incarnation != call.from_incarnation) return;
    note(TraceKind::Reply, call.from, call.to, call.call);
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
    SimNode& n = nodes_[call.from];
    if (!n.up || n.incarnation != call.from_incarnation) return;
    note(TraceKind::Timeout, call.from, call.to, call.call);
    if (call.kind == CallKind::Vote) {
      RpcError<> t = RpcTimeout{RpcKind::Vote, call.from, call.to, Time(0)};
      step(call.from, engine::VoteReply{call.to, call.call, err(t)});
    } else if (call.kind == CallKind::Append) {
      RpcError<> t = RpcTimeout{RpcKind::AppendEntries, call.from, call.to, Time(0)};
      step(call.from, engine::AppendReply{call.to, call.call, err(t)});
    } else {
      RpcError<SnapshotMismatch> t =
          RpcTimeout{RpcKind::InstallSnapshot, call.from, call.to, Time(0)};
      chunk_answered(call.call, err(t));
    }
  }

  void handle(StorageEv& e) {
    SimNode& n = nodes_[e.node];
    if (!n.up || e.incarnation != n.incarnation || n.disk.idle()) return;
    Disk::Op op = n.disk.take();
    if (op.fails) {
      note(TraceKind::StorageError, e.node, op.seq);
      n.disk.drop_pending();
      StorageError se{StorageIOError{ErrorSubject{}, ErrorVerb::Write, "injected failure"}};
      step(e.node, engine::StorageFailed{se});
      return;
    }
    if (auto bad = n.disk.persist(op.cmd, opt_.lying_storage, n.sm_durable.applied)) {
      violation(node_name(e.node) + " " + *bad);
    }
    note(TraceKind::Storage, e.node, op.seq);
    step(e.node, engine::StorageDone{op.seq});
  }

  void handle(ApplyEv& e) {
    SimNode& n = nodes_[e.node];
    if (!n.up || e.incarnation != n.incarnation || n.applies.empty()) return;
    ApplyJob job = std::move(n.applies.front());
    n.applies.pop_front();
    if (auto* inst = std::get_if<engine::InstallSnapshotData>(&job)) {
      install(e.node, *inst);
      return;
    }
    auto& applied = std::get<engine::ApplyEntries<SimTypes>>(job);
    const auto& batch = applied.entries;
    engine::ApplyDone<SimTypes> done;
    for (const auto& entry : batch) {
      const Index want = n.sm.applied ? n.sm.applied->index + 1 : 0;
      SmState next = n.sm;
      next.apply(entry);
      if (!sm_safety_.applied(e.node, entry, want, next.digest)) return;
      n.sm = next;
      if (const auto* m = entry.membership()) {
        membership_.committed(StoredMembership{entry.log_id, *m});
      }
      completeness_.committed(entry.log_id, term_of(e.node));
      done.responses.push_back(n.sm.digest);
    }
    if (n.persistent_sm) n.sm_durable = n.sm;
    note(TraceKind::Apply, e.node, n.sm.applied ? n.sm.applied->index : 0);
    // The driver answers the waiting writes once their entries are applied.
    for (auto& a : engine::applied_answers<SimTypes>(std::move(applied.waiters), done.responses)) {
      perform(e.node, a);
    }
    step(e.node, std::move(done));
  }

  // Installs a received snapshot: the data must decode to the state its builder saw, which must
  // be the reference state at its last log id; it replaces the state machine durably.
  void install(NodeId id, const engine::InstallSnapshotData& c) {
    SimNode& n = nodes_[id];
    const std::string who = node_name(id);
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
    const auto decoded = SnapshotCodec::decode(c.data->bytes);
    if (!decoded || decoded->first != last || decoded->second != rec->second.digest) {
      violation(who + " installs snapshot " + c.meta.snapshot_id + " with corrupted data (" +
                std::to_string(c.data->bytes.size()) + " bytes)");
      return;
    }
    // The installed state equals the one every node (the leader among them) had at last_log_id.
    sm_safety_.same_as_reference(id, last, decoded->second, "installs");
    if (n.sm.applied && n.sm.applied->index >= last.index) {
      violation(who + " installs snapshot " + to_string(last) + " over a state machine at " +
                to_string(n.sm.applied));
      return;
    }
    n.sm = SmState{last, decoded->second, c.meta.last_membership};
    n.sm_durable = n.sm;
    n.snap = SimSnap{c.meta, std::make_shared<const std::vector<std::uint8_t>>(c.data->bytes)};
    ++rep_.snapshots_installed;
    if (!voters_.count(id)) ++rep_.learner_installs;
    membership_.committed(c.meta.last_membership);
    note(TraceKind::Install, id, last.index);
    completeness_.committed(last, term_of(id));
    // The window between the install and the purge behind it.
    if (now_ < opt_.chaos && rng_.chance(opt_.install_crash_per_mille, 1000)) {
      schedule(now_ + storage_delay(), CrashEv{id, n.incarnation, CrashWindow::AfterInstall});
    }
    step(id, engine::SnapshotInstalled{});
  }

  void handle(BuildEv& b) {
    SimNode& n = nodes_[b.node];
    if (!n.up || b.incarnation != n.incarnation) return;  // lost in a crash
    std::optional<SnapshotMeta> meta;
    if (b.snap) {
      meta = b.snap->meta;
      ++rep_.snapshots_built;
      note(TraceKind::SnapshotBuilt, b.node, b.snap->meta.last_log_id->index);
      // An install meanwhile may have left a newer snapshot: the newer one stays current.
      if (!n.snap || n.snap->meta.last_log_id->index < b.snap->meta.last_log_id->index) {
        n.snap = std::move(b.snap);
        if (!n.persistent_sm &&
            (!n.sm_durable.applied || n.sm_durable.applied->index < b.view.applied->index)) {
          n.sm_durable = b.view;
        }
      }
    }
    step(b.node, engine::SnapshotBuilt{std::move(meta)});
  }

  void handle(SnapDone& d) {
    SimNode& n = nodes_[d.node];
    if (!n.up || d.incarnation != n.incarnation) return;
    step(d.node, std::move(d.reply));
  }

  void handle(CrashEv& c) {
    SimNode& n = nodes_[c.node];
    if (now_ >= opt_.chaos || !n.up || n.incarnation != c.incarnation) return;
    if (c.why == CrashWindow::AfterInstall) ++rep_.install_crashes;
    if (c.why == CrashWindow::MidTransfer) ++rep_.transfer_crashes;
    crash(c.node);
    schedule(now_ + Time(rng_.between(50, 1000)), Restart{c.node});
  }

  // Asks the leader of the highest term for a membership change drawn by the workload.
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
    auto drawn = Workload::draw_change(rng_, m, all_nodes());
    if (!drawn) return;
    if (drawn->unplannable) {
      violation("the simulator drew a membership change its leader cannot plan: " +
                *drawn->unplannable);
      return;
    }
    const engine::RequestId rq = ++next_req_;
    changes_[rq] = drawn->req;
    note(TraceKind::Member, *lead, rq, drawn->change.v.index());
    step(*lead, engine::ChangeMembership{rq, std::move(drawn->change), drawn->req.retain});
  }

  void change_answered(NodeId id, const ChangeReq& req, engine::RespondClientWrite<SimTypes>& r) {
    if (r.result) {
      const auto& resp = r.result.value();
      membership_.accepted(id, req, resp.membership);
      ++rep_.changes_ok;
      change_ok_.insert(r.id);
      note(TraceKind::WriteOk, id, resp.log_id.index, resp.data);
      sm_safety_.answered(resp.log_id, resp.data, "membership change");
      completeness_.committed(resp.log_id, term_of(id));
      return;
    }
    if (const auto* cm = std::get_if<ChangeMembershipError>(&r.result.error())) {
      if (membership_.refused(id, req, *cm)) ++rep_.change_refusals;
    }
    // ForwardToLeader or Fatal: the leader lost its office or stopped; the outcome is unknown.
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
    SimNode& n = nodes_[id];
    if (!n.up || !n.engine || n.engine->stopped()) return;
    const E& e = *n.engine;
    const auto leader = e.current_leader();
    if (!leader || *leader == id || !e.vote().committed) return;
    InstallSnapshotRequest req;
    req.vote = e.vote();
    const Transfer* x = nullptr;
    for (const auto& [_, t] : transfers_) {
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
    const engine::RequestId rq = ++next_req_;
    strays_[rq] = SnapshotSegmentId{req.meta.snapshot_id, req.offset};
    note(TraceKind::Stray, id, rq, req.offset);
    step(id, engine::SnapshotIn{rq, std::move(req), nullptr});
    if (strays_.erase(rq)) {
      violation(node_name(id) + " did not answer a stray chunk at once");
    }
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
      if (auto l = any_leader()) return *l;
    }
    auto it = nodes_.begin();
    std::advance(it, static_cast<long>(rng_.between(0, nodes_.size())));
    return it->first;
  }

  void submit_write(NodeId id, bool after_heal) {
    SimNode& n = nodes_[id];
    if (!n.up) return;
    const engine::RequestId r = ++next_req_;
    const std::uint64_t value = ++next_value_;
    clients_[r] = ClientReq{id, n.incarnation, value, after_heal, false};
    note(TraceKind::Client, id, r, value);
    step(id, engine::ClientWrite<SimTypes>{r, value});
  }

  // ---- faults ----
  void handle(FaultOp&) {
    if (now_ >= opt_.chaos) return;
    net_.next_epoch();
    const std::uint64_t pick = rng_.between(0, 100);
    const std::set<NodeId> all = all_nodes();
    const std::vector<NodeId> ids(all.begin(), all.end());
    const NodeId a = ids[rng_.between(0, ids.size())];
    const NodeId b = ids[rng_.between(0, ids.size())];
    Time hold{0};  // how long this fault stays before the next one
    if (pick < 30) {
      crash(a);
      schedule(now_ + Time(rng_.between(50, 1500)), Restart{a});
    } else if (pick < 55) {
      // Partition: a random subset on one side.
      std::set<NodeId> side;
      for (NodeId id : ids) {
        if (rng_.chance(1, 2)) side.insert(id);
      }
      net_.partition(all, side);
      note(TraceKind::Partition, 0, side.size());
    } else if (pick < 70) {
      net_.cut_one_way(a, b);
      note(TraceKind::OneWay, a, b);
    } else if (pick < 85) {
      net_.reconnect();
      note(TraceKind::Heal, 0);
    } else if (pick < 93) {
      // Isolate the leader: it must step down within election_timeout_max (and a heartbeat).
      if (auto id = any_leader()) {
        SimNode& n = nodes_[*id];
        net_.isolate(*id, all);
        note(TraceKind::Partition, *id, 1);
        if (n.engine->effective_membership().membership.voter_ids().size() > 1) {
          // The isolation lasts until the step-down has been checked.
          hold = cfg_.election_timeout_max + cfg_.heartbeat_interval + Time(20);
          schedule(now_ + hold,
                   CheckStepDown{*id, n.incarnation, n.engine->vote().leader_id.term, now_,
                                 net_.epoch(), n.engine->effective_membership().log_id});
        }
      }
    } else {
      // The timer switch: the leader's ticks go off for a while.
      if (auto id = any_leader()) {
        step(*id, engine::SetTick{false});
        ticks_off_.insert(*id);
        schedule(now_ + Time(rng_.between(100, 1500)),
                 TickOn{*id, nodes_[*id].incarnation, ++tick_gen_});
        tick_off_gen_[*id] = tick_gen_;
        note(TraceKind::TickOff, *id);
      }
    }
    schedule(now_ + hold + Time(rng_.between(1, 2 * opt_.fault_every_ms)), FaultOp{});
  }

  void handle(TickOn& t) {
    SimNode& n = nodes_[t.node];
    if (!n.up || n.incarnation != t.incarnation || !ticks_off_.count(t.node)) return;
    if (tick_off_gen_[t.node] != t.gen) return;
    ticks_off_.erase(t.node);
    tick_on_at_[t.node] = now_;
    note(TraceKind::TickOn, t.node);
    step(t.node, engine::SetTick{true});
  }

  // Liveness: an isolated leader steps down within election_timeout_max.
  void handle(CheckStepDown& c) {
    SimNode& n = nodes_[c.node];
    if (!n.up || n.incarnation != c.incarnation || !n.engine) return;
    // A leader that changed the membership meanwhile may lead alone now (a leader of two voters
    // that removed the other one commits that alone).
    if (n.engine->effective_membership().log_id != c.membership) return;
    const bool isolated = net_.isolated(c.node, all_nodes());
    // A leader whose ticks were off meanwhile measures its quorum window from the switch-on.
    auto on = tick_on_at_.find(c.node);
    const bool ticked =
        !ticks_off_.count(c.node) && (on == tick_on_at_.end() || on->second <= c.since);
    const bool same_cut = c.epoch == net_.epoch();
    if (isolated && ticked && same_cut) ++rep_.stepdown_checks;
    if (isolated && ticked && same_cut && n.engine->state() == ServerState::Leader &&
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
      note(TraceKind::TickOn, id);
      step(id, engine::SetTick{true});
    }
    for (auto& [id, n] : nodes_) {
      if (!n.up || (n.engine && n.engine->stopped())) {
        if (n.up) crash(id);
        note(TraceKind::Restart, id);
        start_node(id);
      }
    }
  }

  void handle(HealAll&) {
    healed_ = true;
    net_.next_epoch();
    net_.heal();
    note(TraceKind::Heal, 1);
  }

  void handle(Restart& r) {
    SimNode& n = nodes_[r.node];
    if (n.up && n.engine && !n.engine->stopped()) return;
    if (n.up) crash(r.node);
    note(TraceKind::Restart, r.node);
    start_node(r.node);
  }

  // Checker self-test: breaks an engine invariant through the engine's test hook.
  void handle(PlantFault&) {
    std::optional<NodeId> target;
    for (auto& [id, n] : nodes_) {
      if (!n.up || !n.engine || n.engine->stopped()) continue;
      if (!target || n.engine->state() == ServerState::Leader) target = id;
    }
    if (!target) return;
    E& e = *nodes_[*target].engine;
    const Index past = e.last_log_id() ? e.last_log_id()->index + 3 : 3;
    note(TraceKind::PlantedFault, *target, past);
    e.plant_commit_for_test(LogId{e.vote().leader_id, past});
    flush(*target);
  }

#ifdef VORN_SIM_DEBUG
  // Debugging aid: build with -DVORN_SIM_DEBUG to print every command of a run to stderr.
  void debug_cmd(NodeId id, const engine::Command<SimTypes>& c) {
    auto lid = [](const std::optional<LogId>& l) { return to_string(l); };
    std::visit(
        [&](const auto& x) {
          using T = std::decay_t<decltype(x)>;
          std::fprintf(stderr, "t=%ld n=%lu ", (long)now_.count(), id);
          if constexpr (std::is_same_v<T, engine::SaveVote>) {
            std::fprintf(stderr, "SaveVote seq=%lu T%lu-N%lu c=%d\n", x.seq, x.vote.leader_id.term,
                         x.vote.leader_id.node_id, x.vote.committed);
          } else if constexpr (std::is_same_v<T, engine::AppendLog<SimTypes>>) {
            std::fprintf(stderr, "AppendLog seq=%lu n=%zu first=%s last=%s\n", x.seq,
                         x.entries.size(), lid(x.entries.front().log_id).c_str(),
                         lid(x.entries.back().log_id).c_str());
          } else if constexpr (std::is_same_v<T, engine::TruncateLog>) {
            std::fprintf(stderr, "Truncate seq=%lu since=%s\n", x.seq, lid(x.since).c_str());
          } else if constexpr (std::is_same_v<T, engine::SaveCommitted>) {
            std::fprintf(stderr, "SaveCommitted seq=%lu %s\n", x.seq, lid(x.committed).c_str());
          } else if constexpr (std::is_same_v<T, engine::SendAppend<SimTypes>>) {
            std::fprintf(stderr, "SendAppend to=%lu call=%lu prev=%s n=%zu commit=%s\n", x.target,
                         x.call, lid(x.req.prev_log_id).c_str(), x.req.entries.size(),
                         lid(x.req.leader_commit).c_str());
          } else if constexpr (std::is_same_v<T, engine::RespondAppend>) {
            std::fprintf(stderr, "RespondAppend id=%lu ok=%d kind=%zu\n", x.id,
                         (int)x.result.has_value(), x.result ? x.result->v.index() : 99);
          } else if constexpr (std::is_same_v<T, engine::SendVote>) {
            std::fprintf(stderr, "SendVote to=%lu T%lu\n", x.target, x.req.vote.leader_id.term);
          } else if constexpr (std::is_same_v<T, engine::RespondVote>) {
            std::fprintf(stderr, "RespondVote granted=%d\n",
                         x.result ? (int)x.result->vote_granted : -1);
          } else {
            std::fprintf(stderr, "cmd %zu\n", c.index());
          }
        },
        c);
  }
#endif

  // ---- what the checkers are fed ----
  // Whether a node may campaign: a voter of its latest membership, or, while that latest one
  // leaves it out and is not committed yet, a voter of the latest membership it knows committed
  // or of one after it (a leader that removed itself, or a node whose removal the remaining
  // voters may have lost: it may have to finish that change itself). A node that is a voter in
  // none of them, a learner, never campaigns.
  bool may_campaign(NodeId id) {
    const SimNode& n = nodes_[id];
    const E& e = *n.engine;
    const auto& eff = e.effective_membership();
    if (eff.membership.is_voter(id)) return true;
    if (!eff.log_id || cmp(eff.log_id, e.committed()) <= 0) return false;
    // The latest committed membership it holds: in its log, or else applied by its state
    // machine (purged membership entries are all applied); then the uncommitted ones before the
    // latest.
    std::optional<Membership> cm;
    bool later_voter = false;
    for (const auto& en : e.entries()) {
      const auto* m = en.membership();
      if (!m || en.log_id == *eff.log_id) continue;
      if (e.committed() && en.log_id.index <= e.committed()->index) {
        cm = *m;
      } else {
        later_voter = later_voter || m->is_voter(id);
      }
    }
    if (!cm) cm = n.sm.membership.membership;
    return later_voter || cm->is_voter(id);
  }

  // The voters of a node's latest membership whose logs are not ahead of its own (itself
  // included): the voters that could elect it.
  std::set<NodeId> could_elect(NodeId id) {
    const E& e = *nodes_[id].engine;
    std::set<NodeId> out;
    for (NodeId v : e.effective_membership().membership.voter_ids()) {
      const SimNode& n = nodes_[v];
      if (v == id || (n.up && n.engine && !n.engine->stopped() &&
                      cmp(n.engine->last_log_id(), e.last_log_id()) <= 0)) {
        out.insert(v);
      }
    }
    return out;
  }

  // Pre-vote at work: once the network has healed for good, a node raises its term only when
  // the voters could elect it, as they stood when it asked for pre-votes or when it campaigns.
  // A node asks for the same term in round after round while it cannot win, and the voters'
  // logs move meanwhile: any of those rounds counts.
  void check_term_raise(NodeId id, const VoteRequest& req) {
    const Term t = req.vote.leader_id.term;
    const Membership& m = nodes_[id].engine->effective_membership().membership;
    if (req.pre_vote) {
      auto& round = pre_vote_round_[id];
      if (round.first != t) round = {t, false};
      round.second = round.second || m.is_quorum(could_elect(id));
      return;
    }
    if (!healed_) return;
    ++rep_.term_raise_checks;
    const auto it = pre_vote_round_.find(id);
    const bool asked = it != pre_vote_round_.end() && it->second.first == t && it->second.second;
    if (!asked && !m.is_quorum(could_elect(id))) {
      violation(node_name(id) + " raised the term to " + std::to_string(t) +
                " after the heal though the voters could not elect it (last log " +
                to_string(nodes_[id].engine->last_log_id()) + ")\n" + describe());
    }
  }

  // After every step of a node: its role against the voters, new leaders (election safety,
  // leader completeness) and what it reports committed.
  void observe(NodeId id) {
    SimNode& n = nodes_[id];
    const E& e = *n.engine;
    // Only voters campaign and win. A leader that removed itself from the voters leads on until
    // that membership commits, and then steps down.
    const auto& eff = e.effective_membership();
    const bool voter = eff.membership.is_voter(id);
    if (e.state() == ServerState::Candidate && !voter && !may_campaign(id)) {
      violation(node_name(id) + " campaigns though it is not a voter");
    }
    if (e.state() == ServerState::Leader && !voter) {
      if (!elections_.known(e.vote().leader_id.term) && !may_campaign(id)) {
        violation(node_name(id) + " won an election though it is not a voter");
      } else if (cmp(e.committed(), eff.log_id) >= 0) {
        violation(node_name(id) + " still leads after its removal from the voters (" +
                  to_string(eff.log_id) + ") committed");
      }
    }
    if (e.state() == ServerState::Leader) {
      const Term t = e.vote().leader_id.term;
      if (elections_.saw_leader(t, id)) new_leader(id, t, eff);
    }
    if (const auto& c = e.committed(); c && (!n.recorded_commit || *n.recorded_commit < c->index)) {
      const Index from = n.recorded_commit ? *n.recorded_commit + 1 : 0;
      for (Index i = from; i <= c->index; ++i) {
        if (auto id2 = e.log_id_at(i)) completeness_.committed(*id2, e.vote().leader_id.term);
      }
      n.recorded_commit = c->index;
      note(TraceKind::Commit, id, c->index);
    }
  }

  void new_leader(NodeId id, Term t, const StoredMembership& eff) {
    const E& e = *nodes_[id].engine;
    note(TraceKind::Leader, id, t);
    // A node whose removal from the voters was committed never leads again, unless a later
    // membership in its log made it a voter again.
    if (const auto latest = membership_.latest()) {
      const auto& [mi, mm] = *latest;
      if (!mm.is_voter(id) && (!eff.log_id || eff.log_id->index <= mi)) {
        violation(node_name(id) + " became leader of term " + std::to_string(t) +
                  " after its removal at " + std::to_string(mi) + " was committed\n" + describe());
      }
    }
    LeaderCompleteness::LeaderLog rec{id, {}, e.last_purged()};
    // A purge point is an applied entry: it must be on the reference sequence.
    if (const auto& p = rec.purged; p && !sm_safety_.on_reference(*p)) {
      violation("new leader " + std::to_string(id) + " has purged up to " + to_string(*p) +
                ", which is not an applied entry");
    }
    for (const auto& en : e.entries()) rec.log[en.log_id.index] = en.log_id;
    completeness_.new_leader(t, std::move(rec));
  }

  std::vector<NodeId> running() {
    std::vector<NodeId> up;
    for (auto& [id, n] : nodes_) {
      if (n.up && n.engine) up.push_back(id);
    }
    return up;
  }

  void periodic_checks() {
    const std::vector<NodeId> up = running();
    for (std::size_t i = 0; i < up.size(); ++i) {
      for (std::size_t j = i + 1; j < up.size(); ++j) {
        matching_.check(up[i], nodes_[up[i]].engine->entries(), up[j],
                        nodes_[up[j]].engine->entries());
      }
    }
    for (NodeId id : up) {
      const E& e = *nodes_[id].engine;
      check_effective_membership(id, e);
      check_replication_targets(id, e);
      membership_.one_uncommitted(id, e.entries(), max_commit());
    }
  }

  // A node's membership is the latest membership entry in its log, or, when its log holds none,
  // one from before the log (a snapshot's or its state machine's).
  void check_effective_membership(NodeId id, const E& e) {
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
      violation(node_name(id) + " has membership " + to_string(eff) +
                " though the latest membership entry in its log is " + to_string(latest) +
                " (log " +
                to_string(log.empty() ? std::nullopt : std::optional(log.front().log_id)) + " to " +
                to_string(e.last_log_id()) + ")");
    }
  }

  // A leader replicates to every other member, learners included, and reports each one.
  void check_replication_targets(NodeId id, const E& e) {
    if (e.state() != ServerState::Leader) return;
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

  void final_checks() {
    periodic_checks();
    completeness_.final_check();
    // Every committed entry is on the disk of a majority of the latest committed membership's
    // voters (which all acknowledged it, or the entry that added them, after it).
    std::set<NodeId> final_voters;
    for (const auto& [id, _] : voters_) final_voters.insert(id);
    if (const auto latest = membership_.latest()) final_voters = latest->second.voter_ids();
    durability_.final_check(
        completeness_.entries(), final_voters,
        [&](NodeId v) -> const Durable& { return nodes_[v].disk.durable(); },
        [&](NodeId v) { return nodes_[v].sm_durable.applied; });
  }

  // ---- the phases after the faults ----
  // Liveness: after the network heals, a leader within 2 x election_timeout_max; pending writes
  // complete.
  void run_liveness(Time heal_at) {
    const Time bound = heal_at + 2 * cfg_.election_timeout_max;
    std::optional<NodeId> leader;
    while (!failed()) {
      leader = stable_leader();
      if (leader || queue_.empty() || queue_.begin()->first.first > bound) break;
      run_until(queue_.begin()->first.first);
    }
    if (failed()) return;
    if (!leader) {
      violation("no leader within 2 x election_timeout_max after the network healed\n" +
                describe());
      return;
    }
    // Writes submitted to the leader now succeed, and every earlier write on a running node gets
    // its answer.
    clients_stopped_ = true;
    std::vector<engine::RequestId> mine;
    for (int i = 0; i < 5 && !failed(); ++i) {
      mine.push_back(next_req_ + 1);
      submit_write(*leader, true);
    }
    run_until(now_ + 2 * cfg_.election_timeout_max);
    if (failed()) return;
    for (auto r : mine) {
      auto it = clients_.find(r);
      if (it == clients_.end() || !it->second.answered) {
        violation("a write submitted after the heal was not answered\n" + describe());
        return;
      }
    }
    for (const auto& [r, c] : clients_) {
      if (!c.answered && nodes_[c.node].up && nodes_[c.node].incarnation == c.incarnation) {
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
    // A hand-over needs a successor the voters could elect: another voter that may campaign and
    // whose log a quorum of its voters does not pass. (A leader whose only other voter is a
    // promoted node still empty has none; the check once asked the impossible there.)
    bool successor = false;
    for (NodeId v : nodes_[*old].engine->effective_membership().membership.voter_ids()) {
      const SimNode& n = nodes_[v];
      if (v == *old || !n.up || !n.engine || n.engine->stopped() || !may_campaign(v)) continue;
      if (n.engine->effective_membership().membership.is_quorum(could_elect(v))) successor = true;
    }
    if (!successor) return;
    const Term term = nodes_[*old].engine->vote().leader_id.term;
    const Time t0 = now_;
    step(*old, engine::SetTick{false});
    ticks_off_.insert(*old);
    tick_off_gen_[*old] = ++tick_gen_;
    std::vector<engine::RequestId> held;
    for (int i = 0; i < 3; ++i) {
      held.push_back(next_req_ + 1);
      submit_write(*old, true);
    }
    // The successor's first campaign comes within election_timeout_max of the last heartbeat;
    // a split vote costs one more election timeout, as after any heal.
    const Time bound = t0 + 2 * cfg_.election_timeout_max;
    std::optional<NodeId> next;
    while (!failed()) {
      next = stable_leader();
      if (next && *next != *old) break;
      next.reset();
      if (queue_.empty() || queue_.begin()->first.first > bound) break;
      run_until(queue_.begin()->first.first);
    }
    if (failed()) return;
    if (!next) {
      violation("no new leader within 2 x election_timeout_max of the timer switch\n" + describe());
      return;
    }
    run_until(now_ + 4 * cfg_.heartbeat_interval);
    if (failed()) return;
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
    step(*old, engine::SetTick{true});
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
         << to_string(e.last_purged()) << " snapshot "
         << to_string(e.snapshot() ? e.snapshot()->last_log_id : std::nullopt) << " membership "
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
      SimNode& n = nodes_[id];
      if (n.up && n.engine && n.engine->vote().leader_id.term > top) return std::nullopt;
    }
    return leader;
  }

  // ---- state ----
  Options opt_;
  Rng rng_;
  TraceLog trace_;
  NetworkModel net_;
  ElectionSafety elections_;
  LogMatching matching_;
  LeaderCompleteness completeness_;
  StateMachineSafety sm_safety_;
  RestartDurability durability_;
  MembershipSafety membership_;
  Report rep_;
  Config cfg_;
  Time now_{0};
  std::map<NodeId, SimNode> nodes_;
  std::map<NodeId, raft::Node> voters_;
  std::map<std::pair<Time, std::uint64_t>, Event> queue_;
  std::uint64_t ev_seq_ = 0;

  // Calls and answers in flight.
  using Payload = std::variant<VoteRequest, AppendEntriesRequest<SimTypes>, InstallSnapshotRequest>;
  std::map<std::uint64_t, Call> calls_;
  std::map<std::uint64_t, Request> requests_;
  std::map<std::uint64_t, Payload> payloads_;
  std::uint64_t next_call_key_ = 0, next_req_ = 0, next_value_ = 0;
  std::set<engine::RequestId> pre_votes_;  // delivered pre-votes not yet answered
  bool healed_ = false;                    // the network healed for good
  // Per node: the term it last asked pre-votes for, and whether the voters could elect it at
  // any of those requests.
  std::map<NodeId, std::pair<Term, bool>> pre_vote_round_;

  // The workload.
  std::map<engine::RequestId, ClientReq> clients_;
  bool clients_stopped_ = false;
  std::map<engine::RequestId, ChangeReq> changes_;
  std::set<engine::RequestId> change_ok_;  // membership changes that succeeded

  // Snapshots.
  std::map<std::uint64_t, Transfer> transfers_;
  std::map<std::string, SnapRec> snaps_;
  std::map<engine::RequestId, SnapshotSegmentId> strays_;  // stray chunks awaiting their refusal
  std::uint64_t snap_seq_ = 0;
  std::map<NodeId, std::uint64_t> chunks_to_;

  // The timer switch.
  std::set<NodeId> ticks_off_;
  std::map<NodeId, Time> tick_on_at_;
  std::map<NodeId, std::uint64_t> tick_off_gen_;
  std::uint64_t tick_gen_ = 0;
};

}  // namespace vorn::raft::sim
