// The agent's neighbours for tests: a describer whose description the test changes, task
// records in memory, and a channel source that records what was dialled and always answers one
// channel.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "vorn-base/error.hpp"
#include "vorn-dispatcher/agent/agent.hpp"

namespace vorn::dispatcher::testing {

// Setter and reader lock the same mutex and describe answers a copy, so a test may change the
// address while an agent on another thread is reading.
class SettableDescriber final : public NodeDescriber {
 public:
  core::NodeDescription describe() const override {
    const std::lock_guard lock(mutex_);
    return description_;
  }
  void set_data_addr(std::optional<std::string> addr) {
    const std::lock_guard lock(mutex_);
    description_.data_addr = std::move(addr);
  }

 private:
  mutable std::mutex mutex_;
  // Starts with just a hostname; the other fields keep their defaults until a test sets the data
  // address.
  core::NodeDescription description_ = [] {
    core::NodeDescription d;
    d.hostname = "node-1";
    return d;
  }();
};

// The daemon's settings with this node id, managers and socket.
inline AgentConfig agent_config(std::vector<ManagerPeer> managers = {},
                                std::optional<std::string> local_socket = std::nullopt) {
  AgentConfig config;
  config.node_id = "node-1";
  config.managers = std::move(managers);
  config.local_socket = std::move(local_socket);
  return config;
}

// The members are public and unlocked, so a test should set them before the agent reads them, not
// during a read.
class MemoryRecords final : public PersistedTaskStatuses {
 public:
  std::vector<StatusEntry> records;
  bool unreadable = false;
  boost::asio::awaitable<std::vector<StatusEntry>> list() const override {
    // This is a coroutine body, so the flag is read and the error thrown when the result is
    // awaited, not when list is called; the object must live until then.
    if (unreadable) throw Error("task db: listing the task db failed at /db: Permission denied");
    co_return records;
  }
};

// Copies share one Dialled through the pointer, so a test can keep a copy and read what another
// copy dialled.
class RecordingChannels {
 public:
  explicit RecordingChannels(std::shared_ptr<grpc::Channel> channel)
      : channel_(std::move(channel)), dialled_(std::make_shared<Dialled>()) {}

  // The prefix records which way was used: mtls of "m1" is listed as "mtls m1", and the same
  // string given to local as "local m1".
  std::shared_ptr<grpc::Channel> mtls(const std::string& addr) const {
    return dial("mtls " + addr);
  }
  std::shared_ptr<grpc::Channel> local(const std::string& path) const {
    return dial("local " + path);
  }
  std::vector<std::string> dialled() const {
    const std::lock_guard lock(dialled_->mutex);
    return dialled_->targets;
  }

 private:
  struct Dialled {
    std::mutex mutex;
    std::vector<std::string> targets;
  };
  // Const like its callers, as it changes only the shared record. Repeated targets are listed each
  // time, in the order dialled.
  std::shared_ptr<grpc::Channel> dial(std::string target) const {
    const std::lock_guard lock(dialled_->mutex);
    dialled_->targets.push_back(std::move(target));
    return channel_;
  }
  std::shared_ptr<grpc::Channel> channel_;
  std::shared_ptr<Dialled> dialled_;
};

}  // namespace vorn::dispatcher::testing
