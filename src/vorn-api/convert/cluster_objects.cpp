// The cluster conversions other than services: configs, secrets, networks, node updates, object
// versions, task filters and swarm init and join.
#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <charconv>

#include "vorn-api/convert/cluster.hpp"
#include "vorn-base/codec/json_record.hpp"
#include "vorn-base/text/text.hpp"
#include "vorn-core/naming.hpp"
#include "vorn-core/net.hpp"

namespace vorn::api::convert::cluster {

namespace {

// Returns an owned copy, so a name kept from it does not depend on the wire record, whose other
// fields are moved out later.
std::string trimmed(std::string_view s) { return std::string(trim_whitespace(s)); }

// Steps shared by configs and secrets once name, driver and templating passed: the payload.
Converted<std::vector<std::uint8_t>> payload(std::string_view kind,
                                             const std::optional<std::string>& data) {
  // Absent, empty and whitespace-only data get the same answer, before any decoding, so the client
  // reads that data is required rather than that its base64 is bad.
  if (!data || trim_whitespace(*data).empty()) {
    return tl::unexpected(invalid(fmt::format("{} data is required and must be base64", kind)));
  }
  const auto bytes = decode_base64(*data);
  if (!bytes) {
    return tl::unexpected(
        invalid(fmt::format("invalid {} data: expected a base64-encoded payload", kind)));
  }
  return std::vector<std::uint8_t>(bytes->begin(), bytes->end());
}

}  // namespace

// Answers a refusal or nothing, so config_spec and secret_spec can run it as one step between
// their name check and the payload decoding. `kind` goes into the message alone and does not
// change the decision.
std::optional<BackendError> reject_templating(std::string_view kind,
                                              const std::optional<nlohmann::json>& templating) {
  // A null or other non-object value counts as no templating.
  if (!templating || !templating->is_object()) return std::nullopt;
  // "Name" wins over "name": the lower-case key is looked up when "Name" is absent, not when
  // "Name" is present with a value that is not a string.
  auto it = templating->find("Name");
  if (it == templating->end()) it = templating->find("name");
  if (it == templating->end() || !it->is_string()) return std::nullopt;
  const auto driver = trim_whitespace(it->get_ref<const std::string&>());
  // A blank driver name asks for no driver, so {"Name": " "} passes just as {} does.
  if (driver.empty()) return std::nullopt;
  return invalid(fmt::format(
      "Templating is not supported by Vorn: {} templating is not supported (driver {}); render "
      "the payload before creating the {}",
      kind, vorn::quoted(driver), kind));
}

// Checks run in the order name, templating, payload, and then core::ConfigSpec::create applies its
// own rules; the client sees the first one that fails. The labels and the decoded bytes are moved
// into the spec, which is why `wire` is taken by value.
Converted<core::ConfigSpec> config_spec(types::ConfigSpecWire wire) {
  // The trimmed name is both what is validated and what is stored, so surrounding whitespace never
  // reaches the object model.
  const auto name = trimmed(wire.name);
  if (auto ok = core::naming::validate_config_name(name); !ok) {
    return tl::unexpected(invalid(fmt::format("invalid config name: {}", ok.error().message())));
  }
  if (auto refused = reject_templating("config", wire.templating)) {
    return tl::unexpected(std::move(*refused));
  }
  auto bytes = payload("config", wire.data);
  if (!bytes) return tl::unexpected(std::move(bytes.error()));
  auto spec =
      core::ConfigSpec::create(core::Annotations{name, std::move(wire.labels)}, std::move(*bytes));
  if (!spec) {
    return tl::unexpected(
        invalid(fmt::format("invalid config {}: {}", name, spec.error().message())));
  }
  return std::move(*spec);
}

// Follows config_spec step by step, with one more check for a secret driver between the name and
// the templating.
Converted<core::SecretSpec> secret_spec(types::SecretSpecWire wire) {
  const auto name = trimmed(wire.name);
  // Secrets and configs share one naming rule, so a change to validate_config_name affects both.
  if (auto ok = core::naming::validate_config_name(name); !ok) {
    return tl::unexpected(invalid(fmt::format("invalid secret name: {}", ok.error().message())));
  }
  // An absent Driver, a null and an empty object all mean no driver. Any other value is refused,
  // even an object whose members are blank, such as {"Name": ""}.
  if (wire.driver && !wire.driver->is_null() &&
      !(wire.driver->is_object() && wire.driver->empty())) {
    return tl::unexpected(
        unsupported("SecretSpec.Driver",
                    "secret drivers are not supported; Vorn keeps every payload in its own store"));
  }
  if (auto refused = reject_templating("secret", wire.templating)) {
    return tl::unexpected(std::move(*refused));
  }
  auto bytes = payload("secret", wire.data);
  if (!bytes) return tl::unexpected(std::move(bytes.error()));
  auto spec =
      core::SecretSpec::create(core::Annotations{name, std::move(wire.labels)}, std::move(*bytes));
  if (!spec) {
    return tl::unexpected(
        invalid(fmt::format("invalid secret {}: {}", name, spec.error().message())));
  }
  return std::move(*spec);
}

// Refuses the flags Vorn has no counterpart for first, then settles the driver, because the
// options, the scope and the IPAM checks all depend on whether the network is an overlay. The
// output record is filled along the way and completed once nothing is left to refuse.
Converted<core::NetworkSpec> network_spec(types::NetworkCreateBody wire) {
  const auto name = trimmed(wire.name);
  // An empty name is not an error here: it skips the validation and goes into the annotations
  // empty.
  if (!name.empty()) {
    if (auto ok = core::naming::validate_network_name(name); !ok) {
      return tl::unexpected(invalid(
          fmt::format("invalid network name {}: {}", vorn::quoted(name), ok.error().message())));
    }
  }
  if (wire.enable_ipv6) {
    return tl::unexpected(
        unsupported("EnableIPv6", "Vorn's IPAM and overlay data plane are IPv4-only in v1"));
  }
  if (wire.internal) {
    return tl::unexpected(unsupported(
        "Internal",
        "every Vorn network has egress through the node's pf NAT anchor; an internal network "
        "would need a rule set Vorn does not write yet"));
  }
  if (wire.attachable) {
    return tl::unexpected(unsupported(
        "Attachable",
        "standalone containers cannot attach to a Vorn network: every container is a task of a "
        "service, and the attachment API is deferred"));
  }
  if (wire.config_only) {
    return tl::unexpected(unsupported("ConfigOnly", "Vorn has no configuration-only networks"));
  }
  // A ConfigFrom whose network is blank counts as not given.
  if (wire.config_from && !trim_whitespace(wire.config_from->network).empty()) {
    return tl::unexpected(
        unsupported("ConfigFrom", "Vorn has no configuration-only networks to inherit from"));
  }
  // The default applies when the driver is absent. A driver sent as an empty string stays empty
  // and is refused below as an invalid driver.
  const auto driver = trimmed(wire.driver.value_or("bridge"));
  core::NetworkSpec out;
  // "local" is taken as another word for the bridge driver; the result does not record which of
  // the two was sent.
  if (driver == "bridge" || driver == "local") {
    out.driver = core::NetworkDriver::Bridge;
  } else if (driver == "overlay") {
    out.driver = core::NetworkDriver::Overlay;
  } else {
    return tl::unexpected(invalid(fmt::format(
        "invalid driver {}: Vorn has two network drivers, bridge (node-local) and overlay "
        "(cluster-wide)",
        vorn::quoted(driver))));
  }
  // Computed once from the chosen driver and reused for the encrypted option, the implied scope
  // and the subnet rule, so the three cannot disagree.
  const bool overlay = out.driver == core::NetworkDriver::Overlay;
  auto encrypted = driver_options(wire.options, overlay);
  if (!encrypted) return tl::unexpected(std::move(encrypted.error()));
  // Needs the value from driver_options, so it has to come after it: "encrypted" set to "false" on
  // an ingress network is accepted.
  if (wire.ingress && *encrypted) {
    return tl::unexpected(invalid(
        "driver option \"encrypted\" cannot be set on the ingress network: ingress assignments "
        "go to every node, so the network's keyring would be shipped cluster-wide instead of to "
        "participants only"));
  }
  // The scope is compared and then dropped, since the driver decides it. With the bridge driver
  // "local" or a blank passes and "swarm" is refused; with overlay it is the other way round for
  // those two words.
  if (wire.scope) {
    const auto scope = trim_whitespace(*wire.scope);
    const std::string_view implied = overlay ? "swarm" : "local";
    if (!scope.empty() && scope != implied) {
      return tl::unexpected(
          invalid(fmt::format("invalid scope {}: the scope follows the driver, which implies {}",
                              vorn::quoted(scope), vorn::quoted(implied))));
    }
  }
  if (wire.ipam) {
    auto ipam = ipam_config(std::move(*wire.ipam));
    if (!ipam) return tl::unexpected(std::move(ipam.error()));
    // The fields are tested one by one because ipam_config answers a present but empty record for
    // an entry with no addresses. Such an entry is harmless on a bridge, while a subnet, range or
    // gateway is refused.
    if (*ipam && !overlay && ((*ipam)->subnet || (*ipam)->ip_range || (*ipam)->gateway)) {
      return tl::unexpected(invalid(
          "a bridge network is node-local: its addresses come from network_pool; use --driver "
          "overlay for a subnet of its own"));
    }
    out.ipam = std::move(*ipam);
  }
  out.annotations = core::Annotations{name, std::move(wire.labels)};
  // Both flags are constants because a request that sets either one was refused above.
  out.internal = false;
  out.attachable = false;
  out.ingress = wire.ingress;
  out.encrypted = *encrypted;
  return out;
}

// Foreign keys are refused before "encrypted" is read, so a request with both problems hears about
// the foreign keys first. The comparison of values is exact: "True" or "1" is refused.
Converted<bool> driver_options(const std::map<std::string, std::string>& options, bool overlay) {
  // Collected rather than refused one at a time, so the message names all unsupported keys at
  // once, in the map's key order.
  std::vector<std::string> others;
  for (const auto& [key, value] : options) {
    if (key != "encrypted") others.push_back(key);
  }
  if (!others.empty()) {
    return tl::unexpected(invalid(fmt::format(
        "driver options are not supported by Vorn: {} would be stored and never read (the only "
        "driver option Vorn reads is \"encrypted\")",
        fmt::join(others, ", "))));
  }
  const auto it = options.find("encrypted");
  if (it == options.end()) return false;
  // The docker client's `--opt encrypted` sends the key with an empty value: it means on.
  if (it->second == "true" || it->second.empty()) {
    // The driver matters just for turning encryption on; "false" is accepted below on a bridge as
    // well.
    if (overlay) return true;
    return tl::unexpected(invalid(
        "driver option \"encrypted\" requires the overlay driver: encryption wraps the VXLAN "
        "datagrams between nodes; a bridge network never leaves its node"));
  }
  if (it->second == "false") return false;
  return tl::unexpected(
      invalid(fmt::format("invalid driver option \"encrypted\"={}: expected \"true\" or \"false\"",
                          vorn::quoted(it->second))));
}

namespace {

// The ranges a network's subnet may not reach into: a bridge holding one of them would take over
// this host's own addresses (loopback, "this network"), the link-local ones or those that are no
// host's (multicast, reserved, broadcast).
struct ReservedRange {
  // Must be valid CIDR text: unusable_subnet parses it and takes the value without a check.
  const char* cidr;
  // Completes the sentence "it overlaps ..." in the refusal.
  const char* what;
};
constexpr ReservedRange kReservedRanges[] = {
    {"0.0.0.0/8", "the \"this network\" addresses 0.0.0.0/8"},
    {"127.0.0.0/8", "the loopback addresses 127.0.0.0/8"},
    {"169.254.0.0/16", "the link-local addresses 169.254.0.0/16"},
    {"224.0.0.0/4", "the multicast addresses 224.0.0.0/4"},
    {"240.0.0.0/4", "the reserved addresses 240.0.0.0/4"},
};

// Why `subnet` cannot be a network's: it has no room for a gateway and a task, or it reaches
// into a reserved range. None when it can.
std::optional<std::string> unusable_subnet(const core::Ipv4Cidr& subnet) {
  // A /30 holds four addresses; without the network and broadcast addresses two are left, one for
  // the gateway and one for a task. A /31 or /32 cannot offer both.
  if (subnet.prefix_len() > 30) {
    return fmt::format(
        "a /{} has no room for a gateway and a task address; use a prefix of /30 or shorter",
        subnet.prefix_len());
  }
  for (const auto& range : kReservedRanges) {
    const auto reserved = core::Ipv4Cidr::parse(range.cidr).value();
    if (subnet.contains_subnet(reserved) || reserved.contains_subnet(subnet)) {
      return fmt::format("it overlaps {}", range.what);
    }
  }
  return std::nullopt;
}

}  // namespace

// Has two ways of saying little: no Config entry gives an absent result, while an entry with blank
// fields gives a present record with nothing set. Callers that care about addresses must look at
// the fields, as network_spec does.
Converted<std::optional<core::IpamConfig>> ipam_config(types::IpamWire wire) {
  const auto driver = trim_whitespace(wire.driver);
  if (!driver.empty() && driver != "default") {
    return tl::unexpected(invalid(
        fmt::format("invalid IPAM driver {}: Vorn has one address allocator, in the Raft store",
                    vorn::quoted(driver))));
  }
  if (!wire.options.empty()) {
    return tl::unexpected(unsupported("IPAM.Options", "Vorn's allocator reads no driver options"));
  }
  // The count is checked first, so the code below can work on the front entry without dropping
  // another one silently.
  if (wire.config.size() >= 2) {
    return tl::unexpected(invalid(fmt::format(
        "IPAM.Config has {} entries: a Vorn network has exactly one subnet", wire.config.size())));
  }
  if (wire.config.empty()) return std::optional<core::IpamConfig>{};
  const auto& entry = wire.config.front();
  auto subnet = ipv4_cidr(entry.subnet, "IPAM.Config.Subnet");
  if (!subnet) return tl::unexpected(std::move(subnet.error()));
  // `subnet` is an expected holding an optional: the outer level was checked just above, this one
  // tells whether a subnet was given at all.
  if (*subnet) {
    // Taking value() directly relies on ipv4_cidr, which returns the text of a prefix it has
    // already parsed.
    if (auto refused = unusable_subnet(core::Ipv4Cidr::parse(**subnet).value())) {
      return tl::unexpected(invalid(
          fmt::format("invalid IPAM.Config.Subnet {}: {}", vorn::quoted(**subnet), *refused)));
    }
  }
  auto range = ipv4_cidr(entry.ip_range, "IPAM.Config.IPRange");
  if (!range) return tl::unexpected(std::move(range.error()));
  std::optional<std::string> gateway;
  if (const auto g = trim_whitespace(entry.gateway); !g.empty()) {
    const auto addr = core::Ipv4Addr::parse(g);
    if (!addr) {
      return tl::unexpected(invalid(fmt::format(
          "invalid IPAM.Config.Gateway {}: expected an IPv4 address", vorn::quoted(g))));
    }
    // Keeps the text of the parsed address rather than the client's own spelling.
    gateway = addr->to_string();
  }
  // Either setting alone is refused; a Config entry with neither of them and no subnet goes
  // through.
  if (!*subnet && (*range || gateway)) {
    return tl::unexpected(invalid(
        "invalid IPAM.Config: an IPRange or a Gateway without a Subnet has nothing to be inside "
        "of"));
  }
  core::IpamConfig out;
  out.subnet = std::move(*subnet);
  out.ip_range = std::move(*range);
  out.gateway = std::move(gateway);
  return std::optional<core::IpamConfig>{std::move(out)};
}

// Three outcomes: an error, an absent value for blank text, or the prefix written back from its
// parsed form. `path` names the offending field in the message, which lets ipam_config use it for
// both Subnet and IPRange.
Converted<std::optional<std::string>> ipv4_cidr(std::string_view text, std::string_view path) {
  const auto t = trim_whitespace(text);
  if (t.empty()) return std::optional<std::string>{};
  // Looked at before parsing so that an IPv6 prefix is told that Vorn is IPv4-only, instead of
  // getting a general parse error.
  if (t.find(':') != std::string_view::npos) {
    return tl::unexpected(
        invalid(fmt::format("invalid {} {}: Vorn's IPAM and overlay data plane are IPv4-only in v1",
                            path, vorn::quoted(t))));
  }
  auto cidr = core::Ipv4Cidr::parse(t);
  if (!cidr) {
    return tl::unexpected(
        invalid(fmt::format("invalid {} {}: {}", path, vorn::quoted(t), cidr.error().message())));
  }
  return std::optional<std::string>{cidr->to_string()};
}

// Trims but does not fold case, so " drain " is taken and "Drain" is refused. Blank text is
// refused too, so callers for which the field is optional test for blank first.
Converted<core::Availability> availability(std::string_view text) {
  const auto t = trim_whitespace(text);
  if (t == "active") return core::Availability::Active;
  if (t == "pause") return core::Availability::Pause;
  if (t == "drain") return core::Availability::Drain;
  return tl::unexpected(invalid(fmt::format(
      "invalid availability {}: must be one of active, pause, drain", vorn::quoted(t))));
}

// Role and availability are both required here: a blank one is refused, not read as "leave
// unchanged". A blank name, by contrast, becomes an absent one.
Converted<NodeSpecUpdate> node_spec_update(types::NodeSpecWire wire) {
  NodeSpecUpdate out;
  out.name = non_empty(wire.name);
  const auto role = trim_whitespace(wire.role);
  if (role == "worker") {
    out.role = core::NodeRole::Worker;
  } else if (role == "manager") {
    out.role = core::NodeRole::Manager;
  } else {
    return tl::unexpected(invalid(
        fmt::format("invalid role {}: must be one of worker, manager", vorn::quoted(role))));
  }
  auto avail = availability(wire.availability);
  if (!avail) return tl::unexpected(std::move(avail.error()));
  out.availability = *avail;
  out.labels = std::move(wire.labels);
  return out;
}

// Takes the version as text and reads it strictly, so that a mistyped value is refused rather than
// cut short: "42" and "+42" give 42, while "", "+", "-1", "42x" and " 42" are refused.
Converted<std::uint64_t> object_version(const std::optional<std::string>& version) {
  if (!version) {
    return tl::unexpected(invalid("invalid parameter: version is required for this update"));
  }
  std::string_view s = *version;
  // One leading plus is dropped because from_chars does not accept it; in "++42" the second plus
  // then fails the digit test.
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  std::uint64_t value = 0;
  const bool digits =
      !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
  // from_chars would stop quietly at the first character that is not a digit, hence the test of
  // the whole text beforehand. A number too large for 64 bits, such as 18446744073709551616,
  // passes that test, gets an error code from from_chars and falls through to the refusal.
  if (digits) {
    const auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
    if (ec == std::errc{} && ptr == s.data() + s.size()) return value;
  }
  return tl::unexpected(invalid(fmt::format(
      "invalid version {}: expected the object's version index", vorn::quoted(*version))));
}

// Compares the text exactly, without trimming, unlike availability.
Converted<core::DesiredState> desired_state(std::string_view text) {
  if (text == "ready") return core::DesiredState::Ready;
  if (text == "running") return core::DesiredState::Running;
  if (text == "complete") return core::DesiredState::Complete;
  if (text == "shutdown") return core::DesiredState::Shutdown;
  if (text == "remove") return core::DesiredState::Remove;
  return tl::unexpected(invalid(fmt::format(
      "invalid desired-state filter {}: must be one of ready, running, complete, shutdown, remove",
      vorn::quoted(text))));
}

namespace {

// The values of one filter key, sent either as a list or as a map of value to flag (a false
// flag leaves its value out).
Converted<std::vector<std::string>> filter_values(const std::string& key,
                                                  const nlohmann::json& value) {
  std::vector<std::string> values;
  // Shared by the two refusals below, so a list with a member that is not text and a value of the
  // wrong type read the same to the client.
  const auto bad_shape = [&] {
    return tl::unexpected(invalid(fmt::format(
        "invalid filter {}: expected a list of values or a value/flag map", vorn::quoted(key))));
  };
  if (value.is_array()) {
    for (const auto& v : value) {
      if (!v.is_string()) return bad_shape();
      values.push_back(v.get<std::string>());
    }
  } else if (value.is_object()) {
    for (const auto& [name, flag] : value.items()) {
      // A name is left out for a flag that is exactly false. Any other flag keeps it: {"a": true,
      // "b": false, "c": 1} gives a and c.
      if (!(flag.is_boolean() && !flag.get<bool>())) values.push_back(name);
    }
  } else {
    return bad_shape();
  }
  return values;
}

// An empty list means the key was not given and lets everything pass. This is what makes
// ServiceFilters with no ids and no names match all services.
bool any_prefix(const std::vector<std::string>& prefixes, const std::string& text) {
  return prefixes.empty() || std::any_of(prefixes.begin(), prefixes.end(),
                                         [&](const std::string& p) { return text.starts_with(p); });
}

}  // namespace

// Values of one key are alternatives, and the two keys must both hold. With ids "ab" and "cd" and
// name "web", a service whose id starts with "cd" and whose name is "web-1" passes; the same id
// with the name "db" does not.
bool ServiceFilters::matches(const core::Service& service) const {
  return any_prefix(ids, service.id.str()) && any_prefix(names, service.spec.annotations.name);
}

// Differs from task_filters in its answer to text it cannot read and to unknown keys: not
// implemented rather than invalid. Value shapes are still judged by filter_values, whose error is
// passed on as it is.
Converted<ServiceFilters> service_filters(const std::optional<std::string>& filters) {
  ServiceFilters out;
  if (!filters || *filters == "{}") return out;
  // Hides the namespace's function of the same name within this body; this one takes no arguments
  // and quotes the whole filter text.
  const auto unsupported = [&] {
    return tl::unexpected(BackendError::not_implemented(
        fmt::format("filtering services is not supported yet (got {})", vorn::quoted(*filters))));
  };
  std::map<std::string, nlohmann::json> members;
  try {
    members = json::from_json<std::map<std::string, nlohmann::json>>(*filters);
  } catch (const json::JsonError&) {
    return unsupported();
  }
  // The map is walked in sorted key order and the first problem ends it. With a malformed "id" and
  // an unknown "label", the client gets the invalid answer for "id"; with an unknown "foo" it gets
  // the not-implemented one, because "foo" sorts first.
  for (const auto& [key, value] : members) {
    if (key != "id" && key != "name") return unsupported();
    auto values = filter_values(key, value);
    if (!values) return tl::unexpected(std::move(values.error()));
    (key == "id" ? out.ids : out.names) = std::move(*values);
  }
  return out;
}

// An absent filter text gives filters with nothing set. Otherwise each member goes through
// filter_values first, so a wrong shape is reported even for a key that would be refused as
// unknown.
Converted<TaskFilters> task_filters(const std::optional<std::string>& filters) {
  TaskFilters out;
  if (!filters) return out;
  std::map<std::string, nlohmann::json> members;
  try {
    members = json::from_json<std::map<std::string, nlohmann::json>>(*filters);
  } catch (const json::JsonError& e) {
    return tl::unexpected(
        invalid(fmt::format("invalid filters {}: {}", vorn::quoted(*filters), e.what())));
  }
  for (const auto& [key, value] : members) {
    auto converted_values = filter_values(key, value);
    if (!converted_values) return tl::unexpected(std::move(converted_values.error()));
    std::vector<std::string> values = std::move(*converted_values);
    if (key == "id") {
      out.ids = std::move(values);
    } else if (key == "name") {
      out.names = std::move(values);
    } else if (key == "service") {
      out.services = std::move(values);
    } else if (key == "node") {
      out.nodes = std::move(values);
    } else if (key == "desired-state") {
      out.desired_states.clear();
      // States are converted one by one, and a single unknown word refuses the whole request
      // instead of being skipped.
      for (const auto& v : values) {
        auto state = desired_state(v);
        if (!state) return tl::unexpected(std::move(state.error()));
        out.desired_states.push_back(*state);
      }
    } else if (key == "_up-to-date") {
      // What counts is whether a value remains, not which one: {"true": true} turns it on, and
      // {"true": false} leaves it off because filter_values drops the name.
      out.up_to_date = !values.empty();
    } else if (key == "label") {
      for (const auto& v : values) {
        // Split at the first equals sign, so "env=a=b" asks for the label env with the value
        // "a=b", and "env=" for an empty value. A bare "env" is stored without a value, which
        // keeps it distinct from "env=". When a label name is repeated, the last one replaces the
        // earlier ones.
        const auto eq = v.find('=');
        if (eq == std::string::npos) {
          out.labels[v] = std::nullopt;
        } else {
          out.labels[v.substr(0, eq)] = v.substr(eq + 1);
        }
      }
    } else {
      return tl::unexpected(invalid(fmt::format(
          "invalid filter {}: Vorn supports id, name, service, node, desired-state and label on "
          "tasks",
          vorn::quoted(key))));
    }
  }
  return out;
}

// The container is required and is stored trimmed. An endpoint config may carry aliases, but the
// settings tested here are refused rather than dropped, so the client learns that they would have
// no effect.
Converted<NetworkConnectOptions> network_connect(types::NetworkConnectBody wire) {
  const auto container = trimmed(wire.container);
  if (container.empty()) {
    return tl::unexpected(
        invalid("invalid parameter: Container is required to attach to a network"));
  }
  NetworkConnectOptions out;
  out.container = container;
  if (wire.endpoint_config) {
    auto& ec = *wire.endpoint_config;
    // A null counts as not given; an object is refused even when it is empty.
    if (ec.ipam_config && !ec.ipam_config->is_null()) {
      return tl::unexpected(unsupported("EndpointConfig.IPAMConfig",
                                        "addresses on a Vorn network come from the cluster "
                                        "allocator, not from the client"));
    }
    if (!ec.links.empty()) {
      return tl::unexpected(unsupported("EndpointConfig.Links", "Vorn has no container links"));
    }
    if (!ec.driver_opts.empty()) {
      return tl::unexpected(
          unsupported("EndpointConfig.DriverOpts", "Vorn reads no per-endpoint driver options"));
    }
    out.aliases = std::move(ec.aliases);
  }
  return out;
}

// The pair holds the trimmed container and the force flag, in that order.
Converted<std::pair<std::string, bool>> network_disconnect(types::NetworkDisconnectBody wire) {
  auto container = trimmed(wire.container);
  if (container.empty()) {
    return tl::unexpected(
        invalid("invalid parameter: Container is required to detach from a network"));
  }
  return std::pair{std::move(container), wire.force};
}

namespace {

// The refusal of a swarm setting the node keeps as it is.
BackendError swarm_setting_kept(std::string_view path, std::string_view current) {
  return unsupported(
      path, fmt::format("a swarm update changes only autolock (EncryptionConfig), the root CA "
                        "(CAConfig.ForceRotate) and, by its query flags, the join tokens and the "
                        "unlock key; {} stays {}",
                        path, current));
}

// Answers nothing when the setting was not sent or already equals the swarm's, so a client may
// send back a spec it has read without being refused. Callers spell out V so that a literal such
// as 0 converts to it instead of taking part in the deduction.
template <class V>
std::optional<BackendError> kept(std::string_view path, const std::optional<V>& asked,
                                 const V& current) {
  if (!asked || *asked == current) return std::nullopt;
  return swarm_setting_kept(path, fmt::format("{}", current));
}

}  // namespace

// Tests presence, not difference: a body that repeats the swarm's current labels still names a
// setting, though swarm_spec_refusal would accept it. Name and the CA fields have no separate "not
// sent" state, so empty or 0 stands for it.
bool names_swarm_settings(const types::SwarmSpecBody& body) {
  const auto& ca = body.ca_config;
  return !body.name.empty() || body.labels || body.orchestration || body.raft || body.dispatcher ||
         body.task_defaults ||
         (ca && (ca->node_cert_expiry != 0 || !ca->external_cas.empty() ||
                 !ca->signing_ca_cert.empty() || !ca->signing_ca_key.empty()));
}

// Compares a requested spec with the swarm's and reports one refusal, in the order of the code
// below. Name and Labels return at once; the later settings go through `check`, which keeps the
// first refusal found.
std::optional<BackendError> swarm_spec_refusal(const types::SwarmSpecBody& body,
                                               const types::SwarmSpecWire& current,
                                               bool rotates_ca) {
  if (!body.name.empty() && body.name != current.name) {
    return swarm_setting_kept("Name", vorn::quoted(current.name));
  }
  // Labels sent as an empty map are a request to have none, and so are refused when the swarm has
  // some; absent labels ask for nothing.
  if (body.labels && *body.labels != current.labels) {
    return swarm_setting_kept("Labels", "as it is");
  }
  std::optional<BackendError> refused;
  // The argument is evaluated before the call, so later comparisons still run after a refusal, but
  // their result is thrown away. Reordering the calls changes which setting the client is told
  // about.
  const auto check = [&refused](std::optional<BackendError> found) {
    if (!refused) refused = std::move(found);
  };
  if (const auto& o = body.orchestration) {
    check(kept<std::int64_t>("Orchestration.TaskHistoryRetentionLimit",
                             o->task_history_retention_limit,
                             current.orchestration.task_history_retention_limit));
  }
  if (const auto& r = body.raft) {
    check(kept<std::uint64_t>("Raft.SnapshotInterval", r->snapshot_interval,
                              current.raft.snapshot_interval));
    // Compared with the constant 0 rather than with a field of `current`, so a value other than 0
    // is refused with "stays 0".
    check(kept<std::uint64_t>("Raft.KeepOldSnapshots", r->keep_old_snapshots, 0));
    check(kept<std::uint64_t>("Raft.LogEntriesForSlowFollowers", r->log_entries_for_slow_followers,
                              current.raft.log_entries_for_slow_followers));
    check(kept<std::int64_t>("Raft.ElectionTick", r->election_tick, current.raft.election_tick));
    check(kept<std::int64_t>("Raft.HeartbeatTick", r->heartbeat_tick, current.raft.heartbeat_tick));
  }
  if (const auto& d = body.dispatcher) {
    check(kept<std::int64_t>("Dispatcher.HeartbeatPeriod", d->heartbeat_period,
                             current.dispatcher.heartbeat_period));
  }
  if (const auto& ca = body.ca_config) {
    // 0 is what a client sends for "the default".
    if (ca->node_cert_expiry != 0) {
      check(kept<std::int64_t>("CAConfig.NodeCertExpiry", ca->node_cert_expiry,
                               current.ca_config.node_cert_expiry));
    }
    if (!ca->external_cas.empty()) {
      check(unsupported("CAConfig.ExternalCAs", "the cluster's root CA signs every certificate"));
    }
    if (!ca->signing_ca_cert.empty() || !ca->signing_ca_key.empty()) {
      check(unsupported("CAConfig.SigningCACert/SigningCAKey",
                        "a root CA rotation makes its own key and certificate (raise "
                        "CAConfig.ForceRotate)"));
    }
    // 0 counts as not asked, and the current value as no change. With the swarm at 2, a body with
    // 3 is refused with "stays 2" unless the caller says that it carries out the rotation.
    if (!rotates_ca && ca->force_rotate != 0 &&
        ca->force_rotate != current.ca_config.force_rotate) {
      check(swarm_setting_kept("CAConfig.ForceRotate",
                               fmt::format("{}", current.ca_config.force_rotate)));
    }
  }
  if (body.task_defaults && body.task_defaults->log_driver &&
      !body.task_defaults->log_driver->is_null()) {
    check(unsupported("TaskDefaults.LogDriver",
                      "a task's output is always kept in its log files (the json-file driver)"));
  }
  return refused;
}

Converted<SwarmInitOptions> swarm_init_options(const types::SwarmInitBody& wire) {
  // Blank is allowed because the field is optional here. A given value is parsed to refuse an
  // unknown word; the parsed result is not part of the options.
  if (!trim_whitespace(wire.availability).empty()) {
    auto avail = availability(wire.availability);
    if (!avail) return tl::unexpected(std::move(avail.error()));
  }
  SwarmInitOptions out;
  out.advertise_addr = non_empty(wire.advertise_addr);
  out.listen_addr = non_empty(wire.listen_addr);
  out.force_new_cluster = wire.force_new_cluster;
  out.autolock = wire.auto_lock_managers;
  auto spec = swarm_init_spec(wire);
  if (!spec) return tl::unexpected(std::move(spec.error()));
  if (*spec && (*spec)->encryption_config) {
    // Either place can turn autolock on and neither can turn it off: a false in the Spec does not
    // cancel a true in the body.
    out.autolock = out.autolock || (*spec)->encryption_config->auto_lock_managers;
  }
  return out;
}

Converted<std::optional<types::SwarmSpecBody>> swarm_init_spec(const types::SwarmInitBody& wire) {
  // Absent and null both give an empty optional, which is a success; the error branch is kept for
  // a Spec that is present and cannot be read.
  if (!wire.spec || wire.spec->is_null()) return std::optional<types::SwarmSpecBody>{};
  try {
    // The Spec is held as parsed JSON, and the record reader takes text, so it is written out and
    // read again into the typed body.
    return std::optional<types::SwarmSpecBody>{
        json::from_json<types::SwarmSpecBody, json::Engine>(wire.spec->dump())};
  } catch (const json::JsonError& e) {
    return tl::unexpected(invalid(fmt::format("invalid Spec: {}", e.what())));
  }
}

// Needs a non-empty address, as front() has no meaning on an empty string; swarm_join_options
// ensures this with non_empty. "node1" becomes "node1:2377", "node1:4000" stays, "::1" becomes
// "[::1]:2377".
std::string with_swarm_port(std::string address) {
  constexpr std::string_view kPort = ":2377";
  if (address.front() == '[') {
    // "[v6]" or "[v6]:port".
    if (address.back() == ']') address += kPort;
    return address;
  }
  // The number of colons tells the forms apart: none is a host without a port, one is host and
  // port, more is IPv6. An IPv6 address with a port therefore has to come in brackets: "::1:4000"
  // would be taken as an address as a whole and bracketed.
  const auto colons = std::count(address.begin(), address.end(), ':');
  if (colons == 0) return address + std::string(kPort);
  // A bare IPv6 address: its colons are the address's own.
  if (colons > 1) return "[" + address + "]" + std::string(kPort);
  return address;
}

Converted<SwarmJoinOptions> swarm_join_options(types::SwarmJoinBody wire) {
  SwarmJoinOptions out;
  for (const auto& addr : wire.remote_addrs) {
    // Blank entries are skipped rather than refused, which is why the list is tested for emptiness
    // after the loop and not before: a list of blanks counts as no address.
    if (auto t = non_empty(addr)) out.remote_addrs.push_back(with_swarm_port(std::move(*t)));
  }
  if (out.remote_addrs.empty()) {
    return tl::unexpected(
        invalid("invalid parameter: RemoteAddrs must name at least one manager address"));
  }
  out.join_token = trimmed(wire.join_token);
  if (out.join_token.empty()) {
    return tl::unexpected(invalid(
        "invalid parameter: JoinToken is required (run `vorn swarm join-token` on a manager)"));
  }
  // As in swarm_init_options, a given availability is checked for a known word and its value is
  // not carried into the options.
  if (!trim_whitespace(wire.availability).empty()) {
    auto avail = availability(wire.availability);
    if (!avail) return tl::unexpected(std::move(avail.error()));
  }
  out.advertise_addr = non_empty(wire.advertise_addr);
  out.listen_addr = non_empty(wire.listen_addr);
  return out;
}

}  // namespace vorn::api::convert::cluster
