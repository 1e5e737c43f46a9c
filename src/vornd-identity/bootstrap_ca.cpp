/*
 * Runs the NodeCA service on the port above the cluster's listen port. start_bootstrap_ca builds
 * the TLS configuration, the router, the gRPC server and the listener in that order, and any
 * failure on the way is logged through refuse and answered with no server. On success a serve task
 * owns all the parts, waits for the token and takes them down. BootstrapServer::stop cancels that
 * token and then waits for the task.
 */
#include "vornd-identity/bootstrap_ca.hpp"

#include <fmt/format.h>
#include <grpcpp/grpcpp.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>

#include "vorn-base/async/runtime.hpp"
#include "vorn-base/log/log.hpp"
#include "vorn-ca/tls_listener.hpp"
#include "vorn-proto/router.hpp"
#include "vornd-identity/log_target.hpp"

namespace vorn::daemon {

namespace asio = boost::asio;

boost::asio::awaitable<void> BootstrapServer::stop(BootstrapServer server) {
  // Cancelling has to come before the join, because the task ends only after its token is
  // cancelled. A handle without a task has nothing to wait for.
  server.cancel.cancel();
  if (!server.task) co_return;
  auto outcome = co_await server.task.join();
  if (!outcome) {
    VORN_WARN(kClusterTarget)
        .field("error", outcome.error().message())
        .message("an auxiliary gRPC server did not stop cleanly");
  }
}

std::optional<net::SocketAddr> bootstrap_addr_of(const net::SocketAddr& listen) {
  // One above 65535 would wrap to 0 in 16 bits, which asks the system for an arbitrary free port.
  if (listen.port() == 65535) return std::nullopt;
  return net::SocketAddr(listen.ip(), static_cast<std::uint16_t>(listen.port() + 1));
}

std::string ca_endpoint_of(std::string_view addr) {
  // The last colon is used so that "[fd00::1]:2377" splits behind the bracket.
  const auto colon = addr.rfind(':');
  if (colon == std::string_view::npos) return std::string(addr);
  std::string_view port_text = addr.substr(colon + 1);
  if (!port_text.empty() && port_text.front() == '+') port_text.remove_prefix(1);
  // At most five digits are let through, so std::stoul below can neither throw nor overflow.
  if (port_text.empty() || port_text.size() > 5 ||
      port_text.find_first_not_of("0123456789") != std::string_view::npos) {
    return std::string(addr);
  }
  const unsigned long port = std::stoul(std::string(port_text));
  // Five digits can still exceed the port range. For 65535 and above the address goes back
  // unchanged.
  if (port >= 65535) return std::string(addr);
  return fmt::format("{}:{}", addr.substr(0, colon), port + 1);
}

namespace {

// Members are released in reverse order, so the listener goes before the server it passes
// connections to, and the server before its router.
struct Endpoint {
  std::unique_ptr<proto::Router> router;
  std::unique_ptr<grpc::Server> server;
  std::shared_ptr<ca::TlsListener> listener;
  std::shared_ptr<proto::v1::NodeCaServer> service;
};

asio::awaitable<void> serve(std::shared_ptr<Endpoint> endpoint, CancellationToken token) {
  try {
    // An error while waiting counts as a request to stop, so the shutdown below runs either way.
    co_await token.cancelled();
  } catch (const boost::system::system_error&) {
  }
  // The listener stops first so that no new connection reaches a server that is shutting down.
  endpoint->listener->stop();
  // Wait blocks until the shutdown is complete, so the function goes to run_blocking instead of
  // holding up the event loop. Its copy of the pointer keeps the parts alive meanwhile.
  std::function<void()> stop = [endpoint] {
    endpoint->server->Shutdown();
    endpoint->server->Wait();
  };
  std::string what = "stopping the NodeCA bootstrap endpoint";
  try {
    co_await run_blocking(std::move(stop), std::move(what));
  } catch (const std::exception& e) {
    VORN_WARN(kClusterTarget)
        .field("error", std::string(e.what()))
        .message("the NodeCA bootstrap server stopped with an error");
  }
}

void refuse(const std::string& addr, const std::string& error) {
  VORN_ERROR(kClusterTarget)
      .field("addr", addr)
      .field("error", error)
      .message(
          "cannot serve the NodeCA bootstrap endpoint; no node will be able to join this cluster "
          "until vornd is restarted");
}

}  // namespace

asio::awaitable<std::optional<BootstrapServer>> start_bootstrap_ca(
    net::SocketAddr listen, std::shared_ptr<ca::LiveIdentity> live, NodeCaService service,
    CancellationToken token) {
  auto executor = co_await asio::this_coro::executor;
  const std::optional<net::SocketAddr> addr = bootstrap_addr_of(listen);
  if (!addr) {
    // There is no bootstrap address to report, so the log shows the listen IP with port 0.
    refuse(net::SocketAddr(listen.ip(), 0).to_string(),
           "the listen port 65535 leaves no port above it for the bootstrap endpoint");
    co_return std::nullopt;
  }
  // target yields null when the executor is of another type, such as a strand. The listener needs
  // the io_context itself.
  const auto* io_executor = executor.target<asio::io_context::executor_type>();
  if (io_executor == nullptr) {
    refuse(addr->to_string(), "the bootstrap endpoint runs on an io_context");
    co_return std::nullopt;
  }
  auto endpoint = std::make_shared<Endpoint>();
  auto peers = std::make_shared<ca::PeerRegistry>();
  std::shared_ptr<ca::ServerTlsConfig> tls;
  try {
    tls = ca::live_anonymous_server_config(live);
  } catch (const std::exception& e) {
    refuse(addr->to_string(), e.what());
    co_return std::nullopt;
  }
  endpoint->router = std::make_unique<proto::Router>(executor);
  endpoint->service = service.server();
  endpoint->router->add(*endpoint->service, NodeCaService::connection_interceptor(peers));
  grpc::ServerBuilder builder;
  proto::configure_server_builder(builder, *endpoint->router);
  endpoint->server = builder.BuildAndStart();
  if (!endpoint->server) {
    refuse(addr->to_string(), "the gRPC server could not be started");
    co_return std::nullopt;
  }
  try {
    endpoint->listener =
        ca::TlsListener::start(io_executor->context(), addr->ip().to_string(), addr->port(), tls,
                               endpoint->server.get(), peers, ca::ListenerLog::NodeCaBootstrap);
  } catch (const std::exception& e) {
    // The gRPC server is already running when the listener fails, so it has to be shut down here.
    endpoint->server->Shutdown();
    refuse(addr->to_string(), e.what());
    co_return std::nullopt;
  }
  const net::SocketAddr bound(addr->ip(), endpoint->listener->port());
  // The task and the returned handle get the same token, which is how BootstrapServer::stop
  // reaches serve.
  JoinHandle<void> task = spawn<void>(executor, serve(endpoint, token));
  VORN_INFO(kClusterTarget)
      .field("addr", bound.to_string())
      .message("NodeCA bootstrap endpoint listening");
  co_return BootstrapServer{token, std::move(task)};
}

}  // namespace vorn::daemon
