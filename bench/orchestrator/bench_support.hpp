// What the orchestration benchmarks share: a single-node consensus node with durable commits
// (its directory under $TMPDIR), and running one coroutine to its end on a local io_context.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "vorn-base/runtime.hpp"
#include "vorn-cluster/raft_node.hpp"
#include "vorn-cluster/testing/temp_dir.hpp"

namespace vorn::orchestrator::benchutil {

template <class T>
T run_here(boost::asio::io_context& io, boost::asio::awaitable<T> work) {
  auto done = boost::asio::co_spawn(io, std::move(work), boost::asio::use_future);
  io.restart();
  io.run();
  return done.get();
}

template <class T>
boost::asio::awaitable<std::optional<T>> wrap(boost::asio::awaitable<T> work) {
  co_return std::optional<T>(co_await std::move(work));
}

struct DurableNode {
  DurableNode() : rt(Runtime::Options{.worker_threads = 4, .blocking_threads = 8}) {
    cluster::RaftNodeConfig config;
    config.raft_dir = dir.path() / "raft";
    config.listen_addr = "127.0.0.1:2377";
    node.emplace(std::move(*boost::asio::co_spawn(rt.executor(),
                                                  wrap(cluster::RaftNode::start(config, "bench")),
                                                  boost::asio::use_future)
                                .get()));
  }
  ~DurableNode() {
    boost::asio::co_spawn(rt.executor(), cluster::RaftNode::shutdown(std::move(*node)),
                          boost::asio::use_future)
        .get();
  }
  bool propose(std::vector<core::StoreAction> actions) {
    return boost::asio::co_spawn(rt.executor(), wrap(node->store().propose(std::move(actions))),
                                 boost::asio::use_future)
        .get()
        ->has_value();
  }
  // Polls until `done` holds: a loop's commits are not the benchmark thread's to await.
  template <class Done>
  void wait_until(Done done) const {
    while (!done()) std::this_thread::sleep_for(std::chrono::microseconds(100));
  }

  cluster::testutil::TempDir dir;
  Runtime rt;
  std::optional<cluster::RaftNode> node;
};

}  // namespace vorn::orchestrator::benchutil
