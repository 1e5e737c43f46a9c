/*
 * Builds, runs and stops the internal gRPC server. `create` registers the services with the role
 * each requires, and `serve` starts the gRPC server and then a TLS listener that feeds it from a
 * relay thread of its own. The resulting handle owns all of these parts. Stopping goes the other
 * way round: the listener first, then the server once its calls have finished, then the router it
 * uses. A handle can be stopped by awaiting `shutdown` or just by being destroyed.
 */
#include "vorn-cluster/transport/server.hpp"

#include <fmt/format.h>
#include <grpcpp/grpcpp.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/this_coro.hpp>
#include <functional>
#include <thread>

#include "vorn-base/async/runtime.hpp"
#include "vorn-base/log/log.hpp"
#include "vorn-ca/live.hpp"
#include "vorn-ca/tls_listener.hpp"
#include "vorn-cluster/transport/control_service.hpp"
#include "vorn-cluster/transport/raft_service.hpp"
#include "vorn-proto/control.hpp"
#include "vorn-proto/raft.hpp"

namespace vorn::cluster {

namespace asio = boost::asio;

namespace {

// An IPv6 address contains colons itself, so it is bracketed to keep the port distinguishable.
std::string endpoint_text(const asio::ip::tcp::endpoint& e) {
  if (e.address().is_v6()) return fmt::format("[{}]:{}", e.address().to_string(), e.port());
  return fmt::format("{}:{}", e.address().to_string(), e.port());
}
}  // namespace

ServerError ServerError::tls(const Error& error) {
  return ServerError(Kind::Tls, fmt::format("building the internal gRPC server TLS "
                                            "configuration: {}",
                                            error.message()));
}
ServerError ServerError::own_certificate(const Error& error) {
  return ServerError(Kind::OwnCertificate,
                     fmt::format("reading this node's own certificate: {}", error.message()));
}
ServerError ServerError::bind(std::string_view addr, std::string_view error) {
  return ServerError(Kind::Bind,
                     fmt::format("binding the internal gRPC listener on {}: {}", addr, error));
}
ServerError ServerError::stopped(std::string_view addr, std::string_view error) {
  return ServerError(Kind::Stopped,
                     fmt::format("internal gRPC server on {} stopped: {}", addr, error));
}

ServerBuilder::ServerBuilder(std::shared_ptr<ca::LiveIdentity> live, asio::ip::tcp::endpoint addr,
                             Authorizer authorizer)
    : live_(std::move(live)),
      addr_(addr),
      authorizer_(std::move(authorizer)),
      health_(std::make_shared<proto::health::HealthRegistry>()) {}

ServerBuilder ServerBuilder::create(std::shared_ptr<ca::LiveIdentity> live,
                                    asio::ip::tcp::endpoint addr, ManagerSlot slot) {
  // One registry serves both sides: the authorizer made from it here and the TLS listener that
  // receives it in `serve`. With two separate registries the authorizer would not see what the
  // listener is given.
  auto peers = std::make_shared<ca::PeerRegistry>();
  std::optional<Authorizer> authorizer;
  try {
    // Must run before `live` is moved into the builder below. A certificate whose identity cannot
    // be read stops the set-up here.
    authorizer.emplace(Authorizer::from_identity(live->identity(), peers));
  } catch (const ca::PeerIdentityError& e) {
    throw ServerError::own_certificate(e);
  }
  ServerBuilder builder(std::move(live), addr, std::move(*authorizer));
  builder.peers_ = std::move(peers);

  auto raft =
      std::make_shared<proto::v1::RaftServer>(std::make_shared<transport::RaftService>(slot));
  // The same limit is set in both directions and on all three services, so no service refuses a
  // message size that another one takes.
  raft->max_decoding_message_size(proto::kMaxMessageSize)
      .max_encoding_message_size(proto::kMaxMessageSize);
  auto control = std::make_shared<proto::v1::ControlServer>(std::make_shared<ControlService>(slot));
  control->max_decoding_message_size(proto::kMaxMessageSize)
      .max_encoding_message_size(proto::kMaxMessageSize);
  auto health = std::make_shared<proto::health::HealthServer>(
      std::make_shared<proto::health::HealthService>(builder.health_));
  health->max_decoding_message_size(proto::kMaxMessageSize)
      .max_encoding_message_size(proto::kMaxMessageSize);
  // The role given with each service is enforced by the interceptor that `serve` attaches:
  // consensus calls need a manager, control calls also admit workers, and health accepts any role.
  return std::move(builder)
      .add_service(RequiredRole::Manager, std::move(raft))
      .add_service(RequiredRole::WorkerOrManager, std::move(control))
      .add_service(RequiredRole::Any, std::move(health));
}

// Callable only on an expiring builder, which is moved into the result; go on with the returned
// builder, not the old one. Nothing is served yet, as routes are only collected here.
ServerBuilder ServerBuilder::add_service(RequiredRole required,
                                         std::shared_ptr<const proto::ServiceServer> service) && {
  VORN_DEBUG(kServerTarget)
      .field("service", service->service_name())
      .field("required", required_role_name(required))
      .message("registering internal gRPC service");
  routes_.push_back(Registered{required, std::move(service)});
  return std::move(*this);
}

namespace {

// The thread the TLS listener runs on: its handshakes and the relay that copies every message
// between a peer's TLS connection and the gRPC server. On the run time's threads, each piece
// of a request or an answer waited behind whatever else they had queued (the consensus engine,
// applies, writers), and a forwarded write crosses the relay twice each way. Stopping it
// abandons whatever the listener still had under way (the server is stopped by then).
class RelayThread {
 public:
  RelayThread() : thread_([this] { io_.run(); }) {}
  ~RelayThread() {
    // The guard and stop() let run() return, and the join must finish before the members are
    // destroyed, since the thread still uses `io_`.
    work_.reset();
    io_.stop();
    thread_.join();
  }
  RelayThread(const RelayThread&) = delete;
  RelayThread& operator=(const RelayThread&) = delete;

  asio::io_context& io() { return io_; }

 private:
  asio::io_context io_{1};
  // Keeps run() from returning while the context is idle; without it the thread could end before
  // the listener has posted any work.
  asio::executor_work_guard<asio::io_context::executor_type> work_{io_.get_executor()};
  // Declared last so that the context and the guard exist before the thread starts running on
  // them.
  std::thread thread_;
};

}  // namespace

struct ServerHandle::State {
  asio::ip::tcp::endpoint addr;
  std::shared_ptr<ca::PeerRegistry> peers;
  // Declared before the server, which refers to it, so that by default destruction the server goes
  // first.
  std::unique_ptr<proto::Router> router;
  std::unique_ptr<grpc::Server> server;
  // Declared before the listener, so that it stops after the listener is let go.
  std::unique_ptr<RelayThread> relay;
  std::shared_ptr<ca::TlsListener> listener;
  // Where the blocking stop of the server runs; kept here because the handle's destructor has no
  // coroutine executor to ask.
  asio::any_io_executor pool;
};

ServerBuilder ServerBuilder::listener_limits(ca::TlsListenerLimits limits) && {
  limits_ = limits;
  return std::move(*this);
}

// Takes the builder by value, so it lives in the coroutine frame across suspensions. Later steps
// rely on earlier ones: the router is filled before the server starts, and the server exists
// before the listener hands it connections.
asio::awaitable<ServerHandle> ServerBuilder::serve(ServerBuilder builder) {
  auto executor = co_await asio::this_coro::executor;
  auto& context = asio::query(executor, asio::execution::context);
  // target() gives null when the executor is of another type, so this refuses thread pools and
  // strands before anything has been started.
  if (executor.target<asio::io_context::executor_type>() == nullptr) {
    throw Error("the internal gRPC server runs on an io_context");
  }

  std::shared_ptr<ca::ServerTlsConfig> tls;
  try {
    // Done before any thread or server exists, so a TLS error leaves nothing to undo.
    tls = ca::live_server_config(builder.live_);
  } catch (const ca::TlsError& e) {
    throw ServerError::tls(e);
  }

  auto state = std::make_unique<ServerHandle::State>();
  state->peers = builder.peers_;
  state->pool = blocking_pool_for(context);
  state->router = std::make_unique<proto::Router>(executor);
  for (const auto& r : builder.routes_) {
    // Each route gets an interceptor for its own role, all from the one authorizer.
    state->router->add(*r.service, builder.authorizer_.interceptor(r.required));
  }
  grpc::ServerBuilder grpc_builder;
  proto::configure_server_builder(grpc_builder, *state->router);
  state->server = grpc_builder.BuildAndStart();
  const std::string asked = endpoint_text(builder.addr_);
  // BuildAndStart reports failure with a null pointer instead of an exception, hence the test
  // before the server is used.
  if (!state->server) throw ServerError::bind(asked, "the gRPC server could not be started");

  state->relay = std::make_unique<RelayThread>();
  try {
    state->listener = ca::TlsListener::start(
        state->relay->io(), builder.addr_.address().to_string(), builder.addr_.port(), tls,
        state->server.get(), state->peers, ca::ListenerLog::InternalServer, builder.limits_);
  } catch (const Error& e) {
    // The gRPC server is already running at this point and has to be stopped before the error
    // leaves.
    state->server->Shutdown();
    // The listener's text is "cannot listen on <addr>: <OS error>"; keep the OS error.
    std::string_view text = e.message();
    const std::string prefix = "cannot listen on ";
    if (text.starts_with(prefix)) {
      // For "cannot listen on host:7000: in use", the search passes the colon before 7000, as no
      // space follows it, and leaves "in use". Text without the prefix is kept whole.
      if (auto colon = text.find(": "); colon != std::string_view::npos)
        text.remove_prefix(colon + 2);
    }
    throw ServerError::bind(asked, text);
  }
  // The port comes from the listener, not the request: when port 0 is asked for, the system picks
  // one and callers need the real number.
  state->addr = asio::ip::tcp::endpoint(builder.addr_.address(), state->listener->port());
  // Set only once the listener is up, so a failed start never reports itself as serving.
  builder.health_->set_serving("");
  VORN_INFO(kServerTarget)
      .field("addr", endpoint_text(state->addr))
      .message("internal gRPC server listening");
  co_return ServerHandle(std::move(state));
}

ServerHandle::ServerHandle(std::unique_ptr<State> state) : state_(std::move(state)) {}
// Defaulted here, where State is a complete type, as its unique_ptr needs for deletion. A
// moved-from handle holds no state.
ServerHandle::ServerHandle(ServerHandle&&) noexcept = default;
ServerHandle& ServerHandle::operator=(ServerHandle&&) noexcept = default;

ServerHandle::~ServerHandle() {
  // Empty after a move or after `shutdown`, when there is nothing left to stop.
  if (!state_) return;
  state_->listener->stop();
  // The graceful stop runs on the blocking pool (never on a gRPC or run-time thread); the router
  // and the server go with it once every call has finished.
  auto pool = state_->pool;
  // Ownership passes to the posted task, so the server, relay and listener outlive this handle
  // until the task is done. The relay thread must keep running meanwhile, because calls still in
  // progress send their answers through it.
  std::shared_ptr<State> state(std::move(state_));
  asio::post(pool, [state]() mutable {
    state->server->Shutdown();
    // The server goes before the router it was configured with.
    state->server.reset();
    state->router.reset();
  });
}

// Needs a handle that still has its state: not moved from, and not yet shut down.
const asio::ip::tcp::endpoint& ServerHandle::addr() const { return state_->addr; }
std::string ServerHandle::addr_text() const { return endpoint_text(state_->addr); }

asio::awaitable<void> ServerHandle::shutdown() {
  // Empties the handle at once, so its destructor will not stop the server a second time; call
  // this only once. A shared pointer is used because std::function below needs a copyable capture.
  std::shared_ptr<State> state(std::move(state_));
  state->listener->stop();
  const std::string addr = endpoint_text(state->addr);
  // Named first, not built inside the co_await (docs/conventions.md).
  std::function<void()> stop = [state] {
    state->server->Shutdown();
    // Both calls block until the server is down, which is why they run on the pool and not on the
    // thread of the awaiting coroutine.
    state->server->Wait();
  };
  std::string what = "stopping the internal gRPC server";
  try {
    co_await run_blocking(state->pool, std::move(stop), std::move(what));
  } catch (const std::exception& e) {
    // On this path the explicit resets below are skipped, and the member order of State still
    // destroys the server before the router.
    throw ServerError::stopped(addr, e.what());
  }
  state->server.reset();
  state->router.reset();
}

}  // namespace vorn::cluster
