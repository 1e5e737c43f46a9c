/*
 * Follows this manager's leadership and, while it leads, turns the silence of nodes into stored
 * state and orphaned tasks. sweep_loop sleeps until the next liveness deadline, handles a stall or
 * a change of leadership, and then runs sweep_pass if it leads. The liveness table, shared under
 * liveness_mutex, says what this manager has heard; the store says what the cluster has recorded,
 * and the passes bring the second in line with the first. The mutex is held only in short scopes
 * that end before any co_await.
 */
#include "vorn-dispatcher/manager/sweep.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <set>

#include "vorn-base/log/log.hpp"
#include "vorn-dispatcher/manager/node_update.hpp"

namespace vorn::dispatcher {

namespace {

// Alive is stored as Ready; the other two states keep their names. heal_node_states compares the
// result with the store, so a wrong mapping here would be written back as a correction.
core::NodeState stored_form(NodeEntry::State state) {
  switch (state) {
    case NodeEntry::State::Unknown:
      return core::NodeState::Unknown;
    case NodeEntry::State::Down:
      return core::NodeState::Down;
    case NodeEntry::State::Alive:
      break;
  }
  return core::NodeState::Ready;
}

std::string_view state_debug_name(core::NodeState state) { return rec::enum_debug(state); }

bool leads(const Inner& inner) { return leads_applied_term(inner.store.metrics()); }

// Gives the nodes found in the store a deadline to register with this new leader. Without an entry
// in the liveness table, a node that never comes back would not be found overdue. Nodes already
// down or set to drain get none.
void seed_expectations(Inner& inner, Instant now) {
  std::vector<std::pair<core::Id, core::NodeState>> known;
  {
    const cluster::StoreView view = inner.store.view();
    for (const auto& node : view.nodes()) {
      if (node->status.state == core::NodeState::Down) continue;
      if (node->spec.availability == core::Availability::Drain) continue;
      known.emplace_back(node->id, node->status.state);
    }
  }
  // This product is only logged; the deadline itself is set by the liveness table. With a period
  // of 5 s, a grace multiplier of 3 and a leader change multiplier of 2 it reads 30000 ms.
  const auto window = std::chrono::duration_cast<std::chrono::milliseconds>(saturating_times(
      saturating_times(inner.settings.heartbeat.period, inner.settings.heartbeat.grace_multiplier),
      inner.settings.heartbeat.leader_change_multiplier));
  for (const auto& [node_id, stored_state] : known) {
    bool added = false;
    {
      const std::lock_guard lock(inner.liveness_mutex);
      added = inner.liveness.expect(node_id, now);
    }
    // expect answers whether it added an entry, so a node that is tracked already is not announced
    // as missing.
    if (!added) continue;
    VORN_INFO(kManagerTarget)
        .field("node_id", node_id.str())
        .field("stored_state", state_debug_name(stored_state))
        .field("deadline_ms", window.count())
        .message(
            "leadership gained with no session for this node: it must re-register within the "
            "grace period or be marked down and have its tasks evicted");
  }
}

// The nodes the store holds as unknown that this manager keeps no entry for appeared while it
// led: their certificate was issued (which records them unknown), and their agent has not opened
// a session yet. Each is expected as the nodes found at leadership gain are, so that one that
// never comes is marked down after the same window rather than staying unknown for good.
void expect_new_nodes(Inner& inner, Instant now) {
  std::vector<core::Id> unknown;
  {
    const cluster::StoreView view = inner.store.view();
    for (const auto& node : view.nodes()) {
      if (node->status.state != core::NodeState::Unknown) continue;
      if (node->spec.availability == core::Availability::Drain) continue;
      unknown.push_back(node->id);
    }
  }
  if (unknown.empty()) return;
  std::vector<core::Id> expected;
  Nanos window{};
  {
    const std::lock_guard lock(inner.liveness_mutex);
    window = inner.liveness.leadership_grace();
    // This runs on every leading pass, and expect answers true only when it adds an entry, so a
    // node is logged when its wait begins and not again on each pass.
    for (const core::Id& node_id : unknown) {
      if (inner.liveness.expect(node_id, now)) expected.push_back(node_id);
    }
  }
  for (const core::Id& node_id : expected) {
    VORN_INFO(kManagerTarget)
        .field("node_id", node_id.str())
        .field("deadline_ms", std::chrono::duration_cast<std::chrono::milliseconds>(window).count())
        .message(
            "a node this manager has not heard from yet: it must register within the grace "
            "period or be marked down");
  }
}

// Records the ready nodes as unknown after a leadership change, because this manager has not yet
// heard from them itself. A failed write is only logged.
boost::asio::awaitable<void> mark_unknown(Dispatcher dispatcher) {
  Inner& inner = dispatcher.inner();
  std::vector<NodeWriteRequest> requests;
  {
    const cluster::StoreView view = inner.store.view();
    for (const auto& node : view.nodes()) {
      if (node->status.state != core::NodeState::Ready) continue;
      const core::Id node_id = node->id;
      // The edit decides again from the node it is handed and from the liveness table, as both may
      // have changed since the view was read. It captures node_id by value because it runs after
      // this iteration has ended. Answering false leaves the node as it is.
      NodeEdit edit = [&inner, node_id](core::Node& stored) {
        if (stored.status.state != core::NodeState::Ready) return false;
        {
          const std::lock_guard lock(inner.liveness_mutex);
          const auto it = inner.liveness.nodes().find(node_id);
          // A node that registered or heartbeated here since keeps its ready state.
          if (it != inner.liveness.nodes().end() && it->second.state == NodeEntry::State::Alive) {
            return false;
          }
        }
        return set_node_state(core::NodeState::Unknown,
                              std::string(node_state_message(core::NodeState::Unknown)))(stored);
      };
      requests.emplace_back(node_id, "leadership change", std::move(edit));
    }
  }
  // The requests are moved into update_all, so the ids are kept aside first; results are matched
  // to them by position.
  std::vector<core::Id> ids;
  ids.reserve(requests.size());
  for (const NodeWriteRequest& request : requests) ids.push_back(request.node_id);
  const auto written = co_await inner.node_writes.update_all(std::move(requests));
  for (std::size_t i = 0; i < written.size(); ++i) {
    if (written[i]) continue;
    VORN_WARN(kManagerTarget)
        .field("node_id", ids[i].str())
        .field("error", written[i].error().message())
        .message("cannot record the leadership-change state");
  }
}

// Forgets the nodes whose objects are gone; answers them.
std::vector<core::Id> forget_removed_nodes(Dispatcher dispatcher) {
  Inner& inner = dispatcher.inner();
  std::set<core::Id> stored;
  {
    const cluster::StoreView view = inner.store.view();
    for (const auto& node : view.nodes()) stored.insert(node->id);
  }
  // The ids are collected before anything is forgotten, since removing entries while walking the
  // table could invalidate the iteration.
  std::vector<core::Id> gone;
  {
    const std::lock_guard lock(inner.liveness_mutex);
    for (const auto& [node_id, entry] : inner.liveness.nodes()) {
      if (!stored.contains(node_id)) gone.push_back(node_id);
    }
  }
  for (const core::Id& node_id : gone) {
    {
      const std::lock_guard lock(inner.liveness_mutex);
      inner.liveness.forget(node_id);
    }
    dispatcher.drop_session(node_id);
    VORN_INFO(kManagerTarget)
        .field("node_id", node_id.str())
        .message("node object is gone; dropping its session and liveness bookkeeping");
  }
  return gone;
}

// The node list is taken by reference and read again after the suspension, so the caller has to
// keep it alive and unchanged until this finishes. Sessions are dropped before the write, so a
// node loses its session even if recording it as down fails.
boost::asio::awaitable<void> mark_down(Dispatcher dispatcher, const std::vector<core::Id>& nodes) {
  Inner& inner = dispatcher.inner();
  std::vector<NodeWriteRequest> requests;
  for (const core::Id& node_id : nodes) {
    // The node's agent has to open a new session.
    dispatcher.drop_session(node_id);
    NodeEdit edit = [](core::Node& node) {
      if (node.status.state == core::NodeState::Down) return false;
      return set_node_state(core::NodeState::Down,
                            std::string(node_state_message(core::NodeState::Down)))(node);
    };
    requests.emplace_back(node_id, "heartbeat failure", std::move(edit));
  }
  const auto written = co_await inner.node_writes.update_all(std::move(requests));
  // There are three results: an error, true for a node that was changed, and false for one that
  // was already down. The last is not logged, so the warning marks a real transition.
  for (std::size_t i = 0; i < written.size(); ++i) {
    if (!written[i]) {
      VORN_WARN(kManagerTarget)
          .field("node_id", nodes[i].str())
          .field("error", written[i].error().message())
          .message("cannot record the node as down");
    } else if (*written[i]) {
      VORN_WARN(kManagerTarget)
          .field("node_id", nodes[i].str())
          .message("node marked down: heartbeat failure");
    }
  }
}

// A down or unknown write that failed is written again here, on a later pass.
boost::asio::awaitable<void> heal_node_states(Dispatcher dispatcher) {
  Inner& inner = dispatcher.inner();
  std::vector<std::pair<core::Id, core::NodeState>> entries;
  {
    const std::lock_guard lock(inner.liveness_mutex);
    for (const auto& [node_id, entry] : inner.liveness.nodes()) {
      entries.emplace_back(node_id, stored_form(entry.state));
    }
  }
  struct Correction {
    core::Id node_id;
    core::NodeState from;
    core::NodeState to;
  };
  std::vector<Correction> corrections;
  std::vector<NodeWriteRequest> requests;
  {
    const cluster::StoreView view = inner.store.view();
    for (const auto& [node_id, wanted] : entries) {
      const auto node = view.node(node_id);
      // A node missing from the store is left alone here; forget_removed_nodes clears its entry on
      // a later pass.
      if (!node || node->status.state == wanted) continue;
      // Both lists grow together, so corrections[i] describes the request behind written[i] below.
      // Adding to one without the other would log the wrong node.
      corrections.push_back({node_id, node->status.state, wanted});
      requests.emplace_back(node_id, "session liveness",
                            set_node_state(wanted, std::string(node_state_message(wanted))));
    }
  }
  if (requests.empty()) co_return;
  const auto written = co_await inner.node_writes.update_all(std::move(requests));
  for (std::size_t i = 0; i < written.size(); ++i) {
    const Correction& c = corrections[i];
    if (!written[i]) {
      VORN_WARN(kManagerTarget)
          .field("node_id", c.node_id.str())
          .field("from", state_debug_name(c.from))
          .field("to", state_debug_name(c.to))
          .field("error", written[i].error().message())
          .message("cannot correct a node status that disagrees with its session");
    } else if (*written[i]) {
      VORN_WARN(kManagerTarget)
          .field("node_id", c.node_id.str())
          .field("from", state_debug_name(c.from))
          .field("to", state_debug_name(c.to))
          .message("node status disagreed with the session this manager holds; corrected");
    }
  }
}

}  // namespace

// The liveness table is told first, and the same instant is used for the expectations that follow.
// They are seeded before mark_unknown runs, so the stored state they log is the one found at the
// change, not the unknown written afterwards.
boost::asio::awaitable<void> on_leadership_gained(Dispatcher dispatcher) {
  Inner& inner = dispatcher.inner();
  const Instant now = inner.clock->now();
  {
    const std::lock_guard lock(inner.liveness_mutex);
    inner.liveness.leadership_gained(now);
  }
  seed_expectations(inner, now);
  co_await mark_unknown(dispatcher);
}

// Clears only what this manager holds in memory and writes nothing to the store.
void on_leadership_lost(Dispatcher dispatcher) {
  Inner& inner = dispatcher.inner();
  std::size_t sessions = 0;
  {
    const std::lock_guard lock(inner.liveness_mutex);
    sessions = inner.liveness.leadership_lost().size();
  }
  dispatcher.drop_all_sessions();
  VORN_INFO(kManagerTarget)
      .field("sessions", sessions)
      .message("lost leadership: every agent session was voided");
}

namespace {

// The overdue nodes that are raft learners of this leader and answer it: managers being
// admitted (a promotion), whose agent reaches a dispatcher only once the node has the cluster's
// state. Their tasks run on; marking them down would move those tasks away for nothing.
std::vector<core::Id> joining_managers(const Inner& inner, const std::vector<core::Id>& overdue) {
  // Learners are matched to nodes by raft id: a reachable non-voter with id 7 exempts the overdue
  // node whose manager status carries 7. An unreachable learner is not collected, so its node is
  // marked down like any other.
  std::set<std::uint64_t> learners;
  for (const auto& member : inner.store.raft_members()) {
    if (!member.voter && member.reachability == core::Reachability::Reachable)
      learners.insert(member.raft_id);
  }
  std::vector<core::Id> out;
  if (learners.empty()) return out;
  const cluster::StoreView view = inner.store.view();
  for (const core::Id& node_id : overdue) {
    const auto node = view.node(node_id);
    if (node && node->manager_status && learners.contains(node->manager_status->raft_id))
      out.push_back(node_id);
  }
  return out;
}

}  // namespace

// The order matters. Removed nodes are forgotten before the table is swept, so they are not marked
// down as well. New nodes are given their entries next, joining managers are taken out before
// mark_down, and the correction of stored states comes last, when this pass's own down writes have
// been tried.
boost::asio::awaitable<void> sweep_pass(Dispatcher dispatcher) {
  Inner& inner = dispatcher.inner();
  // A removed node's tasks are reported on by no agent again.
  for (const core::Id& node_id : forget_removed_nodes(dispatcher)) {
    co_await orphan_tasks(dispatcher, node_id, OrphanCause::Removed);
  }
  expect_new_nodes(inner, inner.clock->now());
  Sweep found;
  {
    const std::lock_guard lock(inner.liveness_mutex);
    found = inner.liveness.sweep(inner.clock->now());
  }
  if (!found.down.empty()) {
    const std::vector<core::Id> joining = joining_managers(inner, found.down);
    for (const core::Id& node_id : joining) {
      {
        const std::lock_guard lock(inner.liveness_mutex);
        // The hold and the erase go together: the hold updates the liveness table, while the erase
        // keeps this pass from marking the node down. If nodes 3 and 7 are overdue and 7 is
        // joining, only 3 is left for mark_down.
        inner.liveness.hold(node_id, inner.clock->now());
      }
      std::erase(found.down, node_id);
      VORN_INFO(kManagerTarget)
          .field("node_id", node_id.str())
          .message(
              "not marking a node down while it joins the raft group as a manager; its session "
              "follows once it has the cluster's state");
    }
  }
  if (!found.down.empty()) co_await mark_down(dispatcher, found.down);
  for (const core::Id& node_id : found.orphan) co_await orphan_tasks(dispatcher, node_id);
  co_await heal_node_states(dispatcher);
}

boost::asio::awaitable<void> sweep_loop(Dispatcher dispatcher, CancellationToken token) {
  using namespace boost::asio::experimental::awaitable_operators;
  Inner& inner = dispatcher.inner();
  const logging::Span span("dispatcher.sweep", {{"manager_id", inner.node_id.str()}});
  // The loop below reacts to changes only, so a manager that leads from the start has to be set up
  // here.
  bool leader = leads(inner);
  if (leader) co_await on_leadership_gained(dispatcher);
  VORN_INFO(kManagerTarget)
      .in(span)
      .field("leader", leader)
      .message("dispatcher sweep loop started");
  for (;;) {
    // The sleep ends at the nearer of the next deadline and the bound: a deadline in 300 ms gives
    // 300 ms, one in 5 s gives 1 s. The bound also limits how long a change of leadership goes
    // unnoticed during a sleep.
    Nanos wait = kSweepWaitBound;
    {
      const std::lock_guard lock(inner.liveness_mutex);
      if (const auto due = inner.liveness.next_deadline(inner.clock->now())) {
        wait = std::min(*due, kSweepWaitBound);
      }
    }
    const Instant due = inner.clock->now() + std::chrono::duration_cast<Clock::duration>(wait);
    if (!token.is_cancelled()) {
      co_await (token.cancelled() || inner.clock->sleep_until(due));
    }
    if (token.is_cancelled()) {
      VORN_INFO(kManagerTarget).in(span).message("dispatcher sweep loop stopped");
      co_return;
    }
    // Lateness is measured from the planned wake, so the time a pass takes does not count. Waking
    // 2.5 s late restarts the deadlines, 1.9 s does not. This has to come before the pass, which
    // would otherwise find the unheard nodes overdue.
    if (const Instant woke = inner.clock->now(); woke - due > kSweepStallBound) {
      // No heartbeat could be heard while this process did not run: the nodes' silence is
      // counted from now, and the node this manager runs on is not evicted for its own stall.
      std::size_t moved = 0;
      {
        const std::lock_guard lock(inner.liveness_mutex);
        moved = inner.liveness.resume_after_stall(woke);
      }
      VORN_WARN(kManagerTarget)
          .in(span)
          .field("stalled_ms",
                 std::chrono::duration_cast<std::chrono::milliseconds>(woke - due).count())
          .field("nodes", moved)
          .message("this manager did not run for a while: node heartbeat deadlines start again");
    }
    // Leadership is read after the sleep, so the pass below acts on the current answer. A manager
    // that has just gained it is set up first and then sweeps in the same round.
    const bool now_leads = leads(inner);
    if (now_leads != leader) {
      leader = now_leads;
      if (leader) {
        co_await on_leadership_gained(dispatcher);
        VORN_INFO(kManagerTarget).in(span).message("became leader: serving the dispatcher");
      } else {
        on_leadership_lost(dispatcher);
      }
    }
    if (leader) co_await sweep_pass(dispatcher);
  }
}

}  // namespace vorn::dispatcher
