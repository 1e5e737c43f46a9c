// Leader forwarding against scripted Control servers over mutual TLS, and the internal server's
// limits, bind failure and stop.
#include "vorn-cluster/transport/forward.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <functional>
#include <future>
#include <thread>

#include "vorn-base/testing/async_run.hpp"
#include "vorn-cluster/node/membership.hpp"
#include "vorn-cluster/testing/manager_group.hpp"
#include "vorn-cluster/testing/scripted_consensus.hpp"
#include "vorn-cluster/testing/store_fixtures.hpp"
#include "vorn-cluster/transport/server.hpp"
#include "vorn-proto/redirect.hpp"

namespace vorn::cluster {
namespace {
using vorn::testing::run_on;

namespace asio = boost::asio;
using proto::Status;
using proto::StatusCode;
using testutil::ManagerGroup;
using testutil::ScriptedConsensus;

asio::awaitable<std::optional<ServerHandle>> serve(ServerBuilder builder) {
  ServerHandle handle = co_await ServerBuilder::serve(std::move(builder));
  co_return std::optional<ServerHandle>(std::move(handle));
}

// A Control service whose ProposeActions answers a scripted status and counts its calls.
class ScriptedControl final : public proto::v1::Control {
 public:
  explicit ScriptedControl(Status answer) : answer_(std::move(answer)) {}
  asio::awaitable<proto::Reply<proto::v1::JoinRaftResponse>> join_raft(
      proto::Request<proto::v1::JoinRaftRequest>) override {
    co_return tl::make_unexpected(Status(StatusCode::kUnimplemented, ""));
  }
  asio::awaitable<proto::Reply<proto::v1::LeaveRaftResponse>> leave_raft(
      proto::Request<proto::v1::LeaveRaftRequest>) override {
    co_return tl::make_unexpected(Status(StatusCode::kUnimplemented, ""));
  }
  asio::awaitable<proto::Reply<proto::v1::ProposeActionsResponse>> propose_actions(
      proto::Request<proto::v1::ProposeActionsRequest> request) override {
    ++calls;
    Status answer;
    {
      std::lock_guard lock(mutex_);
      answer = answer_;
      forwarded_ = request.message.forwarded();
    }
    if (delay.count() > 0) {
      asio::steady_timer timer(co_await asio::this_coro::executor, delay);
      co_await timer.async_wait(asio::use_awaitable);
      ++delayed;
    }
    if (!answer.ok()) co_return tl::make_unexpected(std::move(answer));
    proto::v1::ProposeActionsResponse response;
    co_return proto::Response<proto::v1::ProposeActionsResponse>{std::move(response), {}};
  }
  asio::awaitable<proto::Reply<proto::v1::ClusterInfoResponse>> cluster_info(
      proto::Request<proto::v1::ClusterInfoRequest>) override {
    co_return tl::make_unexpected(Status(StatusCode::kUnimplemented, ""));
  }
  void set_answer(Status answer) {
    std::lock_guard lock(mutex_);
    answer_ = std::move(answer);
  }
  // The caller identity of the last ProposeActions call.
  proto::v1::ForwardedIdentity forwarded() {
    std::lock_guard lock(mutex_);
    return forwarded_;
  }
  std::atomic<int> calls{0};
  // How long each call is held before it is answered (set before the first call), and how many
  // held calls were answered.
  std::chrono::milliseconds delay{0};
  std::atomic<int> delayed{0};

 private:
  std::mutex mutex_;
  Status answer_;
  proto::v1::ForwardedIdentity forwarded_;
};

// A server with a scripted Control service.
struct ScriptedServer {
  ScriptedServer(Runtime& rt, const ca::RootCa& root, const std::string& cluster, Status answer)
      : control(std::make_shared<ScriptedControl>(std::move(answer))) {
    auto live =
        ca::LiveIdentity::create(testutil::issue_identity(root, core::NodeRole::Manager, cluster));
    auto router = std::make_shared<proto::v1::ControlServer>(control);
    router->max_decoding_message_size(proto::kMaxMessageSize)
        .max_encoding_message_size(proto::kMaxMessageSize);
    auto builder =
        ServerBuilder::create(live, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0),
                              ManagerSlot())
            .add_service(RequiredRole::WorkerOrManager, std::move(router));
    handle = run_on(rt, serve(std::move(builder)));
    addr = handle->addr_text();
  }
  std::shared_ptr<ScriptedControl> control;
  std::optional<ServerHandle> handle;
  std::string addr;
};

class ForwardTest : public ::testing::Test {
 protected:
  // Member 1's context with a store whose consensus says `state` and that member 9 at
  // `leader_addr` leads (none when empty).
  ManagerContext context_with(raft::ServerState state, const std::string& leader_addr) {
    ManagerContext ctx = group.context(0);
    consensus = std::make_shared<ScriptedConsensus>();
    consensus->metrics_value.state = state;
    if (!leader_addr.empty()) {
      consensus->metrics_value.current_leader = 9;
      consensus->metrics_value.membership_config.membership.nodes[9] = raft::Node{leader_addr};
    }
    ctx.store = ClusterStore(std::make_shared<StoreCell>(),
                             EventFeed::channel(kEventFeedCapacity).first, consensus);
    return ctx;
  }
  // A real Control server over mutual TLS for a leader whose consensus `configure` scripts.
  std::optional<ServerHandle> serve_leader(
      const std::function<void(ScriptedConsensus&)>& configure) {
    auto leader_ctx = context_with(raft::ServerState::Leader, "");
    leader_consensus = consensus;
    configure(*leader_consensus);
    leader_slot.install(leader_ctx);
    auto live = ca::LiveIdentity::create(
        testutil::issue_identity(group.root(), core::NodeRole::Manager, group.cluster_id()));
    auto builder = ServerBuilder::create(
        live, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0), leader_slot);
    return run_on(rt, serve(std::move(builder)));
  }
  ForwardResult propose(ManagerContext ctx) {
    Proposal proposal{{testutil::create(testutil::make_config(1, "c1"))}};
    return run_on(rt, propose_via(std::move(ctx), std::move(proposal), {}));
  }

  Runtime rt{Runtime::Options{4, 8}};
  ManagerGroup group{rt, 1};
  std::shared_ptr<ScriptedConsensus> consensus;
  std::shared_ptr<ScriptedConsensus> leader_consensus;
  ManagerSlot leader_slot;
};

TEST_F(ForwardTest, FollowsOneRedirectOnly) {
  ScriptedServer c(rt, group.root(), group.cluster_id(), Status());
  ScriptedServer b(rt, group.root(), group.cluster_id(),
                   proto::leader_redirect_status(std::string_view(c.addr), "not the leader"));
  ScriptedServer a(rt, group.root(), group.cluster_id(),
                   proto::leader_redirect_status(std::string_view(b.addr), "not the leader"));
  auto r = propose(context_with(raft::ServerState::Follower, a.addr));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ForwardError::Kind::TooManyRedirects);
  EXPECT_EQ(r.error().leader(), b.addr);
  EXPECT_EQ(r.error().attempts(), 2u);
  EXPECT_EQ(a.control->calls, 1);
  EXPECT_EQ(b.control->calls, 1);
  EXPECT_EQ(c.control->calls, 0);
}

TEST_F(ForwardTest, RedirectToTheSameAddressEndsAfterOneAttempt) {
  ScriptedServer self(rt, group.root(), group.cluster_id(), Status());
  self.control->set_answer(proto::leader_redirect_status(std::string_view(self.addr), "again"));
  auto r = propose(context_with(raft::ServerState::Follower, self.addr));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ForwardError::Kind::TooManyRedirects);
  EXPECT_EQ(r.error().leader(), self.addr);
  EXPECT_EQ(r.error().attempts(), 1u);
  EXPECT_EQ(self.control->calls, 1);
}

TEST_F(ForwardTest, AForwardedWriteCarriesItsCallersIdentity) {
  ScriptedServer leader(rt, group.root(), group.cluster_id(),
                        Status(StatusCode::kPermissionDenied, "refused"));
  ManagerSlot slot;
  slot.install(context_with(raft::ServerState::Follower, leader.addr));
  Proposal proposal{{testutil::create(testutil::make_config(1, "c1"))}};
  const CallerIdentity caller("node-7", "vorn-worker", "cluster-x");
  auto r = run_on(rt, manager_access(slot)->propose(std::move(proposal), caller));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ForwardError::Kind::Rpc);
  EXPECT_EQ(leader.control->calls, 1);
  EXPECT_EQ(consensus->writes, 0);
  const proto::v1::ForwardedIdentity seen = leader.control->forwarded();
  EXPECT_EQ(seen.cn(), "node-7");
  EXPECT_EQ(seen.ou(), "vorn-worker");
  EXPECT_EQ(seen.org(), "cluster-x");
}

// On the leader the access hands the write to its own store and passes the store's answer on:
// the applied version, or the store's refusal as it was given.
TEST_F(ForwardTest, OnTheLeaderAWriteGoesToItsOwnStore) {
  ManagerSlot slot;
  slot.install(context_with(raft::ServerState::Leader, ""));
  const auto access = manager_access(slot);
  consensus->answer = ConsensusWriteResponse{
      raft::LogId{raft::LeaderId{3, 1}, 42}, ProposalResponse::applied(42), {}};
  Proposal first{{testutil::create(testutil::make_config(1, "c1"))}};
  auto applied = run_on(rt, access->propose(std::move(first), CallerIdentity("a", "b", "c")));
  ASSERT_TRUE(applied) << applied.error().message();
  EXPECT_EQ(*applied, 42u);
  EXPECT_EQ(consensus->writes, 1);

  const ProposalRejection missing{
      ProposalRejection::NotFound{core::ObjectKind::Config, testutil::id_n(2)}};
  consensus->answer = ConsensusWriteResponse{
      raft::LogId{raft::LeaderId{3, 1}, 43}, ProposalResponse::rejected(missing), {}};
  Proposal second{{testutil::create(testutil::make_config(2, "c2"))}};
  auto refused = run_on(rt, access->propose(std::move(second), CallerIdentity()));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), ForwardError::Kind::Rejected);
  ASSERT_NE(refused.error().rejection(), nullptr);
  EXPECT_EQ(*refused.error().rejection(), missing);
  EXPECT_EQ(consensus->writes, 2);
}

TEST_F(ForwardTest, NoLeaderCases) {
  // A follower that knows no leader: nothing is dialled.
  auto none = propose(context_with(raft::ServerState::Follower, ""));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().kind(), ForwardError::Kind::NoLeader);
  EXPECT_EQ(none.error().message(),
            "no raft leader is known right now, so the mutation cannot be forwarded; the cluster "
            "is electing or has lost quorum");
  // A redirect with the empty value.
  ScriptedServer empty(rt, group.root(), group.cluster_id(),
                       proto::leader_redirect_status(std::nullopt, "no leader"));
  auto r = propose(context_with(raft::ServerState::Follower, empty.addr));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ForwardError::Kind::NoLeader);
  EXPECT_EQ(empty.control->calls, 1);
}

TEST_F(ForwardTest, LeadershipLostDuringProposeIsAnUnknownOutcomeNotARedirect) {
  // The serving leader's store believes it leads, but the consensus library loses office.
  std::optional<ServerHandle> server = serve_leader([](ScriptedConsensus& c) {
    c.answer = raft::err(raft::ClientWriteError{raft::ForwardToLeader{2, std::nullopt}});
  });

  auto r = propose(context_with(raft::ServerState::Follower, server->addr_text()));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ForwardError::Kind::Rpc);
  EXPECT_EQ(r.error().reason(),
            "Aborted: leadership changed while the transaction was being proposed (leader hint "
            "2); the outcome is unknown. Re-read before retrying");
  EXPECT_EQ(leader_consensus->writes, 1);
  run_on(rt, server->shutdown());
}

TEST_F(ForwardTest, ALeaderWhoseLogCannotBeWrittenIsAStorageRefusalNamingItsCause) {
  std::optional<ServerHandle> server = serve_leader([](ScriptedConsensus& c) {
    c.storage_failure_value = "failed to write logs: No space left on device";
  });
  const std::string addr = server->addr_text();

  auto r = propose(context_with(raft::ServerState::Follower, addr));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ForwardError::Kind::Storage);
  EXPECT_EQ(r.error().leader(), addr);
  EXPECT_EQ(r.error().message(), "the raft log of the leader at " + addr +
                                     " cannot be written (failed to write logs: No space left "
                                     "on device); writes are refused until it can be");
  EXPECT_EQ(leader_consensus->writes, 0);
  // Once the leader writes again, the next forwarded write goes through on the same channel.
  leader_consensus->storage_failure_value.reset();
  auto follower = context_with(raft::ServerState::Follower, addr);
  consensus->metrics_value.last_applied = raft::LogId{raft::LeaderId{1, 1}, 1};
  EXPECT_TRUE(propose(std::move(follower)));
  EXPECT_EQ(leader_consensus->writes, 1);
  run_on(rt, server->shutdown());
}

// A manager whose own log cannot be written forwards nothing: the write would not show here.
TEST_F(ForwardTest, AFollowerWhoseLogCannotBeWrittenRefusesAWriteBeforeForwardingIt) {
  ScriptedServer leader(rt, group.root(), group.cluster_id(), Status());
  auto ctx = context_with(raft::ServerState::Follower, leader.addr);
  consensus->storage_failure_value = "failed to write logs: No space left on device";
  auto r = propose(std::move(ctx));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ForwardError::Kind::Storage);
  EXPECT_EQ(r.error().message(),
            "this manager's raft log cannot be written (failed to write logs: No space left on "
            "device); writes are refused until it can be");
  EXPECT_EQ(leader.control->calls, 0);
}

// A manager that cannot install the snapshot its leader sent it does not apply what the leader
// commits: it forwards nothing and says why at once.
TEST_F(ForwardTest, AFollowerThatCannotInstallTheLeadersSnapshotRefusesAWriteAtOnce) {
  ScriptedServer leader(rt, group.root(), group.cluster_id(), Status());
  auto ctx = context_with(raft::ServerState::Follower, leader.addr);
  consensus->metrics_value.snapshot_install_failure = "No space left on device";
  auto r = propose(std::move(ctx));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ForwardError::Kind::Storage);
  EXPECT_EQ(r.error().message(),
            "this manager cannot install the store snapshot received from the leader (No space "
            "left on device) and does not apply what the leader commits; writes through it are "
            "refused until it can");
  EXPECT_EQ(leader.control->calls, 0);
}

// The leader applied the write, but this manager's log stopped taking writes meanwhile: once
// the wait for its own apply runs out, the answer says so instead of a success a read here
// would contradict.
TEST_F(ForwardTest, AWriteTheLeaderAppliedButThisManagerCannotApplyIsAStorageRefusal) {
  std::shared_ptr<ScriptedConsensus> follower;
  std::optional<ServerHandle> server = serve_leader([&](ScriptedConsensus& c) {
    c.answer = ConsensusWriteResponse{
        raft::LogId{raft::LeaderId{1, 1}, 12}, ProposalResponse::applied(12), {}};
    c.on_write = [&] { follower->set_storage_failure("No space left on device"); };
  });
  const std::string addr = server->addr_text();
  auto ctx = context_with(raft::ServerState::Follower, addr);
  follower = consensus;
  auto r = propose(std::move(ctx));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ForwardError::Kind::Storage);
  EXPECT_EQ(r.error().message(),
            "the write was applied by the leader at " + addr +
                " as version 12, but this manager cannot apply it: its raft log cannot be "
                "written (No space left on device); a read here shows it only once it can be");
  run_on(rt, server->shutdown());
}

// A follower that lags behind the leader past kLocalApplyWait answers the write once it has applied
// it, so that a read here right after shows it.
TEST_F(ForwardTest, AWriteThroughALaggingManagerIsAnsweredOnceItHasAppliedIt) {
  std::shared_ptr<ScriptedConsensus> follower;
  std::thread catch_up;
  std::optional<ServerHandle> server = serve_leader([&](ScriptedConsensus& c) {
    c.answer = ConsensusWriteResponse{
        raft::LogId{raft::LeaderId{1, 1}, 12}, ProposalResponse::applied(12), {}};
    c.on_write = [&] {
      catch_up = std::thread([&] {
        std::this_thread::sleep_for(kLocalApplyWait + std::chrono::seconds(1));
        follower->set_applied(raft::LogId{raft::LeaderId{1, 1}, 12});
      });
    };
  });
  const std::string addr = server->addr_text();
  auto ctx = context_with(raft::ServerState::Follower, addr);
  follower = consensus;
  auto r = propose(std::move(ctx));
  // Answered once applied here, not at kLocalApplyWait with the write missing from this replica.
  const auto applied_when_answered = raft::index_of(follower->metrics().last_applied);
  catch_up.join();
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(*r, 12u);
  EXPECT_EQ(applied_when_answered, 12u);
  run_on(rt, server->shutdown());
}

// A follower cut off from its leader stops naming it once an election timeout passes: a write
// it forwarded meanwhile is answered then, not at the end of the call's 30 s deadline, and its
// outcome is unknown (the leader may have had it).
TEST_F(ForwardTest, AWriteWithALeaderThatFallsSilentIsAnsweredOnceTheLeaderIsLost) {
  // A leader that takes the call and does not answer: it hangs as one to a leader partitioned
  // after the call was sent does.
  ScriptedServer leader(rt, group.root(), group.cluster_id(), Status());
  leader.control->delay = std::chrono::seconds(3);
  const std::string addr = leader.addr;

  auto ctx = context_with(raft::ServerState::Follower, addr);
  Proposal proposal{{testutil::create(testutil::make_config(1, "c1"))}};
  auto answer = asio::co_spawn(rt.executor(), propose_via(std::move(ctx), std::move(proposal), {}),
                               asio::use_future);
  EXPECT_EQ(answer.wait_for(std::chrono::milliseconds(500)), std::future_status::timeout);
  consensus->set_leader(std::nullopt);
  ASSERT_EQ(answer.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  auto r = answer.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ForwardError::Kind::NoLeader);
  EXPECT_TRUE(r.error().outcome_unknown());
  EXPECT_EQ(r.error().message(),
            "this manager stopped hearing from the raft leader at " + addr +
                " while the mutation was with it; the outcome is unknown. Re-read before "
                "retrying");
  EXPECT_EQ(leader.control->calls, 1);
  // The server stops only once the held call is over.
  for (int i = 0; i < 1000 && leader.control->delayed == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(leader.control->delayed, 1);
}

// A leader whose listener takes connections but never completes a handshake (as one cut off
// before the call is made) is never sent the write: refused for want of a leader once the wait
// for a connection runs out, whether or not the follower still names it.
TEST_F(ForwardTest, ALeaderThatCannotBeConnectedToIsNeverSentTheWrite) {
  const int silent = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(silent, 0);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(silent, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
  ASSERT_EQ(::listen(silent, 16), 0);
  socklen_t len = sizeof at;
  ASSERT_EQ(::getsockname(silent, reinterpret_cast<sockaddr*>(&at), &len), 0);
  const std::string addr = "127.0.0.1:" + std::to_string(ntohs(at.sin_port));

  const auto started = std::chrono::steady_clock::now();
  auto r = propose(context_with(raft::ServerState::Follower, addr));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ForwardError::Kind::NoLeader) << r.error().message();
  EXPECT_FALSE(r.error().outcome_unknown()) << r.error().message();
  EXPECT_EQ(r.error().leader(), addr);
  EXPECT_LT(std::chrono::steady_clock::now() - started,
            kLeaderConnectWait + std::chrono::seconds(1));
  ::close(silent);
}

// A write forwarded by a follower is visible in that follower's own store the moment it is
// answered: the next read there (the version an update is built on) sees it. Also when the
// follower loses its leader between two writes (a leader stopped, or, on a loaded machine,
// missed heartbeats): the follower knows no reachable leader until one is elected, and a write
// refused then was never sent to anyone, so it is sent again once the follower names a leader,
// for at most 30 s.
TEST(ForwardReadYourWrites, AFollowersForwardedWriteIsInItsOwnStoreWhenAnswered) {
  struct Case {
    const char* name;
    std::optional<std::uint64_t> stop_leader_before;  // the write before which the leader stops
  };
  for (const Case& c : {Case{"a steady leader", std::nullopt}, Case{"the leader stops", 10}}) {
    SCOPED_TRACE(c.name);
    Runtime rt{Runtime::Options{4, 8}};
    ManagerGroup group{rt, 3};
    auto leader = group.wait_for_leader(std::chrono::seconds(10));
    ASSERT_TRUE(leader.has_value());
    const std::size_t follower = (*leader + 1) % 3;
    ManagerContext ctx = group.context(follower);
    ASSERT_FALSE(ctx.store.metrics().is_leader);
    // The follower forwards only once it has heard from the leader (on a busy machine the first
    // heartbeat can come after the election is seen elsewhere).
    for (int i = 0; i < 1000 && !ctx.store.metrics().current_leader; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_TRUE(ctx.store.metrics().current_leader.has_value());
    auto write = [&](const Proposal& proposal) {
      const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
      for (;;) {
        auto r = run_on(rt, propose_via(ctx, proposal, {}));
        const bool never_sent =
            !r && r.error().kind() == ForwardError::Kind::NoLeader && !r.error().outcome_unknown();
        if (!never_sent || std::chrono::steady_clock::now() > give_up) return r;
        // A leader the follower still names may be the stopped one: the next try waits a turn.
        do {
          std::this_thread::sleep_for(std::chrono::milliseconds(10));
        } while (!ctx.store.metrics().current_leader && std::chrono::steady_clock::now() < give_up);
      }
    };
    for (std::uint64_t n = 1; n <= 20; ++n) {
      if (n == c.stop_leader_before) group.stop(*leader);
      core::Config config = testutil::make_config(n, "c" + std::to_string(n));
      const core::Id id = config.id;
      const Proposal proposal{{testutil::create(std::move(config))}};
      auto r = write(proposal);
      ASSERT_TRUE(r) << "write " << n << ": " << r.error().message();
      const auto stored = ctx.store.view().config(id);
      ASSERT_TRUE(stored) << "write " << n << " (version " << *r
                          << ") is not visible on the follower";
      EXPECT_EQ(stored->meta.version.value, *r);
    }
  }
}

TEST_F(ForwardTest, ServerMessageLimitBindFailureAndStop) {
  ScriptedServer s(rt, group.root(), group.cluster_id(), Status());
  auto channels = *group.context(0).channels;
  auto call = [&](std::size_t encoded_size) {
    return run_on(
        rt, [](std::shared_ptr<grpc::Channel> ch, std::size_t size) -> asio::awaitable<Status> {
          proto::v1::ControlClient client(ch);
          client.max_encoding_message_size(2 * proto::kMaxMessageSize);
          proto::v1::ProposeActionsRequest request;
          // Field 1, length as a 4-byte varint: 5 bytes of framing.
          request.set_actions(std::string(size - 5, 'x'));
          auto r = co_await client.propose_actions(request);
          co_return r ? Status() : r.error();
        }(channels.channel(s.addr), encoded_size));
  };
  EXPECT_TRUE(call(proto::kMaxMessageSize).ok());
  EXPECT_EQ(call(proto::kMaxMessageSize + 1).code, StatusCode::kOutOfRange);
  EXPECT_EQ(s.control->calls, 1);

  // A taken port is named.
  const auto port = s.handle->addr().port();
  auto live = ca::LiveIdentity::create(
      testutil::issue_identity(group.root(), core::NodeRole::Manager, group.cluster_id()));
  try {
    auto builder = ServerBuilder::create(
        live, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), ManagerSlot());
    (void)run_on(rt, serve(std::move(builder)));
    ADD_FAILURE() << "a taken port was bound";
  } catch (const ServerError& e) {
    EXPECT_EQ(e.kind(), ServerError::Kind::Bind);
    EXPECT_TRUE(e.message().starts_with(
        fmt::format("binding the internal gRPC listener on 127.0.0.1:{}: ", port)))
        << e.message();
  }

  // After shutdown the port refuses connections.
  run_on(rt, s.handle->shutdown());
  asio::io_context io;
  asio::ip::tcp::socket socket(io);
  boost::system::error_code ec;
  socket.connect(asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), ec);
  EXPECT_EQ(ec, asio::error::connection_refused);
}

// A leader that is gone (its port refuses connections) is never sent the write: that is a
// refusal for want of a leader, not an unknown outcome, and the next proposal dials anew.
TEST_F(ForwardTest, ADeadLeaderIsNeverSentTheWriteAndTheNextProposalDialsAnew) {
  std::string dead;
  {
    ScriptedServer s(rt, group.root(), group.cluster_id(), Status());
    dead = s.addr;
    run_on(rt, s.handle->shutdown());
  }
  // Whether the channel was new, or had failed before (in gRPC's reconnect back-off).
  for (int round = 0; round < 2; ++round) {
    auto ctx = context_with(raft::ServerState::Follower, dead);
    auto pool = *ctx.channels;
    auto before = pool.channel(dead);
    const auto started = std::chrono::steady_clock::now();
    auto r = propose(ctx);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), ForwardError::Kind::NoLeader) << r.error().message();
    EXPECT_FALSE(r.error().outcome_unknown()) << r.error().message();
    EXPECT_EQ(r.error().leader(), dead);
    EXPECT_TRUE(
        r.error().message().starts_with("the raft leader at " + dead + " cannot be reached ("))
        << r.error().message();
    EXPECT_TRUE(r.error().message().ends_with("); the mutation was not sent"))
        << r.error().message();
    EXPECT_LT(std::chrono::steady_clock::now() - started, kLeaderConnectWait);
    EXPECT_NE(pool.channel(dead), before) << "the broken channel was forgotten";
  }
}

// A call that gRPC failed where it picks a connection was never sent; one that broke off on an
// open connection may have reached the leader.
TEST_F(ForwardTest, OnlyACallThatMayHaveReachedTheLeaderHasAnUnknownOutcome) {
  struct Case {
    Status answer;
    ForwardError::Kind kind;
    bool unknown;
  };
  const Case cases[] = {
      {Status(StatusCode::kUnavailable,
              "failed to connect to all addresses; last error: UNKNOWN: ipv4:127.0.0.1:1: "
              "Connection refused"),
       ForwardError::Kind::NoLeader, false},
      {Status(StatusCode::kUnavailable, "Socket closed"), ForwardError::Kind::Rpc, true},
      {Status(StatusCode::kDeadlineExceeded, "Deadline Exceeded"), ForwardError::Kind::Rpc, true},
      {Status(StatusCode::kPermissionDenied, "removed"), ForwardError::Kind::Rpc, false},
  };
  for (const auto& c : cases) {
    ScriptedServer leader(rt, group.root(), group.cluster_id(), c.answer);
    auto r = propose(context_with(raft::ServerState::Follower, leader.addr));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), c.kind) << c.answer.message;
    EXPECT_EQ(r.error().outcome_unknown(), c.unknown) << c.answer.message;
    EXPECT_EQ(leader.control->calls, 1);
    run_on(rt, leader.handle->shutdown());
  }
}

TEST_F(ForwardTest, DroppingAServerHandleClosesTheListener) {
  std::uint16_t port = 0;
  {
    ScriptedServer s(rt, group.root(), group.cluster_id(), Status());
    port = s.handle->addr().port();
    s.handle.reset();
  }
  // The listener closes on its run time right after the drop.
  boost::system::error_code ec;
  for (int attempt = 0; attempt < 50; ++attempt) {
    asio::io_context io;
    asio::ip::tcp::socket socket(io);
    socket.connect(asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), ec);
    if (ec == asio::error::connection_refused) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(ec, asio::error::connection_refused);
}

}  // namespace
}  // namespace vorn::cluster
