// The container verbs over one-task services that wait on the store: create, start, remove
// and wait (stop and kill, list and inspect, and the values they share are beside it).
#include "vorn-backend/containers.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <csignal>
#include <limits>

#include "vorn-backend/daemon_backend.hpp"
#include "vorn-backend/names.hpp"
#include "vorn-backend/networks.hpp"
#include "vorn-backend/port_holders.hpp"
#include "vorn-base/async/select.hpp"
#include "vorn-base/async/spawn_on.hpp"
#include "vorn-base/text/text.hpp"
#include "vorn-core/signals.hpp"
#include "vorn-node/process.hpp"
#include "vorn-node/storage.hpp"

namespace vorn::backend {

namespace asio = boost::asio;
using api::Backend;

using namespace containers;

namespace {

// Runs `body` on a strand of its own: the selects inside it need their readiness waits
// serialised.
template <class T>
asio::awaitable<T> on_strand(std::function<asio::awaitable<T>()> body) {
  auto executor = co_await asio::this_coro::executor;
  co_return co_await await_on(asio::make_strand(executor), body());
}

// What ended a wait for the next change: a change (or a lag report), the closed feed, or the
// deadline.
enum class Woke { Changed, Closed, Deadline };

asio::awaitable<Woke> next_change(cluster::StoreWatcher& watcher, Deadline* deadline) {
  if (deadline == nullptr) {
    auto item = co_await watcher.recv();
    co_return !item && item.error().is_closed() ? Woke::Closed : Woke::Changed;
  }
  auto woke = co_await select(on_recv(watcher), on_deadline(*deadline));
  if (woke.index() == 1) co_return Woke::Deadline;
  const auto& item = std::get<0>(woke);
  co_return !item && item.error().is_closed() ? Woke::Closed : Woke::Changed;
}

// Who holds a name: a standalone container or a service, by the id it goes by.
struct NameHolder {
  std::string_view kind;  // "container" or "service"
  std::string id;
};

// The refusal of a name another container (or a service) holds, naming its holder.
BackendError name_in_use(const std::string& name, const NameHolder& holder) {
  return BackendError::conflict(fmt::format(
      "Conflict. The container name \"/{}\" is already in use by {} \"{}\". You have to "
      "remove (or rename) that {} to be able to reuse that name.",
      name, holder.kind, holder.id, holder.kind));
}

// The holder of a name: a standalone container by its container's id (its first task's, which
// the orchestrator makes just after the service), any other service by its own. None while a
// container's service has no task yet.
std::optional<NameHolder> name_holder(const cluster::StoreView& view, const core::Service& holder) {
  if (!names::is_container_service(holder)) return NameHolder{"service", holder.id.str()};
  const std::vector<cluster::Shared<core::Task>> tasks = view.tasks_of(holder.id);
  if (tasks.empty()) return std::nullopt;
  return NameHolder{"container", names::container_id(view, *tasks.front())};
}

// The holder `service`, waiting at most kCreateWait for a container's first task; none when the
// service went away (the name is free again). Past the wait, the service's id.
asio::awaitable<std::optional<NameHolder>> wait_name_holder(const DaemonBackend& backend,
                                                            const core::Id& service) {
  cluster::StoreWatcher watcher = backend.store().watch();
  Deadline deadline(backend.clock());
  deadline.arm_at(backend.clock()->now() + kCreateWait);
  for (;;) {
    {
      const cluster::ClusterStore store_now = backend.store();
      const cluster::StoreView view = store_now.view();
      const auto holder = view.service(service);
      if (!holder) co_return std::nullopt;
      if (auto found = name_holder(view, *holder)) co_return found;
    }
    if (co_await next_change(watcher, &deadline) != Woke::Changed) {
      co_return NameHolder{"container", service.str()};
    }
  }
}

// Proposes the container's service with its name claimed where the create commits. Of two
// creates of one name that both found it free in their views, the one that commits second is
// refused naming the container that holds the name; a generated name is drawn again instead,
// and a holder that went away meanwhile left the name free for another attempt. The name the
// service was created with.
asio::awaitable<std::string> propose_named_service(const DaemonBackend& backend,
                                                   core::Service service, bool generated_name) {
  for (int attempt = 1; attempt <= kChangeAttempts; ++attempt) {
    const std::string name = service.spec.annotations.name;
    std::vector<core::StoreClaim> claims{
        core::StoreClaim::name(core::ObjectKind::Service, service.id, name)};
    auto creation = actions_of(core::StoreAction::create(core::StoreObject{service}));
    auto committed = co_await backend.propose_claiming(std::move(creation), std::move(claims),
                                                       "create the container's service");
    if (committed) co_return name;
    if (generated_name) {
      const cluster::ClusterStore store_now = backend.store();
      const cluster::StoreView view = store_now.view();
      service.spec.annotations.name = names::generate_container_name(view);
      continue;
    }
    const std::function<asio::awaitable<std::optional<NameHolder>>()> wait = [&] {
      return wait_name_holder(backend, committed.error().holder);
    };
    if (auto holder = co_await on_strand(wait)) throw name_in_use(name, *holder);
  }
  throw BackendError::conflict(
      fmt::format("cannot create the container's service: its name kept being taken and given up "
                  "underneath ({} attempts)",
                  kChangeAttempts));
}

std::optional<core::Task> task_copy(const cluster::ClusterStore& store, const core::Id& id) {
  const cluster::StoreView view = store.view();
  auto task = view.task(id);
  if (!task) return std::nullopt;
  return *task;
}

}  // namespace

// ---- create ----

// A stored image of another platform than the one asked for is not the image to run: the
// answer is "no such image", so a client pulls for that platform and the pull decides.
asio::awaitable<void> DaemonBackend::check_stored_platform(const image::ImageReference& reference,
                                                           const core::Platform& platform) const {
  const std::optional<image::PulledImage> stored = co_await node_->images->resolve(reference);
  if (!stored) co_return;
  std::optional<std::string> refused;
  try {
    node_->executor->platform_policy(platform).validate(stored->platform, reference.canonical());
  } catch (const image::ImageError& e) {
    refused = e.what();
  }
  if (!refused) co_return;
  throw BackendError::not_found(fmt::format("No such image: {} for platform {}/{} ({})",
                                            reference.canonical(), platform.os, platform.arch,
                                            *refused));
}

Backend::Op<api::CreatedWithWarnings> DaemonBackend::create_container(
    api::CreateContainerOptions options) const {
  const logging::Span span("create_container",
                           {{"image", options.image},
                            {"name", logging::display(text_or_none(options.name, vorn::quoted))}});
  // A reference that does not parse could never be pulled or run.
  std::optional<image::ImageReference> reference;
  try {
    reference = image::ImageReference::parse(options.image);
  } catch (const image::ImageError& e) {
    throw BackendError::invalid(
        fmt::format("invalid Image {}: {}", vorn::quoted(options.image), e.what()));
  }
  // A limit this node cannot enforce is refused, never taken and left unenforced.
  if (!node_->racct_enabled && has_limits(options))
    throw BackendError::invalid(std::string(kLimitsNotEnforceable));
  if (options.platform) co_await check_stored_platform(*reference, *options.platform);
  std::string name;
  std::optional<core::Id> existing;
  {
    const cluster::ClusterStore store_now = store();
    const cluster::StoreView view = store_now.view();
    if (!options.name) {
      name = names::generate_container_name(view);
    } else {
      name = *options.name;
      if (auto holder = view.service_by_name(name)) existing = holder->id;
    }
  }
  if (existing) {
    const std::function<asio::awaitable<std::optional<NameHolder>>()> wait = [&] {
      return wait_name_holder(*this, *existing);
    };
    if (auto holder = co_await on_strand(wait)) throw name_in_use(name, *holder);
  }
  core::ServiceSpec spec = service_spec(name, options);
  // A container runs on the node whose engine made it: every run, its restarts included. Its
  // volumes are made there before the spec is stored (its anonymous ones named), so that the
  // volume list shows them before the first start.
  if (const std::string& here = cluster()->node_id; core::is_valid_id(here)) {
    spec.task.placement.constraints.push_back("node.id==" + here);
  }
  const std::vector<std::string> volumes = co_await make_container_volumes(spec.task.container);
  core::Service service = container_service(std::move(spec));
  const core::Id service_id = service.id;
  cluster::StoreWatcher watcher = store().watch();
  std::exception_ptr refused;
  // Only a refusal says the service was not stored; after another failure it may have been.
  bool not_stored = false;
  try {
    name = co_await propose_named_service(*this, std::move(service), !options.name);
  } catch (const BackendError& e) {
    refused = std::current_exception();
    not_stored = e.kind() == BackendError::Kind::Conflict ||
                 e.kind() == BackendError::Kind::Invalid ||
                 e.kind() == BackendError::Kind::NotASwarmManager;
  } catch (...) {
    refused = std::current_exception();
  }
  if (refused) {
    if (not_stored) co_await remove_made_volumes(volumes);
    std::rethrow_exception(refused);
  }
  VORN_INFO(kTarget)
      .in(span)
      .field("service_id", service_id.str())
      .field("name", name)
      .message("container service created");

  const auto find_task = [this, &service_id]() -> std::optional<core::Id> {
    const cluster::ClusterStore store_now = store();
    const cluster::StoreView view = store_now.view();
    for (const auto& task : view.tasks()) {
      if (task->service_id == service_id) return task->id;
    }
    return std::nullopt;
  };
  const std::function<asio::awaitable<std::optional<core::Id>>()> wait_for_task =
      [&]() -> asio::awaitable<std::optional<core::Id>> {
    Deadline deadline(clock_);
    deadline.arm_at(clock_->now() + kCreateWait);
    for (;;) {
      if (auto id = find_task()) co_return id;
      if (co_await next_change(watcher, &deadline) != Woke::Changed) co_return std::nullopt;
    }
  };
  auto found = co_await on_strand<std::optional<core::Id>>(wait_for_task);
  if (found) {
    VORN_INFO(kTarget)
        .in(span)
        .field("container", found->str())
        .field("service_id", service_id.str())
        .field("name", name)
        .message("container created");
    co_return api::CreatedWithWarnings{found->str(), create_warnings(options)};
  }
  VORN_ERROR(kTarget)
      .in(span)
      .field("service_id", service_id.str())
      .field("timeout_s", static_cast<std::int64_t>(kCreateWait.count()))
      .message("the orchestrator did not create a task for this service; rolling back");
  bool rolled_back = true;
  try {
    auto rollback = actions_of(core::StoreAction::remove(core::ObjectKind::Service, service_id));
    co_await propose_via_leader(std::move(rollback), "roll the container's service back");
  } catch (const BackendError& e) {
    rolled_back = false;
    VORN_ERROR(kTarget)
        .in(span)
        .field("service_id", service_id.str())
        .field("error", e.message())
        .message("rolling the service back failed");
  }
  // The volumes stay with a service the rollback could not remove: it may still run.
  if (rolled_back) co_await remove_made_volumes(volumes);
  throw BackendError::internal(fmt::format(
      "the orchestrator did not create a task for container {} within {}s; the container was not "
      "created",
      name, kCreateWait.count()));
}

// ---- start ----

Backend::Op<api::StateChange> DaemonBackend::start_container(std::string_view container) const {
  const std::string reference(container);
  const logging::Span span("start_container", {{"container", reference}});
  std::optional<core::Id> started;
  const std::function<Decision<api::StateChange>(const cluster::StoreView&)> decide =
      [&reference, &span, &started](const cluster::StoreView& view) {
        auto [task, service] = names::resolve(view, reference);
        started = task->id;
        // A container whose task failed before its process ran (its command cannot be run, its
        // image cannot be had) cannot be started: the start answers why.
        if (task->desired_state <= core::DesiredState::Complete && ended_before_running(*task)) {
          throw start_failure(*task);
        }
        if (core::is_terminal(task->status.state) ||
            task->desired_state == core::DesiredState::Shutdown ||
            task->desired_state == core::DesiredState::Remove) {
          throw BackendError::conflict(fmt::format(
              "container {} has already run and cannot be started again: a Vorn task is "
              "one-shot, so create a new container instead (vorn run)",
              display_name(*task)));
        }
        if (task->desired_state != core::DesiredState::Ready) {
          return Decision<api::StateChange>{{}, api::StateChange::Unchanged};
        }
        // A start that cannot have its host ports is refused, not answered as done while the
        // container waits for a node that has them.
        const std::vector<core::PortConfig>* ports = nullptr;
        if (service && service->spec.endpoint) {
          ports = &service->spec.endpoint->ports;
        } else if (task->endpoint) {
          ports = &task->endpoint->ports;
        }
        if (ports) port_holders::check_container_start(view, *task, *ports);
        Decision<api::StateChange> decision{{}, api::StateChange::Changed};
        const auto now = Timestamp::now();
        if (service) {
          const auto& labels = service->spec.annotations.labels;
          const auto it = labels.find(std::string(kAutostartLabel));
          if (it == labels.end() || it->second != "true") {
            core::Service copy = *service;
            copy.spec.annotations.labels[std::string(kAutostartLabel)] = "true";
            copy.meta.updated_at = now;
            decision.actions.push_back(
                core::StoreAction::update(core::StoreObject{std::move(copy)}));
          }
        }
        core::Task copy = *task;
        copy.desired_state = core::DesiredState::Running;
        copy.meta.updated_at = now;
        decision.actions.push_back(core::StoreAction::update(core::StoreObject{std::move(copy)}));
        VORN_INFO(kTarget)
            .in(span)
            .field("task_id", task->id.str())
            .field("service_id", service_id_text(*task))
            .field("from", std::string(core::to_string(task->desired_state)))
            .field("to", "running")
            .message("starting container");
        return decision;
      };
  const api::StateChange change =
      co_await propose_from_view<api::StateChange>("start the container", decide);
  if (change != api::StateChange::Changed || !started) co_return change;
  const core::Id task_id = *started;
  const std::function<Decision<bool>(const cluster::StoreView&)> mark =
      [&task_id](const cluster::StoreView& view) {
        Decision<bool> decision{{}, true};
        if (auto action = current_version_action(view, task_id)) {
          decision.actions.push_back(std::move(*action));
        }
        return decision;
      };
  try {
    co_await propose_from_view<bool>("mark the container's task current", mark);
  } catch (const BackendError& e) {
    VORN_WARN(kTarget)
        .in(span)
        .field("task_id", task_id.str())
        .field("error", e.message())
        .message("the started container's task stays one service version behind");
  }
  // The answer tells what the start did: it comes once the container runs, or with the reason
  // its start failed; a start still under way after kStartWait is answered as done and goes on.
  std::optional<cluster::StoreWatcher> watcher;
  try {
    watcher.emplace(store().watch());
  } catch (const BackendError&) {
    co_return change;
  }
  // The store is taken afresh for every lookup: holding it would keep its feed open after a
  // role change.
  bool removed = false;
  const std::function<asio::awaitable<std::optional<core::Task>>()> follow_start =
      [&]() -> asio::awaitable<std::optional<core::Task>> {
    Deadline deadline(clock_);
    deadline.arm_at(clock_->now() + kStartWait);
    for (;;) {
      std::optional<core::Task> task;
      try {
        task = task_copy(store(), task_id);
      } catch (const BackendError&) {
        co_return std::nullopt;
      }
      // Removed meanwhile by another request: nothing more to tell.
      removed = !task;
      if (!task || start_progress(*task) != StartProgress::Pending) co_return task;
      if (co_await next_change(*watcher, &deadline) != Woke::Changed) co_return std::nullopt;
    }
  };
  const std::optional<core::Task> outcome =
      co_await on_strand<std::optional<core::Task>>(follow_start);
  if (outcome && start_progress(*outcome) == StartProgress::Failed) {
    VORN_WARN(kTarget)
        .in(span)
        .field("task_id", task_id.str())
        .field("state", std::string(core::to_string(outcome->status.state)))
        .field("error", outcome->status.err.value_or(""))
        .message("the container's start failed");
    throw start_failure(*outcome);
  }
  if (!removed && (!outcome || start_progress(*outcome) == StartProgress::HeldUp)) {
    VORN_INFO(kTarget)
        .in(span)
        .field("task_id", task_id.str())
        .field("error", outcome ? outcome->status.err.value_or("") : std::string())
        .field("timeout_s", static_cast<std::int64_t>(kStartWait.count()))
        .message("the container is not running yet; its start goes on");
  }
  co_return change;
}

// ---- remove ----

Backend::Op<void> DaemonBackend::remove_container(std::string_view container, bool force,
                                                  bool remove_volumes) const {
  const std::string reference(container);
  const logging::Span span(
      "remove_container",
      {{"container", reference}, {"force", force}, {"remove_volumes", remove_volumes}});
  // What the container names, for the removal of its anonymous volumes after it has gone.
  std::vector<core::Mount> mounts;
  bool ran_here = false;
  // How long the removal waits for the container to go: a forced removal ends its process by
  // KILL at once; the removal of a container in its stop's grace lets that stop finish first.
  std::chrono::nanoseconds wait = kRemoveWait;
  const std::function<Decision<std::string>(const cluster::StoreView&)> decide =
      [&reference, force, &mounts, &ran_here, &wait, this](const cluster::StoreView& view) {
        auto [task, service] = names::resolve(view, reference);
        if (is_live(*task) && !force) {
          throw BackendError::conflict(
              fmt::format("You cannot remove a running container {}. Stop the container before "
                          "attempting removal or force remove",
                          task->id.str()));
        }
        mounts = task->spec.container.mounts;
        // One not placed yet has its volumes where its create made them: this node, as a rule.
        ran_here = !task->node_id || task->node_id->str() == cluster()->node_id;
        wait = kRemoveWait;
        if (!force && is_stopping(*task)) wait += stop_grace(*task);
        return Decision<std::string>{removal_actions(*task, service.get(), force), task->id.str()};
      };
  const std::string removed =
      co_await propose_from_view<std::string>("remove the container", decide);
  const core::Id task_id = core::Id::checked(removed);
  node_->execs->forget_container(task_id);

  // No removal answers while the container's process may still run.
  const TaskEnd end = co_await await_end(task_id, wait, TaskEnd::Gone);
  if (end == TaskEnd::Running) {
    throw BackendError::internal(fmt::format(
        "cannot remove container {} yet: its process has not ended {} s after its removal was "
        "asked (its node may be unreachable); the container goes once its node has stopped it",
        reference, std::chrono::duration_cast<std::chrono::seconds>(wait).count()));
  }
  if (end == TaskEnd::Ended) {
    VORN_WARN(kTarget)
        .in(span)
        .field("task_id", removed)
        .field("timeout_s", std::chrono::duration_cast<std::chrono::seconds>(wait).count())
        .message(
            "the container has ended and is still being removed; its resources are released "
            "asynchronously");
  }
  if (!remove_volumes) co_return;
  if (!ran_here) {
    VORN_WARN(kTarget)
        .in(span)
        .field("task_id", removed)
        .message("the container ran on another node: its anonymous volumes stay there");
    co_return;
  }
  co_await remove_anonymous_volumes(mounts);
}

// ---- wait ----

namespace {

// A container created and never asked to start: it is not running, and has nothing to end.
bool never_started(const core::Task& task) {
  return task.desired_state == core::DesiredState::Ready && !core::is_terminal(task.status.state);
}

bool finished(const std::optional<core::Task>& task, api::WaitCondition condition) {
  if (!task) return true;
  if (condition == api::WaitCondition::Removed) return false;
  if (condition == api::WaitCondition::NotRunning && never_started(*task)) return true;
  return core::is_terminal(task->status.state);
}

// The answer of a wait that `finished` ended: a container that never started exited with
// nothing, as an engine answers for it.
api::WaitResult finished_result(const core::Task& task) {
  if (never_started(task)) return api::WaitResult{0, std::nullopt};
  return wait_result(task);
}

// Whether a store event is about the task `id`: its creation, an update of it or its removal.
bool about_task(const core::StoreEvent& event, const core::Id& id) {
  const auto is_it = [&id](const core::StoreObject& object) {
    const auto* task = std::get_if<core::Task>(&object.value);
    return task != nullptr && task->id == id;
  };
  if (const auto* created = std::get_if<core::CreatedEvent>(&event.value)) {
    return is_it(created->object);
  }
  if (const auto* updated = std::get_if<core::UpdatedEvent>(&event.value)) {
    return is_it(updated->object);
  }
  if (const auto* removed = std::get_if<core::RemovedEvent>(&event.value)) {
    return removed->kind == core::ObjectKind::Task && removed->id == id;
  }
  return false;
}

// What the change feed held for a waiter: nothing about its task, a reason to look the task up
// again (a change of it, or events missed), or the feed's end.
enum class Seen { Nothing, Look, Closed };

// The most feed items taken before the task is looked up: a lag report and every event still
// kept after it fit in one batch.
constexpr std::size_t kFeedBatch = 2 * cluster::kEventFeedCapacity;

// Waits for the feed's next item, then takes what is already there behind it without waiting.
// Events about other objects cost nothing but their id check; whatever came in the batch, the
// task is looked up at most once for it. The task's last state written in the batch goes into
// `written`: when the task is deleted right after it ended (an auto-removed container), the
// lookup no longer finds it and only the event still tells how it ended.
asio::awaitable<Seen> next_about(cluster::StoreWatcher& watcher, const core::Id& id,
                                 std::optional<core::Task>& written) {
  auto item = co_await watcher.recv();
  Seen seen = Seen::Nothing;
  for (std::size_t taken = 1;; ++taken) {
    if (!item) {
      // A change taken before the end is looked at first; the feed stays closed for the next
      // receive.
      if (item.error().is_closed()) co_return seen == Seen::Look ? Seen::Look : Seen::Closed;
      // Missed events (or a replaced store) may have changed the task.
      seen = Seen::Look;
    } else if (about_task(**item, id)) {
      seen = Seen::Look;
      if (const core::Task* task = containers::written_task(**item)) written = *task;
    }
    if (taken == kFeedBatch) break;
    auto next = watcher.try_recv();
    if (!next) break;
    item = std::move(*next);
  }
  co_return seen;
}

std::string_view condition_name(api::WaitCondition condition) {
  switch (condition) {
    case api::WaitCondition::NotRunning:
      return "NotRunning";
    case api::WaitCondition::NextExit:
      return "NextExit";
    case api::WaitCondition::Removed:
      return "Removed";
  }
  return "NotRunning";
}

}  // namespace

Backend::Op<api::WaitResult> DaemonBackend::wait_container(std::string_view container,
                                                           api::WaitCondition condition) const {
  const std::string reference(container);
  const logging::Span span(
      "wait_container",
      {{"container", reference}, {"condition", logging::display(condition_name(condition))}});
  const auto cluster_now = cluster();
  if (!cluster_now->manager) {
    // Worker: the node's own task database, read every 500 ms.
    const core::Task found = co_await local_task(reference);
    std::optional<core::Task> last_seen;
    for (;;) {
      std::optional<node::TaskRecord> record;
      try {
        record = co_await task_db_->record(found.id);
      } catch (const node::TaskRecordsError& e) {
        throw BackendError::internal(fmt::format("cannot read the local task db: {}", e.message()));
      }
      if (!record) co_return vanished_result(last_seen);
      record->task.status = std::move(record->status);
      if (finished(record->task, condition)) co_return finished_result(record->task);
      last_seen = std::move(record->task);
      co_await clock_->sleep(kWorkerPoll);
    }
  }
  core::Id task_id;
  {
    const cluster::StoreView view = cluster_now->manager->store.view();
    task_id = names::resolve_task(view, reference)->id;
  }
  if (wait_seams_.before_watch) wait_seams_.before_watch();
  // The store is taken once more for the watch: a store that cannot be had is the caller's
  // error, not a removed container.
  cluster::StoreWatcher watcher = store().watch();
  const std::function<asio::awaitable<api::WaitResult>()> watch_task =
      [&]() -> asio::awaitable<api::WaitResult> {
    std::optional<core::Task> last_seen;
    for (;;) {
      // Taken afresh for every lookup, so that a role change closes the feed.
      std::optional<core::Task> task;
      std::optional<BackendError> lost;
      try {
        task = task_copy(store(), task_id);
      } catch (const BackendError& e) {
        lost = e;
      }
      if (!lost && wait_seams_.after_lookup) co_await wait_seams_.after_lookup();
      // The runtime changed under the wait: its feed is closing, so the last task seen answers.
      if (lost && last_seen) co_return wait_result(*last_seen);
      if (lost) throw *lost;
      if (!task) co_return vanished_result(last_seen);
      if (finished(task, condition)) co_return finished_result(*task);
      last_seen = std::move(task);
      // Only a change of this task or a gap in the feed can change the answer; every other
      // event is passed over without a view.
      Seen seen = Seen::Nothing;
      std::optional<core::Task> written;
      while (seen == Seen::Nothing) seen = co_await next_about(watcher, task_id, written);
      if (written) last_seen = std::move(written);
      if (seen == Seen::Closed) co_return wait_result(*last_seen);
    }
  };
  co_return co_await on_strand<api::WaitResult>(watch_task);
}

}  // namespace vorn::backend
