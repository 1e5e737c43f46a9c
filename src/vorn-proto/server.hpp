// The server side of vorn's internal RPC, as the generated server types see it: a service's
// methods bound to its shared implementation (RaftServer, ControlServer, DispatcherServer,
// NodeCaServer, HealthServer). The Router (router.hpp) serves them on a listener.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vorn-proto/call.hpp"
#include "vorn-proto/status.hpp"

namespace vorn::proto {

namespace detail {

enum class MethodKind { kUnary, kServerStreaming, kClientStreaming };

struct EncodedReply {
  std::string body;
  Metadata metadata;
};

// A server-streaming answer whose messages are already encoded.
class EncodedStream {
 public:
  virtual ~EncodedStream() = default;
  virtual boost::asio::awaitable<std::optional<Result<std::string>>> next() = 0;
  virtual void cancel() noexcept = 0;
  Metadata metadata;
};

// The raw request messages of a client-streaming call (each within the decoding limit).
class RawRequestStream {
 public:
  virtual ~RawRequestStream() = default;
  virtual boost::asio::awaitable<std::optional<Result<std::string>>> next() = 0;
};

// One method of a service, bound to the service's shared implementation.
struct Method {
  std::string name;
  MethodKind kind = MethodKind::kUnary;
  std::function<boost::asio::awaitable<Result<EncodedReply>>(std::string body, CallHead head)>
      unary;
  std::function<boost::asio::awaitable<Result<std::unique_ptr<EncodedStream>>>(std::string body,
                                                                               CallHead head)>
      server_streaming;
  std::function<boost::asio::awaitable<Result<EncodedReply>>(
      std::unique_ptr<RawRequestStream> stream, CallHead head)>
      client_streaming;
};

}  // namespace detail

// The common part of the generated server types.
class ServiceServer {
 public:
  virtual ~ServiceServer() = default;

  // The service's full name, "vorn.internal.v1.Raft".
  virtual std::string_view service_name() const = 0;
  // The methods in declaration order, bound to the shared implementation.
  virtual std::vector<detail::Method> methods() const = 0;

  // Unset: 4 MiB.
  std::size_t max_decoding_message_size() const { return max_decoding_.value_or(kMaxMessageSize); }
  // Unset: no limit.
  std::optional<std::size_t> max_encoding_message_size() const { return max_encoding_; }
  // One method's encoding limit: its own when one was set, else the service's.
  std::optional<std::size_t> max_encoding_message_size(std::string_view method) const {
    const auto it = method_max_encoding_.find(std::string(method));
    return it != method_max_encoding_.end() ? std::optional<std::size_t>(it->second)
                                            : max_encoding_;
  }

 protected:
  std::optional<std::size_t> max_decoding_;
  std::optional<std::size_t> max_encoding_;
  std::map<std::string, std::size_t> method_max_encoding_;
};

// The generated server type of a service over its shared implementation.
template <typename Derived, typename Service>
class GeneratedServer : public ServiceServer {
 public:
  explicit GeneratedServer(std::shared_ptr<Service> implementation)
      : implementation_(std::move(implementation)) {}

  Derived& max_decoding_message_size(std::size_t bytes) {
    max_decoding_ = bytes;
    return static_cast<Derived&>(*this);
  }
  Derived& max_encoding_message_size(std::size_t bytes) {
    max_encoding_ = bytes;
    return static_cast<Derived&>(*this);
  }
  // The encoding limit of one method ("Assignments"), over the service's.
  Derived& method_max_encoding_message_size(std::string method, std::size_t bytes) {
    method_max_encoding_[std::move(method)] = bytes;
    return static_cast<Derived&>(*this);
  }
  using ServiceServer::max_decoding_message_size;
  using ServiceServer::max_encoding_message_size;

  const std::shared_ptr<Service>& implementation() const { return implementation_; }

 protected:
  std::shared_ptr<Service> implementation_;
};

}  // namespace vorn::proto
