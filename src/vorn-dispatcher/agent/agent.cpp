#include "vorn-dispatcher/agent/agent.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "vorn-base/assert.hpp"
#include "vorn-base/async/race.hpp"
#include "vorn-dispatcher/codec.hpp"
#include "vorn-proto/redirect.hpp"

namespace vorn::dispatcher {

namespace asio = boost::asio;

std::string Endpoint::display() const {
  switch (kind) {
    case Kind::Local:
      return fmt::format("local socket {}", target);
    case Kind::Manager:
      return fmt::format("manager {} at {}", peer.node_id.str(), peer.addr);
    case Kind::Leader:
      return fmt::format("the leader this cluster redirected us to, at {}", target);
  }
  return target;
}

std::optional<Endpoint> choose_endpoint(const std::optional<std::string>& local_socket,
                                        const std::vector<ManagerPeer>& managers, double x) {
  if (local_socket) return Endpoint::local(*local_socket);
  std::int64_t total = 0;
  for (const ManagerPeer& peer : managers) {
    if (peer.weight > 0) {
      total = peer.weight > std::numeric_limits<std::int64_t>::max() - total
                  ? std::numeric_limits<std::int64_t>::max()
                  : total + peer.weight;
    }
  }
  if (total <= 0) return std::nullopt;
  const double clamped = std::isnan(x) ? 0.0 : std::clamp(x, 0.0, 1.0);
  const double scaled = static_cast<double>(total) * clamped;
  // 2^63 as a double: at or above it the cast would overflow.
  constexpr double kLimit = 9223372036854775808.0;
  std::int64_t c = scaled >= kLimit ? std::numeric_limits<std::int64_t>::max()
                                    : static_cast<std::int64_t>(scaled);
  c = std::min(c, total - 1);
  for (const ManagerPeer& peer : managers) {
    if (peer.weight <= 0) continue;
    if (c < peer.weight) return Endpoint::manager(peer);
    c -= peer.weight;
  }
  const auto first = std::find_if(managers.begin(), managers.end(),
                                  [](const ManagerPeer& peer) { return peer.weight > 0; });
  return Endpoint::manager(*first);
}

Clock::duration Backoff::next_bound(Clock::duration bound) {
  constexpr Clock::duration step = 100ms;
  // 2 * bound + step stays at or below the ceiling exactly when bound does below this.
  const Clock::duration half = (kCeiling - step) / 2;
  if (bound > half) return kCeiling;
  return std::min(2 * bound + step, kCeiling);
}

Clock::duration Backoff::fail(const FractionSource& fraction) {
  bound = next_bound(bound);
  if (bound == Clock::duration{0}) return bound;
  const double seconds = std::chrono::duration<double>(bound).count() * fraction();
  return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
}

AgentCore::AgentCore(AgentConfig config, std::shared_ptr<const PersistedTaskStatuses> task_db,
                     std::shared_ptr<SessionReporter> reporter,
                     std::shared_ptr<const NodeDescriber> describer, AgentTiming timing)
    : config_(std::move(config)),
      task_db_(std::move(task_db)),
      reporter_(std::move(reporter)),
      describer_(std::move(describer)),
      timing_(std::move(timing)),
      span_("agent.session", {{"node_id", config_.node_id}}),
      state_(Watch<AgentState>::channel(AgentState{config_.managers, {}, {}, {}, {}}).first) {
  VORN_ASSERT(describer_ != nullptr, "the agent needs a node describer");
  VORN_ASSERT(reporter_ != nullptr, "the agent needs the node's status reporter");
  VORN_ASSERT(task_db_ != nullptr, "the agent needs the node's task records");
}

namespace {

// The peers of a session message, those with unparseable ids left out (one WARN each).
std::vector<ManagerPeer> agent_peers_of(const pb::SessionMessage& message,
                                        const logging::Span& span) {
  std::vector<ManagerPeer> out;
  out.reserve(static_cast<std::size_t>(message.managers_size()));
  for (const auto& peer : message.managers()) {
    auto id = core::Id::parse(peer.node_id());
    if (!id) {
      VORN_WARN(kAgentTarget)
          .in(span)
          .field("node_id", peer.node_id())
          .message("ignoring a manager with an unparseable node id");
      continue;
    }
    out.push_back(ManagerPeer{std::move(*id), peer.addr(), peer.weight()});
  }
  return out;
}

}  // namespace

void AgentCore::absorb(const std::string& session_id, const pb::SessionMessage& message) const {
  std::optional<core::Node> node;
  if (message.has_node()) {
    auto decoded = decode_node(message.node());
    if (decoded) {
      node = std::move(*decoded);
    } else {
      VORN_ERROR(kAgentTarget)
          .in(span_)
          .field("error", decoded.error().message())
          .message("the manager sent an undecodable node object");
    }
  }
  std::optional<std::vector<ManagerPeer>> managers;
  if (message.managers_size() > 0) {
    managers = agent_peers_of(message, span_);
    VORN_DEBUG(kAgentTarget)
        .in(span_)
        .field("managers", managers->size())
        .message("manager list updated");
  }
  std::optional<std::vector<std::uint8_t>> bundle;
  if (message.has_root_ca_bundle()) {
    const std::string& bytes = message.root_ca_bundle();
    bundle.emplace(bytes.begin(), bytes.end());
  }
  bool bundle_changed = false;
  state_.send_modify([&](AgentState& state) {
    state.session_id = session_id;
    if (node) state.node = std::move(*node);
    if (managers) state.managers = std::move(*managers);
    if (bundle) {
      bundle_changed = state.root_ca_bundle != bundle;
      state.root_ca_bundle = std::move(*bundle);
    }
  });
  if (bundle_changed) {
    VORN_INFO(kAgentTarget)
        .in(span_)
        .field("bytes", state_.borrow().root_ca_bundle->size())
        .message("root ca bundle updated");
  }
}

void AgentCore::clear_session() const {
  state_.send_modify([](AgentState& state) { state.session_id.reset(); });
}

asio::awaitable<void> AgentCore::run_loop(CancellationToken token, const Attempt& attempt) const {
  VORN_INFO(kAgentTarget).in(span_).message("agent session loop started");
  Backoff backoff;
  AssignmentApplier applier;
  std::optional<std::string> redirect;
  while (!token.is_cancelled()) {
    std::optional<Endpoint> endpoint;
    if (redirect) {
      endpoint = Endpoint::leader(std::move(*redirect));
      redirect.reset();
    } else {
      const std::vector<ManagerPeer> managers = state_.borrow().managers;
      endpoint = choose_endpoint(config_.local_socket, managers, timing_.fraction());
    }
    SessionResult result = tl::unexpected(SessionError::no_manager());
    if (endpoint) {
      auto attempted = attempt(*endpoint, backoff, token, applier);
      result = co_await std::move(attempted);
    }
    clear_session();
    if (result) {
      VORN_INFO(kAgentTarget).in(span_).message("agent session ended cleanly");
    } else {
      const SessionError& error = result.error();
      if (error.kind() == SessionError::Kind::Rpc && error.status()) {
        if (auto leader = proto::leader_addr_from_status(*error.status())) {
          VORN_INFO(kAgentTarget)
              .in(span_)
              .field("leader_addr", *leader)
              .message("a follower redirected us to the leader; dialing it next");
          redirect = std::move(*leader);
        }
      }
      VORN_WARN(kAgentTarget)
          .in(span_)
          .field("error", error.message())
          .message("agent session ended");
      // A removed node is refused by every manager until it joins anew: no retry can succeed.
      if (removal_answer(error, config_.node_id)) {
        const std::string answer = error.status()->message;
        state_.send_modify([&](AgentState& state) { state.removed = answer; });
        co_await token.cancelled();
        break;
      }
    }
    if (token.is_cancelled()) break;
    const Clock::duration delay = backoff.fail(timing_.fraction);
    VORN_DEBUG(kAgentTarget)
        .in(span_)
        .field("delay_ms",
               static_cast<std::uint64_t>(
                   std::chrono::duration_cast<std::chrono::milliseconds>(delay).count()))
        .message("backing off before re-registering");
    auto cancelled = token.cancelled();
    auto waited = timing_.clock->sleep(delay);
    co_await race(std::move(cancelled), std::move(waited));
  }
  VORN_INFO(kAgentTarget).in(span_).message("agent session loop stopped");
}

}  // namespace vorn::dispatcher
