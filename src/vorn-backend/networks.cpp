/*
 * Lists, inspects, creates, removes and prunes the cluster's networks, and refuses to attach or
 * detach a live container. The free functions in `networks` do the deciding over a store view:
 * which network a reference means, whether it is in use, which claims a new one makes. The
 * NetworkBackend methods get the view through access_, copy what they need and let the view go
 * before they await a proposal. Creation checks its claims against a view and then sends the same
 * claims along with the commit, while pruning runs the ordinary removal once per candidate.
 */
#include "vorn-backend/networks.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <charconv>

#include "vorn-backend/containers.hpp"
#include "vorn-backend/names.hpp"
#include "vorn-backend/network_backend.hpp"
#include "vorn-backend/prune_images.hpp"
#include "vorn-base/text/text.hpp"
#include "vorn-cluster/store/store_claims.hpp"

namespace vorn::backend {

namespace networks {

namespace {

// A target may hold either the id or the name of a network, so both are compared, each in full: an
// id prefix in a spec does not count as naming the network. An empty list names nothing.
bool names_network(const std::vector<core::NetworkAttachmentConfig>& wanted,
                   const core::Network& network) {
  return std::any_of(wanted.begin(), wanted.end(), [&](const core::NetworkAttachmentConfig& c) {
    return c.target == network.id.str() || c.target == network.spec.annotations.name;
  });
}

// A finished task holds no network, whatever its attachments say. Any other counts if it has an
// attachment or if its spec merely asks for the network: the second covers a task whose attachment
// is not allocated yet, which would otherwise lose the network before it starts.
bool attached(const core::Task& task, const core::Network& network) {
  if (core::is_terminal(task.status.state)) return false;
  const bool allocated =
      std::any_of(task.networks.begin(), task.networks.end(),
                  [&](const core::NetworkAttachment& a) { return a.network_id == network.id; });
  return allocated || names_network(task.spec.networks, network);
}

}  // namespace

// Tries a full id, then an exact name, then an id prefix, and returns a copy that outlives the
// view. Empty or blank text is refused first, because an empty prefix would be no choice at all.
core::Network resolve_network(const cluster::StoreView& view, std::string_view reference) {
  const std::string_view text = vorn::trim_whitespace(reference);
  if (text.empty()) throw BackendError::not_found("no network id or name given");
  // Text in the form of an id need not be one: when no network has that id, the search goes on and
  // the text may still match a name.
  if (core::is_valid_id(text)) {
    if (auto network = view.network(core::Id::checked(std::string(text)))) return *network;
  }
  // A name wins over prefixes: a network called "ab" is found by "ab" even when the ids of two
  // others begin with it. Without such a name those two make the reference a conflict.
  if (auto network = view.network_by_name(text)) return *network;
  std::vector<cluster::Shared<core::Network>> matches;
  for (const auto& n : view.networks()) {
    if (n->id.matches_prefix(text)) matches.push_back(n);
  }
  if (matches.empty()) throw BackendError::not_found(fmt::format("network {} not found", text));
  if (matches.size() > 1) {
    throw BackendError::conflict(
        fmt::format("network {} is ambiguous: it matches {} networks", text, matches.size()));
  }
  return *matches.front();
}

std::vector<api::NetworkEndpoint> task_endpoints(const cluster::StoreView& view,
                                                 const core::Task& task) {
  std::vector<api::NetworkEndpoint> out;
  for (const auto& attachment : task.networks) {
    const auto network = view.network(attachment.network_id);
    // An attachment can refer to a network the store no longer holds, or still wait for its
    // address. Both are left out, and this check also protects the use of `network` and of front()
    // below.
    if (!network || attachment.addresses.empty()) continue;
    api::NetworkEndpoint endpoint;
    endpoint.network = network->spec.annotations.name;
    endpoint.network_id = network->id.str();
    const std::string& cidr = attachment.addresses.front();
    if (const auto parsed = core::Ipv4Cidr::parse(cidr)) {
      endpoint.ip_address = parsed->addr().to_string();
      endpoint.prefix_len = parsed->prefix_len();
    }
    endpoint.mac_address = derived_mac(cidr);
    // An overlay has one gateway per node, so the right one depends on where the task runs.
    // Without a node, or without an entry for that node, the gateway stays unset.
    if (task.node_id) {
      const auto gateway = network->node_gateways.find(*task.node_id);
      if (gateway != network->node_gateways.end()) endpoint.gateway = gateway->second;
    }
    out.push_back(std::move(endpoint));
  }
  return out;
}

// Throws for the first requested network that is a bridge. A target that matches no network passes
// here without an error, so returning normally does not prove that every network exists.
void check_service_networks(const cluster::StoreView& view, const core::ServiceSpec& spec) {
  for (const auto& wanted : spec.task.networks) {
    std::shared_ptr<const core::Network> network;
    // The same order as resolve_network, id before name, but without prefixes, in line with how
    // names_network reads a target.
    if (core::is_valid_id(wanted.target)) network = view.network(core::Id::checked(wanted.target));
    if (!network) network = view.network_by_name(wanted.target);
    if (network && network->spec.driver == core::NetworkDriver::Bridge) {
      throw BackendError::invalid(fmt::format(
          "The network {} cannot be used with services. Only networks scoped to the swarm can be "
          "used, such as those created with the overlay driver.",
          network->spec.annotations.name));
    }
  }
}

// Returns an empty string when there is nothing to say, which create_network takes as "no
// warning". The two conditions ask for different drivers, so one spec sets off at most one of
// them.
std::string create_warning(const core::NetworkSpec& spec, std::string_view bridge_name) {
  std::vector<std::string> warnings;
  if (spec.driver == core::NetworkDriver::Bridge) {
    warnings.push_back(fmt::format(
        "a bridge network is node-local and Vorn programs one bridge per node ({}): this object "
        "is recorded and can be referenced, but tasks attach to that bridge, not to a bridge of "
        "their own",
        bridge_name));
  }
  if (spec.driver == core::NetworkDriver::Overlay && spec.ipam && spec.ipam->gateway) {
    warnings.push_back(fmt::format(
        "gateway {} is reserved, not assigned: an overlay has one gateway per participating "
        "node, so the requested address is kept out of the pool and handed to nobody",
        *spec.ipam->gateway));
  }
  return fmt::format("{}", fmt::join(warnings, "; "));
}

// Gives the text of the refusal, or nullopt when the network may be removed. Tasks are examined
// before services, so when both hold the network the message speaks of the tasks.
std::optional<std::string> in_use_reason(
    const core::Network& network, const std::vector<cluster::Shared<core::Task>>& tasks,
    const std::vector<cluster::Shared<core::Service>>& services) {
  std::size_t count = 0;
  // Points into a task owned by `tasks`, which outlives the call. It is kept so the message can
  // name one example beside the full count.
  const core::Task* first = nullptr;
  for (const auto& t : tasks) {
    if (!attached(*t, network)) continue;
    if (first == nullptr) first = t.get();
    ++count;
  }
  if (first != nullptr) {
    const std::string& name = first->service_annotations.name.empty()
                                  ? first->annotations.name
                                  : first->service_annotations.name;
    return fmt::format(
        "network {} has active endpoints: {} task(s) are still attached, starting with {}. "
        "Remove the container or the service first",
        network.spec.annotations.name, count, name);
  }
  // A service can need the network while none of its tasks is attached, for instance when it is
  // scaled to zero or between two tasks, so its spec is consulted as well.
  for (const auto& s : services) {
    if (names_network(s->spec.task.networks, network)) {
      return fmt::format(
          "network {} is in use by service {}: its next task could not be placed without it",
          network.spec.annotations.name, s->spec.annotations.name);
    }
  }
  return std::nullopt;
}

std::string derived_mac(std::string_view cidr) {
  const auto slash = cidr.find('/');
  if (slash == std::string_view::npos) return {};
  std::string_view address = cidr.substr(0, slash);
  const std::string_view length = cidr.substr(slash + 1);
  unsigned prefix = 0;
  auto [end, ec] = std::from_chars(length.data(), length.data() + length.size(), prefix);
  // from_chars stops at the first character that is no digit and still reports success, so "24x"
  // is caught only by comparing `end` with the end of the text.
  if (ec != std::errc() || end != length.data() + length.size() || length.empty() || prefix > 32) {
    return {};
  }
  unsigned octets[4] = {};
  for (int i = 0; i < 4; ++i) {
    // The first three parts end at a dot and the fourth is whatever remains. One to three
    // characters are allowed: "10.0.1" fails for want of a third dot, and "1.2.3.4.5" leaves "4.5"
    // as the last part, which the number check below rejects.
    const auto dot = i < 3 ? address.find('.') : address.size();
    if (dot == std::string_view::npos || dot == 0 || dot > 3) return {};
    const std::string_view part = address.substr(0, dot);
    auto [p, e] = std::from_chars(part.data(), part.data() + part.size(), octets[i]);
    if (e != std::errc() || p != part.data() + part.size() || octets[i] > 255) return {};
    // Skips the dot too, except after the last part, which has none.
    address.remove_prefix(i < 3 ? dot + 1 : dot);
  }
  if (!address.empty()) return {};
  return fmt::format("02:42:{:02x}:{:02x}:{:02x}:{:02x}", octets[0], octets[1], octets[2],
                     octets[3]);
}

// The name is claimed for every network, a subnet only for an overlay whose spec asks for one. A
// bridge's subnet is not compared with others, and an overlay without a requested subnet has none
// to claim at this point.
std::vector<core::StoreClaim> claims_of(const core::Network& network) {
  std::vector<core::StoreClaim> out{
      core::StoreClaim::name(core::ObjectKind::Network, network.id, network.spec.annotations.name)};
  const auto& ipam = network.spec.ipam;
  if (network.spec.driver != core::NetworkDriver::Overlay || !ipam || !ipam->subnet) return out;
  if (const auto subnet = core::Ipv4Cidr::parse(*ipam->subnet)) {
    out.push_back(core::StoreClaim::subnet(network.id, *subnet));
  }
  return out;
}

// Serves both the early check and the refusal at commit, so the caller reads the same conflict
// whichever of them caught it. claims_of makes only name and subnet claims, so what is not a
// subnet is a name.
api::BackendError claim_refusal(const cluster::ProposalRejection::ClaimHeld& held) {
  if (held.claim.kind == core::ClaimKind::Subnet) {
    return api::BackendError::conflict(std::string(kPoolOverlaps));
  }
  return api::BackendError::conflict(
      fmt::format("network with name {} already exists", held.claim.value));
}

}  // namespace networks

namespace {

// The node id arrives as text while the map is keyed by Id, hence the scan instead of a find.
// nullopt means that this node has no gateway on the network.
std::optional<std::string> gateway_of(const core::Network& network, const std::string& node_id) {
  for (const auto& [id, gateway] : network.node_gateways) {
    if (id.str() == node_id) return gateway;
  }
  return std::nullopt;
}

}  // namespace

NetworkBackend::Op<std::vector<api::NetworkSummary>> NetworkBackend::list_networks() const {
  const auto cluster_now = access_.cluster();
  if (!cluster_now->manager) throw BackendError::not_a_swarm_manager();
  // Filled with copies inside the block, so the view is released before the sorting starts.
  std::vector<core::Network> found;
  {
    const cluster::StoreView view = cluster_now->manager->store.view();
    for (const auto& n : view.networks()) found.push_back(*n);
  }
  // Names are compared first and ids break a tie, which keeps the order the same from one call to
  // the next.
  std::stable_sort(found.begin(), found.end(), [](const auto& a, const auto& b) {
    if (a.spec.annotations.name != b.spec.annotations.name) {
      return a.spec.annotations.name < b.spec.annotations.name;
    }
    return a.id.str() < b.id.str();
  });
  std::vector<api::NetworkSummary> out;
  out.reserve(found.size());
  for (auto& n : found) {
    // Has to be read before the next line moves `n` away; moving first would search an emptied
    // network.
    auto gateway = gateway_of(n, cluster_now->node_id);
    out.push_back(api::NetworkSummary{std::move(n), std::move(gateway)});
  }
  co_return out;
}

NetworkBackend::Op<api::NetworkDetail> NetworkBackend::inspect_network(
    std::string_view reference) const {
  const auto cluster_now = access_.cluster();
  if (!cluster_now->manager) throw BackendError::not_a_swarm_manager();
  api::NetworkDetail detail;
  {
    const cluster::StoreView view = cluster_now->manager->store.view();
    detail.network = networks::resolve_network(view, reference);
    // Runs over the same view the network came from, so the network and its endpoints belong to
    // one state of the store.
    for (const auto& t : view.tasks()) {
      if (core::is_terminal(t->status.state)) continue;
      // Only an allocated attachment counts here. A task that merely asks for the network in its
      // spec is not listed, although in_use_reason would already count it.
      auto it = std::find_if(t->networks.begin(), t->networks.end(),
                             [&](const auto& a) { return a.network_id == detail.network.id; });
      if (it == t->networks.end()) continue;
      api::NetworkEndpointInfo endpoint;
      endpoint.container_id = t->id.str();
      endpoint.name = t->annotations.name;
      if (!it->addresses.empty()) {
        endpoint.ipv4_address = it->addresses.front();
        endpoint.mac_address = networks::derived_mac(endpoint.ipv4_address);
      }
      detail.containers.push_back(std::move(endpoint));
    }
  }
  std::stable_sort(detail.containers.begin(), detail.containers.end(),
                   [](const auto& a, const auto& b) {
                     if (a.name != b.name) return a.name < b.name;
                     return a.container_id < b.container_id;
                   });
  detail.gateway = gateway_of(detail.network, cluster_now->node_id);
  co_return detail;
}

NetworkBackend::Op<api::CreatedNetwork> NetworkBackend::create_network(
    core::NetworkSpec spec) const {
  const ManagerCore manager_now = access_.manager();
  {
    const cluster::StoreView view = manager_now.store.view();
    // A name of nothing but white space counts as missing. It is replaced before anything else
    // uses it, so the claims, the log and the stored spec all carry the generated name.
    if (vorn::trim_whitespace(spec.annotations.name).empty()) {
      spec.annotations.name = names::generate_network_name(view);
    }
  }
  // This copy and the warning below both read `spec`, so they have to come before it is moved into
  // the network.
  const std::string name = spec.annotations.name;
  std::string warning = networks::create_warning(spec, access_.node().network_name);
  core::Network network;
  network.id = core::Id::generate();
  network.meta = core::Meta::create();
  network.spec = std::move(spec);
  // Checked against the view here, and again where the create commits: a create that commits
  // after this view was read may have taken the name or an overlapping subnet first.
  std::vector<core::StoreClaim> claims = networks::claims_of(network);
  {
    const cluster::StoreView view = manager_now.store.view();
    if (auto held = cluster::check_claims(view.contents(), claims)) {
      throw networks::claim_refusal(std::get<cluster::ProposalRejection::ClaimHeld>(held->value));
    }
    if (network.spec.ingress) {
      for (const auto& n : view.networks()) {
        if (n->spec.ingress) {
          throw BackendError::invalid(fmt::format(
              "network {} is already the cluster's ingress network: there can be only one",
              vorn::quoted(n->spec.annotations.name)));
        }
      }
    }
  }
  // The network is moved into the action two lines down, so what the log and the answer need is
  // taken out first.
  const std::string id = network.id.str();
  const bool bridge = network.spec.driver == core::NetworkDriver::Bridge;
  auto actions = actions_of(core::StoreAction::create(core::StoreObject{std::move(network)}));
  auto committed = co_await access_.propose_claiming(std::move(actions), std::move(claims),
                                                     "create the network");
  // Reached with a refusal when another create took the name or subnet between the check above and
  // this commit.
  if (!committed) throw networks::claim_refusal(committed.error());
  VORN_INFO(networks::kTarget)
      .field("network_id", id)
      .field("name", name)
      .field("driver", bridge ? "bridge" : "overlay")
      .message("network created; the allocator assigns its subnet and vni");
  api::CreatedNetwork created;
  created.id = id;
  if (!warning.empty()) created.warning = std::move(warning);
  co_return created;
}

// Resolves the reference and looks for users in one view, then removes by id, so what is removed
// is exactly the network that was examined. A network in use ends in a conflict, which
// prune_networks relies on to tell "keep it" from a real failure.
NetworkBackend::Op<void> NetworkBackend::remove_unused_network(std::string_view reference) const {
  const ManagerCore manager_now = access_.manager();
  core::Network network;
  {
    const cluster::StoreView view = manager_now.store.view();
    network = networks::resolve_network(view, reference);
    if (auto reason = networks::in_use_reason(network, view.tasks(), view.services())) {
      throw BackendError::conflict(std::move(*reason));
    }
  }
  auto actions = actions_of(core::StoreAction::remove(core::ObjectKind::Network, network.id));
  co_await access_.propose_via_leader(std::move(actions), "remove the network");
  VORN_INFO(networks::kTarget)
      .field("network_id", network.id.str())
      .field("name", network.spec.annotations.name)
      .message("network removed");
}

NetworkBackend::Op<void> NetworkBackend::remove_network(std::string_view network) const {
  co_await remove_unused_network(network);
}

// The network is looked up first, so when both references are wrong the error is about the
// network. The pair holds copies and stays valid after the view is gone.
std::pair<core::Network, core::Task> NetworkBackend::resolve_attachment(
    std::string_view network, std::string_view container) const {
  const ManagerCore manager_now = access_.manager();
  const cluster::StoreView view = manager_now.store.view();
  core::Network resolved = networks::resolve_network(view, network);
  core::Task task = *names::resolve_task(view, container);
  return {std::move(resolved), std::move(task)};
}

NetworkBackend::Op<void> NetworkBackend::connect_network(std::string_view network,
                                                         api::NetworkConnectOptions options) const {
  // Resolving comes before the refusal so that a mistyped network or container gets its own error
  // instead of "not implemented".
  auto [resolved, task] = resolve_attachment(network, options.container);
  VORN_WARN(networks::kTarget)
      .field("network_id", resolved.id.str())
      .field("task_id", task.id.str())
      .field("aliases", options.aliases.size())
      .message(
          "refusing to attach a running container to a network: a task's attachments are "
          "allocated once, at creation");
  const std::string& name = resolved.spec.annotations.name;
  throw BackendError::not_implemented(fmt::format(
      "cannot attach container {} to network {}: a task's network attachments are allocated "
      "once, at creation, and attaching a live task would mean replacing it under a different "
      "container ID. Declare the network when the service is created (`--network {}`)",
      containers::display_name(task), name, name));
  // Never reached, but it makes the function a coroutine: the exception then travels through the
  // returned Op like that of the other operations instead of leaving the call directly.
  co_return;
}

NetworkBackend::Op<void> NetworkBackend::disconnect_network(
    std::string_view network, std::pair<std::string, bool> container_and_force) const {
  // `second` of the pair is the force flag. It goes into the log and changes nothing about the
  // refusal.
  auto [resolved, task] = resolve_attachment(network, container_and_force.first);
  VORN_WARN(networks::kTarget)
      .field("network_id", resolved.id.str())
      .field("task_id", task.id.str())
      .field("force", container_and_force.second)
      .message(
          "refusing to detach a running container from a network: a task's attachments are "
          "allocated once, at creation");
  throw BackendError::not_implemented(fmt::format(
      "cannot detach container {} from network {}: a task's network attachments are allocated "
      "once, at creation, and detaching a live task would leave it running with no path to the "
      "network its peers expect it on. Remove the container, or update the service's networks "
      "so its tasks are replaced",
      containers::display_name(task), resolved.spec.annotations.name));
  co_return;
}

// ---- prune ----

NetworkBackend::Op<api::PrunedNetworks> NetworkBackend::prune_networks() const {
  const logging::Span span("prune_networks");
  // Ids and names are copied because the view is gone by the time the removals are awaited. The
  // list is not changed afterwards, so the string view passed for each id stays valid throughout
  // its removal.
  std::vector<std::pair<std::string, std::string>> candidates;
  {
    const ManagerCore manager_now = access_.manager();
    const cluster::StoreView view = manager_now.store.view();
    for (const auto& network : view.networks()) {
      // The ingress network is never offered for pruning, even when nothing uses it.
      if (!network->spec.ingress) {
        candidates.emplace_back(network->id.str(), network->spec.annotations.name);
      }
    }
  }
  api::PrunedNetworks out;
  for (const auto& [id, name] : candidates) {
    try {
      // Each call takes a view of its own and repeats the use check, so a network that found a
      // user after the list was made is kept.
      co_await remove_unused_network(id);
    } catch (const BackendError& e) {
      // Somebody else removed it in the meantime, so it is skipped and not reported as pruned
      // here. A conflict means it is still in use; any other error ends the whole prune, and the
      // names gathered so far are not returned.
      if (e.kind() == BackendError::Kind::NotFound) continue;
      if (e.kind() != BackendError::Kind::Conflict) throw;
      VORN_DEBUG(image_prune::kTarget)
          .field("network", name)
          .field("reason", e.message())
          .message("network still in use; not pruned");
      continue;
    }
    // Reached only after a removal that succeeded, so the answer lists just what this call took
    // away.
    out.removed.push_back(name);
  }
  co_return out;
}

}  // namespace vorn::backend
