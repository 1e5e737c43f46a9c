/*
 * Routes gRPC calls by path to the methods of the added services and carries each call between
 * gRPC's callback threads and a coroutine on an Asio executor. Unary paths known at setup go
 * through a registered service and UnaryReactor; other calls reach CreateReactor and CallReactor.
 * A CallReactor and its coroutine share a CallShared: the coroutine starts an operation, and the
 * reactor's callback hands back the result. Every call has to end in one Finish, after which gRPC
 * runs OnDone and the reactor deletes itself.
 */
#include "vorn-proto/router.hpp"

#include <fmt/format.h>
#include <grpcpp/ext/health_check_service_server_builder_option.h>
#include <grpcpp/generic/async_generic_service.h>
#include <grpcpp/grpcpp.h>
#include <grpcpp/impl/codegen/server_callback_handlers.h>
#include <grpcpp/impl/rpc_service_method.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <exception>
#include <mutex>
#include <unordered_map>
#include <utility>
#include <vector>

#include "vorn-base/log/log.hpp"
#include "vorn-proto/bridge.hpp"
#include "vorn-proto/client.hpp"
#include "vorn-proto/grpc_glue.hpp"
#include "vorn-proto/grpc_log.hpp"

namespace vorn::proto {
namespace {

namespace asio = boost::asio;

// One method with the limits and the interceptor that apply to it. Calls hold their route by
// shared_ptr, so replacing a service leaves running calls on the route they began with.
struct Route {
  detail::Method method;
  std::size_t max_decoding = kMaxMessageSize;
  // When unset, replies are sent without a size check here.
  std::optional<std::size_t> max_encoding;
  std::shared_ptr<const Interceptor> interceptor;
};

struct ServiceRoutes {
  std::unordered_map<std::string, std::shared_ptr<const Route>> methods;
};

class CallReactor;

// What the reactor (gRPC threads) and the call's coroutine (Asio) share. The reactor lives
// until its OnDone, which gRPC runs only after Finish; `reactor` is cleared when Finish is
// started, so the coroutine never touches a reactor that may be gone.
struct CallShared {
  // Guards reactor, cancelled and on_cancel. The route, path and caller are written before the
  // coroutine starts and are only read after that.
  std::mutex mu;
  CallReactor* reactor = nullptr;
  bool cancelled = false;
  // Runs with mu held, so it must not call anything here that locks mu again; std::mutex is not
  // recursive.
  std::function<void()> on_cancel;
  // Each hand-off carries the result of the one operation of its kind in flight: the coroutine
  // starts it, then takes the result before starting the next.
  detail::Handoff<bool> metadata_done;
  detail::Handoff<bool> write_done;
  detail::Handoff<std::optional<grpc::ByteBuffer>> reads;
  std::shared_ptr<const Route> route;
  std::string path;
  std::string caller;

  // Takes the reactor for a last operation (Finish); null when it was already taken.
  CallReactor* take_reactor() {
    // Reading and clearing under one lock lets a single caller get the pointer, so Finish cannot
    // be started twice.
    std::lock_guard lock(mu);
    auto* r = reactor;
    reactor = nullptr;
    return r;
  }
  // For operations that do not end the call. The pointer is used after the lock is released; this
  // holds because, once the coroutine runs, it alone finishes the call.
  CallReactor* peek_reactor() {
    std::lock_guard lock(mu);
    return reactor;
  }
  void finish(const Status& status);
  void write_and_finish(std::string body, const Metadata& headers);
  bool send_initial_metadata(const Metadata& headers);
  bool write(std::string body);
  bool read();
};

// Joins the slices in order, so slices of 3 and 5 bytes give a string of 8. A buffer that cannot
// be dumped gives an empty string.
std::string flatten(const grpc::ByteBuffer& buffer) {
  std::vector<grpc::Slice> slices;
  std::string out;
  if (!buffer.Dump(&slices).ok()) return out;
  out.reserve(buffer.Length());
  for (const auto& s : slices) out.append(reinterpret_cast<const char*>(s.begin()), s.size());
  return out;
}

// Callers compare the received length before flattening, so an oversized request is refused
// without being copied. With a limit of 100, a message of 100 bytes passes and one of 101 is
// refused.
Status too_large_request(std::size_t size, std::size_t limit) {
  return Status(StatusCode::kOutOfRange,
                fmt::format("Error, decoded message length too large: found {} bytes, the limit "
                            "is: {} bytes",
                            size, limit));
}

Status too_large_reply(const std::string& path, const std::string& caller, std::size_t size,
                       std::size_t limit) {
  // A reply that cannot be sent is a fault on this side: the caller will only see the status
  // and, for an assignment stream, reconnect into the same failure. Say who and how big.
  VORN_ERROR(kServerLogTarget)
      .field("method", path)
      .field("node", caller)
      .field("size", size)
      .field("limit", limit)
      .message(
          "reply message exceeds the maximum encoding size; ending the call with "
          "OUT_OF_RANGE");
  return Status(StatusCode::kOutOfRange,
                fmt::format("Error, encoded message length too large: found {} bytes, the limit "
                            "is: {} bytes",
                            size, limit));
}

// Serves one call on the generic service. For unary and server-streaming methods it reads the
// single request first and then spawns the coroutine; for client streaming the coroutine starts at
// once and asks for each read. It must be created with new, since OnDone deletes it.
class CallReactor final : public grpc::ServerGenericBidiReactor {
 public:
  CallReactor(grpc::GenericCallbackServerContext* ctx, asio::any_io_executor executor,
              std::shared_ptr<const Route> route, CallHead head)
      : ctx_(ctx), executor_(std::move(executor)), shared_(std::make_shared<CallShared>()) {
    // The shared state is filled before the coroutine or the first read starts, since either may
    // continue on another thread at once. The path and caller are copied out before head is moved.
    shared_->reactor = this;
    shared_->route = std::move(route);
    shared_->path = head.path;
    shared_->caller = head.caller.empty() ? head.peer : head.caller;
    head_ = std::move(head);
    if (shared_->route->method.kind == detail::MethodKind::kClientStreaming) {
      // Set before the spawn, because the coroutine may start a read immediately and OnReadDone
      // picks its branch by this flag.
      client_streaming_ = true;
      spawn_client_streaming();
    } else {
      // gRPC holds back operations started in a reactor's constructor until the reactor is bound
      // to the call.
      StartRead(&read_buf_);
    }
  }

  // Answers at once with `status` (unknown path, refused by the interceptor).
  CallReactor(grpc::GenericCallbackServerContext* ctx, const Status& status)
      : ctx_(ctx), shared_(std::make_shared<CallShared>()) {
    shared_->reactor = this;
    shared_->finish(status);
  }

  void OnReadDone(bool ok) override {
    if (client_streaming_) {
      if (ok) {
        // Taken out before the hand-off: the handler's next read may start at once on another
        // thread, into the same buffer.
        grpc::ByteBuffer message;
        message.Swap(&read_buf_);
        shared_->reads.put(std::optional<grpc::ByteBuffer>(std::move(message)));
      } else {
        // gRPC reports the end of the caller's messages and a broken call alike as a failed read;
        // both reach the coroutine as an empty optional.
        shared_->reads.put(std::nullopt);
      }
      return;
    }
    if (!ok) {
      shared_->finish(Status(StatusCode::kInternal, "Missing request message."));
      return;
    }
    const auto& route = *shared_->route;
    if (read_buf_.Length() > route.max_decoding) {
      shared_->finish(too_large_request(read_buf_.Length(), route.max_decoding));
      return;
    }
    // No second read follows, as these methods take one request. The coroutine owns the buffer
    // from here on.
    spawn_first_message(std::move(read_buf_));
  }

  void OnSendInitialMetadataDone(bool ok) override { shared_->metadata_done.put(ok); }
  void OnWriteDone(bool ok) override { shared_->write_done.put(ok); }

  void OnCancel() override {
    // Holding mu while on_cancel runs keeps the stream behind it alive, because
    // run_server_streaming clears on_cancel under the same lock before destroying the stream. The
    // flag covers a cancel that arrives before the handler has returned its stream.
    std::lock_guard lock(shared_->mu);
    shared_->cancelled = true;
    if (shared_->on_cancel) shared_->on_cancel();
  }

  void OnDone() override { delete this; }

  grpc::GenericCallbackServerContext* context() { return ctx_; }
  grpc::ByteBuffer& write_buffer() { return write_buf_; }
  grpc::ByteBuffer& read_buffer() { return read_buf_; }

 private:
  void spawn_first_message(grpc::ByteBuffer buffer);
  void spawn_client_streaming();

  grpc::GenericCallbackServerContext* ctx_;
  asio::any_io_executor executor_;
  std::shared_ptr<CallShared> shared_;
  CallHead head_;
  bool client_streaming_ = false;
  // gRPC uses these buffers while a read or write is in flight, so they live in the reactor, which
  // lasts until OnDone, and must not be changed before the operation completes.
  grpc::ByteBuffer read_buf_;
  grpc::ByteBuffer write_buf_;
};

// Has to run before the operation that sends the metadata, since later additions would not go out.
// An invalid entry is logged and skipped while the others are still sent.
void add_headers(grpc::ServerContextBase& ctx, const Metadata& md, bool trailing) {
  for (const auto& [k, v] : md.entries()) {
    if (!is_valid_metadata_key(k) || !is_valid_metadata_value(k, v)) {
      VORN_ERROR(kServerLogTarget)
          .field("key", k)
          .message("dropping reply metadata that is not valid gRPC metadata");
      continue;
    }
    if (trailing) {
      ctx.AddTrailingMetadata(k, v);
    } else {
      ctx.AddInitialMetadata(k, v);
    }
  }
}

void CallShared::finish(const Status& status) {
  CallReactor* r = take_reactor();
  // A call that is already finished makes this a no-op, so error paths need not know whether a
  // status was sent.
  if (r == nullptr) return;
  add_headers(*r->context(), status.metadata, /*trailing=*/true);
  r->Finish(to_grpc_status(status));
}

void CallShared::write_and_finish(std::string body, const Metadata& headers) {
  CallReactor* r = take_reactor();
  if (r == nullptr) return;
  // Nothing has sent the initial metadata yet on this path, so gRPC sends these headers along with
  // the message.
  add_headers(*r->context(), headers, /*trailing=*/false);
  r->write_buffer() = to_byte_buffer(body);
  r->StartWriteAndFinish(&r->write_buffer(), grpc::WriteOptions(), grpc::Status::OK);
}

bool CallShared::send_initial_metadata(const Metadata& headers) {
  CallReactor* r = peek_reactor();
  if (r == nullptr) return false;
  add_headers(*r->context(), headers, /*trailing=*/false);
  r->StartSendInitialMetadata();
  return true;
}

// The caller must take write_done before writing again, because this replaces the bytes in the
// reactor's buffer. False means that nothing was started, so no write_done will follow.
bool CallShared::write(std::string body) {
  CallReactor* r = peek_reactor();
  if (r == nullptr) return false;
  r->write_buffer() = to_byte_buffer(body);
  r->StartWrite(&r->write_buffer());
  return true;
}

bool CallShared::read() {
  CallReactor* r = peek_reactor();
  if (r == nullptr) return false;
  r->StartRead(&r->read_buffer());
  return true;
}

// Rethrows the exception to get at its text, which goes to the log only. The caller of a method at
// /a/B sees just "/a/B failed". Anything not derived from std::exception is logged as "unknown
// error".
Status implementation_failed(const std::string& path, std::exception_ptr error) {
  std::string what = "unknown error";
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    what = e.what();
  } catch (...) {
  }
  VORN_ERROR(kServerLogTarget)
      .field("method", path)
      .field("error", what)
      .message("service implementation failed");
  return Status(StatusCode::kInternal, fmt::format("{} failed", path));
}

asio::awaitable<void> run_unary(std::shared_ptr<CallShared> shared, std::string body,
                                CallHead head) {
  // Only a starting value: both the try and the catch overwrite it.
  Result<detail::EncodedReply> reply = failure(StatusCode::kInternal, "");
  try {
    reply = co_await shared->route->method.unary(std::move(body), std::move(head));
  } catch (...) {
    reply = tl::unexpected(implementation_failed(shared->path, std::current_exception()));
  }
  if (!reply) {
    shared->finish(reply.error());
    co_return;
  }
  const auto& limit = shared->route->max_encoding;
  if (limit && reply->body.size() > *limit) {
    shared->finish(too_large_reply(shared->path, shared->caller, reply->body.size(), *limit));
    co_return;
  }
  shared->write_and_finish(std::move(reply->body), reply->metadata);
}

// Sends the headers, then one message at a time. The next item is requested only after the
// previous write is confirmed, so a slow connection holds back the stream. It leaves cancelling
// and destroying the stream to run_server_streaming.
asio::awaitable<void> pump_stream(std::shared_ptr<CallShared> shared,
                                  detail::EncodedStream& stream) {
  if (!shared->send_initial_metadata(stream.metadata)) co_return;
  if (!co_await shared->metadata_done.take()) {
    // Even when the caller can no longer receive a status, Finish must be started, or gRPC would
    // not run OnDone and the reactor would stay allocated.
    shared->finish(Status(StatusCode::kCancelled, "the call was cancelled"));
    co_return;
  }
  const auto& limit = shared->route->max_encoding;
  while (true) {
    auto item = co_await stream.next();
    if (!item) {
      shared->finish(Status());
      co_return;
    }
    if (!*item) {
      shared->finish(item->error());
      co_return;
    }
    // Messages before the oversized one have already been sent; this one is dropped and the call
    // ends.
    if (limit && (*item)->size() > *limit) {
      shared->finish(too_large_reply(shared->path, shared->caller, (*item)->size(), *limit));
      co_return;
    }
    if (!shared->write(std::move(**item))) co_return;
    if (!co_await shared->write_done.take()) {
      shared->finish(Status(StatusCode::kCancelled, "the call was cancelled"));
      co_return;
    }
  }
}

asio::awaitable<void> run_server_streaming(std::shared_ptr<CallShared> shared, std::string body,
                                           CallHead head) {
  Result<std::unique_ptr<detail::EncodedStream>> answer = failure(StatusCode::kInternal, "");
  try {
    answer = co_await shared->route->method.server_streaming(std::move(body), std::move(head));
  } catch (...) {
    answer = tl::unexpected(implementation_failed(shared->path, std::current_exception()));
  }
  if (!answer) {
    shared->finish(answer.error());
    co_return;
  }
  std::unique_ptr<detail::EncodedStream> stream = std::move(*answer);
  {
    std::lock_guard lock(shared->mu);
    // A cancel that came while the handler was working found no on_cancel to run, so it is applied
    // here. Testing the flag and setting on_cancel under one lock leaves no gap in which a cancel
    // could be missed.
    if (shared->cancelled) {
      stream->cancel();
    } else {
      auto* raw = stream.get();
      shared->on_cancel = [raw] { raw->cancel(); };
    }
  }
  try {
    co_await pump_stream(shared, *stream);
  } catch (...) {
    // If pump_stream had already finished the call, this logs the error but sends nothing.
    shared->finish(implementation_failed(shared->path, std::current_exception()));
  }
  {
    std::lock_guard lock(shared->mu);
    shared->on_cancel = nullptr;
  }
  // Also reached after a normal end or after OnCancel has cancelled the stream, so cancel must
  // tolerate being called again.
  stream->cancel();
  stream.reset();
}

// The incoming messages of a client-streaming call, read one at a time as the implementation
// asks for them.
class ReactorRequestStream final : public detail::RawRequestStream {
 public:
  explicit ReactorRequestStream(std::shared_ptr<CallShared> shared) : shared_(std::move(shared)) {}

  asio::awaitable<std::optional<Result<std::string>>> next() override {
    if (ended_) co_return std::nullopt;
    // No read was started, so waiting on reads would never end.
    if (!shared_->read()) {
      ended_ = true;
      co_return std::nullopt;
    }
    auto buffer = co_await shared_->reads.take();
    if (!buffer) {
      ended_ = true;
      co_return std::nullopt;
    }
    auto limit = shared_->route->max_decoding;
    if (buffer->Length() > limit) {
      // The error is delivered once; the next call returns nullopt without reading further.
      ended_ = true;
      co_return Result<std::string>(tl::unexpected(too_large_request(buffer->Length(), limit)));
    }
    co_return Result<std::string>(flatten(*buffer));
  }

 private:
  std::shared_ptr<CallShared> shared_;
  bool ended_ = false;
};

// Begins before any message has arrived. The request limit is applied to each message in
// ReactorRequestStream, the reply limit here.
asio::awaitable<void> run_client_streaming(std::shared_ptr<CallShared> shared, CallHead head) {
  Result<detail::EncodedReply> reply = failure(StatusCode::kInternal, "");
  try {
    reply = co_await shared->route->method.client_streaming(
        std::make_unique<ReactorRequestStream>(shared), std::move(head));
  } catch (...) {
    reply = tl::unexpected(implementation_failed(shared->path, std::current_exception()));
  }
  if (!reply) {
    shared->finish(reply.error());
    co_return;
  }
  const auto& limit = shared->route->max_encoding;
  if (limit && reply->body.size() > *limit) {
    shared->finish(too_large_reply(shared->path, shared->caller, reply->body.size(), *limit));
    co_return;
  }
  shared->write_and_finish(std::move(reply->body), reply->metadata);
}

void CallReactor::spawn_first_message(grpc::ByteBuffer buffer) {
  // Copied into locals so that the coroutine does not capture this: the reactor may be deleted
  // while the coroutine is still running.
  auto shared = shared_;
  auto kind = shared->route->method.kind;
  // Flattening and decoding happen on the run time, not on this gRPC thread.
  asio::co_spawn(
      executor_,
      [shared, kind, buffer = std::move(buffer),
       head = std::move(head_)]() mutable -> asio::awaitable<void> {
        std::string body = flatten(buffer);
        // Drops this reference to the received slices before the handler runs, so a long call does
        // not hold the request twice.
        buffer.Clear();
        if (kind == detail::MethodKind::kUnary) {
          co_await run_unary(shared, std::move(body), std::move(head));
        } else {
          co_await run_server_streaming(shared, std::move(body), std::move(head));
        }
      },
      asio::detached);
}

void CallReactor::spawn_client_streaming() {
  asio::co_spawn(executor_, run_client_streaming(shared_, std::move(head_)), asio::detached);
}

// A unary method registered with gRPC under its path. gRPC receives the one request message
// before the handler runs and sends the reply headers, message and status as one batch, without
// the separate read and its reaction that a call on the generic service takes. The checks and
// statuses are the generic path's.
class UnaryReactor final : public grpc::ServerUnaryReactor {
 public:
  UnaryReactor(grpc::CallbackServerContext* ctx, grpc::ByteBuffer* response)
      : ctx_(ctx), response_(response) {}

  void OnDone() override { delete this; }
  // A cancel does not stop the handler. The coroutine's plain pointer stays valid because OnDone
  // cannot come before Finish.
  void OnCancel() override {}

  // Each ends the call; gRPC frees the reactor afterwards, so nothing may touch it again.
  void finish(const Status& status) {
    add_headers(*ctx_, status.metadata, /*trailing=*/true);
    Finish(to_grpc_status(status));
  }
  void reply(std::string_view body, const Metadata& headers) {
    add_headers(*ctx_, headers, /*trailing=*/false);
    *response_ = to_byte_buffer(body);
    Finish(grpc::Status::OK);
  }

  std::string path;
  std::string caller;

 private:
  grpc::CallbackServerContext* ctx_;
  // Belongs to gRPC; it must be filled before Finish with an OK status, which sends it.
  grpc::ByteBuffer* response_;
};

// Each way out must make exactly one call to finish or reply. Without it the call would never end,
// and after it the reactor may already be deleted.
asio::awaitable<void> run_registered_unary(UnaryReactor* reactor,
                                           std::shared_ptr<const Route> route,
                                           grpc::ByteBuffer request, CallHead head) {
  std::string body = flatten(request);
  request.Clear();
  Result<detail::EncodedReply> reply = failure(StatusCode::kInternal, "");
  try {
    reply = co_await route->method.unary(std::move(body), std::move(head));
  } catch (...) {
    reply = tl::unexpected(implementation_failed(reactor->path, std::current_exception()));
  }
  if (!reply) {
    reactor->finish(reply.error());
    co_return;
  }
  const auto& limit = route->max_encoding;
  if (limit && reply->body.size() > *limit) {
    // Reads the path and caller from the reactor, so it has to come before finish.
    Status too_large = too_large_reply(reactor->path, reactor->caller, reply->body.size(), *limit);
    reactor->finish(too_large);
    co_return;
  }
  reactor->reply(reply->body, reply->metadata);
}

// gRPC's metadata strings are views into the call's memory without a terminating null, so they are
// copied by length into a head that the coroutine can own.
CallHead call_head(grpc::ServerContextBase& ctx, std::string path) {
  CallHead head;
  head.path = std::move(path);
  for (const auto& [k, v] : ctx.client_metadata()) {
    head.metadata.add(std::string(k.data(), k.size()), std::string(v.data(), v.size()));
  }
  head.peer = ctx.peer();
  head.auth_context = ctx.auth_context();
  return head;
}

}  // namespace

class Router::Impl final : public grpc::CallbackGenericService {
 public:
  explicit Impl(asio::any_io_executor executor) : executor_(std::move(executor)) {}

  void add(const ServiceServer& server, Interceptor interceptor) {
    auto shared_interceptor =
        interceptor ? std::make_shared<const Interceptor>(std::move(interceptor)) : nullptr;
    // The table is built without the lock and then put in place whole, so a lookup sees either the
    // old or the new methods of a service. Adding the same service name again replaces all its
    // methods.
    auto routes = std::make_shared<ServiceRoutes>();
    for (auto& m : server.methods()) {
      auto route = std::make_shared<Route>();
      route->method = m;
      route->max_decoding = server.max_decoding_message_size();
      route->max_encoding = server.max_encoding_message_size(m.name);
      route->interceptor = shared_interceptor;
      routes->methods.emplace(m.name, std::move(route));
    }
    std::lock_guard lock(mu_);
    services_[std::string(server.service_name())] = std::move(routes);
  }

  grpc::ServerGenericBidiReactor* CreateReactor(grpc::GenericCallbackServerContext* ctx) override {
    std::string_view path = ctx->method();
    // A query part is cut off, so /a/B?x=1 is looked up as /a/B.
    if (auto q = path.find('?'); q != std::string_view::npos) path = path.substr(0, q);
    if (path.empty()) path = "/";
    auto route = find(path);
    if (!route) return new CallReactor(ctx, Status(StatusCode::kUnimplemented, ""));

    CallHead head = call_head(*ctx, std::string(path));
    if (route->interceptor) {
      // The interceptor runs on the gRPC thread before any request message is read; a returned
      // status refuses the call.
      if (auto refusal = (*route->interceptor)(head)) return new CallReactor(ctx, *refusal);
    }
    return new CallReactor(ctx, executor_, std::move(route), std::move(head));
  }

  // A call on a registered unary path (gRPC thread).
  grpc::ServerUnaryReactor* start_unary(grpc::CallbackServerContext* ctx, const std::string& path,
                                        const grpc::ByteBuffer* request,
                                        grpc::ByteBuffer* response) {
    auto* reactor = new UnaryReactor(ctx, response);
    // Looked up for each call, so a service replaced after registration takes effect here too. A
    // method that has gone or is no longer unary is answered with UNIMPLEMENTED.
    auto route = find(path);
    if (!route || route->method.kind != detail::MethodKind::kUnary) {
      // Finishing before the return is allowed: gRPC holds the operation until it has bound the
      // returned reactor, so the pointer is still valid. The same applies if the coroutine below
      // finishes first.
      reactor->finish(Status(StatusCode::kUnimplemented, ""));
      return reactor;
    }
    CallHead head = call_head(*ctx, path);
    if (route->interceptor) {
      if (auto refusal = (*route->interceptor)(head)) {
        reactor->finish(*refusal);
        return reactor;
      }
    }
    reactor->path = path;
    // Must come before head is moved into the coroutine.
    reactor->caller = head.caller.empty() ? head.peer : head.caller;
    if (!request->Valid()) {
      reactor->finish(Status(StatusCode::kInternal, "Missing request message."));
      return reactor;
    }
    if (request->Length() > route->max_decoding) {
      reactor->finish(too_large_request(request->Length(), route->max_decoding));
      return reactor;
    }
    // Flattening and decoding happen on the run time, not on this gRPC thread. The copy shares
    // the received slices.
    grpc::ByteBuffer body(*request);
    asio::co_spawn(
        executor_,
        run_registered_unary(reactor, std::move(route), std::move(body), std::move(head)),
        asio::detached);
    return reactor;
  }

  // The unary paths routed now, as one gRPC service to register on the listener.
  grpc::Service* unary_service() {
    std::vector<std::string> paths;
    {
      std::lock_guard lock(mu_);
      for (const auto& [service, routes] : services_) {
        for (const auto& [method, route] : routes->methods) {
          if (route->method.kind == detail::MethodKind::kUnary) {
            paths.push_back("/" + service + "/" + method);
          }
        }
      }
    }
    // The Impl owns the service and hands out a plain pointer; another call destroys the earlier
    // service. Unary methods added later are not in it, but still work through CreateReactor.
    unary_ = std::make_unique<UnaryMethods>(*this, std::move(paths));
    return unary_.get();
  }

 private:
  class UnaryMethods final : public grpc::Service {
   public:
    UnaryMethods(Impl& router, std::vector<std::string> paths) : paths_(std::move(paths)) {
      for (std::size_t i = 0; i < paths_.size(); ++i) {
        const std::string* path = &paths_[i];
        // gRPC keeps the name's pointer: paths_ does not change after this.
        AddMethod(new grpc::internal::RpcServiceMethod(
            path->c_str(), grpc::internal::RpcMethod::NORMAL_RPC, nullptr));
        // gRPC finds the method by its position in the order of AddMethod calls, so i must be the
        // index of the one just added.
        MarkMethodRawCallback(
            static_cast<int>(i),
            new grpc::internal::CallbackUnaryHandler<grpc::ByteBuffer, grpc::ByteBuffer>(
                [&router, path](grpc::CallbackServerContext* ctx, const grpc::ByteBuffer* request,
                                grpc::ByteBuffer* response) {
                  return router.start_unary(ctx, *path, request, response);
                }));
      }
    }

   private:
    const std::vector<std::string> paths_;
  };

  // For /pkg.Svc/Get the second slash is at index 8, giving service pkg.Svc and method Get. The
  // method is everything after that slash, so a further slash stays in the name and finds no match
  // unless it was added that way. The returned pointer keeps the route alive after the lock is
  // released.
  std::shared_ptr<const Route> find(std::string_view path) {
    // "/" + service + "/" + method, compared byte for byte.
    if (path.size() < 3 || path[0] != '/') return nullptr;
    auto slash = path.find('/', 1);
    if (slash == std::string_view::npos) return nullptr;
    std::string service(path.substr(1, slash - 1));
    std::string method(path.substr(slash + 1));
    std::lock_guard lock(mu_);
    auto s = services_.find(service);
    if (s == services_.end()) return nullptr;
    auto m = s->second->methods.find(method);
    if (m == s->second->methods.end()) return nullptr;
    return m->second;
  }

  asio::any_io_executor executor_;
  std::mutex mu_;
  std::unordered_map<std::string, std::shared_ptr<const ServiceRoutes>> services_;
  std::unique_ptr<UnaryMethods> unary_;
};

Router::Router(asio::any_io_executor executor)
    : impl_(std::make_unique<Impl>(std::move(executor))) {}
Router::~Router() = default;

void Router::add(const ServiceServer& server, Interceptor interceptor) {
  impl_->add(server, std::move(interceptor));
}

// Points into the Router, which must therefore outlive the server built with it.
grpc::CallbackGenericService* Router::generic_service() { return impl_.get(); }

grpc::Service* Router::unary_service() { return impl_->unary_service(); }

// Call this after adding the services, since unary_service takes the list of unary paths at this
// moment.
void configure_server_builder(grpc::ServerBuilder& builder, Router& router) {
  prepare_grpc_process();
  // Keeps gRPC from adding its own health service to the server.
  grpc::EnableDefaultHealthCheckService(false);
  builder.RegisterService(router.unary_service());
  builder.RegisterCallbackGenericService(router.generic_service());
  // This limit is for the whole server; the limit of each route is checked in the reactors, which
  // answer with their own status.
  builder.SetMaxReceiveMessageSize(static_cast<int>(kTransportMessageCeiling));
  // -1 lifts gRPC's send limit, leaving max_encoding as the check on replies.
  builder.SetMaxSendMessageSize(-1);
  builder.AddChannelArgument(GRPC_ARG_MAX_CONCURRENT_STREAMS, kMaxConcurrentStreams);
  builder.AddChannelArgument(GRPC_ARG_KEEPALIVE_PERMIT_WITHOUT_CALLS, 1);
  builder.AddChannelArgument(GRPC_ARG_HTTP2_MIN_RECV_PING_INTERVAL_WITHOUT_DATA_MS,
                             kMinPingIntervalAcceptedMs);
  grpc::ResourceQuota quota("vorn-server");
  quota.Resize(kServerMemoryQuota);
  // The builder takes its own reference to the quota, so the local object may go out of scope.
  builder.SetResourceQuota(quota);
  builder.SetCompressionAlgorithmSupportStatus(GRPC_COMPRESS_DEFLATE, false);
  builder.SetCompressionAlgorithmSupportStatus(GRPC_COMPRESS_GZIP, false);
  builder.SetDefaultCompressionAlgorithm(GRPC_COMPRESS_NONE);
}

}  // namespace vorn::proto
