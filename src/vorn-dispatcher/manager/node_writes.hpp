// The dispatcher's writes of node objects, gathered into shared transactions.
//
// A registration storm or a leadership change touches thousands of nodes at once. Written one
// transaction each, every write waits for its own commit, and every committed write wakes every
// session and assignment stream of the manager once more. Here each edit is queued; one writer at
// a time takes what is queued (as many nodes as one transaction may hold), applies the edits to
// fresh copies of the stored nodes, proposes them together and answers each caller. While that
// transaction commits, the next one fills.
//
// A batch the store refuses for a sequence conflict or a node removed meanwhile is read and
// edited again, at most five times in a row; any other store error is every changed entry's
// answer. Edits of one node in one batch apply in the order they were queued.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <string>
#include <tl/expected.hpp>
#include <vector>

#include "vorn-base/async/clock.hpp"
#include "vorn-cluster/store/cluster_store.hpp"
#include "vorn-dispatcher/manager/node_update.hpp"

namespace vorn::dispatcher {

// True when a transaction carrying the edit's change was applied; false when nothing was written
// for it (no change, the node is gone, five conflicts in a row); or the store's error.
using NodeWriteResult = tl::expected<bool, cluster::ProposeError>;

// Built by its constructor, never braced as an aggregate (docs/conventions.md).
struct NodeWriteRequest {
  NodeWriteRequest(core::Id node, std::string why, NodeEdit change)
      : node_id(std::move(node)), what(std::move(why)), edit(std::move(change)) {}

  core::Id node_id;
  // Why, for the log: "registration", "heartbeat failure", ...
  std::string what;
  NodeEdit edit;
};

class NodeWrites {
 public:
  NodeWrites(cluster::ClusterStore store, std::shared_ptr<Clock> clock);

  // Queues the edit and waits for the transaction that carries it. The writer runs on the
  // caller's executor while anything is queued.
  boost::asio::awaitable<NodeWriteResult> update(NodeWriteRequest request) const;
  // The same for many edits queued at once; the answers are in the requests' order.
  boost::asio::awaitable<std::vector<NodeWriteResult>> update_all(
      std::vector<NodeWriteRequest> requests) const;

  // Transactions proposed so far, conflicts and failures included.
  std::uint64_t proposals() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace vorn::dispatcher
