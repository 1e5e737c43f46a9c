// The daemon's one metrics registry: twenty families with fixed names, help texts and label
// sets, a process-wide slot through which any thread records into the installed registry, and
// the text form served at /metrics.
//
// A `Metrics` is a cheap handle: copies share the registry and every series. Recording never
// takes the registry lock and never fails; before a registry is installed the free functions
// return after one atomic load.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vorn::metrics {

// The labels of the engine information gauge, in the order they are written.
struct EngineInfoLabels {
  std::string version;
  std::string commit;
  std::string architecture;
  std::string graphdriver;
  std::string kernel;
  std::string os;
  std::string os_type;
  std::string os_version;
  std::string daemon_id;

  friend bool operator==(const EngineInfoLabels&, const EngineInfoLabels&) = default;
};

// "EngineInfoLabels { version: \"…\", … }", for debugging output.
std::string debug_text(const EngineInfoLabels& labels);

// The resource use of one running task's jail.
struct ContainerUsage {
  std::string task_id;
  std::uint64_t memory_bytes = 0;
  std::uint64_t cpu_seconds = 0;
};

// One unlabelled gauge, set by whoever holds the registry.
class GaugeHandle {
 public:
  void set(std::int64_t value) const noexcept;
  std::int64_t get() const noexcept;

 private:
  friend class Metrics;
  explicit GaugeHandle(void* series) : series_(series) {}
  void* series_;
};

namespace detail {
struct Registry;
}

class Metrics {
 public:
  // A fresh registry with the twenty families registered, the container states at 0 and the
  // role "none".
  static Metrics create();

  // Installs this registry process-wide unless one is installed already (then this one is
  // dropped). Answers a handle to the installed registry.
  Metrics install_global() &&;

  // The installed registry, if any.
  static const Metrics* global() noexcept;

  // The exposition text, ending with "# EOF".
  std::string encode() const;

  void set_engine_info(const EngineInfoLabels& labels, std::int64_t cpus,
                       std::int64_t memory_bytes) const;
  void set_container_states(std::int64_t running, std::int64_t paused, std::int64_t stopped) const;
  // Replaces every memory and CPU series by the given entries.
  void set_container_usages(const std::vector<ContainerUsage>& usages) const;
  // `role` is "leader", "follower", "candidate", "learner" or "none"; anything else counts as
  // "none".
  void set_raft(std::string_view role, std::int64_t leader_id, std::int64_t term,
                std::int64_t last_applied_index) const;
  // Replaces every series of the task gauge; an empty list leaves the family out of the text.
  void set_tasks(const std::vector<std::pair<std::string, std::int64_t>>& counts) const;
  void observe_reconcile_pass(std::string_view sweep, std::string_view outcome,
                              double seconds) const;
  void observe_http_request(std::string_view method, std::uint16_t status, double seconds) const;
  void record_health_check(bool failed) const;
  // Counts one failed run under `tool` (already the label: "zfs", "unknown" ...).
  void record_command_failure(std::string_view tool) const;

  GaugeHandle services() const;
  GaugeHandle dispatcher_sessions() const;
  GaugeHandle node_certificate_not_after() const;

 private:
  explicit Metrics(std::shared_ptr<detail::Registry> registry) : registry_(std::move(registry)) {}
  std::shared_ptr<detail::Registry> registry_;
};

// The hot-path recorders: each does nothing while no registry is installed.
void record_health_check(bool failed) noexcept;
void observe_http_request(std::string_view method, std::uint16_t status, double seconds) noexcept;
void observe_reconcile_pass(std::string_view sweep, std::string_view outcome,
                            double seconds) noexcept;
// Counts a failed run under `tool`, a label already ("zfs", "unknown" ...): the form the command
// runners' process-wide recorder hands over.
void record_command_failure(std::string_view tool) noexcept;
// Counts a failed run of the program at `program` under the last component of its path.
void record_command_failure_for(std::string_view program) noexcept;

}  // namespace vorn::metrics
