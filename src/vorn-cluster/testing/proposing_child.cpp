/*
 * Runs a consensus node in a forked child and kills it in the middle of its writes. The writers
 * share one counter for config numbers and send a fixed-size record down a pipe after each
 * accepted proposal. The parent collects the records until the pipe closes, then reaps the child.
 */
#include "vorn-cluster/testing/proposing_child.hpp"

#include <fmt/format.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <future>
#include <memory>
#include <vector>

#include "vorn-base/async/runtime.hpp"
#include "vorn-base/testing/async_run.hpp"
#include "vorn-cluster/testing/store_fixtures.hpp"

namespace vorn::cluster::testutil {
namespace {

// Sent as raw bytes, which works because both ends are the same program after a fork.
struct Ack {
  std::uint64_t n;
  std::uint64_t version;
};

// A record may arrive in pieces, say 10 bytes and then 6. End of file or an error gives false even
// halfway, so a cut-off record is dropped.
bool read_full(int fd, void* buf, std::size_t len) {
  auto* p = static_cast<char*>(buf);
  while (len > 0) {
    const ssize_t r = ::read(fd, p, len);
    if (r <= 0) return false;
    p += r;
    len -= static_cast<std::size_t>(r);
  }
  return true;
}

// One pipe write per acknowledgement (well below PIPE_BUF, so writers never interleave).
void report_ack(int fd, std::uint64_t n, std::uint64_t version) {
  const Ack ack{n, version};
  if (::write(fd, &ack, sizeof ack) != static_cast<ssize_t>(sizeof ack)) ::_exit(3);
}

// One of the child's writers: creates the next configs and reports each acknowledgement.
boost::asio::awaitable<void> create_and_report(const RaftNode& node,
                                               std::shared_ptr<std::atomic<std::uint64_t>> next,
                                               std::uint64_t writes, int fd) {
  for (;;) {
    // Each number goes to exactly one writer. With 5 writes and 2 writers, drawing 6 and 7 ends
    // them.
    const std::uint64_t n = next->fetch_add(1);
    if (n > writes) co_return;
    std::vector<core::StoreAction> actions{create(make_config(n, fmt::format("cfg-{}", n)))};
    auto r = co_await node.store().propose(std::move(actions));
    if (!r) ::_exit(4);
    // Reported only after success, so the parent's map is a lower bound: a write may be stored
    // without its report getting out.
    report_ack(fd, n, *r);
  }
}

[[noreturn]] void proposing_child(const RaftNodeConfig& config, std::uint64_t writes, int writers,
                                  int fd) {
  try {
    // Created after the fork, because threads do not carry over into a child.
    Runtime rt(Runtime::Options{.worker_threads = 2, .blocking_threads = 2});
    RaftNode node = vorn::testing::run_on(rt, RaftNode::start(config, "mgr-1"));
    auto next = std::make_shared<std::atomic<std::uint64_t>>(1);
    std::vector<std::future<void>> running;
    for (int w = 0; w < writers; ++w) {
      auto writer = create_and_report(node, next, writes, fd);
      running.push_back(
          boost::asio::co_spawn(rt.executor(), std::move(writer), boost::asio::use_future));
    }
    for (auto& w : running) w.get();
  } catch (...) {
    ::_exit(2);
  }
  // Keeps the process, and so the pipe, open until the signal comes; kill_after should therefore
  // not exceed writes.
  for (;;) ::pause();
}

}  // namespace

KilledProposer kill_while_proposing(const RaftNodeConfig& config, std::uint64_t writes, int writers,
                                    std::uint64_t kill_after) {
  int fds[2];
  if (::pipe(fds) != 0) throw std::runtime_error("pipe failed");
  const pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    ::close(fds[0]);
    proposing_child(config, writes, writers, fds[1]);
  }
  ::close(fds[1]);
  KilledProposer result;
  Ack ack{};
  bool killed = false;
  // Reading goes on after the kill to drain the acknowledgements already in the pipe. It ends
  // because the parent has closed its own copy of the write end.
  while (read_full(fds[0], &ack, sizeof ack)) {
    result.acked[ack.n] = ack.version;
    if (!killed && result.acked.size() >= kill_after) {
      ::kill(pid, SIGKILL);
      killed = true;
    }
  }
  ::close(fds[0]);
  ::waitpid(pid, &result.status, 0);
  return result;
}

}  // namespace vorn::cluster::testutil
