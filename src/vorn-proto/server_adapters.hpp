// The per-method adapters of the generated server types: decode the request, call the
// implementation's operation with a clone of its shared reference, encode the answer. Included
// only by the .cpp files of the services.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <string>
#include <utility>

#include "vorn-proto/server.hpp"
#include "vorn-proto/wire.hpp"

namespace vorn::proto::detail {

template <typename Svc, typename Req, typename Resp>
using UnaryOp = boost::asio::awaitable<Reply<Resp>> (Svc::*)(Request<Req>);
template <typename Svc, typename Req, typename Resp>
using ServerStreamingOp = boost::asio::awaitable<StreamReply<Resp>> (Svc::*)(Request<Req>);
template <typename Svc, typename Req, typename Resp>
using ClientStreamingOp = boost::asio::awaitable<Reply<Resp>> (Svc::*)(StreamingRequest<Req>);

template <typename Svc, typename Req, typename Resp>
boost::asio::awaitable<Result<EncodedReply>> run_unary_op(std::shared_ptr<Svc> impl,
                                                          UnaryOp<Svc, Req, Resp> op,
                                                          std::string body, CallHead head) {
  auto request = decode<Req>(body);
  if (!request) co_return tl::unexpected(std::move(request.error()));
  body.clear();
  // A named argument (docs/conventions.md).
  Request<Req> argument{std::move(*request), std::move(head.metadata), std::move(head.extensions)};
  Reply<Resp> reply = co_await ((*impl).*op)(std::move(argument));
  if (!reply) co_return tl::unexpected(std::move(reply.error()));
  co_return EncodedReply{encode_message(reply->message), std::move(reply->metadata)};
}

template <typename M>
class EncodingStream final : public EncodedStream {
 public:
  explicit EncodingStream(std::unique_ptr<ReplyStream<M>> inner) : inner_(std::move(inner)) {}
  boost::asio::awaitable<std::optional<Result<std::string>>> next() override {
    auto item = co_await inner_->next();
    if (!item) co_return std::nullopt;
    if (!*item) co_return Result<std::string>(tl::unexpected(std::move(item->error())));
    co_return Result<std::string>(encode_message(**item));
  }
  void cancel() noexcept override { inner_->cancel(); }

 private:
  std::unique_ptr<ReplyStream<M>> inner_;
};

template <typename Svc, typename Req, typename Resp>
boost::asio::awaitable<Result<std::unique_ptr<EncodedStream>>> run_server_streaming_op(
    std::shared_ptr<Svc> impl, ServerStreamingOp<Svc, Req, Resp> op, std::string body,
    CallHead head) {
  auto request = decode<Req>(body);
  if (!request) co_return tl::unexpected(std::move(request.error()));
  body.clear();
  Request<Req> argument{std::move(*request), std::move(head.metadata), std::move(head.extensions)};
  StreamReply<Resp> reply = co_await ((*impl).*op)(std::move(argument));
  if (!reply) co_return tl::unexpected(std::move(reply.error()));
  std::unique_ptr<EncodedStream> stream =
      std::make_unique<EncodingStream<Resp>>(std::move(reply->stream));
  stream->metadata = std::move(reply->metadata);
  co_return stream;
}

template <typename M>
class DecodingRequestStream final : public RequestStream<M> {
 public:
  explicit DecodingRequestStream(std::unique_ptr<RawRequestStream> raw) : raw_(std::move(raw)) {}
  boost::asio::awaitable<std::optional<Result<M>>> next() override {
    auto item = co_await raw_->next();
    if (!item) co_return std::nullopt;
    if (!*item) co_return Result<M>(tl::unexpected(std::move(item->error())));
    co_return decode<M>(**item);
  }

 private:
  std::unique_ptr<RawRequestStream> raw_;
};

template <typename Svc, typename Req, typename Resp>
boost::asio::awaitable<Result<EncodedReply>> run_client_streaming_op(
    std::shared_ptr<Svc> impl, ClientStreamingOp<Svc, Req, Resp> op,
    std::unique_ptr<RawRequestStream> raw, CallHead head) {
  StreamingRequest<Req> argument{std::make_unique<DecodingRequestStream<Req>>(std::move(raw)),
                                 std::move(head.metadata), std::move(head.extensions)};
  Reply<Resp> reply = co_await ((*impl).*op)(std::move(argument));
  if (!reply) co_return tl::unexpected(std::move(reply.error()));
  co_return EncodedReply{encode_message(reply->message), std::move(reply->metadata)};
}

template <typename Svc, typename Req, typename Resp>
Method unary_method(std::string name, std::shared_ptr<Svc> impl, UnaryOp<Svc, Req, Resp> op) {
  Method m;
  m.name = std::move(name);
  m.kind = MethodKind::kUnary;
  m.unary = [impl, op](std::string body, CallHead head) {
    return run_unary_op<Svc, Req, Resp>(impl, op, std::move(body), std::move(head));
  };
  return m;
}

template <typename Svc, typename Req, typename Resp>
Method server_streaming_method(std::string name, std::shared_ptr<Svc> impl,
                               ServerStreamingOp<Svc, Req, Resp> op) {
  Method m;
  m.name = std::move(name);
  m.kind = MethodKind::kServerStreaming;
  m.server_streaming = [impl, op](std::string body, CallHead head) {
    return run_server_streaming_op<Svc, Req, Resp>(impl, op, std::move(body), std::move(head));
  };
  return m;
}

template <typename Svc, typename Req, typename Resp>
Method client_streaming_method(std::string name, std::shared_ptr<Svc> impl,
                               ClientStreamingOp<Svc, Req, Resp> op) {
  Method m;
  m.name = std::move(name);
  m.kind = MethodKind::kClientStreaming;
  m.client_streaming = [impl, op](std::unique_ptr<RawRequestStream> raw, CallHead head) {
    return run_client_streaming_op<Svc, Req, Resp>(impl, op, std::move(raw), std::move(head));
  };
  return m;
}

}  // namespace vorn::proto::detail
