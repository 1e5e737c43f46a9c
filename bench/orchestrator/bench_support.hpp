// What the orchestration benchmarks share: a single-node consensus node with durable commits
// (its directory under $TMPDIR), a wait on its change feed, and running one coroutine to its end
// on a local io_context.
#pragma once

#include <algorithm>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <cstddef>
#include <functional>
#include <future>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "vorn-base/async/runtime.hpp"
#include "vorn-cluster/node/raft_node.hpp"
#include "vorn-cluster/testing/temp_dir.hpp"

namespace vorn::orchestrator::benchutil {

// The middle value (the mean of the two middle ones for an even count); `values` not empty.
inline double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const std::size_t mid = values.size() / 2;
  return values.size() % 2 ? values[mid] : (values[mid - 1] + values[mid]) / 2;
}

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
  // Polls until `done` holds: a loop's commits are not the benchmark thread's to await. Each look
  // takes a view, which holds back the commits it waits for: prefer FeedCount for hot waits.
  template <class Done>
  void wait_until(Done done) const {
    while (!done()) std::this_thread::sleep_for(std::chrono::microseconds(100));
  }

  cluster::testutil::TempDir dir;
  Runtime rt;
  std::optional<cluster::RaftNode> node;
};

// Counts the matching events committed from its making on, read from the store's change feed: a
// poll would take views, and a view holds the store's read lock against the very commits timed.
class FeedCount {
 public:
  using Match = std::function<bool(const core::StoreEvent&)>;
  FeedCount(const boost::asio::any_io_executor& executor, const cluster::ClusterStore& store,
            Match match, std::size_t count)
      : done_(boost::asio::co_spawn(executor, count_on(store.watch(), std::move(match), count),
                                    boost::asio::use_future)) {}
  FeedCount(DurableNode& durable, Match match, std::size_t count)
      : FeedCount(durable.rt.executor(), durable.node->store(), std::move(match), count) {}
  // Blocks until `count` matching events were committed; false when the feed lagged or closed.
  bool wait() { return done_.get(); }

 private:
  static boost::asio::awaitable<bool> count_on(cluster::StoreWatcher watcher, Match match,
                                               std::size_t count) {
    for (std::size_t seen = 0; seen < count;) {
      auto item = co_await watcher.recv();
      if (!item || !*item) co_return false;
      if (match(**item)) ++seen;
    }
    co_return true;
  }

  std::future<bool> done_;
};

}  // namespace vorn::orchestrator::benchutil
