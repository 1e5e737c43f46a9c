#include "vornd-overlay/error.hpp"

#include <fmt/format.h>

#include "vorn-base/text/text.hpp"

namespace vorn::daemon::overlay_manager {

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
                  "missing entry work anyway and hides the bug. Set "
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

}  // namespace vorn::daemon::overlay_manager
