// Test support: an in-process gRPC server on loopback (no TLS) around a vorn Router, with the
// Asio run time its services run on and a channel to it.
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "vorn-proto/router.hpp"

namespace grpc {
class Server;
class Channel;
class CallbackGenericService;
}  // namespace grpc

namespace vorn::proto::testing {

class Loopback {
 public:
  explicit Loopback(int threads = 2);
  ~Loopback();

  Router& router() { return router_; }
  boost::asio::any_io_executor executor() { return io_.get_executor(); }

  // Starts the server on 127.0.0.1 with an ephemeral port, serving the router, or `raw` in its
  // place when given (a hand-written generic service for faults the router never produces).
  void start(grpc::CallbackGenericService* raw = nullptr);
  const std::string& address() const { return address_; }
  std::shared_ptr<grpc::Channel> channel();

  // Runs `work` on the run time and waits for its result (a generous bound stops a hung test).
  template <typename T>
  T run(boost::asio::awaitable<T> work) {
    auto future = boost::asio::co_spawn(io_, std::move(work), boost::asio::use_future);
    if (future.wait_for(std::chrono::seconds(120)) != std::future_status::ready) {
      throw std::runtime_error("coroutine did not finish within 120 s");
    }
    return future.get();
  }

 private:
  boost::asio::io_context io_;
  std::unique_ptr<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_;
  std::vector<std::thread> threads_;
  Router router_;
  std::unique_ptr<grpc::Server> server_;
  std::string address_;
  std::shared_ptr<grpc::Channel> channel_;
};

}  // namespace vorn::proto::testing
