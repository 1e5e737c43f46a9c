// A consensus double for the cluster's tests: scripted metrics and client-write answer, and a
// count of the writes it was given.
#pragma once

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <optional>
#include <string>

#include "vorn-cluster/store.hpp"

namespace vorn::cluster::testutil {

class ScriptedConsensus final : public ConsensusHandle {
 public:
  boost::asio::awaitable<ConsensusWriteResult> client_write(raft::Payload) override {
    ++writes;
    co_return answer;
  }
  raft::RaftMetrics metrics() const override { return metrics_value; }
  std::optional<std::string> storage_failure() const override { return storage_failure_value; }
  std::atomic<int> writes{0};
  ConsensusWriteResult answer = ConsensusWriteResponse{
      raft::LogId{raft::LeaderId{1, 1}, 1}, ProposalResponse::applied(1), {}};
  raft::RaftMetrics metrics_value;
  std::optional<std::string> storage_failure_value;
};

}  // namespace vorn::cluster::testutil
