/*
 * Writes the data of a task's secrets and configs to disk. The helpers collect sizes and bytes
 * from the resolved dependencies, a plan says which files to write, and write_payload_files() does
 * the writing in a blocking job. For an adopted container the plan is made again, then configs go
 * below the bundle directory and secrets below the root file system.
 */
#include "vorn-agent/bundle/materialize.hpp"
#include "vorn-agent/controller/controller.hpp"
#include "vorn-base/async/runtime.hpp"

namespace vorn::agent {

namespace {

constexpr std::string_view kMaterializingPayloads = "materializing dependency payloads";

// Sums the raw data sizes: secrets of 100 and 28 bytes give 128.
std::uint64_t secret_bytes_of(const ResolvedDependencies& deps) {
  std::uint64_t total = 0;
  for (const auto& secret : deps.secrets) total += secret->spec.data.size();
  return total;
}

}  // namespace

std::uint64_t Controller::secret_bytes(const ResolvedDependencies& deps) {
  return secret_bytes_of(deps);
}

// Copies the bytes in the order of deps.secrets, with an entry for an empty secret too.
std::vector<std::vector<std::uint8_t>> Controller::secret_data(const ResolvedDependencies& deps) {
  std::vector<std::vector<std::uint8_t>> data;
  for (const auto& secret : deps.secrets) data.push_back(secret->spec.data);
  return data;
}

std::vector<std::vector<std::uint8_t>> Controller::config_data(const ResolvedDependencies& deps) {
  std::vector<std::vector<std::uint8_t>> data;
  for (const auto& config : deps.configs) data.push_back(config->spec.data);
  return data;
}

// The arguments are taken by value because a coroutine can outlive the expression that called it.
// They sit in its frame and are then moved into the job, which so holds no reference to the
// caller's data.
boost::asio::awaitable<void> Controller::write_payload_files(
    std::filesystem::path root, std::vector<PayloadFile> files,
    std::vector<std::vector<std::uint8_t>> data) {
  if (files.empty()) co_return;
  // The job reports its own failure as a value: only a failure of the job itself throws.
  auto job = [root = std::move(root), files = std::move(files),
              data = std::move(data)]() -> std::optional<PayloadWriteError> {
    try {
      write_payloads(root, files, data);
    } catch (const PayloadWriteError& e) {
      return e;
    }
    return std::nullopt;
  };
  std::optional<PayloadWriteError> failure;
  std::optional<std::string> job_failure;
  try {
    failure = co_await run_blocking(std::move(job), std::string(kMaterializingPayloads));
  } catch (const std::exception& e) {
    job_failure = e.what();
  }
  // A job that could not run, or threw something other than a PayloadWriteError, is reported as an
  // I/O error with its text.
  if (job_failure) {
    throw ControllerError::io_text(task_id_.str(), kMaterializingPayloads, "", *job_failure);
  }
  if (failure) throw ControllerError::payload(task_id_.str(), *failure);
}

boost::asio::awaitable<void> Controller::rematerialize_dependencies() {
  const auto& spec = task_.spec.container;
  if (spec.secrets.empty() && spec.configs.empty()) co_return;
  // rootfs_ can be empty when adoption found no dataset for the container. Without it there is no
  // root to plan against or to put secrets in.
  if (!rootfs_) {
    VORN_WARN(kControllerTarget)
        .in(step_span_)
        .field("task_id", task_id_.str())
        .message("adopted a created container with no rootfs; skipping payload rewrite");
    co_return;
  }
  const ResolvedDependencies deps = resolved_dependencies();
  const auto bundle = executor_->bundle_dir(task_id_);
  DependencyPlan plan;
  try {
    plan = plan_dependencies(task_id_.str(), spec, *rootfs_, bundle, secret_bytes(deps));
  } catch (const PlanError& e) {
    throw ControllerError::wrap(ControllerError::Kind::BundlePlan, e);
  }
  VORN_INFO(kControllerTarget)
      .in(step_span_)
      .field("task_id", task_id_.str())
      .field("secrets", plan.secrets.size())
      .field("configs", plan.configs.size())
      .message("rewriting dependency payloads of an adopted created container");
  co_await write_payload_files(bundle, std::move(plan.configs), config_data(deps));
  co_await write_payload_files(*rootfs_, std::move(plan.secrets), secret_data(deps));
}

}  // namespace vorn::agent
