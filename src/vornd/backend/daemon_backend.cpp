/*
 * Answers engine API calls from the node's local task db and from the cluster state held in the
 * slot. Reads of local tasks go through local_tasks(); writes go through propose_via_leader(),
 * which fetches the manager core, hands the proposal to the configured proposer and turns a
 * failure into a BackendError. cluster(), manager() and store() look the slot up on each call, so
 * a change of role shows at the next call. NameClaims reserves names in memory, and the container,
 * image, volume and exec operations at the end are passed to a placeholder.
 */
#include "vornd/backend/daemon_backend.hpp"

#include <fmt/format.h>

#include <cassert>

#include "vornd/backend/names.hpp"

// g++ 12 misreads Asio's coroutine frame allocator (its own operator new and sized delete) as a
// mismatched pair in optimised builds; the pair is Asio's and matches.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace vorn::daemon::backend {

namespace asio = boost::asio;
using api::Backend;

// A proposer that sends the proposal through the manager's leader handle with a
// default-constructed forwarded identity. The backend calls whatever proposer its options carry,
// so another callable with this signature can take its place.
Proposer leader_proposer() {
  return [](const ManagerCore& manager, core::Proposal proposal) {
    return manager.leader.propose(std::move(proposal), proto::v1::ForwardedIdentity{});
  };
}

// The rejection is examined before the kind: when the store refused the proposal, that reason
// tells the client more than how the forwarding ended. A missing object becomes not-found, other
// rejections become conflicts, and errors without a rejection become internal ones. `what` has to
// read well after "cannot", so "update the service" gives "cannot update the service: ...".
BackendError forward_error(std::string_view what, const cluster::ClusterStore& store,
                           const cluster::ForwardError& error) {
  using Kind = cluster::ForwardError::Kind;
  if (const cluster::ProposalRejection* rejection = error.rejection()) {
    if (const auto* missing =
            std::get_if<cluster::ProposalRejection::NotFound>(&rejection->value)) {
      return BackendError::not_found(fmt::format("cannot {}: no such {} {}", what,
                                                 core::to_string(missing->kind), missing->id));
    }
    // A sequence conflict gets its own wording because the object was changed by someone else; the
    // caller can read it again and retry.
    if (std::holds_alternative<cluster::ProposalRejection::SequenceConflict>(rejection->value)) {
      return BackendError::conflict(
          fmt::format("cannot {}: the object changed underneath ({})", what, error.message()));
    }
    return BackendError::conflict(fmt::format("cannot {}: {}", what, rejection->to_string()));
  }
  if (error.kind() == Kind::NoLeader) {
    return BackendError::internal(fmt::format(
        "cannot {}: this cluster has no raft leader right now; writes are refused until one is "
        "elected",
        what));
  }
  // The leader address is looked up now, after the failure, and reads "unknown" when the store has
  // none.
  return BackendError::internal(fmt::format("cannot {}: forwarding to the leader at {} failed ({})",
                                            what, store.leader_addr().value_or("unknown"),
                                            error.message()));
}

// Maps by kind alone. For NotLeader without a known address the text ends in "retry against the
// current leader".
BackendError membership_error(std::string_view what, const cluster::MembershipError& error) {
  using Kind = cluster::MembershipError::Kind;
  switch (error.kind()) {
    case Kind::NotLeader:
      return BackendError::internal(
          fmt::format("cannot {}: this manager is not the raft leader; retry against {}", what,
                      error.leader_addr().value_or("the current leader")));
    case Kind::NotFound:
      return BackendError::not_found(fmt::format("cannot {}: {}", what, error.message()));
    // Kinds without a case of their own, including ones added later, are reported as conflicts.
    default:
      return BackendError::conflict(fmt::format("cannot {}: {}", what, error.message()));
  }
}

// Gives the name back when the claim ends, on exceptions too. The claim holds a plain pointer, so
// the NameClaims must outlive it.
NameClaims::Claim::~Claim() {
  if (owner_ != nullptr) owner_->release(kind_, name_);
}

// Reserves a name until the returned claim is destroyed. Names are kept per kind: a second claim
// of "web" under the same kind gives nullopt, while "web" under another kind succeeds. It does not
// wait for the holder to finish.
std::optional<NameClaims::Claim> NameClaims::try_claim(NameKind kind, std::string name) const {
  const std::lock_guard lock(mutex_);
  if (!held_[static_cast<std::size_t>(kind)].insert(name).second) return std::nullopt;
  // The temporary Claim is moved into the optional while the lock is still held. A moved-from
  // Claim must therefore have a null owner_, or its destructor would call release(), which takes
  // mutex_ again and would drop the name just reserved.
  return Claim(this, kind, std::move(name));
}

void NameClaims::release(NameKind kind, const std::string& name) const {
  const std::lock_guard lock(mutex_);
  held_[static_cast<std::size_t>(kind)].erase(name);
}

api::Time to_api_time(Timestamp t) {
  // Both parts are added as durations: seconds 5 with nanos 250000000 gives 5.25 s after the
  // epoch.
  return api::Time(std::chrono::seconds(t.seconds) + std::chrono::nanoseconds(t.nanos));
}

// node.task_db must not be null, as it is dereferenced here. A slot and a proposer are required
// too; the slot itself may still be empty, which cluster() reports on each call.
DaemonBackend::DaemonBackend(std::shared_ptr<ClusterSlot> slot, const NodeRuntime& node,
                             BackendOptions options)
    : slot_(std::move(slot)),
      task_db_(*node.task_db),
      state_dir_(node.state_dir),
      ipam_dir_(node.net_dir),
      network_name_(node.network_name),
      datasets_(node.datasets),
      network_pool_(node.network_pool),
      proposer_(std::move(options.proposer)),
      clock_(std::move(options.clock)) {
  assert(slot_ != nullptr);
  assert(proposer_);
}

// Returns shared ownership, so the core stays alive for the caller even if the slot moves on to
// another one.
std::shared_ptr<const ClusterCore> DaemonBackend::cluster() const {
  auto core = slot_->current();
  if (!core) throw BackendError::internal(std::string(kNoRuntime));
  return core;
}

ManagerCore DaemonBackend::manager() const {
  auto core = cluster();
  if (!core->manager) throw BackendError::not_a_swarm_manager();
  // Copied out, because the shared pointer to the core is released when this function returns.
  return *core->manager;
}

cluster::ClusterStore DaemonBackend::store() const { return manager().store; }

// Reads the whole local task db and answers in id order. A DbError becomes an internal
// BackendError so that callers see one error type.
Backend::Op<std::vector<core::Task>> DaemonBackend::local_tasks() const {
  std::vector<agent::TaskRecord> records;
  try {
    records = co_await task_db_.list();
  } catch (const agent::DbError& e) {
    throw BackendError::internal(
        fmt::format("cannot read this node's local task db: {}", e.message()));
  }
  std::vector<core::Task> tasks;
  tasks.reserve(records.size());
  for (auto& record : records) {
    // The record keeps the status apart from the task, so the task's own status is overwritten
    // with the recorded one before it is handed out.
    record.task.status = std::move(record.status);
    tasks.push_back(std::move(record.task));
  }
  // The database lists by id already; the order is part of this answer, so it is kept here.
  std::sort(tasks.begin(), tasks.end(),
            [](const core::Task& a, const core::Task& b) { return a.id.str() < b.id.str(); });
  co_return tasks;
}

Backend::Op<core::Task> DaemonBackend::local_task(std::string_view reference) const {
  // Copied before the wait, so the lookup afterwards does not depend on the caller's buffer.
  const std::string wanted(reference);
  const std::vector<core::Task> tasks = co_await local_tasks();
  co_return names::resolve_local(tasks, wanted);
}

Backend::Op<cluster::ForwardResult> DaemonBackend::propose(const ManagerCore& manager,
                                                           core::Proposal proposal) const {
  co_return co_await proposer_(manager, std::move(proposal));
}

// Throws when this node is not a manager or when the proposal fails; otherwise returns the number
// the proposer answered with.
Backend::Op<std::uint64_t> DaemonBackend::propose_via_leader(std::vector<core::StoreAction> actions,
                                                             std::string_view what) const {
  const std::string phrase(what);
  // Kept in this coroutine for its whole run: propose() takes it by reference across the wait, and
  // the error text reads the leader address from the same store.
  const ManagerCore core = manager();
  core::Proposal proposal{std::move(actions)};
  auto outcome = co_await propose(core, std::move(proposal));
  if (!outcome) throw forward_error(phrase, core.store, outcome.error());
  co_return *outcome;
}

// ---- operations not built into this backend yet: the placeholder's answers ----

Backend::Op<api::CreatedWithWarnings> DaemonBackend::create_container(
    api::CreateContainerOptions options) const {
  co_return co_await unwired_.create_container(std::move(options));
}
Backend::Op<api::StateChange> DaemonBackend::start_container(std::string_view container) const {
  // The view is passed on without a copy, so the caller's text must stay valid while the operation
  // runs.
  co_return co_await unwired_.start_container(container);
}
Backend::Op<api::StateChange> DaemonBackend::stop_container(
    std::string_view container, std::optional<std::chrono::nanoseconds> timeout) const {
  co_return co_await unwired_.stop_container(container, timeout);
}
Backend::Op<void> DaemonBackend::kill_container(std::string_view container,
                                                std::string_view signal) const {
  co_await unwired_.kill_container(container, signal);
}
Backend::Op<void> DaemonBackend::remove_container(std::string_view container, bool force,
                                                  bool remove_volumes) const {
  co_await unwired_.remove_container(container, force, remove_volumes);
}
Backend::Op<std::vector<api::ContainerSummary>> DaemonBackend::list_containers(bool all) const {
  co_return co_await unwired_.list_containers(all);
}
Backend::Op<api::ContainerInspect> DaemonBackend::inspect_container(
    std::string_view container) const {
  co_return co_await unwired_.inspect_container(container);
}
Backend::Op<api::WaitResult> DaemonBackend::wait_container(std::string_view container,
                                                           api::WaitCondition condition) const {
  co_return co_await unwired_.wait_container(container, condition);
}
Backend::Op<AsyncStream<api::LogFrame>> DaemonBackend::container_logs(
    std::string_view container, api::LogOptions options) const {
  co_return co_await unwired_.container_logs(container, std::move(options));
}
Backend::Op<AsyncStream<api::PullProgressLine>> DaemonBackend::pull_image(
    std::string_view image, std::optional<api::RegistryAuth> auth,
    std::optional<core::Platform> platform) const {
  co_return co_await unwired_.pull_image(image, std::move(auth), std::move(platform));
}
Backend::Op<std::vector<api::ImageSummary>> DaemonBackend::list_images() const {
  co_return co_await unwired_.list_images();
}
Backend::Op<void> DaemonBackend::tag_image(std::string_view source, std::string_view target) const {
  co_await unwired_.tag_image(source, target);
}
Backend::Op<api::PrunedVolumes> DaemonBackend::prune_containers() const {
  co_return co_await unwired_.prune_containers();
}
Backend::Op<api::PrunedImages> DaemonBackend::prune_images(bool all) const {
  co_return co_await unwired_.prune_images(all);
}
Backend::Op<api::PrunedNetworks> DaemonBackend::prune_networks() const {
  co_return co_await unwired_.prune_networks();
}
Backend::Op<api::PrunedVolumes> DaemonBackend::prune_volumes() const {
  co_return co_await unwired_.prune_volumes();
}
Backend::Op<api::ExecId> DaemonBackend::create_exec(std::string_view container,
                                                    api::ExecConfig config) const {
  co_return co_await unwired_.create_exec(container, std::move(config));
}
Backend::Op<api::ExecStream> DaemonBackend::start_exec(std::string_view exec) const {
  co_return co_await unwired_.start_exec(exec);
}
Backend::Op<api::ExecInspect> DaemonBackend::inspect_exec(std::string_view exec) const {
  co_return co_await unwired_.inspect_exec(exec);
}
Backend::Op<api::VolumeInfo> DaemonBackend::create_volume(api::CreateVolumeOptions options) const {
  co_return co_await unwired_.create_volume(std::move(options));
}
Backend::Op<std::vector<api::VolumeInfo>> DaemonBackend::list_volumes() const {
  co_return co_await unwired_.list_volumes();
}
Backend::Op<void> DaemonBackend::remove_volume(std::string_view volume, bool force) const {
  co_await unwired_.remove_volume(volume, force);
}
Backend::Op<AsyncStream<api::EventMessage>> DaemonBackend::events(
    std::optional<api::Time> since) const {
  co_return co_await unwired_.events(since);
}
Backend::Op<api::Counts> DaemonBackend::system_counts() const {
  co_return co_await unwired_.system_counts();
}

}  // namespace vorn::daemon::backend
