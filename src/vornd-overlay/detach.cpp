// A stopping task leaves its overlay networks: its records go first, under one hold of the lock,
// so no later attach adopts an epair that is being destroyed; then its epairs are destroyed and
// each network's tables are reprogrammed without it.
#include <fmt/format.h>
#include <fmt/ranges.h>

#include "vorn-base/log/log.hpp"
#include "vorn-net/manager.hpp"
#include "vornd-overlay/manager.hpp"
#include "vornd-overlay/segment.hpp"

namespace vorn::daemon::overlay {

boost::asio::awaitable<void> OverlayManager::detach(core::Id task_id) {
  const logging::Span span("detach", {{"task_id", task_id.str()}});
  std::vector<std::pair<core::Id, Attached>> removed;
  std::map<core::Id, std::string> names;
  {
    auto held = co_await mutex_.lock();
    // Remembered even when nothing is recorded yet: a start-up reconciliation that read its view
    // before the task stopped must not record it afterwards.
    inner_.detached.insert(task_id);
    for (auto& [network_id, state] : inner_.networks) {
      auto found = state.attached.find(task_id);
      if (found == state.attached.end()) continue;
      removed.emplace_back(network_id, std::move(found->second));
      names.emplace(network_id, state.network.spec.annotations.name);
      state.attached.erase(found);
    }
  }
  if (removed.empty()) co_return;
  for (auto& [network_id, attached] : removed) {
    if (attached.epairs.empty()) {
      VORN_DEBUG(kOverlayTarget)
          .in(span)
          .field("network_id", network_id.str())
          .message("no overlay epair recorded for this task; nothing to destroy");
    } else {
      net::OverlayEpair epair;
      epair.network = names[network_id];
      epair.epair_a = attached.epairs.front();
      epair.epair_b = attached.epairs.size() > 1 ? attached.epairs[1] : attached.epairs.front();
      epair.ip = attached.address;
      epair.mac = core::derived_mac(attached.address);
      std::optional<std::string> failed;
      if (!net_) {
        failed = "the node-local network manager is not available on this build yet";
      } else {
        try {
          co_await net_->detach_task_overlay(task_id.str(), epair);
        } catch (const net::NetError& e) {
          failed = e.message();
        }
      }
      if (failed) {
        VORN_ERROR(kOverlayTarget)
            .in(span)
            .field("network_id", network_id.str())
            .field("epairs", logging::Display{fmt::format("{}", attached.epairs)})
            .field("error", *failed)
            .message("cannot destroy an overlay epair; the startup sweep will");
      }
    }
    VORN_INFO(kOverlayTarget)
        .in(span)
        .field("network_id", network_id.str())
        .message("task detached from its overlay network");
    co_await reconcile_after_detach(network_id);
  }
  co_await refresh_dns();
}

boost::asio::awaitable<void> OverlayManager::reconcile_after_detach(core::Id network_id) {
  auto held = co_await mutex_.lock();
  if (!inner_.identity) co_return;
  const auto found = inner_.networks.find(network_id);
  // A segment never built here has no tables to reprogram.
  if (found == inner_.networks.end() || !found->second.segment_ready) co_return;
  NetworkState& state = found->second;
  const Identity identity = *inner_.identity;
  const auto derived = segment_of(state.network, identity.node_id,
                                  segment_mtu(identity.facts.mtu, state.network.spec.encrypted));
  if (!derived) co_return;
  std::optional<std::string> failed;
  try {
    co_await reconcile_tables(state, identity, derived->segment);
  } catch (const OverlayError& e) {
    failed = e.message();
  }
  if (failed) {
    VORN_WARN(kOverlayTarget)
        .field("network_id", network_id.str())
        .field("error", *failed)
        .message(
            "could not reconcile the overlay after a task detached; the periodic resync will "
            "retry");
  }
}

}  // namespace vorn::daemon::overlay
