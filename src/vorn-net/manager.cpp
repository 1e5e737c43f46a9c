/*
 * Brings up the node-local bridge, hands rule sets to pf and gives the failures of the layers
 * below one error type. Opening loads the address plan first; ensure_host_network then takes the
 * subnet from that plan, makes the bridge match it, loads NAT rules when an egress interface is
 * set and registers the network for isolation. Rule sets pass through apply_pf, where the
 * configured mode decides whether they are loaded, only checked or only logged. The address plan
 * reports errors as values, converted where they are received, while failures of the interface and
 * pf tools are thrown and converted by rethrow_as_net_error.
 */
#include "vorn-net/manager.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "vorn-base/log/log.hpp"
#include "vorn-base/text/text.hpp"
#include "vorn-net/pf_rules.hpp"

namespace vorn::net {

namespace {

// The result is a view into the caller's text and lives no longer than it. Text of blanks only
// gives an empty view.
std::string_view without_trailing_space(std::string_view text) {
  while (!text.empty() && (text.back() == ' ' || text.back() == '\n' || text.back() == '\t' ||
                           text.back() == '\r')) {
    text.remove_suffix(1);
  }
  return text;
}

}  // namespace

// The words are the ones parse_pf_mode accepts, so a mode survives being written and read back.
std::string_view pf_mode_word(PfMode mode) {
  switch (mode) {
    case PfMode::Enforce:
      return "enforce";
    case PfMode::CheckOnly:
      return "check";
    case PfMode::Disabled:
      return "disabled";
  }
  // Reached only by a value outside the enum, which then reads as the mode that loads nothing.
  return "check";
}

// The match is exact: "Enforce" or "check " gives nullopt, and the caller decides what that means.
std::optional<PfMode> parse_pf_mode(std::string_view word) {
  if (word == "enforce") return PfMode::Enforce;
  if (word == "check") return PfMode::CheckOnly;
  if (word == "disabled") return PfMode::Disabled;
  return std::nullopt;
}

// The delegated constructor takes message and cause out of `inner` before the body moves it away.
// The constructors below follow the same order.
NetError::NetError(IfconfigError inner) : NetError(Kind::Ifconfig, inner.message(), inner.cause()) {
  inner_ = std::move(inner);
}
NetError::NetError(RouteError inner) : NetError(Kind::Route, inner.message(), inner.cause()) {
  inner_ = std::move(inner);
}
NetError::NetError(PfError inner) : NetError(Kind::Pf, inner.message(), inner.cause()) {
  inner_ = std::move(inner);
}
NetError::NetError(IpamError inner) : NetError(Kind::Ipam, inner.message(), inner.cause()) {
  inner_ = std::move(inner);
}

NetError::NetError(OverlayError inner) : NetError(Kind::Overlay, inner.message(), inner.cause()) {
  inner_ = std::move(inner);
}

NetError::NetError(NeighbourError inner)
    : NetError(Kind::Neighbour, inner.message(), inner.cause()) {
  inner_ = std::move(inner);
}

// Wraps the error that stopped an attach, with the step it stopped at and whether the earlier
// steps were undone. The source sits behind a shared pointer because a NetError cannot hold
// another one by value; the cause gets a copy of its own.
NetError NetError::attach(std::string_view task_id, std::string_view jail, AttachStep step,
                          bool rolled_back, NetError source) {
  auto boxed = std::make_shared<const NetError>(std::move(source));
  NetError e(Kind::Attach,
             fmt::format("attaching task {} to jail '{}' failed at step {} (rolled back: {}): {}",
                         task_id, jail, step_word(step), rolled_back, boxed->message()),
             std::make_exception_ptr(*boxed));
  e.task_id_ = task_id;
  e.jail_ = jail;
  e.step_ = step;
  e.rolled_back_ = rolled_back;
  e.source_ = std::move(boxed);
  return e;
}

std::string NetError::debug() const {
  switch (kind_) {
    case Kind::Attach:
      return fmt::format(
          "Attach {{ task_id: {}, jail: {}, step: {}, rolled_back: {}, source: {} }}",
          vorn::quoted(task_id_), vorn::quoted(jail_), step_name(step_), rolled_back_,
          source_->debug());
    case Kind::Ifconfig:
      return fmt::format("Ifconfig({})", vorn::quoted(message()));
    case Kind::Route:
      return fmt::format("Route({})", vorn::quoted(message()));
    case Kind::Pf:
      return fmt::format("Pf({})", vorn::quoted(message()));
    case Kind::Ipam:
      return fmt::format("Ipam({})", std::get<IpamError>(inner_).debug());
    case Kind::Overlay:
      return fmt::format("Overlay({})", std::get<OverlayError>(inner_).debug());
    case Kind::Neighbour:
      return fmt::format("Neighbour({})", vorn::quoted(message()));
  }
  return {};
}

// Call only from inside a catch block: a bare throw with no exception being handled ends the
// program. An exception of a type not listed here leaves unchanged.
void rethrow_as_net_error() {
  try {
    throw;
  } catch (const NetError&) {
    // An error that is already a NetError passes as it is and is not wrapped a second time.
    throw;
  } catch (const IfconfigError& e) {
    throw NetError(e);
  } catch (const RouteError& e) {
    throw NetError(e);
  } catch (const PfError& e) {
    throw NetError(e);
  } catch (const OverlayError& e) {
    throw NetError(e);
  } catch (const NeighbourError& e) {
    throw NetError(e);
  }
}

NetworkManager::NetworkManager(NetworkManagerConfig config, Ifconfig ifconfig, Route route,
                               PfCtl pf, LocalIpam ipam)
    : config_(std::move(config)),
      ifconfig_(std::move(ifconfig)),
      route_(std::move(route)),
      pf_(std::move(pf)),
      ipam_(std::move(ipam)) {}

std::shared_ptr<NetworkManager> NetworkManager::open(NetworkManagerConfig config) {
  return open_with(std::move(config), Ifconfig::system(), Route::system(), PfCtl::system());
}

std::shared_ptr<NetworkManager> NetworkManager::open_with(NetworkManagerConfig config,
                                                          Ifconfig ifconfig, Route route,
                                                          PfCtl pf) {
  // Uses `config` before it is moved into the manager below. A plan that does not load means no
  // manager is made.
  auto ipam = LocalIpam::open_with_pool(config.ipam_dir, config.pool, config.network_prefix);
  if (!ipam) throw NetError(std::move(ipam.error()));
  return std::make_shared<NetworkManager>(std::move(config), std::move(ifconfig), std::move(route),
                                          std::move(pf), std::move(*ipam));
}

std::optional<core::Ipv4Addr> NetworkManager::address_of(std::string_view network,
                                                         std::string_view task_id) {
  return ipam()->address_of(network, task_id);
}

// Can be repeated: an existing bridge is compared with what is wanted and mostly only the
// differences are changed.
boost::asio::awaitable<HostNetwork> NetworkManager::ensure_host_network() {
  const logging::Span span("ensure_host_network",
                           {{"network", config_.network_name}, {"bridge", config_.bridge}});
  tl::expected<core::Ipv4Cidr, IpamError> ensured = ipam()->ensure_network(config_.network_name);
  if (!ensured) throw NetError(std::move(ensured.error()));
  const core::Ipv4Cidr subnet = *ensured;
  const core::Ipv4Addr gateway = local_gateway(subnet);
  const std::string& bridge = config_.bridge;
  // Group "g" and network "lab", for example, give "g:network:lab".
  const std::string marker = fmt::format("{}:network:{}", config_.group, config_.network_name);
  try {
    // This branch also completes a bridge whose earlier setup stopped between creation and the
    // steps after it.
    if (co_await ifconfig_.exists(bridge)) {
      const auto descr = co_await ifconfig_.get_descr(bridge);
      if (descr != marker) co_await ifconfig_.set_descr(bridge, marker);
      const auto members = co_await ifconfig_.list_group(config_.group);
      if (std::find(members.begin(), members.end(), bridge) == members.end()) {
        co_await ifconfig_.set_group(bridge, config_.group);
      }
    } else {
      co_await ifconfig_.create_bridge(bridge);
      co_await ifconfig_.set_group(bridge, config_.group);
      co_await ifconfig_.set_descr(bridge, marker);
    }
    // Read after both branches, so a new bridge and an old one go through the same checks of MAC
    // and addresses.
    const IfaceState now = co_await ifconfig_.state(bridge);
    // The gateway's derived MAC, which every jail pins for its gateway: a bridge that took
    // another (as a kernel-made one does) is given it.
    const core::MacAddr mac = core::derived_mac(gateway);
    if (now.ether != mac) co_await ifconfig_.set_ether(bridge, mac);
    auto addrs = now.inet;
    const bool present = std::find(addrs.begin(), addrs.end(), gateway) != addrs.end();
    // A network grown at open: the bridge's address still has the old, narrower mask.
    const bool widened = ipam()->widened(config_.network_name);
    if (present && widened) {
      co_await ifconfig_.remove_inet(bridge, gateway);
      // Keeps the local list in step with the bridge, because whether it is empty decides below
      // how the address is added.
      std::erase(addrs, gateway);
    }
    if (!present || widened) {
      const std::string cidr = fmt::format("{}/{}", gateway.to_string(), subnet.prefix_len());
      // Without "alias" ifconfig puts the address in the place of the bridge's first one: the
      // addresses the bridge holds besides the gateway are kept.
      if (addrs.empty()) {
        co_await ifconfig_.add_inet(bridge, cidr);
      } else {
        co_await ifconfig_.add_inet_alias(bridge, cidr);
      }
    }
    co_await ifconfig_.up(bridge);
  } catch (...) {
    rethrow_as_net_error();
  }
  // Without an egress interface the NAT anchor is not touched at all, not even flushed.
  if (config_.egress_if) {
    co_await apply_pf("vorn/nat", nat_rules(subnet, *config_.egress_if));
  }
  // Named, not braced inside the co_await: g++ 12 mis-lowers such temporaries.
  IsolatedNetwork local{bridge, subnet, gateway};
  // Comes last, so a failure in the bridge setup or the NAT rules leaves this call's isolation
  // entry unregistered.
  co_await isolate_network(config_.network_name, std::move(local));
  VORN_INFO(kManagerTarget)
      .field("subnet", subnet.to_string())
      .field("gateway", gateway.to_string())
      .in(span)
      .message("host network ensured");
  co_return HostNetwork{bridge, subnet, gateway};
}

// An empty rule set means the anchor is to be emptied, which happens only in Enforce mode.
boost::asio::awaitable<void> NetworkManager::apply_pf(std::string_view anchor,
                                                      std::string_view rules) {
  // For the log only; pf gets `rules` with its final line feed.
  const std::string shown(without_trailing_space(rules));
  try {
    switch (config_.pf_mode) {
      case PfMode::Enforce:
        if (rules.empty()) {
          co_await pf_.flush_anchor(anchor);
        } else {
          // Checked first, so a rule set with a syntax error throws before the anchor is touched
          // and the rules loaded earlier stay in force.
          co_await pf_.check_syntax(rules);
          co_await pf_.load_anchor(anchor, rules);
        }
        break;
      case PfMode::CheckOnly:
        // An empty set has nothing to check, but it is still logged.
        if (!rules.empty()) co_await pf_.check_syntax(rules);
        VORN_INFO(kManagerTarget)
            .field("anchor", std::string(anchor))
            .field("rules", shown)
            .message("pf check-only; rules validated, not loaded");
        break;
      // Makes no call to pf, so even a malformed rule set raises no error in this mode.
      case PfMode::Disabled:
        VORN_DEBUG(kManagerTarget)
            .field("anchor", std::string(anchor))
            .field("rules", shown)
            .message("pf disabled; rules not applied");
        break;
    }
  } catch (...) {
    rethrow_as_net_error();
  }
}

}  // namespace vorn::net
