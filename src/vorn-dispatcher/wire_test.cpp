// The dispatcher served over in-process gRPC, called by the agent's own client: a session, a
// heartbeat, a status report with one foreign entry, and the assignment stream's snapshot.
#include <gtest/gtest.h>

#include "vorn-dispatcher/codec.hpp"
#include "vorn-dispatcher/manager/dispatcher.hpp"
#include "vorn-dispatcher/testing/dispatcher_bench.hpp"
#include "vorn-proto/testing/loopback.hpp"

namespace vorn::dispatcher {
namespace {

using cluster::testutil::id_n;

// The steps build on one another: the session id answered by the first call is sent with the
// heartbeat, the report and the assignments request, so the ASSERTs stop the test before a missing
// answer is read.
TEST(DispatcherWire, ANodeSessionOverGrpc) {
  testing::DispatcherBench bench;
  bench.seed(2);
  // Two assigned tasks on two nodes: 10 belongs to node 1, the caller, and 11 to node 2. The
  // report and the snapshot below both depend on that split.
  core::Task mine = cluster::testutil::make_task(10);
  mine.node_id = id_n(1);
  mine.status.state = core::TaskState::Assigned;
  core::Task theirs = cluster::testutil::make_task(11);
  theirs.node_id = id_n(2);
  theirs.status.state = core::TaskState::Assigned;
  bench.memory.write({cluster::testutil::create(mine), cluster::testutil::create(theirs)});

  proto::testing::Loopback lb;
  // What the cluster server's authorizer does after the mTLS handshake.
  lb.router().add(proto::v1::DispatcherServer(bench.dispatcher.service()),
                  [](proto::CallHead& head) -> std::optional<proto::Status> {
                    // No request below names a node. The dispatcher learns that the caller is node
                    // 1 from this identity, which is why the description lands on node 1.
                    head.extensions.insert(ca::PeerIdentity{
                        id_n(1), std::string(testing::kClusterId), core::NodeRole::Worker});
                    return std::nullopt;
                  });
  lb.start();
  proto::v1::DispatcherClient client(lb.channel());

  proto::v1::SessionRequest open;
  core::NodeDescription description;
  description.hostname = "node-1";
  open.set_description(encode_description(description).value());
  auto session = lb.run(client.open_session(open));
  ASSERT_TRUE(session) << session.error().to_string();
  ASSERT_TRUE(session->first);
  const std::string session_id = session->first->session_id();
  EXPECT_EQ(session_id.size(), 25U);
  EXPECT_EQ(bench.node(1).description->hostname, "node-1");

  proto::v1::HeartbeatRequest beat;
  beat.set_session_id(session_id);
  auto period = lb.run(client.heartbeat(beat));
  ASSERT_TRUE(period) << period.error().to_string();
  EXPECT_EQ(duration_from_proto(&period->message.period()).value(), std::chrono::seconds(5));

  // One report carries both tasks, so it shows that a foreign entry is refused by itself: the call
  // succeeds, 11 comes back as refused and 10 is kept.
  proto::v1::UpdateTaskStatusRequest report;
  report.set_session_id(session_id);
  core::TaskStatus accepted;
  accepted.state = core::TaskState::Accepted;
  *report.add_updates() = encode_status(id_n(10), accepted).value();
  *report.add_updates() = encode_status(id_n(11), accepted).value();
  auto answer = lb.run(client.update_task_status(report));
  ASSERT_TRUE(answer) << answer.error().to_string();
  ASSERT_EQ(answer->message.refused_size(), 1);
  EXPECT_EQ(answer->message.refused(0).task_id(), id_n(11).str());
  {
    // The scope ends the lock before the next call; the dispatcher's own code may need this mutex
    // while that call runs.
    const std::lock_guard lock(bench.dispatcher.inner().statuses_mutex);
    EXPECT_EQ(bench.dispatcher.inner().statuses.size(), 1U);
  }

  proto::v1::AssignmentsRequest assignments;
  assignments.set_session_id(session_id);
  auto stream = lb.run(client.assignments(assignments));
  ASSERT_TRUE(stream) << stream.error().to_string();
  auto first = lb.run(stream->next());
  // The outer value says whether the read worked, the inner one whether the stream had a message.
  ASSERT_TRUE(first && *first);
  EXPECT_EQ((*first)->type(), pb::AssignmentsMessage::COMPLETE);
  // Task 11 is left out of the snapshot because it is assigned to node 2.
  ASSERT_EQ((*first)->changes_size(), 1);
  EXPECT_EQ(decode_task((*first)->changes(0).assignment().task()).value().id, id_n(10));
}

}  // namespace
}  // namespace vorn::dispatcher
