#include "vornd-overlay/manager.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <system_error>

#include "vorn-base/assert.hpp"
#include "vorn-base/log/log.hpp"
#include "vorn-base/process/counting_runner.hpp"
#include "vorn-base/text/text.hpp"
#include "vorn-overlay/dataplane/arphelper.hpp"
#include "vorn-overlay/dataplane/runner.hpp"
#include "vorn-platform/route_socket.hpp"

namespace vorn::daemon::overlay {

namespace {

std::string_view overlay_kind_name(OverlayError::Kind kind) {
  switch (kind) {
    case OverlayError::Kind::Underlay:
      return "Underlay";
    case OverlayError::Kind::Vxlan:
      return "Vxlan";
    case OverlayError::Kind::Net:
      return "Net";
    case OverlayError::Kind::Program:
      return "Program";
    case OverlayError::Kind::Ftable:
      return "Ftable";
    case OverlayError::Kind::NoIdentity:
      return "NoIdentity";
    case OverlayError::Kind::NotReady:
      return "NotReady";
    case OverlayError::Kind::UnknownNetwork:
      return "UnknownNetwork";
    case OverlayError::Kind::BlackholeIsAPeer:
      return "BlackholeIsAPeer";
    case OverlayError::Kind::Partial:
      return "Partial";
  }
  return "?";
}

}  // namespace

OverlayError OverlayError::wrap(Kind kind, const Error& inner) {
  return OverlayError(kind, inner.message(),
                      fmt::format("{}({})", overlay_kind_name(kind), vorn::quoted(inner.message())),
                      inner.cause());
}

OverlayError OverlayError::no_identity() {
  return OverlayError(
      Kind::NoIdentity,
      "overlay: this node has no cluster identity yet, so it cannot program an overlay: it does "
      "not know its own node id or its underlay address. This is a start-up ordering bug in "
      "vornd, not a configuration problem",
      "NoIdentity");
}

OverlayError OverlayError::not_ready(std::string network, std::string reason) {
  auto text =
      fmt::format("overlay network '{}' is not programmable on this node: {}", network, reason);
  auto debug = fmt::format("NotReady {{ network: {}, reason: {} }}", vorn::quoted(network),
                           vorn::quoted(reason));
  return OverlayError(Kind::NotReady, std::move(text), std::move(debug));
}

OverlayError OverlayError::unknown_network(const core::Id& task_id, const core::Id& network_id) {
  return OverlayError(
      Kind::UnknownNetwork,
      fmt::format("overlay: task {} attaches to network {}, which was never delivered to this "
                  "node. The dispatcher ships networks before the tasks that use them, so this "
                  "means the assignment stream was interrupted; the next snapshot repairs it",
                  task_id.str(), network_id.str()),
      fmt::format("UnknownNetwork {{ task_id: {}, network_id: {} }}", task_id.str(),
                  network_id.str()));
}

OverlayError OverlayError::blackhole_is_a_peer(core::Ipv4Addr blackhole, const core::Id& node_id) {
  return OverlayError(
      Kind::BlackholeIsAPeer,
      fmt::format("overlay: the blackhole default remote {} is also node {}'s VXLAN endpoint. "
                  "if_vxlan sends every broadcast and unknown-unicast frame to the default "
                  "remote without consulting the forwarding table, so a real peer there makes a "
                  "missing entry work anyway and hides the bug (docs/vxlan.md section 2). Set "
                  "overlay_blackhole in vornd.toml to an address on this underlay that no node "
                  "holds",
                  blackhole.to_string(), node_id.str()),
      fmt::format("BlackholeIsAPeer {{ blackhole: {}, node_id: {} }}", blackhole.to_string(),
                  node_id.str()));
}

OverlayError OverlayError::partial(std::string network, std::string failures) {
  auto text = fmt::format(
      "overlay network '{}': the data plane is only partially programmed, so some peers are "
      "unreachable: {}",
      network, failures);
  auto debug = fmt::format("Partial {{ network: {}, failures: {} }}", vorn::quoted(network),
                           vorn::quoted(failures));
  return OverlayError(Kind::Partial, std::move(text), std::move(debug));
}

std::string SweepReport::summary() const {
  return fmt::format(
      "destroyed {} epair(s), {} bridge(s), {} vtep(s); adopted {} epair(s), {} "
      "bridge(s)",
      destroyed_epairs.size(), destroyed_bridges.size(), destroyed_vteps.size(), adopted_epairs,
      adopted_bridges);
}

std::optional<core::Ipv4Addr> underlay_address(std::string_view text) {
  text = trim_whitespace(text);
  // An address alone, then an address with a port (numeric or not); IPv6 in any form, with or
  // without brackets, and host names read as nothing.
  if (auto addr = core::Ipv4Addr::parse(text)) return addr;
  const auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  return core::Ipv4Addr::parse(text.substr(0, colon));
}

OverlayTools OverlayTools::system(std::string group) {
  return OverlayTools{
      vorn::overlay::Vxlan::system(std::move(group)),
      std::make_shared<vorn::overlay::Ftable>(),
      std::make_shared<vorn::overlay::FtableReader>(vorn::overlay::FtableReader::system()),
      vorn::overlay::ipsec::Ipsec::system(),
      Guard::system(),
      Underlay::system(),
      runtime::Jails::system(),
  };
}

std::shared_ptr<OverlayManager> OverlayManager::create(OverlaySettings settings) {
  auto tools = OverlayTools::system(settings.group);
  return create_with(std::move(settings), std::move(tools), [] { return platform::current_exe(); });
}

std::shared_ptr<OverlayManager> OverlayManager::create_with(OverlaySettings settings,
                                                            OverlayTools tools,
                                                            const ExePathResolver& exe_path) {
  namespace arphelper = vorn::overlay::arphelper;
  auto exe = exe_path();
  if (!exe) {
    throw Error(
        "cannot resolve this executable's path, which is what the daemon re-executes to "
        "program a jail's ARP table",
        std::make_exception_ptr(std::system_error(exe.error())));
  }
  std::vector<std::string> args{std::string(arphelper::kChildArg)};
  VORN_INFO(kOverlayTarget)
      .field("arp_helper", vorn::overlay::render_argv(*exe, args))
      .message("overlay ARP helper resolved");
  arphelper::ArpHelper helper(std::move(*exe), std::move(args), arphelper::kTimeLimit,
                              counted_system_runner());
  return std::make_shared<OverlayManager>(std::move(settings), std::move(tools), std::move(helper));
}

OverlayManager::OverlayManager(OverlaySettings settings, OverlayTools tools,
                               vorn::overlay::arphelper::ArpHelper arp_helper)
    : group_(std::move(settings.group)),
      tools_(std::move(tools)),
      arp_helper_(std::make_shared<vorn::overlay::arphelper::ArpHelper>(std::move(arp_helper))),
      programmer_(tools_.ftable, tools_.ftable_reader, arp_helper_),
      net_(std::move(settings.net)),
      dns_(settings.executor, endpoints_, scopes_, settings.shutdown, tools_.dns),
      blackhole_(settings.blackhole),
      clock_(settings.clock ? std::move(settings.clock) : Clock::system()),
      resync_period_(settings.resync_period.count() > 0 ? settings.resync_period
                                                        : std::chrono::seconds(60)),
      executor_(std::move(settings.executor)) {}

void DetachedTasks::insert(const core::Id& task_id) {
  if (!ids_.insert(task_id).second) return;
  order_.push_back(task_id);
  while (order_.size() > kLimit) {
    ids_.erase(order_.front());
    order_.pop_front();
  }
}

void DetachedTasks::erase(const core::Id& task_id) {
  if (ids_.erase(task_id) == 0) return;
  order_.erase(std::find(order_.begin(), order_.end(), task_id));
}

Inner& OverlayManager::state(const AsyncMutex::Guard& held) {
  VORN_ASSERT(static_cast<bool>(held), "the overlay state is read without its lock");
  return inner_;
}

}  // namespace vorn::daemon::overlay
