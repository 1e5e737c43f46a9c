// The client side of vorn's internal RPC: calls through gRPC's generic callback stub, with the
// shared message limits, no compression, and the two kinds of deadline the callers use.
//
// Every call runs as an Asio coroutine; gRPC's reactions only hand their results over to it.
// A unary call whose reply carries no message fails with INTERNAL "Missing response message.";
// a reply message over the decoding limit fails with OUT_OF_RANGE, one that does not decode with
// INTERNAL naming the message and field; a request over the encoding limit fails with
// OUT_OF_RANGE before anything is sent. A status from the server comes back unchanged, with the
// metadata of its headers and trailers.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vorn-proto/call.hpp"
#include "vorn-proto/status.hpp"
#include "vorn-proto/wire.hpp"

namespace grpc {
class Channel;
class ChannelArguments;
}  // namespace grpc

namespace vorn::proto {

// The two size limits of a client; unset decoding means 4 MiB, unset encoding no limit.
struct ClientLimits {
  std::optional<std::size_t> max_decoding;
  std::optional<std::size_t> max_encoding;

  std::size_t decoding() const { return max_decoding.value_or(kMaxMessageSize); }
  // Both limits at 4 MiB, as vorn's Raft, Control, Dispatcher and Health clients set them.
  static ClientLimits both_4mib() { return {kMaxMessageSize, kMaxMessageSize}; }
};

// How one call is bounded in time, and the metadata it sends.
struct CallOptions {
  // Sent as the request's standard "grpc-timeout"; gRPC ends the call with DEADLINE_EXCEEDED.
  std::optional<std::chrono::milliseconds> timeout;
  // A local timer only: no header is sent. When it fires before the call is done, the call is
  // cancelled (the server sees its stream cancelled) and ends with DEADLINE_EXCEEDED
  // "timed out". For a server-streaming call it runs until the reply stream is open.
  std::optional<std::chrono::milliseconds> timer;
  Metadata metadata;

  static CallOptions none() { return {}; }
  static CallOptions with_timeout(std::chrono::milliseconds t) { return {t, std::nullopt, {}}; }
  static CallOptions with_timer(std::chrono::milliseconds t) { return {std::nullopt, t, {}}; }
};

// Client calls that still hold gRPC resources. A finished or dropped call lets go of them on
// the run time of the coroutine that made it (never on a gRPC thread), so a program that tears
// down its run time waits until this reaches 0 while the run time still runs.
std::size_t active_client_calls();

// The text of a local timer's expiry.
inline constexpr std::string_view kTimedOut = "timed out";

namespace detail {

struct RawReply {
  std::string body;
  Metadata metadata;
};

// An open server-streaming call. Dropping it cancels the call if it is still running.
class RawClientStream {
 public:
  struct State;
  explicit RawClientStream(std::shared_ptr<State> state);
  ~RawClientStream();
  RawClientStream(const RawClientStream&) = delete;
  RawClientStream& operator=(const RawClientStream&) = delete;

  // The next message (within the decoding limit), the status that ended the stream, or nullopt
  // at its clean end.
  boost::asio::awaitable<std::optional<Result<std::string>>> next();
  // The metadata of the reply headers.
  const Metadata& headers() const { return headers_; }
  // Cancels the call; a later next() gives the end of the stream.
  void cancel();

 private:
  friend boost::asio::awaitable<Result<std::unique_ptr<RawClientStream>>> server_streaming_call(
      std::shared_ptr<grpc::Channel>, std::string, std::string, ClientLimits, CallOptions);

  std::shared_ptr<State> state_;
  Metadata headers_;
  std::size_t max_decoding_ = kMaxMessageSize;
  bool ended_ = false;
};

boost::asio::awaitable<Result<RawReply>> unary_call(std::shared_ptr<grpc::Channel> channel,
                                                    std::string path, std::string body,
                                                    ClientLimits limits, CallOptions options);

boost::asio::awaitable<Result<std::unique_ptr<RawClientStream>>> server_streaming_call(
    std::shared_ptr<grpc::Channel> channel, std::string path, std::string body, ClientLimits limits,
    CallOptions options);

boost::asio::awaitable<Result<RawReply>> client_streaming_call(
    std::shared_ptr<grpc::Channel> channel, std::string path, std::vector<std::string> bodies,
    ClientLimits limits, CallOptions options);

}  // namespace detail

// The reply stream of a server-streaming call, decoding each message as it is read.
template <typename M>
class ClientStream {
 public:
  // An empty stream, already at its end.
  ClientStream() = default;
  explicit ClientStream(std::unique_ptr<detail::RawClientStream> raw) : raw_(std::move(raw)) {}

  // The next message, the status that ended the stream (a message that does not decode ends
  // it with INTERNAL), or nullopt at the clean end.
  boost::asio::awaitable<std::optional<Result<M>>> next() {
    if (!raw_) co_return std::nullopt;
    auto item = co_await raw_->next();
    if (!item) co_return std::nullopt;
    if (!*item) co_return Result<M>(tl::unexpected(std::move(item->error())));
    auto message = decode<M>(**item);
    if (!message) raw_->cancel();
    co_return message;
  }
  const Metadata& headers() const { return raw_ ? raw_->headers() : kNoHeaders; }
  void cancel() {
    if (raw_) raw_->cancel();
  }

 private:
  static inline const Metadata kNoHeaders{};
  std::unique_ptr<detail::RawClientStream> raw_;
};

// A unary call on `path` with message types Req and Resp.
template <typename Resp, typename Req>
boost::asio::awaitable<Result<Response<Resp>>> call_unary(std::shared_ptr<grpc::Channel> channel,
                                                          std::string path, const Req& request,
                                                          ClientLimits limits,
                                                          CallOptions options) {
  // Named arguments only (docs/conventions.md).
  std::string body = encode_message(request);
  auto raw = co_await detail::unary_call(std::move(channel), std::move(path), std::move(body),
                                         limits, std::move(options));
  if (!raw) co_return tl::unexpected(std::move(raw.error()));
  auto message = decode<Resp>(raw->body);
  if (!message) co_return tl::unexpected(std::move(message.error()));
  co_return Response<Resp>{std::move(*message), std::move(raw->metadata)};
}

template <typename Resp, typename Req>
boost::asio::awaitable<Result<ClientStream<Resp>>> call_server_streaming(
    std::shared_ptr<grpc::Channel> channel, std::string path, const Req& request,
    ClientLimits limits, CallOptions options) {
  std::string body = encode_message(request);
  auto raw = co_await detail::server_streaming_call(std::move(channel), std::move(path),
                                                    std::move(body), limits, std::move(options));
  if (!raw) co_return tl::unexpected(std::move(raw.error()));
  co_return ClientStream<Resp>(std::move(*raw));
}

template <typename Resp, typename Req>
boost::asio::awaitable<Result<Response<Resp>>> call_client_streaming(
    std::shared_ptr<grpc::Channel> channel, std::string path, const std::vector<Req>& requests,
    ClientLimits limits, CallOptions options) {
  std::vector<std::string> bodies;
  bodies.reserve(requests.size());
  for (const auto& r : requests) bodies.push_back(encode_message(r));
  auto raw = co_await detail::client_streaming_call(std::move(channel), std::move(path),
                                                    std::move(bodies), limits, std::move(options));
  if (!raw) co_return tl::unexpected(std::move(raw.error()));
  auto message = decode<Resp>(raw->body);
  if (!message) co_return tl::unexpected(std::move(message.error()));
  co_return Response<Resp>{std::move(*message), std::move(raw->metadata)};
}

// Channel settings every vorn channel needs: the transport's message ceiling (the clients
// check the 4 MiB limits themselves and answer OUT_OF_RANGE) and no compression.
// What every service client shares: the channel, the message size limits and the unary call.
// `Derived` is the service's client, so the limit setters chain on it.
template <typename Derived>
class ServiceClient {
 public:
  Derived& max_decoding_message_size(std::size_t bytes) {
    limits_.max_decoding = bytes;
    return static_cast<Derived&>(*this);
  }
  Derived& max_encoding_message_size(std::size_t bytes) {
    limits_.max_encoding = bytes;
    return static_cast<Derived&>(*this);
  }

 protected:
  ServiceClient(std::shared_ptr<grpc::Channel> channel, std::string_view service,
                ClientLimits limits)
      : channel_(std::move(channel)), service_(service), limits_(limits) {}

  // "/<service>/<method>"
  std::string path(std::string_view method) const {
    std::string out;
    out.reserve(service_.size() + method.size() + 2);
    out += '/';
    out += service_;
    out += '/';
    out += method;
    return out;
  }

  template <typename Resp, typename Req>
  boost::asio::awaitable<Result<Response<Resp>>> unary(std::string_view method, const Req& request,
                                                       CallOptions options) const {
    auto channel = channel_;
    auto method_path = path(method);
    co_return co_await call_unary<Resp>(std::move(channel), std::move(method_path), request,
                                        limits_, std::move(options));
  }

  std::shared_ptr<grpc::Channel> channel_;
  std::string_view service_;
  ClientLimits limits_;
};

void apply_channel_arguments(grpc::ChannelArguments& args);

// Settings of the gRPC library for the whole process, made once: its mutexes' lock-order tracking
// (on in the distribution's build of the library it uses) is turned off; it took a few percent
// of every call's CPU. Called by the daemon at start and by every channel and server set-up here.
void prepare_grpc_process();

// A channel without TLS to `target` ("host:port" or "unix:/path"), with the settings above.
// For the co-located dispatcher socket, tests and benchmarks; peers use TLS channels.
std::shared_ptr<grpc::Channel> insecure_channel(const std::string& target);

}  // namespace vorn::proto
