// The transport's parts one at a time: the manager slot, the authorizer's decisions, the Raft
// service's refusals, the channel pool and liveness, and a transport without a pool.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <thread>

#include "vorn-base/log/log_capture.hpp"
#include "vorn-base/testing/async_run.hpp"
#include "vorn-base/text/text.hpp"
#include "vorn-ca/tls_listener.hpp"
#include "vorn-cluster/testing/manager_group.hpp"
#include "vorn-cluster/transport/authorizer.hpp"
#include "vorn-cluster/transport/raft_service.hpp"
#include "vorn-cluster/transport/raft_transport.hpp"
#include "vorn-cluster/transport/transport_codec.hpp"

namespace vorn::cluster {
namespace {
using vorn::testing::run_on;

namespace asio = boost::asio;
using proto::StatusCode;

// An empty slot answers require() with an error instead of a manager context, and the name passed
// in is woven into the text. The message is compared whole, so any rewording has to be made here
// too.
TEST(ManagerSlot, RequireTexts) {
  ManagerSlot slot;
  auto missing = slot.require("ClusterInfo");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code, StatusCode::kUnavailable);
  EXPECT_EQ(missing.error().message,
            "this manager's raft node is not started yet, so ClusterInfo cannot be served: retry "
            "once the node has joined the cluster");
}

// An authorizer over a registry in which "fd:7" carries `cert_pem`'s certificate.
struct AuthFixture {
  explicit AuthFixture(const std::string& cluster) : authorizer(cluster, peers) {}
  // With a certificate, the first one in the PEM is registered under descriptor 7, the number that
  // head.peer names as "fd:7". With nullopt the registry is left as it is, so on a new fixture the
  // peer is unknown.
  std::optional<proto::Status> check(const std::optional<std::string>& cert_pem,
                                     RequiredRole required, proto::CallHead* out = nullptr) {
    proto::CallHead head;
    head.peer = "fd:7";
    if (cert_pem) {
      auto der = ca::first_certificate(*cert_pem);
      peers->set(7, {*der});
    }
    auto r = authorizer.check(head, required);
    // The head is handed out only after the check, because an admitted call finds its caller's
    // identity in the head's extensions.
    if (out != nullptr) *out = std::move(head);
    return r;
  }
  // Must stay declared above authorizer: members are initialised in declaration order, and the
  // constructor passes peers to the authorizer.
  std::shared_ptr<ca::PeerRegistry> peers = std::make_shared<ca::PeerRegistry>();
  Authorizer authorizer;
};

// The result of identity() has three layers, and the test visits each. The outer one is empty when
// nothing is registered for the peer. The pointer inside is null when the registered chain is
// empty. What it points to tests false when a certificate is there but cannot be read.
TEST(PeerRegistry, ALeafIsReadOncePerConnectionAndForgottenWithIt) {
  const auto root = ca::RootCa::generate("ours");
  const auto worker = testutil::issue_identity(root, core::NodeRole::Worker, "ours");
  const auto manager = testutil::issue_identity(root, core::NodeRole::Manager, "ours");
  ca::PeerRegistry peers;
  EXPECT_FALSE(peers.identity("fd:7"));
  peers.set(7, {});
  ASSERT_TRUE(peers.identity("fd:7"));
  EXPECT_EQ(*peers.identity("fd:7"), nullptr);

  // This ticket belongs to the second registration of descriptor 7. It is kept so that it can be
  // used further down, after a third registration has replaced this one.
  const std::uint64_t ticket = peers.set(7, {*ca::first_certificate(worker.cert_pem)});
  const auto first = *peers.identity("fd:7");
  ASSERT_TRUE(first && *first);
  EXPECT_EQ((*first)->node_id, ca::PeerIdentity::from_pem(worker.cert_pem)->node_id);
  EXPECT_EQ(*peers.identity("fd:7"), first);  // kept, not read again

  // The descriptor taken by another connection: its own certificate, read afresh.
  peers.set(7, {*ca::first_certificate(manager.cert_pem)});
  const auto second = *peers.identity("fd:7");
  ASSERT_TRUE(second && *second);
  EXPECT_NE(second, first);
  EXPECT_EQ((*second)->role, core::NodeRole::Manager);
  // Descriptor numbers are reused, so a closing connection may call erase after a new one has
  // taken its number. Were the entry matched by descriptor alone, the manager's registration would
  // be gone and the next line would find nothing.
  peers.erase(7, ticket);  // the earlier connection's ticket removes nothing
  EXPECT_EQ(*peers.identity("fd:7"), second);

  // The chain is not empty, but its bytes are no certificate. The pointer is therefore set and the
  // failure sits in what it points to, unlike the null pointer for the empty chain above.
  peers.set(8, {"not a certificate"});
  const auto unreadable = *peers.identity("fd:8");
  ASSERT_TRUE(unreadable);
  EXPECT_FALSE(*unreadable);
}

// The decisions are tested in the order a call meets them: no certificate, an empty chain, the
// wrong role, the wrong cluster. The first two concern the connection itself, the last two what
// the certificate says.
TEST(Authorizer, Decisions) {
  const auto root = ca::RootCa::generate("ours");
  const auto other = ca::RootCa::generate("theirs");
  const auto manager = testutil::issue_identity(root, core::NodeRole::Manager, "ours");
  const auto worker = testutil::issue_identity(root, core::NodeRole::Worker, "ours");
  const auto foreign_manager = testutil::issue_identity(other, core::NodeRole::Manager, "theirs");
  const auto foreign_worker = testutil::issue_identity(other, core::NodeRole::Worker, "theirs");
  // The expected refusals name the node, so its id is read back from the issued certificate
  // instead of being written into the texts.
  auto id_of = [](const ca::NodeIdentity& i) {
    return ca::PeerIdentity::from_pem(i.cert_pem)->node_id.str();
  };

  {
    // Nothing has been registered for "fd:7" yet, so this is the answer for a connection without
    // any certificate.
    AuthFixture f("ours");
    auto none = f.check(std::nullopt, RequiredRole::Any);
    ASSERT_TRUE(none);
    EXPECT_EQ(none->code, StatusCode::kUnauthenticated);
    EXPECT_EQ(none->message,
              "no client certificate on this connection: the internal gRPC protocol is mTLS only");
    // The empty chain is registered by hand and the authorizer called directly, since the
    // fixture's check() can only register a chain that holds a certificate.
    f.peers->set(7, {});
    proto::CallHead head;
    head.peer = "fd:7";
    auto empty = f.authorizer.check(head, RequiredRole::Any);
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->message, "the client presented an empty certificate chain");
  }
  struct Case {
    const ca::NodeIdentity* who;
    RequiredRole required;
    // nullopt means that the call is admitted; otherwise this is the exact text of the refusal.
    std::optional<std::string> refusal;
  };
  // The two foreign identities fix the order of the checks. The foreign manager has the right
  // role, so it gets as far as the cluster and is refused for "theirs". The foreign worker is
  // wrong on both counts and is refused for its role.
  const Case cases[] = {
      {&manager, RequiredRole::Manager, std::nullopt},
      {&worker, RequiredRole::WorkerOrManager, std::nullopt},
      {&worker, RequiredRole::Any, std::nullopt},
      {&worker, RequiredRole::Manager,
       fmt::format("node {} presented OU=vorn-worker but this RPC requires one of [vorn-manager]; "
                   "a vorn-worker certificate cannot call it",
                   id_of(worker))},
      {&foreign_manager, RequiredRole::Manager,
       fmt::format("node {} presented a certificate for cluster theirs, but this is cluster ours: "
                   "the node was issued its certificate by a different cluster's CA",
                   id_of(foreign_manager))},
      // Role before cluster.
      {&foreign_worker, RequiredRole::Manager,
       fmt::format("node {} presented OU=vorn-worker but this RPC requires one of [vorn-manager]; "
                   "a vorn-worker certificate cannot call it",
                   id_of(foreign_worker))},
  };
  for (const auto& c : cases) {
    // A new fixture for each case keeps one case's registered certificate out of the next.
    AuthFixture f("ours");
    proto::CallHead head;
    auto r = f.check(c.who->cert_pem, c.required, &head);
    if (!c.refusal) {
      EXPECT_FALSE(r) << r->message;
      // Admission also has to leave the caller's identity in the extensions, where later code can
      // look it up without reading the certificate again.
      const auto* seen = caller_identity(head.extensions);
      ASSERT_NE(seen, nullptr);
      EXPECT_EQ(seen->node_id.str(), id_of(*c.who));
    } else {
      // A certificate that was presented but does not qualify gives kPermissionDenied, while a
      // missing one gives kUnauthenticated.
      ASSERT_TRUE(r);
      EXPECT_EQ(r->code, StatusCode::kPermissionDenied);
      EXPECT_EQ(r->message, *c.refusal);
    }
  }
}

class RaftServiceTest : public ::testing::Test {
 protected:
  // Member 1's raft with a store that records raft id 5 as removed and whose membership holds
  // member 1 only.
  void SetUp() override {
    ManagerContext ctx = group.context(0);
    auto cell = std::make_shared<StoreCell>();
    cell->inner.removed_raft_ids = {5};
    // The new store takes its consensus handle from ctx.raft, so it has to be built before ctx is
    // moved into the slot.
    ctx.store =
        ClusterStore(cell, EventFeed::channel(kEventFeedCapacity).first, consensus_of(ctx.raft));
    slot.install(std::move(ctx));
  }
  // The group is built on this runtime and must be destroyed before it. Members are destroyed in
  // reverse order of declaration, so rt has to stay first.
  Runtime rt{Runtime::Options{2, 4}};
  testutil::ManagerGroup group{rt, 1};
  ManagerSlot slot;
};

// The requests are arranged to show the order of the checks: the removed list first, then
// membership for votes, then the decoding of the payload, and last the raft library.
TEST_F(RaftServiceTest, RefusalsComeBeforeThePayloadIsRead) {
  transport::RaftService service(slot);
  const std::string removed =
      "raft member 5 was removed from this cluster: its raft ID is blacklisted and can never be "
      "re-admitted. Wipe its raft directory and re-join with a fresh join token";
  proto::v1::VoteRequest vote;
  vote.set_from(5);
  // A payload that cannot be decoded shows which check came first. If it were read before the
  // sender is looked up, the answer would be kInvalidArgument, as it is for the append from member
  // 8 below.
  vote.set_payload("not cbor");
  proto::v1::AppendEntriesRequest append;
  append.set_from(5);
  append.set_payload("not cbor");
  proto::v1::InstallSnapshotRequest chunk;
  chunk.set_from(5);
  chunk.set_payload("not cbor");
  // Capturing starts before the three calls, so that the count below sees one record for each of
  // them.
  logging::ScopedCapture capture;
  // The message is copied into the request, which lets the same object be changed and sent again
  // further down.
  proto::Request<proto::v1::VoteRequest> r1{vote, {}, {}};
  auto v = run_on(rt, service.vote(std::move(r1)));
  proto::Request<proto::v1::AppendEntriesRequest> r2{append, {}, {}};
  auto a = run_on(rt, service.append_entries(std::move(r2)));
  proto::Request<proto::v1::InstallSnapshotRequest> r3{chunk, {}, {}};
  auto i = run_on(rt, service.install_snapshot(std::move(r3)));
  for (const proto::Status& s : {v.error(), a.error(), i.error()}) {
    EXPECT_EQ(s.code, StatusCode::kPermissionDenied);
    EXPECT_EQ(s.message, removed);
  }
  EXPECT_EQ(capture.count({.target = "vorn_cluster::transport",
                           .message = "refused raft message from a removed member; it must wipe "
                                      "its raft state and re-join"}),
            3u);

  // Not a member: the vote is refused, the append is read (and fails to decode).
  vote.set_from(8);
  proto::Request<proto::v1::VoteRequest> r4{vote, {}, {}};
  auto unknown = run_on(rt, service.vote(std::move(r4)));
  // Id 8 is neither in the removed set {5} nor a member. The payload is still "not cbor", so this
  // code shows that a vote's sender is checked against the membership before anything is decoded.
  EXPECT_EQ(unknown.error().code, StatusCode::kPermissionDenied);
  append.set_from(8);
  proto::Request<proto::v1::AppendEntriesRequest> r5{append, {}, {}};
  auto undecodable = run_on(rt, service.append_entries(std::move(r5)));
  EXPECT_EQ(undecodable.error().code, StatusCode::kInvalidArgument);
  EXPECT_TRUE(undecodable.error().message.starts_with(
      "raft append_entries: decoding the CBOR payload of AppendEntriesRequest: "));

  // A vote from member 1 itself reaches the library and answers OK with its outcome.
  auto vr = transport::encode("vote", transport::kVoteRequestLabel,
                              raft::VoteRequest{raft::Vote{raft::LeaderId{0, 1}, false}, {}});
  vote.set_from(1);
  vote.set_payload(transport::as_bytes_field(*vr));
  proto::Request<proto::v1::VoteRequest> r6{vote, {}, {}};
  auto answered = run_on(rt, service.vote(std::move(r6)));
  ASSERT_TRUE(answered) << answered.error().message;
  auto outcome = transport::decode<transport::VoteReply>("vote", transport::kVoteReplyLabel,
                                                         answered->message.payload());
  // There are two results to unwrap: the outer one says whether the reply could be decoded, the
  // inner one whether the library answered with a vote or with an error of its own.
  ASSERT_TRUE(outcome);
  ASSERT_TRUE(outcome->has_value());
  // A vote that is not granted is still a successful RPC; the refusal travels in the payload, not
  // in the status.
  EXPECT_FALSE(outcome->value().vote_granted);

  // The request carries a null stream, so the refusal has to come without reading a chunk.
  proto::StreamingRequest<proto::v1::SnapshotChunk> stream{nullptr, {}, {}};
  auto streamed = run_on(rt, service.stream_install_snapshot(std::move(stream)));
  EXPECT_EQ(streamed.error().code, StatusCode::kUnimplemented);
  EXPECT_TRUE(streamed.error().message.starts_with(
      "StreamInstallSnapshot is not served in this version: snapshots are transferred with the "
      "unary InstallSnapshot RPC and"));
}

// The request is empty as well, with no sender and no payload, yet the answer is about the slot:
// whether the node has started is settled before the message is examined.
TEST(RaftServiceBeforeStart, AnswersUnavailable) {
  Runtime rt{Runtime::Options{1, 2}};
  transport::RaftService service{ManagerSlot()};
  proto::Request<proto::v1::AppendEntriesRequest> r{{}, {}, {}};
  auto a = run_on(rt, service.append_entries(std::move(r)));
  EXPECT_EQ(a.error().code, StatusCode::kUnavailable);
  EXPECT_NE(a.error().message.find("so append_entries cannot be served"), std::string::npos);
}

// A transport without a pool still hands out clients; the failure appears only when a call is
// made. It reaches raft as raft::Unreachable, and the text is put together from the RPC's name,
// the member id and the address given to new_client.
TEST(RaftTransport, WithoutPoolEveryCallIsUnreachable) {
  Runtime rt{Runtime::Options{1, 2}};
  transport::RaftTransport t(1, std::nullopt);
  auto client = t.new_client(2, raft::Node{"127.0.0.1:1"});
  logging::ScopedCapture capture;
  auto r = run_on(rt, client->vote(raft::VoteRequest{}, raft::RpcOption{std::chrono::seconds(1)}));
  ASSERT_FALSE(r.has_value());
  const auto* unreachable = std::get_if<raft::Unreachable>(&r.error());
  ASSERT_NE(unreachable, nullptr);
  EXPECT_EQ(unreachable->source.type_name, "vorn_cluster::transport::PeerRpcError");
  EXPECT_EQ(unreachable->source.text,
            "raft vote to member 2 at 127.0.0.1:1: no gRPC endpoint for this peer: this node runs "
            "without an internal listener (single-node cluster)");
  EXPECT_EQ(capture.count({.message = "raft peer unreachable"}), 1u);
}

TEST(RaftTransport, DeadMemberIsUnreachableAndItsChannelForgotten) {
  Runtime rt{Runtime::Options{1, 2}};
  const auto root = ca::RootCa::generate("c");
  auto live =
      ca::LiveIdentity::create(testutil::issue_identity(root, core::NodeRole::Manager, "c"));
  auto channels = transport::PeerChannels::create(live);
  transport::RaftTransport t(1, channels);
  // Nothing listens on port 1.
  auto client = t.new_client(3, raft::Node{"127.0.0.1:1"});
  logging::ScopedCapture capture;
  auto r = run_on(rt, client->vote(raft::VoteRequest{}, raft::RpcOption{std::chrono::seconds(5)}));
  ASSERT_FALSE(r.has_value());
  const auto* unreachable = std::get_if<raft::Unreachable>(&r.error());
  ASSERT_NE(unreachable, nullptr);
  // Only the start is compared, up to the status name; the whole text is printed if that differs.
  EXPECT_TRUE(
      unreachable->source.text.starts_with("raft vote to member 3 at 127.0.0.1:1: Unavailable: "))
      << unreachable->source.text;
  // A size of zero would also hold if no channel had ever been pooled. The log record checked next
  // shows that one was there and was discarded.
  EXPECT_EQ(channels.size(), 0u);
  EXPECT_EQ(capture.count({.message = "discarded the pooled connection to this peer after a "
                                      "transport failure; the next attempt dials again"}),
            1u);
  // The window is a full hour, so the answer cannot come from a success that has aged: a failed
  // call records none.
  EXPECT_FALSE(t.liveness().is_active(3, std::chrono::hours(1)));
}

TEST(PeerChannels, PoolsPerAddressRefusesBadOnesAndRenewsAfterASwap) {
  const auto root = ca::RootCa::generate("c");
  auto live =
      ca::LiveIdentity::create(testutil::issue_identity(root, core::NodeRole::Manager, "c"));
  auto pool = transport::PeerChannels::create(live);
  // Channels are pooled by the address as written. Asking twice for port 2377 gives the same
  // channel, while 02377, the same number spelled differently, gets its own.
  auto a = pool.channel("127.0.0.1:2377");
  EXPECT_EQ(pool.channel("127.0.0.1:2377"), a);
  EXPECT_NE(pool.channel("127.0.0.1:02377"), a) << "addresses are never normalised";
  // In order: nothing at all, no port, an empty port, an empty host, a port above 65535, a space
  // in the host, and an IPv6 address without brackets, where the port cannot be told from the
  // address. The bracketed form is accepted below.
  for (const std::string bad : {"", "host", "host:", ":1", "host:99999", "a b:1", "::1:5"}) {
    // channel() reports a bad address by throwing. The try block sits inside the loop so that one
    // address wrongly accepted does not keep the rest from being tested.
    try {
      (void)pool.channel(bad);
      ADD_FAILURE() << bad;
    } catch (const transport::TransportError& e) {
      EXPECT_EQ(e.kind(), transport::TransportError::Kind::InvalidPeerAddress);
      EXPECT_TRUE(e.message().starts_with("peer address " + vorn::quoted(bad)));
    }
  }
  EXPECT_TRUE(transport::peer_address_problem("[::1]:5").empty());
  live->swap(testutil::issue_identity(root, core::NodeRole::Manager, "c"));
  EXPECT_NE(pool.channel("127.0.0.1:2377"), a) << "a channel older than the swap is replaced";
  // Both spellings have to be forgotten, as each has its own entry. The renewed channel took the
  // place of the old one and the refused addresses added nothing, so two calls empty the pool.
  pool.forget("127.0.0.1:2377");
  pool.forget("127.0.0.1:02377");
  EXPECT_EQ(pool.size(), 0u);
}

TEST(PeerLiveness, WindowsAndForgetting) {
  transport::PeerLiveness liveness;
  EXPECT_FALSE(liveness.is_active(2, std::chrono::hours(1)));
  liveness.record_success(2);
  EXPECT_TRUE(liveness.is_active(2, std::chrono::hours(1)));
  // After 5 ms the success is older than the 1 ms window but far inside the hour used elsewhere,
  // so a slow machine cannot change either answer.
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_FALSE(liveness.is_active(2, std::chrono::milliseconds(1)));
  // Copies share their state: what is forgotten through the copy is gone from the original too.
  auto copy = liveness;
  copy.forget(2);
  EXPECT_FALSE(liveness.is_active(2, std::chrono::hours(1)));
}

}  // namespace
}  // namespace vorn::cluster
