/*
 * Takes apart what a task holds on the host, in steps that report failure as a ControllerError so
 * that cleanup_step can note it and the next step still runs. take_down holds the shared steps in
 * a fixed order, the jail before its rootfs and the rootfs before the bundle. teardown_inner runs
 * them and leaves logs and health data in place; remove_inner runs them if torn_down_ is unset,
 * then deletes anonymous volumes, logs and health data too. Both throw the first failure once
 * their steps are through, and epair_unchecked_ carries a postponed network search from the one to
 * the other.
 */
#include <set>

#include "vorn-agent/controller/controller.hpp"
#include "vorn-base/async/runtime.hpp"
#include "vorn-core/defaults.hpp"
#include "vorn-storage/container_fs.hpp"

namespace vorn::agent {

namespace {

constexpr std::string_view kRemovingDir = "removing a task directory";
// Passed as the sweep path when the task's rootfs is unknown, since the runtime's delete_jail
// takes a path in any case.
constexpr const char* kNoRootfs = "/nonexistent";
constexpr auto kBusyPause = std::chrono::milliseconds(250);
// Compared with > against truncated seconds, so this wait ends at 5 s: 4.9 s counts as 4 and goes
// on, 5.0 s counts as 5 and stops.
constexpr std::int64_t kBusyWithoutJailSecs = 4;
// Bounds the whole wait, whether the jail is listed or not; by the same truncation it ends once 30
// s have passed.
constexpr std::int64_t kBusyTotalSecs = 29;

std::int64_t whole_seconds(Clock::duration d) {
  return std::chrono::duration_cast<std::chrono::seconds>(d).count();
}

std::int64_t millis(Clock::duration d) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}

// The first failure of a removal is its answer; every failure is logged with its step.
class CleanupErrors {
 public:
  // If detach-network fails and then delete-jail, both are logged and the detach error stays the
  // answer.
  void note(std::string_view step, const ControllerError& error) {
    VORN_ERROR(kControllerTarget)
        .field("step", std::string(step))
        .field("error", std::string(error.what()))
        .message("task cleanup step failed");
    if (!first_) first_ = error;
  }
  // An earlier failure, already logged, that is the answer unless one came before it.
  void keep(const ControllerError& error) {
    if (!first_) first_ = error;
  }
  void rethrow_first() const {
    if (first_) throw *first_;
  }
  const std::optional<ControllerError>& first() const noexcept { return first_; }

 private:
  std::optional<ControllerError> first_;
};

// Runs one removal step, noting its failure under `step`.
template <typename Fn>
boost::asio::awaitable<void> cleanup_step(CleanupErrors& errors, std::string_view step, Fn fn) {
  std::optional<ControllerError> failure;
  // Only ControllerError is caught. Another exception type would leave the step and skip those
  // after it, so a step wraps its library's errors first.
  try {
    // fn is a by-value parameter and so lives in this coroutine's frame until the step ends; a
    // coroutine lambda reaches its captures through that object.
    co_await fn();
  } catch (const ControllerError& e) {
    failure = e;
  }
  if (failure) errors.note(step, *failure);
}

}  // namespace

// Detaches by the remembered attachment if there is one, else by a search for the task's id when
// look_for_epair allows it. A failed listing throws before anything is detached.
boost::asio::awaitable<void> Controller::detach_network(bool look_for_epair) {
  const TaskNetwork& network = *executor_->parts().network;
  // Emptied before the first await, so a run after a failed detach starts without it and depends
  // on the search.
  std::optional<TaskAttachment> attachment = std::exchange(attachment_, std::nullopt);
  // Only a start attaches: a controller that prepared the task itself and never started it
  // knows there is no epair, and skips listing every owned interface to look for one.
  const bool unknown = !attachment && !(prepared_here_ && !start_tried_);
  // Remembered for remove_inner, which repeats this step with the search switched on when the
  // teardown itself has already finished.
  if (unknown && !look_for_epair) epair_unchecked_ = true;
  if (unknown && look_for_epair) {
    std::vector<OwnedIface> owned;
    std::optional<NetError> listing;
    try {
      owned = co_await network.list_owned();
    } catch (const NetError& e) {
      listing = e;
    }
    if (listing) throw ControllerError::wrap(ControllerError::Kind::Net, *listing);
    for (const OwnedIface& iface : owned) {
      if (iface.task_id != task_id_.str()) continue;
      // An interface whose name yields no peer is passed over and the search goes on.
      auto peer = epair_peer(iface.name);
      if (!peer) continue;
      // The address stays at its default, as none is taken from the listing. Either end will do,
      // because detaching one destroys the pair.
      attachment = TaskAttachment{iface.name, std::move(*peer), core::Ipv4Addr{}};
      break;
    }
  }
  // Without an epair the task may still hold its address (an attach cut short): it goes too.
  if (!attachment) attachment = TaskAttachment{"", "", core::Ipv4Addr{}};
  std::optional<NetError> failure;
  try {
    co_await network.detach_task(task_id_.str(), attachment->host_iface, attachment->address);
  } catch (const NetError& e) {
    failure = e;
  }
  if (failure) throw ControllerError::wrap(ControllerError::Kind::Net, *failure);
}

// The sweep path comes from rootfs_, else from the dataset's mountpoint, else it is kNoRootfs.
// Failing to find it does not stop the deletion.
boost::asio::awaitable<void> Controller::delete_jail() {
  const auto& parts = executor_->parts();
  std::filesystem::path sweep = kNoRootfs;
  if (rootfs_) {
    sweep = *rootfs_;
  } else {
    const std::string dataset = executor_->container_dataset(task_id_);
    bool exists = false;
    try {
      exists = co_await parts.zfs->dataset_exists(dataset);
    } catch (const storage::ZfsError&) {
      // An unanswered check counts as no dataset: the jail is deleted even when ZFS cannot be
      // asked.
      exists = false;
    }
    if (exists) {
      std::optional<std::string> failure;
      try {
        sweep = co_await parts.zfs->mountpoint_of(dataset);
      } catch (const storage::ZfsError& e) {
        failure = e.what();
      }
      if (failure) {
        sweep = kNoRootfs;
        VORN_WARN(kControllerTarget)
            .in(step_span_)
            .field("error", *failure)
            .message("cannot resolve container rootfs for the mount sweep");
      }
    }
  }
  std::optional<runtime::RuntimeError> failure;
  runtime::DeleteReport report;
  try {
    report = co_await parts.runtime->delete_jail(task_id_.str(), sweep, true);
  } catch (const runtime::RuntimeError& e) {
    failure = e;
  }
  if (failure) {
    // A jail that is already gone is the wanted end state, which lets a teardown run again after a
    // partial failure.
    if (failure->is_not_found()) co_return;
    throw ControllerError::wrap(ControllerError::Kind::Runtime, *failure);
  }
  if (!report.leaked_mounts.empty()) {
    std::vector<std::string> mounts;
    for (const auto& mount : report.leaked_mounts) mounts.push_back(mount.string());
    VORN_WARN(kControllerTarget)
        .in(step_span_)
        .field("mounts", fmt::format("{}", fmt::join(mounts, ",")))
        .message("swept mounts ocijail delete leaked");
  }
}

// Tries again after a 250 ms pause while the dataset is busy. It returns normally both when the
// dataset is gone and when it gives up, so a deferred rootfs does not keep teardown_inner from
// setting torn_down_. Errors other than busy throw.
boost::asio::awaitable<void> Controller::destroy_rootfs() {
  const auto& parts = executor_->parts();
  const std::string dataset = executor_->container_dataset(task_id_);
  const Clock& clock = *parts.clock;
  const Clock::time_point began = clock.now();
  // Start of the current unbroken run of busy rounds with no jail listed; a round that lists the
  // jail clears it.
  std::optional<Clock::time_point> busy_without_jail;
  bool announced = false;
  for (;;) {
    std::optional<storage::ZfsError> zfs_failure;
    bool exists = false;
    try {
      // Asked anew in each round, so a dataset that was absent from the start, or that went away
      // during the pause, ends the loop as a success.
      exists = co_await parts.zfs->dataset_exists(dataset);
    } catch (const storage::ZfsError& e) {
      zfs_failure = e;
    }
    if (zfs_failure) throw ControllerError::wrap(ControllerError::Kind::Zfs, *zfs_failure);
    if (!exists) co_return;
    std::optional<storage::ContainerFsError> busy;
    try {
      co_await parts.container_fs->destroy(task_id_.str());
    } catch (const storage::ContainerFsError& e) {
      busy = e;
    }
    if (!busy) {
      if (announced) {
        VORN_INFO(kControllerTarget)
            .in(step_span_)
            .field("task_id", task_id_.str())
            .field("dataset", dataset)
            .field("waited_ms", millis(clock.now() - began))
            .message("destroyed the container rootfs once its jail had finished dying");
      }
      co_return;
    }
    // Only a busy unmount is worth waiting out; a different failure goes to the caller at once.
    if (!is_unmount_busy(*busy))
      throw ControllerError::wrap(ControllerError::Kind::ContainerFs, *busy);
    std::optional<runtime::JailState> jail;
    std::optional<std::string> listing_failure;
    try {
      const runtime::JailListing listing = co_await parts.jails->list();
      for (const auto& [name, state] : listing) {
        if (name == task_id_.str()) jail = state;
      }
    } catch (const std::exception& e) {
      // jail stays empty after a failed listing, so the round counts as one without a jail and
      // falls under the short limit.
      listing_failure = e.what();
    }
    if (listing_failure) {
      VORN_WARN(kControllerTarget)
          .in(step_span_)
          .field("task_id", task_id_.str())
          .field("error", *listing_failure)
          .message("cannot ask jls whether this task's jail is still dying");
    }
    const std::string state_text = jail ? std::string(runtime::jail_state_name(*jail)) : "gone";
    bool give_up = false;
    if (!jail) {
      if (!busy_without_jail) busy_without_jail = clock.now();
      // With the jail first missing at 10.25 s and still unlisted after that, the loop gives up
      // from 15.25 s on, well before the total bound.
      give_up = whole_seconds(clock.now() - *busy_without_jail) > kBusyWithoutJailSecs;
    } else {
      busy_without_jail.reset();
      if (!announced) {
        VORN_INFO(kControllerTarget)
            .in(step_span_)
            .field("task_id", task_id_.str())
            .field("dataset", dataset)
            .field("jail_state", state_text)
            .message(
                "the container rootfs is still mounted because its jail has not finished dying; "
                "waiting for that jail to go");
        announced = true;
      } else {
        VORN_DEBUG(kControllerTarget)
            .in(step_span_)
            .field("task_id", task_id_.str())
            .field("jail_state", state_text)
            .message("still busy");
      }
    }
    // The limits are checked after an attempt, so an existing dataset gets at least one try at
    // being destroyed.
    if (give_up || whole_seconds(clock.now() - began) > kBusyTotalSecs) {
      VORN_WARN(kControllerTarget)
          .in(step_span_)
          .field("task_id", task_id_.str())
          .field("dataset", dataset)
          .field("waited_ms", millis(clock.now() - began))
          .field("jail_state", state_text)
          .field("error", std::string(busy->what()))
          .message(
              "the container rootfs is still busy; deferring it to the periodic dataset sweep, "
              "which will destroy it once it can");
      co_return;
    }
    co_await parts.clock->sleep(kBusyPause);
  }
}

// Runs the deletion through run_blocking. The job holds its own copy of dir, which leaves the
// parameter intact for the error text.
boost::asio::awaitable<void> Controller::remove_dir(std::filesystem::path dir) const {
  auto job = [dir] {
    std::error_code error;
    std::filesystem::remove_all(dir, error);
    return error;
  };
  std::error_code error;
  std::optional<std::string> job_failure;
  try {
    error = co_await run_blocking(std::move(job), std::string(kRemovingDir));
  } catch (const std::exception&) {
    job_failure = "background task failed";
  }
  if (job_failure) throw ControllerError::io_text(task_id_.str(), kRemovingDir, dir, *job_failure);
  // A path that does not exist counts as removed, so the step can be repeated.
  if (error && error != std::errc::no_such_file_or_directory) {
    throw ControllerError::io(task_id_.str(), kRemovingDir, dir, error);
  }
}

// Acts only when the auto-remove label is exactly "true"; "TRUE" or "1" leaves the volumes alone.
// A failed listing throws, while a volume that cannot be removed is logged and the loop goes on to
// the next.
boost::asio::awaitable<void> Controller::remove_anonymous_volumes() const {
  const auto& labels = task_.service_annotations.labels;
  const auto asked = labels.find(std::string(core::defaults::kAutoRemoveLabel));
  const node::VolumeStore& volumes = *executor_->parts().volumes;
  if (asked == labels.end() || asked->second != "true") co_return;
  const std::set<std::string> named = node::named_volumes(task_.spec.container.mounts);
  if (named.empty()) co_return;
  std::vector<node::VolumeEntry> entries;
  std::optional<node::VolumeStoreError> failure;
  try {
    entries = co_await volumes.list();
  } catch (const node::VolumeStoreError& e) {
    failure = e;
  }
  if (failure) throw ControllerError::wrap(ControllerError::Kind::VolumeStore, *failure);
  for (const node::VolumeEntry& entry : entries) {
    // Both conditions are needed: for a task that mounts a volume called data and an anonymous
    // one, data stays, and so do anonymous volumes this task does not mount.
    if (!named.contains(entry.name) || !entry.anonymous()) continue;
    std::optional<std::string> refused;
    try {
      co_await volumes.remove(entry.name);
    } catch (const node::VolumeStoreError& e) {
      refused = e.message();
    }
    VORN_LOG_EVENT(refused ? logging::Level::warn : logging::Level::info, kControllerTarget)
        .field("task_id", task_id_.str())
        .field("volume", entry.name)
        .field("error", refused.value_or(""))
        .message("{}", refused ? "the container's anonymous volume stays: it cannot be removed"
                               : "removed the container's anonymous volume");
  }
}

boost::asio::awaitable<std::optional<ControllerError>> Controller::take_down(bool look_for_epair) {
  const auto& parts = executor_->parts();
  // Other tasks' teardowns run beside this one, up to the node's bound.
  const Permits::Permit turn = co_await executor_->teardowns().acquire();
  CleanupErrors errors;
  co_await cleanup_step(errors, "unpublish-ports", [&]() -> boost::asio::awaitable<void> {
    std::optional<NetError> failure;
    try {
      co_await parts.network->unpublish_ports(task_id_.str());
    } catch (const NetError& e) {
      failure = e;
    }
    if (failure) throw ControllerError::wrap(ControllerError::Kind::Net, *failure);
  });
  // Needs no cleanup_step: detach_overlay logs its own failure, which does not become part of the
  // answer.
  co_await detach_overlay();
  co_await cleanup_step(errors, "detach-network", [&] { return detach_network(look_for_epair); });
  co_await cleanup_step(errors, "remove-limits", [&]() -> boost::asio::awaitable<void> {
    std::optional<RctlError> failure;
    try {
      co_await parts.rctl->remove_limits(task_id_.str());
    } catch (const RctlError& e) {
      failure = e;
    }
    if (failure) throw ControllerError::wrap(ControllerError::Kind::Rctl, *failure);
  });
  // The jail goes before the rootfs, which can stay busy for as long as its jail is dying.
  co_await cleanup_step(errors, "delete-jail", [&] { return delete_jail(); });
  co_await cleanup_step(errors, "destroy-rootfs", [&] { return destroy_rootfs(); });
  co_await cleanup_step(errors, "remove-bundle",
                        [&] { return remove_dir(executor_->bundle_dir(task_id_)); });
  // Dropped even after a failed step; another run then has delete_jail find the rootfs through its
  // dataset.
  rootfs_.reset();
  published_.clear();
  co_return errors.first();
}

boost::asio::awaitable<void> Controller::teardown_inner() {
  if (torn_down_) co_return;
  co_await stop_prober();
  log_watching_.reset();
  // An epair this controller does not know of can only be an earlier daemon's: listing every
  // owned interface for it (a run per interface) is left to the removal.
  if (auto failure = co_await take_down(false)) throw *failure;
  // Reached only when take_down reports no failure. Otherwise the flag stays unset and the next
  // call runs the steps again, so they must accept finding their work already done.
  torn_down_ = true;
}

boost::asio::awaitable<void> Controller::remove_inner() {
  co_await stop_prober();
  log_watching_.reset();
  executor_->health()->clear(task_id_.str());
  CleanupErrors errors;
  if (!torn_down_) {
    if (auto failure = co_await take_down(true)) errors.keep(*failure);
  } else if (epair_unchecked_) {
    // The teardown is complete except for the epair search it put off, so only that step is made
    // up for.
    co_await cleanup_step(errors, "detach-network", [&] { return detach_network(true); });
  }
  co_await cleanup_step(errors, "remove-anonymous-volumes",
                        [&] { return remove_anonymous_volumes(); });
  co_await cleanup_step(errors, "remove-logs",
                        [&] { return remove_dir(executor_->log_dir(task_id_)); });
  co_await cleanup_step(errors, "remove-health",
                        [&] { return remove_dir(executor_->health_dir(task_id_)); });
  exit_watch_.reset();
  // Thrown last, so that an early failure does not keep the volumes, logs and health data from
  // being removed.
  errors.rethrow_first();
}

}  // namespace vorn::agent
