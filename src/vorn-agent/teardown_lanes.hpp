// The node's bound on task teardowns: at most kTeardownsAtOnce run at once. A teardown runs the
// host's tools one after another (ifconfig, rctl, ocijail, zfs), each waiting on the host's own
// locks, so more at once only queue there while each holds a process and its memory; a service
// of 500 replicas removed at once would otherwise start 500 of each.
#pragma once

#include <array>
#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <cstddef>

#include "vorn-base/async/async_mutex.hpp"

namespace vorn::agent {

inline constexpr std::size_t kTeardownsAtOnce = 16;

class TeardownLanes {
 public:
  // A lane held until the guard goes: a free one at once, else the next in turn once it is free.
  // A cancelled wait throws boost::system::system_error(operation_aborted) and holds nothing.
  boost::asio::awaitable<AsyncMutex::Guard> enter();

 private:
  std::array<AsyncMutex, kTeardownsAtOnce> lanes_;
  std::atomic<std::size_t> next_{0};
};

}  // namespace vorn::agent
