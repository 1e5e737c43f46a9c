/*
 * Drives the assignment stream through the dispatcher on a clock moved by hand, and checks the
 * token generator and the cutting of increments on their own. A stream test writes to the
 * in-memory store, opens a session and its stream, reads the snapshot, then in most cases writes
 * more and closes the batching window before it reads the increment. The order matters: the loop
 * has to see the events before the clock moves, or the window would start after the jump and stay
 * open.
 */
#include "vorn-dispatcher/manager/assignment_stream.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <future>

#include "vorn-base/log/log_capture.hpp"
#include "vorn-dispatcher/codec.hpp"
#include "vorn-dispatcher/manager/dispatcher.hpp"
#include "vorn-dispatcher/testing/dispatcher_bench.hpp"

namespace vorn::dispatcher {
namespace {

using cluster::testutil::id_n;
using proto::StatusCode;
using testing::DispatcherBench;

class AssignmentStreamTest : public ::testing::Test {
 protected:
  // Two nodes are enough for the tests below: node 1 owns `stream`, and node 2 supplies tasks that
  // are not node 1's.
  AssignmentStreamTest() { bench.seed(2); }

  // Assigned is the lowest state send_snapshot still takes, so a task made here reaches its node
  // without further setup.
  core::Task task_for(std::uint64_t n, std::uint64_t node) {
    core::Task task = cluster::testutil::make_task(n);
    task.node_id = id_n(node);
    task.status.state = core::TaskState::Assigned;
    return task;
  }
  using SessionStream = std::unique_ptr<proto::ReplyStream<proto::v1::SessionMessage>>;
  using AssignmentStream = std::unique_ptr<proto::ReplyStream<pb::AssignmentsMessage>>;

  void open() { open_for(1, session_stream, stream); }
  // Opens node n's session and its Assignments stream.
  void open_for(std::uint64_t n, SessionStream& session_out, AssignmentStream& stream_out) {
    // The session comes first, since `assignments` refuses an id that no open session backs; its
    // first message carries that id.
    auto session =
        bench.run(bench.dispatcher.session(bench.request_of<proto::v1::SessionRequest>(n)));
    ASSERT_TRUE(session);
    auto first = bench.run(session->stream->next());
    session_out = std::move(session->stream);
    session_id = (*first)->session_id();
    proto::v1::AssignmentsRequest request;
    request.set_session_id(session_id);
    auto reply = bench.run(bench.dispatcher.assignments(bench.request_of(n, request)));
    ASSERT_TRUE(reply) << reply.error().to_string();
    stream_out = std::move(reply->stream);
  }
  pb::AssignmentsMessage next_message() { return next_message_of(*stream); }
  pb::AssignmentsMessage next_message_of(proto::ReplyStream<pb::AssignmentsMessage>& from) {
    auto item = bench.run(from.next());
    // There are two levels: no item means the stream is over, and an item may hold an error. Both
    // fail the test, and the empty message returned lets it go on without a bad dereference.
    EXPECT_TRUE(item && *item);
    return (item && *item) ? **item : pb::AssignmentsMessage{};
  }
  // The message the loop has ready once the batching window closed, without waiting for one
  // that never comes.
  pb::AssignmentsMessage ready_message() {
    // The read is started here and then polled, because running it to completion could block for
    // good if the loop had nothing to ship.
    auto future = boost::asio::co_spawn(bench.io, stream->next(), boost::asio::use_future);
    // At most 20 steps of 100 ms, two seconds on the test clock. Each step polls before it
    // advances, so the window opens at the old time and can run out with the jump.
    for (int i = 0; i < 20 && future.wait_for(0s) != std::future_status::ready; ++i) {
      bench.io.restart();
      bench.io.poll();
      bench.clock->advance(100ms);
    }
    if (future.wait_for(0s) != std::future_status::ready) {
      ADD_FAILURE() << "no message was shipped";
      return {};
    }
    auto item = future.get();
    EXPECT_TRUE(item && *item);
    return (item && *item) ? **item : pb::AssignmentsMessage{};
  }
  // Lets the loop see the events, then closes the batching window.
  void flush() {
    // In the first poll the loop takes in the events and sets its deadline; in the second, after
    // the jump, it finds the deadline passed and queues the batch. This needs a batch delay of at
    // most 100 ms.
    bench.io.restart();
    bench.io.poll();
    bench.clock->advance(100ms);
    bench.io.poll();
  }

  // Declared ahead of the streams so that it is destroyed after them.
  DispatcherBench bench;
  SessionStream session_stream;
  AssignmentStream stream;
  std::string session_id;
};

// One window collects 251 changes, 250 new tasks and one removal, and leaves as three chained
// messages.
TEST_F(AssignmentStreamTest, ASnapshotThenIncrementsChainedAndCutAtOneHundred) {
  // Task 11 belongs to node 2 and must be absent from the snapshot, hence the single change
  // expected below.
  bench.memory.write(
      {cluster::testutil::create(task_for(10, 1)), cluster::testutil::create(task_for(11, 2))});
  open();
  const auto snapshot = next_message();
  EXPECT_EQ(snapshot.type(), pb::AssignmentsMessage::COMPLETE);
  EXPECT_EQ(snapshot.applies_to(), "");
  ASSERT_TRUE(snapshot.results_in().ends_with("-1"));
  ASSERT_EQ(snapshot.changes_size(), 1);
  EXPECT_EQ(snapshot.changes(0).assignment().task().id(), id_n(10).str());

  // Two rounds, from 100 and from 225, write tasks 100 to 349.
  for (std::uint64_t start = 100; start < 350; start += 125) {
    std::vector<core::StoreAction> actions;
    for (std::uint64_t n = start; n < start + 125; ++n) {
      actions.push_back(cluster::testutil::create(task_for(n, 1)));
    }
    bench.memory.write(std::move(actions));
  }
  // Written last but expected as the first change of the first increment, so the test also pins
  // that the removal precedes the updates.
  bench.memory.write({cluster::testutil::remove(core::ObjectKind::Task, 10)});
  flush();
  std::string previous = snapshot.results_in();
  std::vector<int> sizes;
  for (int i = 0; i < 3; ++i) {
    const auto message = next_message();
    EXPECT_EQ(message.type(), pb::AssignmentsMessage::INCREMENTAL);
    EXPECT_EQ(message.applies_to(), previous);
    previous = message.results_in();
    sizes.push_back(message.changes_size());
    if (i == 0) {
      const auto& removal = message.changes(0);
      EXPECT_EQ(removal.action(), pb::AssignmentChange::REMOVE);
      EXPECT_EQ(removal.assignment().task().id(), id_n(10).str());
      EXPECT_TRUE(removal.assignment().task().payload().empty());
      // The code of the Remove state, which envelope_of sets on a removed task.
      EXPECT_EQ(removal.assignment().task().desired_state(), 800);
    }
  }
  EXPECT_EQ(sizes, (std::vector<int>{100, 100, 51}));
}

// The task refers to secret 70 before it exists, so the tracker waits for it. Both later writes
// fall in one window: the status update is marked but resolves to no change, while the secret is
// shipped.
TEST_F(AssignmentStreamTest, StatusOnlyChangesSendNothingAndALateSecretArrives) {
  core::Task task = task_for(10, 1);
  task.spec.container.secrets = {core::SecretReference{id_n(70), "late", {}}};
  bench.memory.write({cluster::testutil::create(task)});
  open();
  ASSERT_EQ(next_message().changes_size(), 1);

  core::Task running;
  {
    // Copying the stored task leaves the status as the only difference, and the view is closed
    // before the next write.
    const cluster::StoreView view = bench.store.view();
    running = *view.task(id_n(10));
  }
  running.status.state = core::TaskState::Running;
  running.status.message = "started";
  bench.memory.write({cluster::testutil::update(running)});
  core::Secret secret;
  secret.id = id_n(70);
  secret.spec.annotations.name = "late";
  bench.memory.write({cluster::testutil::create(secret)});
  flush();
  const auto message = next_message();
  ASSERT_EQ(message.changes_size(), 1) << "the secret only: the status change ships nothing";
  EXPECT_EQ(message.changes(0).assignment().secret().id(), id_n(70).str());
}

// The endpoints of a network this node's tasks use include every other node's tasks on it: one
// that joins the network elsewhere, and one that changes state there, ship the network again.
TEST_F(AssignmentStreamTest, ATaskOfAnotherNodeOnATrackedNetworkShipsTheNetworkAgain) {
  core::Network network;
  network.id = id_n(50);
  network.spec.annotations.name = "app";
  std::vector<core::StoreAction> nodes;
  for (std::uint64_t n : {1, 2}) {
    core::Node node = bench.node(n);
    node.description = core::NodeDescription{};
    node.description->data_addr = "192.0.2.1" + std::to_string(n);
    nodes.push_back(cluster::testutil::update(node));
  }
  bench.memory.write(std::move(nodes));
  const auto on_network = [&network](core::Task task, std::string address) {
    task.networks = {core::NetworkAttachment{network.id, {std::move(address)}, {}}};
    return task;
  };
  bench.memory.write({cluster::testutil::create(network),
                      cluster::testutil::create(on_network(task_for(10, 1), "10.0.0.9/24"))});
  open();
  // The network as the message ships it: its endpoints' task ids and states.
  const auto endpoints_in = [](const pb::AssignmentsMessage& message) {
    // Stays empty when the message holds no network, which then fails the comparisons below.
    std::map<core::Id, core::TaskState> out;
    for (const auto& change : message.changes()) {
      if (!change.assignment().has_network()) continue;
      const auto decoded = decode_network(change.assignment().network());
      EXPECT_TRUE(decoded.has_value());
      if (!decoded) continue;
      for (const auto& [id, endpoint] : decoded->endpoints) out[id] = endpoint.state;
    }
    return out;
  };
  EXPECT_EQ(endpoints_in(next_message()),
            (std::map<core::Id, core::TaskState>{{id_n(10), core::TaskState::Assigned}}));

  // Task 11 is not node 1's, but task 10 refers to the same network, and mark_task marks the
  // network for that reason alone.
  bench.memory.write({cluster::testutil::create(on_network(task_for(11, 2), "10.0.0.10/24"))});
  EXPECT_EQ(endpoints_in(ready_message()),
            (std::map<core::Id, core::TaskState>{{id_n(10), core::TaskState::Assigned},
                                                 {id_n(11), core::TaskState::Assigned}}));

  core::Task running;
  {
    const cluster::StoreView view = bench.store.view();
    running = *view.task(id_n(11));
  }
  // Unlike a change of the status text, this one counts for the network, because an endpoint
  // carries its task's state.
  running.status.state = core::TaskState::Running;
  bench.memory.write({cluster::testutil::update(running)});
  const auto message = ready_message();
  EXPECT_EQ(endpoints_in(message),
            (std::map<core::Id, core::TaskState>{{id_n(10), core::TaskState::Assigned},
                                                 {id_n(11), core::TaskState::Running}}));
  for (const auto& change : message.changes()) {
    EXPECT_FALSE(change.assignment().has_task()) << "the other node's task is not shipped";
  }
}

// Two nodes' streams share the view of the network both their tasks attach to: a task replaced
// on it reaches each stream as one network change with the new endpoint, from one build and one
// encoding; a store position that leaves the network as it was ships nothing of it.
TEST_F(AssignmentStreamTest, StreamsSharingANetworkViewGetExactlyItsChanges) {
  core::Network network;
  network.id = id_n(50);
  network.spec.annotations.name = "shared";
  // Network, node addresses and tasks land in one write, so both snapshots start from the same
  // contents.
  std::vector<core::StoreAction> actions{cluster::testutil::create(network)};
  for (const std::uint64_t n : {1, 2}) {
    core::Node node = bench.node(n);
    node.description = core::NodeDescription{};
    node.description->data_addr = fmt::format("192.0.2.{}", n);
    actions.push_back(cluster::testutil::update(node));
  }
  const auto on_network = [this, &network](std::uint64_t n, std::uint64_t node) {
    core::Task task = task_for(n, node);
    task.status.state = core::TaskState::Running;
    task.networks = {
        core::NetworkAttachment{network.id, {fmt::format("10.0.0.{}/24", n)}, {"web"}}};
    return cluster::testutil::create(task);
  };
  actions.push_back(on_network(10, 1));
  actions.push_back(on_network(20, 2));
  bench.memory.write(std::move(actions));
  SessionStream session_two;
  AssignmentStream stream_two;
  open();
  open_for(2, session_two, stream_two);
  ASSERT_TRUE(stream && stream_two);
  for (auto* each : {stream.get(), stream_two.get()}) {
    const auto snapshot = next_message_of(*each);
    EXPECT_EQ(snapshot.type(), pb::AssignmentsMessage::COMPLETE);
    EXPECT_EQ(snapshot.changes_size(), 2) << "the network and the node's task";
  }

  const NetworkViews& views = bench.dispatcher.inner().network_views;
  // Read after the snapshots, so the comparisons below measure only what the later windows cost.
  const std::uint64_t builds = views.builds();
  const std::uint64_t encodings = views.encodings();
  // The removal and the new task share one write, so there is no state in between for which a
  // second build would be due.
  bench.memory.write({cluster::testutil::remove(core::ObjectKind::Task, 20), on_network(21, 2)});
  flush();
  // Node 1 gets the network alone; node 2 gets the network, the removal of task 20 and the new
  // task 21, three changes in all.
  const std::vector<std::pair<proto::ReplyStream<pb::AssignmentsMessage>*, int>> expected = {
      {stream.get(), 1}, {stream_two.get(), 3}};
  for (const auto& [each, changes] : expected) {
    const auto message = next_message_of(*each);
    EXPECT_EQ(message.type(), pb::AssignmentsMessage::INCREMENTAL);
    EXPECT_EQ(message.changes_size(), changes) << "node 2 also gets its task removed and added";
    std::vector<NetworkAssignment> shipped;
    for (const auto& change : message.changes()) {
      if (change.assignment().has_network()) {
        shipped.push_back(decode_network(change.assignment().network()).value());
      }
    }
    ASSERT_EQ(shipped.size(), 1U);
    std::vector<core::Id> endpoints;
    for (const auto& [task_id, endpoint] : shipped[0].endpoints) endpoints.push_back(task_id);
    EXPECT_EQ(endpoints, (std::vector<core::Id>{id_n(10), id_n(21)}));
    EXPECT_EQ(shipped[0].endpoints.at(id_n(21)).addr.to_string(), "10.0.0.21");
    EXPECT_EQ(shipped[0].endpoints.at(id_n(21)).vtep.to_string(), "192.0.2.2");
  }
  EXPECT_EQ(views.builds(), builds + 1) << "one build for both streams";
  EXPECT_EQ(views.encodings(), encodings + 1) << "one encoding for both streams";

  // A status message on a task of the network moves the store but not the network; a task on
  // no network, one per node, shows what each batch holds.
  core::Task running;
  {
    const cluster::StoreView view = bench.store.view();
    running = *view.task(id_n(10));
  }
  running.status.message = "healthy";
  bench.memory.write({cluster::testutil::update(running)});
  // The markers give each stream something to ship. Without them a correct loop would stay silent,
  // and the read below would wait for a message that never comes.
  bench.memory.write(
      {cluster::testutil::create(task_for(11, 1)), cluster::testutil::create(task_for(22, 2))});
  flush();
  for (const auto& [each, marker] :
       {std::pair{stream.get(), id_n(11)}, std::pair{stream_two.get(), id_n(22)}}) {
    const auto message = next_message_of(*each);
    ASSERT_EQ(message.changes_size(), 1) << "the new task alone: the network did not change";
    EXPECT_EQ(message.changes(0).assignment().task().id(), marker.str());
  }
  EXPECT_EQ(views.encodings(), encodings + 1);
}

// Twenty secrets of 500 KB that appear after the snapshot are shipped in increments that each
// stay under the node's 4 MiB message limit, together all twenty.
TEST_F(AssignmentStreamTest, LargeIncrementsAreCutUnderTheMessageLimit) {
  // 20 secrets of 500,000 bytes make 10,000,000. Eight fit under 4,194,304 bytes and a ninth would
  // reach 4,500,000, so at least three messages are needed, for instance 8, 8 and 4.
  constexpr std::uint64_t kSecrets = 20;
  core::Task task = task_for(10, 1);
  for (std::uint64_t n = 0; n < kSecrets; ++n) {
    task.spec.container.secrets.push_back(
        core::SecretReference{id_n(100 + n), "big-" + std::to_string(n), {}});
  }
  bench.memory.write({cluster::testutil::create(task)});
  open();
  ASSERT_EQ(next_message().changes_size(), 1);
  for (std::uint64_t n = 0; n < kSecrets; ++n) {
    core::Secret secret;
    secret.id = id_n(100 + n);
    secret.spec.annotations.name = "big-" + std::to_string(n);
    secret.spec.data.assign(500'000, static_cast<std::uint8_t>('a' + n));
    bench.memory.write({cluster::testutil::create(secret)});
  }
  flush();
  int secrets = 0;
  int messages = 0;
  // Counts secrets rather than messages, as the exact cut is not fixed here; the check for a
  // non-empty message keeps the loop from running forever.
  while (secrets < static_cast<int>(kSecrets)) {
    const auto message = next_message();
    ASSERT_EQ(message.type(), pb::AssignmentsMessage::INCREMENTAL);
    // The real encoded size is held against the full limit, while the cut works with
    // kMaxIncrementBytes, which is 4096 bytes lower.
    EXPECT_LE(message.ByteSizeLong(), proto::kMaxMessageSize);
    ASSERT_GT(message.changes_size(), 0);
    secrets += message.changes_size();
    ++messages;
  }
  EXPECT_EQ(secrets, static_cast<int>(kSecrets));
  EXPECT_GE(messages, 3);
}

// A second session for the same node cancels the first one's token. The stream must then yield an
// item that holds the error; one that merely ended would fail the test.
TEST_F(AssignmentStreamTest, ANewSessionEndsTheStream) {
  open();
  next_message();
  auto second = bench.run(bench.dispatcher.session(bench.request_of<proto::v1::SessionRequest>(1)));
  ASSERT_TRUE(second);
  auto item = bench.run(stream->next());
  ASSERT_TRUE(item && !*item);
  EXPECT_EQ(item->error().code, StatusCode::kFailedPrecondition);
  EXPECT_EQ(item->error().message, "the session backing this assignment stream ended");
}

TEST_F(AssignmentStreamTest, ALaggingFeedResyncsWithASnapshotThatContinuesTheCount) {
  bench.memory.write({cluster::testutil::create(task_for(10, 1))});
  open();
  const auto first = next_message();
  logging::ScopedCapture capture;
  bench.memory.consensus->publish_snapshot_lag();
  // The clock is not moved: a re-sync goes out at once and does not wait for a batching window.
  bench.io.restart();
  bench.io.poll();
  const auto resync = next_message();
  EXPECT_EQ(resync.type(), pb::AssignmentsMessage::COMPLETE);
  EXPECT_EQ(resync.applies_to(), "");
  // A generated prefix has 25 characters, so this checks that the prefix stays the same while the
  // count goes from 1 to 2.
  EXPECT_EQ(resync.results_in(), first.results_in().substr(0, 25) + "-2");
  EXPECT_EQ(resync.changes_size(), 1);
  EXPECT_EQ(capture.count({.level = logging::Level::warn,
                           .message = "assignment watch lagged; re-syncing this node from a fresh "
                                      "snapshot",
                           .fields = {{"missed", "1"}}}),
            1U);
}

// A fixed prefix makes whole tokens predictable; the generated one is checked by its length alone.
TEST(SequenceGeneratorTest, TokensCountFromOneAfterTheirPrefix) {
  SequenceGenerator generator("p");
  EXPECT_EQ(generator.advance(), (std::pair<std::string, std::string>{"", "p-1"}));
  EXPECT_EQ(generator.advance(), (std::pair<std::string, std::string>{"p-1", "p-2"}));
  EXPECT_EQ(SequenceGenerator().prefix().size(), 25U);
}

// Increments are cut by count and by encoded size; a change bigger than the size limit goes
// alone rather than being held back.
TEST(IncrementGroups, CutByCountAndBytesWithAnOversizedChangeAlone) {
  using Groups = std::vector<std::pair<std::size_t, std::size_t>>;
  struct Case {
    std::vector<std::size_t> sizes;
    std::size_t batch;
    std::size_t max_bytes;
    Groups groups;
  };
  // In order: 250 changes cut by count alone; 3 + 3 filling 6 exactly while a third does not fit;
  // a 10 alone between two small ones; a single oversized change; no changes and so no groups; and
  // a batch of 0, treated as 1.
  const Case cases[] = {
      {std::vector<std::size_t>(250, 1), 100, 1'000'000, {{0, 100}, {100, 200}, {200, 250}}},
      {{3, 3, 3}, 100, 6, {{0, 2}, {2, 3}}},
      {{2, 10, 2}, 100, 5, {{0, 1}, {1, 2}, {2, 3}}},
      {{10}, 100, 5, {{0, 1}}},
      {{}, 100, 5, {}},
      {{1, 1}, 0, 5, {{0, 1}, {1, 2}}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(increment_groups(c.sizes, c.batch, c.max_bytes), c.groups)
        << c.sizes.size() << " changes, batch " << c.batch << ", " << c.max_bytes << " bytes";
  }
  // An increment needs room for its type and tokens besides the changes, so its budget must stay
  // below the full limit.
  EXPECT_LT(kMaxIncrementBytes, proto::kMaxMessageSize);
}

}  // namespace
}  // namespace vorn::dispatcher
