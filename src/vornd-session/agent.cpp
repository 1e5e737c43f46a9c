#include "vornd-session/agent.hpp"

#include "vorn-base/log/log.hpp"
#include "vorn-proto/health.hpp"
#include "vornd-identity/log_target.hpp"

namespace vorn::daemon {

namespace asio = boost::asio;

namespace {

// Holds the state channel open, unchanged, until the runtime stops.
asio::awaitable<void> hold_state(Watch<dispatcher::AgentState>::Sender sender,
                                 CancellationToken token) {
  co_await token.cancelled();
  (void)sender;
}

AgentStarted no_agent(asio::any_io_executor executor, const AgentStart& start) {
  VORN_WARN(kClusterTarget)
      .field("managers", static_cast<std::uint64_t>(start.managers.size()))
      .message(
          "the node agent is not built into this vornd; no dispatcher session is opened and "
          "this node runs no tasks");
  auto [sender, receiver] = Watch<dispatcher::AgentState>::channel(
      dispatcher::AgentState{start.managers, {}, {}, {}, {}});
  AgentStarted started{{}, std::move(receiver)};
  started.handles.push_back(spawn<void>(executor, hold_state(std::move(sender), start.token)));
  return started;
}

}  // namespace

asio::awaitable<void> watch_session(dispatcher::AgentStateReceiver state,
                                    std::shared_ptr<proto::health::HealthRegistry> health) {
  bool connected = false;
  while (true) {
    const dispatcher::AgentState now = state.borrow_and_update();
    const bool up = now.session_id.has_value();
    if (up != connected) {
      connected = up;
      if (up) {
        if (health) health->set_serving("dispatcher");
        VORN_INFO(kClusterTarget)
            .field("session_id", *now.session_id)
            .field("managers", static_cast<std::uint64_t>(now.managers.size()))
            .message("agent session established");
      } else {
        if (health) health->set_not_serving("dispatcher");
        VORN_WARN(kClusterTarget).message("agent session lost; reconnecting");
      }
    }
    if (!co_await state.changed()) co_return;
  }
}

AgentSession start_agent(asio::any_io_executor executor, AgentArgs args, const AgentSeam& seam) {
  MtlsChannels channels = MtlsChannels::create(args.live);
  AgentStart start{std::move(args.managers),
                   std::move(args.dispatcher_socket),
                   args.live,
                   std::move(channels),
                   args.node_id,
                   args.token};
  AgentStarted started = seam ? seam(start) : no_agent(executor, start);
  AgentSession session{{}, started.state};
  session.handles.push_back(spawn<void>(executor, watch_session(started.state, args.health)));
  for (auto& handle : started.handles) session.handles.push_back(std::move(handle));
  return session;
}

}  // namespace vorn::daemon
