#include "vorn-node/node_runtime.hpp"

#include "vorn-base/async/task_group.hpp"

namespace vorn::node {

NodeRuntime::~NodeRuntime() {
  executor.reset();
  worker.reset();
  overlay.reset();
  task_db.reset();
  proxy.reset();
  health.reset();
  images.reset();
  layers.reset();
  volumes.reset();
  space.reset();
  addresses.reset();
  execs.reset();
  logs.reset();
  requests.reset();
}

boost::asio::awaitable<void> stop_requests(const NodeRuntime& node) {
  if (!node.requests) co_return;
  // The tasks are stopped, not asked to: a pull or an exec run has no point at which it would
  // look at a token.
  node.requests->abort_all();
  (void)co_await node.requests->join_all();
}

}  // namespace vorn::node
