/*
 * Maps the cluster's objects to the wire structs of the API's replies: swarm, node, service, task,
 * network, config and secret. Each function builds a fresh struct from const input and keeps
 * nothing between calls. The larger documents are put together from the smaller ones: service uses
 * service_spec, which uses task_template, and task uses task_template directly. Small helpers keep
 * enum words, durations, times and ports in one form. An unset input either leaves its wire field
 * unset or turns into an empty text or 0, and clients can see which.
 */
#include "vorn-api/render/cluster.hpp"

#include <sodium.h>

#include <limits>

#include "vorn-api/timefmt.hpp"
#include "vorn-base/codec/record.hpp"
#include "vorn-core/naming.hpp"

namespace vorn::api::render::cluster {

namespace {

// The word sent is whatever rec::enum_name gives, so renaming a value there changes the API's
// output as well.
template <class E>
std::string word(E e) {
  return std::string(rec::enum_name(e));
}

// Any order other than StartFirst reads as stop-first.
std::string order_word(core::UpdateOrder o) {
  return o == core::UpdateOrder::StartFirst ? "start-first" : "stop-first";
}

std::string local_state_word(LocalNodeState s) {
  // There is no default label, so a compiler can warn when a new state is not handled. The return
  // below the switch covers a value outside the enumerators.
  switch (s) {
    case LocalNodeState::Inactive:
      return "inactive";
    case LocalNodeState::Pending:
      return "pending";
    case LocalNodeState::Active:
      return "active";
    case LocalNodeState::Error:
      return "error";
    case LocalNodeState::Locked:
      return "locked";
  }
  return "inactive";
}

std::string standard_base64(const std::vector<std::uint8_t>& data) {
  // The length macro counts the terminating NUL that sodium writes, so the buffer is one longer
  // than the text: three bytes need 5, four characters and the NUL. Empty data needs 1 and ends up
  // as an empty text.
  std::string out(sodium_base64_ENCODED_LEN(data.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), data.data(), data.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);  // the terminating NUL
  return out;
}

types::PortConfigWire port(const core::PortConfig& p) {
  types::PortConfigWire w;
  w.name = p.name;
  w.protocol = word(p.protocol);
  w.target_port = p.target_port;
  w.published_port = p.published_port;
  w.publish_mode = word(p.publish_mode);
  return w;
}

std::vector<types::PortConfigWire> ports(const std::vector<core::PortConfig>& list) {
  std::vector<types::PortConfigWire> out;
  out.reserve(list.size());
  for (const auto& p : list) out.push_back(port(p));
  return out;
}

types::ObjectVersionWire version(const core::Meta& meta) { return {meta.version.value}; }

// Secrets and configs are both placed in a container as files, so both kinds of reference take
// their target from here.
types::FileTargetWire file(const core::FileTarget& f) {
  types::FileTargetWire w;
  w.name = f.name;
  w.uid = f.uid;
  w.gid = f.gid;
  w.mode = f.mode;
  return w;
}

}  // namespace

std::int64_t duration_nanos(const Duration& d) {
  const auto n = d.as_nanos();
  // The wire type is signed. A duration with no nanosecond count, or one above 9223372036854775807
  // (about 292 years), is capped there instead of wrapping to a negative number.
  if (!n || *n > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    return std::numeric_limits<std::int64_t>::max();
  }
  return static_cast<std::int64_t>(*n);
}

std::string time_text(const Timestamp& t) {
  // Points chrono's nanosecond clock cannot hold fall back to the stored form's own writer.
  constexpr std::int64_t kMaxSeconds = std::numeric_limits<std::int64_t>::max() / 1'000'000'000 - 1;
  // The limit is 9223372035, one whole second below what fits. At 9223372036 seconds a fraction of
  // 999999999 nanoseconds would overflow the sum below, which ends at 9223372036854775807.
  if (t.seconds > kMaxSeconds || t.seconds < -kMaxSeconds) return format_rfc3339(t);
  return timefmt::rfc3339_nano(
      Time(std::chrono::nanoseconds(t.seconds * 1'000'000'000 + std::int64_t{t.nanos})));
}

types::SwarmInfoResponse swarm_info(const SwarmStatus& s) {
  types::SwarmInfoResponse out;
  out.node_id = s.node_id;
  out.node_addr = s.node_addr;
  out.local_node_state = local_state_word(s.local_node_state);
  out.control_available = s.control_available;
  out.error = s.error;
  // With no managers known the field stays unset; it is not sent as an empty list.
  if (!s.remote_managers.empty()) {
    out.remote_managers.emplace();
    for (const auto& [id, addr] : s.remote_managers) {
      out.remote_managers->push_back(types::RemoteManagerWire{id, addr});
    }
  }
  out.nodes = static_cast<std::int64_t>(s.nodes);
  out.managers = static_cast<std::int64_t>(s.managers);
  if (s.cluster) {
    // The swarm document is built once and its parts are moved into the shorter cluster record.
    // The join tokens that swarm also fills in are not among the fields taken, so the info reply
    // does not carry them. The initializer is positional and has to follow the field order of
    // ClusterInfoWire.
    types::SwarmResponse whole = swarm(*s.cluster);
    out.cluster = types::ClusterInfoWire{std::move(whole.id),
                                         whole.version,
                                         std::move(whole.created_at),
                                         std::move(whole.updated_at),
                                         std::move(whole.spec),
                                         std::move(whole.tls_info),
                                         whole.root_rotation_in_progress,
                                         whole.data_path_port,
                                         std::move(whole.default_addr_pool),
                                         whole.subnet_size};
  }
  return out;
}

// Works on a copy, so the caller's info keeps its counts; everything but the two counts goes
// through unchanged.
types::SwarmInfoResponse swarm_info_static(const types::SwarmInfoResponse& info) {
  types::SwarmInfoResponse out = info;
  out.nodes = 0;
  out.managers = 0;
  return out;
}

types::SwarmResponse swarm(const SwarmDetail& d) {
  types::SwarmResponse out;
  out.id = d.id;
  out.version.index = d.version;
  // These times go straight to rfc3339_nano, without the range check that time_text makes for
  // stored timestamps.
  out.created_at = timefmt::rfc3339_nano(d.created_at);
  out.updated_at = timefmt::rfc3339_nano(d.updated_at);
  const auto& spec = d.spec;
  out.spec.name = spec.annotations.name;
  out.spec.labels = spec.annotations.labels;
  // A constant that is not read from the specification, so the reply says 5 for every swarm. The
  // data path port further down is fixed at 0 in the same way.
  out.spec.orchestration.task_history_retention_limit = 5;
  out.spec.raft.snapshot_interval = spec.raft.snapshot_interval;
  out.spec.raft.log_entries_for_slow_followers = spec.raft.log_entries_for_slow_followers;
  out.spec.raft.election_tick = spec.raft.election_tick;
  out.spec.raft.heartbeat_tick = spec.raft.heartbeat_tick;
  // The wire carries durations as whole nanoseconds: a period of 5 seconds goes out as 5000000000.
  out.spec.dispatcher.heartbeat_period = duration_nanos(spec.dispatcher.heartbeat_period);
  out.spec.ca_config.node_cert_expiry = duration_nanos(spec.ca.node_cert_expiry);
  out.spec.ca_config.force_rotate = spec.ca.force_rotate;
  out.spec.encryption_config.auto_lock_managers = spec.autolock;
  out.tls_info.trust_root = d.trust_root;
  out.root_rotation_in_progress = d.root_rotation_in_progress;
  out.default_addr_pool = spec.default_address_pool;
  out.subnet_size = spec.subnet_size;
  out.data_path_port = 0;
  out.join_tokens.worker = d.worker_join_token;
  out.join_tokens.manager = d.manager_join_token;
  return out;
}

types::NodeResponse node(const core::Node& n) {
  types::NodeResponse out;
  out.id = n.id.str();
  out.version = version(n.meta);
  out.created_at = time_text(n.meta.created_at);
  out.updated_at = time_text(n.meta.updated_at);
  // A node without a name of its own is sent with an empty one; the host name is reported
  // separately in the description.
  out.spec.name = n.spec.name.value_or("");
  out.spec.labels = n.spec.labels;
  out.spec.role = word(n.spec.role);
  out.spec.availability = word(n.spec.availability);
  // Without a description the wire struct keeps its defaults, and the reply still has the
  // description field.
  if (n.description) {
    const auto& d = *n.description;
    out.description.hostname = d.hostname;
    out.description.platform.architecture = d.platform.arch;
    out.description.platform.os = d.platform.os;
    out.description.resources.nano_cpus = d.resources.nano_cpus;
    out.description.resources.memory_bytes = d.resources.memory_bytes;
    out.description.engine.engine_version = d.engine.version;
    out.description.engine.labels = d.engine.labels;
  }
  out.status.state = word(n.status.state);
  out.status.message = n.status.message;
  out.status.addr = n.status.addr;
  // Unset for a node that has no manager status, so that no blank record goes out in its place.
  if (n.manager_status) {
    out.manager_status = types::ManagerStatusWire{
        n.manager_status->leader, word(n.manager_status->reachability), n.manager_status->addr};
  }
  return out;
}

// Serves both the update and the rollback settings of a service, so a change here shows in both.
types::UpdateConfigWire update_config(const core::UpdateConfig& c) {
  types::UpdateConfigWire w;
  w.parallelism = c.parallelism;
  w.delay = duration_nanos(c.delay);
  w.failure_action = word(c.failure_action);
  w.monitor = duration_nanos(c.monitor);
  w.max_failure_ratio = c.max_failure_ratio;
  w.order = order_word(c.order);
  return w;
}

// Used for the specification of a service and for that of a single task, so the two replies show a
// template in the same shape. Absent texts become empty and absent durations 0, while the
// healthcheck and DNS records are left unset when the specification has none.
types::TaskTemplateWire task_template(const core::TaskSpec& spec) {
  types::TaskTemplateWire out;
  const auto& c = spec.container;
  auto& w = out.container_spec;
  w.image = c.image;
  w.labels = c.labels;
  w.command = c.command;
  w.args = c.args;
  w.hostname = c.hostname.value_or("");
  w.env = c.env;
  w.dir = c.dir.value_or("");
  w.user = c.user.value_or("");
  w.groups = c.groups;
  w.tty = c.tty;
  w.open_stdin = c.open_stdin;
  w.read_only = c.read_only;
  for (const auto& m : c.mounts) {
    types::MountWire mw;
    mw.type = word(m.type);
    mw.source = m.source.value_or("");
    mw.target = m.target;
    mw.read_only = m.read_only;
    w.mounts.push_back(std::move(mw));
  }
  w.stop_signal = c.stop_signal.value_or("");
  // An unset grace period and one of zero both go out as 0, and a reader of the reply cannot tell
  // them apart.
  w.stop_grace_period = c.stop_grace_period ? duration_nanos(*c.stop_grace_period) : 0;
  if (c.healthcheck) {
    types::HealthcheckWire h;
    h.test = c.healthcheck->test;
    // The three healthcheck times follow the same rule: 0 when unset, nanoseconds otherwise.
    h.interval = c.healthcheck->interval ? duration_nanos(*c.healthcheck->interval) : 0;
    h.timeout = c.healthcheck->timeout ? duration_nanos(*c.healthcheck->timeout) : 0;
    h.start_period = c.healthcheck->start_period ? duration_nanos(*c.healthcheck->start_period) : 0;
    h.retries = c.healthcheck->retries;
    w.healthcheck = std::move(h);
  }
  w.hosts = c.hosts;
  if (c.dns_config) {
    w.dns_config = types::DnsConfigWire{c.dns_config->nameservers, c.dns_config->search,
                                        c.dns_config->options};
  }
  for (const auto& s : c.secrets) {
    // A reference is made of the target file, the id and the name; no payload is copied into the
    // template. Configs are handled alike below.
    w.secrets.push_back(types::SecretReferenceWire{file(s.file), s.secret_id.str(), s.secret_name});
  }
  for (const auto& s : c.configs) {
    w.configs.push_back(types::ConfigReferenceWire{file(s.file), s.config_id.str(), s.config_name});
  }

  // Both branches set out.resources, so a task without limits or reservations sends an empty
  // record and not an absent one. If only one side is given, the other stays unset inside the
  // record.
  if (spec.resources.limits || spec.resources.reservations) {
    types::ResourceRequirementsWire r;
    if (spec.resources.limits) {
      // The stored limits supply two of the three wire fields; the last is always 0.
      r.limits = types::LimitWire{spec.resources.limits->nano_cpus,
                                  spec.resources.limits->memory_bytes, 0};
    }
    if (spec.resources.reservations) {
      r.reservations = types::ResourcesWire{spec.resources.reservations->nano_cpus,
                                            spec.resources.reservations->memory_bytes};
    }
    out.resources = std::move(r);
  } else {
    out.resources = types::ResourceRequirementsWire{};
  }
  // The restart policy is written for every template, since the specification holds it as a plain
  // value and not as an optional one.
  types::TaskRestartPolicyWire restart;
  restart.condition = word(spec.restart.condition);
  restart.delay = duration_nanos(spec.restart.delay);
  restart.max_attempts = spec.restart.max_attempts;
  restart.window = duration_nanos(spec.restart.window);
  out.restart_policy = std::move(restart);
  types::PlacementWire placement;
  placement.constraints = spec.placement.constraints;
  for (const auto& p : spec.placement.preferences) {
    types::PlacementPreferenceWire pw;
    // A preference without a spread still gets its entry, which keeps the list at the same length
    // and in the same order as the stored one.
    if (p.spread) pw.spread = types::SpreadPreferenceWire{p.spread->spread_descriptor};
    placement.preferences.push_back(std::move(pw));
  }
  placement.max_replicas = spec.placement.max_replicas;
  for (const auto& p : spec.placement.platforms) {
    placement.platforms.push_back(types::PlatformWire{p.arch, p.os});
  }
  out.placement = std::move(placement);
  for (const auto& n : spec.networks) {
    out.networks.push_back(types::NetworkAttachmentConfigWire{n.target, n.aliases});
  }
  out.force_update = spec.force_update;
  // Fixed for every template; nothing in the specification is consulted.
  out.runtime = "container";
  return out;
}

types::ServiceSpecWire service_spec(const core::ServiceSpec& spec) {
  types::ServiceSpecWire out;
  out.name = spec.annotations.name;
  out.labels = spec.annotations.labels;
  out.task_template = task_template(spec.task);
  // Sets exactly one member of out.mode, which is how a reader learns the mode. The last branch
  // takes whatever the first three do not name, so a mode added to the variant would go out as a
  // global job until it gets a branch of its own.
  std::visit(
      [&](const auto& m) {
        using M = std::decay_t<decltype(m)>;
        if constexpr (std::is_same_v<M, core::ReplicatedMode>) {
          out.mode.replicated = types::ReplicatedModeWire{m.replicas};
        } else if constexpr (std::is_same_v<M, core::GlobalMode>) {
          out.mode.global = types::GlobalModeWire{};
        } else if constexpr (std::is_same_v<M, core::ReplicatedJobMode>) {
          out.mode.replicated_job =
              types::ReplicatedJobModeWire{m.max_concurrent, m.total_completions};
        } else {
          out.mode.global_job = types::GlobalModeWire{};
        }
      },
      spec.mode.value);
  if (spec.update) out.update_config = update_config(*spec.update);
  if (spec.rollback) out.rollback_config = update_config(*spec.rollback);
  // The resolution mode is always sent as dnsrr, and the stored endpoint supplies just the ports.
  // A service without an endpoint leaves the field unset.
  if (spec.endpoint)
    out.endpoint_spec = types::EndpointSpecWire{"dnsrr", ports(spec.endpoint->ports)};
  return out;
}

// The task counts come from the caller because the service record does not hold them here. Without
// them service_status stays unset, which differs from sending three zeros.
types::ServiceResponse service(const core::Service& s, const std::optional<TaskCounts>& counts) {
  types::ServiceResponse out;
  out.id = s.id.str();
  out.version = version(s.meta);
  out.created_at = time_text(s.meta.created_at);
  out.updated_at = time_text(s.meta.updated_at);
  out.spec = service_spec(s.spec);
  if (s.previous_spec) out.previous_spec = service_spec(*s.previous_spec);
  if (s.endpoint) {
    // Two port lists are sent: the one in the endpoint's specification and the one the endpoint
    // itself holds. They are read from different places and should not be swapped.
    out.endpoint.spec = types::EndpointSpecWire{"dnsrr", ports(s.endpoint->spec.ports)};
    out.endpoint.ports = ports(s.endpoint->ports);
  }
  if (s.update_status) {
    types::UpdateStatusWire u;
    u.state = word(s.update_status->state);
    // Each of the two times is sent only once it is recorded, so an update still running has no
    // completion time made up for it.
    if (s.update_status->started_at) u.started_at = time_text(*s.update_status->started_at);
    if (s.update_status->completed_at) u.completed_at = time_text(*s.update_status->completed_at);
    u.message = s.update_status->message;
    out.update_status = std::move(u);
  }
  if (counts) {
    out.service_status =
        types::ServiceStatusWire{counts->running, counts->desired, counts->completed};
  }
  // A job runs once per specification: its iteration is the version that last changed the
  // specification, and only a specification change (or the ports it publishes) writes a job
  // service, so its last write is when that run began.
  if (std::holds_alternative<core::ReplicatedJobMode>(s.spec.mode.value) ||
      std::holds_alternative<core::GlobalJobMode>(s.spec.mode.value)) {
    out.job_status = types::JobStatusWire{types::ObjectVersionWire{s.spec_version},
                                          time_text(s.meta.updated_at)};
  }
  return out;
}

// The networks are passed in to give names and settings to the ids a task holds. The list may
// contain null entries, which are skipped, and networks the task does not use, which are ignored.
types::TaskResponse task(const core::Task& t,
                         const std::vector<std::shared_ptr<const core::Network>>& networks) {
  types::TaskResponse out;
  out.id = t.id.str();
  out.version = version(t.meta);
  out.created_at = time_text(t.meta.created_at);
  out.updated_at = time_text(t.meta.updated_at);
  out.name = t.annotations.name;
  out.labels = t.annotations.labels;
  out.spec = task_template(t.spec);
  out.service_id = t.service_id ? t.service_id->str() : "";
  // For a task of a job this slot is replaced further down, and the name set above may be too, so
  // the job block has to stay after these lines.
  out.slot = t.slot;
  out.node_id = t.node_id ? t.node_id->str() : "";
  out.status.timestamp = time_text(t.status.timestamp);
  out.status.state = std::string(core::to_string(t.status.state));
  out.status.message = t.status.message;
  out.status.err = t.status.err.value_or("");
  // A task with no container recorded leaves container_status unset. Once there is one, a missing
  // pid or exit code reads as 0, so an exit code of 0 can also mean that none was recorded yet.
  if (t.status.container) {
    const auto& c = *t.status.container;
    // The id the container answers to (a task's container carries the task's id); the jail
    // number is the container's own inspect field, and the same numbers recur on every host.
    out.status.container_status =
        types::TaskContainerStatusWire{t.id.str(), c.pid.value_or(0), c.exit_code.value_or(0)};
  }
  out.status.port_status.ports = ports(t.status.port_status);
  out.desired_state = std::string(core::to_string(t.desired_state));
  for (const auto& n : t.networks) {
    // The reference starts with its id alone. If no network in the list has that id, the
    // attachment is still sent with its addresses and the specification stays unset.
    types::NetworkRefWire ref{n.network_id.str(), std::nullopt};
    for (const auto& network : networks) {
      if (!network || network->id != n.network_id) continue;
      // Any driver other than Overlay is reported as bridge, as it is in network_document.
      const bool overlay = network->spec.driver == core::NetworkDriver::Overlay;
      ref.spec = types::NetworkRefSpecWire{
          network->spec.annotations.name,   network->spec.annotations.labels,
          {overlay ? "overlay" : "bridge"}, network->spec.internal,
          network->spec.attachable,         network->spec.ingress};
      break;
    }
    out.networks_attachments.push_back(types::NetworkAttachmentWire{std::move(ref), n.addresses});
  }
  if (t.job_iteration) {
    out.job_iteration = types::ObjectVersionWire{*t.job_iteration};
    // A replicated job's completions are numbered from 0 here (core::naming::shown_slot), its runs
    // named by that number as its containers are; a global job's runs have slot 0 and go by node.
    out.slot = core::naming::shown_slot(t);
    // Without the service's name there is nothing to build the run's name from, so the stored name
    // set earlier stays.
    if (!t.service_annotations.name.empty()) {
      out.name = core::naming::task_name(t.service_annotations.name,
                                         core::naming::shown_slot_part(t), t.id);
    }
  }
  return out;
}

types::NetworkResponse network_document(const core::Network& n,
                                        const std::optional<std::string>& gateway,
                                        const std::vector<NetworkEndpointInfo>& containers) {
  types::NetworkResponse out;
  // This one test decides both scope and driver, so the reply pairs overlay with swarm and bridge
  // with local and never mixes them.
  const bool overlay = n.spec.driver == core::NetworkDriver::Overlay;
  out.name = n.spec.annotations.name;
  out.id = n.id.str();
  out.created = time_text(n.meta.created_at);
  out.scope = overlay ? "swarm" : "local";
  out.driver = overlay ? "overlay" : "bridge";
  out.enable_ipv6 = false;
  out.internal = n.spec.internal;
  out.attachable = n.spec.attachable;
  out.ingress = n.spec.ingress;
  out.config_only = false;
  out.ipam.driver = "default";
  // A gateway or a non-empty subnet is enough for an entry, and the missing one is sent as an
  // empty text. An address range alone gives no entry, and the list stays empty.
  if (gateway || (n.subnet && !n.subnet->empty())) {
    types::IpamConfigWire entry;
    entry.subnet = n.subnet.value_or("");
    entry.ip_range = n.spec.ipam ? n.spec.ipam->ip_range.value_or("") : "";
    entry.gateway = gateway.value_or("");
    out.ipam.config.push_back(std::move(entry));
  }
  for (const auto& c : containers) {
    // Entries are keyed by container id, so a second endpoint of the same container would replace
    // the first. The last field is always sent empty.
    out.containers[c.container_id] =
        types::NetworkContainerWire{c.name, c.container_id, c.mac_address, c.ipv4_address, ""};
  }
  // The option appears only on an encrypted network; otherwise the key is absent, not "false".
  if (n.spec.encrypted) out.options["encrypted"] = "true";
  out.labels = n.spec.annotations.labels;
  out.vni = n.vni;
  return out;
}

types::ConfigResponse config(const core::Config& c) {
  types::ConfigResponse out;
  out.id = c.id.str();
  out.version = version(c.meta);
  out.created_at = time_text(c.meta.created_at);
  out.updated_at = time_text(c.meta.updated_at);
  out.spec.name = c.spec.annotations.name;
  out.spec.labels = c.spec.annotations.labels;
  // The stored bytes may hold anything, including NUL, so they travel as padded base64 inside the
  // JSON text.
  out.spec.data = standard_base64(c.spec.data);
  return out;
}

// Unlike config, this copies no data: the reply describes the secret by id, version, times, name
// and labels, and its payload is not among them.
types::SecretResponse secret(const core::Secret& s) {
  types::SecretResponse out;
  out.id = s.id.str();
  out.version = version(s.meta);
  out.created_at = time_text(s.meta.created_at);
  out.updated_at = time_text(s.meta.updated_at);
  out.spec.name = s.spec.annotations.name;
  out.spec.labels = s.spec.annotations.labels;
  return out;
}

}  // namespace vorn::api::render::cluster
