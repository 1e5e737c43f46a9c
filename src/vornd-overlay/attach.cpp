// A starting task joins its overlay networks: per network, wait until this node can carry it,
// make sure the segment exists, give the task its own epair (or take over the one that survived a
// daemon restart), record it and reprogram the network's tables; then rebind the DNS listeners.
#include <fmt/format.h>
#include <fmt/ranges.h>

#include <chrono>

#include "vorn-base/log/log.hpp"
#include "vorn-net/manager.hpp"
#include "vornd-overlay/attachments.hpp"
#include "vornd-overlay/segment.hpp"

namespace vorn::daemon::overlay_manager {

namespace {

// With a probe interval of 250 ms, this allows 30 / 0.25 = 120 sleeps before the wait gives up.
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

TaskAttachments::TaskAttachments(OverlayRecords& records, NetworkProgramming& programming,
                                 DnsService& dns, std::shared_ptr<net::NetworkManager> net,
                                 std::shared_ptr<Clock> clock, std::string host_resolv_conf)
    : records_(records),
      programming_(programming),
      dns_(dns),
      net_(std::move(net)),
      clock_(std::move(clock)),
      host_resolv_conf_(std::move(host_resolv_conf)) {}

// Plans the networks under one lock before attach changes any of them, so a task without a usable
// address on its second network fails before the first is touched. A network not yet recorded is
// no error here: it becomes a plan without an address, in the task's own order.
boost::asio::awaitable<std::vector<Planned>> TaskAttachments::overlay_attachments(
    const core::Task& task) {
  std::vector<Planned> plans;
  auto held = co_await records_.lock();
  Inner& inner = records_.get(held);
  for (const auto& attachment : task.networks) {
    if (inner.non_overlay.contains(attachment.network_id)) continue;
    const auto found = inner.networks.find(attachment.network_id);
    if (found == inner.networks.end()) {
      // The empty address marks a network this node does not know. attach refuses it only when it
      // reaches this plan, so networks listed earlier are attached by then.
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

// Polls the records until a segment can be derived for this node. The lock is taken inside the
// loop body and released before each sleep, otherwise an assignment could not be recorded while a
// task waits for it. A timeout returns normally: attach_one then runs into the actual obstacle and
// throws the specific error.
boost::asio::awaitable<void> TaskAttachments::wait_programmable(core::Id network_id,
                                                                core::Id node_id) {
  const auto deadline = clock_->now() + kProgrammableWait;
  for (;;) {
    {
      auto held = co_await records_.lock();
      Inner& inner = records_.get(held);
      const auto found = inner.networks.find(network_id);
      // Only whether a segment can be derived matters here; the MTU plays no part in that.
      if (found != inner.networks.end() && segment_of(found->second.network, node_id, 1500)) {
        co_return;
      }
    }
    // Tested after the probe, so a network that becomes ready during the last sleep is still
    // noticed. On a clock that advances exactly 250 ms a step, the probes fall at 0, 0.25 and so
    // on up to 30 s: 121 probes around 120 sleeps.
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

// Holds the records lock from the lookup to the table pass, so the reference to the state stays
// valid across the awaits and no removal can come in between. Identity and network are looked up
// again because the lock was free since the wait ended.
boost::asio::awaitable<void> TaskAttachments::attach_one(core::Id network_id, core::Id task_id,
                                                         std::string jail, core::Ipv4Addr address) {
  auto held = co_await records_.lock();
  Inner& inner = records_.get(held);
  if (!inner.identity) throw OverlayError::no_identity();
  const Identity identity = *inner.identity;
  const auto found = inner.networks.find(network_id);
  if (found == inner.networks.end()) throw OverlayError::unknown_network(task_id, network_id);
  NetworkState& state = found->second;
  const net::OverlaySegment segment = co_await programming_.ensure_segment(state, identity);
  const auto recorded = state.attached.find(task_id);
  // A record with no epair names counts as not linked and takes the branch that makes a new epair.
  if (recorded != state.attached.end() && !recorded->second.epairs.empty()) {
    VORN_INFO(kOverlayTarget)
        .field("network", state.network.spec.annotations.name)
        .field("task_id", task_id.str())
        .field("epairs", logging::Display{fmt::format("{}", recorded->second.epairs)})
        .message("adopted an overlay epair that survived the daemon");
    // Adoption keeps the epair names and updates only the jail and the address. Unlike link, it
    // does not note an empty ARP table for the jail, since a surviving epair may already carry
    // entries.
    recorded->second.jail = std::move(jail);
    recorded->second.address = address;
  } else {
    co_await link(state, segment, task_id, std::move(jail), address);
  }
  // Reached only when the task has an epair; if building the segment or linking throws, the mark
  // stays.
  state.unlinked.erase(task_id);
  // Only the new jail gains a table and every other jail one entry: what the manager wrote
  // itself need not be read back; the periodic resync reads every table.
  co_await programming_.reconcile_tables(state, identity, segment,
                                         vorn::overlay::program::ReadBack::unknown_only);
}

// The caller must hold the records lock, because this writes to the state. The state is touched
// only after the epair exists, so a failed creation leaves it as it was. Network errors are
// rethrown as OverlayError of kind Net, the type that relink catches to go on with its other
// tasks.
boost::asio::awaitable<void> TaskAttachments::link(NetworkState& state,
                                                   const net::OverlaySegment& segment,
                                                   core::Id task_id, std::string jail,
                                                   core::Ipv4Addr address) {
  const net::OverlayAttach description = net::OverlayAttach::make(task_id.str(), jail, address);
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
  // The jail name is moved only here, after its use as the key of the ARP table above. The A end
  // is listed first. Callers reconcile the tables after this, so a failure there leaves the epair
  // on record, where a detach can find and destroy it.
  state.attached.insert_or_assign(
      task_id, Attached{std::move(jail), {epair.epair_a, epair.epair_b}, address});
}

// Returns true only when it made a new epair and its tables were reconciled. A network that has
// gone, a task no longer attached and a task already linked all give false; these are expected,
// since relink releases the lock between choosing a task and calling this.
boost::asio::awaitable<bool> TaskAttachments::relink_one(core::Id network_id, core::Id task_id) {
  auto held = co_await records_.lock();
  Inner& inner = records_.get(held);
  if (!inner.identity) throw OverlayError::no_identity();
  const Identity identity = *inner.identity;
  const auto found = inner.networks.find(network_id);
  if (found == inner.networks.end()) co_return false;
  NetworkState& state = found->second;
  const auto recorded = state.attached.find(task_id);
  // Linked meanwhile (by the task's own attach), or taken off: nothing to make.
  if (recorded == state.attached.end() || !recorded->second.epairs.empty()) co_return false;
  // Copied because link replaces the record these values come from, and the jail name is still
  // needed for the log line afterwards.
  const std::string jail = recorded->second.jail;
  const core::Ipv4Addr address = recorded->second.address;
  const net::OverlaySegment segment = co_await programming_.ensure_segment(state, identity);
  co_await link(state, segment, task_id, jail, address);
  state.unlinked.erase(task_id);
  VORN_INFO(kOverlayTarget)
      .field("network", state.network.spec.annotations.name)
      .field("task_id", task_id.str())
      .field("jail", jail)
      .message("linked a running task to its overlay network again: its epair did not survive");
  co_await programming_.reconcile_tables(state, identity, segment,
                                         vorn::overlay::program::ReadBack::unknown_only);
  co_return true;
}

// Collects the candidates under the lock and links them after releasing it, because relink_one
// takes the same lock for each pair. One task's OverlayError is logged and the loop goes on, so a
// broken network does not keep the others from being linked.
boost::asio::awaitable<std::size_t> TaskAttachments::relink(
    const std::set<std::string>& running_jails) {
  std::vector<std::pair<core::Id, core::Id>> unlinked;  // (network, task)
  {
    auto held = co_await records_.lock();
    Inner& inner = records_.get(held);
    for (const auto& [network_id, state] : inner.networks) {
      for (const auto& [task_id, attached] : state.attached) {
        // A task whose jail is not running is left as it is: its record keeps an empty epair list
        // and is looked at again by the next call.
        if (attached.epairs.empty() && running_jails.contains(attached.jail))
          unlinked.emplace_back(network_id, task_id);
      }
    }
  }
  std::size_t linked = 0;
  for (const auto& [network_id, task_id] : unlinked) {
    std::optional<std::string> failed;
    try {
      if (co_await relink_one(network_id, task_id)) ++linked;
    } catch (const OverlayError& e) {
      failed = e.message();
    }
    if (failed) {
      VORN_WARN(kOverlayTarget)
          .field("network_id", network_id.str())
          .field("task_id", task_id.str())
          .field("error", *failed)
          .message(
              "cannot link a running task to its overlay network again; the next resync "
              "retries");
    }
  }
  // One refresh covers the whole pass, and a pass that linked nothing skips it.
  if (linked > 0) co_await dns_.refresh_dns();
  co_return linked;
}

// Task and jail are taken by value so that the coroutine owns them across its suspensions.
// Networks are attached one after another in the task's order. A failure part way leaves the
// earlier ones attached and skips the DNS refresh; a task with no overlay network still gets that
// refresh.
boost::asio::awaitable<void> TaskAttachments::attach(core::Task task, std::string jail) {
  const logging::Span span("attach", {{"task_id", task.id.str()}, {"jail", jail}});
  {
    // Attached again (an adopted container started anew): no longer one this node took off.
    auto held = co_await records_.lock();
    Inner& inner = records_.get(held);
    // Done before the planning, so the mark is cleared even if this attach goes on to fail.
    inner.detached.erase(task.id);
  }
  const std::vector<Planned> plans = co_await overlay_attachments(task);
  for (const Planned& plan : plans) {
    if (!plan.address) throw OverlayError::unknown_network(task.id, plan.network_id);
    // Read again for each network, because the lock is not held from one network to the next and a
    // wait of up to 30 seconds may lie between.
    std::optional<core::Id> node_id;
    {
      auto held = co_await records_.lock();
      Inner& inner = records_.get(held);
      if (inner.identity) node_id = inner.identity->node_id;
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
  co_await dns_.refresh_dns();
}

}  // namespace vorn::daemon::overlay_manager
