#include "vornd/config.hpp"

#include <fmt/format.h>
#include <toml++/toml.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <system_error>

#include "vorn-base/error.hpp"
#include "vorn-base/file.hpp"
#include "vorn-base/text/text.hpp"
#include "vorn-core/naming.hpp"

namespace vorn::daemon {

std::string_view name(PfModeConfig mode) noexcept {
  switch (mode) {
    case PfModeConfig::enforce:
      return "enforce";
    case PfModeConfig::check:
      return "check";
    case PfModeConfig::disabled:
      return "disabled";
  }
  return "?";
}

namespace {

std::string accepted_keys() {
  std::string out;
  for (auto key : kConfigKeys) {
    if (!out.empty()) out += ", ";
    out += fmt::format("`{}`", key);
  }
  return out;
}

std::string at(const toml::source_region& where) {
  return fmt::format("line {}, column {}", where.begin.line, where.begin.column);
}

std::string_view type_name(const toml::node& node) {
  switch (node.type()) {
    case toml::node_type::string:
      return "a string";
    case toml::node_type::integer:
      return "an integer";
    case toml::node_type::floating_point:
      return "a float";
    case toml::node_type::boolean:
      return "a boolean";
    case toml::node_type::table:
      return "a table";
    case toml::node_type::array:
      return "an array";
    case toml::node_type::date:
      return "a date";
    case toml::node_type::time:
      return "a time";
    case toml::node_type::date_time:
      return "a date-time";
    default:
      return "nothing";
  }
}

[[noreturn]] void wrong_type(std::string_view key, const toml::node& node, std::string_view want) {
  throw Error(fmt::format("invalid type for `{}` at {}: expected {}, found {}", key,
                          at(node.source()), want, type_name(node)));
}

std::string read_string(std::string_view key, const toml::node& node) {
  const auto* value = node.as_string();
  if (value == nullptr) wrong_type(key, node, "a string");
  return value->get();
}

std::uint64_t read_u64(std::string_view key, const toml::node& node) {
  const auto* value = node.as_integer();
  if (value == nullptr || value->get() < 0) {
    wrong_type(key, node, "a non-negative integer");
  }
  return static_cast<std::uint64_t>(value->get());
}

std::optional<PfModeConfig> pf_mode_named(std::string_view text) {
  if (text == "enforce") return PfModeConfig::enforce;
  if (text == "check") return PfModeConfig::check;
  if (text == "disabled") return PfModeConfig::disabled;
  return std::nullopt;
}

PfModeConfig read_pf_mode(const toml::node& node) {
  static constexpr std::string_view kMembers = "`enforce`, `check`, `disabled`";
  std::string member;
  if (const auto* text = node.as_string()) {
    member = text->get();
  } else if (const auto* table = node.as_table()) {
    // The table form of a member: { enforce = {} } or { enforce = [] }.
    if (table->size() != 1) {
      throw Error(
          fmt::format("invalid value for `pf_mode` at {}: expected a table of one member "
                      "name, one of {}",
                      at(node.source()), kMembers));
    }
    const auto first = table->begin();
    const auto& key = first->first;
    const auto& value = first->second;
    const bool empty_table = value.is_table() && value.as_table()->empty();
    const bool empty_array = value.is_array() && value.as_array()->empty();
    if (!empty_table && !empty_array) {
      throw Error(fmt::format("invalid value for `pf_mode` at {}: the member `{}` takes no value",
                              at(value.source()), key.str()));
    }
    member = std::string(key.str());
  } else {
    wrong_type("pf_mode", node, "a string");
  }
  const auto mode = pf_mode_named(member);
  if (!mode) {
    throw Error(fmt::format("unknown variant `{}` for `pf_mode` at {}, expected one of {}", member,
                            at(node.source()), kMembers));
  }
  return *mode;
}

}  // namespace

ConfigFile ConfigFile::parse(std::string_view text) {
  toml::table table;
  try {
    table = toml::parse(text);
  } catch (const toml::parse_error& e) {
    throw Error(fmt::format("{} at {}", e.description(), at(e.source())));
  }
  ConfigFile file;
  // The table iterates its keys in byte order, so among several faults the key that sorts first
  // is the one reported.
  for (const auto& [key_node, node] : table) {
    const std::string_view key = key_node.str();
    if (key == "socket_path") {
      file.socket_path = read_string(key, node);
    } else if (key == "state_dir") {
      file.state_dir = read_string(key, node);
    } else if (key == "zfs_root") {
      file.zfs_root = read_string(key, node);
    } else if (key == "node_name") {
      file.node_name = read_string(key, node);
    } else if (key == "socket_group") {
      file.socket_group = read_string(key, node);
    } else if (key == "pf_mode") {
      file.pf_mode = read_pf_mode(node);
    } else if (key == "network_name") {
      file.network_name = read_string(key, node);
    } else if (key == "network_pool") {
      file.network_pool = read_string(key, node);
    } else if (key == "egress_if") {
      file.egress_if = read_string(key, node);
    } else if (key == "listen_addr") {
      file.listen_addr = read_string(key, node);
    } else if (key == "advertise_addr") {
      file.advertise_addr = read_string(key, node);
    } else if (key == "overlay_blackhole") {
      file.overlay_blackhole = read_string(key, node);
    } else if (key == "cert_validity") {
      file.cert_validity = read_string(key, node);
    } else if (key == "metrics_addr") {
      file.metrics_addr = read_string(key, node);
    } else if (key == "keyring_rotate_after_secs") {
      file.keyring_rotate_after_secs = read_u64(key, node);
    } else if (key == "keyring_phase_settle_secs") {
      file.keyring_phase_settle_secs = read_u64(key, node);
    } else if (key == "max_processes") {
      file.max_processes = read_u64(key, node);
    } else {
      throw Error(fmt::format("unknown field `{}` at {}, expected one of {}", key,
                              at(key_node.source()), accepted_keys()));
    }
  }
  return file;
}

std::uint64_t parse_cert_validity(std::string_view value) {
  const auto invalid = [&](std::string cause) {
    return Error(fmt::format("invalid cert_validity {}", vorn::quoted(value)))
        .with_cause(std::make_exception_ptr(Error(std::move(cause))));
  };
  static constexpr std::string_view kUnitMessage =
      "expected an integer with a unit suffix (s, m, h or d), like \"5m\" or \"90d\"";
  const std::string_view trimmed = trim_whitespace(value);
  if (trimmed.empty()) throw invalid(std::string(kUnitMessage));
  std::uint64_t unit = 0;
  switch (trimmed.back()) {
    case 's':
      unit = 1;
      break;
    case 'm':
      unit = 60;
      break;
    case 'h':
      unit = 3600;
      break;
    case 'd':
      unit = 86400;
      break;
    default:
      throw invalid(std::string(kUnitMessage));
  }
  const std::string_view number = trimmed.substr(0, trimmed.size() - 1);
  std::string_view digits = number;
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  std::uint64_t count = 0;
  bool valid = !digits.empty();
  for (char c : digits) {
    if (c < '0' || c > '9' || count > (UINT64_MAX - static_cast<unsigned>(c - '0')) / 10) {
      valid = false;
      break;
    }
    count = count * 10 + static_cast<std::uint64_t>(c - '0');
  }
  if (!valid) {
    throw invalid(
        fmt::format("{} is not a whole number of {}", vorn::quoted(number), trimmed.back()));
  }
  if (count > UINT64_MAX / unit) throw invalid(fmt::format("{} overflows", vorn::quoted(trimmed)));
  const std::uint64_t secs = count * unit;
  if (secs < 60) {
    throw Error(fmt::format(
        "cert_validity {} is below the one-minute floor: certificates that short expire faster "
        "than the cluster can renew them",
        vorn::quoted(value)));
  }
  return secs;
}

Config Config::from_file(ConfigFile file, std::string_view default_node_name) {
  // Builds the error "<outer>" caused by "<inner>".
  const auto chained = [](std::string outer, const auto& inner) {
    return Error(std::move(outer)).with_cause(std::make_exception_ptr(inner));
  };
  std::string network_name = file.network_name.value_or("vorn");
  if (auto valid = core::naming::validate_network_name(network_name); !valid) {
    throw chained(fmt::format("invalid network_name {}", vorn::quoted(network_name)),
                  valid.error());
  }
  static constexpr std::size_t kInterfaceNameMax = 15;
  if (network_name.size() > kInterfaceNameMax - 1) {
    throw Error(fmt::format(
        "network_name {} is too long: the bridge interface is named \"{}0\", which must fit in {} "
        "characters",
        vorn::quoted(network_name), network_name, kInterfaceNameMax));
  }

  auto pool = net::parse_subnet(file.network_pool.value_or("10.88.0.0/16"));
  if (!pool) {
    throw chained(fmt::format("invalid network_pool {}", vorn::quoted(*file.network_pool)),
                  pool.error());
  }

  std::optional<net::SocketAddr> listen = net::SocketAddr::parse("0.0.0.0:2377");
  if (file.listen_addr) {
    listen = net::SocketAddr::parse(*file.listen_addr);
    if (!listen) {
      throw chained(fmt::format("invalid listen_addr {} (expected host:port)",
                                vorn::quoted(*file.listen_addr)),
                    Error("invalid socket address syntax"));
    }
  }

  std::optional<core::Ipv4Addr> blackhole;
  if (file.overlay_blackhole) {
    blackhole = core::Ipv4Addr::parse(*file.overlay_blackhole);
    if (!blackhole) {
      throw chained(fmt::format("invalid overlay_blackhole {} (expected a bare IPv4 address on "
                                "this node's underlay that nothing answers on)",
                                vorn::quoted(*file.overlay_blackhole)),
                    Error("invalid IPv4 address syntax"));
    }
  }

  std::optional<net::SocketAddr> metrics;
  if (file.metrics_addr) {
    metrics = net::SocketAddr::parse(*file.metrics_addr);
    if (!metrics) {
      throw chained(fmt::format("invalid metrics_addr {} (expected host:port)",
                                vorn::quoted(*file.metrics_addr)),
                    Error("invalid socket address syntax"));
    }
  }

  std::optional<std::uint64_t> cert_validity;
  if (file.cert_validity) cert_validity = parse_cert_validity(*file.cert_validity);

  const std::uint64_t rotate = file.keyring_rotate_after_secs.value_or(43200);
  if (rotate == 0) {
    throw Error(
        "keyring_rotate_after_secs must not be 0: the leader would re-rotate every keyring in a "
        "hot loop");
  }
  const std::uint64_t settle = file.keyring_phase_settle_secs.value_or(60);
  if (settle >= rotate) {
    throw Error(fmt::format(
        "keyring_phase_settle_secs ({}s) must be below keyring_rotate_after_secs ({}s): the "
        "settle pause between rotation phases has to fit inside the rotation interval",
        settle, rotate));
  }

  const std::uint64_t max_processes = file.max_processes.value_or(kDefaultMaxProcesses);
  // rctl takes a signed 64-bit amount; a jail needs room for its container process at least.
  if (max_processes == 0 || max_processes > static_cast<std::uint64_t>(INT64_MAX)) {
    throw Error(fmt::format(
        "max_processes must be between 1 and {}: it is the number of processes one jail may hold",
        INT64_MAX));
  }

  return Config{
      .socket_path = file.socket_path.value_or("/var/run/vorn.sock"),
      .state_dir = file.state_dir.value_or("/var/db/vorn"),
      .zfs_root = file.zfs_root.value_or("zroot/vorn"),
      .node_name = file.node_name.value_or(std::string(default_node_name)),
      .socket_group = file.socket_group.value_or("wheel"),
      .pf_mode = file.pf_mode.value_or(PfModeConfig::check),
      .network_name = std::move(network_name),
      .network_pool = *pool,
      .egress_if = std::move(file.egress_if),
      .listen_addr = *listen,
      .advertise_addr = std::move(file.advertise_addr),
      .overlay_blackhole = blackhole,
      .cert_validity_secs = cert_validity,
      .metrics_addr = metrics,
      .keyring_rotate_after_secs = rotate,
      .keyring_phase_settle_secs = settle,
      .max_processes = max_processes,
  };
}

LoadedConfig load(const std::filesystem::path& path, std::string_view default_node_name) {
  const auto read_failure = [&](std::exception_ptr cause) {
    return Error(fmt::format("failed to read config file {}", path.string())).with_cause(cause);
  };
  const auto malformed = [&](std::exception_ptr cause) {
    return Error(fmt::format(
                     "malformed config file {}: fix the file or remove it to run with defaults",
                     path.string()))
        .with_cause(cause);
  };
  // A configuration of more than 16 MiB is no configuration (a directory answers EISDIR).
  auto read = read_file(path, 16 * 1024 * 1024);
  if (!read && read.error() == std::errc::no_such_file_or_directory) {
    return LoadedConfig{Config::from_file(ConfigFile{}, default_node_name), true};
  }
  if (!read) throw read_failure(std::make_exception_ptr(std::system_error(read.error())));
  const std::string text = std::move(*read);
  if (!is_valid_utf8(text)) {
    throw read_failure(std::make_exception_ptr(Error("stream did not contain valid UTF-8")));
  }
  ConfigFile file;
  try {
    file = ConfigFile::parse(text);
  } catch (const Error&) {
    throw malformed(std::current_exception());
  }
  try {
    return LoadedConfig{Config::from_file(std::move(file), default_node_name), false};
  } catch (const Error&) {
    throw malformed(std::current_exception());
  }
}

}  // namespace vorn::daemon
