/*
 * Decides one allocation pass: plan sorts its inputs, runs them through a Pass and turns what the
 * Pass gathered into a Plan. The steps share that Pass, whose number spaces remember who holds
 * what, so their order matters: the numbers stored objects already carry are claimed first, and
 * only then do networks, services and tasks get new ones. Within a list the visiting order settles
 * clashes, since the first claimer keeps a number and a later one gets a Failure. A failure is
 * recorded and the pass goes on.
 */
#include "vorn-orchestrator/alloc_plan.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "vorn-base/log/log.hpp"
#include "vorn-base/text/text.hpp"
#include "vorn-base/text/time.hpp"
#include "vorn-orchestrator/propose.hpp"

namespace vorn::orchestrator::allocator {

namespace ae = alloc_errors;
using core::Ipv4Addr;
using core::Ipv4Cidr;

namespace {

// Every pass orders the whole task table. Sorting the shared references themselves reached
// through each one for its creation time at every comparison and moved reference counts about;
// the keys below hold the time by value and the position, so only ties read the ids. The
// position as last key makes the order the stable one even for repeated ids.
struct CreationKey {
  Timestamp created_at;
  // Points into the object itself, which the vector being sorted keeps alive while the keys are in
  // use.
  const std::string* id;
  std::size_t position;
};

template <class T>
std::vector<Shared<T>> by_creation_then_id(std::vector<Shared<T>> objects) {
  std::vector<CreationKey> keys;
  keys.reserve(objects.size());
  for (std::size_t i = 0; i < objects.size(); ++i) {
    keys.push_back(CreationKey{objects[i]->meta.created_at, &objects[i]->id.str(), i});
  }
  std::sort(keys.begin(), keys.end(), [](const CreationKey& a, const CreationKey& b) {
    if (a.created_at != b.created_at) return a.created_at < b.created_at;
    if (const int order = a.id->compare(*b.id); order != 0) return order < 0;
    return a.position < b.position;
  });
  std::vector<Shared<T>> out;
  out.reserve(objects.size());
  // Each position occurs in one key, so every reference is moved from exactly once.
  for (const CreationKey& key : keys) out.push_back(std::move(objects[key.position]));
  return out;
}

Failure cluster_failure(const core::Cluster& cluster, AllocError error) {
  return Failure{core::ObjectKind::Cluster, cluster.id.str(), cluster.spec.annotations.name,
                 cluster.meta.version.value, std::move(error)};
}

}  // namespace

std::vector<Shared<core::Network>> ordered_networks(std::vector<Shared<core::Network>> networks) {
  networks = by_creation_then_id(std::move(networks));
  // The partition must be the stable one, or the creation order inside the two groups would be
  // lost. Networks A, B and C in creation order, with only B an ingress network, come out as B, A,
  // C.
  std::stable_partition(networks.begin(), networks.end(),
                        [](const Shared<core::Network>& n) { return n->spec.ingress; });
  return networks;
}

std::vector<Shared<core::Service>> ordered_services(std::vector<Shared<core::Service>> services) {
  return by_creation_then_id(std::move(services));
}

std::vector<Shared<core::Task>> ordered_tasks(std::vector<Shared<core::Task>> tasks) {
  return by_creation_then_id(std::move(tasks));
}

// Checks the carve size before the pools, because a pool can only be judged against a usable size.
// A failure comes back with an empty pool list, so nothing new can be carved in that pass, while
// subnets already stored are still claimed as usual.
AddressPools address_pools(const core::Cluster* cluster) {
  const Ipv4Cidr fallback = *Ipv4Cidr::parse(kDefaultPool);
  if (cluster == nullptr) return {{fallback}, kDefaultSubnetSize, std::nullopt};
  const std::uint8_t size = cluster->spec.subnet_size;
  // A /30 has four addresses; with the network, broadcast and gateway addresses set aside, one is
  // left to hand out. A /31 or /32 leaves none.
  if (size == 0 || size > 30) {
    return {{}, kDefaultSubnetSize, cluster_failure(*cluster, ae::SubnetSizeUnusable{size})};
  }
  // A cluster may set just the size: with 26 and no pools, /26 subnets are carved from the default
  // pool.
  if (cluster->spec.default_address_pool.empty()) return {{fallback}, size, std::nullopt};
  AddressPools out{{}, size, std::nullopt};
  for (const std::string& text : cluster->spec.default_address_pool) {
    const auto pool = Ipv4Cidr::parse(text);
    std::optional<std::string> reason;
    // A pool may be exactly as large as the carve size: a /24 pool with size 24 gives one subnet,
    // while a /25 pool is smaller than the one subnet it would have to hold.
    if (!pool) {
      reason = pool.error().message();
    } else if (pool->prefix_len() > size) {
      reason =
          fmt::format("a /{} pool cannot be carved into /{} subnets", pool->prefix_len(), size);
    }
    // One unusable pool voids the whole setting: carving from the rest would hand out subnets
    // the operator did not ask for once the setting is mended.
    if (reason) {
      return {{}, kDefaultSubnetSize, cluster_failure(*cluster, ae::PoolUnusable{text, *reason})};
    }
    out.pools.push_back(pool->canonical());
  }
  return out;
}

PlanInputs PlanInputs::read(const cluster::StoreView& view) {
  return PlanInputs{view.networks(), view.services(), view.tasks(), view.nodes(), view.cluster()};
}

Plan plan(const PlanInputs& inputs, const std::map<std::string, std::uint64_t>& deferred,
          const PlanContext& context) {
  // Copies the lists of references, not the objects, so the caller's inputs stay whole and can be
  // planned over again.
  return plan(PlanInputs(inputs), deferred, context);
}

Plan plan(PlanInputs&& inputs, const std::map<std::string, std::uint64_t>& deferred,
          const PlanContext& context) {
  AddressPools pools = address_pools(inputs.cluster.get());
  // Taken out before the pools are moved into the Pass, which keeps only the pool list and the
  // size.
  std::optional<Failure> cluster_failure = std::move(pools.failure);
  Pass pass(std::move(pools), deferred);
  pass.span = context.span;
  pass.deferred_reasons = &context.deferred_reasons;
  if (cluster_failure) pass.failures.push_back(std::move(*cluster_failure));

  const auto networks = ordered_networks(std::move(inputs.networks));
  const auto services = ordered_services(std::move(inputs.services));
  const auto tasks = ordered_tasks(std::move(inputs.tasks));
  // All four claiming steps come before the first allocating one. If a network were numbered
  // earlier, it could be given a VNI or subnet that a network further down the list already
  // stores.
  for (const auto& network : networks) pass.restore_network(network);
  pass.claim_endpoints(services);
  pass.hold_host_ports(tasks);
  pass.claim_task_addresses(tasks);
  // Only the network, service and task lists were moved from above, so the node list is still
  // intact here.
  pass.allocate_networks(networks, services, inputs.nodes, context);
  pass.allocate_services(services, context);
  pass.allocate_tasks(tasks, services, context);

  // The store refuses a transaction over its action count or byte size as malformed; a pass that
  // proposed one would plan the same refused prefix again on every trigger.
  cut_to_transaction_limits(pass.actions);
  // A note the cut dropped is not written.
  std::set<std::string> written;
  for (const core::StoreAction& action : pass.actions) {
    const auto* update = std::get_if<core::StoreAction::Update>(&action.value);
    if (update == nullptr) continue;
    const std::string& id = update->object.id().str();
    if (pass.noted_tasks.contains(id)) written.insert(id);
  }
  // The failures are those of the whole pass; the cut shortens the actions only.
  return Plan{std::move(pass.actions), std::move(pass.failures), pass.again, std::move(written)};
}

// The deferred map is kept by reference, so it has to outlive the Pass.
Pass::Pass(AddressPools pools, const std::map<std::string, std::uint64_t>& deferred_versions)
    : subnets(std::move(pools.pools), pools.size), deferred(deferred_versions) {}

// The id and the error are read for the set and the reason text before the last line moves them
// away. An object may fail more than once: each failure is listed, but try_emplace keeps the first
// text as the reason, so a network refused its VNI and then its subnet is explained by the VNI.
void Pass::fail(core::ObjectKind kind, std::string id, std::string name, std::uint64_t version,
                AllocError error) {
  failed.insert(id);
  reasons.try_emplace(id, error.to_string());
  failures.push_back(Failure{kind, std::move(id), std::move(name), version, std::move(error)});
}

std::optional<std::string> Pass::reason_for(const std::string& id) const {
  if (const auto now = reasons.find(id); now != reasons.end()) return now->second;
  // An object deferred from an earlier pass that this pass skipped: the reason it failed then.
  // One this pass tried again failed anew (above) or no longer holds its tasks back.
  if (deferred_reasons == nullptr || !deferred.contains(id)) return std::nullopt;
  const auto earlier = deferred_reasons->find(id);
  if (earlier == deferred_reasons->end()) return std::nullopt;
  return earlier->second;
}

void Pass::fail_network(const core::Network& network, AllocError error) {
  fail(core::ObjectKind::Network, network.id.str(), network.spec.annotations.name,
       network.meta.version.value, std::move(error));
}

std::string claim_refusal(const SpaceError& error, const AddressSpace& space) {
  switch (error.kind) {
    case SpaceError::Kind::Held:
      return fmt::format("already claimed by {}", error.holder);
    case SpaceError::Kind::Exhausted:
      return "subnet is full";
    case SpaceError::Kind::OutOfRange:
      return fmt::format("outside the network's subnet {}", space.subnet().to_string());
    case SpaceError::Kind::Reserved:
      return "reserved address";
  }
  // Reached only by a kind value outside the four cases above.
  return "refused";
}

void Pass::restore_network(const Shared<core::Network>& shared) {
  const core::Network& network = *shared;
  const std::string& id = network.id.str();
  const std::string& name = network.spec.annotations.name;
  // Both lookups are filled before the driver check, so networks of other drivers can be found
  // too. When two networks share a name, the later one in plan order takes over the name entry.
  networks.insert_or_assign(id, shared);
  network_names.insert_or_assign(name, id);
  if (network.spec.driver != core::NetworkDriver::Overlay) return;

  // A refused VNI does not end the restore: the port and the subnet are still claimed, so that
  // nobody else is given them, and one network can record several failures.
  if (network.vni) {
    if (auto claimed = vnis.claim(*network.vni, id); !claimed) {
      fail_network(network, ae::VniHeld{*network.vni, name, network.id,
                                        core::Id::checked(claimed.error().holder)});
    }
  }
  // Only an encrypted network claims its port. A port recorded on an unencrypted one is left out
  // of the port space and so blocks no other network.
  if (network.vxlan_port && network.spec.encrypted) {
    if (auto claimed = vxlan_ports.claim(*network.vxlan_port, id); !claimed) {
      fail_network(network, ae::VxlanPortHeld{*network.vxlan_port, name, network.id,
                                              core::Id::checked(claimed.error().holder)});
    }
  } else if (network.vxlan_port) {
    VORN_WARN(kPlanTarget)
        .in(span)
        .field("network_id", id)
        .field("network", name)
        .field("vxlan_port", std::uint64_t{*network.vxlan_port})
        .message("network records a VXLAN port but is not encrypted; leaving the value alone");
  }
  // A network without a subnet has no address space yet; the network step carves one.
  if (!network.subnet) return;
  const auto subnet = Ipv4Cidr::parse(*network.subnet);
  if (!subnet) {
    fail_network(network,
                 AllocError::bad_cidr(name, network.id, "recorded subnet", subnet.error()));
    return;
  }
  const Ipv4Cidr canonical = subnet->canonical();
  if (auto claimed = subnets.claim(canonical, id); !claimed) {
    fail_network(network, ae::SubnetOverlap{canonical.to_string(), name, network.id,
                                            core::Id::checked(claimed.error().holder)});
    // The network's tasks may still use addresses of it: a subnet carved later in this pass
    // must not overlap it either.
    subnets.hold(canonical, id);
    return;
  }
  AddressSpace space = space_for(network, canonical);
  restore_gateways(network, space);
  // A map's emplace leaves an existing entry as it is, so the old space has to go first for the
  // new one to count.
  spaces.erase(id);
  spaces.emplace(id, std::move(space));
}

// Judges each stored gateway by itself: one that is malformed or refused fails the network, but
// the loop goes on so that the remaining nodes keep their claims. The node id is recorded as the
// holder.
void Pass::restore_gateways(const core::Network& network, AddressSpace& space) {
  for (const auto& [node, text] : network.node_gateways) {
    std::optional<std::string> reason;
    if (const auto address = Ipv4Addr::parse(text); !address) {
      reason = "not an IPv4 address";
    } else if (auto claimed = space.claim(*address, node.str()); !claimed) {
      reason = claim_refusal(claimed.error(), space);
    }
    if (reason) {
      fail_network(network, ae::GatewayUnreclaimable{text, node, network.spec.annotations.name,
                                                     std::move(*reason)});
    }
  }
}

AddressSpace Pass::space_for(const core::Network& network, const Ipv4Cidr& subnet) {
  const std::string& name = network.spec.annotations.name;
  // The range starts as the whole subnet and stays so when the configured one is malformed or lies
  // outside.
  Ipv4Cidr range = subnet;
  const auto& ipam = network.spec.ipam;
  if (ipam && ipam->ip_range) {
    const auto given = Ipv4Cidr::parse(*ipam->ip_range);
    if (!given) {
      fail_network(network, ae::Network{name, network.id,
                                        fmt::format("IP range: {}", given.error().message())});
    } else if (!subnet.contains_subnet(*given)) {
      fail_network(network, ae::Network{name, network.id,
                                        fmt::format("IP range {} is not inside the subnet {}",
                                                    *ipam->ip_range, subnet.to_string())});
    } else {
      range = given->canonical();
    }
  }
  AddressSpace space(subnet, range);
  if (ipam && ipam->gateway) {
    const auto gateway = Ipv4Addr::parse(*ipam->gateway);
    // As a /32 block the single address can be tested with contains_subnet. When the text did not
    // parse, the subnet is a mere filler that the first branch below never looks at.
    const Ipv4Cidr single = gateway ? *Ipv4Cidr::create(*gateway, 32) : subnet;
    if (!gateway) {
      fail_network(network, ae::Network{name, network.id,
                                        fmt::format("gateway {} is not an IPv4 address",
                                                    quoted(*ipam->gateway))});
    } else if (!subnet.contains_subnet(single) || *gateway == subnet.broadcast()) {
      fail_network(network, ae::Network{name, network.id,
                                        fmt::format("gateway {} is not a usable address in {}",
                                                    gateway->to_string(), subnet.to_string())});
    } else {
      space.reserve(*gateway);
    }
  }
  return space;
}

}  // namespace vorn::orchestrator::allocator
