// A starting task joins its overlay networks: per network, wait until this node can carry it,
// make sure the segment exists, give the task its own epair (or take over the one that survived a
// daemon restart), record it and reprogram the network's tables; then rebind the DNS listeners.
#include <fmt/format.h>
#include <fmt/ranges.h>

#include <chrono>

#include "vorn-base/log/log.hpp"
#include "vorn-net/manager.hpp"
#include "vornd-overlay/manager.hpp"
#include "vornd-overlay/segment.hpp"

namespace vorn::daemon::overlay {

namespace {

constexpr std::chrono::seconds kProgrammableWait{30};
constexpr std::chrono::milliseconds kProgrammableProbe{250};

// The address of the first attachment text that reads as "a.b.c.d/len".
std::optional<core::Ipv4Addr> first_usable_address(const std::vector<std::string>& addresses) {
  for (const auto& text : addresses) {
    if (auto cidr = core::Ipv4Cidr::parse(text)) return cidr->addr();
  }
  return std::nullopt;
}

}  // namespace

boost::asio::awaitable<std::vector<Planned>> OverlayManager::overlay_attachments(
    const core::Task& task) {
  std::vector<Planned> plans;
  auto held = co_await mutex_.lock();
  for (const auto& attachment : task.networks) {
    if (inner_.non_overlay.contains(attachment.network_id)) continue;
    const auto found = inner_.networks.find(attachment.network_id);
    if (found == inner_.networks.end()) {
      plans.push_back(Planned{attachment.network_id, std::nullopt});
      continue;
    }
    const auto address = first_usable_address(attachment.addresses);
    if (!address) {
      throw OverlayError::not_ready(
          found->second.network.spec.annotations.name,
          fmt::format("task {} has no usable IPv4 address on it, so it has no endpoint to program",
                      task.id.str()));
    }
    plans.push_back(Planned{attachment.network_id, *address});
  }
  co_return plans;
}

boost::asio::awaitable<void> OverlayManager::wait_programmable(core::Id network_id,
                                                               core::Id node_id) {
  const auto deadline = clock_->now() + kProgrammableWait;
  for (;;) {
    {
      auto held = co_await mutex_.lock();
      const auto found = inner_.networks.find(network_id);
      // Only whether a segment can be derived matters here; the MTU plays no part in that.
      if (found != inner_.networks.end() && segment_of(found->second.network, node_id, 1500)) {
        co_return;
      }
    }
    if (clock_->now() >= deadline) {
      VORN_WARN(kOverlayTarget)
          .field("network_id", network_id.str())
          .field("waited_secs", static_cast<std::uint64_t>(kProgrammableWait.count()))
          .message(
              "the overlay network is still not programmable on this node; attaching anyway so "
              "the real reason is reported");
      co_return;
    }
    co_await clock_->sleep(kProgrammableProbe);
  }
}

boost::asio::awaitable<void> OverlayManager::attach_one(core::Id network_id, core::Id task_id,
                                                        std::string jail, core::Ipv4Addr address) {
  auto held = co_await mutex_.lock();
  if (!inner_.identity) throw OverlayError::no_identity();
  const Identity identity = *inner_.identity;
  const auto found = inner_.networks.find(network_id);
  if (found == inner_.networks.end()) throw OverlayError::unknown_network(task_id, network_id);
  NetworkState& state = found->second;
  const net::OverlaySegment segment = co_await ensure_segment(state, identity);
  const net::OverlayAttach description = net::OverlayAttach::make(task_id.str(), jail, address);
  const auto recorded = state.attached.find(task_id);
  if (recorded != state.attached.end() && !recorded->second.epairs.empty()) {
    VORN_INFO(kOverlayTarget)
        .field("network", state.network.spec.annotations.name)
        .field("task_id", task_id.str())
        .field("epairs", logging::Display{fmt::format("{}", recorded->second.epairs)})
        .message("adopted an overlay epair that survived the daemon");
    recorded->second.jail = std::move(jail);
    recorded->second.address = address;
  } else {
    std::optional<OverlayError> failed;
    net::OverlayEpair epair;
    try {
      epair = co_await net_->attach_task_overlay(segment, description);
    } catch (const net::NetError& e) {
      failed = OverlayError::wrap(OverlayError::Kind::Net, e);
    }
    if (failed) throw std::move(*failed);
    // A new epair carries no entries yet: the jail gets every entry of this network on it.
    state.tables.arp.insert_or_assign(jail, std::map<core::Ipv4Addr, core::MacAddr>{});
    state.attached.insert_or_assign(
        task_id, Attached{std::move(jail), {epair.epair_a, epair.epair_b}, address});
  }
  state.unlinked.erase(task_id);
  // Only the new jail gains a table and every other jail one entry: what the manager wrote
  // itself need not be read back; the periodic resync reads every table.
  co_await reconcile_tables(state, identity, segment,
                            vorn::overlay::program::ReadBack::unknown_only);
}

boost::asio::awaitable<void> OverlayManager::attach(core::Task task, std::string jail) {
  const logging::Span span("attach", {{"task_id", task.id.str()}, {"jail", jail}});
  {
    // Attached again (an adopted container started anew): no longer one this node took off.
    auto held = co_await mutex_.lock();
    inner_.detached.erase(task.id);
  }
  const std::vector<Planned> plans = co_await overlay_attachments(task);
  for (const Planned& plan : plans) {
    if (!plan.address) throw OverlayError::unknown_network(task.id, plan.network_id);
    std::optional<core::Id> node_id;
    {
      auto held = co_await mutex_.lock();
      if (inner_.identity) node_id = inner_.identity->node_id;
    }
    if (!node_id) throw OverlayError::no_identity();
    co_await wait_programmable(plan.network_id, *node_id);
    co_await attach_one(plan.network_id, task.id, jail, *plan.address);
    VORN_INFO(kOverlayTarget)
        .in(span)
        .field("network_id", plan.network_id.str())
        .field("ip", plan.address->to_string())
        .message("task attached to its overlay network");
  }
  co_await refresh_dns();
}

}  // namespace vorn::daemon::overlay
