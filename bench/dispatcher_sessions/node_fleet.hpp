// The node side of the session bench in processes of its own. Every node's mutual-TLS connection
// costs a descriptor at each end, and one process holding both ends of 10,000 connections meets
// the 20,000 open files it may have; so the manager process holds only its ends, and a few fleet
// processes (this program started again with --node-fleet) each drive a slice of the nodes,
// scripted sessions or real agents, as the manager process tells them over a pipe.
//
// The manager process writes each fleet a plan file (the manager's address, the managers list,
// the slice's identities), then sends it one command a line on its standard input; the fleet
// answers each with one line on descriptor 3: "ok" and its figures, or "error" and why. Times
// in answers are steady-clock nanoseconds, the same clock in every process of the machine.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "vorn-ca/cert_store.hpp"
#include "vorn-core/id.hpp"
#include "vorn-dispatcher/agent/agent_state.hpp"

namespace vorn::bench::sessions {

using FleetClock = std::chrono::steady_clock;

// One node the fleet drives: its place among all the bench's nodes (its task is number
// index + 1), its node id and its identity.
struct FleetNode {
  std::size_t index = 0;
  core::Id node_id;
  ca::NodeIdentity identity;
};

struct FleetPlan {
  std::string manager_addr;
  std::vector<dispatcher::ManagerPeer> peers;
  std::vector<FleetNode> nodes;
  // One more node, outside the slice, that reads its own Assignments stream.
  std::optional<FleetNode> watcher;
};

std::string encode_fleet_plan(const FleetPlan& plan);
// Throws std::runtime_error on a malformed plan.
FleetPlan decode_fleet_plan(const std::string& text);

// The fleet process: reads the plan at `plan_path`, then serves commands until "quit" or the end
// of its standard input. Answers the process's exit status.
int run_node_fleet(const std::string& plan_path);

// Raises this process's soft limit of open files to its hard limit; answers the limit.
std::uint64_t raise_open_files_limit();

// This process's CPU time (user and system) in seconds, and resident memory in KiB.
double process_cpu_seconds();
double process_rss_kib();
std::size_t open_descriptors();

std::int64_t steady_ns(FleetClock::time_point t = FleetClock::now());
double ms_between(FleetClock::time_point from, std::int64_t to_ns);

// The manager process's handle on its fleets: one process per slice of at most `per_process`
// nodes, started at once and told to quit (then killed, past a limit) when this goes.
class Fleets {
 public:
  Fleets(const FleetPlan& all, std::size_t per_process, const std::filesystem::path& dir);
  ~Fleets();
  Fleets(const Fleets&) = delete;
  Fleets& operator=(const Fleets&) = delete;

  std::size_t size() const { return fleets_.size(); }
  // Which fleet drives node `index`, and as which of its nodes.
  std::size_t fleet_of(std::size_t index) const { return index / per_process_; }
  std::size_t local_of(std::size_t index) const { return index % per_process_; }

  // Sends `command` to every fleet, then reads every answer (each within `limit`); answers the
  // words after "ok" of each. Throws std::runtime_error on an "error" answer, a fleet that ended
  // or an answer that did not come in time.
  std::vector<std::vector<std::string>> ask_all(const std::string& command,
                                                std::chrono::seconds limit);
  std::vector<std::string> ask(std::size_t fleet, const std::string& command,
                               std::chrono::seconds limit);

 private:
  struct Process {
    pid_t pid = -1;
    int commands = -1;
    int answers = -1;
    std::string pending;
  };
  void send(Process& p, const std::string& command);
  std::vector<std::string> answer(Process& p, const std::string& command,
                                  std::chrono::seconds limit);

  std::size_t per_process_;
  std::vector<Process> fleets_;
};

// Sums the word at `at` of every fleet's answer, read as a number.
double sum_of(const std::vector<std::vector<std::string>>& answers, std::size_t at);
// The greatest such word.
std::int64_t max_of(const std::vector<std::vector<std::string>>& answers, std::size_t at);

}  // namespace vorn::bench::sessions
