#include "vornd-session/host_describer.hpp"

#include <limits>
#include <mutex>

#include "vorn-base/log/log.hpp"
#include "vorn-base/text/text.hpp"
#include "vorn-net/addr.hpp"
#include "vornd-identity/log_target.hpp"

namespace vorn::daemon {

HostDescriber::HostDescriber(const platform::hostinfo::HostInfo& info, std::string engine_version,
                             bool linux_emulation, bool racct_enabled)
    : hostname_(info.hostname),
      engine_version_(std::move(engine_version)),
      ncpu_(clamp_i64(info.ncpu)),
      memory_bytes_(clamp_i64(info.physmem_bytes)),
      linux_emulation_(linux_emulation),
      racct_enabled_(racct_enabled) {}

core::NodeDescription HostDescriber::describe() const {
  core::NodeDescription d;
  d.hostname = hostname_;
  d.platform = core::Platform{"freebsd", "amd64"};
  constexpr std::int64_t kNano = 1'000'000'000;
  d.resources.nano_cpus = ncpu_ > std::numeric_limits<std::int64_t>::max() / kNano
                              ? std::numeric_limits<std::int64_t>::max()
                              : ncpu_ * kNano;
  d.resources.memory_bytes = memory_bytes_;
  d.engine.version = engine_version_;
  d.linux_emulation = linux_emulation_;
  d.racct_enabled = racct_enabled_;
  std::shared_lock lock(mutex_);
  d.data_addr = data_addr_;
  return d;
}

std::optional<std::string> data_addr_of(std::string_view advertise_addr) {
  const std::string_view text = trim_whitespace(advertise_addr);
  if (const auto sock = net::SocketAddr::parse(text)) return sock->ip().to_string();
  if (const auto ip = net::IpAddr::parse(text)) return ip->to_string();
  if (const auto colon = text.rfind(':'); colon != std::string_view::npos) {
    if (const auto ip = net::IpAddr::parse(text.substr(0, colon))) return ip->to_string();
  }
  return std::nullopt;
}

void HostDescriber::set_data_addr(const std::optional<std::string>& advertise_addr) {
  std::optional<std::string> value;
  if (!advertise_addr) {
    VORN_DEBUG(kTarget).message(
        "no advertise address, so this node reports no underlay address: peers will fall back "
        "to the address they see it connect from");
  } else {
    value = data_addr_of(*advertise_addr);
    if (value) {
      VORN_INFO(kTarget)
          .field("data_addr", *value)
          .message("underlay address published to peers as this node's VXLAN endpoint");
    } else {
      VORN_WARN(kTarget)
          .field("advertise_addr", *advertise_addr)
          .message(
              "this node's advertise address is not an IP literal, so it reports no underlay "
              "address: peers will fall back to the address they see it connect from, which is "
              "the control-plane path. Set advertise_addr in vornd.toml to this node's underlay "
              "address if overlay traffic goes nowhere.");
    }
  }
  std::unique_lock lock(mutex_);
  data_addr_ = std::move(value);
}

}  // namespace vorn::daemon
