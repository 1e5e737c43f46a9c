#include "vornd-lifecycle/supervisor.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "vorn-base/log/log.hpp"
#include "vorn-ca/tls.hpp"
#include "vornd-identity/bootstrap_ca.hpp"
#include "vornd-identity/identity_store.hpp"
#include "vornd-identity/join_remote.hpp"
#include "vornd-identity/log_target.hpp"
#include "vornd-lifecycle/apply_role.hpp"
#include "vornd-lifecycle/worker_runtime.hpp"

namespace vorn::daemon {

namespace asio = boost::asio;

namespace {

std::string availability_word(core::Availability availability) {
  switch (availability) {
    case core::Availability::Active:
      return "active";
    case core::Availability::Pause:
      return "pause";
    case core::Availability::Drain:
      return "drain";
  }
  return "active";
}

// Obtains an identity from the remote cluster and starts the runtime it calls for.
asio::awaitable<ClusterRuntime> join(const Bringup& bringup, const JoinRequest& request) {
  const auto& state_dir = bringup.config->state_dir;
  if (request.managers.empty()) {
    throw Error("no manager address to join: pass at least one `host:port`");
  }
  std::optional<Joined> joined;
  std::string remote;
  std::exception_ptr last;
  for (const auto& manager : request.managers) {
    try {
      joined =
          co_await join_remote(ca_endpoint_of(manager), request.join_token, request.availability);
      remote = manager;
      break;
    } catch (const std::exception& e) {
      last = std::current_exception();
      VORN_WARN(kClusterTarget)
          .field("manager", manager)
          .field("error", std::string(e.what()))
          .message("join attempt failed; trying the next manager");
    }
  }
  if (!joined) {
    if (last) std::rethrow_exception(last);
    throw Error("no manager address could be reached");
  }
  // The old membership goes before the new identity is written, and the new identity is never
  // missing once the old one is gone: a stop at any point leaves either the old identity with no
  // consensus state (the boot refuses it) or the new identity with the managers to join through,
  // never a node without identity that would found a cluster of its own.
  // The old state is only set aside: a join that fails puts it back (handle_join), and so does
  // the next start after a stop in the middle of the join (start).
  set_aside_cluster_state(state_dir);
  identity::save(state_dir, joined->identity);
  VORN_INFO(kClusterTarget)
      .field("node_id", joined->node_id.str())
      .field("role", ca::role_word(joined->role))
      .field("remote", remote)
      .message("identity issued by the remote cluster; local cluster state discarded");
  // A manager join writes the list too: its runtime reaches the other managers through it. A
  // join cut short is not resumed from it: the next start restores the state set aside.
  save_managers(state_dir, request.managers);
  if (joined->role == core::NodeRole::Manager) {
    co_return co_await bring_up(std::move(joined->identity), bringup, remote);
  }
  co_return co_await bring_up_worker(std::move(joined->identity), request.managers, bringup);
}

asio::awaitable<std::optional<ClusterRuntime>> handle_join(const Daemon& daemon,
                                                           std::optional<ClusterRuntime> current,
                                                           JoinRequest request) {
  VORN_INFO(kTarget)
      .field("managers", fmt::format("{}", fmt::join(request.managers, ", ")))
      .field("availability", availability_word(request.availability))
      .message("swarm join requested; stopping the current cluster runtime");
  const ClusterOptions config = daemon.join_config(request.listen_addr, request.advertise_addr);
  if (current) co_await ClusterRuntime::shutdown(std::move(*current));
  std::optional<std::string> advertise = co_await advertise_address(config);
  const Bringup bringup = daemon.bringup(config, std::move(advertise));
  std::exception_ptr failure;
  try {
    ClusterRuntime runtime = co_await join(bringup, request);
    // The join is complete: the state it set aside goes.
    drop_set_aside_state(config.state_dir);
    VORN_INFO(kTarget).field("node_id", runtime.published->node_id).message("joined the cluster");
    auto id = core::Id::parse(runtime.published->node_id);
    if (id) request.reply.send(*id);
    co_return runtime;
  } catch (...) {
    failure = std::current_exception();
  }
  const std::string text = error_text(failure);
  VORN_ERROR(kTarget).field("error", text).message("swarm join failed; re-initializing this node");
  // Nothing of the failed join may survive it: the state it wrote goes and the previous state
  // comes back, so that the restart (and any later one) brings the node up as it was.
  try {
    if (restore_set_aside_state(config.state_dir)) {
      VORN_INFO(kTarget).message("the previous cluster state of this node is restored");
    }
  } catch (const Error& e) {
    VORN_ERROR(kTarget)
        .field("error", e.message())
        .message("cannot restore the cluster state the failed join set aside");
  }
  request.reply.send(tl::unexpected(text));
  co_return co_await daemon.restart();
}

struct LeaveOutcome {
  std::optional<ClusterRuntime> runtime;
  // The wipe failed: the supervisor stops without its no-runtime line.
  bool stop_quietly = false;
};

asio::awaitable<LeaveOutcome> handle_leave(const Daemon& daemon,
                                           std::optional<ClusterRuntime> current,
                                           LeaveRequest request) {
  VORN_INFO(kTarget).field("force", request.force).message("swarm leave requested");
  if (current) co_await ClusterRuntime::shutdown(std::move(*current));
  try {
    wipe_cluster_state(daemon.config.state_dir);
  } catch (...) {
    const std::string text = error_text(std::current_exception());
    VORN_ERROR(kTarget).field("error", text).message("cannot discard this node's cluster state");
    request.reply.send(tl::unexpected(text));
    co_return LeaveOutcome{std::nullopt, true};
  }
  std::optional<ClusterRuntime> runtime = co_await daemon.restart();
  if (!runtime) {
    request.reply.send(
        tl::unexpected(std::string("this node could not re-initialize after leaving")));
    co_return LeaveOutcome{};
  }
  VORN_INFO(kTarget).message("left the cluster; a fresh single-node cluster was created");
  request.reply.send(tl::expected<void, std::string>());
  co_return LeaveOutcome{std::move(runtime), false};
}

asio::awaitable<std::optional<ClusterRuntime>> handle_role_change(
    const Daemon& daemon, std::optional<ClusterRuntime> current, RoleChangeRequest request) {
  const std::string node_id =
      current && current->published ? current->published->node_id : std::string();
  VORN_INFO(kTarget)
      .field("node_id", node_id)
      .field("role", ca::role_word(request.role))
      .message("applying a role change: rebuilding the cluster runtime, no daemon restart");
  if (current) co_await ClusterRuntime::shutdown(std::move(*current));
  std::optional<std::string> advertise = co_await advertise_address(daemon.config);
  const Bringup bringup = daemon.bringup(daemon.config, std::move(advertise));
  std::exception_ptr failure;
  try {
    ClusterRuntime runtime = co_await apply_role(bringup, request.managers, request.role);
    VORN_INFO(kTarget)
        .field("node_id", runtime.published->node_id)
        .field("role", ca::role_word(request.role))
        .message("role change applied; the runtime now serves the new role");
    co_return runtime;
  } catch (...) {
    failure = std::current_exception();
  }
  VORN_ERROR(kTarget)
      .field("error", error_text(failure))
      .field("role", ca::role_word(request.role))
      .message("applying the role change failed; restarting the cluster runtime");
  co_return co_await daemon.restart();
}

}  // namespace

std::string error_text(const std::exception_ptr& error) {
  return fmt::format("{}", fmt::join(error_chain(error), ": "));
}

asio::awaitable<void> publish_node_name(cluster::ClusterStore store, core::Id node_id,
                                        std::string node_name) {
  std::optional<core::Node> node;
  {
    const cluster::StoreView view = store.view();
    if (auto found = view.node(node_id)) node = *found;
  }
  if (!node) {
    VORN_DEBUG(kTarget).field("node_id", node_id.str()).message("no Node object to name yet");
    co_return;
  }
  if (node->spec.name == node_name) co_return;
  node->spec.name = node_name;
  node->meta.updated_at = Timestamp::now();
  std::vector<core::StoreAction> actions;
  actions.push_back(core::StoreAction::update(core::StoreObject{std::move(*node)}));
  auto done = co_await store.propose(std::move(actions));
  if (done) {
    VORN_INFO(kTarget)
        .field("node_id", node_id.str())
        .field("node_name", node_name)
        .message("node name published");
  } else {
    VORN_WARN(kTarget)
        .field("node_id", node_id.str())
        .field("error", done.error().message())
        .message("cannot publish the node name");
  }
}

namespace {

// The run time's own executor under the task's strand: the servers a bring-up starts must be
// started from it.
asio::any_io_executor io_executor_of(const asio::any_io_executor& executor) {
  if (const auto* strand = executor.target<asio::strand<asio::any_io_executor>>()) {
    return strand->get_inner_executor();
  }
  return executor;
}

}  // namespace

asio::awaitable<std::optional<ClusterRuntime>> cluster_supervisor(
    ClusterRuntime first, std::shared_ptr<const Daemon> daemon, ControlReceiver control) {
  using namespace boost::asio::experimental::awaitable_operators;
  const asio::any_io_executor io = io_executor_of(co_await asio::this_coro::executor);
  std::optional<ClusterRuntime> current(std::move(first));
  while (true) {
    if (daemon->shutdown.is_cancelled()) co_return current;
    auto next = co_await (daemon->shutdown.cancelled() || control.recv());
    if (next.index() == 0) co_return current;
    std::optional<ControlRequest> request = std::move(std::get<1>(next));
    if (!request) co_return current;
    std::optional<ClusterRuntime> built;
    if (auto* join_request = std::get_if<JoinRequest>(&*request)) {
      auto handling = handle_join(*daemon, std::move(current), std::move(*join_request));
      built = co_await asio::co_spawn(io, std::move(handling), asio::use_awaitable);
    } else if (auto* leave = std::get_if<LeaveRequest>(&*request)) {
      auto handling = handle_leave(*daemon, std::move(current), std::move(*leave));
      LeaveOutcome outcome = co_await asio::co_spawn(io, std::move(handling), asio::use_awaitable);
      if (outcome.stop_quietly) co_return std::nullopt;
      built = std::move(outcome.runtime);
    } else {
      auto handling = handle_role_change(*daemon, std::move(current),
                                         std::move(std::get<RoleChangeRequest>(*request)));
      built = co_await asio::co_spawn(io, std::move(handling), asio::use_awaitable);
    }
    current.reset();
    if (!built) {
      VORN_ERROR(kTarget).message("this node has no cluster runtime left; vornd must be restarted");
      co_return std::nullopt;
    }
    // Every rebuild that yields a manager (a join, a restart after a leave or a failure, a role
    // change) names the node in the store as the configuration does.
    if (built->published->manager) {
      if (auto id = core::Id::parse(built->published->node_id)) {
        co_await publish_node_name(built->published->manager->store, *id, daemon->config.node_name);
      }
    }
    daemon->slot->publish(built->published);
    current = std::move(built);
  }
}

}  // namespace vorn::daemon
