// Unary round trips per second on loopback: RaftClient -> gRPC -> Router -> RaftServer ->
// implementation on the Asio run time, and back.
#include <benchmark/benchmark.h>
#include <grpcpp/grpcpp.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "vorn-proto/raft.hpp"
#include "vorn-proto/router.hpp"

namespace {

namespace asio = boost::asio;
namespace v1 = vorn::proto::v1;
using vorn::proto::Reply;
using vorn::proto::Request;
using vorn::proto::Response;

class EchoRaft final : public v1::Raft {
 public:
  asio::awaitable<Reply<v1::AppendEntriesResponse>> append_entries(
      Request<v1::AppendEntriesRequest> request) override {
    v1::AppendEntriesResponse response;
    response.set_payload(std::move(*request.message.mutable_payload()));
    co_return Response<v1::AppendEntriesResponse>{std::move(response), {}};
  }
  asio::awaitable<Reply<v1::VoteResponse>> vote(Request<v1::VoteRequest> request) override {
    v1::VoteResponse response;
    response.set_payload(std::move(*request.message.mutable_payload()));
    co_return Response<v1::VoteResponse>{std::move(response), {}};
  }
  asio::awaitable<Reply<v1::InstallSnapshotResponse>> install_snapshot(
      Request<v1::InstallSnapshotRequest>) override {
    co_return vorn::proto::failure(vorn::proto::StatusCode::kUnimplemented, "");
  }
  asio::awaitable<Reply<v1::InstallSnapshotResponse>> stream_install_snapshot(
      vorn::proto::StreamingRequest<v1::SnapshotChunk>) override {
    co_return vorn::proto::failure(vorn::proto::StatusCode::kUnimplemented, "");
  }
};

// One server and one client on loopback, sharing a run time of two threads.
class Fixture {
 public:
  Fixture() : work_(asio::make_work_guard(io_)), router_(io_.get_executor()) {
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
    router_.add(v1::RaftServer(std::make_shared<EchoRaft>())
                    .max_decoding_message_size(vorn::proto::kMaxMessageSize)
                    .max_encoding_message_size(vorn::proto::kMaxMessageSize));
    grpc::ServerBuilder builder;
    vorn::proto::configure_server_builder(builder, router_);
    int port = 0;
    builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port);
    server_ = builder.BuildAndStart();
    channel_ = vorn::proto::insecure_channel("127.0.0.1:" + std::to_string(port));
  }
  ~Fixture() {
    server_->Shutdown();
    work_.reset();
    io_.stop();
    for (auto& t : threads_) t.join();
  }

  asio::io_context& io() { return io_; }
  const std::shared_ptr<grpc::Channel>& channel() { return channel_; }

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::vector<std::thread> threads_;
  vorn::proto::Router router_;
  std::unique_ptr<grpc::Server> server_;
  std::shared_ptr<grpc::Channel> channel_;
};

asio::awaitable<int> calls(std::shared_ptr<grpc::Channel> channel, int count, std::size_t payload) {
  v1::RaftClient client(std::move(channel));
  v1::VoteRequest request;
  request.set_from(1);
  request.set_payload(std::string(payload, 'p'));
  int failed = 0;
  for (int i = 0; i < count; ++i) {
    auto reply = co_await client.vote(request);
    if (!reply) ++failed;
  }
  co_return failed;
}

// Sequential calls from one coroutine: the latency of one round trip.
void BM_UnaryRoundTrip(benchmark::State& state) {
  Fixture fx;
  auto payload = static_cast<std::size_t>(state.range(0));
  for (auto _ : state) {
    int failed = asio::co_spawn(fx.io(), calls(fx.channel(), 1, payload), asio::use_future).get();
    if (failed != 0) state.SkipWithError("call failed");
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_UnaryRoundTrip)->Arg(64)->Arg(64 * 1024)->UseRealTime();

// Many coroutines calling at once: round trips per second through one channel.
void BM_UnaryConcurrent(benchmark::State& state) {
  Fixture fx;
  const int workers = static_cast<int>(state.range(0));
  constexpr int kPerWorker = 50;
  for (auto _ : state) {
    std::vector<std::future<int>> futures;
    for (int w = 0; w < workers; ++w) {
      futures.push_back(
          asio::co_spawn(fx.io(), calls(fx.channel(), kPerWorker, 64), asio::use_future));
    }
    for (auto& f : futures) {
      if (f.get() != 0) state.SkipWithError("call failed");
    }
  }
  state.SetItemsProcessed(state.iterations() * workers * kPerWorker);
}
BENCHMARK(BM_UnaryConcurrent)->Arg(16)->Arg(64)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
