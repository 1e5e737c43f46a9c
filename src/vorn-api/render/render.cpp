/*
 * Turns the backend's container, exec, image, event, volume and pull progress values into the
 * engine API's documents. A row of the container list can be made in two ways: container_summary
 * fills a record, while append_container_summary writes the JSON text directly. The text is split
 * around the status, the one part that depends on the current time, so listed_rows can keep the
 * two outer pieces with the list and append_container_status supplies the piece between them. Both
 * ways share the helpers for state, status, ports and mounts but name the fields separately, so a
 * changed field has to be changed in both.
 */
#include "vorn-api/render/render.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <charconv>
#include <string_view>

#include "vorn-api/timefmt.hpp"
#include "vorn-base/codec/json.hpp"
#include "vorn-base/codec/json_record.hpp"

namespace vorn::api::render {

namespace {

// Go's zero time, which clients of the engine API read as "not yet"; shown for a container that
// has not started or not finished.
constexpr std::string_view kZeroTime = "0001-01-01T00:00:00Z";

// The key form of the engine API's port maps, such as "80/tcp".
std::string port_key(std::uint16_t port, core::PortProtocol p) {
  return fmt::format("{}/{}", port, core::to_string(p));
}

std::string platform_text(const core::Platform& p) { return fmt::format("{}/{}", p.os, p.arch); }

// Rounds down also before 1970: half a second before the epoch gives -1, where a plain duration
// cast would give 0.
std::int64_t unix_seconds(Time t) {
  return std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count();
}

std::string time_or_zero(const std::optional<Time>& t) {
  return t ? timefmt::rfc3339_nano(*t) : std::string(kZeroTime);
}

// Begins with a blank because it is appended directly to the "Up ..." text. A status of "healthy"
// gives " (healthy)", only "starting" gets the "health:" prefix, and a container without health
// adds nothing.
std::string health_suffix(const std::optional<ContainerHealth>& health) {
  if (!health) return "";
  if (health->status == "starting") return " (health: starting)";
  return fmt::format(" ({})", health->status);
}

// A start or finish later than now, as after a clock step, counts as no time at all, so the status
// never shows a negative span.
std::chrono::nanoseconds elapsed(Time from, Time now) {
  return from > now ? std::chrono::nanoseconds::zero() : now - from;
}

// The API's words differ from the cluster's: Any becomes "always" and None becomes "no".
std::string restart_name(core::RestartCondition c) {
  switch (c) {
    case core::RestartCondition::None:
      return "no";
    case core::RestartCondition::OnFailure:
      return "on-failure";
    case core::RestartCondition::Any:
      return "always";
  }
  // Reached only by a value outside the enumeration. With no default case above, compilers can
  // warn when an enumerator is missing from the switch.
  return "no";
}

}  // namespace

// Folds the task states into five words. The words are also compared as text: container_inspect
// derives its flags from them and summary_status picks its wording by them, so a changed word has
// to be changed there too.
std::string state_word(core::TaskState state) {
  using S = core::TaskState;
  switch (state) {
    case S::New:
    case S::Pending:
    case S::Assigned:
    case S::Accepted:
    case S::Preparing:
    case S::Ready:
      return "created";
    // A starting task already counts as running, so a running container may still have no process
    // id or start time.
    case S::Starting:
    case S::Running:
      return "running";
    case S::Complete:
    case S::Shutdown:
    case S::Failed:
      return "exited";
    case S::Rejected:
    case S::Orphaned:
      return "dead";
    case S::Remove:
      return "removing";
  }
  return "created";
}

types::PortBindingMap port_bindings_map(const std::vector<PortMapping>& mappings) {
  types::PortBindingMap out;
  for (const auto& m : mappings) {
    auto& value = out[port_key(m.container_port, m.protocol)];  // a new key starts null
    // The key was created above and stays null unless another mapping of the same port has a
    // binding. An address with host port 0 is still listed, with the port "0".
    if (m.host_port == 0 && !m.host_ip) continue;
    if (!value) value.emplace();
    value->push_back(
        types::PortBindingBody{m.host_ip.value_or("0.0.0.0"), std::to_string(m.host_port)});
  }
  return out;
}

types::PortSummary port_summary(const PortMapping& m) {
  types::PortSummary out;
  if (m.host_ip) {
    out.ip = *m.host_ip;
  } else if (m.host_port != 0) {
    out.ip = "0.0.0.0";
  }
  out.private_port = m.container_port;
  if (m.host_port != 0) out.public_port = m.host_port;
  out.type = core::to_string(m.protocol);
  return out;
}

types::MountPoint mount_point(const core::Mount& m) {
  types::MountPoint out;
  switch (m.type) {
    case core::MountType::Bind:
      out.type = "bind";
      out.source = m.source.value_or("");
      break;
    case core::MountType::Volume:
      out.type = "volume";
      // For a volume the cluster's source is the volume's name. Where its data lies is not known
      // here; container_inspect fills that in afterwards.
      out.name = m.source;
      break;
    case core::MountType::Tmpfs:
      out.type = "tmpfs";
      break;
  }
  out.destination = m.target;
  out.mode = m.read_only ? "ro" : "rw";
  out.rw = !m.read_only;
  out.propagation = "";
  return out;
}

// Builds the full inspect document. Absent optional values mostly become empty strings or zeros,
// while a few fields are left unset when there is nothing to show.
types::ContainerInspectResponse container_inspect(const ContainerInspect& c) {
  types::ContainerInspectResponse out;
  out.id = c.id;
  out.created = timefmt::rfc3339_nano(c.created);
  out.path = c.path;
  out.args = c.args;
  // Status, running and dead are all taken from this one word, so they cannot contradict each
  // other.
  const auto word = state_word(c.state.state);
  auto& st = out.state;
  st.status = word;
  st.running = word == "running";
  st.dead = word == "dead";
  st.pid = c.state.pid.value_or(0);
  // 0 also stands for "no exit code yet", so it means success only for a container that has
  // finished.
  st.exit_code = c.state.exit_code.value_or(0);
  st.error = c.state.error.value_or("");
  st.started_at = time_or_zero(c.state.started_at);
  st.finished_at = time_or_zero(c.state.finished_at);
  if (c.state.health) {
    types::ContainerHealthResponse h;
    h.status = c.state.health->status;
    h.failing_streak = c.state.health->failing_streak;
    for (const auto& e : c.state.health->log) {
      h.log.push_back(types::HealthLogEntryResponse{
          timefmt::rfc3339_nano(e.start), timefmt::rfc3339_nano(e.end), e.exit_code, e.output});
    }
    st.health = std::move(h);
  }
  out.image = c.image_id;
  out.name = "/" + c.name;
  out.restart_count = c.restart_count;
  out.driver = "zfs";
  out.platform = c.platform ? platform_text(*c.platform) : "";
  out.jail_id = c.jail_id;

  const auto& hc = c.host_config;
  out.host_config.binds = hc.binds;
  out.host_config.tmpfs = hc.tmpfs;
  out.host_config.port_bindings = port_bindings_map(hc.port_bindings);
  out.host_config.restart_policy = types::RestartPolicyResponse{
      restart_name(hc.restart_policy.condition), hc.restart_policy.max_attempts};
  out.host_config.auto_remove = hc.auto_remove;
  out.host_config.network_mode = hc.network_mode;
  out.host_config.memory = hc.memory;
  out.host_config.nano_cpus = hc.nano_cpus;
  out.host_config.readonly_rootfs = hc.readonly_rootfs;
  // An empty list leaves the field unset instead of writing an empty array; the command and
  // entrypoint below are treated the same way.
  if (!hc.group_add.empty()) out.host_config.group_add = hc.group_add;
  out.host_config.runtime = "ocijail";
  // A jail has no cgroups; an engine shows a container made without a mode in a namespace of
  // its own, which is what a jail's processes see as well.
  out.host_config.cgroupns_mode = "private";

  const auto& cfg = c.config;
  out.config.hostname = cfg.hostname.value_or("");
  out.config.user = cfg.user.value_or("");
  out.config.open_stdin = cfg.open_stdin;
  out.config.tty = cfg.tty;
  for (const auto& p : cfg.exposed_ports) {
    // The API writes a set of ports as an object with empty values, for example {"80/tcp":{}}.
    out.config.exposed_ports[port_key(p.port, p.protocol)] = nlohmann::json::object();
  }
  out.config.env = cfg.env;
  if (!cfg.cmd.empty()) out.config.cmd = cfg.cmd;
  if (!cfg.entrypoint.empty()) out.config.entrypoint = cfg.entrypoint;
  out.config.image = cfg.image;
  out.config.working_dir = cfg.working_dir.value_or("");
  out.config.labels = cfg.labels;
  if (cfg.stop_timeout) {
    // Only the seconds are shown; any part below a second is dropped.
    out.config.stop_timeout = static_cast<std::int64_t>(cfg.stop_timeout->seconds);
  }

  const auto& ns = c.network_settings;
  out.network_settings.bridge = "";
  // Without ports the field stays unset, whereas the host configuration above takes its map even
  // when it is empty.
  if (auto ports = port_bindings_map(ns.ports); !ports.empty()) {
    out.network_settings.ports = std::move(ports);
  }
  out.network_settings.ip_address = ns.ip_address.value_or("");
  out.network_settings.ip_prefix_len = ns.prefix_len;
  out.network_settings.gateway = ns.gateway.value_or("");
  out.network_settings.mac_address = ns.mac_address.value_or("");
  // The main network appears twice, in the flat fields above and under its name here, both times
  // from the same values.
  out.network_settings.networks[ns.network] =
      types::EndpointSettings{ns.network_id.value_or(""), ns.ip_address.value_or(""), ns.prefix_len,
                              ns.gateway.value_or(""), ns.mac_address.value_or("")};
  for (const auto& other : ns.other_networks) {
    // Assigns by name, so an entry with the main network's name would replace the one made above.
    out.network_settings.networks[other.network] = types::EndpointSettings{
        other.network_id, other.ip_address, other.prefix_len, other.gateway, other.mac_address};
  }
  for (const auto& m : c.mounts) {
    out.mounts.push_back(mount_point(m));
    // Keeps the loop to named volumes. The entry pushed just above is the one completed below, so
    // the push has to come first.
    if (m.type != core::MountType::Volume || !m.source) continue;
    // A volume's source is where its data lies on the node, as for a bind.
    if (const auto at = c.volume_mountpoints.find(*m.source); at != c.volume_mountpoints.end()) {
      out.mounts.back().source = at->second;
    }
  }
  return out;
}

namespace {

// The `Status` text of a list row.
std::string summary_status(const ContainerSummary& c, std::string_view word, Time now) {
  // The word must be state_word's result for this same container. The tests cover four of its five
  // words, and whatever is left, "removing", gets the last text.
  if (word == "created") return "Created";
  if (word == "running") {
    std::string out = "Up";
    // Without a start time the text is just "Up", followed by the health if there is any.
    if (c.state.started_at) {
      out += ' ';
      out += timefmt::humanize_duration(elapsed(*c.state.started_at, now));
    }
    out += health_suffix(c.state.health);
    return out;
  }
  if (word == "exited") {
    const auto code = c.state.exit_code.value_or(0);
    // Exit code 137 without a finish time gives "Exited (137)"; with one, the time since then and
    // "ago" follow.
    return c.state.finished_at
               ? fmt::format("Exited ({}) {} ago", code,
                             timefmt::humanize_duration(elapsed(*c.state.finished_at, now)))
               : fmt::format("Exited ({})", code);
  }
  if (word == "dead") return "Dead";
  return "Removal In Progress";
}

// The process as a list row shows it: the program, then each argument, one that holds a blank
// in single quotes (the program itself never quoted).
std::string joined_command(const std::vector<std::string>& command) {
  // {"sh", "-c", "echo hi"} becomes sh -c 'echo hi'. Quotes inside an argument are not escaped, so
  // the text is for display and cannot be split back reliably.
  std::string out;
  for (std::size_t i = 0; i < command.size(); ++i) {
    if (i > 0) out += ' ';
    const bool quoted = i > 0 && command[i].find(' ') != std::string::npos;
    if (quoted) out += '\'';
    out += command[i];
    if (quoted) out += '\'';
  }
  return out;
}

template <typename T>
void append_number(std::string& out, T value) {
  // The longest 64-bit integer, -9223372036854775808, takes 20 characters, so the conversion
  // cannot run out of room and its error code need not be checked. to_chars writes no terminating
  // zero, hence the append by range.
  char buf[24];
  const auto res = std::to_chars(buf, buf + sizeof buf, value);
  out.append(buf, res.ptr);
}

// One record as the generic writer writes it compactly.
template <typename T>
void append_record(std::string& out, const T& value) {
  json::JsonWriter writer(out);
  json::write(writer, value);
}

}  // namespace

// The record form of a list row. A field added here also needs its text in append_before_status or
// append_after_status.
types::ContainerSummaryResponse container_summary(const ContainerSummary& c, Time now) {
  types::ContainerSummaryResponse out;
  out.id = c.id;
  out.names = {"/" + c.name};
  out.image = c.image;
  out.image_id = c.image_id;
  out.command = joined_command(c.command);
  out.created = unix_seconds(c.created);
  for (const auto& p : c.ports) out.ports.push_back(port_summary(p));
  out.labels = c.labels;
  const auto word = state_word(c.state.state);
  out.state = word;
  out.status = summary_status(c, word, now);
  out.host_config.network_mode = c.network;
  // A list row knows only the network's name and the address; the other fields are fixed at empty
  // and zero, and append_after_status writes the same constants.
  out.network_settings.networks[c.network] =
      types::EndpointSettings{"", c.ip_address.value_or(""), 0, "", ""};
  for (const auto& m : c.mounts) out.mounts.push_back(mount_point(m));
  if (c.platform) out.platform = platform_text(*c.platform);
  return out;
}

namespace {

// A row's text up to its `"Status":` key.
void append_before_status(std::string& out, const ContainerSummary& c) {
  using json::append_string;
  using namespace std::string_view_literals;
  // Opens the row's object, which only append_after_status closes, so this text is not valid JSON
  // by itself.
  out += R"({"Id":)"sv;
  append_string(out, c.id);
  out += R"(,"Names":[)"sv;
  // The name as "/<name>": the slash needs no escape, so it goes in after the opening quote.
  const std::size_t name_at = out.size();
  append_string(out, c.name);
  out.insert(name_at + 1, 1, '/');
  out += R"(],"Image":)"sv;
  append_string(out, c.image);
  out += R"(,"ImageID":)"sv;
  append_string(out, c.image_id);
  out += R"(,"Command":)"sv;
  append_string(out, joined_command(c.command));
  out += R"(,"Created":)"sv;
  append_number(out, unix_seconds(c.created));
  out += R"(,"Ports":[)"sv;
  for (std::size_t i = 0; i < c.ports.size(); ++i) {
    if (i > 0) out += ',';
    // Goes through the same helper and writer as a port in the record form, so only the frame
    // around it is written by hand.
    append_record(out, port_summary(c.ports[i]));
  }
  out += R"(],"Labels":{)"sv;
  bool first = true;
  for (const auto& [key, value] : c.labels) {
    if (!first) out += ',';
    first = false;
    append_string(out, key);
    out += ':';
    append_string(out, value);
  }
  out += R"(},"State":)"sv;
  append_string(out, state_word(c.state.state));
  out += R"(,"Status":)"sv;
}

// A row's text after its `Status` value.
void append_after_status(std::string& out, const ContainerSummary& c) {
  using json::append_string;
  using namespace std::string_view_literals;
  // Starts with a comma because it directly follows the status value, and it ends the row's
  // object.
  out += R"(,"HostConfig":{"NetworkMode":)"sv;
  append_string(out, c.network);
  out += R"(},"NetworkSettings":{"Networks":{)"sv;
  append_string(out, c.network);
  out += R"(:{"NetworkID":"","IPAddress":)"sv;
  // Both branches are views, so the address is not copied; a missing address is written as an
  // empty string.
  append_string(out, c.ip_address ? std::string_view(*c.ip_address) : std::string_view());
  out += R"(,"IPPrefixLen":0,"Gateway":"","MacAddress":""}}},"Mounts":[)"sv;
  for (std::size_t i = 0; i < c.mounts.size(); ++i) {
    if (i > 0) out += ',';
    append_record(out, mount_point(c.mounts[i]));
  }
  out += R"(],"Platform":)"sv;
  if (c.platform) {
    append_string(out, platform_text(*c.platform));
  } else {
    // An unknown platform is written as null; the key itself is always there.
    out += "null"sv;
  }
  out += '}';
}

}  // namespace

// Writes the status as a quoted and escaped JSON string, exactly the value that fits between the
// two pieces of a row. It is the only piece that needs the current time.
void append_container_status(std::string& out, const ContainerSummary& c, Time now) {
  json::append_string(out, summary_status(c, state_word(c.state.state), now));
}

// The three calls must stay in this order, as each continues the text where the one before
// stopped.
void append_container_summary(std::string& out, const ContainerSummary& c, Time now) {
  append_before_status(out, c);
  append_container_status(out, c, now);
  append_after_status(out, c);
}

// Renders the pieces on the first call and returns the same ones afterwards. Callers sharing a
// list on several threads wait for the one that renders. The rows must not change after the first
// call, since the text is not made again, and the returned reference is valid only as long as the
// list.
const std::vector<ContainerList::RowText>& listed_rows(const ContainerList& list) {
  std::call_once(list.rendered_once, [&] {
    list.rendered.reserve(list.rows.size());
    for (const ContainerSummary& row : list.rows) {
      ContainerList::RowText text;
      append_before_status(text.before_status, row);
      append_after_status(text.after_status, row);
      // The pieces are added in the order of the rows, so the same index finds a row and its text.
      list.rendered.push_back(std::move(text));
    }
  });
  return list.rendered;
}

types::ExecInspectResponse exec_inspect(const ExecInspect& e) {
  types::ExecInspectResponse out;
  out.id = e.id;
  out.container_id = e.container_id;
  out.running = e.running;
  // Also 0 while the command still runs, so the code has meaning only once running is false.
  out.exit_code = e.exit_code.value_or(0);
  out.pid = e.pid.value_or(0);
  out.open_stdin = e.attach_stdin;
  out.open_stdout = e.attach_stdout;
  out.open_stderr = e.attach_stderr;
  out.can_remove = true;
  out.detach_keys = "";
  out.process_config.tty = e.tty;
  // {"ls", "-l"} gives the entrypoint "ls" and the arguments ["-l"]. The check is needed because
  // front() on an empty vector is undefined.
  if (!e.command.empty()) {
    out.process_config.entrypoint = e.command.front();
    out.process_config.arguments.assign(e.command.begin() + 1, e.command.end());
  }
  out.process_config.privileged = false;
  out.process_config.user = "";
  return out;
}

types::ImageSummaryResponse image_summary(const ImageSummary& i) {
  types::ImageSummaryResponse out;
  out.id = i.id;
  out.parent_id = i.parent_id;
  out.repo_tags = i.repo_tags;
  out.repo_digests = i.repo_digests;
  // An image without a creation time shows 0, the epoch.
  out.created = i.created ? unix_seconds(*i.created) : 0;
  out.size = i.size;
  out.shared_size = i.shared_size;
  // Both size fields show the same number.
  out.virtual_size = i.size;
  if (!i.labels.empty()) out.labels = i.labels;
  out.containers = i.containers;
  if (i.platform) out.platform = platform_text(*i.platform);
  return out;
}

// Keeps the entries in their order and makes one item of each, with either untagged or deleted set
// but never both.
types::ImagesPruneResponse pruned_images(const PrunedImages& p) {
  types::ImagesPruneResponse out;
  for (const auto& [kind, text] : p.entries) {
    types::ImageDeleteResponseItem item;
    if (kind == PrunedImageKind::Untagged) {
      item.untagged = text;
    } else {
      item.deleted = text;
    }
    out.images_deleted.push_back(std::move(item));
  }
  out.space_reclaimed = p.space_reclaimed;
  out.deferred = p.deferred;
  return out;
}

types::JsonMessage pull_progress(const PullProgressLine& line) {
  types::JsonMessage out;
  if (!line.status.empty()) out.status = line.status;
  out.id = line.id;
  out.progress = line.progress;
  if (line.progress_detail) {
    types::JsonProgressDetail d;
    // The document's counts are unsigned; a negative count is shown as 0.
    if (line.progress_detail->current) {
      // The lower bound has to be applied before the cast: -1 cast directly would become
      // 18446744073709551615.
      d.current =
          static_cast<std::uint64_t>(std::max<std::int64_t>(0, *line.progress_detail->current));
    }
    if (line.progress_detail->total) {
      d.total = static_cast<std::uint64_t>(std::max<std::int64_t>(0, *line.progress_detail->total));
    }
    // Set even when neither count is known, so the detail is then present but empty.
    out.progress_detail = d;
  }
  if (line.error) {
    // The message is sent twice, as plain text and inside the detail object, because the API has a
    // field for each.
    out.error = line.error;
    out.error_detail = types::JsonErrorDetail{*line.error};
  }
  return out;
}

types::EventResponse event(const EventMessage& m) {
  types::EventResponse out;
  out.type = m.type;
  out.action = m.action;
  out.actor = types::EventActorResponse{m.actor.id, m.actor.attributes};
  out.scope = m.scope;
  out.time = unix_seconds(m.time);
  // Takes the clock's raw tick count, so the tick of Time has to stay one nanosecond. An event 1.5
  // s after the epoch has time 1 and time_nano 1500000000.
  out.time_nano = m.time.time_since_epoch().count();
  return out;
}

types::VolumeResponse volume(const VolumeInfo& v) {
  types::VolumeResponse out;
  out.name = v.name;
  out.driver = v.driver;
  out.mountpoint = v.mountpoint;
  // An unknown creation time is an empty string here, not the zero time used for containers.
  out.created_at = v.created ? timefmt::rfc3339_nano(*v.created) : "";
  out.labels = v.labels;
  out.scope = "local";
  out.options = v.options;
  return out;
}

}  // namespace vorn::api::render
