// A scripted node's reader of its Assignments stream, for benchmarks: when each task first
// arrived, and how many messages, snapshots and bytes came. Safe to read from any thread while
// the reader runs.
#pragma once

#include <algorithm>
#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "vorn-dispatcher/codec.hpp"
#include "vorn-proto/dispatcher.hpp"

namespace vorn::dispatcher::testing {

// When each task id first arrived on any stream that shares this record.
class Arrivals {
 public:
  void seen(const std::string& id) {
    const std::lock_guard lock(mutex_);
    at_.try_emplace(id, std::chrono::steady_clock::now());
  }
  std::optional<std::chrono::steady_clock::time_point> at(const std::string& id) const {
    const std::lock_guard lock(mutex_);
    const auto it = at_.find(id);
    if (it == at_.end()) return std::nullopt;
    return it->second;
  }
  std::size_t size() const {
    const std::lock_guard lock(mutex_);
    return at_.size();
  }

 private:
  mutable std::mutex mutex_;
  std::map<std::string, std::chrono::steady_clock::time_point> at_;
};

// What the readers sharing it received: messages, complete snapshots among them, and the bytes
// of their encodings.
struct StreamTally {
  std::atomic<std::uint64_t> messages{0};
  std::atomic<std::uint64_t> snapshots{0};
  std::atomic<std::uint64_t> bytes{0};
};

// Reads the session's Assignments stream until it ends, recording task arrivals (when `arrivals`
// is given) and the tally. A refused call or a failed stream is printed to standard error.
inline boost::asio::awaitable<void> read_assignment_stream(std::shared_ptr<grpc::Channel> channel,
                                                           std::string session_id,
                                                           std::shared_ptr<Arrivals> arrivals,
                                                           std::shared_ptr<StreamTally> tally) {
  proto::v1::DispatcherClient client(std::move(channel));
  proto::v1::AssignmentsRequest request;
  request.set_session_id(std::move(session_id));
  auto stream = co_await client.assignments(request);
  if (!stream) {
    std::fprintf(stderr, "an Assignments call failed: %s\n", stream.error().to_string().c_str());
    co_return;
  }
  for (;;) {
    auto item = co_await stream->next();
    if (!item) co_return;
    if (!*item) {
      std::fprintf(stderr, "an Assignments stream ended: %s\n", item->error().to_string().c_str());
      co_return;
    }
    const pb::AssignmentsMessage& message = **item;
    if (arrivals) {
      for (const auto& change : message.changes()) {
        if (change.assignment().has_task()) arrivals->seen(change.assignment().task().id());
      }
    }
    tally->bytes += message.ByteSizeLong();
    if (message.type() == pb::AssignmentsMessage::COMPLETE) ++tally->snapshots;
    ++tally->messages;
  }
}

// The p-quantile (0 < p <= 1) of `values` by rank; 0 when there are none.
inline double rank_percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const auto rank = static_cast<std::size_t>(std::ceil(p * static_cast<double>(values.size())));
  return values[std::clamp<std::size_t>(rank, 1, values.size()) - 1];
}

}  // namespace vorn::dispatcher::testing
