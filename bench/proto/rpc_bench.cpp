// Unary round trips on loopback: RaftClient -> gRPC -> Router -> RaftServer -> implementation on
// the Asio run time, and back; beside it the same Vote call on a plain grpc++ callback server
// and callback stub in the same program, the floor the router is measured against.
//
// Each iteration is a batch of sequential calls (one caller) or 50 calls from each of N callers
// at once; "per_call" is the wall time of one call, items_per_second the calls per second.
#include <benchmark/benchmark.h>
#include <grpcpp/grpcpp.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "vorn-proto/proto/raft.grpc.pb.h"
#include "vorn-proto/raft.hpp"
#include "vorn-proto/router.hpp"

namespace {

namespace asio = boost::asio;
namespace v1 = vorn::proto::v1;
namespace gen = vorn::internal::v1;  // the generated messages and grpc++ service
using vorn::proto::Reply;
using vorn::proto::Request;
using vorn::proto::Response;

// The cost of starting an iteration (spawning a coroutine or building a caller, then waiting on a
// future) is spread over this many calls. The router and the plain benchmarks share both counts,
// so their rows compare directly.
constexpr int kSequentialBatch = 100;
constexpr int kPerCaller = 50;

// kIsRate divides the calls by the elapsed time and kInvert turns that into seconds per call: 10
// iterations of 100 calls in 0.1 s give 1000 / 0.1 = 10000 per second, shown as 100 us. With
// overlapping callers it is elapsed time over all calls: 16 callers make 800 calls, and 40 ms for
// them shows as 50 us. The argument must match the calls one iteration really makes.
void report(benchmark::State& state, int calls_per_iteration) {
  auto calls = static_cast<double>(state.iterations()) * calls_per_iteration;
  state.SetItemsProcessed(static_cast<std::int64_t>(calls));
  state.counters["per_call"] =
      benchmark::Counter(calls, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

// --- vorn-proto: Router, Asio bridge, RaftServer and RaftClient -------------------------------

class EchoRaft final : public v1::Raft {
 public:
  asio::awaitable<Reply<v1::AppendEntriesResponse>> append_entries(
      Request<v1::AppendEntriesRequest> request) override {
    v1::AppendEntriesResponse response;
    // The handler owns the request, so the payload string is moved into the response and a 64 KiB
    // body is not copied here.
    response.set_payload(std::move(*request.message.mutable_payload()));
    co_return Response<v1::AppendEntriesResponse>{std::move(response), {}};
  }
  asio::awaitable<Reply<v1::VoteResponse>> vote(Request<v1::VoteRequest> request) override {
    v1::VoteResponse response;
    response.set_payload(std::move(*request.message.mutable_payload()));
    co_return Response<v1::VoteResponse>{std::move(response), {}};
  }
  // The benchmarks call only vote; the snapshot methods answer kUnimplemented because the
  // interface has to be implemented in full.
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
class RouterFixture {
 public:
  // The work guard keeps io_.run() from returning while no coroutine is queued. The threads start
  // in the body, after all members are constructed, so they never see a half-built fixture.
  RouterFixture() : work_(asio::make_work_guard(io_)), router_(io_.get_executor()) {
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
    router_.add(v1::RaftServer(std::make_shared<EchoRaft>())
                    .max_decoding_message_size(vorn::proto::kMaxMessageSize)
                    .max_encoding_message_size(vorn::proto::kMaxMessageSize));
    grpc::ServerBuilder builder;
    vorn::proto::configure_server_builder(builder, router_);
    // Port 0 lets the system pick a free port. The number is written to `port` by BuildAndStart,
    // so the channel can only be made after it.
    int port = 0;
    builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port);
    server_ = builder.BuildAndStart();
    channel_ = vorn::proto::insecure_channel("127.0.0.1:" + std::to_string(port));
  }
  // The server shuts down first, while the run time's threads can still finish handlers. Only then
  // is the guard released and the context stopped, which lets both run() calls return and the
  // joins complete. A thread left unjoined would end the program when the vector is destroyed.
  ~RouterFixture() {
    server_->Shutdown();
    work_.reset();
    io_.stop();
    for (auto& t : threads_) t.join();
  }

  asio::io_context& io() { return io_; }
  const std::shared_ptr<grpc::Channel>& channel() { return channel_; }

 private:
  // Members are destroyed in reverse order, so the channel, server and router go before the
  // io_context whose executor the router was given.
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::vector<std::thread> threads_;
  vorn::proto::Router router_;
  std::unique_ptr<grpc::Server> server_;
  std::shared_ptr<grpc::Channel> channel_;
};

// The channel is taken by value because the coroutine runs on another thread after co_spawn
// returns, and its frame needs its own reference. The calls go strictly one after another; the
// result is the number that failed, and a failure does not stop the rest.
asio::awaitable<int> router_calls(std::shared_ptr<grpc::Channel> channel, int count,
                                  std::size_t payload) {
  v1::RaftClient client(std::move(channel));
  v1::VoteRequest request;
  request.set_from(1);
  request.set_payload(std::string(payload, 'p'));
  int failed = 0;
  for (int i = 0; i < count; ++i) {
    auto reply = co_await client.vote(request);
    // A reply of the wrong length counts as a failure too, so a truncated or empty echo cannot
    // pass for a fast call. The order matters: the reply is read only when it holds a message.
    if (!reply || reply->message.payload().size() != payload) ++failed;
  }
  co_return failed;
}

void BM_RouterSequential(benchmark::State& state) {
  // The fixture is built outside the loop, so starting the server and threads is not timed.
  RouterFixture fx;
  auto payload = static_cast<std::size_t>(state.range(0));
  for (auto _ : state) {
    auto failed = asio::co_spawn(fx.io(), router_calls(fx.channel(), kSequentialBatch, payload),
                                 asio::use_future);
    // The benchmark thread only blocks here while the run time does the work. Its own CPU time
    // would say little, hence UseRealTime in the registration.
    if (failed.get() != 0) state.SkipWithError("call failed");
  }
  report(state, kSequentialBatch);
}
BENCHMARK(BM_RouterSequential)->Arg(64)->Arg(64 * 1024)->UseRealTime();

void BM_RouterConcurrent(benchmark::State& state) {
  RouterFixture fx;
  const int callers = static_cast<int>(state.range(0));
  for (auto _ : state) {
    // All callers are spawned before the first get(), so they overlap on one channel and the two
    // threads. An iteration lasts until the slowest caller is done.
    std::vector<std::future<int>> futures;
    for (int w = 0; w < callers; ++w) {
      futures.push_back(
          asio::co_spawn(fx.io(), router_calls(fx.channel(), kPerCaller, 64), asio::use_future));
    }
    for (auto& f : futures) {
      if (f.get() != 0) state.SkipWithError("call failed");
    }
  }
  report(state, callers * kPerCaller);
}
BENCHMARK(BM_RouterConcurrent)->Arg(16)->Arg(64)->UseRealTime()->Unit(benchmark::kMillisecond);

// --- plain grpc++: generated callback service and callback stub --------------------------------

class RawEcho final : public gen::Raft::CallbackService {
  grpc::ServerUnaryReactor* Vote(grpc::CallbackServerContext* ctx, const gen::VoteRequest* request,
                                 gen::VoteResponse* response) override {
    // The request is const here, so the payload is copied, unlike in EchoRaft, which moves it.
    response->set_payload(request->payload());
    auto* reactor = ctx->DefaultReactor();
    reactor->Finish(grpc::Status::OK);
    return reactor;
  }
};

class RawFixture {
 public:
  RawFixture() {
    grpc::ServerBuilder builder;
    builder.RegisterService(&service_);
    int port = 0;
    builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port);
    server_ = builder.BuildAndStart();
    // The channel comes from the same helper as in RouterFixture, so both sides use the same
    // client channel settings.
    stub_ = gen::Raft::NewStub(vorn::proto::insecure_channel("127.0.0.1:" + std::to_string(port)));
  }
  ~RawFixture() { server_->Shutdown(); }

  gen::Raft::Stub& stub() { return *stub_; }

 private:
  // Declared before the server so that it is destroyed after it: RegisterService keeps only a
  // pointer to the service.
  RawEcho service_;
  std::unique_ptr<grpc::Server> server_;
  std::unique_ptr<gen::Raft::Stub> stub_;
};

// One caller: `count` calls, each started from the completion of the one before (as a
// coroutine resumes after its co_await); `done` is set after the last.
class RawCaller {
 public:
  // `count` must be at least 1: on_done decrements before it tests for zero, so a count of 0 would
  // go to -1 and the promise would not be set at the end of the batch.
  RawCaller(gen::Raft::Stub& stub, int count, std::size_t payload, std::promise<int> done)
      : stub_(stub), left_(count), payload_(payload), done_(std::move(done)) {
    request_.set_from(1);
    request_.set_payload(std::string(payload, 'p'));
  }

  void start() {
    // A ClientContext serves one call only, so each call gets a new one. Request, response and
    // context are members because gRPC uses them until the callback runs; for the same reason the
    // object must not move or be destroyed while a call is open.
    ctx_ = std::make_unique<grpc::ClientContext>();
    response_.Clear();
    stub_.async()->Vote(ctx_.get(), &request_, &response_,
                        [this](grpc::Status status) { on_done(status); });
  }

 private:
  // Runs on a gRPC thread. Only one call per caller is open at a time, so the counters need no
  // lock.
  void on_done(const grpc::Status& status) {
    if (!status.ok() || response_.payload().size() != payload_) ++failed_;
    if (--left_ == 0) {
      // Once the last future is ready raw_run may destroy this object, so no member is touched
      // after this.
      done_.set_value(failed_);
      return;
    }
    start();
  }

  gen::Raft::Stub& stub_;
  int left_;
  std::size_t payload_;
  std::promise<int> done_;
  int failed_ = 0;
  std::unique_ptr<grpc::ClientContext> ctx_;
  gen::VoteRequest request_;
  gen::VoteResponse response_;
};

int raw_run(gen::Raft::Stub& stub, int callers, int count, std::size_t payload) {
  // The callers are held by pointer because each callback captures `this`; growing the vector must
  // not move them.
  std::vector<std::unique_ptr<RawCaller>> all;
  std::vector<std::future<int>> futures;
  for (int i = 0; i < callers; ++i) {
    std::promise<int> done;
    // The future is taken before the promise is moved into the caller.
    futures.push_back(done.get_future());
    all.push_back(std::make_unique<RawCaller>(stub, count, payload, std::move(done)));
  }
  // Started only when all are built, so the callers overlap. Every future is then waited for, even
  // after a failure, which keeps `all` alive until the last callback has reported.
  for (auto& c : all) c->start();
  int failed = 0;
  for (auto& f : futures) failed += f.get();
  return failed;
}

void BM_RawSequential(benchmark::State& state) {
  RawFixture fx;
  auto payload = static_cast<std::size_t>(state.range(0));
  for (auto _ : state) {
    if (raw_run(fx.stub(), 1, kSequentialBatch, payload) != 0) state.SkipWithError("call failed");
  }
  report(state, kSequentialBatch);
}
BENCHMARK(BM_RawSequential)->Arg(64)->Arg(64 * 1024)->UseRealTime();

void BM_RawConcurrent(benchmark::State& state) {
  RawFixture fx;
  const int callers = static_cast<int>(state.range(0));
  for (auto _ : state) {
    if (raw_run(fx.stub(), callers, kPerCaller, 64) != 0) state.SkipWithError("call failed");
  }
  report(state, callers * kPerCaller);
}
BENCHMARK(BM_RawConcurrent)->Arg(16)->Arg(64)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
