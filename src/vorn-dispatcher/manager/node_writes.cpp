/*
 * Gathers node edits from many callers into shared store proposals. update_all queues each request
 * with a one-shot answer channel and starts drain when no writer is running; drain takes batches
 * until the queue is empty, and write reads the nodes, applies the edits, proposes the result and
 * answers. The queue and the writing flag change under one mutex, which keeps a single writer per
 * state. An edit may run several times, each time on a fresh copy, so it must not depend on
 * running once.
 */
#include "vorn-dispatcher/manager/node_writes.hpp"

#include <algorithm>
#include <atomic>
#include <boost/asio/this_coro.hpp>
#include <deque>
#include <map>
#include <mutex>
#include <set>

#include "vorn-base/async/oneshot.hpp"
#include "vorn-base/async/task_group.hpp"
#include "vorn-base/log/log.hpp"
#include "vorn-cluster/store/proposal.hpp"
#include "vorn-core/store_types.hpp"

namespace vorn::dispatcher {

namespace {

using Answer = OneShot<NodeWriteResult>;

// One queued edit and the sender its caller awaits; destroying it unsent makes update_all report
// false.
struct Pending {
  Pending(NodeWriteRequest r, Answer::Sender a) : request(std::move(r)), answer(std::move(a)) {}
  NodeWriteRequest request;
  Answer::Sender answer;
};

// NotFound is retried because a node may vanish between the read and the proposal: the next read
// leaves it out, and the rest of the batch can still be written. An error that is no rejection is
// final.
bool is_retried(const cluster::ProposeError& error) {
  const auto* rejection = error.rejection();
  if (rejection == nullptr) return false;
  return std::holds_alternative<cluster::ProposalRejection::SequenceConflict>(rejection->value) ||
         std::holds_alternative<cluster::ProposalRejection::NotFound>(rejection->value);
}

// The distinct reasons of a batch, for its log lines.
std::string reasons(const std::vector<Pending>& batch) {
  std::set<std::string> seen;
  std::string out;
  for (const Pending& p : batch) {
    if (!seen.insert(p.request.what).second) continue;
    if (!out.empty()) out += ", ";
    out += p.request.what;
  }
  return out;
}

}  // namespace

struct NodeWrites::State {
  State(cluster::ClusterStore store_handle, std::shared_ptr<Clock> time)
      : store(std::move(store_handle)), clock(std::move(time)) {}

  // The queued edits from the front, for as many distinct nodes as one transaction may hold;
  // none (and no writer from here on) when the queue is empty.
  std::vector<Pending> take() {
    std::vector<Pending> batch;
    std::set<core::Id> nodes;
    const std::lock_guard lock(mutex);
    while (!queue.empty()) {
      const core::Id& id = queue.front().request.node_id;
      if (!nodes.contains(id)) {
        // The limit counts nodes, not entries. With a limit of two, a queue of A, B, A, C yields
        // A, B, A and leaves C.
        if (nodes.size() == cluster::kMaxProposalActions) break;
        nodes.insert(id);
      }
      batch.push_back(std::move(queue.front()));
      queue.pop_front();
    }
    // Cleared under the lock that saw the queue empty; otherwise a request queued in between would
    // find writing still true and start no writer.
    if (batch.empty()) writing = false;
    return batch;
  }

  // Puts entries back at the front, in their order, for the next transaction.
  void requeue(std::vector<Pending> entries) {
    const std::lock_guard lock(mutex);
    // Walked backwards because each push goes to the front: X, Y is pushed as Y, then X.
    for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
      queue.push_front(std::move(*it));
    }
  }

  // Writes `batch` (the caller's, which it may shorten) and answers every entry left in it.
  boost::asio::awaitable<void> write(std::vector<Pending>& batch);

  cluster::ClusterStore store;
  std::shared_ptr<Clock> clock;
  std::atomic<std::uint64_t> proposals{0};
  std::mutex mutex;
  std::deque<Pending> queue;
  bool writing = false;  // a writer is draining the queue
};

namespace {

// changed is paired with batch by index and must be as long. Entries that changed nothing answer
// false even when the proposal failed.
void answer_all(std::vector<Pending>& batch, const std::vector<char>& changed,
                const cluster::ProposeError* failure) {
  for (std::size_t i = 0; i < batch.size(); ++i) {
    if (changed[i] && failure != nullptr) {
      batch[i].answer.send(tl::unexpected(*failure));
    } else {
      batch[i].answer.send(static_cast<bool>(changed[i]));
    }
  }
}

boost::asio::awaitable<void> drain(std::shared_ptr<NodeWrites::State> state) {
  for (;;) {
    std::vector<Pending> batch = state->take();
    if (batch.empty()) co_return;
    // An exception must not end the loop, or writing would stay true and later requests would wait
    // with no writer.
    try {
      co_await state->write(batch);
    } catch (const std::exception& e) {
      // The batch's callers hear "nothing written" as their answers go away unsent.
      VORN_ERROR(kManagerTarget)
          .field("error", e.what())
          .message("cannot write the queued node changes");
    }
  }
}

}  // namespace

boost::asio::awaitable<void> NodeWrites::State::write(std::vector<Pending>& batch) {
  for (int attempt = 0; attempt < kNodeUpdateAttempts; ++attempt) {
    // Fresh copies of the batch's nodes, read under one view and edited outside it.
    std::map<core::Id, core::Node> copies;
    {
      const cluster::StoreView view = store.view();
      for (const Pending& p : batch) {
        // Entries for one node share one copy, so a later edit sees what the earlier ones did.
        if (copies.contains(p.request.node_id)) continue;
        if (const auto node = view.node(p.request.node_id))
          copies.emplace(p.request.node_id, *node);
      }
    }
    std::vector<char> changed(batch.size(), 0);
    std::vector<core::Id> dirty;
    for (std::size_t i = 0; i < batch.size(); ++i) {
      const auto it = copies.find(batch[i].request.node_id);
      // A node the store does not hold keeps 0 and is answered false.
      if (it == copies.end()) continue;
      changed[i] = batch[i].request.edit(it->second) ? 1 : 0;
      if (changed[i] && std::find(dirty.begin(), dirty.end(), it->first) == dirty.end()) {
        dirty.push_back(it->first);
      }
    }
    if (dirty.empty()) {
      answer_all(batch, changed, nullptr);
      co_return;
    }
    const Timestamp now = Timestamp::from_system_clock(clock->wall_now());
    std::vector<core::StoreAction> actions;
    actions.reserve(dirty.size());
    for (const core::Id& id : dirty) {
      core::Node& node = copies.at(id);
      node.meta.updated_at = now;
      actions.push_back(core::StoreAction::update(core::StoreObject{node}));
    }
    // dirty and actions run in parallel, so the actions left tell which nodes stay: with five
    // dirty nodes and three actions, the entries of the last two go back to the queue. Sorting by
    // node id moves unchanged entries too, keeping a node's edits together and in order.
    if (cluster::cut_to_transaction_limits(actions)) {
      // What does not fit goes first in the next transaction, edited again from a fresh read.
      const std::set<core::Id> cut(dirty.begin() + static_cast<std::ptrdiff_t>(actions.size()),
                                   dirty.end());
      std::vector<Pending> stay;
      std::vector<char> stay_changed;
      std::vector<Pending> later;
      for (std::size_t i = 0; i < batch.size(); ++i) {
        if (cut.contains(batch[i].request.node_id)) {
          later.push_back(std::move(batch[i]));
        } else {
          stay.push_back(std::move(batch[i]));
          stay_changed.push_back(changed[i]);
        }
      }
      requeue(std::move(later));
      // Both are replaced together, as answer_all pairs them by index; a retry then covers just
      // the entries that stayed.
      batch = std::move(stay);
      changed = std::move(stay_changed);
    }
    // Counts each attempt, including refused ones.
    proposals.fetch_add(1, std::memory_order_relaxed);
    auto written = co_await store.propose(std::move(actions));
    if (written) {
      answer_all(batch, changed, nullptr);
      co_return;
    }
    if (!is_retried(written.error())) {
      answer_all(batch, changed, &written.error());
      co_return;
    }
    VORN_DEBUG(kManagerTarget)
        .field("nodes", copies.size())
        .field("what", reasons(batch))
        .field("attempt", attempt + 1)
        .field("error", written.error().message())
        .message("sequence conflict; re-reading");
  }
  // Reached when every attempt was refused with a retried error; callers get false here, not the
  // error.
  VORN_WARN(kManagerTarget)
      .field("nodes", batch.size())
      .field("what", reasons(batch))
      .message("gave up after repeated sequence conflicts");
  answer_all(batch, std::vector<char>(batch.size(), 0), nullptr);
}

NodeWrites::NodeWrites(cluster::ClusterStore store, std::shared_ptr<Clock> clock)
    : state_(std::make_shared<State>(std::move(store), std::move(clock))) {}

boost::asio::awaitable<NodeWriteResult> NodeWrites::update(NodeWriteRequest request) const {
  std::vector<NodeWriteRequest> one;
  one.push_back(std::move(request));
  auto answers = co_await update_all(std::move(one));
  co_return std::move(answers.front());
}

// Answers come back in the order of the requests, whichever batches they were written in.
boost::asio::awaitable<std::vector<NodeWriteResult>> NodeWrites::update_all(
    std::vector<NodeWriteRequest> requests) const {
  std::vector<Answer::Receiver> receivers;
  receivers.reserve(requests.size());
  bool start = false;
  {
    const std::lock_guard lock(state_->mutex);
    for (NodeWriteRequest& request : requests) {
      auto [sender, receiver] = Answer::channel();
      state_->queue.emplace_back(std::move(request), std::move(sender));
      receivers.push_back(std::move(receiver));
    }
    // An empty request list on an empty queue starts nothing.
    if (!state_->writing && !state_->queue.empty()) {
      state_->writing = true;
      start = true;
    }
  }
  if (start) {
    const auto executor = co_await boost::asio::this_coro::executor;
    // Spawned after the lock is released; the shared pointer keeps the state alive while the
    // writer runs.
    vorn::spawn(executor, drain(state_));
  }
  std::vector<NodeWriteResult> answers;
  answers.reserve(receivers.size());
  for (Answer::Receiver& receiver : receivers) {
    auto answer = co_await receiver.recv();
    answers.push_back(answer ? std::move(*answer) : NodeWriteResult(false));
  }
  co_return answers;
}

std::uint64_t NodeWrites::proposals() const {
  return state_->proposals.load(std::memory_order_relaxed);
}

}  // namespace vorn::dispatcher
