#include "vorn-cluster/store/store_claims.hpp"

#include <map>
#include <utility>

namespace vorn::cluster {

namespace {

using core::ClaimKind;
using core::StoreClaim;
using Holders = std::vector<std::optional<core::Id>>;

// Keeps the smallest id as the holder named.
void note_holder(std::optional<core::Id>& holder, const core::Id& id) {
  if (!holder || id < *holder) holder = id;
}

// The holders of the port claims, by claim position: one walk over the services.
void find_port_holders(const StoreInner& store, const std::vector<StoreClaim>& claims,
                       Holders& holders) {
  std::map<std::pair<std::uint16_t, core::PortProtocol>, std::vector<std::size_t>> wanted;
  for (std::size_t i = 0; i < claims.size(); ++i) {
    // Port 0 in a spec means "the allocator chooses": it names no port, so none is claimed.
    if (claims[i].kind == ClaimKind::IngressPort && claims[i].port != 0) {
      wanted[{claims[i].port, claims[i].protocol}].push_back(i);
    }
  }
  if (wanted.empty()) return;
  for (const auto& [id, service] : store.objects<core::Service>()) {
    const auto visit = [&](const std::vector<core::PortConfig>& ports) {
      for (const core::PortConfig& port : ports) {
        if (port.publish_mode != core::PublishMode::Ingress || port.published_port == 0) continue;
        const auto claimed = wanted.find({port.published_port, port.protocol});
        if (claimed == wanted.end()) continue;
        for (const std::size_t i : claimed->second) {
          if (claims[i].owner != service->id) note_holder(holders[i], service->id);
        }
      }
    };
    if (service->spec.endpoint) visit(service->spec.endpoint->ports);
    if (service->endpoint) visit(service->endpoint->ports);
  }
}

// The subnets an overlay network holds: the one allocated to it and the one it asked for (a
// text that does not read as a subnet holds nothing).
std::vector<core::Ipv4Cidr> held_subnets(const core::Network& network) {
  std::vector<core::Ipv4Cidr> out;
  if (network.spec.driver != core::NetworkDriver::Overlay) return out;
  const auto add = [&](const std::optional<std::string>& text) {
    if (!text) return;
    if (const auto subnet = core::Ipv4Cidr::parse(*text)) out.push_back(subnet->canonical());
  };
  add(network.subnet);
  if (network.spec.ipam) add(network.spec.ipam->subnet);
  return out;
}

bool overlap(const core::Ipv4Cidr& a, const core::Ipv4Cidr& b) {
  return a.contains_subnet(b) || b.contains_subnet(a);
}

// The holders of the subnet claims, by claim position: one walk over the networks.
void find_subnet_holders(const StoreInner& store, const std::vector<StoreClaim>& claims,
                         Holders& holders) {
  std::vector<std::pair<std::size_t, core::Ipv4Cidr>> wanted;
  for (std::size_t i = 0; i < claims.size(); ++i) {
    if (claims[i].kind != ClaimKind::Subnet) continue;
    // The writer built the claim from a subnet it read; a text that is none claims nothing.
    if (const auto subnet = core::Ipv4Cidr::parse(claims[i].value)) {
      wanted.emplace_back(i, subnet->canonical());
    }
  }
  if (wanted.empty()) return;
  for (const auto& [id, network] : store.objects<core::Network>()) {
    for (const core::Ipv4Cidr& held : held_subnets(*network)) {
      for (const auto& [i, subnet] : wanted) {
        if (claims[i].owner != network->id && overlap(held, subnet)) {
          note_holder(holders[i], network->id);
        }
      }
    }
  }
}

core::ObjectKind holder_kind(const StoreClaim& claim) {
  switch (claim.kind) {
    case ClaimKind::Name:
      return claim.owner_kind;
    case ClaimKind::IngressPort:
      return core::ObjectKind::Service;
    case ClaimKind::Subnet:
      return core::ObjectKind::Network;
  }
  return claim.owner_kind;
}

}  // namespace

std::optional<ProposalRejection> check_claims(const StoreInner& store,
                                              const std::vector<StoreClaim>& claims) {
  if (claims.empty()) return std::nullopt;
  Holders holders(claims.size());
  for (std::size_t i = 0; i < claims.size(); ++i) {
    const StoreClaim& claim = claims[i];
    if (claim.kind != ClaimKind::Name) continue;
    const auto indexed = store.by_name(claim.owner_kind, claim.value);
    if (indexed && *indexed != claim.owner) holders[i] = *indexed;
  }
  find_port_holders(store, claims, holders);
  find_subnet_holders(store, claims, holders);
  for (std::size_t i = 0; i < claims.size(); ++i) {
    if (!holders[i]) continue;
    return ProposalRejection{
        ProposalRejection::ClaimHeld{claims[i], holder_kind(claims[i]), std::move(*holders[i])}};
  }
  return std::nullopt;
}

}  // namespace vorn::cluster
