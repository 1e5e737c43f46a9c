// The values of a container's one-task service: its state as the engine API shows it, the
// service spec a create writes, and the store actions its verbs take.
#include <fmt/format.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <csignal>
#include <limits>

#include "vorn-backend/backend_access.hpp"
#include "vorn-backend/containers.hpp"
#include "vorn-backend/images.hpp"
#include "vorn-backend/names.hpp"
#include "vorn-backend/networks.hpp"
#include "vorn-backend/port_holders.hpp"
#include "vorn-base/async/select.hpp"
#include "vorn-base/async/spawn_on.hpp"
#include "vorn-base/text/text.hpp"
#include "vorn-core/signals.hpp"
#include "vorn-node/process.hpp"
#include "vorn-node/storage.hpp"

namespace vorn::backend::containers {

// A container created but not started is wanted Ready, so it is not live and can be removed
// without force.
bool is_live(const core::Task& task) {
  return (task.desired_state == core::DesiredState::Running ||
          task.desired_state == core::DesiredState::Complete) &&
         !core::is_terminal(task.status.state);
}

// A task that has not reached Starting does not count, so an unforced removal adds no grace for
// it.
bool is_stopping(const core::Task& task) {
  return task.desired_state >= core::DesiredState::Shutdown &&
         core::code(task.status.state) >= core::code(core::TaskState::Starting) &&
         !core::is_terminal(task.status.state);
}

// Only an absent period takes the 10 s default. An unforced removal of a stopping container adds
// the result to its own wait.
std::chrono::nanoseconds stop_grace(const core::Task& task) {
  const auto& grace = task.spec.container.stop_grace_period;
  if (!grace) return std::chrono::seconds(10);
  return std::chrono::duration_cast<std::chrono::nanoseconds>(grace->to_chrono_saturated());
}

std::string display_name(const core::Task& task) { return names::container_name(task); }

// A task that has ended without its process ever having run.
bool ended_before_running(const core::Task& task) {
  const auto& status = task.status;
  // Complete is left out because it is a success, even when the status carries no container
  // details.
  if (!core::is_terminal(status.state) || status.state == core::TaskState::Complete) return false;
  // Either an exit code or a start time is enough to show that the process ran.
  return !status.container || (!status.container->exit_code && !status.container->started_at);
}

// Tells the start's follower whether to go on waiting: only Pending keeps it waiting. The order of
// the tests matters, since a task that ended before running is terminal too and must be found as
// Failed before the general terminal case answers Started.
StartProgress start_progress(const core::Task& task) {
  // A stop or removal has overtaken the start, so there is nothing left to follow and no failure
  // to report.
  if (task.desired_state != core::DesiredState::Running &&
      task.desired_state != core::DesiredState::Complete) {
    return StartProgress::Started;
  }
  if (ended_before_running(task)) return StartProgress::Failed;
  if (task.status.state == core::TaskState::Running || core::is_terminal(task.status.state)) {
    return StartProgress::Started;
  }
  // An error on a task that has not ended is a reason for delay. The start is answered as done and
  // goes on.
  if (task.status.err && !task.status.err->empty()) return StartProgress::HeldUp;
  return StartProgress::Pending;
}

std::optional<std::int64_t> exit_code_of(const core::Task& task) {
  const auto& status = task.status;
  // A code the process reported goes before any code derived from the state.
  if (status.container && status.container->exit_code) return status.container->exit_code;
  // A task that failed before its process ran has no exit of its own; 0 would read as success.
  if ((status.state == core::TaskState::Failed || status.state == core::TaskState::Rejected) &&
      ended_before_running(task)) {
    return kNeverRanExitCode;
  }
  // Covers a task that has not ended, and one that ran but ended without reporting a code. Callers
  // must treat this as unknown, not as 0.
  return std::nullopt;
}

// Returns the error without throwing it. The task's own error text is preferred; an absent or
// empty one is replaced by a sentence naming the state it ended in.
api::BackendError start_failure(const core::Task& task) {
  const std::string reason = task.status.err && !task.status.err->empty()
                                 ? *task.status.err
                                 : fmt::format("its task ended {} before its process ran",
                                               core::to_string(task.status.state));
  return api::BackendError::internal(
      fmt::format("cannot start container {}: {}", display_name(task), reason));
}

std::string service_id_text(const core::Task& task) {
  return text_or_none(task.service_id, [](const core::Id& id) { return id.str(); });
}

// Works on a copy and only describes the update: nothing changes until the caller proposes the
// action. A task whose desired state is already beyond Shutdown keeps it.
core::StoreAction shutdown_action(const core::Task& task, std::string_view reason) {
  core::Task copy = task;
  // A desired state is only ever raised.
  copy.desired_state = std::max(task.desired_state, core::DesiredState::Shutdown);
  copy.meta.updated_at = Timestamp::now();
  VORN_INFO(kTarget)
      .field("task_id", task.id.str())
      .field("service_id", service_id_text(task))
      .field("from", std::string(core::to_string(task.desired_state)))
      .field("to", std::string(core::to_string(copy.desired_state)))
      .message("{}", reason);
  return core::StoreAction::update(core::StoreObject{std::move(copy)});
}

// Gives the task's update first, then the removal of its service where the container has one of
// its own. Nothing is stored here.
std::vector<core::StoreAction> removal_actions(const core::Task& task, const core::Service* service,
                                               bool force) {
  std::vector<core::StoreAction> actions;
  // A forced removal does not wait out a stop's grace: the container's process ends by KILL.
  const bool kill =
      force && (is_live(task) || is_stopping(task)) && task.spec.container.stop_signal != "SIGKILL";
  // A task already at Remove is written again only to change its stop signal. A second forced
  // removal finds SIGKILL there and adds no further update.
  if (task.desired_state < core::DesiredState::Remove || kill) {
    core::Task copy = task;
    copy.desired_state = core::DesiredState::Remove;
    if (kill) copy.spec.container.stop_signal = "SIGKILL";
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
  // Empty when the removal was already asked for, there is no signal to change, and the container
  // does not have a service of its own.
  return actions;
}

// Starting a container rewrites a label on its service, which leaves the task behind the service's
// version although what it runs is unchanged. With the service at version 8, the task at 7 and
// equal task specs, the action moves the task to 8.
std::optional<core::StoreAction> current_version_action(const cluster::StoreView& view,
                                                        const core::Id& task_id) {
  const auto task = view.task(task_id);
  if (!task || !task->service_id) return std::nullopt;
  const auto service = view.service(*task->service_id);
  // Differing specs mean the task really runs something older, so it must not be marked current.
  if (!service || task->spec_version == service->spec_version ||
      !(task->spec == service->spec.task)) {
    return std::nullopt;
  }
  core::Task copy = *task;
  copy.spec_version = service->spec_version;
  copy.meta.updated_at = Timestamp::now();
  return core::StoreAction::update(core::StoreObject{std::move(copy)});
}

// Gives null for a removal, for other kinds of event and for objects that are not tasks. The
// pointer leads into the event, so a caller that needs the task for longer has to copy it.
const core::Task* written_task(const core::StoreEvent& event) {
  const core::StoreObject* object = nullptr;
  if (const auto* created = std::get_if<core::CreatedEvent>(&event.value)) {
    object = &created->object;
  } else if (const auto* updated = std::get_if<core::UpdatedEvent>(&event.value)) {
    object = &updated->object;
  }
  return object == nullptr ? nullptr : std::get_if<core::Task>(&object->value);
}

// Zero and negative values mean no limit. The create refuses limits by this test where the node
// cannot enforce them, so it has to agree with the conditions in service_spec: a limit counted
// only there would be stored unenforced.
bool has_limits(const api::CreateContainerOptions& options) {
  return (options.memory && *options.memory > 0) || (options.nano_cpus && *options.nano_cpus > 0);
}

// Translates the create options without reading or writing the store. The caller still adds the
// node constraint and has the volumes made before the spec is stored.
core::ServiceSpec service_spec(const std::string& name,
                               const api::CreateContainerOptions& options) {
  core::ServiceSpec spec;
  spec.annotations.name = name;
  // A create does not start anything; start_container later turns this label to "true".
  spec.annotations.labels.emplace(std::string(kAutostartLabel), "false");
  if (options.auto_remove) spec.annotations.labels.emplace(std::string(kAutoRemoveLabel), "true");
  spec.mode = core::ServiceMode::replicated(1);
  core::EndpointSpec endpoint;
  endpoint.ports = options.port_configs();
  // Set even when no ports are published, so a later start finds the service's port list, empty or
  // not, and does not fall back to the task's.
  spec.endpoint = std::move(endpoint);
  const bool memory = options.memory && *options.memory > 0;
  const bool cpus = options.nano_cpus && *options.nano_cpus > 0;
  if (memory || cpus) {
    core::Resources limits;
    // The limit not asked for is written as 0: 64 MiB of memory alone gives memory_bytes 67108864
    // and nano_cpus 0. With neither, no limits object is set at all.
    limits.memory_bytes = memory ? *options.memory : 0;
    limits.nano_cpus = cpus ? *options.nano_cpus : 0;
    spec.task.resources.limits = limits;
  }
  spec.task.restart = options.restart_policy;
  core::ContainerSpec& c = spec.task.container;
  c.image = options.image;
  // The names cross over here: a service's command replaces the image's entrypoint, and its args
  // replace the image's default command.
  c.command = options.entrypoint;
  c.args = options.cmd;
  c.env = options.env;
  c.dir = options.working_dir;
  c.user = options.user;
  c.groups = options.groups;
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
  // The id is drawn before anything is proposed, so the create can wait for this service's first
  // task, and remove the service again, by an id it already knows.
  service.id = core::Id::generate();
  service.meta = core::Meta::create();
  if (spec.endpoint) {
    core::Endpoint endpoint;
    endpoint.spec = *spec.endpoint;
    for (const auto& port : spec.endpoint->ports) {
      // Only host-mode ports with an explicit number are final already. Host port 8080 for 80 is
      // listed at once, while a port published as 0 or through another mode appears in the spec
      // alone.
      if (port.publish_mode == core::PublishMode::Host && port.published_port != 0) {
        endpoint.ports.push_back(port);
      }
    }
    service.endpoint = std::move(endpoint);
  }
  // Moved last, because the endpoint above is copied out of the spec.
  service.spec = std::move(spec);
  return service;
}

std::vector<std::string> create_warnings(const api::CreateContainerOptions& options) {
  std::vector<std::string> out;
  const auto ports = options.port_configs();
  // One warning covers any number of such ports. The create itself still succeeds.
  if (std::any_of(ports.begin(), ports.end(),
                  [](const core::PortConfig& p) { return p.published_port == 0; })) {
    out.emplace_back(
        "a published port with no host port is not allocated: publish an explicit host port (-p "
        "8080:80)");
  }
  return out;
}

// Turns a task into the answer of a wait, with the cases tried from the surest: a reported code,
// then the code for a process that never ran, then one derived from the state. A process that
// exited with 3 gives 3 and no error.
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
    // No code was reported: Complete counts as 0, and any other state gives 255, so that it cannot
    // pass for success.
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
  // Also the answer when the task was gone before it was seen even once.
  return api::WaitResult{255, std::string(kRemovedBeforeWait)};
}

// Builds the state from the task alone; health is passed in because it is not part of the task.
// Fields the status has no value for stay unset.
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
    // Used when no start time was reported. Up to Running, the status timestamp is the nearest
    // time known. Beyond Running it belongs to the later state, so the task's creation time is
    // given instead. A task that has not reached Starting gets no start time.
    state.started_at = code <= core::code(core::TaskState::Running)
                           ? to_api_time(status.timestamp)
                           : to_api_time(task.meta.created_at);
  }
  if (core::is_terminal(status.state)) state.finished_at = to_api_time(status.timestamp);
  return state;
}

// Tries the image text as the spec has it, then its canonical form, so two spellings of one image
// find the same facts. Returns null when neither is known. The pointer leads into `images` and is
// good only while that map keeps the entry.
const ImageFacts* image_facts_of(const core::Task& task, const ImageFactsMap& images) {
  const std::string& text = task.spec.container.image;
  if (const auto it = images.find(text); it != images.end()) return &it->second;
  const std::optional<std::string> canonical = images::canonical_text(text);
  if (!canonical) return nullptr;
  const auto it = images.find(*canonical);
  return it == images.end() ? nullptr : &it->second;
}

std::optional<core::Platform> resolved_platform(const core::Task& task, const ImageFacts* image) {
  const auto& spec = task.spec.container;
  // The platform asked for wins over the stored image's; with neither, the platform is unknown.
  if (spec.platform) return spec.platform;
  if (image == nullptr) return std::nullopt;
  return core::Platform{image->platform.os, image->platform.architecture};
}

// The pointer leads into `image`, so it must not outlive those facts.
const core::Labels* image_labels(const ImageFacts* image) {
  return image == nullptr ? nullptr : &image->config.labels;
}

// The service outlives its single runs, so its creation time is the container's own and stays the
// same when a new task takes over. The id check keeps the time of an unrelated service out;
// without a matching service the task's time is used.
Timestamp container_created(const core::Task& task, const core::Service* service) {
  if (service != nullptr && names::is_container_task(task) && task.service_id &&
      *task.service_id == service->id) {
    return service->meta.created_at;
  }
  return task.meta.created_at;
}

// Gives none when the registry has no entry for the task, which is not the same as unhealthy.
std::optional<api::ContainerHealth> local_health(const HealthRegistry& registry,
                                                 const core::Task& task) {
  auto health = registry.get(task.id);
  if (!health) return std::nullopt;
  return to_api(std::move(*health));
}

std::vector<api::PortMapping> published_ports(const core::Task& task) {
  std::vector<api::PortMapping> out;
  // Read from the status, not the spec, so only ports reported for the task are shown.
  for (const auto& port : task.status.port_status) {
    out.push_back(
        api::PortMapping{"0.0.0.0", port.published_port, port.target_port, port.protocol});
  }
  return out;
}

core::Labels shown_labels(const core::Task& task, const core::Labels* image_labels) {
  core::Labels out = image_labels ? *image_labels : core::Labels{};
  // The container's labels go over the image's: tier=web on the container replaces tier=base from
  // the image.
  for (const auto& [key, value] : task.spec.container.labels) out.insert_or_assign(key, value);
  // The swarm labels are only for tasks of real services; a standalone container's own service
  // stays hidden from clients.
  if (!task.service_id || names::is_container_task(task)) return out;
  // Set last and by assignment, so a label of the same key from the image or the container cannot
  // hide which service the task belongs to.
  out.insert_or_assign("com.docker.swarm.service.id", task.service_id->str());
  out.insert_or_assign("com.docker.swarm.service.name", task.service_annotations.name);
  out.insert_or_assign("com.docker.swarm.task", "");
  out.insert_or_assign("com.docker.swarm.task.id", task.id.str());
  out.insert_or_assign("com.docker.swarm.task.name", display_name(task));
  out.insert_or_assign("com.docker.swarm.node.id", task.node_id ? task.node_id->str() : "");
  return out;
}

// Works without image facts: the image id is then left at its default, and the command is built
// from the container spec over an empty image config.
api::ContainerSummary container_summary(const core::Task& task, Timestamp created,
                                        const ImageFacts* image,
                                        std::optional<std::string> ip_address,
                                        const std::string& network,
                                        std::optional<api::ContainerHealth> health) {
  api::ContainerSummary row;
  row.state = runtime_state(task, std::move(health));
  row.id = task.id.str();
  row.name = display_name(task);
  row.image = task.spec.container.image;
  if (image != nullptr) row.image_id = image->id;
  // The command shown comes from the function that combines the spec with the image's defaults, so
  // a container that names no command can still show the image's.
  row.command = node::container_process(task.spec.container,
                                        image != nullptr ? image->config : image::ImageConfig{})
                    .argv();
  row.ports = published_ports(task);
  row.mounts = task.spec.container.mounts;
  row.network = network;
  row.ip_address = std::move(ip_address);
  row.platform = resolved_platform(task, image);
  row.created = to_api_time(created);
  row.labels = shown_labels(task, image_labels(image));
  return row;
}

}  // namespace vorn::backend::containers
