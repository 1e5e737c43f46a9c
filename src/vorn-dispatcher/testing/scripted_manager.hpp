// A dispatcher whose answers a test scripts, served over loopback gRPC, for the agent's tests:
// it records what the agent sends (descriptions, heartbeats, status reports, assignment calls)
// and lets the test push session and assignment messages into the open streams.
#pragma once

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "vorn-dispatcher/codec.hpp"
#include "vorn-proto/dispatcher.hpp"
#include "vorn-proto/redirect.hpp"
#include "vorn-proto/reply_queue.hpp"
#include "vorn-proto/testing/loopback.hpp"

namespace vorn::dispatcher::testing {

// Waits (real time, a generous bound against a hung test) until `done` holds.
inline void wait_until(const std::function<bool()>& done,
                       std::chrono::seconds limit = std::chrono::seconds(60)) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) {
      throw std::runtime_error("the awaited condition did not come true");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

class ScriptedManager final : public proto::v1::Dispatcher {
 public:
  ScriptedManager() = default;
  ScriptedManager(const ScriptedManager&) = delete;
  ScriptedManager& operator=(const ScriptedManager&) = delete;
  ~ScriptedManager() override { release(); }

  // Lets every silent handler answer. The server holds this manager by a plain pointer, so a
  // fixture releases it, then takes the loopback down (which waits for the handlers), and only
  // then destroys the manager: declare the manager before the loopback.
  void release() { released_->store(true); }

  using SessionSender = proto::QueueSender<proto::Result<pb::SessionMessage>>;
  using AssignmentSender = proto::QueueSender<proto::Result<pb::AssignmentsMessage>>;

  enum class SessionAnswer {
    // A first message with the next session id (session-1, session-2, ...) and `managers`.
    Registers,
    // A first message with an empty session id.
    EmptyId,
    // The stream opens and nothing is ever sent.
    Silent,
    // The call is never answered: not even the stream opens.
    NoAnswer,
    // The first message, then the stream ends.
    EndsAfterFirst,
    // The status in `session_failure`.
    Fails,
  };

  // The script; change it under `mutex`, or before the agent starts.
  mutable std::mutex mutex;
  SessionAnswer session_answer = SessionAnswer::Registers;
  // Fails the next Session calls (each use takes one) before `session_answer` applies.
  std::vector<proto::Status> session_failures;
  std::vector<pb::WeightedPeer> managers;
  bool heartbeat_silent = false;
  std::chrono::seconds heartbeat_period{5};
  // Answers UpdateTaskStatus (after recording it); default: success.
  std::function<proto::Reply<pb::UpdateTaskStatusResponse>(const pb::UpdateTaskStatusRequest&)>
      on_report;
  bool report_silent = false;

  // What the agent sent.
  std::vector<std::optional<core::NodeDescription>> descriptions;
  std::size_t heartbeats = 0;
  std::vector<std::string> assignment_calls;  // the session id of each call
  std::vector<pb::UpdateTaskStatusRequest> reports;
  std::vector<std::size_t> report_bytes;

  std::size_t sessions() const {
    const std::lock_guard lock(mutex);
    return descriptions.size();
  }
  template <class T>
  T read(const std::function<T(const ScriptedManager&)>& look) const {
    const std::lock_guard lock(mutex);
    return look(*this);
  }

  // Serves this manager on `loopback` (not yet started) as a worker's mTLS connection would be;
  // the loopback must go before this manager does (see `release`).
  void serve_on(proto::testing::Loopback& loopback) {
    loopback_ = &loopback;
    std::shared_ptr<proto::v1::Dispatcher> self(this, [](proto::v1::Dispatcher*) {});
    proto::v1::DispatcherServer server(std::move(self));
    // The limits a manager's dispatcher serves with.
    server.max_decoding_message_size(proto::kMaxMessageSize)
        .max_encoding_message_size(proto::kMaxMessageSize)
        .method_max_encoding_message_size("Assignments", proto::kMaxAssignmentsMessageSize);
    loopback.router().add(server);
  }

  // Sends into the newest session stream / assignment stream; false when it is gone.
  bool push_session(pb::SessionMessage message) {
    return push(last_sender(session_senders_), proto::Result<pb::SessionMessage>(message));
  }
  // Ends the newest session stream with `status`; false when it is gone.
  bool fail_session(proto::Status status) {
    return push(last_sender(session_senders_),
                proto::Result<pb::SessionMessage>(tl::unexpected(std::move(status))));
  }
  bool push_assignments(pb::AssignmentsMessage message) {
    return push(last_sender(assignment_senders_),
                proto::Result<pb::AssignmentsMessage>(std::move(message)));
  }
  std::size_t open_assignment_streams() const {
    const std::lock_guard lock(mutex);
    return assignment_senders_.size();
  }

  boost::asio::awaitable<proto::StreamReply<pb::SessionMessage>> session(
      proto::Request<pb::SessionRequest> request) override {
    std::unique_lock lock(mutex);
    auto decoded = decode_description(request.message.description());
    descriptions.push_back(decoded ? *decoded : std::nullopt);
    if (!session_failures.empty()) {
      proto::Status status = session_failures.front();
      session_failures.erase(session_failures.begin());
      co_return tl::unexpected(std::move(status));
    }
    const SessionAnswer answer = session_answer;
    if (answer == SessionAnswer::NoAnswer) {
      lock.unlock();
      co_await never(released_);
      co_return proto::failure(proto::StatusCode::kUnavailable, "scripted manager released");
    }
    if (answer == SessionAnswer::Fails) {
      co_return proto::failure(proto::StatusCode::kUnavailable, "scripted session failure");
    }
    auto [sender, stream] = proto::make_reply_queue<pb::SessionMessage>();
    pb::SessionMessage first;
    first.set_session_id(answer == SessionAnswer::EmptyId
                             ? std::string()
                             : "session-" + std::to_string(descriptions.size()));
    for (const auto& peer : managers) *first.add_managers() = peer;
    lock.unlock();
    if (answer != SessionAnswer::Silent) {
      auto sent = sender.send(proto::Result<pb::SessionMessage>(std::move(first)));
      co_await std::move(sent);
    }
    if (answer == SessionAnswer::EndsAfterFirst) {
      sender.close();
    } else {
      const std::lock_guard again(mutex);
      session_senders_.push_back(std::move(sender));
    }
    co_return proto::StreamResponse<pb::SessionMessage>{std::move(stream), {}};
  }

  boost::asio::awaitable<proto::Reply<pb::HeartbeatResponse>> heartbeat(
      proto::Request<pb::HeartbeatRequest>) override {
    std::chrono::seconds period;
    bool silent = false;
    {
      const std::lock_guard lock(mutex);
      ++heartbeats;
      silent = heartbeat_silent;
      period = heartbeat_period;
    }
    if (silent) co_await never(released_);
    pb::HeartbeatResponse reply;
    reply.mutable_period()->set_seconds(period.count());
    co_return proto::Response<pb::HeartbeatResponse>{std::move(reply), {}};
  }

  boost::asio::awaitable<proto::Reply<pb::UpdateTaskStatusResponse>> update_task_status(
      proto::Request<pb::UpdateTaskStatusRequest> request) override {
    std::function<proto::Reply<pb::UpdateTaskStatusResponse>(const pb::UpdateTaskStatusRequest&)>
        answer;
    bool silent = false;
    {
      const std::lock_guard lock(mutex);
      report_bytes.push_back(request.message.ByteSizeLong());
      reports.push_back(request.message);
      answer = on_report;
      silent = report_silent;
    }
    if (silent) co_await never(released_);
    if (answer) co_return answer(request.message);
    co_return proto::Response<pb::UpdateTaskStatusResponse>{{}, {}};
  }

  boost::asio::awaitable<proto::StreamReply<pb::AssignmentsMessage>> assignments(
      proto::Request<pb::AssignmentsRequest> request) override {
    auto [sender, stream] = proto::make_reply_queue<pb::AssignmentsMessage>();
    const std::lock_guard lock(mutex);
    assignment_calls.push_back(request.message.session_id());
    assignment_senders_.push_back(std::move(sender));
    co_return proto::StreamResponse<pb::AssignmentsMessage>{std::move(stream), {}};
  }

 private:
  // Answers nothing until this manager goes away: a unary handler is not told that its client
  // gave up, and a handler still waiting would hold the server's shutdown.
  static boost::asio::awaitable<void> never(std::shared_ptr<std::atomic<bool>> released) {
    auto executor = co_await boost::asio::this_coro::executor;
    boost::asio::steady_timer timer(executor);
    while (!released->load()) {
      timer.expires_after(std::chrono::milliseconds(5));
      co_await timer.async_wait(boost::asio::use_awaitable);
    }
  }
  template <class Sender>
  Sender* last_sender(std::vector<Sender>& senders) {
    const std::lock_guard lock(mutex);
    return senders.empty() ? nullptr : &senders.back();
  }
  template <class Sender, class Item>
  bool push(Sender* sender, Item item) {
    if (sender == nullptr || loopback_ == nullptr) return false;
    auto sent = boost::asio::co_spawn(loopback_->executor(), sender->send(std::move(item)),
                                      boost::asio::use_future);
    return sent.get();
  }

  proto::testing::Loopback* loopback_ = nullptr;
  std::shared_ptr<std::atomic<bool>> released_ = std::make_shared<std::atomic<bool>>(false);
  std::vector<SessionSender> session_senders_;
  std::vector<AssignmentSender> assignment_senders_;
};

// A session message naming `session_id`, with the managers given.
inline pb::SessionMessage session_message(std::string session_id,
                                          std::vector<pb::WeightedPeer> managers = {}) {
  pb::SessionMessage message;
  message.set_session_id(std::move(session_id));
  for (auto& peer : managers) *message.add_managers() = std::move(peer);
  return message;
}

inline pb::WeightedPeer weighted_peer(std::string node_id, std::string addr, std::int64_t weight) {
  pb::WeightedPeer peer;
  peer.set_node_id(std::move(node_id));
  peer.set_addr(std::move(addr));
  peer.set_weight(weight);
  return peer;
}

}  // namespace vorn::dispatcher::testing
