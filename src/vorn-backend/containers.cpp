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

#include "vorn-backend/container_backend.hpp"
#include "vorn-backend/names.hpp"
#include "vorn-backend/networks.hpp"
#include "vorn-backend/port_holders.hpp"
#include "vorn-backend/volume_backend.hpp"
#include "vorn-base/async/select.hpp"
#include "vorn-base/async/spawn_on.hpp"
#include "vorn-base/text/text.hpp"
#include "vorn-core/signals.hpp"
#include "vorn-node/process.hpp"
#include "vorn-node/storage.hpp"

namespace vorn::backend {

namespace asio = boost::asio;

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
asio::awaitable<std::optional<NameHolder>> wait_name_holder(const BackendAccess& backend,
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

// Refuses `name` with its holder while the service `holder_id` holds it (waited for as
// wait_name_holder waits); nothing once the service went away.
asio::awaitable<void> refuse_held_name(const BackendAccess& access, const std::string& name,
                                       const core::Id& holder_id) {
  const std::function<asio::awaitable<std::optional<NameHolder>>()> wait = [&] {
    return wait_name_holder(access, holder_id);
  };
  if (auto holder = co_await on_strand(wait)) throw name_in_use(name, *holder);
}

// Proposes the container's service with its name claimed where the create commits. Of two
// creates of one name that both found it free in their views, the one that commits second is
// refused naming the container that holds the name; a generated name is drawn again instead,
// and a holder that went away meanwhile left the name free for another attempt. The name the
// service was created with.
asio::awaitable<std::string> propose_named_service(const BackendAccess& backend,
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
    co_await refuse_held_name(backend, name, committed.error().holder);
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

ContainerBackend::ContainerBackend(const BackendAccess& access, const VolumeBackend& volumes,
                                   WaitSeams wait_seams)
    : access_(access), volumes_(volumes), wait_seams_(std::move(wait_seams)) {}

// ---- create ----

namespace {

// The image a create names; 400 for a reference that does not parse, which could never be pulled
// or run.
image::ImageReference parse_create_reference(const std::string& image) {
  try {
    return image::ImageReference::parse(image);
  } catch (const image::ImageError& e) {
    throw BackendError::invalid(fmt::format("invalid Image {}: {}", vorn::quoted(image), e.what()));
  }
}

// The name a new container is to go by (one generated when the create asked for none), and the
// service holding it now, read in one view.
struct ChosenName {
  std::string name;
  std::optional<core::Id> holder;
};

ChosenName choose_name(const BackendAccess& access, const std::optional<std::string>& asked) {
  const cluster::ClusterStore store_now = access.store();
  const cluster::StoreView view = store_now.view();
  if (!asked) return ChosenName{names::generate_container_name(view), std::nullopt};
  ChosenName chosen{*asked, std::nullopt};
  if (auto holder = view.service_by_name(chosen.name)) chosen.holder = holder->id;
  return chosen;
}

// The first task the orchestrator made for the service `service_id`, as the store holds it now.
std::optional<core::Id> first_task_of(const BackendAccess& access, const core::Id& service_id) {
  const cluster::ClusterStore store_now = access.store();
  const cluster::StoreView view = store_now.view();
  for (const auto& task : view.tasks()) {
    if (task->service_id == service_id) return task->id;
  }
  return std::nullopt;
}

// Waits at most kCreateWait, on the changes `watcher` sees, for the first task of the service
// `service_id`; none once the wait is over or the feed closed.
asio::awaitable<std::optional<core::Id>> wait_for_first_task(const BackendAccess& access,
                                                             cluster::StoreWatcher& watcher,
                                                             const core::Id& service_id) {
  const std::function<asio::awaitable<std::optional<core::Id>>()> wait_for_task =
      [&]() -> asio::awaitable<std::optional<core::Id>> {
    Deadline deadline(access.clock());
    deadline.arm_at(access.clock()->now() + kCreateWait);
    for (;;) {
      if (auto id = first_task_of(access, service_id)) co_return id;
      if (co_await next_change(watcher, &deadline) != Woke::Changed) co_return std::nullopt;
    }
  };
  co_return co_await on_strand<std::optional<core::Id>>(wait_for_task);
}

}  // namespace

// A stored image of another platform than the one asked for is not the image to run: the
// answer is "no such image", so a client pulls for that platform and the pull decides.
asio::awaitable<void> ContainerBackend::check_stored_platform(
    const image::ImageReference& reference, const core::Platform& platform) const {
  const std::optional<image::PulledImage> stored =
      co_await access_.node().images->resolve(reference);
  if (!stored) co_return;
  std::optional<std::string> refused;
  try {
    access_.node().executor->platform_policy(platform).validate(stored->platform,
                                                                reference.canonical());
  } catch (const image::ImageError& e) {
    refused = e.what();
  }
  if (!refused) co_return;
  throw BackendError::not_found(fmt::format("No such image: {} for platform {}/{} ({})",
                                            reference.canonical(), platform.os, platform.arch,
                                            *refused));
}

ContainerBackend::Op<std::string> ContainerBackend::propose_container_service(
    core::Service service, bool generated_name, const std::vector<std::string>& volumes) const {
  std::string name;
  std::exception_ptr refused;
  // Only a refusal says the service was not stored; after another failure it may have been.
  bool not_stored = false;
  try {
    name = co_await propose_named_service(access_, std::move(service), generated_name);
  } catch (const BackendError& e) {
    refused = std::current_exception();
    not_stored = e.kind() == BackendError::Kind::Conflict ||
                 e.kind() == BackendError::Kind::Invalid ||
                 e.kind() == BackendError::Kind::NotASwarmManager;
  } catch (...) {
    refused = std::current_exception();
  }
  if (refused) {
    if (not_stored) co_await volumes_.remove_made_volumes(volumes);
    std::rethrow_exception(refused);
  }
  co_return name;
}

ContainerBackend::Op<void> ContainerBackend::roll_back_container(
    const core::Id& service_id, const std::vector<std::string>& volumes,
    const logging::Span& span) const {
  bool rolled_back = true;
  try {
    auto rollback = actions_of(core::StoreAction::remove(core::ObjectKind::Service, service_id));
    co_await access_.propose_via_leader(std::move(rollback), "roll the container's service back");
  } catch (const BackendError& e) {
    rolled_back = false;
    VORN_ERROR(kTarget)
        .in(span)
        .field("service_id", service_id.str())
        .field("error", e.message())
        .message("rolling the service back failed");
  }
  // The volumes stay with a service the rollback could not remove: it may still run.
  if (rolled_back) co_await volumes_.remove_made_volumes(volumes);
}

ContainerBackend::Op<api::CreatedWithWarnings> ContainerBackend::create_container(
    api::CreateContainerOptions options) const {
  const logging::Span span("create_container",
                           {{"image", options.image},
                            {"name", logging::display(text_or_none(options.name, vorn::quoted))}});
  const image::ImageReference reference = parse_create_reference(options.image);
  // A limit this node cannot enforce is refused, never taken and left unenforced.
  if (!access_.node().racct_enabled && has_limits(options))
    throw BackendError::invalid(std::string(kLimitsNotEnforceable));
  if (options.platform) co_await check_stored_platform(reference, *options.platform);
  const ChosenName chosen = choose_name(access_, options.name);
  if (chosen.holder) co_await refuse_held_name(access_, chosen.name, *chosen.holder);
  core::ServiceSpec spec = service_spec(chosen.name, options);
  // A container runs on the node whose engine made it: every run, its restarts included. Its
  // volumes are made there before the spec is stored (its anonymous ones named), so that the
  // volume list shows them before the first start.
  if (const std::string& here = access_.cluster()->node_id; core::is_valid_id(here)) {
    spec.task.placement.constraints.push_back("node.id==" + here);
  }
  const std::vector<std::string> volumes =
      co_await volumes_.make_container_volumes(spec.task.container);
  core::Service service = container_service(std::move(spec));
  const core::Id service_id = service.id;
  cluster::StoreWatcher watcher = access_.store().watch();
  const std::string name =
      co_await propose_container_service(std::move(service), !options.name, volumes);
  VORN_INFO(kTarget)
      .in(span)
      .field("service_id", service_id.str())
      .field("name", name)
      .message("container service created");

  const std::optional<core::Id> found = co_await wait_for_first_task(access_, watcher, service_id);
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
  co_await roll_back_container(service_id, volumes, span);
  throw BackendError::internal(fmt::format(
      "the orchestrator did not create a task for container {} within {}s; the container was not "
      "created",
      name, kCreateWait.count()));
}

// ---- start ----

namespace {

// Refuses the start of a container that cannot run (again): one whose task failed before its
// process ran (its command cannot be run, its image cannot be had) answers why; one that has
// already run is one-shot.
void check_startable(const core::Task& task) {
  if (task.desired_state <= core::DesiredState::Complete && ended_before_running(task)) {
    throw start_failure(task);
  }
  if (core::is_terminal(task.status.state) || task.desired_state == core::DesiredState::Shutdown ||
      task.desired_state == core::DesiredState::Remove) {
    throw BackendError::conflict(
        fmt::format("container {} has already run and cannot be started again: a Vorn task is "
                    "one-shot, so create a new container instead (vorn run)",
                    display_name(task)));
  }
}

// The host ports a start asks for: the service's, else the task's own; none without either.
const std::vector<core::PortConfig>* start_ports(const core::Task& task,
                                                 const core::Service* service) {
  if (service && service->spec.endpoint) return &service->spec.endpoint->ports;
  if (task.endpoint) return &task.endpoint->ports;
  return nullptr;
}

// What a start changes: the service's autostart label set (unless it is already), and the
// task's desired state raised to running.
std::vector<core::StoreAction> start_actions(const core::Task& task, const core::Service* service,
                                             Timestamp now) {
  std::vector<core::StoreAction> actions;
  if (service) {
    const auto& labels = service->spec.annotations.labels;
    const auto it = labels.find(std::string(kAutostartLabel));
    if (it == labels.end() || it->second != "true") {
      core::Service copy = *service;
      copy.spec.annotations.labels[std::string(kAutostartLabel)] = "true";
      copy.meta.updated_at = now;
      actions.push_back(core::StoreAction::update(core::StoreObject{std::move(copy)}));
    }
  }
  core::Task copy = task;
  copy.desired_state = core::DesiredState::Running;
  copy.meta.updated_at = now;
  actions.push_back(core::StoreAction::update(core::StoreObject{std::move(copy)}));
  return actions;
}

// The start of `reference` as `view` shows it: nothing to change for a container asked to start
// already, else the start's actions. `started` is the container's task.
Decision<api::StateChange> decide_start(const cluster::StoreView& view,
                                        const std::string& reference, Timestamp now,
                                        const logging::Span& span,
                                        std::optional<core::Id>& started) {
  auto [task, service] = names::resolve(view, reference);
  started = task->id;
  check_startable(*task);
  if (task->desired_state != core::DesiredState::Ready) {
    return Decision<api::StateChange>{{}, api::StateChange::Unchanged};
  }
  // A start that cannot have its host ports is refused, not answered as done while the
  // container waits for a node that has them.
  if (const auto* ports = start_ports(*task, service.get())) {
    port_holders::check_container_start(view, *task, *ports);
  }
  Decision<api::StateChange> decision{start_actions(*task, service.get(), now),
                                      api::StateChange::Changed};
  VORN_INFO(kTarget)
      .in(span)
      .field("task_id", task->id.str())
      .field("service_id", service_id_text(*task))
      .field("from", std::string(core::to_string(task->desired_state)))
      .field("to", "running")
      .message("starting container");
  return decision;
}

// Marks the started task current with its service's version; when that cannot be stored, the
// task stays one version behind, with a WARN.
asio::awaitable<void> mark_task_current(const BackendAccess& access, const core::Id& task_id,
                                        const logging::Span& span) {
  const std::function<Decision<bool>(const cluster::StoreView&)> mark =
      [&task_id](const cluster::StoreView& view) {
        Decision<bool> decision{{}, true};
        if (auto action = current_version_action(view, task_id)) {
          decision.actions.push_back(std::move(*action));
        }
        return decision;
      };
  try {
    co_await access.propose_from_view<bool>("mark the container's task current", mark);
  } catch (const BackendError& e) {
    VORN_WARN(kTarget)
        .in(span)
        .field("task_id", task_id.str())
        .field("error", e.message())
        .message("the started container's task stays one service version behind");
  }
}

// Follows a start for at most kStartWait: it ends once the container runs, or throws the reason
// its start failed; a start still under way then is logged and goes on. Nothing is followed while
// the store cannot be had.
asio::awaitable<void> follow_start(const BackendAccess& access, const core::Id& task_id,
                                   const logging::Span& span) {
  std::optional<cluster::StoreWatcher> watcher;
  try {
    watcher.emplace(access.store().watch());
  } catch (const BackendError&) {
    co_return;
  }
  // The store is taken afresh for every lookup: holding it would keep its feed open after a
  // role change.
  bool removed = false;
  const std::function<asio::awaitable<std::optional<core::Task>>()> look =
      [&]() -> asio::awaitable<std::optional<core::Task>> {
    Deadline deadline(access.clock());
    deadline.arm_at(access.clock()->now() + kStartWait);
    for (;;) {
      std::optional<core::Task> task;
      try {
        task = task_copy(access.store(), task_id);
      } catch (const BackendError&) {
        co_return std::nullopt;
      }
      // Removed meanwhile by another request: nothing more to tell.
      removed = !task;
      if (!task || start_progress(*task) != StartProgress::Pending) co_return task;
      if (co_await next_change(*watcher, &deadline) != Woke::Changed) co_return std::nullopt;
    }
  };
  const std::optional<core::Task> outcome = co_await on_strand<std::optional<core::Task>>(look);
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
}

}  // namespace

ContainerBackend::Op<api::StateChange> ContainerBackend::start_container(
    std::string_view container) const {
  const std::string reference(container);
  const logging::Span span("start_container", {{"container", reference}});
  std::optional<core::Id> started;
  const std::function<Decision<api::StateChange>(const cluster::StoreView&)> decide =
      [this, &reference, &span, &started](const cluster::StoreView& view) {
        return decide_start(view, reference, access_.wall_timestamp(), span, started);
      };
  const api::StateChange change =
      co_await access_.propose_from_view<api::StateChange>("start the container", decide);
  if (change != api::StateChange::Changed || !started) co_return change;
  const core::Id task_id = *started;
  co_await mark_task_current(access_, task_id, span);
  // The answer tells what the start did: it comes once the container runs, or with the reason
  // its start failed; a start still under way after kStartWait is answered as done and goes on.
  co_await follow_start(access_, task_id, span);
  co_return change;
}

// ---- remove ----

ContainerBackend::Op<void> ContainerBackend::remove_container(std::string_view container,
                                                              bool force,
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
        ran_here = !task->node_id || task->node_id->str() == access_.cluster()->node_id;
        wait = kRemoveWait;
        if (!force && is_stopping(*task)) wait += stop_grace(*task);
        return Decision<std::string>{removal_actions(*task, service.get(), force), task->id.str()};
      };
  const std::string removed =
      co_await access_.propose_from_view<std::string>("remove the container", decide);
  const core::Id task_id = core::Id::checked(removed);
  access_.node().execs->forget_container(task_id);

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
  co_await volumes_.remove_anonymous_volumes(mounts);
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

ContainerBackend::Op<api::WaitResult> ContainerBackend::wait_container(
    std::string_view container, api::WaitCondition condition) const {
  const std::string reference(container);
  const logging::Span span(
      "wait_container",
      {{"container", reference}, {"condition", logging::display(condition_name(condition))}});
  const auto cluster_now = access_.cluster();
  if (!cluster_now->manager) {
    // Worker: the node's own task database, read every 500 ms.
    const core::Task found = co_await access_.local_task(reference);
    std::optional<core::Task> last_seen;
    for (;;) {
      std::optional<node::TaskRecord> record;
      try {
        record = co_await access_.task_db()->record(found.id);
      } catch (const node::TaskRecordsError& e) {
        throw BackendError::internal(fmt::format("cannot read the local task db: {}", e.message()));
      }
      if (!record) co_return vanished_result(last_seen);
      record->task.status = std::move(record->status);
      if (finished(record->task, condition)) co_return finished_result(record->task);
      last_seen = std::move(record->task);
      co_await access_.clock()->sleep(kWorkerPoll);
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
  cluster::StoreWatcher watcher = access_.store().watch();
  const std::function<asio::awaitable<api::WaitResult>()> watch_task =
      [&]() -> asio::awaitable<api::WaitResult> {
    std::optional<core::Task> last_seen;
    for (;;) {
      // Taken afresh for every lookup, so that a role change closes the feed.
      std::optional<core::Task> task;
      std::optional<BackendError> lost;
      try {
        task = task_copy(access_.store(), task_id);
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
