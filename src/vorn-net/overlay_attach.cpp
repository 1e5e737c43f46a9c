// A task jail's interface on an overlay network: an epair whose host end joins the network's
// bridge and whose jail end, moved into the jail under its own name, carries the task's address,
// the overlay MTU and the MAC derived from the address, verified inside the jail.
#include <fmt/format.h>

#include "vorn-base/log/log.hpp"
#include "vorn-base/text/text.hpp"
#include "vorn-net/manager.hpp"

namespace vorn::net {

void NetworkManager::validate_attachment(const OverlaySegment& segment,
                                         const OverlayAttach& attach) {
  const auto invalid = [&](std::string reason) {
    return OverlayError::invalid_attachment(segment.network, attach.task_id, std::move(reason));
  };
  const std::string ip = attach.ip.to_string();
  const std::string subnet = segment.subnet.to_string();
  if (!valid_marker_segment(attach.task_id)) {
    throw invalid(
        fmt::format("task id {} must be non-empty and contain no ':' (the ownership marker grammar "
                    "separates on it)",
                    vorn::quoted(attach.task_id)));
  }
  if (attach.jail.empty()) throw invalid("jail name is empty");
  if (!segment.subnet.contains(attach.ip)) {
    throw invalid(fmt::format("address {} is outside the network's subnet {}", ip, subnet));
  }
  if (attach.ip == segment.gateway) {
    throw invalid(fmt::format("address {} is this node's gateway address for the network", ip));
  }
  if (attach.ip == segment.subnet.gateway()) {
    throw invalid(fmt::format(
        "address {} is the reserved .1 of {}, which belongs to no node and no task on an overlay "
        "network",
        ip, subnet));
  }
  if (attach.ip == segment.subnet.network() || attach.ip == segment.subnet.broadcast()) {
    throw invalid(fmt::format("address {} is the network or broadcast address of {}", ip, subnet));
  }
}

boost::asio::awaitable<OverlayEpair> NetworkManager::attach_task_overlay(
    const OverlaySegment& segment, const OverlayAttach& attach) {
  const logging::Span span("attach_task_overlay", {{"network", segment.network},
                                                   {"task_id", attach.task_id},
                                                   {"jail", attach.jail},
                                                   {"ip", attach.ip.to_string()},
                                                   {"mtu", segment.mtu}});
  try {
    segment.validate();
    validate_attachment(segment, attach);
  } catch (const OverlayError& e) {
    // Nothing has been created yet, so this error carries no attach step and no rollback result.
    throw NetError(e);
  }
  const core::MacAddr mac = core::derived_mac(attach.ip);
  std::optional<EpairPair> pair;
  try {
    pair = co_await ifconfig_.create_epair();
  } catch (const IfconfigError& e) {
    // No interface exists to undo, so the rollback counts as done.
    throw NetError::attach(attach.task_id, attach.jail, AttachStep::CreateEpair, true, NetError(e));
  }
  // The failure comes back as a value instead of an exception because a coroutine may not suspend
  // inside a catch handler, and the rollback has to.
  auto failed = co_await plumb_overlay(segment, attach, *pair, mac);
  if (failed) {
    const bool rolled_back = co_await rollback_epair(pair->a, pair->b);
    throw NetError::attach(attach.task_id, attach.jail, failed->first, rolled_back,
                           std::move(failed->second));
  }
  VORN_INFO(kOverlayTarget)
      .field("epair_a", pair->a)
      .field("epair_b", pair->b)
      .field("mac", mac.to_string())
      .in(span)
      .message("task attached to overlay network");
  co_return OverlayEpair{segment.network, pair->a, pair->b, attach.ip, segment.mtu, mac};
}

// Runs the commands in a fixed order and returns the step that failed with its error, or nothing
// on success. It undoes nothing itself; the caller owns the rollback.
boost::asio::awaitable<std::optional<std::pair<AttachStep, NetError>>>
NetworkManager::plumb_overlay(const OverlaySegment& segment, const OverlayAttach& attach,
                              const EpairPair& pair, core::MacAddr mac) {
  // Four parts, for example vorn:overlay:blue:t1. Both ends carry it.
  const std::string marker =
      fmt::format("{}:{}:{}:{}", config_.group, "overlay", segment.network, attach.task_id);
  const std::string cidr = fmt::format("{}/{}", attach.ip.to_string(), segment.subnet.prefix_len());
  // Must be advanced before the command it names, since its value at the moment of a throw is what
  // the caller reports.
  AttachStep step = AttachStep::TagInterfaces;
  std::optional<NetError> error;
  try {
    co_await ifconfig_.set_descr(pair.a, marker);
    co_await ifconfig_.set_group(pair.a, config_.group);
    co_await ifconfig_.set_descr(pair.b, marker);
    step = AttachStep::SetMac;
    co_await ifconfig_.set_ether(pair.b, mac);
    // Before the port joins the bridge: it never carries a frame unfiltered.
    step = AttachStep::FilterPort;
    co_await apply_port_filter(pair.a, port_rules(pair.a, mac, attach.ip));
    step = AttachStep::SetMtu;
    // Both ends get the MTU before the join, because a FreeBSD bridge expects its members to share
    // one MTU.
    co_await ifconfig_.set_mtu(pair.a, segment.mtu);
    co_await ifconfig_.set_mtu(pair.b, segment.mtu);
    step = AttachStep::JoinBridge;
    co_await ifconfig_.bridge_addm_if_absent(segment.bridge, pair.a);
    step = AttachStep::HostSideUp;
    co_await ifconfig_.up(pair.a);
    step = AttachStep::Verify;
    // The state is read before the expectation is built: no temporary lives across a suspension.
    const IfaceState host_end = co_await ifconfig_.state(pair.a);
    // The MAC and the address belong to the other end, so the host end is checked only for its
    // MTU, UP and RUNNING.
    const Expected host_check{Stack::host(), segment.network, segment.mtu,  true,
                              true,          std::nullopt,    std::nullopt, std::nullopt};
    host_check.check(host_end);
    step = AttachStep::MoveToJail;
    // From here on the b end is out of the host's sight and is reached only through the calls that
    // name the jail.
    co_await ifconfig_.move_to_jail(pair.b, attach.jail);
    step = AttachStep::AssignAddress;
    co_await ifconfig_.jail_add_inet(attach.jail, pair.b, cidr);
    step = AttachStep::SetMtu;
    // The step goes back to SetMtu, so a failure here reads the same as one on the host side,
    // although the address is already assigned.
    co_await ifconfig_.jail_set_mtu(attach.jail, pair.b, segment.mtu);
    step = AttachStep::BringUp;
    co_await ifconfig_.jail_up(attach.jail, pair.b);
    co_await ifconfig_.jail_up(attach.jail, "lo0");
    if (attach.default_route) {
      step = AttachStep::DefaultRoute;
      // Needs the address and the up state set above: the gateway is reachable only through the
      // subnet of this interface.
      co_await route_.add_default_in_jail(attach.jail, segment.gateway);
    }
    step = AttachStep::Verify;
    const IfaceState jail_end = co_await ifconfig_.jail_state(attach.jail, pair.b);
    const Expected jail_check{Stack::in_jail(attach.jail),
                              segment.network,
                              segment.mtu,
                              true,
                              true,
                              mac,
                              attach.ip,
                              std::nullopt};
    jail_check.check(jail_end);
  } catch (const IfconfigError& e) {
    error.emplace(e);
  } catch (const RouteError& e) {
    error.emplace(e);
  } catch (const OverlayError& e) {
    error.emplace(e);
  } catch (const NetError& e) {
    error.emplace(e);
  }
  if (error) co_return std::pair{step, std::move(*error)};
  co_return std::nullopt;
}

// The result speaks only of the interfaces and ends up as the rolled-back flag of the attach
// error.
boost::asio::awaitable<bool> NetworkManager::rollback_epair(std::string_view epair_a,
                                                            std::string_view epair_b) {
  const bool undone = co_await destroy_epair(epair_a, epair_b);
  co_await clear_port_filter(epair_a);
  co_return undone;
}

// Logs a failure and returns false instead of throwing, so that the error which caused the
// rollback is the one the caller sees.
boost::asio::awaitable<bool> NetworkManager::destroy_epair(std::string_view epair_a,
                                                           std::string_view epair_b) {
  try {
    // Destroying one end of an epair removes the other too, even from inside a jail, so success
    // here finishes the work.
    if (co_await ifconfig_.destroy_if_exists(epair_a)) co_return true;
  } catch (const IfconfigError& e) {
    VORN_ERROR(kOverlayTarget)
        .field("iface", epair_a)
        .field("error", e.message())
        .message("rollback: failed to destroy epair a end");
    co_return false;
  }
  try {
    // Reached only when the a end was already gone. A missing b end is fine as well, so the answer
    // is not looked at.
    co_await ifconfig_.destroy_if_exists(epair_b);
  } catch (const IfconfigError& e) {
    VORN_ERROR(kOverlayTarget)
        .field("iface", epair_b)
        .field("error", e.message())
        .message("rollback: failed to destroy epair b end");
    co_return false;
  }
  co_return true;
}

// May be repeated for the same record: interfaces that are already gone are logged, not reported
// as errors. Unlike the rollback, a failing destroy is thrown.
boost::asio::awaitable<void> NetworkManager::detach_task_overlay(std::string_view task_id,
                                                                 const OverlayEpair& epair) {
  const logging::Span span(
      "detach_task_overlay",
      {{"network", epair.network}, {"task_id", task_id}, {"epair_a", epair.epair_a}});
  try {
    if (co_await ifconfig_.destroy_if_exists(epair.epair_a)) {
      VORN_INFO(kOverlayTarget)
          .field("iface", epair.epair_a)
          .in(span)
          .message("destroyed overlay task epair");
    } else {
      const bool destroyed_b = co_await ifconfig_.destroy_if_exists(epair.epair_b);
      VORN_INFO(kOverlayTarget)
          .field("iface_a", epair.epair_a)
          .field("iface_b", epair.epair_b)
          .field("destroyed_b", destroyed_b)
          .in(span)
          .message("overlay task epair a end already gone");
    }
  } catch (const IfconfigError& e) {
    throw NetError(e);
  }
  // Comes after the destroy, so the filter stays in place for as long as the port exists; a
  // destroy that throws never gets here.
  co_await clear_port_filter(epair.epair_a);
}

}  // namespace vorn::net
