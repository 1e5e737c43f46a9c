// What a service implementation sees of one call, and what it answers: request and reply
// messages with their metadata, the per-request extensions, and the message streams of the
// streaming methods.
//
// Implementations build the values they pass as named locals first and pass them with std::move
// (docs/conventions.md):
//
//   Request<VoteRequest> request{std::move(message), {}, {}};
//   auto reply = co_await service.vote(std::move(request));   // not vote(Request<...>{...})
#pragma once

#include <any>
#include <boost/asio/awaitable.hpp>
#include <memory>
#include <optional>
#include <string>
#include <typeindex>
#include <unordered_map>
#include <utility>

#include "vorn-proto/status.hpp"

namespace grpc {
class AuthContext;
}

namespace vorn::proto {

// Values attached to a request by the code in front of the service (the authorization
// interceptor puts the caller's identity here), one per type.
class Extensions {
 public:
  template <typename T>
  void insert(T value) {
    values_[std::type_index(typeid(T))] = std::move(value);
  }
  template <typename T>
  const T* get() const {
    auto it = values_.find(std::type_index(typeid(T)));
    if (it == values_.end()) return nullptr;
    return std::any_cast<T>(&it->second);
  }

 private:
  std::unordered_map<std::type_index, std::any> values_;
};

// The head of an incoming call, as the router hands it to an interceptor and then to the
// implementation.
struct CallHead {
  std::string path;  // the method path, query removed
  Metadata metadata;
  Extensions extensions;
  std::string peer;  // the transport's peer text ("ipv4:127.0.0.1:5555")
  std::shared_ptr<const grpc::AuthContext> auth_context;
  // A short name of the caller for log lines (a node id); interceptors may set it.
  std::string caller;
};

// A unary or server-streaming request: the decoded message with its metadata and extensions.
template <typename M>
struct Request {
  M message;
  Metadata metadata;
  Extensions extensions;
};

// A reply message with the metadata sent in the reply headers.
template <typename M>
struct Response {
  M message;
  Metadata metadata;
};

// What a unary or client-streaming operation answers.
template <typename M>
using Reply = Result<Response<M>>;

// The items of a server-streaming answer: each a message or the status that ends the stream.
template <typename M>
class ReplyStream {
 public:
  virtual ~ReplyStream() = default;
  // The next item; nullopt at the clean end of the stream (the call then ends with OK).
  virtual boost::asio::awaitable<std::optional<Result<M>>> next() = 0;
  // Ends the stream from the consuming side (the caller cancelled or the connection closed):
  // a pending next() returns nullopt soon and the producer sees a closed stream. Thread-safe,
  // never blocks.
  virtual void cancel() noexcept = 0;
};

// What a server-streaming operation answers: the stream with the reply headers' metadata, or
// a status at once.
template <typename M>
struct StreamResponse {
  std::unique_ptr<ReplyStream<M>> stream;
  Metadata metadata;
};

template <typename M>
using StreamReply = Result<StreamResponse<M>>;

// The incoming messages of a client-streaming call. Dropping it unread is allowed.
template <typename M>
class RequestStream {
 public:
  virtual ~RequestStream() = default;
  // The next message, a status when the stream failed (a message that does not decode or is
  // too large, a cancelled call), or nullopt when the client finished sending.
  virtual boost::asio::awaitable<std::optional<Result<M>>> next() = 0;
};

// A client-streaming request: the incoming stream with the request's metadata and extensions.
template <typename M>
struct StreamingRequest {
  std::unique_ptr<RequestStream<M>> stream;
  Metadata metadata;
  Extensions extensions;
};

}  // namespace vorn::proto
