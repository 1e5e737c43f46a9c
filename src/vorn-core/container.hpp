// The container part of a task specification: image, process, probes, mounts, secret and config
// files, resolver settings and pull options.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vorn-base/codec/cbor_record.hpp"
#include "vorn-base/codec/cbor_time.hpp"
#include "vorn-base/codec/record_debug.hpp"
#include "vorn-core/id.hpp"
#include "vorn-core/meta.hpp"
#include "vorn-core/node.hpp"

namespace vorn::core {

enum class MountType { Bind, Volume, Tmpfs };
constexpr auto enum_table(rec::tag<MountType>) {
  return rec::enum_names<MountType>("MountType", {{MountType::Bind, "bind", "Bind"},
                                                  {MountType::Volume, "volume", "Volume"},
                                                  {MountType::Tmpfs, "tmpfs", "Tmpfs"}});
}

struct Mount {
  MountType type = MountType::Bind;
  std::optional<std::string> source;
  std::string target;
  bool read_only = false;
  bool operator==(const Mount&) const = default;
};
constexpr auto fields(rec::tag<Mount>) {
  using T = Mount;
  return rec::record("Mount", rec::field("type", &T::type), rec::field("source", &T::source),
                     rec::field("target", &T::target), rec::field("read_only", &T::read_only));
}

struct FileTarget {
  std::string name;
  std::string uid;  // decimal, as text
  std::string gid;
  std::uint32_t mode = 0;
  bool operator==(const FileTarget&) const = default;
};
constexpr auto fields(rec::tag<FileTarget>) {
  using T = FileTarget;
  return rec::record("FileTarget", rec::field("name", &T::name), rec::field("uid", &T::uid),
                     rec::field("gid", &T::gid), rec::field("mode", &T::mode));
}

struct SecretReference {
  Id secret_id;
  std::string secret_name;
  FileTarget file;
  bool operator==(const SecretReference&) const = default;
};
constexpr auto fields(rec::tag<SecretReference>) {
  using T = SecretReference;
  return rec::record("SecretReference", rec::field("secret_id", &T::secret_id),
                     rec::field("secret_name", &T::secret_name), rec::field("file", &T::file));
}

struct ConfigReference {
  Id config_id;
  std::string config_name;
  FileTarget file;
  bool operator==(const ConfigReference&) const = default;
};
constexpr auto fields(rec::tag<ConfigReference>) {
  using T = ConfigReference;
  return rec::record("ConfigReference", rec::field("config_id", &T::config_id),
                     rec::field("config_name", &T::config_name), rec::field("file", &T::file));
}

struct HealthConfig {
  std::vector<std::string> test;  // "NONE", "CMD" args..., "CMD-SHELL" command line
  std::optional<Duration> interval;
  std::optional<Duration> timeout;
  std::uint32_t retries = 0;
  std::optional<Duration> start_period;
  bool operator==(const HealthConfig&) const = default;
};
constexpr auto fields(rec::tag<HealthConfig>) {
  using T = HealthConfig;
  return rec::record("HealthConfig", rec::field("test", &T::test),
                     rec::field("interval", &T::interval), rec::field("timeout", &T::timeout),
                     rec::field("retries", &T::retries),
                     rec::field("start_period", &T::start_period));
}

struct DnsConfig {
  std::vector<std::string> nameservers;
  std::vector<std::string> search;
  std::vector<std::string> options;
  bool operator==(const DnsConfig&) const = default;
};
constexpr auto fields(rec::tag<DnsConfig>) {
  using T = DnsConfig;
  return rec::record("DnsConfig", rec::field("nameservers", &T::nameservers),
                     rec::field("search", &T::search), rec::field("options", &T::options));
}

struct PullOptions {
  std::string registry_auth;  // registry credentials: never printed
  bool operator==(const PullOptions&) const = default;
};
constexpr auto fields(rec::tag<PullOptions>) {
  using T = PullOptions;
  return rec::record("PullOptions", rec::field("registry_auth", &T::registry_auth).redacted());
}

struct ContainerSpec {
  std::string image;
  Labels labels;
  std::vector<std::string> command;
  std::vector<std::string> args;
  std::optional<std::string> hostname;
  std::vector<std::string> env;
  std::optional<std::string> dir;
  std::optional<std::string> user;
  std::vector<std::string> groups;
  bool tty = false;
  bool open_stdin = false;
  bool read_only = false;
  std::optional<std::string> stop_signal;
  std::optional<Duration> stop_grace_period;
  std::optional<HealthConfig> healthcheck;
  std::vector<std::string> hosts;
  std::optional<DnsConfig> dns_config;
  std::vector<Mount> mounts;
  std::vector<SecretReference> secrets;
  std::vector<ConfigReference> configs;
  std::optional<PullOptions> pull_options;
  std::optional<Platform> platform;
  bool operator==(const ContainerSpec&) const = default;
};
constexpr auto fields(rec::tag<ContainerSpec>) {
  using T = ContainerSpec;
  return rec::record(
      "ContainerSpec", rec::field("image", &T::image), rec::field("labels", &T::labels),
      rec::field("command", &T::command), rec::field("args", &T::args),
      rec::field("hostname", &T::hostname), rec::field("env", &T::env), rec::field("dir", &T::dir),
      rec::field("user", &T::user), rec::field("groups", &T::groups), rec::field("tty", &T::tty),
      rec::field("open_stdin", &T::open_stdin), rec::field("read_only", &T::read_only),
      rec::field("stop_signal", &T::stop_signal),
      rec::field("stop_grace_period", &T::stop_grace_period),
      rec::field("healthcheck", &T::healthcheck), rec::field("hosts", &T::hosts),
      rec::field("dns_config", &T::dns_config), rec::field("mounts", &T::mounts),
      rec::field("secrets", &T::secrets), rec::field("configs", &T::configs),
      rec::field("pull_options", &T::pull_options), rec::field("platform", &T::platform));
}

// A numeric user or group id: an optional "+", then ASCII digits, at most 4294967295. None for
// any other text.
std::optional<std::uint32_t> parse_numeric_id(std::string_view text);

}  // namespace vorn::core

VORN_CBOR_EXTERN(vorn::core::Mount);
VORN_CBOR_EXTERN(vorn::core::FileTarget);
VORN_CBOR_EXTERN(vorn::core::SecretReference);
VORN_CBOR_EXTERN(vorn::core::ConfigReference);
VORN_CBOR_EXTERN(vorn::core::HealthConfig);
VORN_CBOR_EXTERN(vorn::core::DnsConfig);
VORN_CBOR_EXTERN(vorn::core::PullOptions);
VORN_CBOR_EXTERN(vorn::core::ContainerSpec);
