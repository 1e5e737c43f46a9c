#include "vorn-api/testing/recording_backend.hpp"

#include <fmt/format.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace vorn::api::testing {

namespace {

namespace asio = boost::asio;

std::string flag(bool value) { return value ? "true" : "false"; }

std::string optional_text(const std::optional<std::string>& value) {
  return value ? *value : "none";
}

// Counts one live stream or wait while it exists.
class LiveGuard {
 public:
  LiveGuard(std::shared_ptr<RecordingBackend::Live> live,
            std::atomic<int> RecordingBackend::Live::*which)
      : live_(std::move(live)), which_(which) {
    ++((*live_).*which_);
  }
  LiveGuard(LiveGuard&& other) noexcept : live_(std::move(other.live_)), which_(other.which_) {}
  LiveGuard(const LiveGuard& other) : live_(other.live_), which_(other.which_) {
    if (live_) ++((*live_).*which_);
  }
  LiveGuard& operator=(const LiveGuard&) = delete;
  ~LiveGuard() {
    if (live_) --((*live_).*which_);
  }

 private:
  std::shared_ptr<RecordingBackend::Live> live_;
  std::atomic<int> RecordingBackend::Live::*which_;
};

// A stream of `items` that, when `hold_open`, stays open after them until its reader drops it.
template <class T>
AsyncStream<T> scripted_stream(asio::any_io_executor executor, std::vector<T> items, bool hold_open,
                               LiveGuard guard,
                               std::chrono::milliseconds delay = std::chrono::milliseconds(0)) {
  return AsyncStream<T>::spawn(
      executor, 16,
      [items = std::move(items), hold_open, guard = std::move(guard),
       delay](typename AsyncStream<T>::Sink sink) mutable -> asio::awaitable<void> {
        if (delay.count() > 0) {
          asio::steady_timer pause(co_await asio::this_coro::executor, delay);
          co_await pause.async_wait(asio::use_awaitable);
        }
        for (auto& item : items) {
          if (!co_await sink.send(std::move(item))) co_return;
        }
        if (hold_open) co_await sink.stopped().cancelled();
      });
}

// The element of `list` that `reference` names: full id, unique id prefix or name.
template <class T, class Id, class Name>
const T& find(const std::vector<T>& list, std::string_view reference, std::string_view kind,
              Id id_of, Name name_of) {
  const T* prefixed = nullptr;
  std::size_t prefix_count = 0;
  for (const auto& item : list) {
    const std::string id = id_of(item);
    if (id == reference || name_of(item) == reference) return item;
    if (!reference.empty() && std::string_view(id).starts_with(reference)) {
      prefixed = &item;
      ++prefix_count;
    }
  }
  if (prefix_count == 1) return *prefixed;
  if (prefix_count > 1) {
    throw BackendError::conflict(fmt::format("{} {} is ambiguous", kind, reference));
  }
  throw BackendError::not_found(fmt::format("no such {}: {}", kind, reference));
}

const ContainerSummary& find_container(const RecordingBackend::Script& s, std::string_view ref) {
  return find(
      s.containers, ref, "container", [](const ContainerSummary& c) { return c.id; },
      [](const ContainerSummary& c) { return c.name; });
}

}  // namespace

std::vector<RecordingBackend::Call> RecordingBackend::calls() const {
  std::lock_guard lock(mutex_);
  return calls_;
}

void RecordingBackend::clear_calls() {
  std::lock_guard lock(mutex_);
  calls_.clear();
}

void RecordingBackend::fail(const std::string& operation, BackendError error) {
  std::lock_guard lock(mutex_);
  failures_.insert_or_assign(operation, std::move(error));
}

void RecordingBackend::clear_failures() {
  std::lock_guard lock(mutex_);
  failures_.clear();
}

void RecordingBackend::script(const std::function<void(Script&)>& edit) {
  std::lock_guard lock(mutex_);
  auto copy = std::make_shared<Script>(*script_);
  edit(*copy);
  script_ = std::move(copy);
}

void RecordingBackend::set_counts(Counts counts) {
  script([counts](Script& s) { s.counts = counts; });
}

std::shared_ptr<const RecordingBackend::Script> RecordingBackend::record(
    std::string operation, std::vector<std::string> arguments) const {
  std::lock_guard lock(mutex_);
  calls_.push_back(Call{operation, std::move(arguments)});
  if (const auto it = failures_.find(operation); it != failures_.end()) throw it->second;
  return script_;
}

// (Parameters are named, and unused ones marked: g++ 12 mishandles the frame copies of unnamed
// by-value coroutine parameters.)
Backend::Op<CreatedWithWarnings> RecordingBackend::create_container(
    CreateContainerOptions options) const {
  const auto s = record("create_container", {options.name.value_or(""), options.image});
  co_return s->created_container;
}

Backend::Op<StateChange> RecordingBackend::start_container(std::string_view container) const {
  const auto s = record("start_container", {std::string(container)});
  co_return s->start_change;
}

Backend::Op<StateChange> RecordingBackend::stop_container(
    std::string_view container, std::optional<std::chrono::nanoseconds> timeout) const {
  const auto s = record(
      "stop_container",
      {std::string(container),
       timeout
           ? fmt::format("{}s", std::chrono::duration_cast<std::chrono::seconds>(*timeout).count())
           : "none"});
  co_return s->stop_change;
}

Backend::Op<void> RecordingBackend::kill_container(std::string_view container,
                                                   std::string_view signal) const {
  record("kill_container", {std::string(container), std::string(signal)});
  co_return;
}

Backend::Op<void> RecordingBackend::remove_container(std::string_view container, bool force,
                                                     bool remove_volumes) const {
  record("remove_container", {std::string(container), flag(force), flag(remove_volumes)});
  co_return;
}

Backend::Op<std::vector<ContainerSummary>> RecordingBackend::list_containers(bool all) const {
  const auto s = record("list_containers", {flag(all)});
  co_return s->containers;
}

Backend::Op<ContainerInspect> RecordingBackend::inspect_container(
    std::string_view container) const {
  const auto s = record("inspect_container", {std::string(container)});
  const ContainerSummary& c = find_container(*s, container);
  ContainerInspect out;
  out.id = c.id;
  out.name = c.name;
  out.image = c.image;
  out.image_id = c.image_id;
  out.state = c.state;
  out.created = c.created;
  out.config.image = c.image;
  out.config.labels = c.labels;
  if (!c.command.empty()) {
    out.path = c.command.front();
    out.args.assign(c.command.begin() + 1, c.command.end());
    out.config.cmd = c.command;
  }
  co_return out;
}

Backend::Op<WaitResult> RecordingBackend::wait_container(std::string_view container,
                                                         WaitCondition condition) const {
  static constexpr std::string_view kWords[] = {"not-running", "next-exit", "removed"};
  const auto s = record("wait_container",
                        {std::string(container), std::string(kWords[static_cast<int>(condition)])});
  if (s->wait_forever) {
    LiveGuard alive(live_, &Live::waits);
    asio::steady_timer forever(co_await asio::this_coro::executor, std::chrono::hours(24));
    co_await forever.async_wait(asio::use_awaitable);
  }
  co_return s->wait;
}

Backend::Op<AsyncStream<LogFrame>> RecordingBackend::container_logs(std::string_view container,
                                                                    LogOptions options) const {
  const auto s =
      record("container_logs",
             {std::string(container),
              fmt::format("follow={} stdout={} stderr={} timestamps={} tail={} since={}",
                          options.follow, options.std_out, options.std_err, options.timestamps,
                          options.tail ? std::to_string(*options.tail) : "all",
                          options.since ? std::to_string(options.since->time_since_epoch().count())
                                        : "none")});
  const auto executor = co_await asio::this_coro::executor;
  co_return scripted_stream(executor, s->logs, s->hold_streams_open,
                            LiveGuard(live_, &Live::streams));
}

Backend::Op<AsyncStream<PullProgressLine>> RecordingBackend::pull_image(
    std::string_view image, std::optional<RegistryAuth> auth,
    std::optional<core::Platform> platform) const {
  const auto s =
      record("pull_image",
             {std::string(image), auth ? optional_text(auth->username) : "no auth",
              platform ? fmt::format("{}/{}", platform->os, platform->arch) : "no platform"});
  const auto executor = co_await asio::this_coro::executor;
  co_return scripted_stream(executor, s->pull, s->hold_streams_open,
                            LiveGuard(live_, &Live::streams));
}

Backend::Op<std::vector<ImageSummary>> RecordingBackend::list_images() const {
  const auto s = record("list_images", {});
  co_return s->images;
}

Backend::Op<void> RecordingBackend::tag_image(std::string_view source,
                                              std::string_view target) const {
  record("tag_image", {std::string(source), std::string(target)});
  co_return;
}

Backend::Op<PrunedVolumes> RecordingBackend::prune_containers() const {
  const auto s = record("prune_containers", {});
  co_return s->pruned_containers;
}

Backend::Op<PrunedImages> RecordingBackend::prune_images(bool all) const {
  const auto s = record("prune_images", {flag(all)});
  co_return s->pruned_images;
}

Backend::Op<PrunedNetworks> RecordingBackend::prune_networks() const {
  const auto s = record("prune_networks", {});
  co_return s->pruned_networks;
}

Backend::Op<PrunedVolumes> RecordingBackend::prune_volumes() const {
  const auto s = record("prune_volumes", {});
  co_return s->pruned_volumes;
}

Backend::Op<ExecId> RecordingBackend::create_exec(std::string_view container,
                                                  ExecConfig config) const {
  const auto s = record("create_exec",
                        {std::string(container), fmt::format("{}", fmt::join(config.cmd, " "))});
  co_return ExecId{s->exec_id};
}

Backend::Op<ExecStream> RecordingBackend::start_exec(std::string_view exec) const {
  const auto s = record("start_exec", {std::string(exec)});
  auto [sender, receiver] = OneShot<std::int64_t>::channel();
  if (s->exec_exit_code) sender.send(*s->exec_exit_code);
  const auto executor = co_await asio::this_coro::executor;
  co_return ExecStream{scripted_stream(executor, s->exec_output, s->hold_streams_open,
                                       LiveGuard(live_, &Live::streams), s->exec_output_delay),
                       std::move(receiver)};
}

Backend::Op<ExecInspect> RecordingBackend::inspect_exec(std::string_view exec) const {
  const auto s = record("inspect_exec", {std::string(exec)});
  co_return s->exec;
}

Backend::Op<VolumeInfo> RecordingBackend::create_volume(CreateVolumeOptions options) const {
  record("create_volume", {options.name, options.driver});
  VolumeInfo created;
  created.name = options.name;
  created.driver = options.driver;
  created.labels = options.labels;
  created.options = options.driver_opts;
  co_return created;
}

Backend::Op<std::vector<VolumeInfo>> RecordingBackend::list_volumes() const {
  const auto s = record("list_volumes", {});
  co_return s->volumes;
}

Backend::Op<void> RecordingBackend::remove_volume(std::string_view volume, bool force) const {
  record("remove_volume", {std::string(volume), flag(force)});
  co_return;
}

Backend::Op<std::vector<NetworkSummary>> RecordingBackend::list_networks() const {
  const auto s = record("list_networks", {});
  co_return s->networks;
}

Backend::Op<NetworkDetail> RecordingBackend::inspect_network(std::string_view network) const {
  const auto s = record("inspect_network", {std::string(network)});
  const auto& found = find(
      s->networks, network, "network", [](const NetworkSummary& n) { return n.network.id.str(); },
      [](const NetworkSummary& n) { return n.network.spec.annotations.name; });
  co_return NetworkDetail{found.network, {}, found.gateway};
}

Backend::Op<CreatedNetwork> RecordingBackend::create_network(core::NetworkSpec spec) const {
  const auto s = record("create_network", {spec.annotations.name, flag(spec.ingress)});
  co_return s->created_network;
}

Backend::Op<void> RecordingBackend::remove_network(std::string_view network) const {
  record("remove_network", {std::string(network)});
  co_return;
}

Backend::Op<void> RecordingBackend::connect_network(std::string_view network,
                                                    NetworkConnectOptions options) const {
  record("connect_network", {std::string(network), options.container,
                             fmt::format("{}", fmt::join(options.aliases, ","))});
  co_return;
}

Backend::Op<void> RecordingBackend::disconnect_network(
    std::string_view network, std::pair<std::string, bool> container_and_force) const {
  record("disconnect_network",
         {std::string(network), container_and_force.first, flag(container_and_force.second)});
  co_return;
}

Backend::Op<AsyncStream<EventMessage>> RecordingBackend::events(std::optional<Time> since) const {
  const auto s =
      record("events", {since ? std::to_string(since->time_since_epoch().count()) : "none"});
  const auto executor = co_await asio::this_coro::executor;
  co_return scripted_stream(executor, s->events, s->hold_streams_open,
                            LiveGuard(live_, &Live::streams));
}

Backend::Op<Counts> RecordingBackend::system_counts() const {
  const auto s = record("system_counts", {});
  co_return s->counts;
}

Backend::Op<std::string> RecordingBackend::swarm_init(SwarmInitOptions options) const {
  const auto s =
      record("swarm_init", {optional_text(options.listen_addr),
                            optional_text(options.advertise_addr), flag(options.autolock)});
  co_return s->new_node_id;
}

Backend::Op<void> RecordingBackend::swarm_join(SwarmJoinOptions options) const {
  record("swarm_join", {fmt::format("{}", fmt::join(options.remote_addrs, ","))});
  co_return;
}

Backend::Op<void> RecordingBackend::swarm_leave(bool force) const {
  record("swarm_leave", {flag(force)});
  co_return;
}

Backend::Op<SwarmDetail> RecordingBackend::swarm_inspect() const {
  const auto s = record("swarm_inspect", {});
  co_return s->swarm;
}

Backend::Op<SwarmDetail> RecordingBackend::swarm_rotate_token(bool manager) const {
  const auto s = record("swarm_rotate_token", {manager ? "manager" : "worker"});
  co_return s->swarm;
}

Backend::Op<SwarmDetail> RecordingBackend::swarm_set_autolock(bool enabled) const {
  const auto s = record("swarm_set_autolock", {flag(enabled)});
  SwarmDetail out = s->swarm;
  out.spec.autolock = enabled;
  co_return out;
}

Backend::Op<std::string> RecordingBackend::swarm_unlock_key() const {
  const auto s = record("swarm_unlock_key", {});
  co_return s->unlock_key;
}

Backend::Op<SwarmDetail> RecordingBackend::swarm_rotate_unlock_key() const {
  const auto s = record("swarm_rotate_unlock_key", {});
  co_return s->swarm;
}

Backend::Op<SwarmDetail> RecordingBackend::swarm_rotate_ca(std::uint64_t force_rotate) const {
  const auto s = record("swarm_rotate_ca", {std::to_string(force_rotate)});
  SwarmDetail out = s->swarm;
  out.spec.ca.force_rotate = force_rotate;
  co_return out;
}

Backend::Op<SwarmStatus> RecordingBackend::swarm_status() const {
  const auto s = record("swarm_status", {});
  if (!s->swarm_status) throw BackendError::not_implemented("no swarm status in the script");
  co_return *s->swarm_status;
}

Backend::Op<std::vector<NodeSummary>> RecordingBackend::list_nodes() const {
  const auto s = record("list_nodes", {});
  co_return s->nodes;
}

Backend::Op<NodeDetail> RecordingBackend::inspect_node(std::string_view node) const {
  const auto s = record("inspect_node", {std::string(node)});
  const auto& found = find(
      s->nodes, node, "node", [](const NodeSummary& n) { return n.node.id.str(); },
      [](const NodeSummary& n) { return n.node.spec.name.value_or(""); });
  co_return NodeDetail{found.node};
}

Backend::Op<void> RecordingBackend::update_node(std::string_view node, std::uint64_t version,
                                                NodeSpecUpdate update) const {
  record("update_node",
         {std::string(node), std::to_string(version),
          update.role == core::NodeRole::Manager ? "manager" : "worker",
          std::to_string(static_cast<int>(update.availability)), update.name.value_or("")});
  co_return;
}

Backend::Op<void> RecordingBackend::remove_node(std::string_view node, bool force) const {
  record("remove_node", {std::string(node), flag(force)});
  co_return;
}

Backend::Op<CreatedWithWarnings> RecordingBackend::create_service(
    ServiceCreateOptions options) const {
  const auto s =
      record("create_service",
             {options.spec.annotations.name,
              options.registry_auth ? optional_text(options.registry_auth->username) : "no auth"});
  co_return s->created_service;
}

Backend::Op<std::vector<ServiceSummary>> RecordingBackend::list_services() const {
  const auto s = record("list_services", {});
  co_return s->services;
}

Backend::Op<ServiceDetail> RecordingBackend::inspect_service(std::string_view service) const {
  const auto s = record("inspect_service", {std::string(service)});
  const auto& found = find(
      s->services, service, "service", [](const ServiceSummary& x) { return x.service.id.str(); },
      [](const ServiceSummary& x) { return x.service.spec.annotations.name; });
  co_return ServiceDetail{found.service};
}

Backend::Op<std::vector<std::string>> RecordingBackend::update_service(
    std::string_view service, std::uint64_t version, ServiceUpdateOptions options) const {
  const auto s = record("update_service", {std::string(service), std::to_string(version),
                                           options.spec.annotations.name, flag(options.rollback)});
  co_return s->update_warnings;
}

Backend::Op<void> RecordingBackend::remove_service(std::string_view service) const {
  record("remove_service", {std::string(service)});
  co_return;
}

Backend::Op<std::vector<TaskSummary>> RecordingBackend::list_tasks(TaskFilters filters) const {
  const auto s = record("list_tasks", {fmt::format("service={}", fmt::join(filters.services, ",")),
                                       fmt::format("node={}", fmt::join(filters.nodes, ","))});
  co_return s->tasks;
}

Backend::Op<TaskDetail> RecordingBackend::inspect_task(std::string_view task) const {
  const auto s = record("inspect_task", {std::string(task)});
  const auto& found = find(
      s->tasks, task, "task", [](const TaskSummary& t) { return t.task.id.str(); },
      [](const TaskSummary& t) { return t.task.annotations.name; });
  co_return TaskDetail{found.task};
}

Backend::Op<std::string> RecordingBackend::create_secret(core::SecretSpec spec) const {
  const auto s = record("create_secret", {spec.annotations.name});
  co_return s->created_object_id;
}

Backend::Op<std::vector<core::Secret>> RecordingBackend::list_secrets() const {
  const auto s = record("list_secrets", {});
  co_return s->secrets;
}

Backend::Op<core::Secret> RecordingBackend::inspect_secret(std::string_view secret) const {
  const auto s = record("inspect_secret", {std::string(secret)});
  co_return find(
      s->secrets, secret, "secret", [](const core::Secret& x) { return x.id.str(); },
      [](const core::Secret& x) { return x.spec.annotations.name; });
}

Backend::Op<void> RecordingBackend::remove_secret(std::string_view secret) const {
  record("remove_secret", {std::string(secret)});
  co_return;
}

Backend::Op<std::string> RecordingBackend::create_config(core::ConfigSpec spec) const {
  const auto s = record("create_config", {spec.annotations.name});
  co_return s->created_object_id;
}

Backend::Op<std::vector<core::Config>> RecordingBackend::list_configs() const {
  const auto s = record("list_configs", {});
  co_return s->configs;
}

Backend::Op<core::Config> RecordingBackend::inspect_config(std::string_view config) const {
  const auto s = record("inspect_config", {std::string(config)});
  co_return find(
      s->configs, config, "config", [](const core::Config& x) { return x.id.str(); },
      [](const core::Config& x) { return x.spec.annotations.name; });
}

Backend::Op<void> RecordingBackend::remove_config(std::string_view config) const {
  record("remove_config", {std::string(config)});
  co_return;
}

}  // namespace vorn::api::testing
