// The daemon's configuration file: one TOML document of top-level keys, read once at start and
// validated into the immutable Config.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "vorn-net/addr.hpp"
#include "vorn-net/subnet.hpp"

namespace vorn::daemon {

enum class PfModeConfig { enforce, check, disabled };
// "enforce", "check", "disabled".
std::string_view name(PfModeConfig mode) noexcept;

// The seventeen keys, in the order the reader knows them (and lists them in its messages).
inline constexpr std::string_view kConfigKeys[] = {"socket_path",
                                                   "state_dir",
                                                   "zfs_root",
                                                   "node_name",
                                                   "socket_group",
                                                   "pf_mode",
                                                   "network_name",
                                                   "network_pool",
                                                   "egress_if",
                                                   "listen_addr",
                                                   "advertise_addr",
                                                   "overlay_blackhole",
                                                   "cert_validity",
                                                   "metrics_addr",
                                                   "keyring_rotate_after_secs",
                                                   "keyring_phase_settle_secs",
                                                   "max_processes"};

inline constexpr std::uint64_t kDefaultCertValiditySecs = 7'776'000;
// The processes one jail may hold at once (its rctl maxproc rule), unless the file says.
inline constexpr std::uint64_t kDefaultMaxProcesses = 4096;

// The file's record as read, before any check: one optional field per key.
struct ConfigFile {
  std::optional<std::filesystem::path> socket_path;
  std::optional<std::filesystem::path> state_dir;
  std::optional<std::string> zfs_root;
  std::optional<std::string> node_name;
  std::optional<std::string> socket_group;
  std::optional<PfModeConfig> pf_mode;
  std::optional<std::string> network_name;
  std::optional<std::string> network_pool;
  std::optional<std::string> egress_if;
  std::optional<std::string> listen_addr;
  std::optional<std::string> advertise_addr;
  std::optional<std::string> overlay_blackhole;
  std::optional<std::string> cert_validity;
  std::optional<std::string> metrics_addr;
  std::optional<std::uint64_t> keyring_rotate_after_secs;
  std::optional<std::uint64_t> keyring_phase_settle_secs;
  std::optional<std::uint64_t> max_processes;

  // Parses TOML text. Throws vorn::Error with the reader's message (it names the key and gives
  // line and column).
  static ConfigFile parse(std::string_view text);
};

struct Config {
  std::filesystem::path socket_path;
  std::filesystem::path state_dir;
  std::string zfs_root;
  std::string node_name;
  std::string socket_group;
  PfModeConfig pf_mode = PfModeConfig::check;
  std::string network_name;
  core::Ipv4Cidr network_pool;
  std::optional<std::string> egress_if;
  net::SocketAddr listen_addr;
  std::optional<std::string> advertise_addr;
  std::optional<core::Ipv4Addr> overlay_blackhole;
  std::optional<std::uint64_t> cert_validity_secs;
  std::optional<net::SocketAddr> metrics_addr;
  std::uint64_t keyring_rotate_after_secs = 43200;
  std::uint64_t keyring_phase_settle_secs = 60;
  // Every jail's process limit, installed as an rctl maxproc rule where racct is on.
  std::uint64_t max_processes = kDefaultMaxProcesses;

  // Applies the defaults and the checks; throws vorn::Error of the first failing check.
  static Config from_file(ConfigFile file, std::string_view default_node_name);
};

struct LoadedConfig {
  Config config;
  bool file_absent = false;
};

// Reads and validates the file; a missing file gives every default. Throws vorn::Error whose
// chain says what failed.
LoadedConfig load(const std::filesystem::path& path, std::string_view default_node_name);

// The cert_validity grammar: a whole number and one of the units s, m, h, d; at least 60 s.
std::uint64_t parse_cert_validity(std::string_view value);

}  // namespace vorn::daemon
