// Managers over real mutual TLS on loopback, in one process: replication, elections after a hard
// stop, forwarded writes, authorization of callers and the server's limits.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <optional>
#include <thread>

#include "vorn-base/log/log_capture.hpp"
#include "vorn-base/testing/async_run.hpp"
#include "vorn-ca/tls_listener.hpp"
#include "vorn-cluster/testing/manager_group.hpp"
#include "vorn-cluster/testing/store_fixtures.hpp"
#include "vorn-cluster/transport/forward.hpp"
#include "vorn-cluster/transport/raft_transport.hpp"
#include "vorn-cluster/transport/transport_codec.hpp"
#include "vorn-proto/control.hpp"
#include "vorn-proto/health.hpp"
#include "vorn-proto/raft.hpp"

namespace vorn::cluster {
namespace {
using vorn::testing::run_on;

namespace asio = boost::asio;
using proto::StatusCode;
using testutil::ManagerGroup;

Proposal config_write(std::uint64_t n) {
  return Proposal{{testutil::create(testutil::make_config(n, fmt::format("c{}", n)))}};
}

asio::awaitable<std::vector<ForwardResult>> propose_many(ManagerContext context,
                                                         std::uint64_t first, std::uint64_t count) {
  std::vector<ForwardResult> out;
  for (std::uint64_t n = first; n < first + count; ++n) {
    out.push_back(co_await propose_via(context, config_write(n), {}));
  }
  co_return out;
}

std::size_t config_count(const ClusterStore& store) { return store.view().configs().size(); }

// Waits until every running member's store holds `count` configs.
bool converge(ManagerGroup& group, std::size_t count, std::chrono::seconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    bool all = true;
    for (std::size_t i = 0; i < group.size(); ++i) {
      auto ctx = group.member(i).slot.get();
      if (!ctx || !group.member(i).running) continue;
      all &= config_count(ctx->store) == count;
    }
    if (all) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

// A running member other than `leader` that already knows it as the leader: a follower that has
// not heard from the new leader yet would answer that there is none. Waits up to 10 s for one.
std::size_t follower_of(ManagerGroup& group, std::size_t leader) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  const std::uint64_t leader_id = group.member(leader).raft_id;
  for (;;) {
    for (std::size_t i = 0; i < group.size(); ++i) {
      if (i == leader || !group.member(i).running) continue;
      auto context = group.member(i).slot.get();
      if (context && context->raft.metrics().borrow().current_leader == leader_id) return i;
    }
    if (std::chrono::steady_clock::now() > end)
      throw std::runtime_error("no follower knows the leader");
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

TEST(ClusterTransport, ThreeManagersReplicateElectForwardAndCatchUp) {
  Runtime rt(Runtime::Options{4, 8});
  ManagerGroup group(rt, 3);
  auto leader = group.wait_for_leader(std::chrono::seconds(10));
  ASSERT_TRUE(leader);

  // 1,000 writes through the leader, from 8 writers at once.
  std::vector<std::future<std::vector<ForwardResult>>> writers;
  for (std::uint64_t w = 0; w < 8; ++w) {
    writers.push_back(asio::co_spawn(
        rt.executor(), propose_many(group.context(*leader), 1 + w * 125, 125), asio::use_future));
  }
  for (auto& f : writers) {
    for (const auto& r : f.get()) ASSERT_TRUE(r.has_value()) << r.error().message();
  }
  ASSERT_TRUE(converge(group, 1000, std::chrono::seconds(30)));
  auto applied_on = [&](std::size_t i) {
    return group.context(i).store.view().contents().last_applied;
  };
  const auto applied = applied_on(*leader);
  for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(applied_on(i), applied) << i;

  // The leader stops hard: a new one within the scaled bound.
  const std::size_t old_leader = *leader;
  group.stop(old_leader);
  auto next = group.wait_for_leader(4 * testutil::kElectionMax + std::chrono::seconds(2));
  ASSERT_TRUE(next);
  ASSERT_NE(*next, old_leader);

  // A follower's write lands on the leader once, through one ProposeActions call.
  const std::size_t follower = follower_of(group, *next);
  ASSERT_NE(follower, *next);
  logging::ScopedCapture capture;
  LeaderClient client(group.member(follower).slot);
  auto written = run_on(rt, client.propose(config_write(5000), {}));
  ASSERT_TRUE(written.has_value()) << written.error().message();
  EXPECT_EQ(capture.count({.target = "vorn_cluster::forward",
                           .message = "applying a forwarded store transaction"}),
            1u);
  ASSERT_TRUE(converge(group, 1001, std::chrono::seconds(10)));
  for (std::size_t i = 0; i < 3; ++i) {
    if (i == old_leader) continue;
    auto config = group.context(i).store.view().config(testutil::id_n(5000));
    ASSERT_TRUE(config);
    EXPECT_EQ(config->meta.version.value, *written);
  }

  // The old leader comes back and catches up.
  group.reopen(old_leader);
  ASSERT_TRUE(converge(group, 1001, std::chrono::seconds(20)));
  EXPECT_TRUE(group.context(old_leader).store.view().config(testutil::id_n(5000)));
}

// A follower's write takes its claims to the leader: a create claiming a name that a create
// through the leader took first is refused there with the claim and its holder, and no member
// holds it.
TEST(ClusterTransport, AForwardedWriteCarriesItsClaims) {
  Runtime rt(Runtime::Options{4, 8});
  ManagerGroup group(rt, 3);
  auto leader = group.wait_for_leader(std::chrono::seconds(10));
  ASSERT_TRUE(leader);
  const auto claiming = [](std::uint64_t n) {
    return Proposal{{testutil::create(testutil::make_config(n, "same"))},
                    {core::StoreClaim::name(core::ObjectKind::Config, testutil::id_n(n), "same")}};
  };
  auto first = run_on(rt, propose_via(group.context(*leader), claiming(1), {}));
  ASSERT_TRUE(first.has_value()) << first.error().message();
  const std::size_t follower = follower_of(group, *leader);
  LeaderClient client(group.member(follower).slot);
  const Proposal second = claiming(2);
  auto refused = run_on(rt, client.propose(second, {}));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind(), ForwardError::Kind::Rejected);
  ASSERT_NE(refused.error().rejection(), nullptr);
  EXPECT_EQ(*refused.error().rejection(),
            (ProposalRejection{ProposalRejection::ClaimHeld{
                second.claims[0], core::ObjectKind::Config, testutil::id_n(1)}}));
  ASSERT_TRUE(converge(group, 1, std::chrono::seconds(10)));
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_FALSE(group.context(i).store.view().config(testutil::id_n(2))) << i;
  }
}

// Every running member has applied its whole log, and all to the same entry: no write (the
// group's own seeding and join updates among them) is between proposal and apply.
bool settle(ManagerGroup& group, std::chrono::seconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    bool all = true;
    std::optional<std::optional<raft::LogId>> applied;
    for (std::size_t i = 0; i < group.size() && all; ++i) {
      auto ctx = group.member(i).slot.get();
      if (!ctx || !group.member(i).running) continue;
      const auto here = ctx->store.view().contents().last_applied;
      all = ctx->store.is_caught_up() && (!applied || *applied == here);
      applied = here;
    }
    if (all) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

struct CodecCounts {
  std::uint64_t encodes = 0;
  std::uint64_t decodes = 0;
};

// The proposal encodes and decodes in this process while three managers take 20 writes through
// their leader and all apply them (and whatever else the group wrote meanwhile).
void count_codec_through_three_managers(CodecCounts& out) {
  Runtime rt(Runtime::Options{4, 8});
  ManagerGroup group(rt, 3);
  auto leader = group.wait_for_leader(std::chrono::seconds(10));
  ASSERT_TRUE(leader);
  ASSERT_TRUE(converge(group, 0, std::chrono::seconds(10)));
  ASSERT_TRUE(settle(group, std::chrono::seconds(10)));

  constexpr std::uint64_t kWrites = 20;
  const CodecCounts before{proposal_encodes(), proposal_decodes()};
  auto context = group.context(*leader);
  for (std::uint64_t n = 1; n <= kWrites; ++n) {
    auto written = run_on(rt, context.store.propose(config_write(n).actions));
    ASSERT_TRUE(written.has_value()) << written.error().message();
  }
  ASSERT_TRUE(converge(group, kWrites, std::chrono::seconds(10)));
  ASSERT_TRUE(settle(group, std::chrono::seconds(10)));
  out = CodecCounts{proposal_encodes() - before.encodes, proposal_decodes() - before.decodes};
  EXPECT_GE(out.encodes, kWrites);
}

// A write's proposal is encoded once, by the leader's store as it is proposed: the size checks,
// the leader's log, the messages to both followers, their logs and all three applies use those
// bytes.
TEST(ClusterTransport, ProposalIsEncodedOncePerWriteThroughThreeManagers) {
  CodecCounts counts;
  count_codec_through_three_managers(counts);
  EXPECT_EQ(counts.encodes, 20u);
}

// The leader applies the proposals it encoded without reading them back; each follower decodes
// the bytes it received, once per write. Every write is proposed on the leader (a follower's is
// forwarded there), so two decodes follow each encode.
TEST(ClusterTransport, OnlyTheFollowersDecodeAWritesProposal) {
  CodecCounts counts;
  count_codec_through_three_managers(counts);
  EXPECT_EQ(counts.decodes, 2 * counts.encodes);
}

TEST(ClusterTransport, ForwardingFailures) {
  Runtime rt(Runtime::Options{4, 8});
  // An empty slot: no leader, nothing sent.
  {
    ManagerSlot empty;
    auto r = run_on(rt, LeaderClient(empty).propose(config_write(1), {}));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), ForwardError::Kind::NoLeader);
  }
  ManagerGroup group(rt, 3);
  auto leader = group.wait_for_leader(std::chrono::seconds(10));
  ASSERT_TRUE(leader);
  const std::size_t follower = follower_of(group, *leader);

  // 201 actions: refused whole on the leader; 200 pass.
  Proposal big;
  for (std::uint64_t n = 1; n <= 201; ++n) big.actions.push_back(config_write(n).actions[0]);
  auto refused = run_on(rt, LeaderClient(group.member(follower).slot).propose(big, {}));
  ASSERT_FALSE(refused);
  ASSERT_EQ(refused.error().kind(), ForwardError::Kind::Rejected);
  EXPECT_EQ(*refused.error().rejection(),
            ProposalRejection{ProposalRejection::TooManyActions{201}});
  big.actions.pop_back();
  EXPECT_TRUE(run_on(rt, LeaderClient(group.member(follower).slot).propose(big, {})));

  // The leader stops: the follower's next write reaches the new leader.
  group.stop(*leader);
  auto next = group.wait_for_leader(4 * testutil::kElectionMax + std::chrono::seconds(2));
  ASSERT_TRUE(next);
  auto written =
      run_on(rt, LeaderClient(group.member(follower).slot).propose(config_write(900), {}));
  EXPECT_TRUE(written) << written.error().message();
}

TEST(ClusterTransport, AuthorizationOfWorkersAndBlacklistedNodes) {
  Runtime rt(Runtime::Options{4, 8});
  ManagerGroup group(rt, 3);
  auto leader = group.wait_for_leader(std::chrono::seconds(10));
  ASSERT_TRUE(leader);
  auto worker_identity =
      testutil::issue_identity(group.root(), core::NodeRole::Worker, group.cluster_id());
  const auto worker_id = ca::PeerIdentity::from_pem(worker_identity.cert_pem)->node_id.str();
  auto worker = transport::PeerChannels::create(ca::LiveIdentity::create(worker_identity));
  auto channel = worker.channel(group.member(*leader).addr);

  const std::string role_text = fmt::format(
      "node {} presented OU=vorn-worker but this RPC requires one of [vorn-manager]; "
      "a vorn-worker certificate cannot call it",
      worker_id);
  auto vote = run_on(rt, [](std::shared_ptr<grpc::Channel> ch) -> asio::awaitable<proto::Status> {
    proto::v1::RaftClient client(ch);
    proto::v1::VoteRequest request;
    auto r = co_await client.vote(request);
    co_return r ? proto::Status() : r.error();
  }(channel));
  EXPECT_EQ(vote.code, StatusCode::kPermissionDenied);
  EXPECT_EQ(vote.message, role_text);

  struct ControlCase {
    std::string method;
    StatusCode code;
  };
  for (const ControlCase& c : {ControlCase{"ProposeActions", StatusCode::kPermissionDenied},
                               ControlCase{"JoinRaft", StatusCode::kPermissionDenied},
                               ControlCase{"LeaveRaft", StatusCode::kPermissionDenied},
                               ControlCase{"ClusterInfo", StatusCode::kPermissionDenied}}) {
    auto status =
        run_on(rt,
               [](std::shared_ptr<grpc::Channel> ch,
                  std::string method) -> asio::awaitable<proto::Status> {
                 proto::v1::ControlClient client(ch);
                 if (method == "ProposeActions") {
                   auto r = co_await client.propose_actions(proto::v1::ProposeActionsRequest());
                   co_return r ? proto::Status() : r.error();
                 }
                 if (method == "JoinRaft") {
                   auto r = co_await client.join_raft(proto::v1::JoinRaftRequest());
                   co_return r ? proto::Status() : r.error();
                 }
                 if (method == "LeaveRaft") {
                   auto r = co_await client.leave_raft(proto::v1::LeaveRaftRequest());
                   co_return r ? proto::Status() : r.error();
                 }
                 auto r = co_await client.cluster_info(proto::v1::ClusterInfoRequest());
                 co_return r ? proto::Status() : r.error();
               }(channel, c.method));
    EXPECT_EQ(status.code, c.code) << c.method << ": " << status.message;
    if (c.code == StatusCode::kPermissionDenied) {
      EXPECT_EQ(status.message,
                fmt::format("node {} presented OU=vorn-worker but Control.{} requires "
                            "vorn-manager: a worker forwards nothing and joins no quorum",
                            worker_id, c.method));
    }
  }

  auto health_check = [&] {
    return run_on(rt, [](std::shared_ptr<grpc::Channel> ch) -> asio::awaitable<proto::Status> {
      proto::health::HealthClient client(ch);
      auto r = co_await client.check(proto::health::HealthCheckRequest());
      if (r && r->message.status() != proto::health::HealthCheckResponse::SERVING) {
        co_return proto::Status(StatusCode::kUnknown, "not serving");
      }
      co_return r ? proto::Status() : r.error();
    }(channel));
  };
  ASSERT_TRUE(health_check().ok());

  // Blacklisted while connected: refused on the open connection.
  auto ctx = group.context(*leader);
  auto cluster = *ctx.store.view().cluster();
  cluster.blacklisted_certs.emplace(worker_id, Timestamp{1'700'000'000, 0});
  auto blacklisted = run_on(
      rt, ctx.store.propose({core::StoreAction::update(core::StoreObject{std::move(cluster)})}));
  ASSERT_TRUE(blacklisted) << blacklisted.error().message();
  const auto refused = health_check();
  EXPECT_EQ(refused.code, StatusCode::kPermissionDenied);
  EXPECT_EQ(refused.message,
            fmt::format("node {} has been removed from the cluster: its certificate is "
                        "blacklisted until it expires. Re-join the node with a fresh join token "
                        "to get a new identity",
                        worker_id));
}

}  // namespace
}  // namespace vorn::cluster
