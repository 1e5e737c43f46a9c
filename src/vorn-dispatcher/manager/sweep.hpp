// The dispatcher's liveness sweep: it follows this manager's leadership and keeps the liveness
// table, the sessions table and the stored node records consistent with each other. It runs on
// every manager; only while it leads does it mark, orphan or correct anything.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "vorn-base/async/cancel.hpp"
#include "vorn-dispatcher/manager/dispatcher.hpp"

namespace vorn::dispatcher {

// The longest the sweep sleeps between passes.
inline constexpr Nanos kSweepWaitBound = 1s;
// A sweep that wakes this much later than it was due finds the manager was stalled (stopped,
// swapped out or starved of CPU): the nodes it could not hear meanwhile are not counted silent.
inline constexpr Nanos kSweepStallBound = 2s;
// A down node's tasks are orphaned at most this many per transaction.
inline constexpr std::size_t kOrphanBatch = 200;

boost::asio::awaitable<void> sweep_loop(Dispatcher dispatcher, CancellationToken token);

// One pass of a leading sweep: forget removed nodes (orphaning their tasks), sweep the liveness
// table, mark down, orphan, correct stored states.
boost::asio::awaitable<void> sweep_pass(Dispatcher dispatcher);
boost::asio::awaitable<void> on_leadership_gained(Dispatcher dispatcher);
void on_leadership_lost(Dispatcher dispatcher);

// Why a node's tasks are orphaned: it was down too long, or its node object was removed (no
// agent will report on them again either way).
enum class OrphanCause { Down, Removed };

// Orphans the assigned-to-running tasks of a down or removed node, up to kOrphanBatch in each
// transaction.
boost::asio::awaitable<void> orphan_tasks(Dispatcher dispatcher, core::Id node_id,
                                          OrphanCause cause = OrphanCause::Down);

}  // namespace vorn::dispatcher
