// Health checks, the moving part: the per-task prober, a coroutine that probes the running
// container at the pace of its tracker, keeps the registry up to date and publishes the status,
// and the probe runner that runs one probe inside the jail, detached through the jail runtime,
// under a time-out.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "vorn-agent/health/health.hpp"
#include "vorn-base/async/clock.hpp"
#include "vorn-base/async/task_group.hpp"
#include "vorn-base/async/watch.hpp"
#include "vorn-runtime/ocijail.hpp"
#include "vorn-runtime/runtime.hpp"

namespace vorn::agent {

inline constexpr std::string_view kProbeOutFile = "probe.out";
inline constexpr std::string_view kProbePidFile = "probe.pid";

// How one probe is run.
class ProbeRunner {
 public:
  virtual ~ProbeRunner() = default;
  // One probe; never fails (problems become a failing result).
  virtual boost::asio::awaitable<ProbeResult> probe(const ProbeSettings& settings) = 0;
  // Kills the probe process running now, if any.
  virtual void kill_in_flight() = 0;
};

// The bundle's process record (config.json's "process"). Throws HealthError.
boost::asio::awaitable<runtime::ProcessSpec> probe_process(std::string task_id,
                                                           std::filesystem::path bundle_dir);

// Runs each probe as a detached process of the task's jail (the runtime writes its pid file into
// `health_dir`) and waits for its exit here.
class JailProbeRunner final : public ProbeRunner {
 public:
  JailProbeRunner(std::shared_ptr<runtime::Runtime> runtime, std::string id,
                  runtime::ProcessSpec process, std::filesystem::path health_dir,
                  std::shared_ptr<Clock> clock);

  boost::asio::awaitable<ProbeResult> probe(const ProbeSettings& settings) override;
  void kill_in_flight() override;

 private:
  boost::asio::awaitable<void> kill_probe(std::int32_t pid);
  void set_in_flight(std::optional<std::int32_t> pid);

  std::shared_ptr<runtime::Runtime> runtime_;
  std::string id_;
  runtime::ProcessSpec process_;
  std::filesystem::path health_dir_;
  std::shared_ptr<Clock> clock_;
  std::shared_ptr<std::mutex> in_flight_mutex_ = std::make_shared<std::mutex>();
  std::optional<std::int32_t> in_flight_;
};

class Prober {
 public:
  // Starts the prober task on `executor`; the start period counts from `started`.
  static std::unique_ptr<Prober> spawn(const boost::asio::any_io_executor& executor,
                                       std::shared_ptr<Clock> clock, std::string task_id,
                                       std::shared_ptr<ProbeRunner> runner, ProbeSettings settings,
                                       std::shared_ptr<HealthRegistry> registry, WallTime started);
  Prober(const Prober&) = delete;
  Prober& operator=(const Prober&) = delete;
  // Stops the task at once (it ends at its next suspension point).
  ~Prober();

  // Asks the task to stop, kills a probe in flight and waits at most 5 s for the task.
  static boost::asio::awaitable<void> stop(std::unique_ptr<Prober> prober);
  // The first status other than starting; none when the prober task has ended.
  boost::asio::awaitable<std::optional<HealthStatus>> wait_until_decided() const;
  // True once unhealthy; false when the prober task ended without that.
  boost::asio::awaitable<bool> wait_until_unhealthy() const;
  const std::string& task_id() const noexcept { return task_id_; }

 private:
  Prober(std::string task_id, std::shared_ptr<ProbeRunner> runner, std::shared_ptr<Clock> clock,
         Watch<HealthStatus>::Receiver status, Watch<bool>::Sender stop)
      : task_id_(std::move(task_id)),
        runner_(std::move(runner)),
        clock_(std::move(clock)),
        status_(std::move(status)),
        stop_(std::move(stop)) {}

  std::string task_id_;
  std::shared_ptr<ProbeRunner> runner_;
  std::shared_ptr<Clock> clock_;
  Watch<HealthStatus>::Receiver status_;
  Watch<bool>::Sender stop_;
  std::optional<JoinHandle<void>> handle_;
};

}  // namespace vorn::agent
