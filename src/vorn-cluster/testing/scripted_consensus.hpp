// A consensus double for the cluster's tests: scripted metrics and client-write answer, and a
// count of the writes it was given.
#pragma once

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "vorn-cluster/store/cluster_store.hpp"

namespace vorn::cluster::testutil {

class ScriptedConsensus final : public ConsensusHandle {
 public:
  boost::asio::awaitable<ConsensusWriteResult> write(raft::Payload) override {
    ++writes;
    if (on_write) on_write();
    co_return answer;
  }
  raft::RaftMetrics metrics() const override {
    std::lock_guard lock(mutex_);
    return metrics_value;
  }
  std::optional<std::string> storage_failure() const override {
    std::lock_guard lock(mutex_);
    return storage_failure_value;
  }
  // Changes the metrics or the storage failure while the handle is in use.
  void set_leader(std::optional<raft::NodeId> leader) {
    std::lock_guard lock(mutex_);
    metrics_value.current_leader = leader;
  }
  void set_applied(raft::LogId applied) {
    std::lock_guard lock(mutex_);
    metrics_value.last_applied = applied;
  }
  void set_storage_failure(std::optional<std::string> failure) {
    std::lock_guard lock(mutex_);
    storage_failure_value = std::move(failure);
  }
  std::atomic<int> writes{0};
  ConsensusWriteResult answer = ConsensusWriteResponse{
      raft::LogId{raft::LeaderId{1, 1}, 1}, ProposalResponse::applied(1), {}};
  // Set before use; afterwards through the setters only.
  raft::RaftMetrics metrics_value;
  std::optional<std::string> storage_failure_value;
  // Runs at every client write (before its answer).
  std::function<void()> on_write;

 private:
  mutable std::mutex mutex_;
};

}  // namespace vorn::cluster::testutil
