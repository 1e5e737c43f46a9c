// The network's VXLAN tunnel endpoint: created from scratch when missing, adopted when an
// interface of its name already has the requested VNI and endpoints. A live tunnel that differs is
// never repointed: the network waits until the operator removes the interface.
#include <fmt/format.h>

#include <algorithm>

#include "vorn-base/log/log.hpp"
#include "vorn-base/text/text.hpp"
#include "vornd-overlay/programming.hpp"

namespace vorn::daemon::overlay_manager {

namespace vx = vorn::overlay;

namespace {

// Runs one VTEP step; the wrapper's failure becomes the manager's Vxlan error, text unchanged.
template <typename T>
boost::asio::awaitable<T> vtep_step(boost::asio::awaitable<T> step) {
  try {
    co_return co_await std::move(step);
  } catch (const vx::VxlanError& e) {
    throw OverlayError::wrap(OverlayError::Kind::Vxlan, e);
  }
}

}  // namespace

std::vector<std::string> adoption_mismatches(const vx::VtepConfig& found, std::uint32_t vni,
                                             core::Ipv4Addr local, core::Ipv4Addr blackhole,
                                             std::uint16_t port) {
  std::vector<std::string> out;
  if (found.vni != vni)
    out.push_back(fmt::format("vni {} is not the requested {}", found.vni, vni));
  if (!found.local) {
    out.emplace_back("vxlanlocal is unset");
  } else if (found.local->first != local) {
    out.push_back(fmt::format("vxlanlocal {} is not this node's underlay address {}",
                              found.local->first.to_string(), local.to_string()));
  } else if (found.local->second != port) {
    out.push_back(
        fmt::format("vxlanlocal port {} is not the requested {}", found.local->second, port));
  }
  if (!found.remote) {
    out.emplace_back("vxlanremote is unset, so the driver never initialized this interface");
  } else if (found.remote->first != blackhole) {
    out.push_back(fmt::format("vxlanremote {} is not the blackhole {}",
                              found.remote->first.to_string(), blackhole.to_string()));
  } else if (found.remote->second != port) {
    out.push_back(
        fmt::format("vxlanremote port {} is not the requested {}", found.remote->second, port));
  }
  return out;
}

boost::asio::awaitable<void> NetworkProgramming::ensure_module() {
  co_await module_loaded_.get_or_init([this]() -> boost::asio::awaitable<bool> {
    co_await vtep_step(vxlan_.ensure_module());
    co_return true;
  });
}

boost::asio::awaitable<std::string> NetworkProgramming::check_adoptable(
    const std::string& network, const std::string& vtep, std::uint32_t vni, core::Ipv4Addr local,
    core::Ipv4Addr blackhole, std::uint16_t port) const {
  const auto shown = co_await vtep_step(
      vxlan_.show(fmt::format("read VTEP configuration of interface '{}'", vtep), vtep));
  const auto found = shown ? vx::parse_vtep_config(*shown) : std::nullopt;
  if (!found) {
    throw OverlayError::not_ready(
        network, fmt::format("interface '{}' exists but is not a vxlan interface", vtep));
  }
  const auto mismatches = adoption_mismatches(*found, vni, local, blackhole, port);
  if (!mismatches.empty()) {
    throw OverlayError::not_ready(
        network, fmt::format("its VTEP '{}' cannot be adopted: {}. Destroy it by hand if it is a "
                             "leftover; Vorn will not repoint a live tunnel",
                             vtep, fmt::join(mismatches, "; ")));
  }
  VORN_DEBUG(kOverlayTarget)
      .field("iface", vtep)
      .field("network", network)
      .message("adopted existing VTEP");
  co_return *shown;
}

boost::asio::awaitable<void> NetworkProgramming::ensure_vtep(NetworkState& state,
                                                             const Identity& identity,
                                                             const net::OverlaySegment& segment,
                                                             std::uint32_t vni, std::uint32_t mtu) {
  // Only an encrypted network has a port of its own; every other one uses the driver's default.
  std::optional<std::uint16_t> requested;
  if (state.network.spec.encrypted && state.network.vxlan_port) {
    requested = *state.network.vxlan_port;
  }
  const std::uint16_t port = requested.value_or(vx::kVxlanDefaultPort);
  const vx::VtepSpec spec{requested, vni, identity.vtep, identity.blackhole, mtu};
  const std::string& vtep = segment.vtep;

  const std::string marker = vx::vtep_descr(vxlan_.group(), segment.network);
  // What an adopted VTEP already shows needs no writing: a steady pass changes nothing, and a
  // description or a down state that drifted is still set again.
  bool described = false;
  bool up = false;
  if (co_await vtep_step(vxlan_.exists(vtep))) {
    const std::string shown = co_await check_adoptable(segment.network, vtep, vni, identity.vtep,
                                                       identity.blackhole, port);
    described = vx::parse_description(shown) == marker;
    const auto flags = vx::parse_iface_flags(shown);
    up = flags && std::find(flags->names.begin(), flags->names.end(), "UP") != flags->names.end();
    if (!state.unit) state.unit = co_await resolve_unit(vtep);
  } else {
    co_await ensure_module();
    const auto created = co_await vtep_step(vxlan_.create_vtep(spec, vtep));
    co_await vtep_step(vxlan_.set_mtu(vtep, mtu));
    VORN_INFO(kOverlayTarget)
        .field("network", segment.network)
        .field("vni", static_cast<std::uint64_t>(vni))
        .field("iface", vtep)
        .field("unit", static_cast<std::uint64_t>(created.second))
        .field("local", identity.vtep.to_string())
        .field("blackhole", identity.blackhole.to_string())
        .field("vxlan_port", static_cast<std::uint64_t>(port))
        .field("mtu", static_cast<std::uint64_t>(mtu))
        .message("created the network's VTEP");
    state.unit = created.second;
    // A new VTEP starts with an empty table, whatever unit it got.
    state.tables.unit.reset();
    state.tables.fdb.reset();
  }
  if (!described) co_await vtep_step(vxlan_.set_descr(vtep, marker));
  if (!up) co_await vtep_step(vxlan_.up(vtep));
  const vx::IfaceFlags flags = co_await vtep_step(vxlan_.verify_running(vtep));
  if (flags.mtu != mtu) {
    VORN_INFO(kOverlayTarget)
        .field("iface", vtep)
        .field("found", static_cast<std::uint64_t>(flags.mtu))
        .field("want", static_cast<std::uint64_t>(mtu))
        .message(
            "adopted VTEP has the wrong MTU; the bridge will propagate the right one (a member's "
            "MTU cannot be set directly)");
  }
}

}  // namespace vorn::daemon::overlay_manager
