// Writes one task status a node reported into the stored task: read, decide, propose, and
// re-read and re-decide after a conflict, at most five attempts. It never raises: every result
// is a WriteOutcome, and only Failed asks the caller to keep the status for later.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>

#include "vorn-base/async/clock.hpp"
#include "vorn-base/log/log.hpp"
#include "vorn-cluster/store/cluster_store.hpp"
#include "vorn-core/task_state.hpp"

namespace vorn::dispatcher {

inline constexpr int kStatusWriteAttempts = 5;

struct WriteOutcome {
  enum class Kind { Applied, Gone, Unchanged, Refused, Failed };
  Kind kind = Kind::Applied;
  // Refused: the stored and the reported state.
  core::TaskState from = core::TaskState::New;
  core::TaskState to = core::TaskState::New;
  // Failed because this manager does not lead: every other write would fail the same way.
  bool not_leader = false;

  bool operator==(const WriteOutcome&) const = default;
};

class StatusWriter {
 public:
  StatusWriter(core::Id node_id, cluster::ClusterStore store, std::shared_ptr<Clock> clock)
      : node_id_(std::move(node_id)), store_(std::move(store)), clock_(std::move(clock)) {}

  boost::asio::awaitable<WriteOutcome> apply(const core::Id& task_id,
                                             const core::TaskStatus& status);

 private:
  boost::asio::awaitable<tl::expected<WriteOutcome, cluster::ProposeError>> attempt(
      const core::Id& task_id, const core::TaskStatus& status, const logging::Span& span);

  core::Id node_id_;
  cluster::ClusterStore store_;
  std::shared_ptr<Clock> clock_;
  // A manager that lost leadership would log one WARN per queued status and pass; it logs one
  // until a write succeeds again.
  bool warned_not_leader_ = false;
};

}  // namespace vorn::dispatcher
