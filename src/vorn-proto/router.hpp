// The listener side of vorn's internal RPC: one Router per listener, over gRPC's generic callback
// service, routing each call by its exact path to the generated server type of a service
// (RaftServer, ControlServer, DispatcherServer, NodeCaServer, HealthServer). The unary methods
// known when the listener is built are also registered with gRPC under their paths, which spares
// a unary call the generic service's stream handling; both ways answer alike.
//
// The router produces the framework statuses vorn's peers rely on: an unknown path is answered
// UNIMPLEMENTED at once with no message and no body (the query of a path is ignored); a request
// message over the decoding limit fails with OUT_OF_RANGE and one that does not decode with
// INTERNAL naming the message and field, both before the implementation runs; a unary or
// server-streaming call whose body holds no message fails with INTERNAL "Missing request
// message."; a reply message over the encoding limit fails the call with OUT_OF_RANGE. A
// server-streaming answer sends its headers as soon as the implementation hands over the
// stream, then takes each item only after the previous one was accepted by the connection.
//
// Every gRPC reaction posts into the Asio executor given to the router and never blocks; the
// implementations run there as coroutines.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>

#include "vorn-proto/call.hpp"
#include "vorn-proto/server.hpp"
#include "vorn-proto/status.hpp"

namespace grpc {
class CallbackGenericService;
class ServerBuilder;
class Service;
}  // namespace grpc

namespace vorn::proto {

// The largest message the gRPC transport of a vorn server or channel buffers before the
// router's own 4 MiB check sees it. Messages between the two limits are answered OUT_OF_RANGE
// by the router; larger ones are refused by gRPC itself (RESOURCE_EXHAUSTED), so that one
// message never takes more memory than this.
inline constexpr std::size_t kTransportMessageCeiling = 2 * kMaxMessageSize;
// A client's transport, by the same rule, over its largest call's limit: the Assignments
// stream's (each call checks its own limit and answers OUT_OF_RANGE beyond it).
inline constexpr std::size_t kClientTransportCeiling = 2 * kMaxAssignmentsMessageSize;

// What one vorn gRPC server lets its clients make it hold. gRPC takes a whole message in before
// it checks the size (the TLS relay in front refuses larger ones from their length prefix), so
// streams per connection and the server's memory are bounded as well: beyond the memory quota
// gRPC closes idle connections and then cancels calls instead of growing.
inline constexpr int kMaxConcurrentStreams = 100;
inline constexpr std::size_t kServerMemoryQuota = 256 * 1024 * 1024;
// The cluster's clients ping every connection every 2 s, with or without calls, to find a dead
// one (ca::kKeepaliveTime): pings this far apart are accepted, so that gRPC's guard against a
// client that pings too often (it closes the connection after two early pings) stays out of
// their way.
inline constexpr int kMinPingIntervalAcceptedMs = 1000;

// Runs for every call routed to a service, before its request message is decoded (for a unary
// method registered by path gRPC has already received it; otherwise before it is read): it may
// refuse the call with a status or attach values to the call's extensions. It runs on a gRPC
// thread and must not block.
using Interceptor = std::function<std::optional<Status>(CallHead& head)>;

// One listener's routes: a service per full name. The router must outlive the gRPC server it
// is registered on, and the server must be shut down while the run time still runs (calls in
// flight finish there).
class Router {
 public:
  // Implementations run on `executor` (the program's run time).
  explicit Router(boost::asio::any_io_executor executor);
  ~Router();
  Router(const Router&) = delete;
  Router& operator=(const Router&) = delete;

  // Routes "/" + server.service_name() + "/" + method to `server`, behind `interceptor` when
  // one is given. A later server for the same name replaces the earlier one.
  void add(const ServiceServer& server, Interceptor interceptor = {});

  // The gRPC service to register on the listener's builder (configure_server_builder does).
  grpc::CallbackGenericService* generic_service();
  // The unary methods routed when this is called, registered with gRPC under their paths (for
  // the listener's builder as well). A call on such a path skips the generic service's stream
  // machinery and behaves the same; methods added later are served by the generic service.
  // Called once, for the one listener.
  grpc::Service* unary_service();

 private:
  class Impl;
  std::unique_ptr<Impl> impl_;
};

// Prepares a listener's builder: registers the router, sets the transport's message ceiling,
// disables every compression (a compressed request is answered UNIMPLEMENTED) and keeps gRPC's
// default health service off (vorn serves its own).
void configure_server_builder(grpc::ServerBuilder& builder, Router& router);

}  // namespace vorn::proto
