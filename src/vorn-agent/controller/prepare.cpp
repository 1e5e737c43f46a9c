/*
 * Brings a task's container to the point where it is created and ready to start. It first asks the
 * runtime whether the container is already known: a running or stopped one is left alone, a
 * created one gets its payloads and limits again. Otherwise it goes through image, root file
 * system, mount sources, plan, bundle and log files, then creates the jail, arms the exit watch,
 * writes secrets and applies limits. A container found to exist during create leads to one more
 * pass.
 */
#include <fcntl.h>
#include <unistd.h>

#include <system_error>

#include "vorn-agent/controller/controller.hpp"
#include "vorn-base/async/runtime.hpp"
#include "vorn-base/text/text.hpp"
#include "vorn-platform/in_root.hpp"

namespace vorn::agent {

namespace {

constexpr std::string_view kCreatingBundle = "creating the OCI bundle directory";
constexpr std::string_view kOpeningLogSink = "opening the task log sink";
constexpr std::string_view kMakingWorkingDirectory = "making the working directory";

// The process's working directory inside the root file system, made with its missing parents
// when the image has none there (as an engine makes it); links in it stay inside the root.
std::error_code make_working_directory(const std::filesystem::path& rootfs,
                                       const std::string& cwd) {
  try {
    platform::create_directories_in_root(rootfs, cwd);
  } catch (const std::system_error& e) {
    return e.code();
  }
  return {};
}

// ocijail() can be null, so the pointer is tested before its kind is read; such an error does not
// count as already existing.
bool is_already_exists(const runtime::RuntimeError& error) {
  return error.ocijail() != nullptr &&
         error.ocijail()->kind() == runtime::OcijailError::Kind::AlreadyExists;
}

std::string_view adoption_text(runtime::RuntimeStatus status) {
  switch (status) {
    case runtime::RuntimeStatus::Created:
      return "Created";
    case runtime::RuntimeStatus::Running:
      return "Running";
    case runtime::RuntimeStatus::Stopped:
      break;
  }
  return "Stopped";
}

}  // namespace

UniqueFd Controller::open_log_sink(const std::filesystem::path& path) const {
  // O_TRUNC is left out, so what an earlier attempt logged stays. The mode 0666 is reduced by the
  // process's umask.
  UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666));
  if (!fd) {
    throw ControllerError::io(task_id_.str(), kOpeningLogSink, path,
                              std::error_code(errno, std::generic_category()));
  }
  // Without O_APPEND a new descriptor starts at offset 0, where writes would go over the old log.
  // With 500 bytes present, the next write lands at offset 500.
  if (::lseek(fd.get(), 0, SEEK_END) < 0) {
    throw ControllerError::io(task_id_.str(), kOpeningLogSink, path,
                              std::error_code(errno, std::generic_category()));
  }
  return fd;
}

// Asks the runtime for the container's state. With unknown_is_none a not-found error becomes
// nullopt, so the caller can treat it as nothing to adopt; without it the same error is thrown
// like the others.
boost::asio::awaitable<std::optional<runtime::RuntimeState>> Controller::query_state(
    bool unknown_is_none) const {
  std::optional<runtime::RuntimeState> state;
  std::optional<runtime::RuntimeError> failure;
  try {
    state = co_await executor_->parts().runtime->state(task_id_.str());
  } catch (const runtime::RuntimeError& e) {
    failure = e;
  }
  if (failure) {
    if (unknown_is_none && failure->is_not_found()) co_return std::nullopt;
    throw ControllerError::wrap(ControllerError::Kind::Runtime, *failure);
  }
  co_return state;
}

boost::asio::awaitable<Adoption> Controller::adopt_created() {
  const auto& parts = executor_->parts();
  const std::optional<runtime::RuntimeState> state = co_await query_state(true);
  if (!state) co_return Adoption::None;
  record_state(*state);
  // A root path already held is kept. Otherwise it is looked up from the dataset and stays empty
  // if there is none, which rematerialize_dependencies() allows for.
  if (!rootfs_) {
    const std::string dataset = executor_->container_dataset(task_id_);
    std::optional<storage::ZfsError> zfs_failure;
    try {
      if (co_await parts.zfs->dataset_exists(dataset)) {
        rootfs_ = std::filesystem::path(co_await parts.zfs->mountpoint_of(dataset));
      }
    } catch (const storage::ZfsError& e) {
      zfs_failure = e;
    }
    if (zfs_failure) throw ControllerError::wrap(ControllerError::Kind::Zfs, *zfs_failure);
  }
  VORN_INFO(kControllerTarget)
      .in(step_span_)
      .field("status", std::string(adoption_text(state->status)))
      .field("pid", text_or_none(state->pid, [](auto n) { return std::to_string(n); }))
      .field("jid", text_or_none(jail_id_, [](auto n) { return std::to_string(n); }))
      .message("adopting container already known to ocijail");
  switch (state->status) {
    case runtime::RuntimeStatus::Created:
      co_return Adoption::Created;
    case runtime::RuntimeStatus::Running:
      co_return Adoption::Running;
    case runtime::RuntimeStatus::Stopped:
      break;
  }
  co_return Adoption::Stopped;
}

// Ensures that volumes exist, checks that bind sources do, and returns the mountpoint for each
// volume name. Mounts of other types are passed over here.
boost::asio::awaitable<VolumeMap> Controller::ensure_mount_sources() {
  VolumeMap volumes;
  for (const core::Mount& mount : task_.spec.container.mounts) {
    if (mount.type == core::MountType::Volume) {
      if (!mount.source) {
        throw ControllerError::wrap(
            ControllerError::Kind::BundlePlan,
            PlanError::mount_without_source(task_id_.str(), "volume", mount.target));
      }
      std::optional<node::VolumeStoreError> failure;
      try {
        std::filesystem::path mountpoint =
            co_await executor_->parts().volumes->ensure(*mount.source, {});
        // Two mounts of one volume share this key, so the map holds one entry for them.
        volumes[*mount.source] = std::move(mountpoint);
      } catch (const node::VolumeStoreError& e) {
        failure = e;
      }
      if (failure) throw ControllerError::wrap(ControllerError::Kind::VolumeStore, *failure);
    } else if (mount.type == core::MountType::Bind) {
      if (!mount.source) {
        throw ControllerError::wrap(
            ControllerError::Kind::BundlePlan,
            PlanError::mount_without_source(task_id_.str(), "bind", mount.target));
      }
      // This overload reports errors through the code instead of throwing, and a path that cannot
      // be checked counts as missing.
      auto exists = [source = *mount.source] {
        std::error_code error;
        return std::filesystem::exists(source, error) && !error;
      };
      if (!co_await run_blocking(std::move(exists), "checking a bind mount source")) {
        throw ControllerError::bind_source_missing(task_id_.str(), *mount.source, mount.target);
      }
    }
  }
  co_return volumes;
}

boost::asio::awaitable<void> Controller::prepare_inner() { co_await prepare_attempt(false); }

// Does the whole preparation once. adopted_after_create is false on the first pass and true when
// the method calls itself after create met an existing container, which limits that recursion to
// one level.
boost::asio::awaitable<void> Controller::prepare_attempt(bool adopted_after_create) {
  const auto& parts = executor_->parts();
  const Adoption adoption = co_await adopt_created();  // named first
  switch (adoption) {
    case Adoption::Running:
    case Adoption::Stopped:
      co_return;
    case Adoption::Created:
      co_await rematerialize_dependencies();
      // The run that created the jail may have ended before its limits went in; installing
      // them again is harmless, running without them is not.
      co_await apply_limits();
      co_return;
    case Adoption::None:
      break;
  }
  // Tested after adoption, so a refused template stops a new container but not one that already
  // exists.
  if (template_refusal_) {
    throw ControllerError::wrap(ControllerError::Kind::BundlePlan,
                                PlanError::bad_template(task_id_.str(), *template_refusal_));
  }
  const ResolvedDependencies deps = resolved_dependencies();
  const image::PulledImage image = co_await resolve_image();
  runtime::JailPlatform platform{};
  try {
    platform = image_platform(task_id_.str(), image.platform);
  } catch (const PlanError& e) {
    throw ControllerError::wrap(ControllerError::Kind::BundlePlan, e);
  }
  // Refused before layers are applied, so a host without Linux emulation does no root file system
  // work for this image.
  if (platform == runtime::JailPlatform::Linux && !parts.linux_emulation) {
    throw ControllerError::linux_unavailable(task_id_.str(), task_.spec.container.image);
  }
  const std::filesystem::path rootfs = co_await apply_layers(image);
  // Stored before the later steps, so a second pass through adopt_created() has the root and skips
  // the dataset lookup.
  rootfs_ = rootfs;
  co_await write_resolv_conf(rootfs);
  const VolumeMap volumes = co_await ensure_mount_sources();

  const auto bundle = executor_->bundle_dir(task_id_);
  DependencyPlan plan;
  runtime::BundleSpec spec;
  try {
    plan =
        plan_dependencies(task_id_.str(), task_.spec.container, rootfs, bundle, secret_bytes(deps));
    spec = plan_bundle(task_, image, rootfs, volumes, plan);
  } catch (const PlanError& e) {
    throw ControllerError::wrap(ControllerError::Kind::BundlePlan, e);
  }
  auto make_cwd = [rootfs, cwd = spec.cwd] { return make_working_directory(rootfs, cwd); };
  if (auto error =
          co_await run_blocking(std::move(make_cwd), std::string(kMakingWorkingDirectory))) {
    throw ControllerError::io(task_id_.str(), kMakingWorkingDirectory, spec.cwd, error);
  }
  auto make_bundle = [bundle] {
    std::error_code error;
    std::filesystem::create_directories(bundle, error);
    return error;
  };
  if (auto error = co_await run_blocking(std::move(make_bundle), std::string(kCreatingBundle))) {
    throw ControllerError::io(task_id_.str(), kCreatingBundle, bundle, error);
  }
  co_await write_payload_files(bundle, std::move(plan.configs), config_data(deps));

  const auto logs = executor_->log_dir(task_id_);
  {
    std::error_code error;
    std::filesystem::create_directories(logs, error);
    if (error) throw ControllerError::io(task_id_.str(), kOpeningLogSink, logs, error);
  }
  runtime::CreateStdio stdio;
  stdio.stdout_fd = open_log_sink(logs / "stdout.log");
  stdio.stderr_fd = open_log_sink(logs / "stderr.log");

  std::optional<runtime::RuntimeError> failure;
  std::int32_t pid = 0;
  try {
    pid = co_await parts.runtime->create(task_id_.str(), bundle, std::move(spec), std::nullopt,
                                         std::move(stdio));
  } catch (const runtime::RuntimeError& e) {
    failure = e;
  }
  // co_await is not allowed inside a catch block, so the failure was saved there and is handled
  // here. On the second pass the flag is set, and another already-exists error is thrown instead
  // of retried.
  if (failure) {
    // An abandoned earlier create runs on (runners never kill): adopt what it made, once.
    if (is_already_exists(*failure) && !adopted_after_create) {
      co_await prepare_attempt(true);
      co_return;
    }
    throw ControllerError::wrap(ControllerError::Kind::Runtime, *failure);
  }
  pid_ = pid;
  // Adopted containers return before this point, so the flag is set just for a jail created here.
  fresh_jail_ = true;
  // Armed before the remaining awaits, so a process that ends while secrets are written or limits
  // applied has its watcher started.
  exit_watch_ = ExitWatch::arm(parts.io, pid);
  co_await write_payload_files(rootfs, std::move(plan.secrets), secret_data(deps));
  co_await apply_limits();
}

}  // namespace vorn::agent
