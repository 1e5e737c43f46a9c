// The network step of an allocation pass: the default ingress network, every node's gateway on
// the ingress network, and the subnet, VNI, VXLAN port and node gateways of each overlay network.
#include <fmt/format.h>

#include <algorithm>

#include "vorn-base/log/log.hpp"
#include "vorn-orchestrator/alloc_plan.hpp"

namespace vorn::orchestrator::allocator {

namespace ae = alloc_errors;
using core::Ipv4Cidr;

namespace {

// One port in ingress mode is enough. A service without an endpoint, or whose ports all use
// another publish mode, does not count.
bool publishes_ingress(const core::Service& service) {
  if (!service.spec.endpoint) return false;
  for (const auto& port : service.spec.endpoint->ports) {
    if (port.publish_mode == core::PublishMode::Ingress) return true;
  }
  return false;
}

// An empty list gives an empty string, which the pool-exhausted text then shows as `[]`.
std::string joined_pools(const std::vector<Ipv4Cidr>& pools) {
  std::string out;
  for (const Ipv4Cidr& pool : pools) {
    if (!out.empty()) out += ", ";
    out += pool.to_string();
  }
  return out;
}

}  // namespace

// Creates at most one network per call, and only if some service needs it and no input network is
// marked as ingress. The new network gets an id, a name and a driver but no subnet, VNI or
// gateways: `allocate_networks` loops over `inputs`, which does not contain it, so its numbers
// come once a later pass receives it as an input.
void Pass::create_default_ingress(const std::vector<Shared<core::Network>>& inputs,
                                  const std::vector<Shared<core::Service>>& services,
                                  const PlanContext& context) {
  if (std::none_of(services.begin(), services.end(),
                   [](const auto& s) { return publishes_ingress(*s); })) {
    return;
  }
  if (std::any_of(inputs.begin(), inputs.end(), [](const auto& n) { return n->spec.ingress; })) {
    return;
  }
  VORN_INFO(kPlanTarget)
      .in(span)
      .message("a service publishes an ingress port; creating the default ingress network");
  auto ingress = std::make_shared<core::Network>();
  ingress->id = context.new_id();
  ingress->meta = core::Meta::at(context.now);
  ingress->spec.annotations.name = "ingress";
  ingress->spec.driver = core::NetworkDriver::Overlay;
  ingress->spec.ingress = true;
  // The pass's own tables are updated along with the action list, so the rest of this pass can
  // find the network by name or id before it has been stored.
  network_names.insert_or_assign("ingress", ingress->id.str());
  ingress_network = ingress->id.str();
  // The action takes a copy of the network. This has to come before the next statement, which
  // moves the pointer away.
  actions.push_back(core::StoreAction::create(core::StoreObject{*ingress}));
  networks.insert_or_assign(ingress->id.str(), std::move(ingress));
}

// Input order matters twice: numbers are handed out in that order, and the first overlay network
// marked as ingress is the one accepted. Callers therefore need to pass the networks in a stable
// order.
void Pass::allocate_networks(const std::vector<Shared<core::Network>>& inputs,
                             const std::vector<Shared<core::Service>>& services,
                             const std::vector<Shared<core::Node>>& nodes,
                             const PlanContext& context) {
  create_default_ingress(inputs, services, context);
  // An ingress network wants a gateway on every node, whatever was collected for it before, hence
  // the `clear`. This runs ahead of the allocation loop because `node_gateways` reads these sets.
  for (const auto& network : inputs) {
    if (!network->spec.ingress) continue;
    std::set<std::string>& wanted = gateway_nodes[network->id.str()];
    wanted.clear();
    for (const auto& node : nodes) wanted.insert(node->id.str());
  }
  std::optional<core::Id> ingress;
  for (const auto& network : inputs) {
    if (network->spec.driver != core::NetworkDriver::Overlay) continue;
    if (network->spec.ingress) {
      if (ingress) {
        fail_network(*network,
                     ae::SecondIngress{network->spec.annotations.name, network->id, *ingress});
        continue;
      }
      // Set before the failed and deferred checks below, so an ingress network that is skipped
      // there still keeps its place and a second one is refused.
      ingress = network->id;
      ingress_network = network->id.str();
    }
    const std::string& id = network->id.str();
    // A network that already failed earlier in the pass is not tried again.
    if (failed.contains(id)) continue;
    // A deferral holds only for the version it was recorded with. Once the network has been
    // changed, its version differs and it is tried again.
    if (const auto d = deferred.find(id);
        d != deferred.end() && d->second == network->meta.version.value) {
      continue;
    }
    allocate_network(*network, context);
  }
}

// Finds a subnet for a network that has no address space yet, either the one its spec requests or
// the next one from the pools, and files the resulting space under the network's id. Null means
// that the failure has already been recorded, so the caller must not record another. The pointer
// refers to the entry in `spaces` and is good only while that entry stays.
AddressSpace* Pass::new_space(const core::Network& network) {
  const std::string& id = network.id.str();
  const std::string& name = network.spec.annotations.name;
  std::optional<Ipv4Cidr> subnet;
  const auto& ipam = network.spec.ipam;
  if (ipam && ipam->subnet) {
    const auto requested = Ipv4Cidr::parse(*ipam->subnet);
    if (!requested) {
      fail_network(network,
                   AllocError::bad_cidr(name, network.id, "requested subnet", requested.error()));
      return nullptr;
    }
    const Ipv4Cidr canonical = requested->canonical();
    // A /30 is the smallest subnet accepted. The check comes before the claim, so a refused size
    // leaves nothing claimed.
    if (canonical.prefix_len() > 30) {
      fail_network(network, ae::Network{name, network.id,
                                        fmt::format("requested subnet {} is too small: a /31 or "
                                                    "/32 has no room for a gateway and a task",
                                                    canonical.to_string())});
      return nullptr;
    }
    // Only a `Held` error carries a holder. For the other kinds that string is empty and cannot be
    // turned into an id, so they get a general reason instead.
    if (auto claimed = subnets.claim(canonical, id); !claimed) {
      if (claimed.error().kind == SpaceError::Kind::Held) {
        fail_network(network, ae::SubnetOverlap{canonical.to_string(), name, network.id,
                                                core::Id::checked(claimed.error().holder)});
      } else {
        fail_network(network, ae::Network{name, network.id,
                                          fmt::format("requested subnet {} cannot be claimed",
                                                      canonical.to_string())});
      }
      return nullptr;
    }
    subnet = canonical;
  } else if (auto carved = subnets.allocate(id)) {
    subnet = *carved;
  } else {
    fail_network(network, ae::PoolExhausted{subnets.size(), joined_pools(subnets.pools()), name,
                                            network.id});
    return nullptr;
  }
  AddressSpace space = space_for(network, *subnet);
  // `space_for` returns a space even when it has failed the network, so the outcome has to be read
  // from `failed`.
  if (failed.contains(id)) return nullptr;
  // `emplace` leaves an existing entry untouched, so an old space under this id must go first.
  spaces.erase(id);
  return &spaces.emplace(id, std::move(space)).first->second;
}

// Returns the complete set of gateways the network should have, not a difference from the stored
// one; a stored node missing from the result loses its gateway. An empty map is a valid answer,
// given when no node wants a gateway, while `nullopt` means the subnet ran out and the failure has
// been recorded.
std::optional<std::map<core::Id, std::string>> Pass::node_gateways(const core::Network& network,
                                                                   AddressSpace& space) {
  std::map<core::Id, std::string> gateways;
  const auto wanted = gateway_nodes.find(network.id.str());
  if (wanted == gateway_nodes.end()) return gateways;
  for (const std::string& node : wanted->second) {
    const auto address = space.allocate(node);
    if (!address) {
      fail_network(network,
                   ae::GatewaySubnetFull{space.subnet().to_string(), network.spec.annotations.name,
                                         space.capacity(), core::Id::checked(node)});
      return std::nullopt;
    }
    gateways.emplace(core::Id::checked(node), address->to_string());
  }
  return gateways;
}

// Compares the new gateways with the stored ones in both directions: first nodes that are new or
// have a different address, then nodes that are gone. It changes nothing itself. The result is
// true only if a stored node is gone; a changed address alone gives false.
bool Pass::log_gateway_changes(const core::Network& network,
                               const std::map<core::Id, std::string>& gateways,
                               const std::string& subnet_text) {
  const std::string& id = network.id.str();
  const std::string& name = network.spec.annotations.name;
  for (const auto& [node, gateway] : gateways) {
    const auto stored = network.node_gateways.find(node);
    if (stored != network.node_gateways.end() && stored->second == gateway) continue;
    VORN_INFO(kPlanTarget)
        .in(span)
        .field("network_id", id)
        .field("network", name)
        .field("node_id", node.str())
        .field("gateway", gateway)
        .field("subnet", subnet_text)
        .field("mac", core::derived_mac(*core::Ipv4Addr::parse(gateway)).to_string())
        .message("node gateway allocated");
  }
  bool released = false;
  for (const auto& [node, gateway] : network.node_gateways) {
    if (gateways.contains(node)) continue;
    released = true;
    VORN_INFO(kPlanTarget)
        .in(span)
        .field("network_id", id)
        .field("network", name)
        .field("node_id", node.str())
        .field("gateway", gateway)
        .message("node gateway released: the node runs no more tasks on this network");
  }
  return released;
}

// Keeps each number the network already has, allocates the missing ones in the order VNI, VXLAN
// port, subnet, gateways, and queues an update only if the outcome differs from what is stored.
void Pass::allocate_network(const core::Network& network, const PlanContext& context) {
  const std::string& id = network.id.str();
  const std::string& name = network.spec.annotations.name;
  bool new_vni = false;
  bool new_port = false;
  // Numbers this pass handed out are given back when the network fails, so a later network of
  // the same pass can have them; stored numbers stay held.
  const auto give_back = [&] {
    if (new_vni) vnis.release(id);
    if (new_port) vxlan_ports.release(id);
  };

  std::uint32_t vni = 0;
  // The flag is set only for a number allocated here, which is what keeps `give_back` from
  // releasing a stored one.
  if (network.vni) {
    vni = *network.vni;
  } else if (auto allocated = vnis.allocate(id)) {
    vni = *allocated;
    new_vni = true;
  } else {
    fail_network(network, ae::VnisExhausted{kFirstVni, kLastVni, name, network.id});
    return;
  }
  // A stored port is kept whether or not the network is encrypted. A new one is allocated only for
  // an encrypted network, so a plain one normally ends up with none.
  std::optional<std::uint16_t> vxlan_port = network.vxlan_port;
  if (!vxlan_port && network.spec.encrypted) {
    auto allocated = vxlan_ports.allocate(id);
    if (!allocated) {
      // The VNI allocated a moment ago goes back first: if it was 4096, the next network in the
      // pass can get 4096.
      give_back();
      fail_network(network,
                   ae::VxlanPortsExhausted{kFirstVxlanPort, kLastVxlanPort, name, network.id});
      return;
    }
    vxlan_port = *allocated;
    new_port = true;
  }

  // A space already on file wins, so the subnet requested in the spec is read only for a network
  // that has none.
  const auto stored_space = spaces.find(id);
  AddressSpace* space = stored_space != spaces.end() ? &stored_space->second : new_space(network);
  if (space == nullptr) {
    give_back();
    return;
  }
  const std::string subnet_text = space->subnet().to_string();

  auto allocated_gateways = node_gateways(network, *space);
  if (!allocated_gateways) return;
  std::map<core::Id, std::string> gateways = std::move(*allocated_gateways);
  const bool released = log_gateway_changes(network, gateways, subnet_text);

  // This makes the step repeatable: running it on its own output finds all four values equal and
  // queues nothing. A network with no stored subnet or VNI cannot match, because an empty optional
  // never equals a value.
  if (network.subnet == subnet_text && network.vni == vni && network.vxlan_port == vxlan_port &&
      network.node_gateways == gateways) {
    return;
  }
  // A released node makes the gateway maps differ, so the early return above cannot skip this.
  if (released) again = true;
  VORN_INFO(kPlanTarget)
      .in(span)
      .field("network_id", id)
      .field("network", name)
      .field("subnet", subnet_text)
      .field("vni", std::uint64_t{vni})
      .field("vxlan_port", vxlan_port ? std::to_string(*vxlan_port) : std::string("none"))
      .field("node_gateways", std::uint64_t{gateways.size()})
      .field("driver", std::string("Overlay"))
      .message("network allocated");
  // The input is const, so the changes go into a copy. Its version stays the one that was read;
  // only the update time moves.
  core::Network updated = network;
  updated.subnet = subnet_text;
  updated.vni = vni;
  updated.vxlan_port = vxlan_port;
  updated.node_gateways = std::move(gateways);
  updated.meta.updated_at = context.now;
  actions.push_back(core::StoreAction::update(core::StoreObject{std::move(updated)}));
}

}  // namespace vorn::orchestrator::allocator
