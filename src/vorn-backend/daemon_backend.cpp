#include "vorn-backend/daemon_backend.hpp"

#include <fmt/format.h>

#include "vorn-backend/images.hpp"
#include "vorn-backend/names.hpp"
#include "vorn-base/assert.hpp"
#include "vorn-base/async/runtime.hpp"

namespace vorn::backend {

namespace asio = boost::asio;
using api::Backend;

BackendError forward_error(std::string_view what, const cluster::ClusterStore& store,
                           const cluster::ForwardError& error) {
  using Kind = cluster::ForwardError::Kind;
  if (const cluster::ProposalRejection* rejection = error.rejection()) {
    if (const auto* missing =
            std::get_if<cluster::ProposalRejection::NotFound>(&rejection->value)) {
      return BackendError::not_found(fmt::format("cannot {}: no such {} {}", what,
                                                 core::to_string(missing->kind), missing->id));
    }
    if (std::holds_alternative<cluster::ProposalRejection::SequenceConflict>(rejection->value)) {
      return BackendError::conflict(
          fmt::format("cannot {}: the object changed underneath ({})", what, error.message()));
    }
    return BackendError::conflict(fmt::format("cannot {}: {}", what, rejection->to_string()));
  }
  if (error.kind() == Kind::Storage || error.kind() == Kind::Lagging) {
    return BackendError::unavailable(fmt::format("cannot {}: {}", what, error.message()));
  }
  if (error.kind() == Kind::NoLeader) {
    // A refusal for want of a leader is worth retrying later: 503, as for a full disk.
    if (error.outcome_unknown()) {
      return BackendError::unavailable(fmt::format("cannot {}: {}", what, error.message()));
    }
    return BackendError::unavailable(fmt::format(
        "cannot {}: this cluster has no raft leader right now; writes are refused until one is "
        "elected",
        what));
  }
  if (error.outcome_unknown()) {
    return BackendError::internal(
        fmt::format("cannot {}: the outcome is unknown, the change may have been made ({}). "
                    "Re-read before retrying",
                    what, error.message()));
  }
  return BackendError::internal(fmt::format("cannot {}: forwarding to the leader at {} failed ({})",
                                            what, store.leader_addr().value_or("unknown"),
                                            error.message()));
}

BackendError membership_error(std::string_view what, const cluster::MembershipError& error) {
  using Kind = cluster::MembershipError::Kind;
  switch (error.kind()) {
    case Kind::NotLeader:
      // Refused for want of a leader here: worth retrying later.
      return BackendError::unavailable(
          fmt::format("cannot {}: this manager is not the raft leader; retry against {}", what,
                      error.leader_addr().value_or("the current leader")));
    case Kind::NotFound:
      return BackendError::not_found(fmt::format("cannot {}: {}", what, error.message()));
    default:
      return BackendError::conflict(fmt::format("cannot {}: {}", what, error.message()));
  }
}

api::Time to_api_time(Timestamp t) {
  return api::Time(std::chrono::seconds(t.seconds) + std::chrono::nanoseconds(t.nanos));
}

DaemonBackend::DaemonBackend(std::shared_ptr<ClusterSlot> slot,
                             std::shared_ptr<const node::NodeRuntime> node, BackendOptions options)
    : slot_(std::move(slot)),
      node_(std::move(node)),
      task_db_(node_->task_db),
      clock_(std::move(options.clock)),
      // Subscribers make their own receivers; the first one goes at once.
      events_(Broadcast<api::EventMessage>::channel(kEventCapacity).first),
      wait_seams_(std::move(options.wait_seams)) {
  VORN_ASSERT(slot_ != nullptr, "the engine backend is built without a cluster slot");
  VORN_ASSERT(node_ != nullptr, "the engine backend is built without a node runtime");
}

std::shared_ptr<const ClusterCore> DaemonBackend::cluster() const {
  auto cluster_now = slot_->current();
  if (!cluster_now) throw BackendError::internal(std::string(kNoRuntime));
  return cluster_now;
}

ManagerCore DaemonBackend::manager() const {
  auto cluster_now = cluster();
  if (!cluster_now->manager) throw BackendError::not_a_swarm_manager();
  return *cluster_now->manager;
}

cluster::ClusterStore DaemonBackend::store() const { return manager().store; }

Backend::Op<std::vector<core::Task>> DaemonBackend::local_tasks() const {
  std::vector<node::TaskRecord> records;
  try {
    records = co_await task_db_->records();
  } catch (const node::TaskRecordsError& e) {
    throw BackendError::internal(
        fmt::format("cannot read this node's local task db: {}", e.message()));
  }
  std::vector<core::Task> tasks;
  tasks.reserve(records.size());
  for (auto& record : records) {
    record.task.status = std::move(record.status);
    tasks.push_back(std::move(record.task));
  }
  // The database lists by id already; the order is part of this answer, so it is kept here.
  std::sort(tasks.begin(), tasks.end(),
            [](const core::Task& a, const core::Task& b) { return a.id.str() < b.id.str(); });
  co_return tasks;
}

Backend::Op<core::Task> DaemonBackend::local_task(std::string_view reference) const {
  const std::string wanted(reference);
  const std::vector<core::Task> tasks = co_await local_tasks();
  co_return names::resolve_local(tasks, wanted);
}

// Not a coroutine of its own: it hands over the access's, so a write costs no frame here.
Backend::Op<cluster::ForwardResult> DaemonBackend::propose(const ManagerCore& manager,
                                                           core::Proposal proposal) const {
  return manager.access->propose(std::move(proposal), cluster::CallerIdentity{});
}

Backend::Op<std::uint64_t> DaemonBackend::propose_via_leader(std::vector<core::StoreAction> actions,
                                                             std::string_view what) const {
  const std::string phrase(what);
  const ManagerCore manager_now = manager();
  core::Proposal proposal{std::move(actions)};
  auto outcome = co_await propose(manager_now, std::move(proposal));
  if (!outcome) throw forward_error(phrase, manager_now.store, outcome.error());
  co_return *outcome;
}

Backend::Op<tl::expected<std::uint64_t, cluster::ProposalRejection::ClaimHeld>>
DaemonBackend::propose_claiming(std::vector<core::StoreAction> actions,
                                std::vector<core::StoreClaim> claims, std::string_view what) const {
  const std::string phrase(what);
  const ManagerCore manager_now = manager();
  core::Proposal proposal{std::move(actions), std::move(claims)};
  auto outcome = co_await propose(manager_now, std::move(proposal));
  if (outcome) co_return *outcome;
  if (const cluster::ProposalRejection* rejection = outcome.error().rejection()) {
    if (const auto* held = std::get_if<cluster::ProposalRejection::ClaimHeld>(&rejection->value)) {
      co_return tl::unexpected(*held);
    }
  }
  throw forward_error(phrase, manager_now.store, outcome.error());
}

Backend::Op<std::shared_ptr<const std::vector<image::PulledImage>>> DaemonBackend::stored_images()
    const {
  std::shared_ptr<const std::vector<image::PulledImage>> stored;
  try {
    stored = co_await node_->images->listing();
  } catch (const std::exception& e) {
    VORN_WARN(kTarget)
        .field("error", logging::display(e.what()))
        .message("cannot read the stored images for the container records");
  }
  if (!stored) stored = std::make_shared<const std::vector<image::PulledImage>>();
  co_return stored;
}

containers::ImageFactsMap DaemonBackend::image_facts(
    const std::vector<image::PulledImage>& stored) {
  containers::ImageFactsMap out;
  for (const auto& image : stored) {
    out.emplace(image.reference,
                containers::ImageFacts{image.manifest_digest.text(), image.platform, image.config});
  }
  return out;
}

Backend::Op<std::string> DaemonBackend::image_id_of(const std::string& image) const {
  const std::string canonical = images::canonical_text(image).value_or(image);
  try {
    for (const auto& pulled : co_await node_->images->list()) {
      if (pulled.reference == canonical || pulled.reference == image) {
        co_return pulled.manifest_digest.text();
      }
    }
  } catch (const std::exception& e) {
    VORN_WARN(kTarget)
        .field("error", logging::display(e.what()))
        .message("cannot read the image records for a container's image id");
  }
  co_return std::string();
}

Backend::Op<std::optional<image::ImageConfig>> DaemonBackend::image_config_of(
    const std::string& image) const {
  std::optional<image::PulledImage> stored;
  try {
    // The reference is resolved as the node resolves it for the task's process.
    image::ImageReference reference = image::ImageReference::parse(image);
    stored = co_await node_->images->resolve(std::move(reference));
  } catch (const std::exception& e) {
    VORN_WARN(kTarget)
        .field("image", image)
        .field("error", logging::display(e.what()))
        .message("cannot read the image record for a container's run defaults");
  }
  std::optional<image::ImageConfig> config;
  if (stored) config = std::move(stored->config);
  co_return config;
}

Backend::Op<std::shared_ptr<const LocalIpam>> DaemonBackend::ipam() const {
  // A plan the address manager holds in memory needs no trip to the blocking pool.
  if (auto held = node_->addresses->held(node_->net_dir, node_->network_pool)) co_return held;
  std::optional<std::string> open_error;
  std::shared_ptr<const LocalIpam> opened;
  try {
    opened = co_await run_blocking([this, &open_error]() -> std::shared_ptr<const LocalIpam> {
      try {
        return node_->addresses->open(node_->net_dir, node_->network_pool);
      } catch (const std::exception& e) {
        open_error = e.what();
        return nullptr;
      }
    });
  } catch (const std::exception& e) {
    VORN_WARN(kTarget).field("error", logging::display(e.what())).message("IPAM read task failed");
    co_return nullptr;
  }
  if (open_error) {
    VORN_WARN(kTarget)
        .field("error", logging::display(*open_error))
        .message("cannot read the node IPAM state");
  }
  co_return opened;
}

}  // namespace vorn::backend
