#include "vornd/banner.hpp"

#include <limits>

#include "vorn-base/log/log.hpp"
#include "vornd-identity/log_target.hpp"
#include "vornd-session/host_describer.hpp"

namespace vorn::daemon {

void startup_banner(const Cli& cli, const Config& config, bool file_absent,
                    std::string_view version, std::string_view revision) {
  const net::SocketAddr ca_listen(config.listen_addr.ip(),
                                  static_cast<std::uint16_t>(config.listen_addr.port() + 1));
  VORN_INFO(kTarget)
      .field("version", version)
      .field("git_commit", revision)
      .field("config_file", logging::Display{cli.config.string()})
      .field("config_source", file_absent ? "defaults (config file absent)" : "file")
      .field("socket_path", logging::Display{config.socket_path.string()})
      .field("state_dir", logging::Display{config.state_dir.string()})
      .field("zfs_root", config.zfs_root)
      .field("node_name", config.node_name)
      .field("socket_group", config.socket_group)
      .field("pf_mode", logging::Display{std::string(name(config.pf_mode))})
      .field("listen_addr", logging::Display{config.listen_addr.to_string()})
      .field("ca_listen_addr", logging::Display{ca_listen.to_string()})
      .field("advertise_addr", config.advertise_addr.value_or("(from the default route)"))
      .field("cert_validity_secs", config.cert_validity_secs.value_or(kDefaultCertValiditySecs))
      .field("keyring_rotate_after_secs", config.keyring_rotate_after_secs)
      .field("keyring_phase_settle_secs", config.keyring_phase_settle_secs)
      .message("starting vornd");
  if (config.cert_validity_secs && *config.cert_validity_secs < 3600) {
    VORN_WARN(kTarget)
        .field("cert_validity_secs", *config.cert_validity_secs)
        .field("production_floor_secs", std::uint64_t{3600})
        .message(
            "cert_validity is below one hour: node certificates will expire within minutes. This "
            "is a TESTING knob for exercising certificate renewal; remove it from vornd.toml on "
            "any real cluster");
  }
  if (config.keyring_rotate_after_secs != 43200 || config.keyring_phase_settle_secs != 60) {
    VORN_WARN(kTarget)
        .field("keyring_rotate_after_secs", config.keyring_rotate_after_secs)
        .field("keyring_phase_settle_secs", config.keyring_phase_settle_secs)
        .message(
            "the keyring cadence is not the production 12h/60s: encrypted networks will rotate "
            "their data-plane keys within minutes. These are TESTING knobs for exercising key "
            "rotation; remove them from vornd.toml on any real cluster");
  }
}

api::ApiState build_api_state(const Config& config, const platform::hostinfo::HostInfo& host,
                              std::string_view version, std::string_view revision,
                              std::string_view build_time, std::string_view node_id,
                              std::string_view node_addr) {
  api::VersionInfo v{std::string(version),
                     "1.43",
                     "1.24",
                     std::string(revision),
                     "freebsd",
                     "amd64",
                     host.os_release,
                     std::string(build_time)};
  api::SystemInfo s{std::string(node_id),
                    config.node_name,
                    "FreeBSD",
                    host.os_release,
                    std::string(version),
                    clamp_i64(host.ncpu),
                    clamp_i64(host.physmem_bytes)};
  api::SwarmInfo w;
  w.node_id = std::string(node_id);
  w.node_addr = std::string(node_addr);
  w.local_node_state = "active";
  w.control_available = true;
  return api::ApiState(std::move(v), std::move(s), std::move(w));
}

api::ApiState build_locked_api_state(const Config& config, const platform::hostinfo::HostInfo& host,
                                     std::string_view version, std::string_view revision,
                                     std::string_view build_time) {
  const api::ApiState unlocked =
      build_api_state(config, host, version, revision, build_time, "", "");
  api::SwarmInfo swarm = unlocked.swarm();
  swarm.local_node_state = "locked";
  swarm.control_available = false;
  return api::ApiState(unlocked.version(), unlocked.system(), std::move(swarm));
}

}  // namespace vorn::daemon
