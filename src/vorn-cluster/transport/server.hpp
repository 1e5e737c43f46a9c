// The internal gRPC server of a manager: mutual TLS terminated by the certificate authority's
// TlsListener (the live identity is read at every handshake), the Raft, Control and Health
// services registered by `create`, more services added by the caller, every one behind the
// authorization interceptor.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <memory>
#include <string>
#include <vector>

#include "vorn-base/error.hpp"
#include "vorn-ca/tls_listener.hpp"
#include "vorn-cluster/manager_slot.hpp"
#include "vorn-cluster/transport/authorizer.hpp"
#include "vorn-proto/health.hpp"
#include "vorn-proto/server.hpp"

namespace vorn::ca {
class LiveIdentity;
}

namespace vorn::cluster {

class ServerError : public Error {
 public:
  enum class Kind { Tls, OwnCertificate, Bind, Stopped };

  // "building the internal gRPC server TLS configuration: {}"
  static ServerError tls(const Error& error);
  // "reading this node's own certificate: {}"
  static ServerError own_certificate(const Error& error);
  // "binding the internal gRPC listener on {}: {}"
  static ServerError bind(std::string_view addr, std::string_view error);
  // "internal gRPC server on {} stopped: {}"
  static ServerError stopped(std::string_view addr, std::string_view error);

  Kind kind() const noexcept { return kind_; }

 private:
  ServerError(Kind kind, std::string message) : Error(std::move(message)), kind_(kind) {}
  Kind kind_;
};

class ServerHandle;

class ServerBuilder {
 public:
  // Registers Raft (Manager), Control (WorkerOrManager) and Health (Any). Throws
  // ServerError::OwnCertificate when this node's certificate names no identity.
  static ServerBuilder create(std::shared_ptr<ca::LiveIdentity> live,
                              boost::asio::ip::tcp::endpoint addr, ManagerSlot slot);

  // Adds `service` behind the interceptor with `required`; the router carries its own limits.
  ServerBuilder add_service(RequiredRole required,
                            std::shared_ptr<const proto::ServiceServer> service) &&;

  // The TLS listener's limits in place of its defaults.
  ServerBuilder listener_limits(ca::TlsListenerLimits limits) &&;

  const std::shared_ptr<proto::health::HealthRegistry>& health() const { return health_; }
  const Authorizer& authorizer() const { return authorizer_; }

  // Binds and starts serving on the awaiting coroutine's io_context; returns once the listener
  // is bound. Throws ServerError (Tls, Bind).
  static boost::asio::awaitable<ServerHandle> serve(ServerBuilder builder);

 private:
  ServerBuilder(std::shared_ptr<ca::LiveIdentity> live, boost::asio::ip::tcp::endpoint addr,
                Authorizer authorizer);

  struct Registered {
    RequiredRole required;
    std::shared_ptr<const proto::ServiceServer> service;
  };

  std::shared_ptr<ca::LiveIdentity> live_;
  boost::asio::ip::tcp::endpoint addr_;
  Authorizer authorizer_;
  std::shared_ptr<proto::health::HealthRegistry> health_;
  std::vector<Registered> routes_;
  std::shared_ptr<ca::PeerRegistry> peers_;
  ca::TlsListenerLimits limits_;
};

// A serving server. Dropping it stops accepting at once and lets the graceful stop finish on
// the blocking pool without waiting for it.
class ServerHandle {
 public:
  ServerHandle(ServerHandle&&) noexcept;
  ServerHandle& operator=(ServerHandle&&) noexcept;
  ~ServerHandle();

  // The bound address (the real port when 0 was asked for).
  const boost::asio::ip::tcp::endpoint& addr() const;
  std::string addr_text() const;

  // Stops accepting, then lets open calls finish and waits for the server to end (no time
  // limit). Throws ServerError::Stopped when the stop fails. The handle is empty afterwards.
  boost::asio::awaitable<void> shutdown();

  struct State;

 private:
  friend class ServerBuilder;
  explicit ServerHandle(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace vorn::cluster
