// The router, the generated server types, the clients and the Asio bridge, end to end over an
// in-process gRPC server on loopback.
#include <grpcpp/generic/async_generic_service.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "vorn-base/log/log_capture.hpp"
#include "vorn-base/testing/eventually.hpp"
#include "vorn-proto/control.hpp"
#include "vorn-proto/dispatcher.hpp"
#include "vorn-proto/health.hpp"
#include "vorn-proto/node_ca.hpp"
#include "vorn-proto/proto/raft.grpc.pb.h"
#include "vorn-proto/raft.hpp"
#include "vorn-proto/redirect.hpp"
#include "vorn-proto/reply_queue.hpp"
#include "vorn-proto/testing/loopback.hpp"

namespace vorn::proto {
namespace {

namespace asio = boost::asio;
namespace v1 = vorn::proto::v1;
using namespace std::chrono_literals;
using namespace std::string_literals;

// Waits for `condition` with a generous bound; false when the bound passed.
bool eventually(const std::function<bool()>& condition, std::chrono::seconds bound = 30s) {
  // The call is qualified with vorn::testing because this function has the same name; the
  // condition is polled from the calling test thread, so what it reads must be atomic or otherwise
  // shared safely with the run time.
  return vorn::testing::eventually(condition, bound, 5ms);
}

// Built outside the coroutines (docs/conventions.md).
Metadata one_entry(std::string key, std::string value) {
  Metadata md;
  md.add(std::move(key), std::move(value));
  return md;
}

// Named values only inside co_await expressions (docs/conventions.md).
Result<v1::SessionMessage> ended_with_status() {
  // This error is sent through the reply queue as an item instead of being returned by the method,
  // so the client has already received its headers and earlier messages when the stream ends with
  // this status and its "x-why" metadata.
  return failure(StatusCode::kFailedPrecondition, "session ended", one_entry("x-why", "test"));
}

// Suspends on a timer of the executor it runs on, so that executor stays free for other work while
// the test waits. The timer lives in the coroutine frame and so outlasts the wait.
asio::awaitable<void> sleep_for(std::chrono::milliseconds d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(asio::use_awaitable);
}

// Raft implementation whose methods each count their entry. A test that expects a call to be
// refused in front of the implementation checks that `calls` did not move. The counter is atomic
// because methods run on the router's executor while the test thread reads it; the plain fields
// are set before the call that depends on them.
class FakeRaft final : public v1::Raft {
 public:
  std::atomic<int> calls{0};
  std::size_t vote_reply_size = 0;  // 0: echo the request
  bool read_chunks = false;

  asio::awaitable<Reply<v1::AppendEntriesResponse>> append_entries(
      Request<v1::AppendEntriesRequest> request) override {
    ++calls;
    v1::AppendEntriesResponse response;
    response.set_payload("appended:" + request.message.payload());
    co_return Response<v1::AppendEntriesResponse>{std::move(response), {}};
  }
  asio::awaitable<Reply<v1::VoteResponse>> vote(Request<v1::VoteRequest> request) override {
    ++calls;
    v1::VoteResponse response;
    // With a size of 3 the payload is "vvv", which also tells this instance's answer from the
    // echoing one. A size of kMaxMessageSize makes the encoded reply larger than that limit,
    // because the field's tag and length come on top.
    if (vote_reply_size > 0) {
      response.set_payload(std::string(vote_reply_size, 'v'));
    } else {
      response.set_payload("vote from " + std::to_string(request.message.from()));
    }
    co_return Response<v1::VoteResponse>{std::move(response), one_entry("x-answered-by", "fake")};
  }
  asio::awaitable<Reply<v1::InstallSnapshotResponse>> install_snapshot(
      Request<v1::InstallSnapshotRequest>) override {
    ++calls;
    // The metadata has to reach the client along with the code and text, which is what the status
    // test reads back from the error.
    co_return failure(StatusCode::kUnavailable, "not started", one_entry("x-detail", "starting"));
  }
  asio::awaitable<Reply<v1::InstallSnapshotResponse>> stream_install_snapshot(
      StreamingRequest<v1::SnapshotChunk> request) override {
    ++calls;
    if (!read_chunks) {
      // Dropped unread, as the cluster's implementation does.
      co_return failure(StatusCode::kUnimplemented,
                        "StreamInstallSnapshot is not served; send InstallSnapshot per chunk");
    }
    std::string seen;
    // next() gives an optional around a Result: an empty optional is the client's end of stream,
    // while a filled one holds either a chunk or the error that stopped the reading.
    while (auto chunk = co_await request.stream->next()) {
      // A read error becomes the call's own status; the chunks gathered so far are dropped.
      if (!*chunk) co_return tl::unexpected(chunk->error());
      seen += (*chunk)->data();
    }
    v1::InstallSnapshotResponse response;
    response.set_payload(seen);
    co_return Response<v1::InstallSnapshotResponse>{std::move(response), {}};
  }
};

// Value that the interceptor in SetUp attaches to a Control call. It is looked up by its type, so
// the interceptor and the implementation must name the same struct.
struct CallerName {
  std::string node;
};

// Control implementation that shows what crossed the router: values computed from the request, a
// redirect status, a reply of chosen size and the extension set by the interceptor.
class FakeControl final : public v1::Control {
 public:
  std::atomic<int> calls{0};
  // Length of the `response` field, not of the whole message: kMaxMessageSize here gives an
  // encoded reply a few bytes over the limit.
  std::size_t propose_reply_size = 0;

  asio::awaitable<Reply<v1::JoinRaftResponse>> join_raft(
      Request<v1::JoinRaftRequest> request) override {
    ++calls;
    v1::JoinRaftResponse response;
    // The id is the length of the node id, so "abcde" gives 5; a request that arrived empty would
    // give 0.
    response.set_raft_id(request.message.node_id().size());
    response.add_removed_members(3);
    response.add_removed_members(300);
    co_return Response<v1::JoinRaftResponse>{std::move(response), {}};
  }
  asio::awaitable<Reply<v1::LeaveRaftResponse>> leave_raft(Request<v1::LeaveRaftRequest>) override {
    ++calls;
    // The leader's address travels inside the status, and the client gets it back with
    // leader_addr_from_status.
    co_return tl::unexpected(leader_redirect_status("10.0.0.2:2377", "not the leader"));
  }
  asio::awaitable<Reply<v1::ProposeActionsResponse>> propose_actions(
      Request<v1::ProposeActionsRequest>) override {
    ++calls;
    v1::ProposeActionsResponse response;
    response.set_response(std::string(propose_reply_size, 'r'));
    co_return Response<v1::ProposeActionsResponse>{std::move(response), {}};
  }
  asio::awaitable<Reply<v1::ClusterInfoResponse>> cluster_info(
      Request<v1::ClusterInfoRequest> request) override {
    ++calls;
    v1::ClusterInfoResponse response;
    // The lookup gives a null pointer when nothing of that type was attached, and cluster_id then
    // stays empty. A reply of "node-7" therefore shows that the interceptor's value reached the
    // implementation.
    if (const auto* caller = request.extensions.get<CallerName>()) {
      response.set_cluster_id(caller->node);
    }
    co_return Response<v1::ClusterInfoResponse>{std::move(response), {}};
  }
};

// Observes the producer side of an answer stream.
struct Producer {
  // Shared between the producing coroutine and the test, which asks it for queued() and
  // is_closed() while the coroutine may be suspended in send().
  std::shared_ptr<QueueSender<Result<v1::AssignmentsMessage>>> sender;
  // Counts items the queue has taken, not items the client has read: with a full queue, 16 of the
  // counted items are still waiting in it.
  std::atomic<int> sent{0};
  // True from just before a send until it returns, so it stays true while the producer is held up
  // by a full queue.
  std::atomic<bool> waiting{false};
  // Set once a send reports that the queue is closed, just before the producer ends.
  std::atomic<bool> freed{false};
};

// Numbered, padded session messages, as fast as the stream takes them.
asio::awaitable<void> send_many(QueueSender<Result<v1::SessionMessage>> sender, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) {
    v1::SessionMessage m;
    // The number and the padding letter belong together, so a message mixed up with its neighbour
    // is noticed: message 27 is "m27" followed by 512 times 'b', since 27 % 26 is 1.
    m.set_session_id("m" + std::to_string(i));
    m.set_root_ca_bundle(std::string(512, static_cast<char>('a' + i % 26)));
    Result<v1::SessionMessage> item(std::move(m));
    // A false result means the receiving end is gone, so producing more would be pointless. When
    // the coroutine ends, its sender is destroyed and the stream ends with it.
    if (!co_await sender.send(std::move(item))) co_return;
  }
}

// Dispatcher implementation whose session stream follows a script chosen by the test and whose
// assignments stream is fed without end by a separate coroutine. The test sets the mode, gates and
// sizes before it makes the call; afterwards it follows progress through the atomics and the
// shared senders.
class FakeDispatcher final : public v1::Dispatcher {
 public:
  // kScriptOk sends three messages and ends, kScriptStatus sends one message and then an error,
  // kEmptyId sends a message with an empty id. kManual leaves the sender to the test,
  // kDelayHeaders holds the answer back behind `gate`, and kMany streams `many` messages from a
  // coroutine of its own.
  enum class SessionMode { kScriptOk, kScriptStatus, kDelayHeaders, kManual, kEmptyId, kMany };
  SessionMode session_mode = SessionMode::kScriptOk;
  std::size_t many = 0;                    // kMany's messages, each numbered and padded
  std::optional<QueueReceiver<int>> gate;  // kDelayHeaders waits on it
  std::shared_ptr<QueueSender<Result<v1::SessionMessage>>> manual;  // kManual's producer
  // Set right before the method returns, so a false value after a client timeout shows that the
  // headers were still being held back.
  std::atomic<bool> session_returned{false};
  std::optional<QueueReceiver<int>> heartbeat_gate;  // a "slow" heartbeat waits on it

  // Large items make a connection that nobody reads stop accepting data after few of them, so that
  // the queue behind it fills quickly.
  std::size_t assignment_size = 256 * 1024;
  std::shared_ptr<Producer> producer = std::make_shared<Producer>();

  asio::awaitable<StreamReply<v1::SessionMessage>> session(Request<v1::SessionRequest>) override {
    // The headers go out when this method hands over its stream, so waiting here, before the
    // return, is what delays them. The wait ends when the test closes the other end of the gate.
    if (session_mode == SessionMode::kDelayHeaders && gate) co_await gate->receive();
    // The two ends of one queue: the stream goes to the router with the response, while the sender
    // stays here, moves to the test or moves to a coroutine. If it stays here it is destroyed on
    // return, which ends the stream after the queued items; no close() is needed.
    auto [sender, stream] = make_reply_queue<v1::SessionMessage>();
    auto message = [](const char* id) {
      v1::SessionMessage m;
      m.set_session_id(std::move(id));
      return Result<v1::SessionMessage>(std::move(m));
    };
    switch (session_mode) {
      case SessionMode::kScriptOk:
        // These sends finish before anyone reads, because the router gets the stream only at the
        // return below and the queue has room for 16 items. A script longer than that would wait
        // here for a reader that cannot come yet, so long streams need their own coroutine as in
        // kMany.
        co_await sender.send(message("s1"));
        co_await sender.send(message("s2"));
        co_await sender.send(message("s3"));
        break;
      case SessionMode::kScriptStatus:
        co_await sender.send(message("s1"));
        // The error item is the last thing in the queue and becomes the status of the stream.
        co_await sender.send(ended_with_status());
        break;
      case SessionMode::kEmptyId:
        co_await sender.send(message(""));
        break;
      case SessionMode::kManual:
        // Moving the sender to the heap keeps it alive after the return, so the stream stays open
        // and idle until the test sends, closes it or cancels the call. The assignment comes
        // before the headers, so a client that has its stream open can read `manual`.
        manual = std::make_shared<QueueSender<Result<v1::SessionMessage>>>(std::move(sender));
        break;
      case SessionMode::kDelayHeaders:
        break;
      case SessionMode::kMany:
        // Spawned apart so that this method can return the stream first; with 3,000 messages and
        // room for 16, sending them inline would never reach the return. The coroutine owns the
        // sender from here on.
        asio::co_spawn(co_await asio::this_coro::executor, send_many(std::move(sender), many),
                       asio::detached);
        break;
    }
    session_returned = true;
    co_return StreamResponse<v1::SessionMessage>{std::move(stream), one_entry("x-session", "open")};
  }

  asio::awaitable<Reply<v1::HeartbeatResponse>> heartbeat(
      Request<v1::HeartbeatRequest> request) override {
    // The session id picks the slow path, so a heartbeat with another id is answered at once even
    // when a gate is set.
    if (request.message.session_id() == "slow" && heartbeat_gate) {
      co_await heartbeat_gate->receive();
    }
    v1::HeartbeatResponse response;
    response.mutable_period()->set_seconds(5);
    co_return Response<v1::HeartbeatResponse>{std::move(response), {}};
  }

  asio::awaitable<Reply<v1::UpdateTaskStatusResponse>> update_task_status(
      Request<v1::UpdateTaskStatusRequest> request) override {
    v1::UpdateTaskStatusResponse response;
    // A refused update is reported inside the response and the call itself succeeds, so one bad
    // update does not cost the caller the others. With states 512 and 800 in a request, the second
    // alone comes back as refused.
    for (const auto& u : request.message.updates()) {
      if (u.state() == 800) {
        v1::refuse_status_update(response, u.task_id(),
                                 "a desired-state marker is never an observed state");
      }
    }
    co_return Response<v1::UpdateTaskStatusResponse>{std::move(response), {}};
  }

  asio::awaitable<StreamReply<v1::AssignmentsMessage>> assignments(
      Request<v1::AssignmentsRequest>) override {
    auto [sender, stream] = make_reply_queue<v1::AssignmentsMessage>();
    // The sender is stored before the producer is spawned and before the stream is returned, so
    // both the coroutine and a test whose stream has opened find it in place.
    producer->sender =
        std::make_shared<QueueSender<Result<v1::AssignmentsMessage>>>(std::move(sender));
    auto executor = co_await asio::this_coro::executor;
    // The producer must run beside this method: it has no end of its own, and nothing drains the
    // queue until the stream has been returned.
    asio::co_spawn(executor, produce(producer, assignment_size), asio::detached);
    co_return StreamResponse<v1::AssignmentsMessage>{std::move(stream), {}};
  }

 private:
  // Sends numbered items until the queue closes. It is static and holds its own reference to the
  // Producer, so it does not depend on the dispatcher object staying alive.
  static asio::awaitable<void> produce(std::shared_ptr<Producer> p, std::size_t size) {
    for (int n = 1;; ++n) {
      v1::AssignmentsMessage m;
      m.set_type(v1::AssignmentsMessage::INCREMENTAL);
      m.set_results_in("label-" + std::to_string(n));
      m.add_changes()->mutable_assignment()->mutable_task()->set_payload(std::string(size, 't'));
      p->waiting = true;
      // Suspends while the queue is full. This is where a client that does not read holds the
      // producer back, and where a cancelled call wakes it with false.
      bool ok = co_await p->sender->send(std::move(m));
      p->waiting = false;
      if (!ok) {
        p->freed = true;
        co_return;
      }
      ++p->sent;
    }
  }
};

// NodeCa implementation with fixed or request-derived answers: the certificate text repeats the
// node id that was asked for, and an empty token takes the redirect path.
class FakeNodeCa final : public v1::NodeCa {
 public:
  asio::awaitable<Reply<v1::GetRootCaCertificateResponse>> get_root_ca_certificate(
      Request<v1::GetRootCaCertificateRequest>) override {
    v1::GetRootCaCertificateResponse response;
    response.set_root_ca_bundle("-----BEGIN CERTIFICATE-----");
    co_return Response<v1::GetRootCaCertificateResponse>{std::move(response), {}};
  }
  asio::awaitable<Reply<v1::IssueNodeCertificateResponse>> issue_node_certificate(
      Request<v1::IssueNodeCertificateRequest> request) override {
    if (request.message.token().empty()) {
      co_return tl::unexpected(leader_redirect_status("10.0.0.9:2377", "not the leader"));
    }
    v1::IssueNodeCertificateResponse response;
    response.set_node_id("n1");
    // Availability 3 gives role 2 and any other value gives role 1, so the answer depends on a
    // field of the request.
    response.set_role(request.message.availability() == 3 ? 2 : 1);
    co_return Response<v1::IssueNodeCertificateResponse>{std::move(response), {}};
  }
  asio::awaitable<Reply<v1::NodeCertificateStatusResponse>> node_certificate_status(
      Request<v1::NodeCertificateStatusRequest> request) override {
    v1::NodeCertificateStatusResponse response;
    response.set_status(2);
    response.set_certificate("cert for " + request.message.node_id());
    co_return Response<v1::NodeCertificateStatusResponse>{std::move(response), {}};
  }
};

// Fixture that serves the four fakes and the health service from one loopback listener. SetUp adds
// the routes and then starts the listener; the tests change the fakes' fields afterwards, which
// works because the servers share the same objects.
class RouterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Raft without an encoding limit, so that an oversized reply reaches the client.
    lb.router().add(v1::RaftServer(raft).max_decoding_message_size(kMaxMessageSize));
    // Control is the one service here with an interceptor, so tests on refusals, extensions and
    // the logged caller go through it.
    lb.router().add(v1::ControlServer(control)
                        .max_decoding_message_size(kMaxMessageSize)
                        .max_encoding_message_size(kMaxMessageSize),
                    [](CallHead& head) -> std::optional<Status> {
                      // Returning a status ends the call here, before the request is decoded, and
                      // the implementation does not run. Tests trigger it with an "x-refuse" entry
                      // in the call's metadata, whatever its value.
                      if (head.metadata.get("x-refuse")) {
                        return Status(StatusCode::kPermissionDenied, "refused in front");
                      }
                      // The extension goes to the implementation, while `caller` below is what the
                      // router writes as `node` when it logs an error of this call.
                      head.extensions.insert(CallerName{"node-7"});
                      head.caller = "node-7";
                      return std::nullopt;
                    });
    lb.router().add(v1::DispatcherServer(dispatcher)
                        .max_decoding_message_size(kMaxMessageSize)
                        .max_encoding_message_size(kMaxMessageSize));
    lb.router().add(v1::NodeCaServer(node_ca)
                        .max_decoding_message_size(kMaxMessageSize)
                        .max_encoding_message_size(kMaxMessageSize));
    // The empty name stands for the server as a whole. The three entries registered here are also
    // the ones the NotFound text lists, so a change here changes the message expected in
    // HealthCheckAndWatch.
    registry->set_serving("");
    registry->set_serving("raft");
    registry->set_not_serving("control");
    lb.router().add(health::HealthServer(std::make_shared<health::HealthService>(registry))
                        .max_decoding_message_size(kMaxMessageSize)
                        .max_encoding_message_size(kMaxMessageSize));
    // Starting comes after the routes are added, so that the unary methods are registered with
    // gRPC by path; services added later take the generic route, which the RouterRoutes tests
    // cover.
    lb.start();
  }

  template <typename T>
  T run(asio::awaitable<T> work) {
    // Blocks the calling thread until the coroutine has finished and hands back its result. It is
    // also called from several reader threads at once.
    return lb.run(std::move(work));
  }

  // Sends the given bytes to the given path without a typed client in between, so a test can use
  // paths and bodies that the generated clients would not produce. The reply body comes back
  // undecoded.
  Result<detail::RawReply> raw_unary(std::string path, std::string body, CallOptions options = {}) {
    return run(detail::unary_call(lb.channel(), std::move(path), std::move(body), ClientLimits{},
                                  std::move(options)));
  }

  std::shared_ptr<FakeRaft> raft = std::make_shared<FakeRaft>();
  std::shared_ptr<FakeControl> control = std::make_shared<FakeControl>();
  std::shared_ptr<FakeDispatcher> dispatcher = std::make_shared<FakeDispatcher>();
  std::shared_ptr<FakeNodeCa> node_ca = std::make_shared<FakeNodeCa>();
  std::shared_ptr<health::HealthRegistry> registry = std::make_shared<health::HealthRegistry>();
  // Declared last and therefore destroyed first, while the fixture still holds its fakes and the
  // registry.
  testing::Loopback lb;
};

TEST_F(RouterTest, UnaryCallsOfEveryService) {
  v1::RaftClient raft_client(lb.channel());
  v1::VoteRequest vote;
  vote.set_from(4);
  auto voted = run(raft_client.vote(vote));
  ASSERT_TRUE(voted) << voted.error().to_string();
  EXPECT_EQ(voted->message.payload(), "vote from 4");
  EXPECT_EQ(voted->metadata.get("x-answered-by"), "fake");

  v1::AppendEntriesRequest append;
  append.set_payload("cbor");
  auto appended = run(raft_client.append_entries(append));
  ASSERT_TRUE(appended);
  EXPECT_EQ(appended->message.payload(), "appended:cbor");

  v1::ControlClient control_client(lb.channel());
  v1::JoinRaftRequest join;
  join.set_node_id("abcde");
  auto joined = run(control_client.join_raft(join));
  ASSERT_TRUE(joined);
  EXPECT_EQ(joined->message.raft_id(), 5U);
  EXPECT_EQ(joined->message.removed_members_size(), 2);

  v1::NodeCaClient ca_client(lb.channel());
  auto root = run(ca_client.get_root_ca_certificate({}));
  ASSERT_TRUE(root);
  EXPECT_EQ(root->message.root_ca_bundle(), "-----BEGIN CERTIFICATE-----");
  v1::NodeCertificateStatusRequest status_request;
  status_request.set_node_id("n1");
  auto status = run(ca_client.node_certificate_status(status_request));
  ASSERT_TRUE(status);
  EXPECT_EQ(status->message.certificate(), "cert for n1");

  v1::DispatcherClient dispatcher_client(lb.channel());
  auto beat = run(dispatcher_client.heartbeat({}));
  ASSERT_TRUE(beat);
  EXPECT_EQ(beat->message.period().seconds(), 5);
}

// Uses the stub generated by gRPC itself in place of vorn's client, so agreement between the two
// sides of this library is not enough to pass. The call blocks the test thread while the
// implementation runs on the router's executor.
TEST_F(RouterTest, GeneratedStubsInteroperate) {
  auto stub = vorn::internal::v1::Raft::NewStub(lb.channel());
  grpc::ClientContext ctx;
  v1::VoteRequest request;
  request.set_from(11);
  v1::VoteResponse response;
  auto status = stub->Vote(&ctx, request, &response);
  ASSERT_TRUE(status.ok()) << status.error_message();
  EXPECT_EQ(response.payload(), "vote from 11");
}

TEST_F(RouterTest, StatusesAndTheirMetadataPassThrough) {
  v1::ControlClient control_client(lb.channel());
  auto left = run(control_client.leave_raft({}));
  ASSERT_FALSE(left);
  EXPECT_EQ(left.error().code, StatusCode::kFailedPrecondition);
  EXPECT_EQ(left.error().message, "not the leader");
  // The address is recovered from the status alone, so this also shows that its metadata survived
  // the trip.
  EXPECT_EQ(leader_addr_from_status(left.error()), "10.0.0.2:2377");

  v1::RaftClient raft_client(lb.channel());
  auto snapshot = run(raft_client.install_snapshot({}));
  ASSERT_FALSE(snapshot);
  EXPECT_EQ(snapshot.error().code, StatusCode::kUnavailable);
  EXPECT_EQ(snapshot.error().metadata.get("x-detail"), "starting");
}

TEST_F(RouterTest, InterceptorAttachesExtensionsOrRefuses) {
  v1::ControlClient control_client(lb.channel());
  auto info = run(control_client.cluster_info({}));
  ASSERT_TRUE(info);
  EXPECT_EQ(info->message.cluster_id(), "node-7");

  CallOptions options;
  options.metadata.add("x-refuse", "1");
  // Counts are compared before and after because the accepted call above has already raised the
  // counter.
  int before = control->calls;
  auto refused = run(control_client.cluster_info({}, options));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, StatusCode::kPermissionDenied);
  EXPECT_EQ(refused.error().message, "refused in front");
  EXPECT_EQ(control->calls, before);
}

TEST_F(RouterTest, UnknownPathsAreUnimplementedWithoutMessage) {
  // Paths are matched exactly and with their case: "/vote" is not "/Vote", a further segment is
  // not ignored, and a known method under an unknown service is not found.
  const std::string paths[] = {
      "/vorn.internal.v1.Raft/vote",
      "/vorn.internal.v1.Raft/Vote/extra",
      "/vorn.internal.v1.Nope/Vote",
      "/grpc.health.v1.Health/check",
      "/vorn.internal.v1.Dispatcher/session",
      "/vorn.internal.v1.Control/clusterInfo",
      "/vorn.internal.v1.NodeCA/GetRootCaCertificate",
  };
  for (const auto& path : paths) {
    auto reply = raw_unary(path, "");
    ASSERT_FALSE(reply) << path;
    EXPECT_EQ(reply.error().code, StatusCode::kUnimplemented) << path;
    // The empty text is part of the contract, so a message added to this answer would break peers
    // that compare it.
    EXPECT_EQ(reply.error().message, "") << path;
  }
  // Neither fake was entered, so the refusals came from the routing and not from an
  // implementation.
  EXPECT_EQ(raft->calls, 0);
  EXPECT_EQ(control->calls, 0);
  // The connection stays usable.
  v1::RaftClient raft_client(lb.channel());
  // The same channel is used again, so a refusal that broke the connection or left a call hanging
  // on it would show here.
  EXPECT_TRUE(run(raft_client.vote({})));
}

TEST_F(RouterTest, PathWithAQueryIsRouted) {
  v1::VoteRequest vote;
  vote.set_from(3);
  // The body is encoded by hand because raw_unary deals in bytes; the reply is decoded by hand
  // below for the same reason.
  auto reply = raw_unary("/vorn.internal.v1.Raft/Vote?via=query", encode_message(vote));
  ASSERT_TRUE(reply) << reply.error().to_string();
  auto decoded = decode<v1::VoteResponse>(reply->body);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->payload(), "vote from 3");
}

TEST_F(RouterTest, RequestOverFourMebibytesIsOutOfRangeBeforeTheImplementation) {
  v1::VoteRequest vote;
  // The payload field costs 5 bytes besides its content: one for the tag and four for the length,
  // since lengths from 2,097,152 up to 268,435,455 take a four-byte varint. With 4,194,300 bytes
  // of content the message is 4,194,305 bytes, one over the limit.
  vote.set_payload(std::string(kMaxMessageSize + 1 - 5, 'p'));
  ASSERT_EQ(vote.ByteSizeLong(), kMaxMessageSize + 1);
  auto reply = raw_unary("/vorn.internal.v1.Raft/Vote", encode_message(vote));
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error().code, StatusCode::kOutOfRange);
  EXPECT_EQ(raft->calls, 0);

  // Exactly 4 MiB is accepted.
  vote.set_payload(std::string(kMaxMessageSize - 5, 'p'));
  ASSERT_EQ(vote.ByteSizeLong(), kMaxMessageSize);
  EXPECT_TRUE(raw_unary("/vorn.internal.v1.Raft/Vote", encode_message(vote)));
  // One call in total: the request at the limit ran the implementation, and the one a byte larger
  // did not.
  EXPECT_EQ(raft->calls, 1);
}

TEST_F(RouterTest, ClientRefusesToSendOverItsEncodingLimit) {
  v1::ControlClient control_client(lb.channel());
  v1::ProposeActionsRequest request;
  // The string alone fills the limit, so its tag and length push the encoded request over it. The
  // client must notice this before sending, which the unchanged call count confirms.
  request.set_actions(std::string(kMaxMessageSize, 'a'));
  auto reply = run(control_client.propose_actions(request));
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error().code, StatusCode::kOutOfRange);
  EXPECT_EQ(control->calls, 0);
}

TEST_F(RouterTest, WrongWireTypeIsInternalNamingMessageAndField) {
  int before = control->calls;
  // The bytes are a tag for field 1 with the length-delimited wire type, a length of 1 and one
  // byte of content. raft_id is not of that wire type, so decoding fails and the error must name
  // the field.
  auto reply = raw_unary("/vorn.internal.v1.Control/LeaveRaft", "\x0a\x01\x07"s);
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error().code, StatusCode::kInternal);
  EXPECT_NE(reply.error().message.find("LeaveRaftRequest.raft_id"), std::string::npos)
      << reply.error().message;
  EXPECT_EQ(control->calls, before);

  // A tag of zero means field number 0, which protobuf does not allow. The `s` suffix matters: a
  // plain literal would be cut at the leading zero byte and give an empty body, which is a valid
  // message.
  auto zero = raw_unary("/vorn.internal.v1.Raft/Vote", "\x00\x01"s);
  ASSERT_FALSE(zero);
  EXPECT_EQ(zero.error().code, StatusCode::kInternal);
}

TEST_F(RouterTest, EmptyRequestStreamIsMissingRequestMessage) {
  // One unary and one server-streaming method, since both need exactly one request message. The
  // client-streaming call with an empty list closes its side without sending a message, which is
  // different from sending a message of zero bytes.
  for (const char* path : {"/vorn.internal.v1.Raft/Vote", "/vorn.internal.v1.Dispatcher/Session"}) {
    auto reply = run(detail::client_streaming_call(lb.channel(), path, {}, ClientLimits{}, {}));
    ASSERT_FALSE(reply) << path;
    EXPECT_EQ(reply.error().code, StatusCode::kInternal) << path;
    EXPECT_EQ(reply.error().message, "Missing request message.") << path;
  }
  EXPECT_EQ(raft->calls, 0);
}

TEST_F(RouterTest, CompressedRequestIsUnimplemented) {
  auto stub = vorn::internal::v1::Raft::NewStub(lb.channel());
  grpc::ClientContext ctx;
  ctx.set_compression_algorithm(GRPC_COMPRESS_GZIP);
  v1::VoteRequest request;
  // The payload is long and repetitive because gRPC sends a message uncompressed when compressing
  // does not make it smaller; a tiny request could slip through as an ordinary one.
  request.set_payload(std::string(1024, 'z'));
  v1::VoteResponse response;
  auto status = stub->Vote(&ctx, request, &response);
  EXPECT_EQ(status.error_code(), grpc::StatusCode::UNIMPLEMENTED) << status.error_message();
  EXPECT_EQ(raft->calls, 0);
}

TEST_F(RouterTest, ReplyOverTheEncodingLimitIsOutOfRangeAndLogged) {
  // The capture must exist before the call, since it has to see the error logged while the reply
  // is being sent.
  logging::ScopedCapture capture;
  control->propose_reply_size = kMaxMessageSize;
  v1::ControlClient control_client(lb.channel());
  auto reply = run(control_client.propose_actions({}));
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error().code, StatusCode::kOutOfRange);
  // The log record shows that the server refused the reply; the client's code alone could also
  // come from its own decoding limit. "node-7" is the caller set by the interceptor.
  EXPECT_EQ(capture.count({.level = logging::Level::error,
                           .target = "vorn_proto::server",
                           .fields = {{"method", "/vorn.internal.v1.Control/ProposeActions"},
                                      {"node", "node-7"}}}),
            1U);
}

TEST_F(RouterTest, ClientRefusesAReplyOverItsDecodingLimit) {
  raft->vote_reply_size = kMaxMessageSize;  // the encoded reply is a few bytes more
  v1::RaftClient raft_client(lb.channel());
  auto reply = run(raft_client.vote({}));
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error().code, StatusCode::kOutOfRange);
  // The implementation did run and its reply was sent, as the Raft service has no encoding limit
  // in this fixture. The refusal therefore happens in the client.
  EXPECT_EQ(raft->calls, 1);
}

TEST_F(RouterTest, ClientStreamingIsRefusedUnreadOrRead) {
  v1::RaftClient raft_client(lb.channel());
  // A client stream may be empty, so zero chunks must not turn into "Missing request message.";
  // with three chunks the status must still arrive although the implementation left them unread.
  for (std::size_t n : {0U, 3U}) {
    std::vector<v1::SnapshotChunk> chunks(n);
    auto reply = run(raft_client.stream_install_snapshot(chunks));
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error().code, StatusCode::kUnimplemented);
    EXPECT_EQ(reply.error().message,
              "StreamInstallSnapshot is not served; send InstallSnapshot per chunk");
  }
  // The shape itself works: an implementation that reads gets every chunk.
  raft->read_chunks = true;
  std::vector<v1::SnapshotChunk> chunks(3);
  chunks[0].set_data("a");
  chunks[1].set_data("b");
  chunks[2].set_data("c");
  auto reply = run(raft_client.stream_install_snapshot(chunks));
  ASSERT_TRUE(reply) << reply.error().to_string();
  EXPECT_EQ(reply->message.payload(), "abc");
}

// Reads a stream to its end. The stream is taken by value so that the coroutine owns it across its
// suspensions, and an error item is kept in the result, so callers must check an item before they
// use its message.
asio::awaitable<std::vector<Result<v1::SessionMessage>>> drain(
    ClientStream<v1::SessionMessage> stream) {
  std::vector<Result<v1::SessionMessage>> items;
  while (auto item = co_await stream.next()) items.push_back(std::move(*item));
  co_return items;
}

// Each side reads its next message while the callback of the last may still be running: a
// message must be whole and its own however close behind the last one it comes.
TEST_F(RouterTest, MessagesBackToBackArriveWholeAndInOrderBothWays) {
  // Far more than the 16 items a reply queue holds, so sender and reader have to take turns many
  // times; the padding alone comes to 1,536,000 bytes per session stream.
  constexpr std::size_t kMessages = 3'000;
  dispatcher->session_mode = FakeDispatcher::SessionMode::kMany;
  dispatcher->many = kMessages;
  // One slot per reader, sized before the threads start. No lock is needed, because each thread
  // writes its own string and the test reads them after the joins.
  std::vector<std::string> faults(4);
  std::vector<std::thread> readers;
  for (std::size_t r = 0; r < faults.size(); ++r) {
    // The four sessions run at once over the shared channel, and each call gets its own queue and
    // its own send_many coroutine. Failures are recorded as text and checked on the test thread.
    readers.emplace_back([this, &faults, r] {
      v1::DispatcherClient client(lb.channel());
      auto stream = run(client.session({}));
      if (!stream) {
        faults[r] = stream.error().to_string();
        return;
      }
      const auto items = run(drain(std::move(*stream)));
      // A wrong count is noted first, and the loop below then stops at once because the slot is no
      // longer empty. The first fault is thus the one reported.
      if (items.size() != kMessages) faults[r] = "got " + std::to_string(items.size());
      for (std::size_t i = 0; i < items.size() && faults[r].empty(); ++i) {
        // The item is tested before its message is used, because the last item may be an error.
        const bool intact =
            items[i] && items[i]->session_id() == "m" + std::to_string(i) &&
            items[i]->root_ca_bundle() == std::string(512, static_cast<char>('a' + i % 26));
        if (!intact) faults[r] = "message " + std::to_string(i) + " is not the one sent";
      }
    });
  }
  for (auto& reader : readers) reader.join();
  for (const auto& fault : faults) EXPECT_EQ(fault, "");

  raft->read_chunks = true;
  v1::RaftClient raft_client(lb.channel());
  std::vector<v1::SnapshotChunk> chunks(kMessages);
  std::string sent;
  for (std::size_t i = 0; i < kMessages; ++i) {
    // Chunk 0 is "0" followed by 200 times 'a', chunk 1 is "1" followed by 200 times 'b', so a
    // lost, repeated or swapped chunk changes the joined text.
    chunks[i].set_data(std::to_string(i) + std::string(200, static_cast<char>('a' + i % 26)));
    sent += chunks[i].data();
  }
  auto reply = run(raft_client.stream_install_snapshot(chunks));
  ASSERT_TRUE(reply) << reply.error().to_string();
  // Compared inside EXPECT_TRUE so that a mismatch does not print two strings of 610,890 bytes
  // (3,000 times 200 letters and 10,890 digits). The server joins the chunks into one reply, so
  // raising the counts must keep that total under the 4 MiB message limit.
  EXPECT_TRUE(reply->message.payload() == sent);
}

TEST_F(RouterTest, SessionStreamEndsWithOkOrWithTheStatusItem) {
  v1::DispatcherClient client(lb.channel());
  auto stream = run(client.session({}));
  ASSERT_TRUE(stream) << stream.error().to_string();
  // The headers can be read as soon as the stream is open, before the first message; drain() then
  // takes the stream over.
  EXPECT_EQ(stream->headers().get("x-session"), "open");
  auto items = run(drain(std::move(*stream)));
  ASSERT_EQ(items.size(), 3U);
  EXPECT_EQ(items[2]->session_id(), "s3");

  dispatcher->session_mode = FakeDispatcher::SessionMode::kScriptStatus;
  auto second = run(client.session({}));
  ASSERT_TRUE(second);
  items = run(drain(std::move(*second)));
  // The closing status counts as an item: "s1" comes first, then the error, then the end. A stream
  // that ends with OK adds no such item, which is why the first run gives exactly three.
  ASSERT_EQ(items.size(), 2U);
  EXPECT_EQ(items[0]->session_id(), "s1");
  ASSERT_FALSE(items[1]);
  EXPECT_EQ(items[1].error().code, StatusCode::kFailedPrecondition);
  EXPECT_EQ(items[1].error().metadata.get("x-why"), "test");
}

TEST_F(RouterTest, OpenSessionRefusesAnEmptySessionId) {
  v1::DispatcherClient client(lb.channel());
  // open_session also waits for the first message and returns it with the stream, so an unusable
  // session is refused before the caller holds it.
  auto opened = run(client.open_session({}));
  ASSERT_TRUE(opened);
  ASSERT_TRUE(opened->first);
  EXPECT_EQ(opened->first->session_id(), "s1");

  dispatcher->session_mode = FakeDispatcher::SessionMode::kEmptyId;
  auto refused = run(client.open_session({}));
  ASSERT_FALSE(refused);
  // The server ended this call without an error; the status is made by the client when it sees the
  // empty id.
  EXPECT_EQ(refused.error().code, StatusCode::kInternal);
  EXPECT_EQ(refused.error().message, "the manager issued an empty session id");
}

TEST_F(RouterTest, SessionWhoseHeadersAreDelayedTimesOut) {
  // Nothing is sent through this queue. It serves as a gate: receive() stays suspended until the
  // sender is closed.
  auto [gate_sender, gate_receiver] = make_queue<int>(1);
  dispatcher->gate.emplace(std::move(gate_receiver));
  dispatcher->session_mode = FakeDispatcher::SessionMode::kDelayHeaders;
  v1::DispatcherClient client(lb.channel());
  auto stream = run(client.session({}, CallOptions::with_timer(200ms)));
  ASSERT_FALSE(stream);
  EXPECT_EQ(stream.error().code, StatusCode::kDeadlineExceeded);
  EXPECT_EQ(stream.error().message, "timed out");
  // The client has given up while the implementation still waits at the gate, so the timeout did
  // not depend on the server answering.
  EXPECT_FALSE(dispatcher->session_returned);
  // Closing the gate lets the suspended session method run to its end, and the check below waits
  // for that, so the coroutine is not left at the gate when the fixture goes away.
  gate_sender.close();
  EXPECT_TRUE(eventually([&] { return dispatcher->session_returned.load(); }));
}

TEST_F(RouterTest, SessionTimerStopsOnceTheStreamIsOpen) {
  dispatcher->session_mode = FakeDispatcher::SessionMode::kManual;
  v1::DispatcherClient client(lb.channel());
  // The timer leaves room for a loaded sanitizer build to open the stream; the wait below is
  // well past it.
  auto stream = run(client.session({}, CallOptions::with_timer(500ms)));
  ASSERT_TRUE(stream) << stream.error().to_string();
  // Well past the timer, the first message arrives and the stream is still alive.
  run(sleep_for(1200ms));
  ASSERT_TRUE(dispatcher->manual);
  v1::SessionMessage first;
  first.set_session_id("late");
  // The item is sent through the sender that session() left in `manual`, so the test decides when
  // the first message goes out, well after the opening timer would have fired.
  EXPECT_TRUE(run(dispatcher->manual->send(Result<v1::SessionMessage>(first))));
  auto item = run(stream->next());
  ASSERT_TRUE(item && *item) << (item ? item->error().to_string() : "end");
  EXPECT_EQ((*item)->session_id(), "late");
  // Closing without an error item ends the stream with OK, seen by the client as an empty next().
  dispatcher->manual->close();
  EXPECT_FALSE(run(stream->next()));
}

TEST_F(RouterTest, CancellingAnIdleStreamClosesTheProducersQueue) {
  dispatcher->session_mode = FakeDispatcher::SessionMode::kManual;
  v1::DispatcherClient client(lb.channel());
  auto stream = run(client.session({}));
  ASSERT_TRUE(stream) << stream.error().to_string();
  ASSERT_TRUE(dispatcher->manual);
  EXPECT_FALSE(dispatcher->manual->is_closed());
  // Nothing was ever sent; the router waits for the next item when the caller goes away.
  stream->cancel();
  // The test still holds the sender and has not closed it, so the queue can only have been closed
  // from the receiving side. It takes a moment because the cancellation has to travel to the
  // server first.
  EXPECT_TRUE(eventually([&] { return dispatcher->manual->is_closed(); }));
}

TEST_F(RouterTest, UnaryTimerExpiryIsTimedOut) {
  auto [gate_sender, gate_receiver] = make_queue<int>(1);
  dispatcher->heartbeat_gate.emplace(std::move(gate_receiver));
  v1::DispatcherClient client(lb.channel());
  v1::HeartbeatRequest request;
  request.set_session_id("slow");
  // with_timer is the client's own clock and produces the fixed text "timed out"; with_timeout in
  // the next test gives the same code with another text.
  auto reply = run(client.heartbeat(request, CallOptions::with_timer(100ms)));
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error().code, StatusCode::kDeadlineExceeded);
  EXPECT_EQ(reply.error().message, "timed out");
  // Releases the heartbeat coroutine, which is still suspended at the gate after its caller has
  // left.
  gate_sender.close();
}

TEST_F(RouterTest, RequestTimeoutTravelsAsGrpcTimeout) {
  auto [gate_sender, gate_receiver] = make_queue<int>(1);
  dispatcher->heartbeat_gate.emplace(std::move(gate_receiver));
  v1::DispatcherClient client(lb.channel());
  v1::HeartbeatRequest request;
  request.set_session_id("slow");
  auto reply = run(client.heartbeat(request, CallOptions::with_timeout(100ms)));
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error().code, StatusCode::kDeadlineExceeded);
  // Only the text separates the two kinds of expiry, since both use DEADLINE_EXCEEDED: this one
  // must not carry the local timer's wording.
  EXPECT_NE(reply.error().message, "timed out");
  gate_sender.close();
}

TEST_F(RouterTest, RefusedStatusUpdatesComeBackWhileTheOthersAreAccepted) {
  logging::ScopedCapture capture;
  v1::DispatcherClient client(lb.channel());
  v1::UpdateTaskStatusRequest request;
  request.set_session_id("s");
  auto* good = request.add_updates();
  good->set_task_id("good");
  // The fake accepts this state and refuses 800 below, so the reply must name "bad" alone.
  good->set_state(512);
  auto* bad = request.add_updates();
  bad->set_task_id("bad");
  bad->set_state(800);
  auto reply = run(client.update_task_status(request));
  ASSERT_TRUE(reply);
  ASSERT_EQ(reply->message.refused_size(), 1);
  EXPECT_EQ(reply->message.refused(0).task_id(), "bad");
  EXPECT_EQ(capture.count({.level = logging::Level::warn,
                           .target = "vorn_proto::dispatcher",
                           .fields = {{"task_id", "bad"}}}),
            1U);
}

TEST_F(RouterTest, NonReadingConsumerStallsTheProducerAtSixteenAndCancelFreesIt) {
  v1::DispatcherClient client(lb.channel());
  auto stream = run(client.assignments({}));
  ASSERT_TRUE(stream) << stream.error().to_string();
  // A reference of its own, so the counters can be read directly for the rest of the test.
  auto producer = dispatcher->producer;
  // The client reads nothing: once the connection stops accepting data, the queue fills to
  // its 16 items and the producer waits.
  ASSERT_TRUE(eventually(
      [&] { return producer->sender && producer->waiting && producer->sender->queued() == 16; }));
  EXPECT_FALSE(producer->freed);
  int sent = producer->sent;
  // A send returns once its item is in the queue, so the 16 items still queued are already
  // counted, along with those the connection took before it stalled.
  EXPECT_GE(sent, 16);

  stream->cancel();
  // Freed within about a second on loopback; the bound here is generous.
  EXPECT_TRUE(eventually([&] { return producer->freed.load(); }, 20s));
  EXPECT_TRUE(producer->sender->is_closed());
}

TEST_F(RouterTest, AssignmentsMessageOverTheLimitEndsTheStreamWithOutOfRange) {
  logging::ScopedCapture capture;
  // The task payload alone equals the limit, so the encoded message is over it and the server
  // refuses the first item.
  dispatcher->assignment_size = kMaxMessageSize;
  v1::DispatcherClient client(lb.channel());
  auto stream = run(client.assignments({}));
  ASSERT_TRUE(stream);
  auto item = run(stream->next());
  ASSERT_TRUE(item);
  ASSERT_FALSE(*item);
  EXPECT_EQ(item->error().code, StatusCode::kOutOfRange);
  // The error was the stream's last item, so the next read reports the end and does not repeat the
  // error.
  EXPECT_FALSE(run(stream->next()));
  // Ending the stream must also close the queue, or the endless producer would stay suspended in
  // send() with nobody reading.
  EXPECT_TRUE(eventually([&] { return dispatcher->producer->freed.load(); }));
  auto errors =
      capture.matching({.level = logging::Level::error,
                        .fields = {{"method", "/vorn.internal.v1.Dispatcher/Assignments"}}});
  ASSERT_EQ(errors.size(), 1U);
  // The Dispatcher has no interceptor here to set a caller, yet the log must still say something
  // about where the call came from.
  EXPECT_FALSE(errors[0].field_text("node").value_or("").empty());
  // The logged size is that of the encoded message, hence greater than the payload. A missing
  // field falls back to "0" and fails the comparison instead of throwing in stoul.
  EXPECT_GT(std::stoul(errors[0].field_text("size").value_or("0")), kMaxMessageSize);
}

TEST_F(RouterTest, HealthCheckAndWatch) {
  health::HealthClient client(lb.channel());
  health::HealthCheckRequest request;
  auto whole = run(client.check(request));
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->message.status(), health::HealthCheckResponse::SERVING);

  request.set_service("raft");
  auto raft_status = run(client.check(request));
  ASSERT_TRUE(raft_status);
  EXPECT_EQ(raft_status->message.status(), health::HealthCheckResponse::SERVING);

  request.set_service("control");
  auto control_status = run(client.check(request));
  ASSERT_TRUE(control_status);
  EXPECT_EQ(control_status->message.status(), health::HealthCheckResponse::NOT_SERVING);

  // Service names are matched with their case, so "Raft" is unknown although "raft" is serving.
  // The text must list the published names, the empty one included.
  request.set_service("Raft");
  auto wrong_case = run(client.check(request));
  ASSERT_FALSE(wrong_case);
  EXPECT_EQ(wrong_case.error().code, StatusCode::kNotFound);
  EXPECT_EQ(wrong_case.error().message,
            "no health status is published for \"Raft\"; this manager reports \"\", \"raft\" "
            "and \"control\"");

  // The request still holds the unknown name, yet the answer is UNIMPLEMENTED and not NOT_FOUND:
  // the refusal of Watch does not depend on the service asked for.
  auto watch = run(client.watch(request));
  ASSERT_FALSE(watch);
  EXPECT_EQ(watch.error().code, StatusCode::kUnimplemented);
  EXPECT_EQ(watch.error().message,
            "Health.Watch is not served by this manager; poll Health.Check instead");
}

// A hand-written server for replies the router never sends.
class RawReplies final : public grpc::CallbackGenericService {
 public:
  grpc::ServerGenericBidiReactor* CreateReactor(grpc::GenericCallbackServerContext* ctx) override {
    // Answers straight from its constructor and ignores the request. Each path finishes the call
    // exactly once, either with Finish alone or with the write that also finishes, because a
    // reactor may not finish twice.
    class Reactor final : public grpc::ServerGenericBidiReactor {
     public:
      explicit Reactor(const std::string& method) {
        if (method.ends_with("/Heartbeat")) {
          Finish(grpc::Status::OK);  // no message at all
          return;
        }
        // A HeartbeatResponse whose `period` arrives as a varint.
        grpc::Slice slice(std::string("\x08\x01", 2));
        buffer_ = grpc::ByteBuffer(&slice, 1);
        // The write is asynchronous and reads the buffer after the constructor has returned, so
        // the buffer is a member and not a local.
        StartWriteAndFinish(&buffer_, grpc::WriteOptions(), grpc::Status::OK);
      }
      // gRPC calls this last, after the other callbacks, so the object created in CreateReactor
      // can delete itself here and nowhere earlier.
      void OnDone() override { delete this; }

     private:
      grpc::ByteBuffer buffer_;
    };
    return new Reactor(ctx->method());
  }
};

TEST(RawServer, MissingOrUndecodableReplies) {
  // Declared before the loopback so that it is destroyed after it: the server must be gone before
  // the service it calls into.
  RawReplies raw;
  testing::Loopback lb;
  lb.start(&raw);
  // An OK status without a message is no valid unary answer, so the client has to turn it into an
  // INTERNAL error by itself.
  auto missing = lb.run(call_unary<v1::HeartbeatResponse>(
      lb.channel(), "/vorn.internal.v1.Dispatcher/Heartbeat", v1::HeartbeatRequest(),
      ClientLimits::both_4mib(), CallOptions{}));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code, StatusCode::kInternal);
  EXPECT_EQ(missing.error().message, "Missing response message.");

  // The path does not end in "/Heartbeat", so the server takes its other branch and sends the
  // malformed message.
  auto undecodable = lb.run(call_unary<v1::HeartbeatResponse>(
      lb.channel(), "/vorn.internal.v1.Dispatcher/Other", v1::HeartbeatRequest(),
      ClientLimits::both_4mib(), CallOptions{}));
  ASSERT_FALSE(undecodable);
  EXPECT_EQ(undecodable.error().code, StatusCode::kInternal);
  EXPECT_NE(undecodable.error().message.find("HeartbeatResponse.period"), std::string::npos);
}

// The Assignments stream's own client limit is 64 MiB (a node's snapshot may pass the 4 MiB of
// every other message): an item over it is refused by the client itself.
TEST(ClientLimit, AssignmentsItemOverSixtyFourMebibytesIsOutOfRangeOnTheClient) {
  testing::Loopback lb;
  auto dispatcher = std::make_shared<FakeDispatcher>();
  // The payload alone is 64 MiB, so the item is slightly over the client's limit and still well
  // below kClientTransportCeiling, which is twice that limit. The refusal is thus the call's own
  // OUT_OF_RANGE check and not the transport's.
  dispatcher->assignment_size = kMaxAssignmentsMessageSize;
  // No encoding limit on this server: the oversized item reaches the client.
  lb.router().add(v1::DispatcherServer(dispatcher).max_decoding_message_size(kMaxMessageSize));
  lb.start();
  v1::DispatcherClient client(lb.channel());
  v1::AssignmentsRequest request;
  auto stream = lb.run(client.assignments(request));
  ASSERT_TRUE(stream);
  auto item = lb.run(stream->next());
  ASSERT_TRUE(item);
  ASSERT_FALSE(*item);
  EXPECT_EQ(item->error().code, StatusCode::kOutOfRange);
  EXPECT_FALSE(lb.run(stream->next()));
  // The client's refusal has to end the call on the server as well, otherwise the producer would
  // go on waiting to send.
  EXPECT_TRUE(eventually([&] { return dispatcher->producer->freed.load(); }));
}

// Unary methods routed when the listener is built are registered with gRPC by path; the route is
// still looked up at each call, and services added later are served by the generic service.
TEST(RouterRoutes, ReplacedAndLaterServicesAreServed) {
  testing::Loopback lb;
  auto first = std::make_shared<FakeRaft>();
  // Raft alone is routed when the listener starts, so Vote is registered by path while the Control
  // methods are not.
  lb.router().add(v1::RaftServer(first));
  lb.start();
  v1::RaftClient raft_client(lb.channel());
  v1::ControlClient control_client(lb.channel());
  v1::VoteRequest vote;
  vote.set_from(4);
  v1::ProposeActionsRequest propose;
  propose.set_actions("a");

  // The service is not routed yet, and the failed call must not stick: the same client and channel
  // succeed below once the service has been added.
  auto before = lb.run(control_client.propose_actions(propose));
  ASSERT_FALSE(before);
  EXPECT_EQ(before.error().code, StatusCode::kUnimplemented);
  ASSERT_TRUE(lb.run(raft_client.vote(vote)));
  EXPECT_EQ(first->calls, 1);

  auto second = std::make_shared<FakeRaft>();
  // Gives the second instance the reply "vvv" where the first would echo "vote from 4", so the
  // payload shows which of them answered.
  second->vote_reply_size = 3;
  // Replaces the server under a path already registered with gRPC. The call counts below confirm
  // that the next vote reaches the new instance and the first one gets nothing more.
  lb.router().add(v1::RaftServer(second));
  auto control = std::make_shared<FakeControl>();
  // Added while the listener is running, so these methods go through the generic service; the
  // interceptor has to work there as it does for paths registered at the start.
  lb.router().add(v1::ControlServer(control), [](CallHead& head) -> std::optional<Status> {
    if (head.metadata.get("x-refuse")) return Status(StatusCode::kPermissionDenied, "no");
    return std::nullopt;
  });

  auto replaced = lb.run(raft_client.vote(vote));
  ASSERT_TRUE(replaced) << replaced.error().to_string();
  EXPECT_EQ(replaced->message.payload(), "vvv");
  EXPECT_EQ(first->calls, 1);
  EXPECT_EQ(second->calls, 1);

  EXPECT_TRUE(lb.run(control_client.propose_actions(propose)));
  EXPECT_EQ(control->calls, 1);
  CallOptions refused_options;
  refused_options.metadata.add("x-refuse", "1");
  auto refused = lb.run(control_client.propose_actions(propose, refused_options));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, StatusCode::kPermissionDenied);
  // Still 1 after the accepted call, so the refused one stopped at the interceptor.
  EXPECT_EQ(control->calls, 1);
}

TEST(RouterRoutes, ListenerBuiltWithoutRoutesServesServicesAddedLater) {
  testing::Loopback lb;
  // The router is empty here, so no unary path is registered and even Vote has to go through the
  // generic service after the service is added.
  lb.start();
  v1::RaftClient raft_client(lb.channel());
  v1::VoteRequest vote;
  vote.set_from(9);
  auto before = lb.run(raft_client.vote(vote));
  ASSERT_FALSE(before);
  EXPECT_EQ(before.error().code, StatusCode::kUnimplemented);

  auto raft = std::make_shared<FakeRaft>();
  lb.router().add(v1::RaftServer(raft));
  auto reply = lb.run(raft_client.vote(vote));
  ASSERT_TRUE(reply) << reply.error().to_string();
  EXPECT_EQ(reply->message.payload(), "vote from 9");
}

TEST(Unreachable, CallToAClosedPortEndsWithAStatus) {
  // Used for its run time alone: the listener is not started, and the client below has a channel
  // of its own.
  testing::Loopback lb;
  // Nothing listens on port 1 of loopback.
  v1::RaftClient client(insecure_channel("127.0.0.1:1"));
  v1::VoteRequest request;
  // The timer is an upper bound that keeps the test from hanging. A refused connection must end
  // the call earlier with UNAVAILABLE, whereas reaching the timer would give DEADLINE_EXCEEDED and
  // fail the check.
  auto reply = lb.run(client.vote(request, CallOptions::with_timer(std::chrono::seconds(30))));
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error().code, StatusCode::kUnavailable) << reply.error().to_string();
}

}  // namespace
}  // namespace vorn::proto
