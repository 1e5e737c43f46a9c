/*
 * Turns allocation failures into the text an operator reads. An AllocError holds one of the
 * alloc_errors structs in value_, and to_string() visits it with AllocErrorText, whose overload
 * for the held struct formats the message from that struct's fields alone. Nothing is looked up or
 * computed about the cluster here, so names, ids and counts are those recorded when the error was
 * made. bad_cidr is the one factory here: it folds a CIDR parse failure into the general Network
 * error.
 */
#include "vorn-orchestrator/alloc_error.hpp"

#include <fmt/format.h>

#include "vorn-base/text/text.hpp"

namespace vorn::orchestrator::allocator {

namespace ae = alloc_errors;

// The CIDR error's message is flattened into the reason text, so callers can no longer tell it
// from other Network errors by type. With what "subnet" and a message "bad prefix", the reason is
// "subnet: bad prefix" and to_string() gives "network 'web' (<id>): subnet: bad prefix".
AllocError AllocError::bad_cidr(std::string network_name, core::Id network, std::string_view what,
                                const core::InvalidCidr& error) {
  // The name and id are moved out before the reason is formatted, so the reason must use neither
  // of them.
  return ae::Network{std::move(network_name), std::move(network),
                     fmt::format("{}: {}", what, error.message())};
}

namespace {

// One overload per error struct: std::visit compiles only if each alternative of the variant can
// be passed here, so a new error struct needs its text added too.
struct AllocErrorText {
  std::string operator()(const ae::PoolUnusable& e) const {
    return fmt::format(
        "cluster address pool {} is unusable: {}; set a usable pool with `vorn swarm init "
        "--default-addr-pool`",
        quoted(e.pool), e.reason);
  }
  // A /30 has four addresses; without the network and broadcast ones two remain, just enough for a
  // gateway and one task.
  std::string operator()(const ae::SubnetSizeUnusable& e) const {
    return fmt::format(
        "cluster subnet size /{} is unusable: must be between /1 and /30 (a /31 or /32 has no "
        "room for a gateway and a task)",
        e.size);
  }
  std::string operator()(const ae::PoolExhausted& e) const {
    return fmt::format(
        "no free /{} subnet left in the cluster address pool(s) [{}] for network "
        "'{}' ({})",
        e.size, e.pools, e.network_name, e.network);
  }
  std::string operator()(const ae::SubnetOverlap& e) const {
    return fmt::format(
        "subnet {} of network '{}' ({}) overlaps the subnet already allocated to network {}",
        e.subnet, e.network_name, e.network, e.other);
  }
  std::string operator()(const ae::Network& e) const {
    return fmt::format("network '{}' ({}): {}", e.network_name, e.network, e.reason);
  }
  std::string operator()(const ae::VniHeld& e) const {
    return fmt::format("VNI {} of network '{}' ({}) is already held by network {}", e.vni,
                       e.network_name, e.network, e.holder);
  }
  std::string operator()(const ae::VnisExhausted& e) const {
    // Both ends of the range are part of it: first 10 and last 20 print as 10..=20.
    return fmt::format("no free VXLAN VNI left in {}..={} for network '{}' ({})", e.first, e.last,
                       e.network_name, e.network);
  }
  std::string operator()(const ae::VxlanPortHeld& e) const {
    return fmt::format("VXLAN port {} of network '{}' ({}) is already held by network {}", e.port,
                       e.network_name, e.network, e.holder);
  }
  std::string operator()(const ae::VxlanPortsExhausted& e) const {
    return fmt::format(
        "no free VXLAN port left in the encrypted-overlay pool {}..={} for network '{}' ({}): "
        "remove an encrypted network or split its services",
        e.first, e.last, e.network_name, e.network);
  }
  std::string operator()(const ae::SecondIngress& e) const {
    return fmt::format(
        "network '{}' ({}) cannot be the ingress network: network {} already is, and a cluster "
        "has exactly one",
        e.network_name, e.network, e.ingress);
  }
  std::string operator()(const ae::UnknownNetwork& e) const {
    return fmt::format("task {} of service '{}' attaches to network '{}', which does not exist",
                       e.task, e.service_name, e.network);
  }
  // The usable count is taken from the error as recorded, not derived from the subnet's prefix.
  std::string operator()(const ae::SubnetFull& e) const {
    return fmt::format(
        "subnet {} of network '{}' is full ({} usable addresses): no address left for task {}",
        e.subnet, e.network_name, e.usable, e.task);
  }
  std::string operator()(const ae::GatewaySubnetFull& e) const {
    return fmt::format(
        "subnet {} of network '{}' is full ({} usable addresses): no gateway address left for "
        "node {}, which runs tasks on it",
        e.subnet, e.network_name, e.usable, e.node);
  }
  std::string operator()(const ae::GatewayUnreclaimable& e) const {
    return fmt::format(
        "gateway address {} recorded for node {} on network '{}' cannot be reclaimed: {}",
        e.address, e.node, e.network_name, e.reason);
  }
  std::string operator()(const ae::AddressUnreclaimable& e) const {
    return fmt::format("address {} recorded for task {} on network '{}' cannot be reclaimed: {}",
                       e.address, e.task, e.network_name, e.reason);
  }
  std::string operator()(const ae::PortInUse& e) const {
    return fmt::format(
        "published port {}/{} requested by service '{}' ({}) is already published by service {}",
        e.port, core::to_string(e.protocol), e.service_name, e.service, e.holder);
  }
  // Unlike PortInUse, which names another holder, the clash here lies within one service; the same
  // number under two protocols is allowed.
  std::string operator()(const ae::DuplicatePort& e) const {
    return fmt::format(
        "service '{}' ({}) publishes port {}/{} twice: each published port may appear once per "
        "protocol",
        e.service_name, e.service, e.port, core::to_string(e.protocol));
  }
  std::string operator()(const ae::IngressPortsExhausted& e) const {
    return fmt::format("no free {} port left in the ingress range {}..={} for service '{}' ({})",
                       core::to_string(e.protocol), e.first, e.last, e.service_name, e.service);
  }
};

}  // namespace

// The visitor has no state, so the text is built anew on each call and the error stays unchanged.
std::string AllocError::to_string() const { return std::visit(AllocErrorText{}, value_); }

}  // namespace vorn::orchestrator::allocator
