// The container verbs over one-task services: create, start, stop, kill, remove, list, inspect
// and wait.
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

namespace containers {

// A stop's grace period when neither the request nor the container names one.
constexpr std::chrono::seconds kDefaultStopGrace{10};
// How often a stop made on this node looks whether the container has ended.
constexpr std::chrono::milliseconds kStopPoll{100};

bool is_live(const core::Task& task) {
  return (task.desired_state == core::DesiredState::Running ||
          task.desired_state == core::DesiredState::Complete) &&
         !core::is_terminal(task.status.state);
}

std::string display_name(const core::Task& task) { return names::container_name(task); }

namespace {

// A task that has ended without its process ever having run.
bool ended_before_running(const core::Task& task) {
  const auto& status = task.status;
  if (!core::is_terminal(status.state) || status.state == core::TaskState::Complete) return false;
  return !status.container || (!status.container->exit_code && !status.container->started_at);
}

}  // namespace

StartProgress start_progress(const core::Task& task) {
  if (task.desired_state != core::DesiredState::Running &&
      task.desired_state != core::DesiredState::Complete) {
    return StartProgress::Started;
  }
  if (ended_before_running(task)) return StartProgress::Failed;
  if (task.status.state == core::TaskState::Running || core::is_terminal(task.status.state)) {
    return StartProgress::Started;
  }
  if (task.status.err && !task.status.err->empty()) return StartProgress::HeldUp;
  return StartProgress::Pending;
}

std::optional<std::int64_t> exit_code_of(const core::Task& task) {
  const auto& status = task.status;
  if (status.container && status.container->exit_code) return status.container->exit_code;
  // A task that failed before its process ran has no exit of its own; 0 would read as success.
  if ((status.state == core::TaskState::Failed || status.state == core::TaskState::Rejected) &&
      ended_before_running(task)) {
    return kNeverRanExitCode;
  }
  return std::nullopt;
}

api::BackendError start_failure(const core::Task& task) {
  const std::string reason = task.status.err && !task.status.err->empty()
                                 ? *task.status.err
                                 : fmt::format("its task ended {} before its process ran",
                                               core::to_string(task.status.state));
  return api::BackendError::internal(
      fmt::format("cannot start container {}: {}", display_name(task), reason));
}

namespace {

std::string service_id_text(const core::Task& task) {
  return text_or_none(task.service_id, [](const core::Id& id) { return id.str(); });
}

}  // namespace

core::StoreAction shutdown_action(const core::Task& task, std::string_view reason) {
  core::Task copy = task;
  copy.desired_state = core::DesiredState::Shutdown;
  copy.meta.updated_at = Timestamp::now();
  VORN_INFO(kTarget)
      .field("task_id", task.id.str())
      .field("service_id", service_id_text(task))
      .field("from", std::string(core::to_string(task.desired_state)))
      .field("to", "shutdown")
      .message("{}", reason);
  return core::StoreAction::update(core::StoreObject{std::move(copy)});
}

std::vector<core::StoreAction> removal_actions(const core::Task& task, const core::Service* service,
                                               bool force) {
  std::vector<core::StoreAction> actions;
  if (task.desired_state < core::DesiredState::Remove) {
    core::Task copy = task;
    copy.desired_state = core::DesiredState::Remove;
    copy.meta.updated_at = Timestamp::now();
    VORN_INFO(kTarget)
        .field("task_id", task.id.str())
        .field("service_id", service_id_text(task))
        .field("from", std::string(core::to_string(task.desired_state)))
        .field("to", "remove")
        .field("force", force)
        .message("removing container");
    actions.push_back(core::StoreAction::update(core::StoreObject{std::move(copy)}));
  }
  // A standalone container goes with its one-task service; the container of another service's
  // task is that task alone, and the service keeps its other tasks.
  if (service != nullptr && names::is_container_service(*service)) {
    actions.push_back(core::StoreAction::remove(core::ObjectKind::Service, service->id));
  }
  return actions;
}

std::optional<core::StoreAction> current_version_action(const cluster::StoreView& view,
                                                        const core::Id& task_id) {
  const auto task = view.task(task_id);
  if (!task || !task->service_id) return std::nullopt;
  const auto service = view.service(*task->service_id);
  if (!service || task->spec_version == service->spec_version ||
      !(task->spec == service->spec.task)) {
    return std::nullopt;
  }
  core::Task copy = *task;
  copy.spec_version = service->spec_version;
  copy.meta.updated_at = Timestamp::now();
  return core::StoreAction::update(core::StoreObject{std::move(copy)});
}

const core::Task* written_task(const core::StoreEvent& event) {
  const core::StoreObject* object = nullptr;
  if (const auto* created = std::get_if<core::CreatedEvent>(&event.value)) {
    object = &created->object;
  } else if (const auto* updated = std::get_if<core::UpdatedEvent>(&event.value)) {
    object = &updated->object;
  }
  return object == nullptr ? nullptr : std::get_if<core::Task>(&object->value);
}

core::ServiceSpec service_spec(const std::string& name,
                               const api::CreateContainerOptions& options) {
  core::ServiceSpec spec;
  spec.annotations.name = name;
  spec.annotations.labels.emplace(std::string(kAutostartLabel), "false");
  if (options.auto_remove) spec.annotations.labels.emplace(std::string(kAutoRemoveLabel), "true");
  spec.mode = core::ServiceMode::replicated(1);
  core::EndpointSpec endpoint;
  endpoint.ports = options.port_configs();
  spec.endpoint = std::move(endpoint);
  const bool memory = options.memory && *options.memory > 0;
  const bool cpus = options.nano_cpus && *options.nano_cpus > 0;
  if (memory || cpus) {
    core::Resources limits;
    limits.memory_bytes = memory ? *options.memory : 0;
    limits.nano_cpus = cpus ? *options.nano_cpus : 0;
    spec.task.resources.limits = limits;
  }
  spec.task.restart = options.restart_policy;
  core::ContainerSpec& c = spec.task.container;
  c.image = options.image;
  c.command = options.entrypoint;
  c.args = options.cmd;
  c.env = options.env;
  c.dir = options.working_dir;
  c.user = options.user;
  c.hostname = options.hostname;
  c.labels = options.labels;
  c.mounts = options.mounts();
  c.healthcheck = options.healthcheck;
  if (options.platform) c.platform = options.platform;
  c.read_only = options.read_only;
  c.dns_config = options.dns;
  c.hosts = options.hosts;
  c.stop_signal = options.stop_signal;
  c.stop_grace_period = options.stop_timeout;
  return spec;
}

core::Service container_service(core::ServiceSpec spec) {
  core::Service service;
  service.id = core::Id::generate();
  service.meta = core::Meta::create();
  if (spec.endpoint) {
    core::Endpoint endpoint;
    endpoint.spec = *spec.endpoint;
    for (const auto& port : spec.endpoint->ports) {
      if (port.publish_mode == core::PublishMode::Host && port.published_port != 0) {
        endpoint.ports.push_back(port);
      }
    }
    service.endpoint = std::move(endpoint);
  }
  service.spec = std::move(spec);
  return service;
}

std::vector<std::string> create_warnings(const api::CreateContainerOptions& options) {
  std::vector<std::string> out;
  const auto ports = options.port_configs();
  if (std::any_of(ports.begin(), ports.end(),
                  [](const core::PortConfig& p) { return p.published_port == 0; })) {
    out.emplace_back(
        "a published port with no host port is not allocated: publish an explicit host port (-p "
        "8080:80)");
  }
  return out;
}

api::WaitResult wait_result(const core::Task& task) {
  api::WaitResult result;
  const auto& status = task.status;
  if (status.container && status.container->exit_code) {
    // The exit code is the answer: clients read an Error as a failed wait (docker run then
    // exits 125 and vorn run 1 instead of the container's code), so the task's own failure text
    // ("container exited with code 3") stays out of it.
    result.status_code = *status.container->exit_code;
  } else if (const auto never_ran = exit_code_of(task)) {
    // Failed before its process ran: the code inspect shows, with the reason beside it.
    result.status_code = *never_ran;
    result.error = status.err;
  } else {
    result.status_code = status.state == core::TaskState::Complete ? 0 : 255;
    result.error = status.err;
  }
  VORN_INFO(kTarget)
      .field("task_id", task.id.str())
      .field("state", std::string(core::to_string(status.state)))
      .field("status_code", result.status_code)
      .message("wait finished");
  return result;
}

api::WaitResult vanished_result(const std::optional<core::Task>& last_seen) {
  // A task that had finished before it went answers as it finished; one that went while it
  // could still run never reported an exit, and 0 would read as a success.
  if (last_seen && core::is_terminal(last_seen->status.state)) return wait_result(*last_seen);
  return api::WaitResult{255, std::string(kRemovedBeforeWait)};
}

api::ContainerRuntimeState runtime_state(const core::Task& task,
                                         std::optional<api::ContainerHealth> health) {
  api::ContainerRuntimeState state;
  const auto& status = task.status;
  state.state = status.state;
  if (status.container) state.pid = status.container->pid;
  state.exit_code = exit_code_of(task);
  state.error = status.err;
  state.health = std::move(health);
  const auto code = core::code(status.state);
  if (status.container && status.container->started_at) {
    state.started_at = to_api_time(*status.container->started_at);
  } else if (code >= core::code(core::TaskState::Starting)) {
    state.started_at = code <= core::code(core::TaskState::Running)
                           ? to_api_time(status.timestamp)
                           : to_api_time(task.meta.created_at);
  }
  if (core::is_terminal(status.state)) state.finished_at = to_api_time(status.timestamp);
  return state;
}

std::optional<core::Platform> resolved_platform(const core::Task& task,
                                                const ImageFactsMap& images) {
  const auto& spec = task.spec.container;
  if (spec.platform) return spec.platform;
  const auto it = images.find(spec.image);
  if (it == images.end()) return std::nullopt;
  return core::Platform{it->second.platform.os, it->second.platform.architecture};
}

const core::Labels* image_labels(const core::Task& task, const ImageFactsMap& images) {
  const auto it = images.find(task.spec.container.image);
  return it == images.end() ? nullptr : &it->second.labels;
}

std::optional<api::ContainerHealth> local_health(const HealthRegistry* registry,
                                                 const core::Task& task) {
  if (registry == nullptr) return std::nullopt;
  auto health = registry->get(task.id);
  if (!health) return std::nullopt;
  return to_api(std::move(*health));
}

namespace {

std::vector<api::PortMapping> published_ports(const core::Task& task) {
  std::vector<api::PortMapping> out;
  for (const auto& port : task.status.port_status) {
    out.push_back(
        api::PortMapping{"0.0.0.0", port.published_port, port.target_port, port.protocol});
  }
  return out;
}

}  // namespace

core::Labels shown_labels(const core::Task& task, const core::Labels* image_labels) {
  core::Labels out = image_labels ? *image_labels : core::Labels{};
  for (const auto& [key, value] : task.spec.container.labels) out.insert_or_assign(key, value);
  if (!task.service_id || names::is_container_task(task)) return out;
  out.insert_or_assign("com.docker.swarm.service.id", task.service_id->str());
  out.insert_or_assign("com.docker.swarm.service.name", task.service_annotations.name);
  out.insert_or_assign("com.docker.swarm.task", "");
  out.insert_or_assign("com.docker.swarm.task.id", task.id.str());
  out.insert_or_assign("com.docker.swarm.task.name", display_name(task));
  out.insert_or_assign("com.docker.swarm.node.id", task.node_id ? task.node_id->str() : "");
  return out;
}

api::ContainerSummary container_summary(const core::Task& task, core::Labels labels,
                                        std::optional<std::string> ip_address,
                                        const std::string& network,
                                        std::optional<core::Platform> platform,
                                        std::optional<api::ContainerHealth> health) {
  api::ContainerSummary row;
  row.state = runtime_state(task, std::move(health));
  row.id = task.id.str();
  row.name = display_name(task);
  row.image = task.spec.container.image;
  row.command = task.spec.container.command;
  row.command.insert(row.command.end(), task.spec.container.args.begin(),
                     task.spec.container.args.end());
  row.ports = published_ports(task);
  row.mounts = task.spec.container.mounts;
  row.network = network;
  row.ip_address = std::move(ip_address);
  row.platform = std::move(platform);
  row.created = to_api_time(task.meta.created_at);
  row.labels = std::move(labels);
  return row;
}

}  // namespace containers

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

// The tasks of the task's slot created before it: the restarts the slot has seen.
std::uint64_t earlier_tasks_in_slot(const cluster::StoreView& view, const core::Task& task) {
  std::uint64_t count = 0;
  for (const auto& other : names::slot_tasks(view, task)) {
    if (other->id != task.id && other->meta.created_at < task.meta.created_at) ++count;
  }
  return count;
}

// A mount as a bind text: "source:target", ":ro" added for a read-only one.
std::string bind_text(const core::Mount& mount) {
  return fmt::format("{}:{}{}", mount.source.value_or(""), mount.target,
                     mount.read_only ? ":ro" : "");
}

// The host settings the task's spec carries, as inspect shows them.
api::HostConfig host_config(const core::Task& task, const std::string& network) {
  const auto& spec = task.spec.container;
  api::HostConfig out;
  for (const auto& mount : spec.mounts) {
    if (mount.type == core::MountType::Tmpfs) {
      out.tmpfs[mount.target] = mount.read_only ? "ro" : "";
    } else if (mount.source) {
      out.binds.push_back(bind_text(mount));
    }
  }
  if (task.endpoint) {
    for (const auto& port : task.endpoint->spec.ports) {
      if (port.publish_mode != core::PublishMode::Host) continue;
      out.port_bindings.push_back(
          api::PortMapping{std::nullopt, port.published_port, port.target_port, port.protocol});
    }
  }
  out.network_mode = network;
  out.restart_policy = task.spec.restart;
  if (const auto& limits = task.spec.resources.limits) {
    out.memory = limits->memory_bytes;
    out.nano_cpus = limits->nano_cpus;
  }
  out.auto_remove = task.service_annotations.labels.contains(std::string(kAutoRemoveLabel));
  out.readonly_rootfs = spec.read_only;
  return out;
}

// A stop timeout as a grace period: whole nanoseconds, none below zero.
Duration grace_of(std::chrono::nanoseconds timeout) {
  return Duration::from_nanos(
      static_cast<std::uint64_t>(std::max<std::int64_t>(timeout.count(), 0)));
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
  if (!node_->images || !node_->executor) co_return;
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
  if (options.platform) co_await check_stored_platform(*reference, *options.platform);
  std::string name;
  {
    const cluster::ClusterStore store_now = store();
    const cluster::StoreView view = store_now.view();
    if (!options.name) {
      name = names::generate_container_name(view);
    } else {
      name = *options.name;
      if (auto existing = view.service_by_name(name)) {
        throw BackendError::conflict(fmt::format(
            "Conflict. The container name \"/{}\" is already in use by container \"{}\". You "
            "have to remove (or rename) that container to be able to reuse that name.",
            name, existing->id.str()));
      }
    }
  }
  core::ServiceSpec spec = service_spec(name, options);
  // A container runs on the node whose engine made it: every run, its restarts included. Its
  // anonymous volumes are made there, named, before the spec is stored.
  if (const std::string& here = cluster()->node_id; core::is_valid_id(here)) {
    spec.task.placement.constraints.push_back("node.id==" + here);
  }
  const std::vector<std::string> volumes = co_await make_anonymous_volumes(spec.task.container);
  core::Service service = container_service(std::move(spec));
  const core::Id service_id = service.id;
  cluster::StoreWatcher watcher = store().watch();
  // Built outside the co_await (docs/conventions.md).
  auto creation = actions_of(core::StoreAction::create(core::StoreObject{std::move(service)}));
  std::exception_ptr refused;
  // Only a refusal says the service was not stored; after another failure it may have been.
  bool not_stored = false;
  try {
    co_await propose_via_leader(std::move(creation), "create the container's service");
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

// ---- stop and kill ----

Backend::Op<api::StateChange> DaemonBackend::stop_container(
    std::string_view container, std::optional<std::chrono::nanoseconds> timeout) const {
  const std::string reference(container);
  const logging::Span span(
      "stop_container", {{"container", reference},
                         {"timeout", logging::display(text_or_none(timeout, [](auto t) {
                            return fmt::format(
                                "{}s", std::chrono::duration_cast<std::chrono::seconds>(t).count());
                          }))}});
  const std::function<Decision<api::StateChange>(const cluster::StoreView&)> decide =
      [&reference, &timeout](const cluster::StoreView& view) {
        auto task = names::resolve_task(view, reference);
        if (!is_live(*task)) return Decision<api::StateChange>{{}, api::StateChange::Unchanged};
        // The request's timeout is this stop's grace period: the agent reads it from the task
        // it is told to shut down.
        core::Task stopped = *task;
        if (timeout) stopped.spec.container.stop_grace_period = grace_of(*timeout);
        return Decision<api::StateChange>{
            actions_of(shutdown_action(stopped, "stopping container")), api::StateChange::Changed};
      };
  std::optional<BackendError> refused;
  try {
    co_return co_await propose_from_view<api::StateChange>("stop the container", decide);
  } catch (const BackendError& e) {
    if (e.kind() != BackendError::Kind::Unavailable) throw;
    refused = e;
  }
  // A stop acts on this node whatever the store can take.
  std::optional<int> signal;
  std::chrono::nanoseconds grace = kDefaultStopGrace;
  {
    const cluster::StoreView view = store().view();
    const auto task = names::resolve_task(view, reference);
    const auto& container = task->spec.container;
    signal = core::signal_number(container.stop_signal.value_or("SIGTERM"));
    if (timeout) {
      grace = *timeout;
    } else if (container.stop_grace_period) {
      grace = std::chrono::duration_cast<std::chrono::nanoseconds>(
          container.stop_grace_period->to_chrono_saturated());
    }
  }
  if (!co_await stop_on_this_node(reference, signal.value_or(SIGTERM), grace, *refused)) {
    throw *refused;
  }
  co_return api::StateChange::Changed;
}

Backend::Op<bool> DaemonBackend::stop_on_this_node(const std::string& reference, int signal,
                                                   std::chrono::nanoseconds grace,
                                                   const BackendError& refusal) const {
  core::Id task_id;
  {
    const cluster::StoreView view = store().view();
    const auto task = names::resolve_task(view, reference);
    if (!is_live(*task) || !task->node_id || task->node_id->str() != cluster()->node_id ||
        !node_->worker) {
      co_return false;
    }
    task_id = task->id;
  }
  const auto send = [&](int number) -> asio::awaitable<bool> {
    try {
      co_return co_await node_->worker->signal_task(task_id.str(), number);
    } catch (const std::exception&) {
      co_return false;  // gone meanwhile
    }
  };
  if (!co_await send(signal)) co_return false;
  if (signal != SIGKILL) {
    const auto ended = [&]() -> asio::awaitable<bool> {
      for (const auto& task : co_await local_tasks()) {
        if (task.id == task_id) co_return core::is_terminal(task.status.state);
      }
      co_return true;
    };
    const auto deadline = clock_->now() + std::chrono::duration_cast<Clock::duration>(grace);
    while (!co_await ended() && clock_->now() < deadline) co_await clock_->sleep(kStopPoll);
    if (!co_await ended()) (void)co_await send(SIGKILL);
  }
  VORN_WARN(kTarget)
      .field("task_id", task_id.str())
      .field("signal", core::signal_name(signal))
      .field("error", refusal.message())
      .message(
          "the cluster store could not record the container's stop; it was stopped on this node, "
          "and the store learns of it from the agent once it takes writes again");
  co_return true;
}

Backend::Op<void> DaemonBackend::kill_container(std::string_view container,
                                                std::string_view signal) const {
  const std::string reference(container);
  const logging::Span span("kill_container",
                           {{"container", reference}, {"signal", std::string(signal)}});
  const std::optional<int> number =
      trim_whitespace(signal).empty() ? std::optional<int>(SIGKILL) : core::signal_number(signal);
  if (!number) {
    throw BackendError::invalid(fmt::format("invalid signal {}", vorn::quoted(signal)));
  }
  const auto live_task = [&reference](const cluster::StoreView& view) {
    auto task = names::resolve_task(view, reference);
    if (!is_live(*task)) {
      throw BackendError::conflict(fmt::format(
          "Cannot kill container: {}: Container {} is not running", reference, task->id.str()));
    }
    return task;
  };
  if (*number != SIGKILL) {
    co_await deliver_signal(reference, *number, live_task);
    co_return;
  }
  // KILL ends the container at once: the shutdown sends it instead of the stop signal.
  const std::function<Decision<bool>(const cluster::StoreView&)> decide =
      [&live_task](const cluster::StoreView& view) {
        core::Task killed = *live_task(view);
        killed.spec.container.stop_signal = "SIGKILL";
        return Decision<bool>{actions_of(shutdown_action(killed, "killing container")), true};
      };
  std::optional<BackendError> refused;
  try {
    co_await propose_from_view<bool>("kill the container", decide);
    co_return;
  } catch (const BackendError& e) {
    if (e.kind() != BackendError::Kind::Unavailable) throw;
    refused = e;
  }
  // A kill acts on this node whatever the store can take.
  if (!co_await stop_on_this_node(reference, SIGKILL, {}, *refused)) throw *refused;
}

Backend::Op<void> DaemonBackend::deliver_signal(
    const std::string& reference, int number,
    const std::function<cluster::Shared<core::Task>(const cluster::StoreView&)>& live_task) const {
  const std::string name = core::signal_name(number);
  core::Id task_id;
  {
    const cluster::ClusterStore store_now = store();
    const cluster::StoreView view = store_now.view();
    const auto task = live_task(view);
    if (!task->node_id || task->node_id->str() != cluster()->node_id) {
      throw BackendError::invalid(fmt::format(
          "cannot deliver {} to container {}: it runs on another node, and signals other than "
          "SIGKILL reach only the containers of the node asked",
          name, display_name(*task)));
    }
    task_id = task->id;
  }
  if (!node_->worker) {
    throw BackendError::invalid(
        fmt::format("cannot deliver {} to container {}: this node runs no agent", name, reference));
  }
  bool delivered = false;
  std::optional<std::string> failure;
  try {
    delivered = co_await node_->worker->signal_task(task_id.str(), number);
  } catch (const std::exception& e) {
    failure = e.what();
  }
  if (failure) {
    throw BackendError::internal(
        fmt::format("cannot deliver {} to container {}: {}", name, reference, *failure));
  }
  if (!delivered) {
    throw BackendError::conflict(fmt::format(
        "Cannot kill container: {}: Container {} is not running", reference, task_id.str()));
  }
  VORN_INFO(kTarget)
      .field("task_id", task_id.str())
      .field("signal", name)
      .message("signal delivered to the container's main process");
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
  const std::function<Decision<std::string>(const cluster::StoreView&)> decide =
      [&reference, force, &mounts, &ran_here, this](const cluster::StoreView& view) {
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
        return Decision<std::string>{removal_actions(*task, service.get(), force), task->id.str()};
      };
  const std::string removed =
      co_await propose_from_view<std::string>("remove the container", decide);
  const core::Id task_id = core::Id::checked(removed);
  if (node_->execs) node_->execs->forget_container(task_id);

  bool gone = false;
  std::optional<cluster::StoreWatcher> watcher;
  try {
    watcher.emplace(store().watch());
  } catch (const BackendError&) {
  }
  if (watcher) {
    // The store is taken afresh for every lookup: holding it would keep its feed open after a
    // role change.
    const std::function<asio::awaitable<bool>()> wait_for_removal = [&]() -> asio::awaitable<bool> {
      Deadline deadline(clock_);
      deadline.arm_at(clock_->now() + kRemoveWait);
      for (;;) {
        std::optional<cluster::ClusterStore> now;
        try {
          now.emplace(store());
        } catch (const BackendError&) {
          co_return false;
        }
        if (!task_copy(*now, task_id)) co_return true;
        now.reset();
        if (co_await next_change(*watcher, &deadline) != Woke::Changed) co_return false;
      }
    };
    gone = co_await on_strand<bool>(wait_for_removal);
  }
  if (!gone) {
    VORN_WARN(kTarget)
        .in(span)
        .field("task_id", removed)
        .field("timeout_s", static_cast<std::int64_t>(kRemoveWait.count()))
        .message(
            "the container is still being removed; its resources are released "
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

// ---- list and inspect ----

Backend::Op<std::vector<api::ContainerSummary>> DaemonBackend::list_containers(bool all) const {
  const std::shared_ptr<const LocalIpam> addresses = co_await ipam();
  const auto images = co_await image_facts();
  const auto core = cluster();
  const auto row_of = [&](const core::Task& task) {
    std::optional<std::string> address;
    if (addresses) {
      if (auto a = addresses->address_of(node_->network_name, task.id)) address = a->to_string();
    }
    return container_summary(task, shown_labels(task, image_labels(task, images)),
                             std::move(address), node_->network_name,
                             resolved_platform(task, images),
                             local_health(node_->health.get(), task));
  };
  std::vector<api::ContainerSummary> rows;
  if (core->manager) {
    // The index holds the visible containers in list order with the ids they are shown under.
    std::shared_ptr<const ContainerIndex> index;
    {
      const cluster::StoreView view = core->manager->store.view();
      index = container_index(view);
    }
    rows.reserve(all ? index->listed.size() : index->running);
    for (const std::size_t at : index->listed) {
      const ContainerIndex::Entry& entry = index->entries[at];
      if (!all && !is_running_container(*entry.task)) continue;
      rows.push_back(row_of(*entry.task));
      rows.back().id = entry.shown_id;
    }
    co_return rows;
  }
  for (const auto& task : co_await local_tasks()) {
    if (!all && !is_running_container(task)) continue;
    rows.push_back(row_of(task));
  }
  std::stable_sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) {
    if (a.created != b.created) return a.created > b.created;
    return a.id < b.id;
  });
  co_return rows;
}

Backend::Op<api::ContainerInspect> DaemonBackend::inspect_container(
    std::string_view container) const {
  const std::string reference(container);
  const std::shared_ptr<const LocalIpam> addresses = co_await ipam();
  const auto images = co_await image_facts();
  const auto core = cluster();
  core::Task task;
  std::uint64_t earlier_in_slot = 0;
  std::string shown_id;
  std::vector<api::NetworkEndpoint> other_networks;
  if (core->manager) {
    const cluster::StoreView view = core->manager->store.view();
    task = *names::resolve_task(view, reference);
    if (task.service_id) earlier_in_slot = earlier_tasks_in_slot(view, task);
    shown_id = names::container_id(view, task);
    other_networks = networks::task_endpoints(view, task);
  } else {
    task = co_await local_task(reference);
    shown_id = task.id.str();
  }
  const auto& spec = task.spec.container;
  api::ContainerInspect out;
  out.restart_count = earlier_in_slot;
  out.image_id = co_await image_id_of(spec.image);
  out.host_config = host_config(task, node_->network_name);
  out.state = runtime_state(task, local_health(node_->health.get(), task));
  out.id = shown_id;
  out.name = display_name(task);
  out.image = spec.image;
  out.created = to_api_time(task.meta.created_at);
  // What the task runs: its spec over the run defaults of its image, by the rule the node plans
  // the process with (an image this node does not hold offers none).
  const std::optional<image::ImageConfig> defaults = co_await image_config_of(spec.image);
  node::ContainerProcess process =
      node::container_process(spec, defaults ? *defaults : image::ImageConfig{});
  const std::vector<std::string> argv = process.argv();
  if (!argv.empty()) {
    out.path = argv.front();
    out.args.assign(argv.begin() + 1, argv.end());
  }
  out.config.hostname = spec.hostname;
  out.config.user = std::move(process.user);
  out.config.env = std::move(process.env);
  out.config.cmd = std::move(process.cmd);
  out.config.entrypoint = std::move(process.entrypoint);
  out.config.working_dir = std::move(process.working_dir);
  out.config.labels = shown_labels(task, image_labels(task, images));
  out.config.tty = spec.tty;
  out.config.open_stdin = spec.open_stdin;
  out.config.image = spec.image;
  if (task.status.container) out.jail_id = task.status.container->jail_id;
  if (task.endpoint) {
    for (const auto& port : task.endpoint->spec.ports) {
      out.config.exposed_ports.push_back(api::ExposedPort{port.target_port, port.protocol});
    }
  }
  out.platform = resolved_platform(task, images);
  out.mounts = spec.mounts;
  out.volume_mountpoints = co_await volume_mountpoints(spec.mounts);
  out.network_settings.network = node_->network_name;
  out.network_settings.ports = published_ports(task);
  out.network_settings.other_networks = std::move(other_networks);
  if (addresses) {
    if (auto a = addresses->address_of(node_->network_name, task.id)) {
      out.network_settings.ip_address = a->to_string();
    }
    if (auto subnet = addresses->subnet(node_->network_name)) {
      out.network_settings.prefix_len = subnet->prefix_len();
      if (auto gateway = subnet->gateway()) out.network_settings.gateway = gateway->to_string();
    }
  }
  co_return out;
}

// ---- wait ----

namespace {

bool finished(const std::optional<core::Task>& task, api::WaitCondition condition) {
  if (!task) return true;
  if (condition == api::WaitCondition::Removed) return false;
  return core::is_terminal(task->status.state);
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
  const auto core = cluster();
  if (!core->manager) {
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
      if (finished(record->task, condition)) co_return wait_result(record->task);
      last_seen = std::move(record->task);
      co_await clock_->sleep(kWorkerPoll);
    }
  }
  core::Id task_id;
  {
    const cluster::StoreView view = core->manager->store.view();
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
      if (finished(task, condition)) co_return wait_result(*task);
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
