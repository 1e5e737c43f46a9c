/*
 * Serves dispatcher calls from processes of the daemon's own user over a Unix socket, and provides
 * a forwarding dispatcher that answers "unavailable" until a real one is installed.
 * start_local_dispatcher prepares the socket file and the gRPC server, then spawns serve_local,
 * which accepts connections, checks the peer's user and passes the descriptor to gRPC. Such
 * connections bring no client certificate, so a router hook marks their calls with this node's own
 * identity. A setup failure is logged and yields an empty result; cancelling the token ends the
 * accept loop, which then shuts the server down and removes the socket file.
 */
#include "vornd-lifecycle/local_dispatcher.hpp"

#include <fcntl.h>
#include <grpcpp/grpcpp.h>
#include <grpcpp/server_posix.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <system_error>

#include "vorn-base/async/runtime.hpp"
#include "vorn-base/log/log.hpp"
#include "vorn-base/unique_fd.hpp"
#include "vorn-ca/tls.hpp"
#include "vorn-core/state_layout.hpp"
#include "vorn-proto/router.hpp"
#include "vornd-lifecycle/state_files.hpp"

namespace vorn::daemon {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using stream = asio::local::stream_protocol;

// The first dispatcher installed stays: a later call returns false and changes nothing.
bool DeferredDispatcher::install(std::shared_ptr<proto::v1::Dispatcher> dispatcher) {
  const std::lock_guard lock(mutex_);
  if (installed_) return false;
  installed_ = std::move(dispatcher);
  return true;
}

// Hands out a shared_ptr copy, so the mutex is held only for the lookup and never across a
// forwarded call.
std::shared_ptr<proto::v1::Dispatcher> DeferredDispatcher::installed() const {
  const std::lock_guard lock(mutex_);
  return installed_;
}

namespace {

// gRPC clients conventionally treat this code as transient, which suits a state that ends with
// install.
proto::Status starting() {
  return proto::Status(proto::StatusCode::kUnavailable, std::string(kDispatcherStarting));
}

}  // namespace

asio::awaitable<proto::StreamReply<proto::v1::SessionMessage>> DeferredDispatcher::session(
    proto::Request<proto::v1::SessionRequest> request) {
  // Looked up anew on each call, so a caller refused before install gets through on its next try.
  // The local copy keeps the target alive while the call is awaited.
  auto target = installed();
  if (!target) co_return tl::unexpected(starting());
  co_return co_await target->session(std::move(request));
}

asio::awaitable<proto::Reply<proto::v1::HeartbeatResponse>> DeferredDispatcher::heartbeat(
    proto::Request<proto::v1::HeartbeatRequest> request) {
  auto target = installed();
  if (!target) co_return tl::unexpected(starting());
  co_return co_await target->heartbeat(std::move(request));
}

asio::awaitable<proto::Reply<proto::v1::UpdateTaskStatusResponse>>
DeferredDispatcher::update_task_status(proto::Request<proto::v1::UpdateTaskStatusRequest> request) {
  auto target = installed();
  if (!target) co_return tl::unexpected(starting());
  co_return co_await target->update_task_status(std::move(request));
}

asio::awaitable<proto::StreamReply<proto::v1::AssignmentsMessage>> DeferredDispatcher::assignments(
    proto::Request<proto::v1::AssignmentsRequest> request) {
  auto target = installed();
  if (!target) co_return tl::unexpected(starting());
  co_return co_await target->assignments(std::move(request));
}

// Can be built before install: the service shares ownership of the forwarder, not of the target.
// The caller needs its own pointer to install one later.
std::shared_ptr<proto::v1::DispatcherServer> DeferredDispatcher::server(
    std::shared_ptr<DeferredDispatcher> deferred) {
  auto server = std::make_shared<proto::v1::DispatcherServer>(std::move(deferred));
  // Assignments replies get an encoding limit of their own; start_local_dispatcher sets the same
  // limits on its service.
  server->max_decoding_message_size(proto::kMaxMessageSize)
      .max_encoding_message_size(proto::kMaxMessageSize)
      .method_max_encoding_message_size("Assignments", proto::kMaxAssignmentsMessageSize);
  return server;
}

fs::path dispatcher_socket_path(const fs::path& state_dir) {
  return core::StateLayout(state_dir).dispatcher_socket();
}

namespace {

// Whether the connected peer runs as this daemon's user.
bool same_user(int fd) {
#if defined(__FreeBSD__)
  uid_t uid = 0;
  gid_t gid = 0;
  // A failed lookup counts as another user, so a peer that cannot be identified is turned away.
  if (::getpeereid(fd, &uid, &gid) != 0) return false;
  return uid == ::geteuid();
#else
  struct ucred cred {};
  socklen_t len = sizeof(cred);
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return false;
  return cred.uid == ::geteuid();
#endif
}

// Keeps the three alive together for the accept loop and the shutdown closure; the router is given
// the service itself, not a shared pointer to it.
struct LocalServer {
  std::unique_ptr<proto::Router> router;
  std::unique_ptr<grpc::Server> server;
  std::shared_ptr<proto::v1::DispatcherServer> service;
};

asio::awaitable<void> serve_local(std::shared_ptr<LocalServer> local,
                                  std::shared_ptr<stream::acceptor> acceptor, fs::path path,
                                  CancellationToken token) {
  while (!token.is_cancelled()) {
    stream::socket peer(acceptor->get_executor());
    try {
      auto accept = acceptor->async_accept(peer, asio::use_awaitable);
      co_await with_cancellation(token, std::move(accept));
    } catch (const boost::system::system_error& e) {
      // Cancellation ends the loop quietly and other accept errors end it with a warning; both go
      // on to the teardown below.
      if (token.is_cancelled() || e.code() == asio::error::operation_aborted) break;
      VORN_WARN(kClusterTarget)
          .field("error", e.code().message())
          .message("the co-located dispatcher socket server stopped with an error");
      break;
    }
    // Detached from asio, the descriptor is closed by UniqueFd when the peer is refused, and asio
    // does not close it once gRPC has it.
    UniqueFd fd(peer.release());
    if (!same_user(fd.get())) {
      VORN_WARN(kClusterTarget)
          .field("socket", path.string())
          .message("closed a dispatcher socket connection from another user");
      continue;
    }
    ::fcntl(fd.get(), F_SETFL, ::fcntl(fd.get(), F_GETFL) | O_NONBLOCK);
    grpc::AddInsecureChannelFromFd(local->server.get(), fd.release());  // gRPC owns it now
  }
  // Closed before the server shuts down, so no new connection is accepted for a server that is
  // going away.
  boost::system::error_code ignored;
  acceptor->close(ignored);
  // Both calls block until pending calls finish, so they run off the executor; blocking it could
  // stall the very handlers they wait for. The captured pointer keeps the server alive meanwhile.
  std::function<void()> stop = [local] {
    local->server->Shutdown();
    local->server->Wait();
  };
  std::string what = "stopping the co-located dispatcher socket";
  try {
    co_await run_blocking(std::move(stop), std::move(what));
  } catch (const std::exception& e) {
    VORN_WARN(kClusterTarget)
        .field("error", std::string(e.what()))
        .message("the co-located dispatcher socket server stopped with an error");
  }
  std::error_code ec;
  // A socket file that is already gone is no error: remove then returns false and leaves ec clear.
  if (!fs::remove(path, ec) && ec && ec != std::errc::no_such_file_or_directory) {
    VORN_WARN(kClusterTarget)
        .field("socket", path.string())
        .field("error", ec.message())
        .message("cannot remove the dispatcher socket");
  }
}

void refuse(const fs::path& path, const std::string& error) {
  VORN_WARN(kClusterTarget)
      .field("socket", path.string())
      .field("error", error)
      .message(
          "cannot serve the co-located dispatcher socket; this node's agent will use the network "
          "path instead");
}

}  // namespace

asio::awaitable<std::optional<std::pair<BootstrapServer, fs::path>>> start_local_dispatcher(
    fs::path state_dir, std::shared_ptr<proto::v1::Dispatcher> dispatcher,
    std::string node_cert_pem, CancellationToken token) {
  using Out = std::optional<std::pair<BootstrapServer, fs::path>>;
  auto executor = co_await asio::this_coro::executor;
  const fs::path path = dispatcher_socket_path(state_dir);
  // Parsed before the file system is touched, so a bad certificate leaves an existing socket file
  // in place.
  auto identity = ca::PeerIdentity::from_pem(node_cert_pem);
  if (!identity) {
    refuse(path, identity.error().message());
    co_return Out();
  }
  std::error_code ec;
  // A socket file left by an earlier run would make bind fail with "address in use".
  if (!fs::remove(path, ec) && ec && ec != std::errc::no_such_file_or_directory) {
    refuse(path, ec.message());
    co_return Out();
  }
  auto acceptor = std::make_shared<stream::acceptor>(executor);
  boost::system::error_code bec;
  // From here bec carries the first failure: each later step is skipped once it is set, and the
  // check after listen reports it.
  acceptor->open(stream(), bec);
  // The socket file is born 0600: its mode comes from the socket's own inode (less the umask),
  // so no other user can connect between the bind and the chmod.
  if (!bec && ::fchmod(acceptor->native_handle(), 0600) != 0) {
    bec = boost::system::error_code(errno, boost::system::system_category());
  }
  if (!bec) {
    try {
      // The endpoint constructor throws when the path does not fit the socket address (108 bytes
      // on Linux); the catch turns that into bec.
      const stream::endpoint endpoint(path.string());
#if defined(__FreeBSD__)
      // FreeBSD takes the socket file's mode from the umask alone.
      const mode_t previous = ::umask(0177);
      acceptor->bind(endpoint, bec);
      ::umask(previous);
#else
      acceptor->bind(endpoint, bec);
#endif
    } catch (const boost::system::system_error& e) {
      bec = e.code();
    }
  }
  // Sets the exact mode whatever the umask took away: under 0277, for instance, the file would
  // have been born 0400.
  if (!bec && ::chmod(path.c_str(), 0600) != 0) {
    bec = boost::system::error_code(errno, boost::system::system_category());
  }
  // Listening comes last, since connection attempts are refused until then and the file has its
  // final mode by that time.
  if (!bec) acceptor->listen(asio::socket_base::max_listen_connections, bec);
  if (bec) {
    refuse(path, bec.message());
    co_return Out();
  }

  auto local = std::make_shared<LocalServer>();
  local->router = std::make_unique<proto::Router>(executor);
  local->service = std::make_shared<proto::v1::DispatcherServer>(std::move(dispatcher));
  local->service->max_decoding_message_size(proto::kMaxMessageSize)
      .max_encoding_message_size(proto::kMaxMessageSize)
      .method_max_encoding_message_size("Assignments", proto::kMaxAssignmentsMessageSize);
  // The hook captures its own copy, because calls arrive after this coroutine has returned.
  const ca::PeerIdentity self = *identity;
  local->router->add(*local->service,
                     [self](proto::CallHead& head) -> std::optional<proto::Status> {
                       head.extensions.insert(self);
                       head.caller = self.node_id.str();
                       return std::nullopt;
                     });
  grpc::ServerBuilder builder;
  proto::configure_server_builder(builder, *local->router);
  // BuildAndStart reports failure with a null pointer, not an exception.
  local->server = builder.BuildAndStart();
  if (!local->server) {
    refuse(path, "the gRPC server could not be started");
    co_return Out();
  }
  JoinHandle<void> task = spawn<void>(executor, serve_local(local, acceptor, path, token));
  VORN_INFO(kClusterTarget)
      .field("socket", path.string())
      .message("co-located dispatcher socket listening");
  // The result carries the same token the accept loop watches: cancel it, then join the task to
  // wait for the whole teardown.
  co_return Out(std::in_place, BootstrapServer{token, std::move(task)}, path);
}

}  // namespace vorn::daemon
