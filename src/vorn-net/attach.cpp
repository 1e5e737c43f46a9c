/*
 * Connects a task's jail to the bridge network and takes the connection down again. attach_task
 * allocates an address, creates an epair and hands both to plumb, which configures the two ends
 * and reports a failed step as a value, so that rollback_attach can be awaited before the error is
 * thrown. The a end stays on the host as the bridge port, with its own pf anchor, and the b end
 * moves into the jail. detach_task destroys the epair, clears the filter, releases the address and
 * then withdraws the task's ports.
 */
#include "vorn-net/attach.hpp"

#include <fmt/format.h>

#include <iterator>

#include "vorn-base/log/log.hpp"
#include "vorn-net/manager.hpp"
#include "vorn-net/pf_rules.hpp"

namespace vorn::net {

namespace {

struct StepNames {
  std::string_view word;
  std::string_view name;
};

// Indexed by the value of AttachStep, so the rows must stand in the order of the enum.
constexpr StepNames kStepNames[] = {
    {"allocate-address", "AllocateAddress"},
    {"create-epair", "CreateEpair"},
    {"tag-interfaces", "TagInterfaces"},
    {"set-mac", "SetMac"},
    {"filter-port", "FilterPort"},
    {"set-mtu", "SetMtu"},
    {"join-bridge", "JoinBridge"},
    {"host-side-up", "HostSideUp"},
    {"move-to-jail", "MoveToJail"},
    {"assign-address", "AssignAddress"},
    {"bring-up", "BringUp"},
    {"default-route", "DefaultRoute"},
    {"pin-gateway", "PinGateway"},
    {"verify", "Verify"},
};
// Catches a missing or surplus row as long as Verify is the last step; it cannot notice two rows
// that are swapped.
static_assert(std::size(kStepNames) == static_cast<std::size_t>(AttachStep::Verify) + 1);

}  // namespace

std::string_view step_word(AttachStep step) {
  return kStepNames[static_cast<std::size_t>(step)].word;
}

std::string_view step_name(AttachStep step) {
  return kStepNames[static_cast<std::size_t>(step)].name;
}

boost::asio::awaitable<TaskAttachment> NetworkManager::attach_task(std::string_view task_id,
                                                                   std::string_view jail,
                                                                   bool isolated) {
  const logging::Span span(
      "attach_task",
      {{"task_id", std::string(task_id)}, {"jail", std::string(jail)}, {"isolated", isolated}});
  core::Ipv4Addr ip;
  // The whole pool stands in when the plan knows no subnet for the network.
  core::Ipv4Cidr subnet = config_.pool;
  {
    // The inner block ends the guard's life before the first co_await, so it is not held while the
    // coroutine is suspended.
    auto guard = ipam();
    auto allocated = guard->allocate(config_.network_name, task_id);
    if (!allocated) {
      // Nothing has been made yet, so the attach counts as rolled back.
      throw NetError::attach(task_id, jail, AttachStep::AllocateAddress, true,
                             NetError(std::move(allocated.error())));
    }
    ip = *allocated;
    if (auto known = guard->subnet(config_.network_name)) subnet = *known;
  }
  const core::Ipv4Addr gateway = local_gateway(subnet);

  std::optional<EpairPair> pair;
  std::optional<NetError> create_failed;
  try {
    pair = co_await ifconfig_.create_epair();
  } catch (const IfconfigError& e) {
    create_failed.emplace(e);
  }
  if (create_failed) {
    // Only the address exists at this point, so releasing it is the whole rollback, and its
    // outcome is what the error reports.
    const bool released = ipam()->release(task_id).has_value();
    throw NetError::attach(task_id, jail, AttachStep::CreateEpair, released,
                           std::move(*create_failed));
  }

  auto failed = co_await plumb(*pair, task_id, jail, ip, subnet.prefix_len(), gateway, isolated);
  if (failed) {
    // Undone before the throw, because the error tells the caller whether anything was left
    // behind.
    const bool rolled_back = co_await rollback_attach(*pair, task_id);
    throw NetError::attach(task_id, jail, failed->first, rolled_back, std::move(failed->second));
  }
  VORN_INFO(kManagerTarget)
      .field("epair_a", pair->a)
      .field("epair_b", pair->b)
      .field("ip", ip.to_string())
      .field("gateway", gateway.to_string())
      .in(span)
      .message("task attached to local network");
  co_return TaskAttachment{pair->a, pair->b, ip, gateway};
}

boost::asio::awaitable<std::optional<std::pair<AttachStep, NetError>>> NetworkManager::plumb(
    const EpairPair& pair, std::string_view task_id, std::string_view jail, core::Ipv4Addr ip,
    std::uint8_t prefix_len, core::Ipv4Addr gateway, bool isolated) {
  // Written as the description of both ends, so that each can be traced to its task: group "vorn"
  // and task "t1" give "vorn:t1".
  const std::string marker = fmt::format("{}:{}", config_.group, task_id);
  const std::string cidr = fmt::format("{}/{}", ip.to_string(), prefix_len);
  // The MAC address follows from the IP address, so the interface and the port filter below agree
  // without storing it.
  const core::MacAddr mac = core::derived_mac(ip);
  // Advanced before the calls it names, so when one throws, it still holds the step that failed.
  // The description and group calls all count as TagInterfaces.
  AttachStep step = AttachStep::TagInterfaces;
  std::optional<NetError> error;
  try {
    co_await ifconfig_.set_descr(pair.a, marker);
    co_await ifconfig_.set_group(pair.a, config_.group);
    // Joined last: a simulated host's real link carries the number of its last group.
    if (isolated) co_await ifconfig_.set_group(pair.a, isolated_group());
    co_await ifconfig_.set_descr(pair.b, marker);
    step = AttachStep::SetMac;
    co_await ifconfig_.set_ether(pair.b, mac);
    // Before the port joins the bridge: it never carries a frame unfiltered.
    step = AttachStep::FilterPort;
    co_await apply_port_filter(pair.a, port_rules(pair.a, mac, ip));
    step = AttachStep::JoinBridge;
    co_await ifconfig_.bridge_addm(config_.bridge, pair.a);
    step = AttachStep::HostSideUp;
    co_await ifconfig_.up(pair.a);
    step = AttachStep::MoveToJail;
    // From here on the b end belongs to the jail's network stack and is reached through the jail_
    // calls. Its description and MAC address are therefore set earlier, from the host.
    co_await ifconfig_.move_to_jail(pair.b, jail);
    step = AttachStep::AssignAddress;
    co_await ifconfig_.jail_add_inet(jail, pair.b, cidr);
    step = AttachStep::BringUp;
    co_await ifconfig_.jail_up(jail, pair.b);
    co_await ifconfig_.jail_up(jail, "lo0");
    step = AttachStep::DefaultRoute;
    // The gateway must be reachable through a configured interface before a route can point to it,
    // hence the address and the bring-up come first.
    co_await route_.add_default_in_jail(jail, gateway);
    // The bridge carries the gateway's derived MAC (ensure_host_network): no other port can take
    // the gateway from this jail by ARP.
    step = AttachStep::PinGateway;
    // Without a neighbour helper the pin is skipped and the attach still succeeds.
    if (jail_neighbours_) {
      co_await jail_neighbours_->pin(std::string(jail), gateway, core::derived_mac(gateway));
    }
  } catch (const IfconfigError& e) {
    error.emplace(e);
  } catch (const RouteError& e) {
    error.emplace(e);
  } catch (const NetError& e) {
    error.emplace(e);
  } catch (const NeighbourError& e) {
    error.emplace(e);
  }
  if (error) co_return std::pair{step, std::move(*error)};
  co_return std::nullopt;
}

boost::asio::awaitable<void> NetworkManager::apply_port_filter(std::string_view port,
                                                               std::string_view rules) {
  if (config_.pf_mode != PfMode::Enforce) {
    // Nothing is enforced: a check of two rendered lines per attach would only cost a run.
    VORN_DEBUG(kManagerTarget)
        .field("port", std::string(port))
        .field("pf_mode", std::string(pf_mode_word(config_.pf_mode)))
        .message("pf not enforced; port filter not loaded");
    co_return;
  }
  try {
    // An empty ruleset replaces every rule of the anchor, its layer 2 rules too (which a flush
    // of nat and filter rules would leave).
    co_await pf_.load_anchor(port_anchor(port), rules);
  } catch (...) {
    // plumb and clear_port_filter catch NetError, so failures of pf have to reach them in that
    // form.
    rethrow_as_net_error();
  }
}

boost::asio::awaitable<void> NetworkManager::clear_port_filter(std::string_view port) {
  std::optional<NetError> failed;
  try {
    // Empty rules replace whatever the anchor held. A failure is only logged, because the port no
    // longer exists and its name gets new rules on the next attach.
    co_await apply_port_filter(port, "");
  } catch (const NetError& e) {
    failed = e;
  }
  if (failed) {
    VORN_WARN(kManagerTarget)
        .field("port", std::string(port))
        .field("error", failed->message())
        .message(
            "cannot clear the filter of a port that is gone; the next attach of its name loads its "
            "own");
  }
}

boost::asio::awaitable<bool> NetworkManager::rollback_attach(const EpairPair& pair,
                                                             std::string_view task_id) {
  // Each part of the rollback is tried even if an earlier one failed; one failure is enough to
  // make the answer false.
  bool undone = true;
  bool try_b = false;
  try {
    // Destroying one end of an epair removes the other too, so the b end is tried only when the a
    // end was already gone. If the destroy throws, try_b stays false.
    try_b = !co_await ifconfig_.destroy_if_exists(pair.a);
  } catch (const IfconfigError& e) {
    VORN_ERROR(kManagerTarget)
        .field("iface", pair.a)
        .field("error", e.message())
        .message("rollback: failed to destroy epair a end");
    undone = false;
  }
  if (try_b) {
    try {
      co_await ifconfig_.destroy_if_exists(pair.b);
    } catch (const IfconfigError& e) {
      VORN_ERROR(kManagerTarget)
          .field("iface", pair.b)
          .field("error", e.message())
          .message("rollback: failed to destroy epair b end");
      undone = false;
    }
  }
  // Cleared after the destroy, so the port does not lose its filter first. The outcome does not
  // change the answer of the rollback.
  co_await clear_port_filter(pair.a);
  auto released = ipam()->release(task_id);
  if (!released) {
    VORN_ERROR(kManagerTarget)
        .field("task_id", std::string(task_id))
        .field("error", released.error().message())
        .message("rollback: failed to release address");
    undone = false;
  }
  co_return undone;
}

boost::asio::awaitable<void> NetworkManager::detach_task(std::string_view task_id,
                                                         const TaskAttachment& attachment) {
  const logging::Span span("detach_task",
                           {{"task_id", std::string(task_id)}, {"epair_a", attachment.epair_a}});
  try {
    if (attachment.epair_a.empty()) {
      // No epair is known: only the address is given back.
    } else if (co_await ifconfig_.destroy_if_exists(attachment.epair_a)) {
      VORN_INFO(kManagerTarget)
          .field("iface", attachment.epair_a)
          .in(span)
          .message("destroyed task epair");
    } else {
      // The a end was missing, so a b end that is still there is removed by its own name. Finding
      // neither is no error, which lets a detach be repeated.
      const bool destroyed_b = co_await ifconfig_.destroy_if_exists(attachment.epair_b);
      VORN_INFO(kManagerTarget)
          .field("iface_a", attachment.epair_a)
          .field("iface_b", attachment.epair_b)
          .field("destroyed_b", destroyed_b)
          .in(span)
          .message("task epair a end already gone");
    }
  } catch (...) {
    // Leaves before the release below: while the epair may still exist, its address stays
    // allocated and cannot go to another task.
    rethrow_as_net_error();
  }
  if (!attachment.epair_a.empty()) co_await clear_port_filter(attachment.epair_a);
  {
    auto released = ipam()->release(task_id);
    if (!released) throw NetError(std::move(released.error()));
  }
  // Reached only once the address has been released; an error above leaves the published ports as
  // they are.
  co_await unpublish_ports(task_id);
}

}  // namespace vorn::net
