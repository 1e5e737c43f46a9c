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
  // Dropped client calls let go of their gRPC resources on this run time: let them.
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (active_client_calls() > 0 && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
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
  // Without flow-control probing: a probe still in flight when a test ends (after a message
  // of megabytes) makes the server's destruction wait about 10 s.
  builder.AddChannelArgument(GRPC_ARG_HTTP2_BDP_PROBE, 0);
  int port = 0;
  builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port);
  server_ = builder.BuildAndStart();
  if (!server_ || port == 0) throw std::runtime_error("cannot start the loopback gRPC server");
  address_ = "127.0.0.1:" + std::to_string(port);
}

std::shared_ptr<grpc::Channel> Loopback::channel() {
  if (!channel_) {
    grpc::ChannelArguments args;
    apply_channel_arguments(args);
    args.SetInt(GRPC_ARG_HTTP2_BDP_PROBE, 0);  // as on the server, see start()
    channel_ = grpc::CreateCustomChannel(address_, grpc::InsecureChannelCredentials(), args);
  }
  return channel_;
}

}  // namespace vorn::proto::testing
