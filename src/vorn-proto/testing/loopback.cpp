#include "vorn-proto/testing/loopback.hpp"

#include <grpcpp/grpcpp.h>

#include "vorn-proto/client.hpp"

namespace vorn::proto::testing {

Loopback::Loopback(int threads)
    : work_(std::make_unique<
            boost::asio::executor_work_guard<boost::asio::io_context::executor_type>>(
          io_.get_executor())),
      router_(io_.get_executor()) {
  for (int i = 0; i < threads; ++i) threads_.emplace_back([this] { io_.run(); });
}

Loopback::~Loopback() {
  channel_.reset();
  // Every test ends its calls before teardown; whatever is still open is cancelled at once.
  if (server_) server_->Shutdown(std::chrono::system_clock::now());
  server_.reset();
  work_.reset();
  io_.stop();
  for (auto& t : threads_) t.join();
}

void Loopback::start(grpc::CallbackGenericService* raw) {
  grpc::ServerBuilder builder;
  if (raw != nullptr) {
    builder.RegisterCallbackGenericService(raw);
  } else {
    configure_server_builder(builder, router_);
  }
  int port = 0;
  builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port);
  server_ = builder.BuildAndStart();
  if (!server_ || port == 0) throw std::runtime_error("cannot start the loopback gRPC server");
  address_ = "127.0.0.1:" + std::to_string(port);
}

std::shared_ptr<grpc::Channel> Loopback::channel() {
  if (!channel_) channel_ = insecure_channel(address_);
  return channel_;
}

}  // namespace vorn::proto::testing
