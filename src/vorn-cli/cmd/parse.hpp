// Parsers of the option values several commands share: published ports, volumes, tmpfs mounts,
// memory sizes, CPU counts, restart policies, labels, environment entries and files, secret and
// config references, image references, and the strict decimal reader of numeric options. Each
// parser throws a message-only vorn::Error whose text shows the operator's input in quoted form.
#pragma once

#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "vorn-cli/api/container.hpp"
#include "vorn-core/endpoint.hpp"

namespace vorn::cli {

// A decimal number with an optional leading "+" that fits in T; nothing for anything else
// (an empty text, a sign alone, "-1", "0x10", " 5", a value beyond T's range).
template <typename T>
requires std::is_integral_v<T> std::optional<T> parse_decimal(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  T value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    if (__builtin_mul_overflow(value, T{10}, &value) ||
        __builtin_add_overflow(value, static_cast<T>(c - '0'), &value))
      return std::nullopt;
  }
  return value;
}

// One --publish value: [ip:][hostPort:]containerPort[/protocol].
struct PortSpec {
  std::string protocol = "tcp";
  std::optional<std::string> host_ip;
  std::optional<std::uint16_t> host_port;
  std::uint16_t container_port = 0;
  bool operator==(const PortSpec&) const = default;
};

PortSpec parse_publish(std::string_view value);

// A binding that names one address is refused, as the engine refuses it.
using core::specific_address_refusal;

// The exposed ports and port bindings of a container, keyed "{port}/{protocol}" in byte order.
struct PortMaps {
  std::set<std::string> exposed;
  std::map<std::string, std::vector<api::PortBinding>> bindings;
};

PortMaps port_maps(std::span<const PortSpec> specs);

// One --volume value: [source:]target[:ro|:rw].
struct VolumeSpec {
  std::optional<std::string> source;
  std::string target;
  bool read_only = false;
  bool operator==(const VolumeSpec&) const = default;

  // "source:target[:ro]", or "target[:ro]" for an anonymous volume.
  std::string bind() const;
};

VolumeSpec parse_volume(std::string_view value);

// One --tmpfs value: /path[:options].
struct TmpfsSpec {
  std::string mount_point;
  std::string options;
  bool operator==(const TmpfsSpec&) const = default;
};

TmpfsSpec parse_tmpfs(std::string_view value);

// A memory size with an optional binary unit ("512m", "2.5g", "1GiB"), in bytes, > 0.
std::int64_t parse_memory(std::string_view value);

// A CPU count with at most 9 decimals ("0.5"), in billionths of a CPU, > 0.
std::int64_t parse_nano_cpus(std::string_view value);

// no, always or on-failure[:max].
api::RestartPolicy parse_restart(std::string_view value);

// KEY=VALUE, or KEY alone with an empty value.
std::pair<std::string, std::string> parse_label(std::string_view value);

// The value of an environment variable, or nothing when it is not set.
using EnvLookup = std::function<std::optional<std::string>(std::string_view)>;

void validate_env_name(std::string_view name);

// One --env entry: KEY=VALUE kept as typed, or a bare KEY looked up (dropped when unset).
std::optional<std::string> parse_env(std::string_view entry, const EnvLookup& lookup);

// The entries of an environment file, in file order.
std::vector<std::string> parse_env_file(std::string_view content, const EnvLookup& lookup);

// A secret or config reference of a service.
struct FileRef {
  std::string source;
  std::string target;
  std::string uid = "0";
  std::string gid = "0";
  std::uint32_t mode = 0444;
  bool operator==(const FileRef&) const = default;
};

// NAME or source=NAME[,target=FILE][,uid=UID][,gid=GID][,mode=0444]; `kind` is "secret" or
// "config".
FileRef parse_file_ref(std::string_view value, std::string_view kind);
FileRef parse_secret_ref(std::string_view value);
FileRef parse_config_ref(std::string_view value);

struct ImageRef {
  std::string name;
  // The tag, or the digest when by_digest.
  std::string reference;
  bool by_digest = false;
  bool operator==(const ImageRef&) const = default;

  // "name@digest" or "name:tag".
  std::string canonical() const;
};

ImageRef parse_image_ref(std::string_view text);

}  // namespace vorn::cli
