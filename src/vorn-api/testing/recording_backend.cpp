#include "vorn-api/testing/recording_backend.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstdint>
#include <type_traits>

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

// An operation's name as a template argument, so that each operation can have answers of its own.
template <std::size_t N>
struct OperationName {
  constexpr OperationName(const char (&text)[N]) { std::copy_n(text, N, chars); }
  char chars[N];
};

template <OperationName Name>
struct Operation {
  static constexpr std::string_view text{Name.chars, sizeof(Name.chars) - 1};
};

using Texts = std::vector<std::string>;

// What an argument records, by its type.
void describe(Texts& out, std::string_view text) { out.emplace_back(text); }
void describe(Texts& out, bool value) { out.push_back(flag(value)); }
void describe(Texts& out, std::uint64_t value) { out.push_back(std::to_string(value)); }

void describe(Texts& out, const std::optional<std::chrono::nanoseconds>& timeout) {
  out.push_back(
      timeout
          ? fmt::format("{}s", std::chrono::duration_cast<std::chrono::seconds>(*timeout).count())
          : "none");
}

void describe(Texts& out, const std::optional<Time>& since) {
  out.push_back(since ? std::to_string(since->time_since_epoch().count()) : "none");
}

void describe(Texts& out, const std::optional<RegistryAuth>& auth) {
  out.push_back(auth ? optional_text(auth->username) : "no auth");
}

void describe(Texts& out, const std::optional<core::Platform>& platform) {
  out.push_back(platform ? fmt::format("{}/{}", platform->os, platform->arch) : "no platform");
}

void describe(Texts& out, WaitCondition condition) {
  static constexpr std::string_view kWords[] = {"not-running", "next-exit", "removed"};
  out.emplace_back(kWords[static_cast<int>(condition)]);
}

void describe(Texts& out, const CreateContainerOptions& options) {
  out.push_back(options.name.value_or(""));
  out.push_back(options.image);
}

void describe(Texts& out, const LogOptions& options) {
  out.push_back(fmt::format(
      "follow={} stdout={} stderr={} timestamps={} tail={} since={}", options.follow,
      options.std_out, options.std_err, options.timestamps,
      options.tail ? std::to_string(*options.tail) : "all",
      options.since ? std::to_string(options.since->time_since_epoch().count()) : "none"));
  if (options.until) {
    out.back() += fmt::format(" until={}", options.until->time_since_epoch().count());
  }
}

void describe(Texts& out, const ExecConfig& config) {
  out.push_back(fmt::format("{}", fmt::join(config.cmd, " ")));
}

void describe(Texts& out, const CreateVolumeOptions& options) {
  out.push_back(options.name);
  out.push_back(options.driver);
}

void describe(Texts& out, const core::NetworkSpec& spec) {
  out.push_back(spec.annotations.name);
  out.push_back(flag(spec.ingress));
}

void describe(Texts& out, const NetworkConnectOptions& options) {
  out.push_back(options.container);
  out.push_back(fmt::format("{}", fmt::join(options.aliases, ",")));
}

void describe(Texts& out, const std::pair<std::string, bool>& container_and_force) {
  out.push_back(container_and_force.first);
  out.push_back(flag(container_and_force.second));
}

void describe(Texts& out, const SwarmInitOptions& options) {
  out.push_back(optional_text(options.listen_addr));
  out.push_back(optional_text(options.advertise_addr));
  out.push_back(flag(options.autolock));
}

void describe(Texts& out, const SwarmJoinOptions& options) {
  out.push_back(fmt::format("{}", fmt::join(options.remote_addrs, ",")));
}

void describe(Texts& out, const NodeSpecUpdate& update) {
  out.push_back(update.role == core::NodeRole::Manager ? "manager" : "worker");
  out.push_back(std::to_string(static_cast<int>(update.availability)));
  out.push_back(update.name.value_or(""));
}

void describe(Texts& out, const ServiceCreateOptions& options) {
  out.push_back(options.spec.annotations.name);
  describe(out, options.registry_auth);
}

void describe(Texts& out, const ServiceUpdateOptions& options) {
  out.push_back(options.spec.annotations.name);
  out.push_back(flag(options.rollback));
}

void describe(Texts& out, const TaskFilters& filters) {
  out.push_back(fmt::format("service={}", fmt::join(filters.services, ",")));
  out.push_back(fmt::format("node={}", fmt::join(filters.nodes, ",")));
}

void describe(Texts& out, const core::SecretSpec& spec) { out.push_back(spec.annotations.name); }
void describe(Texts& out, const core::ConfigSpec& spec) { out.push_back(spec.annotations.name); }

// What a call records: its arguments, each described by its type, unless the operation records
// its own way.
template <OperationName Name, class... Arguments>
Texts arguments_of(Operation<Name>, const Arguments&... arguments) {
  Texts out;
  (describe(out, arguments), ...);
  return out;
}

Texts arguments_of(Operation<"swarm_rotate_token">, bool manager) {
  return {manager ? "manager" : "worker"};
}

// The script a call answers from, and the counts of what it hands out.
struct Scripted {
  std::shared_ptr<const RecordingBackend::Script> script;
  std::shared_ptr<RecordingBackend::Live> live;
  const RecordingBackend::Script* operator->() const { return script.get(); }
};

template <class T>
using Answer = Backend::Op<T>;

// ---- the answers of the operations that have one ----
// (Parameters are named, docs/conventions.md. An answer that needs none of the call's arguments
// takes none.)

Answer<CreatedWithWarnings> answer(Operation<"create_container">, Scripted s) {
  co_return s->created_container;
}

Answer<StateChange> answer(Operation<"start_container">, Scripted s) { co_return s->start_change; }

Answer<StateChange> answer(Operation<"stop_container">, Scripted s) { co_return s->stop_change; }

Answer<SharedContainerList> answer(Operation<"list_containers">, Scripted s) {
  auto list = std::make_shared<ContainerList>();
  list->rows = s->containers;
  co_return list;
}

Answer<ContainerInspect> answer(Operation<"inspect_container">, Scripted s,
                                std::string_view container) {
  const ContainerSummary& c = find_container(*s.script, container);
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

Answer<WaitResult> answer(Operation<"wait_container">, Scripted s) {
  if (s->wait_forever) {
    LiveGuard alive(s.live, &RecordingBackend::Live::waits);
    asio::steady_timer forever(co_await asio::this_coro::executor, std::chrono::hours(24));
    co_await forever.async_wait(asio::use_awaitable);
  }
  co_return s->wait;
}

// The script's `items` as a stream, counted live while it exists.
template <class T>
Answer<AsyncStream<T>> stream_answer(Scripted s, std::vector<T> items) {
  const auto executor = co_await asio::this_coro::executor;
  co_return scripted_stream(executor, std::move(items), s->hold_streams_open,
                            LiveGuard(s.live, &RecordingBackend::Live::streams));
}

Answer<AsyncStream<LogFrame>> answer(Operation<"container_logs">, Scripted s) {
  return stream_answer(s, s->logs);
}

Answer<AsyncStream<PullProgressLine>> answer(Operation<"pull_image">, Scripted s) {
  return stream_answer(s, s->pull);
}

Answer<AsyncStream<EventMessage>> answer(Operation<"events">, Scripted s) {
  return stream_answer(s, s->events);
}

Answer<std::vector<ImageSummary>> answer(Operation<"list_images">, Scripted s) {
  co_return s->images;
}

Answer<PrunedVolumes> answer(Operation<"prune_containers">, Scripted s) {
  co_return s->pruned_containers;
}

Answer<PrunedImages> answer(Operation<"prune_images">, Scripted s) { co_return s->pruned_images; }

Answer<PrunedNetworks> answer(Operation<"prune_networks">, Scripted s) {
  co_return s->pruned_networks;
}

Answer<PrunedVolumes> answer(Operation<"prune_volumes">, Scripted s) {
  co_return s->pruned_volumes;
}

Answer<ExecId> answer(Operation<"create_exec">, Scripted s) { co_return ExecId{s->exec_id}; }

Answer<ExecStream> answer(Operation<"start_exec">, Scripted s) {
  auto [sender, receiver] = OneShot<std::int64_t>::channel();
  if (s->exec_exit_code) sender.send(*s->exec_exit_code);
  const auto executor = co_await asio::this_coro::executor;
  co_return ExecStream{
      scripted_stream(executor, s->exec_output, s->hold_streams_open,
                      LiveGuard(s.live, &RecordingBackend::Live::streams), s->exec_output_delay),
      std::move(receiver)};
}

Answer<ExecInspect> answer(Operation<"inspect_exec">, Scripted s) { co_return s->exec; }

Answer<VolumeInfo> answer(Operation<"create_volume">, [[maybe_unused]] Scripted s,
                          CreateVolumeOptions options) {
  VolumeInfo created;
  created.name = options.name;
  created.driver = options.driver;
  created.labels = options.labels;
  created.options = options.driver_opts;
  co_return created;
}

Answer<std::vector<VolumeInfo>> answer(Operation<"list_volumes">, Scripted s) {
  co_return s->volumes;
}

Answer<std::vector<NetworkSummary>> answer(Operation<"list_networks">, Scripted s) {
  co_return s->networks;
}

Answer<NetworkDetail> answer(Operation<"inspect_network">, Scripted s, std::string_view network) {
  const auto& found = find(
      s->networks, network, "network", [](const NetworkSummary& n) { return n.network.id.str(); },
      [](const NetworkSummary& n) { return n.network.spec.annotations.name; });
  co_return NetworkDetail{found.network, {}, found.gateway};
}

Answer<CreatedNetwork> answer(Operation<"create_network">, Scripted s) {
  co_return s->created_network;
}

Answer<Counts> answer(Operation<"system_counts">, Scripted s) { co_return s->counts; }

Answer<SystemSummary> answer(Operation<"system_summary">, Scripted s) {
  co_return SystemSummary{s->counts, s->swarm_status};
}

Answer<std::string> answer(Operation<"swarm_init">, Scripted s) { co_return s->new_node_id; }

Answer<SwarmDetail> answer(Operation<"swarm_inspect">, Scripted s) { co_return s->swarm; }

Answer<SwarmDetail> answer(Operation<"swarm_rotate_token">, Scripted s) { co_return s->swarm; }

Answer<SwarmDetail> answer(Operation<"swarm_set_autolock">, Scripted s, bool enabled) {
  SwarmDetail out = s->swarm;
  out.spec.autolock = enabled;
  co_return out;
}

Answer<std::string> answer(Operation<"swarm_unlock_key">, Scripted s) { co_return s->unlock_key; }

Answer<SwarmDetail> answer(Operation<"swarm_rotate_unlock_key">, Scripted s) { co_return s->swarm; }

Answer<SwarmDetail> answer(Operation<"swarm_rotate_ca">, Scripted s, std::uint64_t force_rotate) {
  SwarmDetail out = s->swarm;
  out.spec.ca.force_rotate = force_rotate;
  co_return out;
}

Answer<SwarmStatus> answer(Operation<"swarm_status">, Scripted s) {
  if (!s->swarm_status) throw BackendError::not_implemented("no swarm status in the script");
  co_return *s->swarm_status;
}

Answer<std::vector<NodeSummary>> answer(Operation<"list_nodes">, Scripted s) { co_return s->nodes; }

Answer<NodeDetail> answer(Operation<"inspect_node">, Scripted s, std::string_view node) {
  const auto& found = find(
      s->nodes, node, "node", [](const NodeSummary& n) { return n.node.id.str(); },
      [](const NodeSummary& n) { return n.node.spec.name.value_or(""); });
  co_return NodeDetail{found.node};
}

Answer<CreatedWithWarnings> answer(Operation<"create_service">, Scripted s) {
  co_return s->created_service;
}

Answer<std::vector<ServiceSummary>> answer(Operation<"list_services">, Scripted s) {
  co_return s->services;
}

Answer<ServiceDetail> answer(Operation<"inspect_service">, Scripted s, std::string_view service) {
  const auto& found = find(
      s->services, service, "service", [](const ServiceSummary& x) { return x.service.id.str(); },
      [](const ServiceSummary& x) { return x.service.spec.annotations.name; });
  co_return ServiceDetail{found.service};
}

Answer<std::vector<std::string>> answer(Operation<"update_service">, Scripted s) {
  co_return s->update_warnings;
}

Answer<std::vector<TaskSummary>> answer(Operation<"list_tasks">, Scripted s) { co_return s->tasks; }

Answer<TaskDetail> answer(Operation<"inspect_task">, Scripted s, std::string_view task) {
  const auto& found = find(
      s->tasks, task, "task", [](const TaskSummary& t) { return t.task.id.str(); },
      [](const TaskSummary& t) { return t.task.annotations.name; });
  co_return TaskDetail{found.task, {}};
}

Answer<std::string> answer(Operation<"create_secret">, Scripted s) {
  co_return s->created_object_id;
}

Answer<std::vector<core::Secret>> answer(Operation<"list_secrets">, Scripted s) {
  co_return s->secrets;
}

Answer<core::Secret> answer(Operation<"inspect_secret">, Scripted s, std::string_view secret) {
  co_return find(
      s->secrets, secret, "secret", [](const core::Secret& x) { return x.id.str(); },
      [](const core::Secret& x) { return x.spec.annotations.name; });
}

Answer<std::string> answer(Operation<"create_config">, Scripted s) {
  co_return s->created_object_id;
}

Answer<std::vector<core::Config>> answer(Operation<"list_configs">, Scripted s) {
  co_return s->configs;
}

Answer<core::Config> answer(Operation<"inspect_config">, Scripted s, std::string_view config) {
  co_return find(
      s->configs, config, "config", [](const core::Config& x) { return x.id.str(); },
      [](const core::Config& x) { return x.spec.annotations.name; });
}

// The operation's own answer, given the call's arguments or none; without one, an operation with
// no result succeeds and any other is refused.
template <class T, OperationName Name, class... Arguments>
Answer<T> respond(Operation<Name> operation, Scripted s, Arguments... arguments) {
  if constexpr (requires { answer(operation, s, arguments...); }) {
    co_return co_await answer(operation, std::move(s), std::move(arguments)...);
  } else if constexpr (requires { answer(operation, s); }) {
    co_return co_await answer(operation, std::move(s));
  } else if constexpr (std::is_void_v<T>) {
    co_return;
  } else {
    throw BackendError::not_implemented(
        fmt::format("{} has no answer in the recording backend", operation.text));
  }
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

// Each operation: its call recorded (or its failure thrown), then its answer.
#define VORN_RECORDED_OPERATION(result, operation, parameters, ...)                              \
  Backend::Op<result> RecordingBackend::operation parameters const {                             \
    using Named = Operation<#operation>;                                                         \
    Scripted scripted{                                                                           \
        record(std::string(Named::text), arguments_of(Named() __VA_OPT__(, ) __VA_ARGS__)),      \
        live_};                                                                                  \
    co_return co_await respond<result>(Named(), std::move(scripted) __VA_OPT__(, ) __VA_ARGS__); \
  }

VORN_BACKEND_OPERATIONS(VORN_RECORDED_OPERATION)

#undef VORN_RECORDED_OPERATION

}  // namespace vorn::api::testing
