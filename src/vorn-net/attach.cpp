#include "vorn-net/attach.hpp"

#include <fmt/format.h>

#include "vorn-base/log/log.hpp"
#include "vorn-net/manager.hpp"

namespace vorn::net {

namespace {

struct StepNames {
  std::string_view word;
  std::string_view name;
};

constexpr StepNames kStepNames[] = {
    {"allocate-address", "AllocateAddress"},
    {"create-epair", "CreateEpair"},
    {"tag-interfaces", "TagInterfaces"},
    {"set-mac", "SetMac"},
    {"set-mtu", "SetMtu"},
    {"join-bridge", "JoinBridge"},
    {"host-side-up", "HostSideUp"},
    {"move-to-jail", "MoveToJail"},
    {"assign-address", "AssignAddress"},
    {"bring-up", "BringUp"},
    {"default-route", "DefaultRoute"},
    {"verify", "Verify"},
};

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
  core::Ipv4Cidr subnet = config_.pool;
  {
    auto guard = ipam();
    auto allocated = guard->allocate(config_.network_name, task_id);
    if (!allocated) {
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
    const bool released = ipam()->release(task_id).has_value();
    throw NetError::attach(task_id, jail, AttachStep::CreateEpair, released,
                           std::move(*create_failed));
  }

  auto failed = co_await plumb(*pair, task_id, jail, ip, subnet.prefix_len(), gateway, isolated);
  if (failed) {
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
  const std::string marker = fmt::format("{}:{}", config_.group, task_id);
  const std::string cidr = fmt::format("{}/{}", ip.to_string(), prefix_len);
  AttachStep step = AttachStep::TagInterfaces;
  std::optional<NetError> error;
  try {
    co_await ifconfig_.set_descr(pair.a, marker);
    co_await ifconfig_.set_group(pair.a, config_.group);
    // Joined last: a simulated host's real link carries the number of its last group.
    if (isolated) co_await ifconfig_.set_group(pair.a, isolated_group());
    co_await ifconfig_.set_descr(pair.b, marker);
    step = AttachStep::JoinBridge;
    co_await ifconfig_.bridge_addm(config_.bridge, pair.a);
    step = AttachStep::HostSideUp;
    co_await ifconfig_.up(pair.a);
    step = AttachStep::MoveToJail;
    co_await ifconfig_.move_to_jail(pair.b, jail);
    step = AttachStep::AssignAddress;
    co_await ifconfig_.jail_add_inet(jail, pair.b, cidr);
    step = AttachStep::BringUp;
    co_await ifconfig_.jail_up(jail, pair.b);
    co_await ifconfig_.jail_up(jail, "lo0");
    step = AttachStep::DefaultRoute;
    co_await route_.add_default_in_jail(jail, gateway);
  } catch (const IfconfigError& e) {
    error.emplace(e);
  } catch (const RouteError& e) {
    error.emplace(e);
  }
  if (error) co_return std::pair{step, std::move(*error)};
  co_return std::nullopt;
}

boost::asio::awaitable<bool> NetworkManager::rollback_attach(const EpairPair& pair,
                                                             std::string_view task_id) {
  bool undone = true;
  bool try_b = false;
  try {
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
      const bool destroyed_b = co_await ifconfig_.destroy_if_exists(attachment.epair_b);
      VORN_INFO(kManagerTarget)
          .field("iface_a", attachment.epair_a)
          .field("iface_b", attachment.epair_b)
          .field("destroyed_b", destroyed_b)
          .in(span)
          .message("task epair a end already gone");
    }
  } catch (...) {
    rethrow_as_net_error();
  }
  {
    auto released = ipam()->release(task_id);
    if (!released) throw NetError(std::move(released.error()));
  }
  co_await unpublish_ports(task_id);
}

}  // namespace vorn::net
