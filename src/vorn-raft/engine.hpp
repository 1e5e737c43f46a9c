// The protocol engine: a deterministic, sans-I/O Raft state machine. It takes inputs (peer
// messages, client calls, storage and apply completions, ticks of virtual time) and produces
// commands (storage operations, applies, messages to send, answers). It owns no thread, no clock
// and no I/O; the Asio driver and the simulator perform its commands and feed the completions back.
//
// The engine is the role logic (follower, candidate, leader, learner) over three parts:
// the in-memory log with its memberships (in_memory_log.hpp), the storage-command sequencer
// (storage_sequencer.hpp) and the per-target replication progress (progress.hpp).
//
// Invariants are checked after every input in every build (invariant.hpp). A broken one stops the
// engine at that step with Fatal{BrokenInvariant}; broken_invariant() says which.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "vorn-raft/config.hpp"
#include "vorn-raft/engine_io.hpp"
#include "vorn-raft/errors.hpp"
#include "vorn-raft/in_memory_log.hpp"
#include "vorn-raft/invariant.hpp"
#include "vorn-raft/membership.hpp"
#include "vorn-raft/metrics.hpp"
#include "vorn-raft/progress.hpp"
#include "vorn-raft/records.hpp"
#include "vorn-raft/result.hpp"
#include "vorn-raft/rng.hpp"
#include "vorn-raft/rpc.hpp"
#include "vorn-raft/snapshot_receiver.hpp"
#include "vorn-raft/storage_sequencer.hpp"

namespace vorn::raft::engine {

template <RaftTypes C>
class Engine {
 public:
  using D = typename C::D;
  using R = typename C::R;

  Engine(NodeId id, Config config, InitialState<C> init, std::uint64_t seed, Time now,
         Limits limits = {})
      : id_(id),
        cfg_(std::move(config)),
        limits_(limits),
        rng_(seed),
        now_(now),
        storage_(limits.max_append_batch) {
    guarded([&] { start(std::move(init)); });
  }

  // Handles one input at virtual time `now`, which never goes backwards.
  void step(Input<C> in, Time now) {
    guarded([&] {
      if (stopped_) {
        refuse_after_stop(in);
        return;
      }
      check_invariant(now >= now_, "time never moves backwards", [&] {
        return "step at " + std::to_string(now.count()) + "ms after " +
               std::to_string(now_.count()) + "ms";
      });
      now_ = now;
      std::visit([this](auto& x) { on(x); }, in);
      if (!held_.empty()) release_held();
      check_invariants();
    });
  }

  // Performs deferred work (replication sends, coalesced storage appends, applies) and returns
  // every command produced since the last call.
  std::vector<Command<C>> take_commands() {
    guarded([&] {
      if (stopped_) return;
      if (state_ == ServerState::Leader && tick_on_) {
        for (NodeId t : dirty_) replicate(t, false);
      }
      dirty_.clear();
      pump_storage();
      pump_apply();
      check_invariants();
    });
    return std::exchange(out_, {});
  }

  // The earliest virtual time at which a Tick has something to do.
  std::optional<Time> next_deadline() const {
    if (stopped_ || !cfg_.enable_tick || !tick_on_) return std::nullopt;
    std::optional<Time> t;
    const auto earlier = [&t](Time d) {
      if (!t || d < *t) t = d;
    };
    for (const auto& h : held_) earlier(h.until);
    if (idle_snapshot_at_) earlier(*idle_snapshot_at_);
    if (snapshot_retry_at_) earlier(*snapshot_retry_at_);
    if (state_ == ServerState::Leader) {
      if (cfg_.enable_heartbeat) earlier(next_heartbeat_);
      for (const auto& [_, p] : progress_) {
        if (auto r = p.retry_deadline(now_)) earlier(*r);
      }
      return t;
    }
    if (can_elect()) earlier(election_deadline_);
    return t;
  }

  RaftMetrics metrics() const {
    RaftMetrics m;
    m.id = id_;
    m.current_term = vote_.leader_id.term;
    m.vote = vote_;
    m.state = state_;
    m.current_leader = current_leader();
    m.last_log_index = index_of(last_log_id());
    m.last_applied = applied_;
    m.purged = log_.last_purged();
    if (snapshot_) m.snapshot = snapshot_->last_log_id;
    m.membership_config = effective_membership();
    if (state_ == ServerState::Leader) {
      std::map<NodeId, std::optional<LogId>> r;
      std::set<NodeId> reachable;
      for (const auto& [t, p] : progress_) {
        r[t] = p.matched();
        if (now_ < p.last_heard() + cfg_.election_timeout_min && !p.snapshot_refused()) {
          reachable.insert(t);
        }
      }
      m.replication = std::move(r);
      m.reachable = std::move(reachable);
    }
    m.snapshot_install_failure = install_failure_;
    m.running_state = fatal_;
    return m;
  }

  // ---- inspection ----
  NodeId id() const { return id_; }
  const Config& config() const { return cfg_; }
  ServerState state() const { return state_; }
  const Vote& vote() const { return vote_; }
  bool stopped() const { return stopped_; }
  // The invariant whose failure stopped the engine, with what broke it.
  const std::optional<std::string>& broken_invariant() const { return broken_; }
  const std::optional<LogId>& committed() const { return committed_; }
  const std::optional<LogId>& applied() const { return applied_; }
  const std::optional<LogId>& last_purged() const { return log_.last_purged(); }
  const std::optional<SnapshotMeta>& snapshot() const { return snapshot_; }
  std::optional<LogId> last_log_id() const { return log_.last_log_id(); }
  std::optional<LogId> log_id_at(Index i) const { return log_.log_id_at(i); }
  const std::deque<Entry<C>>& entries() const { return log_.entries(); }
  std::optional<NodeId> current_leader() const {
    if (state_ == ServerState::Leader) return id_;
    if (vote_.committed && leader_known_ && !stopped_) return vote_.leader_id.node_id;
    return std::nullopt;
  }
  // The references hold until the next input.
  const StoredMembership& effective_membership() const { return log_.effective_membership(); }
  // The latest membership this node knows to be committed.
  const StoredMembership& committed_membership() const {
    return log_.committed_membership(committed_);
  }
  bool is_initialized() const {
    const StoredMembership& eff = effective_membership();
    return vote_ != Vote{} || last_log_id().has_value() || !eff.membership.nodes.empty() ||
           !eff.membership.configs.empty();
  }

  // Test-only: sets the commit index without any check, so that a test can show that a broken
  // invariant stops the engine at the step that broke it.
  void plant_commit_for_test(std::optional<LogId> committed) {
    guarded([&] {
      if (stopped_) return;
      committed_ = committed;
      check_invariants();
    });
  }

 private:
  struct Call {
    NodeId target{};
    bool pre_vote = false;
    Vote vote;
    std::uint64_t gen{};
    std::optional<LogId> prev;
    std::optional<LogId> last;  // last entry sent, or prev when none
  };
  struct Waiter {
    RequestId id{};
    LogId log_id;
  };
  struct ApplyBatch {
    std::optional<LogId> last;
    std::size_t count{};
    bool snapshot = false;  // an InstallSnapshotData, not entries
  };
  using StorageOp = typename StorageSequencer<C>::Op;

  // ---- start ----
  void start(InitialState<C> init) {
    log_ = InMemoryLog<C>(init.last_purged, std::move(init.entries),
                          std::move(init.applied_membership));
    vote_ = init.vote.value_or(Vote{});
    applied_ = init.applied;
    if (init.snapshot && init.snapshot->last_log_id) snapshot_ = std::move(init.snapshot);
    if (cmp(applied_, last_log_id()) > 0) {
      // The state machine holds a snapshot newer than the whole log: the log restarts after it.
      if (auto since = log_.restart_after(*applied_)) storage_.truncate(*since, out_);
      storage_.issue(PurgeLog{0, *applied_}, out_);
    }
    committed_ = init.committed;
    if (cmp(applied_, committed_) > 0) committed_ = applied_;
    if (cmp(committed_, last_log_id()) > 0) committed_ = last_log_id();
    saved_committed_ = init.committed;
    flushed_ = last_log_id();
    apply_issued_ = applied_;
    state_ = follower_state();
    // A node that is the only voter campaigns at once; others wait for a leader first.
    if (is_sole_voter()) {
      election_deadline_ = now_;
    } else {
      reset_election_deadline();
    }
    // A stop between a snapshot and the purge behind it leaves the purge undone: do it now.
    purge_behind_snapshot();
    // A state machine that kept its applies beyond its current snapshot can leave the purge point
    // ahead of that snapshot: a follower that needs the purged entries would get a snapshot that
    // ends before them, again and again. A snapshot of the applied state covers them.
    if (log_.last_purged() && (!snapshot_ || cmp(snapshot_->last_log_id, log_.last_purged()) < 0)) {
      building_ = true;
      out_.push_back(BuildSnapshot{});
    }
    check_invariants();
  }

  // ---- invariants ----
  template <class F>
  void guarded(F&& f) {
    try {
      f();
    } catch (const InvariantBroken& e) {
      panic(e);
    }
  }
  // Stops the engine after a broken invariant. What the broken step asked of storage, the network
  // and the state machine is dropped; the answers already given stand, and every other waiter is
  // answered BrokenInvariant.
  void panic(const InvariantBroken& e) {
    if (!broken_) broken_ = e.what();
    if (stopped_) return;
    std::erase_if(out_, [](const Command<C>& c) { return !is_answer(c); });
    fail(Fatal{BrokenInvariant{}});
  }
  static bool is_answer(const Command<C>& c) {
    return std::holds_alternative<RespondVote>(c) || std::holds_alternative<RespondAppend>(c) ||
           std::holds_alternative<RespondClientWrite<C>>(c) ||
           std::holds_alternative<RespondInitialize>(c) ||
           std::holds_alternative<RespondSnapshot>(c);
  }
  void check_invariants() const {
    log_.check();
    storage_.check();
    check_invariant(cmp(committed_, last_log_id()) <= 0, "commit <= last log", [&] {
      return "committed " + to_string(committed_) + ", last log " + to_string(last_log_id());
    });
    check_invariant(cmp(applied_, apply_issued_) <= 0 && cmp(apply_issued_, committed_) <= 0,
                    "applied <= committed", [&] {
                      return "applied " + to_string(applied_) + ", given to the state machine " +
                             to_string(apply_issued_) + ", committed " + to_string(committed_);
                    });
  }

  // ---- the one answer to every input after a stop ----
  void refuse_after_stop(Input<C>& in) {
    const Fatal f = *fatal_;
    std::visit(
        [&](auto& x) {
          using T = std::decay_t<decltype(x)>;
          if constexpr (std::is_same_v<T, ClientWrite<C>> || std::is_same_v<T, ChangeMembership>) {
            out_.push_back(RespondClientWrite<C>{x.id, err(ClientWriteError{f})});
          } else if constexpr (std::is_same_v<T, Initialize>) {
            out_.push_back(RespondInitialize{x.id, err(InitializeError{f})});
          } else if constexpr (std::is_same_v<T, VoteIn>) {
            out_.push_back(RespondVote{x.id, err(RaftError<>{f})});
          } else if constexpr (std::is_same_v<T, AppendIn<C>>) {
            out_.push_back(RespondAppend{x.id, err(RaftError<>{f})});
          } else if constexpr (std::is_same_v<T, SnapshotIn>) {
            out_.push_back(RespondSnapshot{x.id, err(RaftError<SnapshotMismatch>{f})});
          }
          // Everything else (completions, replies, ticks) no longer matters.
        },
        in);
  }

  // ---- helpers ----
  const Membership& membership() const { return effective_membership().membership; }
  bool is_voter() const { return membership().is_voter(id_); }
  // Voters campaign. So does a node that a membership change left out while the change is not
  // committed in its view and the committed membership, or one after it, has it as a voter: it
  // may be the vote the others need, and they cannot get it while their logs are shorter (a
  // leader that removed itself and lost office; or a node whose removal the remaining voters lost
  // in a crash before it was durable, so that none of them holds the change and none can be
  // elected without it). A membership after the committed one counts too: this node may not have
  // heard that its promotion committed before a later change left it out again, and the voter
  // that lost that change in a crash cannot be elected without it. It counts votes by the latest
  // membership and, leading, steps down once the change commits.
  bool may_campaign() const {
    if (is_voter()) return true;
    const StoredMembership& eff = effective_membership();
    return eff.log_id && cmp(eff.log_id, committed_) > 0 && log_.voter_since(committed_, id_);
  }
  // A node refuses (pre-)votes to a candidate left out by a membership entry that it holds too
  // (the entry from which on the candidate's memberships leave it out), whatever the candidate's
  // log goes on with and whatever this node's own role: were that change committed, every
  // quorum of its voters, by which the candidate counts its votes, would hold the entry, and so
  // the candidate could win only where the change is not committed. Its campaign is for the
  // voters that do not hold the change (they may have lost it in a crash).
  //
  // Otherwise a voter refuses a node that is not a voter of its latest membership, unless the
  // candidate's log goes past its own: it may hold a later membership that makes it a voter (a
  // promotion this node has not seen, or a branch that superseded an uncommitted change), and
  // this node may be the vote it needs. A node that is no voter in its own view (a learner, or
  // one that has not yet seen a later membership) cannot tell who the voters are, and answers
  // by the usual checks only.
  bool refuses_vote_to(const VoteRequest& req) const {
    if (req.left_out_by && log_.holds(*req.left_out_by)) return true;
    const NodeId id = req.vote.leader_id.node_id;
    if (!is_voter() || membership().is_voter(id)) return false;
    return cmp(req.last_log_id, last_log_id()) <= 0;
  }
  // The entry that left this node out, sent with its vote requests; none when a voter.
  std::optional<LogId> left_out_by() const {
    if (is_voter()) return std::nullopt;
    if (auto since = log_.left_out_since(id_)) return since;
    return effective_membership().log_id;
  }
  ServerState follower_state() const {
    return may_campaign() ? ServerState::Follower : ServerState::Learner;
  }
  bool is_sole_voter() const {
    bool any = false;
    for (const auto& c : membership().configs) {
      if (c.size() > 1 || (c.size() == 1 && *c.begin() != id_)) return false;
      any = any || !c.empty();
    }
    return any;
  }
  bool can_elect() const {
    return cfg_.enable_elect && !stopped_ && may_campaign() &&
           (state_ == ServerState::Follower || state_ == ServerState::Candidate);
  }
  void reset_election_deadline() {
    const auto lo = static_cast<std::uint64_t>(cfg_.election_timeout_min.count());
    const auto hi = static_cast<std::uint64_t>(cfg_.election_timeout_max.count());
    election_deadline_ = now_ + Time(rng_.between(lo, hi));
  }
  std::optional<Node> node_of(std::optional<NodeId> id) const {
    if (!id) return std::nullopt;
    const auto& m = membership();
    auto it = m.nodes.find(*id);
    if (it == m.nodes.end()) return std::nullopt;
    return it->second;
  }
  ForwardToLeader forward() const {
    auto l = current_leader();
    return ForwardToLeader{l, node_of(l)};
  }

  // ---- storage ----
  // Appends one entry to the log and stores it with the other entries of this pass (emitted by
  // pump_storage at the end of the pass, or once the appends before it completed when the
  // storage has no room for another): concurrent client writes handled in one pass share one
  // storage transaction.
  void append_and_store(Entry<C> e) {
    log_.append(e);
    std::vector<Entry<C>> one;
    one.push_back(std::move(e));
    storage_.append_with_pass(std::move(one), out_);
  }
  void save_vote() { storage_.issue(SaveVote{0, vote_}, out_); }
  // The commit index is saved when storage is idle, and at most once per heartbeat interval: a
  // save is a durable transaction of its own, and one after every commit doubled the cost of a
  // single writer's commit (the next append waited for it). The saved index only spares a
  // restart some work: it may lag, since a restarted node learns the rest from the leader (or,
  // leading, by committing an entry of its term), and never loses an acknowledged entry, which
  // is durable in the log before it is acknowledged.
  void pump_storage() {
    if (!storage_.idle()) {
      if (storage_.room_for_append(limits_.appends_in_flight)) storage_.flush_append(out_);
      return;
    }
    storage_.flush_append(out_);
    if (storage_.idle() && committed_ != saved_committed_ &&
        (!committed_saved_at_ || now_ >= *committed_saved_at_ + cfg_.heartbeat_interval)) {
      saved_committed_ = committed_;
      committed_saved_at_ = now_;
      storage_.issue(SaveCommitted{0, committed_}, out_);
    }
  }
  void after_durable(Command<C> cmd) { storage_.after_durable(std::move(cmd), out_); }

  // ---- applying ----
  void pump_apply() {
    if (!apply_inflight_.empty()) return;
    const auto& purged = log_.last_purged();
    if (applied_ && purged && applied_->index < purged->index) {
      fail(StorageError{DefensiveError{
          ErrorSubject{ErrorSubject::Kind::StateMachine, applied_, std::nullopt, std::nullopt},
          "the state machine is behind the purged log (" + to_string(purged) + ")"}});
      return;
    }
    if (cmp(committed_, apply_issued_) <= 0) return;
    const Index from = apply_issued_ ? apply_issued_->index + 1 : 0;
    const Index to = std::min<Index>(committed_->index, from + limits_.max_apply_batch - 1);
    std::vector<Entry<C>> batch;
    for (Index i = from; i <= to; ++i) {
      const auto* e = log_.entry_at(i);
      if (!e) {
        fail(StorageError{DefensiveError{
            ErrorSubject{ErrorSubject::Kind::LogIndex, std::nullopt, i, std::nullopt},
            "committed entry " + std::to_string(i) + " is not in the log"}});
        return;
      }
      batch.push_back(*e);
    }
    // The writes waiting on these entries go with them: committed entries cannot change, so the
    // driver answers them once applied. A waiter whose entry was replaced lost its write.
    std::vector<ApplyWaiter> handed;
    for (auto w = waiters_.lower_bound(from); w != waiters_.end() && w->first <= to;) {
      const std::size_t k = w->first - from;
      if (batch[k].log_id == w->second.log_id) {
        std::optional<Membership> m;
        if (const auto* mm = batch[k].membership()) m = *mm;
        handed.push_back(ApplyWaiter{k, w->second.id, w->second.log_id, std::move(m)});
      } else {
        out_.push_back(RespondClientWrite<C>{w->second.id, err(ClientWriteError{forward()})});
      }
      w = waiters_.erase(w);
    }
    ApplyBatch b{batch.back().log_id, batch.size()};
    apply_issued_ = b.last;
    apply_inflight_.push_back(b);
    out_.push_back(ApplyEntries<C>{std::move(batch), std::move(handed)});
  }

  // ---- roles ----
  // Leaves the leader or candidate role. Callers update the vote first, so that waiters are
  // pointed at the new leader when it is known.
  void become_follower() {
    const bool was_leader = state_ == ServerState::Leader;
    state_ = follower_state();
    progress_.clear();
    calls_.clear();
    granted_.clear();
    campaign_seq_.reset();
    pre_vote_.reset();
    if (!was_leader) return;
    if (pending_change_) {
      out_.push_back(RespondClientWrite<C>{pending_change_->id, err(ClientWriteError{forward()})});
      pending_change_.reset();
    }
    // Writes whose outcome is not yet known are answered now; those already committed are
    // answered when applied.
    for (auto it = waiters_.begin(); it != waiters_.end();) {
      if (!committed_ || it->first > committed_->index) {
        out_.push_back(RespondClientWrite<C>{it->second.id, err(ClientWriteError{forward()})});
        it = waiters_.erase(it);
      } else {
        ++it;
      }
    }
  }
  // Steps down without knowing a leader (check-quorum, or a leader removed from the voters).
  // The leader is forgotten first: the writes answered here must not be pointed at this node,
  // whose vote still names itself.
  void step_down() {
    leader_known_ = false;
    become_follower();
    reset_election_deadline();
  }

  // The election timeout ran out: first ask the voters whether they would elect this node, at the
  // term it would campaign with, without anyone persisting anything. Only a node a quorum would
  // elect raises its term, so one that cannot win (a stale log, cut off) never disturbs the
  // others, and a healed partition elects at once.
  void pre_campaign() {
    become_follower();
    // An election timeout passed without word from the leader: this node no longer names one.
    leader_known_ = false;
    const Term term = std::max(vote_.leader_id.term, max_seen_term_) + 1;
    pre_vote_ = PreVote{Vote{LeaderId{term, id_}, false}, {id_}};
    reset_election_deadline();
    if (membership().is_quorum(pre_vote_->granted)) {
      campaign();
      return;
    }
    for (NodeId t : membership().voter_ids()) {
      if (t == id_) continue;
      const CallId c = ++next_call_;
      calls_[c] = Call{t, true, pre_vote_->vote, 0, std::nullopt, std::nullopt};
      out_.push_back(SendVote{t, c,
                              VoteRequest{pre_vote_->vote, last_log_id(), true, left_out_by()},
                              cfg_.election_timeout_min});
    }
  }

  void campaign() {
    become_follower();
    state_ = ServerState::Candidate;
    // Campaign above every term seen, so that a node refused for a stale log cannot keep an
    // up-to-date one out of office by always holding the higher term.
    const Term term = std::max(vote_.leader_id.term, max_seen_term_) + 1;
    vote_ = Vote{LeaderId{term, id_}, false};
    granted_ = {id_};
    last_leader_heard_.reset();
    reset_election_deadline();
    save_vote();
    campaign_seq_ = storage_.barrier();  // ask for votes once the self-vote is durable
    campaign_vote_ = vote_;
  }

  void send_vote_requests() {
    for (NodeId t : membership().voter_ids()) {
      if (t == id_) continue;
      const CallId c = ++next_call_;
      calls_[c] = Call{t, false, vote_, 0, std::nullopt, std::nullopt};
      out_.push_back(SendVote{t, c, VoteRequest{vote_, last_log_id(), false, left_out_by()},
                              cfg_.election_timeout_min});
    }
  }

  void check_election_won() {
    if (state_ != ServerState::Candidate || campaign_seq_) return;
    if (!membership().is_quorum(granted_)) return;
    state_ = ServerState::Leader;
    leader_known_ = true;
    vote_.committed = true;
    save_vote();
    granted_.clear();
    const Index next = log_.next_index();
    for (const auto& [t, _] : membership().nodes) {
      if (t != id_) progress_.emplace(t, Progress(next, now_));
    }
    next_heartbeat_ = now_ + cfg_.heartbeat_interval;
    append_local(typename Entry<C>::Payload{Blank{}});
    try_commit();
  }

  LogId append_local(typename Entry<C>::Payload payload) {
    const LogId id{vote_.leader_id, log_.next_index()};
    append_and_store(Entry<C>{id, std::move(payload)});
    for (const auto& [t, _] : progress_) dirty_.insert(t);
    return id;
  }

  void see_term(Term t) { max_seen_term_ = std::max(max_seen_term_, t); }

  // Adopts a vote seen in a peer's message and steps down.
  // A committed vote names a real leader, which this node then follows. An uncommitted one is
  // only some candidate's: this node steps down and moves past its term, but keeps its own vote,
  // so that it may still grant that (or a later) candidate.
  void adopt_vote(const Vote& v) {
    see_term(v.leader_id.term);
    if (v == vote_ || !vote_can_replace(v, vote_)) return;
    if (v.committed) {
      vote_ = v;
      save_vote();
      become_follower();
      leader_known_ = true;
    } else if (v.leader_id.term > vote_.leader_id.term) {
      become_follower();
      leader_known_ = false;
    } else {
      return;
    }
    reset_election_deadline();
  }

  // Leader stickiness: while a leader is known to be alive, refuse to help unseat it. A leader
  // whose ticks are off is handing over, and does not defend its term.
  bool leader_alive() const {
    return (state_ == ServerState::Leader && tick_on_) ||
           (last_leader_heard_ && now_ < *last_leader_heard_ + cfg_.election_timeout_min);
  }

  // Whether this node would grant the vote `req` asks for: the same rules for votes and
  // pre-votes.
  bool would_grant(const VoteRequest& req) const {
    return !leader_alive() && !refuses_vote_to(req) && vote_can_replace(req.vote, vote_) &&
           cmp(req.last_log_id, last_log_id()) >= 0;
  }

  // No leader, no vote given in that term yet, and a candidate with a shorter log than ours is
  // campaigning: this node is the better candidate, so it campaigns soon instead of waiting a
  // whole timeout. It waits at least a heartbeat, so that if another candidate wins meanwhile,
  // that leader's first message arrives first and resets this deadline.
  void campaign_soon_against(const VoteRequest& req) {
    if (!can_elect() || cmp(req.last_log_id, last_log_id()) >= 0 ||
        req.vote.leader_id.term <= vote_.leader_id.term) {
      return;
    }
    const auto lo = static_cast<std::uint64_t>(cfg_.heartbeat_interval.count());
    const auto hi =
        std::max(lo + 1, static_cast<std::uint64_t>(cfg_.election_timeout_min.count()) / 2);
    election_deadline_ = std::min(election_deadline_, now_ + Time(rng_.between(lo, hi + 1)));
  }

  // A pre-vote changes nothing here: no term seen, no vote saved, no timer reset; except that a
  // node pre-voting itself may give way to the peer (see give_way_to).
  void answer_pre_vote(const VoteIn& in) {
    const bool granted = would_grant(in.req);
    if (!granted && !leader_alive()) campaign_soon_against(in.req);
    if (granted) give_way_to(in.req);
    out_.push_back(RespondVote{in.id, VoteResponse{vote_, granted, last_log_id()}});
  }

  // Two nodes whose election timeouts ran out together pre-vote at once. Each grants the other's
  // pre-vote, both win them and split the real vote; where the winner needs every voter (the
  // hand-over of a leader that sits in both halves of a joint membership), a split elects nobody,
  // and timeouts that meet again leave the cluster without a leader for another round. So a node
  // pre-voting itself gives way to a peer it grants a pre-vote for the same term or a later one
  // whose log is longer or, as long, whose id is lower: it drops its round and waits a fresh
  // timeout, free to vote for that peer. Exactly one of two crossing pre-votes between voters
  // gives way.
  void give_way_to(const VoteRequest& req) {
    if (!pre_vote_ || req.vote.leader_id.term < pre_vote_->vote.leader_id.term) return;
    // Only to a voter: a node that this node's latest membership leaves out may be granted by
    // the usual checks, but is never the candidate to make way for.
    if (!membership().is_voter(req.vote.leader_id.node_id)) return;
    const auto order = cmp(req.last_log_id, last_log_id());
    if (order == std::strong_ordering::equal && req.vote.leader_id.node_id > id_) return;
    pre_vote_.reset();
    reset_election_deadline();
  }

  // Takes a message from the leader of `v` (a vote this node may adopt): adopts it, leaves any
  // leader or candidate role, and restarts the election timeout.
  void follow(const Vote& v) {
    if (v != vote_) {
      vote_ = v;
      save_vote();
      if (state_ == ServerState::Leader || state_ == ServerState::Candidate) become_follower();
    } else if (state_ == ServerState::Candidate) {
      become_follower();
    }
    if (state_ != ServerState::Leader) state_ = follower_state();
    pre_vote_.reset();
    last_leader_heard_ = now_;
    leader_known_ = true;
    reset_election_deadline();
  }

  bool quorum_heard() const {
    std::set<NodeId> heard{id_};
    for (const auto& [t, p] : progress_) {
      if (now_ < p.last_heard() + cfg_.election_timeout_max) heard.insert(t);
    }
    return membership().is_quorum(heard);
  }

  // ---- replication ----
  void replicate(NodeId target, bool heartbeat) {
    auto it = progress_.find(target);
    if (it == progress_.end()) return;
    Progress& p = it->second;
    if (p.paused(now_)) return;
    p.resume();
    const auto& purged = log_.last_purged();
    const bool needs_snapshot = purged && p.next_index() <= purged->index;
    if (needs_snapshot || p.mode() == Progress::Mode::Snapshot) {
      // The follower needs entries that were purged: it gets the snapshot first. Heartbeats
      // without a position keep it from campaigning meanwhile.
      if (p.mode() != Progress::Mode::Snapshot) {
        send_snapshot(target, p);
      } else if (heartbeat && p.inflight() == 0) {
        send_append(target, p, std::nullopt, {});
      }
      return;
    }
    const std::size_t window = p.window(limits_.max_inflight);
    bool sent = false;
    const Index end = log_.next_index();
    while (p.inflight() < window && p.next_index() < end) {
      std::vector<Entry<C>> batch;
      std::uint64_t bytes = 0;
      const std::uint64_t cap = entries_per_message(p, end);
      for (Index i = p.next_index(); i < end && batch.size() < cap; ++i) {
        const auto* e = log_.entry_at(i);
        if (!e) break;
        const std::uint64_t sz = payload_bytes(*e);
        if (!batch.empty() && bytes + sz > cfg_.max_payload_bytes) break;
        bytes += sz;
        batch.push_back(*e);
      }
      if (batch.empty()) break;
      const std::optional<LogId> prev =
          p.next_index() == 0 ? std::nullopt : log_id_at(p.next_index() - 1);
      if (p.next_index() > 0 && !prev) break;  // needs a snapshot
      send_append(target, p, prev, std::move(batch));
      sent = true;
    }
    // A commit index the target has not been told of goes out at once, without entries if there
    // are none to send, as far as the entries sent to it let it take it: a follower applies a
    // committed write within half a round trip of the commit instead of at the next heartbeat
    // (a write through a follower waits for its apply there). A pipelining target is told up to
    // the last entry sent to it, acknowledged or not: a quorum without it may have committed
    // entries it holds already and has not yet flushed, and it takes the index once the request
    // before this one is in its log (an overtaking request waits for it, see may_hold).
    const std::optional<LogId> vouched = commit_vouched_for(p);
    const bool commit_news =
        cmp(committed_, p.commit_sent()) > 0 && cmp(vouched, p.commit_sent()) > 0;
    if ((heartbeat || commit_news) && !sent && p.inflight() < window) {
      std::optional<LogId> prev = commit_news ? vouched : p.matched();
      if (!prev && p.next_index() > 0) prev = log_id_at(p.next_index() - 1);
      send_append(target, p, prev, {});
    }
  }
  // The entry an empty request to `p` vouches for: the last one sent when pipelining (the target
  // holds it once the requests before arrived), else the last acknowledged one.
  std::optional<LogId> commit_vouched_for(const Progress& p) const {
    if (p.mode() == Progress::Mode::Pipeline && p.next_index() > 0) {
      if (auto last_sent = log_id_at(p.next_index() - 1); cmp(last_sent, p.matched()) > 0) {
        return last_sent;
      }
    }
    return p.matched();
  }
  // A target far behind, whose position is known, catches up in large batches (bounded by
  // bytes); one near the end of the log gets the usual few entries per message.
  std::uint64_t entries_per_message(const Progress& p, Index end) const {
    const std::uint64_t catch_up = std::max(cfg_.catch_up_entries, cfg_.max_payload_entries);
    if (p.mode() == Progress::Mode::Pipeline && end - p.next_index() > catch_up) return catch_up;
    return cfg_.max_payload_entries;
  }
  void send_snapshot(NodeId target, Progress& p) {
    const CallId c = ++next_call_;
    calls_[c] = Call{target, false, vote_, p.generation(), std::nullopt, std::nullopt};
    p.begin_snapshot(c);
    out_.push_back(SendSnapshot{target, c, vote_, cfg_.snapshot_max_chunk_size,
                                cfg_.install_snapshot_timeout});
  }
  static std::uint64_t payload_bytes(const Entry<C>& e) {
    if (const auto* d = std::get_if<D>(&e.payload)) return C::payload_size(*d);
    return 0;
  }
  void send_append(NodeId target, Progress& p, std::optional<LogId> prev,
                   std::vector<Entry<C>> entries) {
    const CallId c = ++next_call_;
    const std::optional<LogId> last = entries.empty() ? prev : entries.back().log_id;
    calls_[c] = Call{target, false, vote_, p.generation(), prev, last};
    p.sent(c, entries.size());
    // The target takes the commit index only up to the last entry this request vouches for, so
    // that is all it learns of it here: once it acknowledges more, the rest goes out at once.
    if (committed_ && last) {
      p.sent_commit(committed_->index <= last->index ? committed_ : last);
    }
    out_.push_back(SendAppend<C>{
        target, c, AppendEntriesRequest<C>{vote_, prev, std::move(entries), committed_},
        cfg_.append_entries_timeout});
  }

  void try_commit() {
    if (state_ != ServerState::Leader) return;
    const Membership& m = membership();
    std::map<NodeId, std::optional<Index>> acked;
    for (NodeId v : m.voter_ids()) {
      if (v == id_) {
        acked[v] = index_of(flushed_);
      } else if (auto it = progress_.find(v); it != progress_.end()) {
        acked[v] = index_of(it->second.matched());
      } else {
        acked[v] = std::nullopt;
      }
    }
    std::set<Index, std::greater<>> candidates;
    for (const auto& [_, i] : acked) {
      if (i) candidates.insert(*i);
    }
    for (Index n : candidates) {
      if (committed_ && n <= committed_->index) break;
      const auto id = log_id_at(n);
      if (!id || id->leader_id != vote_.leader_id) continue;  // only entries of this term
      std::set<NodeId> acks;
      for (const auto& [v, i] : acked) {
        if (i && *i >= n) acks.insert(v);
      }
      if (m.is_quorum(acks)) {
        committed_ = id;
        // Every target hears of the new commit index in the next pass, not at its heartbeat.
        for (const auto& [t, _] : progress_) dirty_.insert(t);
        after_commit();
        break;
      }
    }
  }

  // The leader's part of a membership change once its entries commit: a committed joint entry is
  // followed by the final one, and a leader that is no longer a voter steps down once the
  // membership without it is committed.
  void after_commit() {
    if (state_ != ServerState::Leader) return;
    if (pending_change_ && committed_ && committed_->index >= pending_change_->joint.index) {
      const PendingChange pc = std::move(*pending_change_);
      pending_change_.reset();
      const LogId id = append_local(typename Entry<C>::Payload{pc.final_membership});
      sync_progress();
      waiters_[id.index] = Waiter{pc.id, id};
      return;
    }
    if (!is_voter() && cmp(committed_, effective_membership().log_id) >= 0) step_down();
  }

  // Replication targets follow the effective membership: every other node, voter or learner.
  void sync_progress() {
    const StoredMembership& eff = effective_membership();
    std::erase_if(progress_, [&](const auto& kv) { return !eff.membership.nodes.count(kv.first); });
    for (const auto& [t, _] : eff.membership.nodes) {
      if (t == id_ || progress_.count(t)) continue;
      // A new target is probed from the membership entry that added it.
      const Index next = eff.log_id ? eff.log_id->index : log_.next_index();
      progress_.emplace(t, Progress(next, now_));
      dirty_.insert(t);
    }
  }

  void fail(Fatal f) {
    if (stopped_) return;
    stopped_ = true;
    fatal_ = f;
    state_ = ServerState::Shutdown;
    for (auto& [_, w] : waiters_)
      out_.push_back(RespondClientWrite<C>{w.id, err(ClientWriteError{f})});
    waiters_.clear();
    if (pending_change_) {
      out_.push_back(RespondClientWrite<C>{pending_change_->id, err(ClientWriteError{f})});
      pending_change_.reset();
    }
    for (auto& h : held_) out_.push_back(RespondAppend{h.in.id, err(RaftError<>{f})});
    held_.clear();
    // Answers held for durability get the failure instead.
    for (auto& [_, cmd] : storage_.take_held()) {
      std::visit(
          [&](auto& c) {
            using T = std::decay_t<decltype(c)>;
            if constexpr (std::is_same_v<T, RespondVote>) {
              out_.push_back(RespondVote{c.id, err(RaftError<>{f})});
            } else if constexpr (std::is_same_v<T, RespondAppend>) {
              out_.push_back(RespondAppend{c.id, err(RaftError<>{f})});
            } else if constexpr (std::is_same_v<T, RespondInitialize>) {
              out_.push_back(RespondInitialize{c.id, err(InitializeError{f})});
            } else if constexpr (std::is_same_v<T, RespondSnapshot>) {
              out_.push_back(RespondSnapshot{c.id, err(RaftError<SnapshotMismatch>{f})});
            }
          },
          cmd);
    }
    if (snapshot_waiter_) {
      out_.push_back(RespondSnapshot{snapshot_waiter_->first, err(RaftError<SnapshotMismatch>{f})});
      snapshot_waiter_.reset();
    }
    progress_.clear();
    calls_.clear();
    out_.push_back(Stop{f});
  }
  void fail(StorageError e) { fail(Fatal{std::move(e)}); }

  // ---- input handlers (never called once stopped: see refuse_after_stop) ----
  void on(Tick&) {
    if (!cfg_.enable_tick || !tick_on_) return;
    if (idle_snapshot_at_ && now_ >= *idle_snapshot_at_) {
      idle_snapshot_at_.reset();
      maybe_build_snapshot(true);
    }
    if (snapshot_retry_at_ && now_ >= *snapshot_retry_at_) {
      snapshot_retry_at_.reset();
      if (!building_) {
        building_ = true;
        out_.push_back(BuildSnapshot{});
      }
    }
    if (state_ == ServerState::Leader) {
      if (cfg_.check_quorum && !quorum_heard()) {
        // Cut off from a quorum for a whole election timeout: stop accepting writes that cannot
        // commit, and let the majority elect a leader it can reach.
        step_down();
        return;
      }
      const bool beat = cfg_.enable_heartbeat && now_ >= next_heartbeat_;
      if (beat) next_heartbeat_ = now_ + cfg_.heartbeat_interval;
      for (auto& [t, p] : progress_) {
        if (beat || p.retry_due(now_)) replicate(t, beat);
      }
      return;
    }
    if (can_elect() && now_ >= election_deadline_) pre_campaign();
  }

  // Answers a write or change this node cannot take now; false when it can.
  bool refuse_write(RequestId id) {
    std::optional<ClientWriteError> e;
    if (state_ != ServerState::Leader) {
      e = ClientWriteError{forward()};
    } else if (!tick_on_) {
      // Handing over: an entry appended now could not be replicated, and a longer log would
      // keep the other voters from electing a successor.
      e = ClientWriteError{ForwardToLeader{}};
    }
    if (!e) return false;
    out_.push_back(RespondClientWrite<C>{id, err(std::move(*e))});
    return true;
  }

  void on(ClientWrite<C>& w) {
    if (refuse_write(w.id)) return;
    // Every follower would refuse a message that cannot carry the entry, and the log would stop
    // committing behind it: such an entry is refused here and never appended.
    if (const std::uint64_t size = C::payload_size(w.data); size > cfg_.max_entry_bytes) {
      out_.push_back(RespondClientWrite<C>{
          w.id, err(ClientWriteError{EntryTooLarge{size, cfg_.max_entry_bytes}})});
      return;
    }
    const LogId id = append_local(typename Entry<C>::Payload{std::move(w.data)});
    waiters_[id.index] = Waiter{w.id, id};
    try_commit();
  }

  void on(ChangeMembership& c) {
    if (refuse_write(c.id)) return;
    // One change at a time: the latest membership must be committed, and so must an entry of
    // this leader's term (until then an earlier leader's uncommitted change may still win).
    const StoredMembership eff = effective_membership();
    const bool own_term_committed = committed_ && committed_->leader_id == vote_.leader_id;
    if (pending_change_ || cmp(eff.log_id, committed_) > 0 || !own_term_committed) {
      out_.push_back(RespondClientWrite<C>{
          c.id, err(ClientWriteError{ChangeMembershipError{InProgress{
                    committed_membership().log_id, eff.log_id.value_or(initial_log_id())}}})});
      return;
    }
    auto plan = plan_membership_change(eff.membership, c.change, c.retain);
    if (!plan) {
      out_.push_back(RespondClientWrite<C>{c.id, err(ClientWriteError{std::move(plan.error())})});
      return;
    }
    auto steps = std::move(plan.value());
    const LogId first = append_local(typename Entry<C>::Payload{steps.front()});
    sync_progress();
    if (steps.size() == 2) {
      pending_change_ = PendingChange{c.id, first, std::move(steps.back())};
    } else {
      waiters_[first.index] = Waiter{c.id, first};
    }
    try_commit();
  }

  void on(Initialize& in) {
    if (is_initialized()) {
      out_.push_back(
          RespondInitialize{in.id, err(InitializeError{NotAllowed{last_log_id(), vote_}})});
      return;
    }
    if (!in.voters.count(id_)) {
      out_.push_back(RespondInitialize{in.id, err(InitializeError{NotInMembers{id_}})});
      return;
    }
    Membership m;
    m.configs.emplace_back();
    for (const auto& [nid, node] : in.voters) m.configs[0].insert(nid);
    m.nodes = in.voters;
    append_and_store(Entry<C>{initial_log_id(), typename Entry<C>::Payload{m}});
    after_durable(RespondInitialize{in.id, {}});
    state_ = follower_state();
    if (is_sole_voter()) {
      election_deadline_ = now_;
    } else {
      reset_election_deadline();
    }
  }

  void on(VoteIn& in) {
    const VoteRequest& req = in.req;
    if (req.pre_vote) {
      answer_pre_vote(in);
      return;
    }
    see_term(req.vote.leader_id.term);
    const bool granted = would_grant(req);
    if (granted) {
      if (req.vote != vote_) {
        vote_ = req.vote;
        save_vote();
        if (state_ != ServerState::Follower) become_follower();
      }
      reset_election_deadline();
    }
    if (!granted && !leader_alive()) campaign_soon_against(req);
    VoteResponse resp{vote_, granted, last_log_id()};
    if (granted) {
      after_durable(RespondVote{in.id, resp});
    } else {
      out_.push_back(RespondVote{in.id, resp});
    }
  }

  void on(AppendIn<C>& in) { accept_append(in, true); }

  // Pipelined requests can arrive out of order (they travel as separate calls): one whose
  // prev_log_id lies beyond the end of this log, from the leader whose entries this node
  // already appends, most likely overtook the request before it. Answering it Conflict at once
  // sent the leader back to probing one request at a time; instead it waits here, briefly, for
  // the gap to fill. A request from a leader this node has taken nothing from yet (one probing
  // for its position) is answered at once.
  struct HeldAppend {
    AppendIn<C> in;
    Time until;
  };
  bool may_hold(const AppendEntriesRequest<C>& req) const {
    return cfg_.enable_tick && tick_on_ && appending_from_ == req.vote &&
           req.prev_log_id->index >= log_.next_index() && held_.size() < limits_.max_inflight;
  }
  Time hold_bound() const {
    return std::min(cfg_.heartbeat_interval, cfg_.append_entries_timeout) / 4;
  }
  // Takes up every held request that no longer waits: its gap filled, its time is up, or its
  // leader is no longer the one this node follows.
  void release_held() {
    for (bool again = true; again && !stopped_;) {
      again = false;
      for (auto it = held_.begin(); it != held_.end(); ++it) {
        const auto& req = it->in.req;
        const bool waits =
            req.vote == vote_ && now_ < it->until && req.prev_log_id->index >= log_.next_index();
        if (waits) continue;
        AppendIn<C> in = std::move(it->in);
        held_.erase(it);
        accept_append(in, false);
        again = true;
        break;
      }
    }
  }

  void accept_append(AppendIn<C>& in, bool holding_allowed) {
    auto& req = in.req;
    if (!vote_can_replace(req.vote, vote_)) {
      out_.push_back(
          RespondAppend{in.id, AppendEntriesResponse{AppendEntriesResponse::HigherVote{vote_}}});
      return;
    }
    follow(req.vote);

    // The request's prev_log_id must be in our log (or behind our purge point).
    const auto& purged = log_.last_purged();
    if (req.prev_log_id) {
      const Index pi = req.prev_log_id->index;
      const bool behind_purge = purged && pi <= purged->index;
      if (!behind_purge && log_id_at(pi) != req.prev_log_id) {
        if (holding_allowed && may_hold(req)) {
          held_.push_back(HeldAppend{std::move(in), now_ + hold_bound()});
          return;
        }
        out_.push_back(
            RespondAppend{in.id, AppendEntriesResponse{AppendEntriesResponse::Conflict{}}});
        return;
      }
    }
    std::vector<Entry<C>> fresh;
    for (auto& e : req.entries) {
      const Index i = e.log_id.index;
      if (!fresh.empty()) {
        fresh.push_back(std::move(e));
        continue;
      }
      if (purged && i <= purged->index) continue;
      const auto mine = log_id_at(i);
      if (mine == e.log_id) continue;  // already present: a duplicate never truncates
      if (mine) {
        if (committed_ && i <= committed_->index) {
          fail(StorageError{
              DefensiveError{ErrorSubject{ErrorSubject::Kind::Log, *mine, i, std::nullopt},
                             "leader " + std::to_string(req.vote.leader_id.node_id) +
                                 " asks to replace committed entry " + std::to_string(i)}});
          return;
        }
        truncate_from(i);
      }
      fresh.push_back(std::move(e));
    }
    for (const auto& e : fresh) log_.append(e);
    storage_.append(std::move(fresh), out_);

    const std::optional<LogId> matching =
        req.entries.empty() ? req.prev_log_id : req.entries.back().log_id;
    if (req.leader_commit && matching) {
      const Index ci = std::min(req.leader_commit->index, matching->index);
      const auto id = log_id_at(ci);
      if (id && cmp(id, committed_) > 0) committed_ = id;
    }
    // A membership entry takes effect when appended (a promoted learner becomes a follower);
    // a removal of this node, once committed, makes it a learner.
    if (state_ != ServerState::Leader) state_ = follower_state();
    appending_from_ = req.vote;
    // The log follows the leader's again once it holds all the leader has committed: what it
    // commits is applied here. A heartbeat matching an old log leaves a node that could not
    // install the leader's snapshot as far behind as it was.
    if (!req.leader_commit || (matching && matching->index >= req.leader_commit->index)) {
      install_failure_.reset();
    }
    after_durable(RespondAppend{in.id, AppendEntriesResponse{AppendEntriesResponse::Success{}}});
  }

  void truncate_from(Index i) {
    storage_.truncate(log_.truncate_from(i), out_);
    if (state_ != ServerState::Leader) state_ = follower_state();
  }

  void on(VoteReply& r) {
    auto it = calls_.find(r.call);
    if (it == calls_.end()) return;
    const Call call = it->second;
    calls_.erase(it);
    if (call.pre_vote) {
      on_pre_vote_reply(call, r);
      return;
    }
    if (state_ != ServerState::Candidate || call.vote != vote_) return;
    if (!r.result) return;  // no answer in this campaign; the next timeout retries
    const VoteResponse& resp = r.result.value();
    see_term(resp.vote.leader_id.term);
    if (resp.vote_granted && resp.vote == vote_) {
      granted_.insert(call.target);
      check_election_won();
      return;
    }
    if (resp.vote.leader_id.term > vote_.leader_id.term) adopt_vote(resp.vote);
  }

  void on_pre_vote_reply(const Call& call, const VoteReply& r) {
    if (!pre_vote_ || call.vote != pre_vote_->vote || !r.result) return;
    const VoteResponse& resp = r.result.value();
    if (resp.vote_granted) {
      pre_vote_->granted.insert(call.target);
      if (!membership().is_quorum(pre_vote_->granted)) return;
      // A term reached since the pre-vote began belongs to another candidate: the grants were
      // for a term that is no longer next, so this round ends without an election.
      if (std::max(vote_.leader_id.term, max_seen_term_) >= pre_vote_->vote.leader_id.term) {
        pre_vote_.reset();
        return;
      }
      campaign();
      return;
    }
    see_term(resp.vote.leader_id.term);
    if (resp.vote.leader_id.term > vote_.leader_id.term) adopt_vote(resp.vote);
  }

  Time retry_after(bool back_off) const {
    return now_ + (back_off ? cfg_.unreachable_backoff : cfg_.heartbeat_interval);
  }
  // A target that has never answered this node and cannot be reached is retried soon at first
  // and then less often, up to the full backoff from the fifth failure in a row on: a new member
  // (a joiner, whose consensus node starts only once its admission answered) is not left waiting
  // out the full backoff, and one that stays away costs a few more attempts only. A target that
  // answered before and is gone now waits the full backoff, as always.
  Time retry_after_failure(NodeId target, bool back_off, unsigned failures) const {
    if (!back_off || answered_once_.contains(target)) return retry_after(back_off);
    const unsigned halvings = failures >= 5 ? 0 : 5 - std::max(failures, 1u);
    return now_ + cfg_.unreachable_backoff / (1u << halvings);
  }

  void on(AppendReply& r) {
    auto it = calls_.find(r.call);
    if (it == calls_.end()) return;
    const Call call = it->second;
    calls_.erase(it);
    if (state_ != ServerState::Leader || call.vote != vote_) return;
    auto pit = progress_.find(call.target);
    if (pit == progress_.end()) return;
    Progress& p = pit->second;
    if (!r.result) {
      const auto& e = r.result.error();
      const bool back_off = std::holds_alternative<Unreachable>(e) ||
                            std::holds_alternative<RemoteError<NoApiError>>(e);
      p.on_failure(r.call, call.gen, call.prev,
                   retry_after_failure(call.target, back_off, p.failures() + 1));
      return;
    }
    p.heard(now_);
    answered_once_.insert(call.target);
    std::visit(
        [&](const auto& v) {
          using T = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<T, AppendEntriesResponse::Success>) {
            p.on_success(r.call, call.gen, call.last);
            dirty_.insert(call.target);
            try_commit();
          } else if constexpr (std::is_same_v<T, AppendEntriesResponse::Conflict>) {
            if (p.on_conflict(r.call, call.gen, call.prev)) dirty_.insert(call.target);
          } else if constexpr (std::is_same_v<T, AppendEntriesResponse::HigherVote>) {
            p.on_dropped(r.call);
            adopt_vote(v.vote);
          } else {
            p.on_partial_success(r.call, call.gen, v.matching);
            dirty_.insert(call.target);
            try_commit();
          }
        },
        r.result.value().v);
  }

  // Whether a snapshot call failed because the target could not install what it received.
  static bool refused_install(const RpcError<SnapshotMismatch>& error) {
    const auto* remote = std::get_if<RemoteError<SnapshotMismatch>>(&error);
    return remote != nullptr && std::holds_alternative<Fatal>(remote->source.v);
  }

  void on(SnapshotReply& r) {
    auto it = calls_.find(r.call);
    if (it == calls_.end()) return;
    const Call call = it->second;
    calls_.erase(it);
    if (state_ != ServerState::Leader || call.vote != vote_) return;
    auto pit = progress_.find(call.target);
    if (pit == progress_.end() || pit->second.snapshot_call() != r.call) return;
    Progress& p = pit->second;
    if (r.result) {
      p.heard(now_);
      const Vote theirs = r.result.value().vote;
      if (theirs != vote_ && vote_can_replace(theirs, vote_)) {
        p.on_snapshot_dropped();
        adopt_vote(theirs);
        return;
      }
    }
    if (!r.result || !r.sent || !r.sent->last_log_id) {
      // Not delivered (or no snapshot to send yet): try again after a pause. A target that
      // answered that it could not install it stays behind meanwhile, until a snapshot is
      // delivered or a request matches its log: it answers, but it does not count as
      // reachable. A later transfer that does not arrive says nothing new of it.
      if (!r.result && refused_install(r.result.error())) p.refuse_snapshot();
      const bool back_off = !r.result && std::holds_alternative<Unreachable>(r.result.error());
      p.on_snapshot_failed(retry_after(back_off));
      return;
    }
    // The follower holds everything up to the snapshot: appends resume right after it.
    p.on_snapshot_delivered(*r.sent->last_log_id);
    dirty_.insert(call.target);
    try_commit();
  }

  void on(StorageDone& d) {
    if (auto op = storage_.complete(d.seq, out_)) {
      if (op->kind == StorageOp::Kind::Append) {
        flushed_ = op->id;
      } else if (op->kind == StorageOp::Kind::Truncate) {
        if (flushed_ && op->id && flushed_->index >= op->id->index) {
          flushed_ = op->id->index == 0 ? std::nullopt : log_id_at(op->id->index - 1);
        }
      }
    }
    if (campaign_seq_ && storage_.done() >= *campaign_seq_) {
      campaign_seq_.reset();
      if (state_ == ServerState::Candidate && vote_ == campaign_vote_) {
        send_vote_requests();
        check_election_won();
      }
    }
    try_commit();
  }

  void on(StorageFailed& f) { fail(std::move(f.error)); }

  void on(ApplyDone<C>& a) {
    if (apply_inflight_.empty() || apply_inflight_.front().snapshot) return;
    const ApplyBatch b = apply_inflight_.front();
    apply_inflight_.pop_front();
    if (a.responses.size() != b.count) {
      fail(apply_count_error(b.last, a.responses.size(), b.count));
      return;
    }
    applied_ = b.last;
    if (cfg_.idle_snapshot_log_bytes > 0) idle_snapshot_at_ = now_ + cfg_.idle_snapshot_after;
    maybe_build_snapshot();
  }

  // ---- building snapshots and purging the log behind them ----
  // Where the entries counted towards the next snapshot begin: the last snapshot, the point
  // where the builder last declined, or the purge point (none: the log's start).
  std::optional<Index> snapshot_base() const {
    std::optional<Index> base = index_of(log_.last_purged());
    if (snapshot_ && snapshot_->last_log_id) base = snapshot_->last_log_id->index;
    if (declined_at_ && (!base || *declined_at_ > *base)) base = declined_at_;
    return base;
  }
  // Entries applied since the last snapshot. Without one (a fresh node) the count starts at the
  // purge point or at the log's start.
  std::uint64_t applied_since_snapshot() const {
    if (!applied_) return 0;
    const std::optional<Index> base = snapshot_base();
    if (!base) return applied_->index + 1;
    return applied_->index > *base ? applied_->index - *base : 0;
  }
  // Their payload bytes, counted on from where the last count stopped (the count starts again
  // when the base moves).
  std::uint64_t applied_bytes_since_snapshot() {
    const std::optional<Index> base = snapshot_base();
    if (base != bytes_base_) {
      bytes_base_ = base;
      bytes_counted_to_ = base;
      bytes_since_snapshot_ = 0;
    }
    if (!applied_) return 0;
    for (Index i = bytes_counted_to_ ? *bytes_counted_to_ + 1 : 0; i <= applied_->index; ++i) {
      if (const auto* e = log_.entry_at(i)) bytes_since_snapshot_ += payload_bytes(*e);
    }
    if (!bytes_counted_to_ || *bytes_counted_to_ < applied_->index) {
      bytes_counted_to_ = applied_->index;
    }
    return bytes_since_snapshot_;
  }
  // `idle`: nothing was applied for `idle_snapshot_after`.
  void maybe_build_snapshot(bool idle = false) {
    // After a failed build, the next one waits for its retry time.
    if (stopped_ || building_ || snapshot_retry_at_) return;
    const auto* p = std::get_if<LogsSinceLast>(&cfg_.snapshot_policy);
    if (!p) return;
    const bool by_count = applied_since_snapshot() >= p->n;
    const bool by_bytes =
        cfg_.snapshot_log_bytes > 0 && applied_bytes_since_snapshot() >= cfg_.snapshot_log_bytes;
    const bool by_idle = idle && cfg_.idle_snapshot_log_bytes > 0 &&
                         applied_bytes_since_snapshot() >= cfg_.idle_snapshot_log_bytes;
    if (!by_count && !by_bytes && !by_idle) return;
    building_ = true;
    out_.push_back(BuildSnapshot{});
  }
  void on(SnapshotBuildFailed&) {
    if (!building_) return;
    building_ = false;
    // Nothing is lost: the last snapshot and the log behind it stand. A full disk is no reason
    // to stop; the build is tried again later.
    snapshot_retry_at_ = now_ + cfg_.snapshot_retry_after;
  }
  void on(SnapshotBuilt& b) {
    if (!building_) return;
    building_ = false;
    if (!b.meta || !b.meta->last_log_id) {
      // No builder: ask again only after another full policy interval.
      declined_at_ = index_of(applied_);
      return;
    }
    if (cmp(b.meta->last_log_id, apply_issued_) > 0) {
      fail(
          StorageError{DefensiveError{ErrorSubject{ErrorSubject::Kind::Snapshot,
                                                   b.meta->last_log_id, std::nullopt, std::nullopt},
                                      "the built snapshot " + to_string(b.meta->last_log_id) +
                                          " is ahead of the entries given to the state machine (" +
                                          to_string(apply_issued_) + ")"}});
      return;
    }
    if (!snapshot_ || cmp(b.meta->last_log_id, snapshot_->last_log_id) > 0) snapshot_ = b.meta;
    purge_behind_snapshot();
    maybe_build_snapshot();
  }
  // Purges the log up to `max_in_snapshot_log_to_keep` entries behind the snapshot, fewer when
  // those would hold more than `max_in_snapshot_log_bytes_to_keep`, none on a node with no
  // other member unless `keep_log_behind_snapshot_alone` (and never past what this node has
  // applied, whose entries may still be answered from the log).
  void purge_behind_snapshot() {
    if (!snapshot_ || !snapshot_->last_log_id || !applied_) return;
    const Index upto = std::min(snapshot_->last_log_id->index, applied_->index);
    const Index keep = entries_to_keep(upto);
    if (upto < keep) return;
    const Index target = upto - keep;
    const auto& purged = log_.last_purged();
    if (purged && target <= purged->index) return;
    // Purge in steps of at least purge_batch_size entries.
    const Index from = purged ? purged->index : 0;
    if (purged && target - from < std::max<std::uint64_t>(cfg_.purge_batch_size, 1)) return;
    if (auto id = log_.purge_to(target)) storage_.issue(PurgeLog{0, *id}, out_);
  }
  // How many entries up to `upto` stay behind a snapshot there.
  Index entries_to_keep(Index upto) const {
    if (!cfg_.keep_log_behind_snapshot_alone && membership().nodes.size() <= 1 &&
        membership().nodes.contains(id_)) {
      return 0;
    }
    const Index most = cfg_.max_in_snapshot_log_to_keep;
    if (cfg_.max_in_snapshot_log_bytes_to_keep == 0) return most;
    Index kept = 0;
    std::uint64_t bytes = 0;
    while (kept < most && kept <= upto) {
      const auto* e = log_.entry_at(upto - kept);
      if (!e) break;
      bytes += payload_bytes(*e);
      if (bytes > cfg_.max_in_snapshot_log_bytes_to_keep) break;
      ++kept;
    }
    return kept;
  }

  // A graceful stop saves the commit index first when the saved one lags (it is saved at most
  // once per heartbeat interval): a node stopped right after a commit would otherwise start
  // again from an older state and show it until it heard from a leader, although it had applied
  // and shown the newer one. Only what is durable here is named: a follower may know of commits
  // beyond the entries it has flushed.
  void on(ShutdownIn&) {
    if (committed_ && flushed_) {
      const std::optional<LogId> durable =
          flushed_->index < committed_->index ? flushed_ : committed_;
      if (cmp(durable, saved_committed_) > 0) {
        saved_committed_ = durable;
        out_.push_back(SaveCommitted{0, durable, true});
      }
    }
    fail(Fatal{Stopped{}});
  }

  void on(SetTick& t) {
    if (t.on == tick_on_) return;
    tick_on_ = t.on;
    if (!t.on) return;
    // Back on: a fresh election deadline, heartbeats now, a fresh quorum window.
    reset_election_deadline();
    last_leader_heard_.reset();
    if (state_ == ServerState::Leader) {
      next_heartbeat_ = now_;
      for (auto& [target, p] : progress_) {
        p.heard(now_);
        dirty_.insert(target);
      }
    }
  }

  // ---- receiving a snapshot ----
  void on(SnapshotIn& in) {
    using Answer = Result<InstallSnapshotResponse, RaftError<SnapshotMismatch>>;
    auto& req = in.req;
    if (!vote_can_replace(req.vote, vote_)) {
      out_.push_back(RespondSnapshot{in.id, Answer(InstallSnapshotResponse{vote_})});
      return;
    }
    follow(req.vote);
    auto taken = receiver_.take(req, std::move(in.fresh));
    if (auto* m = std::get_if<SnapshotMismatch>(&taken)) {
      out_.push_back(RespondSnapshot{in.id, err(RaftError<SnapshotMismatch>{std::move(*m)})});
      return;
    }
    if (std::holds_alternative<SnapshotReceiver::Continue>(taken)) {
      after_durable(RespondSnapshot{in.id, Answer(InstallSnapshotResponse{vote_})});
      return;
    }
    auto r = std::get<SnapshotReceiver::Complete>(std::move(taken));
    if (snapshot_waiter_) {
      // Another snapshot is being installed: this one is refused, and the leader sends it again
      // later. Answering success would claim entries this node may not get.
      out_.push_back(RespondSnapshot{
          in.id, err(RaftError<SnapshotMismatch>{SnapshotMismatch{
                     SnapshotSegmentId{}, SnapshotSegmentId{r.meta.snapshot_id, req.offset}}})});
      return;
    }
    if (cmp(r.meta.last_log_id, committed_) <= 0) {
      // Nothing new in it: this node's committed log already covers it.
      after_durable(RespondSnapshot{in.id, Answer(InstallSnapshotResponse{vote_})});
      return;
    }
    snapshot_waiter_ = std::make_pair(in.id, r.meta);
    ApplyBatch b;
    b.snapshot = true;
    b.last = r.meta.last_log_id;
    apply_inflight_.push_back(b);
    out_.push_back(InstallSnapshotData{r.meta, r.data});
  }

  void on(SnapshotInstalled& installed) {
    if (apply_inflight_.empty() || !apply_inflight_.front().snapshot) return;
    check_invariant(snapshot_waiter_.has_value(), "a snapshot install has its waiter",
                    [] { return std::string("no waiter for the installed snapshot"); });
    apply_inflight_.pop_front();
    auto [id, meta] = std::move(*snapshot_waiter_);
    snapshot_waiter_.reset();
    if (installed.failure) {
      // The state machine is as it was (a full disk, say): the leader hears why and sends the
      // snapshot again later; the applies held behind the install go on. Until then this node
      // does not apply what the leader commits, and says so in its metrics.
      install_failure_ = installed.failure->to_string();
      out_.push_back(
          RespondSnapshot{id, err(RaftError<SnapshotMismatch>{Fatal{*installed.failure}})});
      return;
    }
    install_failure_.reset();
    const LogId snap = *meta.last_log_id;
    applied_ = snap;
    apply_issued_ = snap;
    if (cmp(committed_, snap) < 0) committed_ = snap;
    if (!snapshot_ || cmp(meta.last_log_id, snapshot_->last_log_id) > 0) snapshot_ = meta;
    if (auto dropped = log_.install(meta)) storage_.truncate(*dropped, out_);
    if (cmp(flushed_, snap) < 0) flushed_ = snap;
    storage_.issue(PurgeLog{0, snap}, out_);
    if (state_ != ServerState::Leader) state_ = follower_state();
    after_durable(RespondSnapshot{id, InstallSnapshotResponse{vote_}});
  }

  // ---- state ----
  NodeId id_;
  Config cfg_;
  Limits limits_;
  Rng rng_;
  Time now_;
  bool stopped_ = false;
  std::optional<Fatal> fatal_;
  std::optional<std::string> broken_;

  // Role and vote.
  Vote vote_;
  ServerState state_ = ServerState::Follower;
  Term max_seen_term_ = 0;  // highest term in any message; not persisted
  // Whether the leader named by the committed vote was heard from in this run: false at start
  // (a vote saved in an earlier run names a leader that may be gone), after stepping down for a
  // mere candidate's higher term, and once an election timeout passed without word from it.
  bool leader_known_ = false;
  // Why the last snapshot from the leader could not be installed; reset once one is, or once
  // an append matches the log.
  std::optional<std::string> install_failure_;
  bool tick_on_ = true;
  Time election_deadline_{};
  std::optional<Time> last_leader_heard_;
  std::set<NodeId> granted_;
  std::optional<Seq> campaign_seq_;
  Vote campaign_vote_;
  struct PreVote {
    Vote vote;                 // the vote this node would campaign with
    std::set<NodeId> granted;  // voters that would elect it
  };
  std::optional<PreVote> pre_vote_;

  // The log, its storage and the positions in it.
  InMemoryLog<C> log_;
  StorageSequencer<C> storage_;
  std::optional<LogId> committed_, saved_committed_, applied_, apply_issued_, flushed_;
  std::optional<Time> committed_saved_at_;  // when the commit index was last saved
  std::deque<ApplyBatch> apply_inflight_;

  // Snapshots.
  SnapshotReceiver receiver_;
  std::optional<std::pair<RequestId, SnapshotMeta>> snapshot_waiter_;
  std::optional<SnapshotMeta> snapshot_;  // the latest snapshot built or installed
  bool building_ = false;                 // a BuildSnapshot is outstanding
  std::optional<Index> declined_at_;      // applied index when the builder declined
  // The payload bytes applied since the snapshot base, counted up to `bytes_counted_to_`.
  std::optional<Index> bytes_base_, bytes_counted_to_;
  std::uint64_t bytes_since_snapshot_ = 0;
  // When a Tick is to look for an idle snapshot: `idle_snapshot_after` past the last apply.
  std::optional<Time> idle_snapshot_at_;
  std::optional<Time> snapshot_retry_at_;  // a build failed: the next one waits until then

  // Leading.
  std::map<NodeId, Progress> progress_;
  std::set<NodeId> dirty_;
  Time next_heartbeat_{};
  std::map<CallId, Call> calls_;
  CallId next_call_ = 0;
  std::set<NodeId> answered_once_;   // targets that answered an append of this node, in any term
  std::map<Index, Waiter> waiters_;  // writes not yet handed to the driver with their apply
  struct PendingChange {
    RequestId id{};
    LogId joint;                  // the joint entry, uncommitted
    Membership final_membership;  // appended once the joint entry commits
  };
  std::optional<PendingChange> pending_change_;

  // Following: the vote of the leader whose request this node last appended, and the requests
  // of that leader waiting for an earlier one (see may_hold).
  std::optional<Vote> appending_from_;
  std::vector<HeldAppend> held_;

  std::vector<Command<C>> out_;
};

}  // namespace vorn::raft::engine
