// A Backend for tests: records every call (the operation and its arguments as texts, in order)
// and answers what its script holds, or the BackendError set for that operation. Streams can be
// held open until their reader drops them, and a wait can last until it is cancelled; the live
// counts tell a test when they were let go.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "vorn-api/backend/backend.hpp"

namespace vorn::api::testing {

class RecordingBackend final : public Backend {
 public:
  struct Call {
    std::string operation;
    std::vector<std::string> arguments;  // texts as given, flags as "true"/"false"
    bool operator==(const Call&) const = default;
  };

  // What the operations answer. Lookups by reference (inspect_*) search the lists by full id,
  // unique id prefix or name and answer not found otherwise.
  struct Script {
    Counts counts;
    std::optional<SwarmStatus> swarm_status;  // absent: not implemented
    std::vector<ContainerSummary> containers;
    CreatedWithWarnings created_container;
    StateChange start_change = StateChange::Changed;
    StateChange stop_change = StateChange::Changed;
    WaitResult wait;
    bool wait_forever = false;  // wait_container lasts until cancelled
    std::vector<LogFrame> logs;
    std::vector<PullProgressLine> pull;
    std::vector<ImageSummary> images;
    PrunedVolumes pruned_containers;
    PrunedImages pruned_images;
    PrunedNetworks pruned_networks;
    PrunedVolumes pruned_volumes;
    std::string exec_id = "e0e0e0e0";
    std::vector<LogFrame> exec_output;
    std::chrono::milliseconds exec_output_delay{0};
    std::optional<std::int64_t> exec_exit_code = 0;  // absent: the process never reports one
    ExecInspect exec;
    std::vector<VolumeInfo> volumes;
    std::vector<NetworkSummary> networks;
    CreatedNetwork created_network;
    std::vector<EventMessage> events;
    bool hold_streams_open = false;  // events, logs, pull and exec output stay open
    std::string new_node_id = "n0n0n0n0n0n0n0n0n0n0n0n0n";
    SwarmDetail swarm;
    std::string unlock_key = "SWMKEY-1-test";
    std::vector<NodeSummary> nodes;
    std::vector<ServiceSummary> services;
    CreatedWithWarnings created_service;
    std::vector<std::string> update_warnings;
    std::vector<TaskSummary> tasks;
    std::vector<core::Secret> secrets;
    std::vector<core::Config> configs;
    std::string created_object_id = "o0o0o0o0o0o0o0o0o0o0o0o0o";
  };

  RecordingBackend() = default;
  explicit RecordingBackend(Script script)
      : script_(std::make_shared<const Script>(std::move(script))) {}

  std::vector<Call> calls() const;
  void clear_calls();
  // Every later call of `operation` fails with `error`.
  void fail(const std::string& operation, BackendError error);
  void clear_failures();
  // Changes the script.
  void script(const std::function<void(Script&)>& edit);
  // What system_counts answers.
  void set_counts(Counts counts);

  // Streams handed out and not yet dropped; waits not yet ended.
  int live_streams() const { return live_->streams.load(); }
  int live_waits() const { return live_->waits.load(); }

  // Every operation records its call, then answers the script the way its own answer says; one
  // without an answer of its own succeeds when it has no result and is refused (501) otherwise.
  VORN_BACKEND_OPERATIONS(VORN_OVERRIDE_OPERATION)

  struct Live {
    std::atomic<int> streams{0};
    std::atomic<int> waits{0};
  };

 private:
  // Records the call and answers the script as it is now; throws the failure set for the
  // operation.
  std::shared_ptr<const Script> record(std::string operation,
                                       std::vector<std::string> arguments) const;

  mutable std::mutex mutex_;
  mutable std::vector<Call> calls_;
  std::map<std::string, BackendError> failures_;
  std::shared_ptr<const Script> script_ = std::make_shared<const Script>();
  std::shared_ptr<Live> live_ = std::make_shared<Live>();
};

// The ids of the fixture's objects.
namespace fixture {
inline constexpr std::string_view kSelfNode = "mgr1mgr1mgr1mgr1mgr1mgr1m";
inline constexpr std::string_view kWebService = "web0web0web0web0web0web0w";
inline constexpr std::string_view kFirstContainer =
    "c1c1c1c1c1c1c1c1c1c1c1c1c1c1c1c1c1c1c1c1c1c1c1c1c1c1c1c1c1c1c1c1";
}  // namespace fixture

// A script holding a small cluster: 5 containers, 3 networks, 2 secrets, 3 nodes (this node the
// leader), 4 services (web replicated 2/3 on nginx:1.25) and 6 tasks, with one config and one
// volume.
RecordingBackend::Script fixture_script();

}  // namespace vorn::api::testing
