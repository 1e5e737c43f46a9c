/*
 * Turns swarm requests into checks on the node's current cluster state, followed by a change or a
 * reply. Settings changes (autolock, join tokens, unlock key, root CA) copy the Cluster object out
 * of the store, edit that copy, propose it through the leader and read the store again for the
 * reply. Joining and leaving change the node's own membership, so they travel as control requests
 * to the cluster supervisor, and round_trip waits for the answer on a one-shot channel. The free
 * functions in the swarm namespace hold the logic that needs no coroutine: node lookup, the test
 * for state a join would destroy, probe warnings, live raft status and service rollback. Refusals
 * are thrown as BackendError before the change is sent.
 */
#include "vorn-backend/swarm.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "vorn-backend/swarm_backend.hpp"
#include "vorn-base/async/select.hpp"
#include "vorn-base/async/spawn_on.hpp"
#include "vorn-base/text/text.hpp"
#include "vorn-ca/rotation_start.hpp"
#include "vorn-ca/token.hpp"
#include "vorn-cluster/node/dek.hpp"
#include "vorn-core/health.hpp"

namespace vorn::backend {

namespace asio = boost::asio;

namespace swarm {

// Returns a copy, not the store's shared object, so callers can edit the result freely. Nothing
// reaches the cluster until the edited copy goes through change_cluster.
core::Cluster cluster_object(const cluster::ClusterStore& store) {
  const cluster::StoreView view = store.view();
  auto cluster = view.cluster();
  if (!cluster) {
    throw BackendError::internal(
        "this node has no Cluster object yet; it has not caught up with the leader");
  }
  return *cluster;
}

api::SwarmDetail swarm_detail(const core::Cluster& cluster) {
  api::SwarmDetail detail;
  detail.id = cluster.id.str();
  detail.version = cluster.meta.version.value;
  detail.created_at = to_api_time(cluster.meta.created_at);
  detail.updated_at = to_api_time(cluster.meta.updated_at);
  detail.worker_join_token = cluster.join_tokens.worker;
  detail.manager_join_token = cluster.join_tokens.manager;
  // Without a stored root certificate trust_root keeps its default. The string view only borrows
  // the certificate's bytes, so the cluster argument has to outlive the conversion.
  if (cluster.root_ca_cert) {
    const std::string_view bytes(reinterpret_cast<const char*>(cluster.root_ca_cert->data()),
                                 cluster.root_ca_cert->size());
    detail.trust_root = vorn::to_valid_utf8(bytes);
  }
  detail.spec = cluster.spec;
  // Only the presence of a rotation record is reported, not how far the rotation has got.
  detail.root_rotation_in_progress = cluster.root_rotation.has_value();
  return detail;
}

// Tries the most exact reading first: full id, then exact name, then id prefix or hostname, and
// last the word "self". An earlier hit ends the search, so a node whose name equals the reference
// wins even if the same text is also a prefix of other ids.
core::Node resolve_node(const cluster::StoreView& view, std::string_view reference,
                        std::string_view self_id) {
  if (reference.empty()) throw BackendError::invalid("no node id given");
  // A well-formed id that names no node is not an error yet. It falls through, because the same
  // text may still be a name or a hostname.
  if (core::is_valid_id(reference)) {
    if (auto node = view.node(core::Id::checked(std::string(reference)))) return *node;
  }
  if (auto node = view.node_by_name(reference)) return *node;
  std::vector<cluster::Shared<core::Node>> matches;
  for (const auto& n : view.nodes()) {
    // One condition covers both tests, so a node that matches by prefix and by hostname is added
    // once and does not look ambiguous. Nodes without a description can match only by id.
    if (n->id.matches_prefix(reference) ||
        (n->description && n->description->hostname == reference)) {
      matches.push_back(n);
    }
  }
  // "self" counts only when nothing else matched, so a node whose hostname is really "self" stays
  // reachable. With an invalid self_id the word is treated like any unknown reference and ends in
  // not_found.
  if (matches.empty() && reference == "self" && core::is_valid_id(self_id)) {
    if (auto node = view.node(core::Id::checked(std::string(self_id)))) return *node;
  }
  if (matches.empty()) throw BackendError::not_found(fmt::format("no such node: {}", reference));
  // With nodes ab1... and ab2..., the reference "ab" collects two matches and is refused rather
  // than resolved to whichever came first.
  if (matches.size() > 1) {
    throw BackendError::invalid(
        fmt::format("node id {} is ambiguous: it matches {} nodes", reference, matches.size()));
  }
  return *matches.front();
}

// Returns the first obstacle found, worded to follow "this node cannot join a cluster: ", or
// nullopt when none of the checked kinds is present. Only one reason is given at a time, so
// clearing it can bring up the next one on a later attempt.
std::optional<std::string> dirty_reason(const cluster::ClusterStore& store,
                                        const core::Id& node_id) {
  const cluster::StoreView view = store.view();
  const auto& contents = view.contents();
  if (auto n = contents.objects<core::Service>().size()) {
    return fmt::format("it runs {} service(s)", n);
  }
  if (auto n = contents.objects<core::Task>().size()) return fmt::format("it holds {} task(s)", n);
  std::size_t others = 0;
  for (const auto& [id, node] : contents.objects<core::Node>()) {
    // The node's own entry is expected in a fresh cluster and must not block a join. With three
    // node objects including this one, others is 2 and the message says "3-node cluster"; with
    // only its own entry, others is 0 and the check passes.
    if (node->id != node_id) ++others;
  }
  if (others > 0) return fmt::format("it is a manager of a {}-node cluster", others + 1);
  if (auto n = contents.objects<core::Secret>().size()) {
    return fmt::format("it holds {} secret(s)", n);
  }
  // A join replaces this node's store: configs would be lost with it just as secrets would.
  if (auto n = contents.objects<core::Config>().size()) {
    return fmt::format("it holds {} config(s)", n);
  }
  return std::nullopt;
}

// Returns the warnings to hand back to the caller, which is at most one. An outcome other than
// ProbeHardened or NoProbe yields an empty list and logs nothing.
std::vector<std::string> harden_probe(std::string_view name, core::ServiceSpec& spec) {
  const core::ProbeHardening outcome = core::harden_published_probe(spec);
  if (const auto* hardened = std::get_if<core::ProbeHardened>(&outcome)) {
    const auto& applied = hardened->applied;
    // Logs only if at least one default was filled in. A spec that already set all three values
    // passes silently.
    if (applied.interval || applied.timeout || applied.retries) {
      VORN_INFO(kTarget)
          .field("name", name)
          .field("published", hardened->ports)
          .field("applied", applied.describe())
          .message(
              "tighter health probe defaults applied to a published service; an explicitly set "
              "value is never overridden");
    }
    return {};
  }
  if (const auto* missing = std::get_if<core::NoProbe>(&outcome)) {
    std::string warning = fmt::format(
        "service {} publishes {} and has no healthcheck: its tasks are published as soon as the "
        "jail starts, before the workload can answer, and stay published while a dead container "
        "keeps its share of the traffic (pf does not probe a redirect pool). Give it a "
        "healthcheck: an unhealthy task is stopped and replaced, which is what takes it out of "
        "the pool.",
        name, missing->ports);
    VORN_WARN(kTarget)
        .field("name", name)
        .field("published", missing->ports)
        .message("{}", warning);
    return {std::move(warning)};
  }
  return {};
}

// Overlays live raft membership on a node read from the store. Workers have no manager_status and
// stay untouched, as does a manager whose raft_id is not in the member list.
void membership_overlay(core::Node& node, const std::vector<cluster::RaftMember>& members) {
  if (!node.manager_status) return;
  // Without a leader this node hears from, what its store recorded of the others is stale.
  const bool led = std::ranges::any_of(members, [](const auto& m) { return m.leader; });
  for (const auto& member : members) {
    if (member.raft_id != node.manager_status->raft_id) continue;
    node.manager_status->leader = member.leader;
    node.manager_status->addr = member.addr;
    auto& reachability = node.manager_status->reachability;
    // A non-voter is shown as Unknown whatever was measured. For a voter, a known live value
    // replaces the stored one. If the live value is Unknown, the stored one survives only while
    // some member is marked leader: a stored Reachable stays Reachable with a leader and becomes
    // Unknown without one.
    if (!member.voter) {
      reachability = core::Reachability::Unknown;
    } else if (member.reachability != core::Reachability::Unknown) {
      reachability = member.reachability;
    } else if (!led) {
      reachability = core::Reachability::Unknown;
    }
    return;
  }
}

// Works on its own copy of the service and returns it, so a throw leaves the caller's object as it
// was. On a rollback the requested spec is ignored, since the target comes from previous_spec.
core::Service updated_service(core::Service current, bool rollback, core::ServiceSpec requested,
                              Timestamp now) {
  if (!rollback) {
    // The running spec has to move into previous_spec before the new one is assigned, or the
    // rollback target would be lost. Only one step of history is kept: going from A to B to C
    // leaves B as the previous spec.
    current.previous_spec = std::move(current.spec);
    current.spec = std::move(requested);
    current.update_status.reset();
  } else {
    if (!current.previous_spec) {
      throw BackendError::conflict(
          fmt::format("service {} has no previous spec to roll back to", current.id));
    }
    // Swapping instead of moving keeps the replaced spec as the new rollback target. With spec B
    // and previous A, a rollback runs A and remembers B, so a second rollback returns to B.
    std::swap(current.spec, *current.previous_spec);
    current.update_status = core::UpdateStatus{core::UpdateStateKind::RollbackStarted, now,
                                               std::nullopt, "manually requested rollback"};
  }
  current.meta.updated_at = now;
  return current;
}

}  // namespace swarm

namespace {

// Both labels complete messages of the form "cannot {}: ...", so they have to stay bare verb
// phrases, as in "cannot join the cluster: ...".
constexpr std::string_view kJoinLabel = "join the cluster";
constexpr std::string_view kLeaveLabel = "leave the cluster";

// Queues the request made with the reply sender and waits for the supervisor's answer, at most
// kSupervisorWait from the moment it is queued. A request that outlasts the wait stays queued.
template <class T>
asio::awaitable<T> round_trip(
    const ClusterSlot& slot, const std::shared_ptr<Clock>& clock, std::string_view what,
    std::function<ControlRequest(typename OneShot<tl::expected<T, std::string>>::Sender)> build) {
  // The sender travels inside the request and the receiver stays here. The build callback exists
  // because join and leave wrap the sender in different request types; it moves the sender in, so
  // it can be called only once.
  auto [reply, answer] = OneShot<tl::expected<T, std::string>>::channel();
  ControlRequest request = build(std::move(reply));
  auto queued = co_await slot.control(std::move(request));
  if (!queued) throw BackendError::internal(fmt::format("cannot {}: {}", what, queued.error()));
  // The deadline is armed after the request has been queued, so time spent waiting for room in the
  // control slot does not use up the supervisor's allowance.
  Deadline deadline(clock);
  deadline.arm_at(clock->now() + kSupervisorWait);
  // The select's readiness waits run on a strand of their own.
  auto executor = co_await asio::this_coro::executor;
  auto waiting =
      [&]() -> asio::awaitable<
                std::variant<std::optional<tl::expected<T, std::string>>, Clock::time_point>> {
    co_return co_await select(on_recv(answer), on_deadline(deadline));
  };
  auto outcome = co_await await_on(asio::make_strand(executor), waiting());
  // The variant follows the order of the select arguments: index 0 is the received answer and
  // index 1 the expired deadline.
  if (outcome.index() == 1) {
    throw BackendError::internal(
        fmt::format("cannot {}: the cluster supervisor did not finish "
                    "within {}s",
                    what, kSupervisorWait.count()));
  }
  // The answer has two layers. An empty optional means the channel closed without a reply; a
  // filled one holds either the supervisor's value or its error text, and the error is rethrown
  // with the label in front.
  auto& replied = std::get<0>(outcome);
  if (!replied) {
    throw BackendError::internal(
        fmt::format("cannot {}: the cluster supervisor stopped without answering", what));
  }
  if (!*replied) throw BackendError::internal(fmt::format("cannot {}: {}", what, replied->error()));
  // A leave has no value to return, and dereferencing for one would not compile, so the void case
  // just runs off the end. Otherwise the first star opens the optional and the second the
  // expected.
  if constexpr (!std::is_void_v<T>) {
    co_return std::move(**replied);
  }
}

}  // namespace

// Sends the join without checking what the node holds; swarm_join does that beforehand. The lambda
// may capture options by reference because it is a by-value parameter kept in this coroutine's
// frame until the reply arrives.
SwarmBackend::Op<core::Id> SwarmBackend::control_join(api::SwarmJoinOptions options) const {
  co_return co_await round_trip<core::Id>(
      *access_.slot(), access_.clock(), kJoinLabel,
      [&](OneShot<tl::expected<core::Id, std::string>>::Sender reply) -> ControlRequest {
        // Availability is fixed at Active here and not read from the options.
        return JoinRequest{options.remote_addrs, options.join_token,         options.advertise_addr,
                           options.listen_addr,  core::Availability::Active, std::move(reply)};
      });
}

SwarmBackend::Op<void> SwarmBackend::control_leave(bool force) const {
  co_await round_trip<void>(
      *access_.slot(), access_.clock(), kLeaveLabel,
      [&](OneShot<tl::expected<void, std::string>>::Sender reply) -> ControlRequest {
        return LeaveRequest{force, std::move(reply)};
      });
}

// Creates no cluster: on a manager it accepts the request as already fulfilled and returns the
// existing node id. Options that would need a rebuild or a new address are refused first, so
// autolock is not switched on by a request that then fails on them.
SwarmBackend::Op<std::string> SwarmBackend::swarm_init(api::SwarmInitOptions options) const {
  const auto cluster_now = access_.cluster();
  if (!cluster_now->manager) {
    throw BackendError::not_a_swarm_manager(
        "This node is already part of a swarm. Use \"docker swarm leave\" to leave this swarm "
        "and try again.");
  }
  if (options.force_new_cluster) {
    throw BackendError::not_implemented(
        "ForceNewCluster is not implemented: this node cannot rebuild a cluster from its own raft "
        "state by discarding the other members. A manager that still has its raft directory "
        "needs no forcing -- restart vornd and it resumes. A manager that lost it is recovered by "
        "restoring that directory from a backup (the 'dek' key file included) or, on a cluster "
        "with other managers, by discarding this node's identity and re-joining it.");
  }
  if (options.listen_addr || options.advertise_addr) {
    throw BackendError::invalid(
        fmt::format("this node is already initialized and advertises {}; set advertise_addr / "
                    "listen_addr in vornd.toml and restart vornd to change them",
                    cluster_now->advertise_addr));
  }
  // Acts only when autolock is requested. Leaving the option off does not disable an autolock that
  // is already on, and asking for it again keeps the existing key.
  if (options.autolock) co_await swarm_set_autolock(true);
  VORN_INFO(swarm::kTarget)
      .field("node_id", cluster_now->node_id)
      .message("swarm init: this node is already a cluster");
  co_return cluster_now->node_id;
}

SwarmBackend::Op<void> SwarmBackend::swarm_join(api::SwarmJoinOptions options) const {
  if (options.remote_addrs.empty()) {
    throw BackendError::invalid(
        "RemoteAddrs is empty: pass at least one manager address (host:2377)");
  }
  // find_first_not_of returns npos both for an empty token and for one made only of whitespace, so
  // "" and " \n" are refused alike before any cluster state is looked at.
  const auto blank = options.join_token.find_first_not_of(" \t\n\r\f\v") == std::string::npos;
  if (blank) {
    throw BackendError::invalid(
        "JoinToken is empty: a join needs the cluster's worker or manager token");
  }
  const auto cluster_now = access_.cluster();
  std::optional<std::string> reason;
  // A manager is judged by its replicated store. A worker has no store to inspect, so the tasks
  // running locally decide instead.
  if (cluster_now->manager) {
    reason =
        swarm::dirty_reason(cluster_now->manager->store, core::Id::checked(cluster_now->node_id));
  } else {
    const auto tasks = co_await access_.local_tasks();
    if (!tasks.empty()) {
      reason = fmt::format("it runs {} task(s) of its current cluster", tasks.size());
    }
  }
  if (reason) {
    throw BackendError::conflict(
        fmt::format("this node cannot join a cluster: {}. Remove them first, or reinstall the "
                    "node; joining discards this node's cluster state.",
                    *reason));
  }
  co_await control_join(std::move(options));
}

// Workers go straight to the supervisor. A manager without force is refused in both cases, with
// different advice: demote it first if there are other members, or accept the loss of the cluster
// if it is the last one.
SwarmBackend::Op<void> SwarmBackend::swarm_leave(bool force) const {
  const auto cluster_now = access_.cluster();
  if (cluster_now->manager) {
    const auto members = cluster_now->manager->store.raft_members();
    if (members.size() >= 2) {
      if (!force) {
        throw BackendError::conflict(fmt::format(
            "this node is one of {} managers: removing it would need a quorum-safe membership "
            "change. Demote it from another manager first (`vorn node update --role worker`), or "
            "pass force to leave anyway.",
            members.size()));
      }
      // Leaving consensus comes first, while this node can still take part in the membership
      // change. A MembershipError is only logged, because force means leaving even if the others
      // cannot agree; any other exception still stops the leave.
      try {
        co_await cluster_now->manager->access->leave_consensus();
      } catch (const cluster::MembershipError& e) {
        VORN_WARN(swarm::kTarget)
            .field("error", e.message())
            .message("leaving consensus before a forced leave failed");
      }
    } else if (!force) {
      // Leaving re-initialises the node as a fresh cluster: on the last manager that discards
      // every object the cluster holds.
      throw BackendError::conflict(
          "this node is the last manager: leaving discards the cluster's services, secrets, "
          "configs and containers; pass --force to leave anyway");
    }
  }
  co_await control_leave(force);
}

SwarmBackend::Op<api::SwarmDetail> SwarmBackend::swarm_inspect() const {
  const ManagerCore manager_now = access_.manager();
  co_return swarm::swarm_detail(swarm::cluster_object(manager_now.store));
}

// The view must be non-null whenever cluster_now.manager is set, because it is dereferenced
// without a check. It may be null for a worker, whose branch never touches it.
api::SwarmStatus SwarmBackend::swarm_status_of(const ClusterCore& cluster_now,
                                               const cluster::StoreView* view) const {
  api::SwarmStatus status;
  status.node_id = cluster_now.node_id;
  status.node_addr = cluster_now.advertise_addr;
  status.local_node_state = api::LocalNodeState::Active;
  if (cluster_now.manager) {
    const cluster::RaftStatus metrics = cluster_now.manager->store.metrics();
    const auto nodes = view->nodes();
    status.nodes = nodes.size();
    for (const auto& node : nodes) {
      // Managers are counted from node objects that carry a manager_status, this node included.
      // Five nodes of which three have one give nodes 5 and managers 3.
      if (node->manager_status) {
        status.remote_managers.emplace_back(node->id.str(), node->manager_status->addr);
      }
    }
    status.managers = status.remote_managers.size();
    // Losing the leader does not fail the status call: the error text is set and the remaining
    // fields are still filled from the local store.
    if (!metrics.current_leader) status.error = "this cluster has no raft leader";
    status.control_available = cluster_now.control_available;
    if (auto cluster = view->cluster()) status.cluster = swarm::swarm_detail(*cluster);
  } else {
    // A worker knows its managers from its dispatcher session.
    if (cluster_now.agent_state) {
      for (const auto& manager : cluster_now.agent_state->borrow().managers) {
        status.remote_managers.emplace_back(manager.node_id.str(), manager.addr);
      }
    }
  }
  return status;
}

SwarmBackend::Op<api::SwarmStatus> SwarmBackend::swarm_status() const {
  const auto cluster_now = access_.cluster();
  if (!cluster_now->manager) co_return swarm_status_of(*cluster_now, nullptr);
  // The view is a local that outlives the plain, non-suspending call below, so passing its address
  // is enough.
  const cluster::StoreView view = cluster_now->manager->store.view();
  co_return swarm_status_of(*cluster_now, &view);
}

// ---- cluster settings ----

SwarmBackend::Op<void> SwarmBackend::change_cluster(core::Cluster updated,
                                                    std::string_view what) const {
  // The update carries the whole Cluster object, not a difference. Callers therefore start from a
  // full copy and change only the fields they mean to, or they would overwrite the rest.
  auto actions = actions_of(core::StoreAction::update(core::StoreObject{std::move(updated)}));
  co_await access_.propose_via_leader(std::move(actions), what);
}

SwarmBackend::Op<api::SwarmDetail> SwarmBackend::swarm_set_autolock(bool enabled) const {
  ManagerCore manager_now = access_.manager();
  core::Cluster cluster = swarm::cluster_object(manager_now.store);
  // Returning early when nothing changes avoids a needless proposal, and it keeps a repeated
  // enable from replacing an unlock key that operators have already stored.
  if (cluster.spec.autolock == enabled) co_return swarm::swarm_detail(cluster);
  cluster.spec.autolock = enabled;
  if (enabled) {
    // The flag and the key change in the same proposal: enabling creates a key and disabling
    // removes it. swarm_unlock_key relies on this pairing and treats autolock without a key as an
    // internal error.
    cluster.spec.unlock_key = cluster::generate_unlock_key();
  } else {
    cluster.spec.unlock_key.reset();
  }
  cluster.meta.updated_at = access_.wall_timestamp();
  co_await change_cluster(std::move(cluster), "toggle manager autolock");
  VORN_INFO(swarm::kTarget).field("enabled", enabled).message("manager autolock toggled");
  // The edited copy was moved into the proposal and cannot be reused. The manager is fetched again
  // because the await may have suspended for a while, and the reply then shows what the store
  // holds now.
  manager_now = access_.manager();
  co_return swarm::swarm_detail(swarm::cluster_object(manager_now.store));
}

SwarmBackend::Op<api::SwarmDetail> SwarmBackend::swarm_rotate_token(bool manager_token) const {
  ManagerCore manager_now = access_.manager();
  core::Cluster cluster = swarm::cluster_object(manager_now.store);
  // The stored tokens have to parse before one can be rotated. If they do not, the call ends here
  // and the stored pair stays as it was.
  auto tokens = ca::JoinTokens::from_stored(cluster.join_tokens);
  if (!tokens) {
    throw BackendError::internal(
        fmt::format("this cluster's join tokens are unusable: {}", tokens.error().message()));
  }
  cluster.join_tokens = tokens->rotate(manager_token).to_stored();
  cluster.meta.updated_at = access_.wall_timestamp();
  co_await change_cluster(std::move(cluster), "rotate the join token");
  // The log names the role whose token changed and leaves the token itself out.
  VORN_INFO(swarm::kTarget)
      .field("role", manager_token ? "vorn-manager" : "vorn-worker")
      .message("join token rotated");
  manager_now = access_.manager();
  co_return swarm::swarm_detail(swarm::cluster_object(manager_now.store));
}

SwarmBackend::Op<std::string> SwarmBackend::swarm_unlock_key() const {
  const ManagerCore manager_now = access_.manager();
  const core::Cluster cluster = swarm::cluster_object(manager_now.store);
  // Autolock being off is an ordinary state and gets its own message. A missing key while autolock
  // is on breaks the pairing kept by swarm_set_autolock, so that case is reported as internal.
  if (!cluster.spec.autolock) {
    throw BackendError::not_a_swarm_manager(
        "this swarm does not have manager autolock enabled; there is no unlock key");
  }
  if (!cluster.spec.unlock_key) {
    throw BackendError::internal("autolock is on but the store holds no unlock key");
  }
  co_return *cluster.spec.unlock_key;
}

SwarmBackend::Op<api::SwarmDetail> SwarmBackend::swarm_rotate_unlock_key() const {
  ManagerCore manager_now = access_.manager();
  core::Cluster cluster = swarm::cluster_object(manager_now.store);
  // Without this check a key would be stored while autolock is off, which breaks the rule that the
  // two exist together.
  if (!cluster.spec.autolock) {
    throw BackendError::invalid("cannot rotate the unlock key: manager autolock is not enabled");
  }
  cluster.spec.unlock_key = cluster::generate_unlock_key();
  cluster.meta.updated_at = access_.wall_timestamp();
  co_await change_cluster(std::move(cluster), "rotate the manager unlock key");
  VORN_INFO(swarm::kTarget).message("manager unlock key rotated");
  manager_now = access_.manager();
  co_return swarm::swarm_detail(swarm::cluster_object(manager_now.store));
}

// Only starts the rotation: the call returns once the new Cluster object has been proposed, and
// the returned detail shows through root_rotation_in_progress whether a rotation is still pending.
SwarmBackend::Op<api::SwarmDetail> SwarmBackend::swarm_rotate_ca(std::uint64_t force_rotate) const {
  ManagerCore manager_now = access_.manager();
  const core::Cluster cluster = swarm::cluster_object(manager_now.store);
  // The optional carries the result out of the try block, so only errors from start_rotation are
  // translated there and the proposal's own failures pass through unchanged.
  std::optional<core::Cluster> rotated;
  try {
    rotated.emplace(ca::start_rotation(cluster, force_rotate, access_.clock()));
  } catch (const ca::RotationError& e) {
    // A rotation already under way is a conflict the caller can wait out. Other rotation errors
    // are reported as internal.
    if (e.kind() == ca::RotationError::Kind::AlreadyInProgress) {
      throw BackendError::conflict(e.message());
    }
    throw BackendError::internal(e.message());
  }
  co_await change_cluster(std::move(*rotated), "rotate the root CA");
  VORN_INFO(swarm::kTarget).field("force_rotate", force_rotate).message("root CA rotation started");
  manager_now = access_.manager();
  co_return swarm::swarm_detail(swarm::cluster_object(manager_now.store));
}

}  // namespace vorn::backend
