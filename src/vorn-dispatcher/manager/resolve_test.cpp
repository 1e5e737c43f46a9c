/*
 * Checks how a node's underlay address is chosen, which tasks and gateways enter a network's view,
 * and how NetworkViews shares views and envelopes. The first two run on hand-built nodes and a
 * small store. The sharing tests compare pointers for identity and read the build and encoding
 * counters, so an extra build fails even when its contents are right. The last test runs four
 * trackers on threads of their own against one store and one NetworkViews while tasks are being
 * replaced.
 */
#include "vorn-dispatcher/manager/resolve.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>

#include "vorn-base/log/log_capture.hpp"
#include "vorn-cluster/testing/memory_store.hpp"
#include "vorn-cluster/testing/store_fixtures.hpp"
#include "vorn-dispatcher/manager/assignment_stream.hpp"

namespace vorn::dispatcher {
namespace {

using cluster::testutil::id_n;

// The node has id 1 unless the caller changes it afterwards. An absent data or manager address
// leaves that part of the node as make_node built it.
core::Node node_with(std::optional<std::string> data_addr, std::optional<std::string> manager_addr,
                     std::string status_addr) {
  core::Node node = cluster::testutil::make_node(1);
  if (data_addr) {
    node.description = core::NodeDescription{};
    node.description->data_addr = std::move(data_addr);
  }
  if (manager_addr) node.manager_status = core::ManagerStatus{1, *manager_addr, false, {}};
  node.status.addr = std::move(status_addr);
  return node;
}

TEST(NodeVtep, PrefersDataThenManagerThenStatusAddresses) {
  struct Case {
    std::optional<std::string> data;
    std::optional<std::string> manager;
    std::string status;
    std::optional<std::pair<VtepSource, std::string>> expected;
  };
  // In order: surrounding blanks are trimmed; a port is dropped; an IPv6 data address gives way to
  // the manager address; a bracketed IPv6 socket address gives way to the status address; and
  // nothing at all yields no result.
  const std::vector<Case> cases = {
      {" 10.1.2.3 ", std::nullopt, "", std::pair{VtepSource::DataAddr, "10.1.2.3"}},
      {"10.1.2.3:4789", std::nullopt, "", std::pair{VtepSource::DataAddr, "10.1.2.3"}},
      {"fe80::1", "10.0.0.2:2377", "", std::pair{VtepSource::ManagerAddr, "10.0.0.2"}},
      {"[fe80::1]:4789", std::nullopt, "192.0.2.7:5000",
       std::pair{VtepSource::StatusAddr, "192.0.2.7"}},
      {std::nullopt, std::nullopt, "", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto vtep = node_vtep(node_with(c.data, c.manager, c.status));
    if (!c.expected) {
      EXPECT_FALSE(vtep) << c.status;
      continue;
    }
    ASSERT_TRUE(vtep) << c.status;
    EXPECT_EQ(vtep->first, c.expected->first);
    EXPECT_EQ(vtep->second.to_string(), c.expected->second);
  }
}

// The network is passed straight to network_assignment and is not written to the store; the view
// supplies just the tasks and nodes.
TEST(NetworkAssignmentBuild, EndpointsOfActiveTasksAndUsableGateways) {
  cluster::testutil::MemoryStore memory;
  core::Network network;
  network.id = id_n(50);
  // One gateway per outcome: the first is usable, the second has a prefix and does not parse as an
  // address, and the third parses but names a node without an underlay address.
  network.node_gateways = {{id_n(1), "10.0.0.1"}, {id_n(2), "10.0.0.2/24"}, {id_n(3), "10.0.0.3"}};
  // Only the status address is set, so this node's tasks take the fallback that warns.
  core::Node worker = node_with(std::nullopt, std::nullopt, "192.0.2.7:5000");
  core::Node bare = cluster::testutil::make_node(3);
  // Has a perfectly usable data address, so its state is the one thing that can keep its task out.
  core::Node down = node_with("192.0.2.9", std::nullopt, "");
  down.id = id_n(4);
  down.status.state = core::NodeState::Down;
  // All these tasks sit on node 1 and differ in state and addresses: two are usable, two are in
  // the wrong state, and one has an address without a prefix.
  const auto task_on = [&network](std::uint64_t n, core::TaskState state,
                                  std::vector<std::string> addresses) {
    core::Task task = cluster::testutil::make_task(n);
    task.node_id = id_n(1);
    task.status.state = state;
    task.networks = {core::NetworkAttachment{network.id, std::move(addresses), {"web"}}};
    return cluster::testutil::create(task);
  };
  core::Task on_down = cluster::testutil::make_task(15);
  on_down.node_id = down.id;
  on_down.status.state = core::TaskState::Running;
  on_down.networks = {core::NetworkAttachment{network.id, {"10.0.0.14/24"}, {}}};
  memory.write({cluster::testutil::create(worker), cluster::testutil::create(bare),
                cluster::testutil::create(down), cluster::testutil::create(on_down),
                task_on(10, core::TaskState::Running, {"fd00::1/64", "10.0.0.9/24"}),
                task_on(11, core::TaskState::Assigned, {"10.0.0.10/24"}),
                task_on(12, core::TaskState::Pending, {"10.0.0.11/24"}),
                task_on(13, core::TaskState::Complete, {"10.0.0.12/24"}),
                task_on(14, core::TaskState::Running, {"10.0.0.13"})});
  logging::ScopedCapture capture("warn");
  const cluster::StoreView view = memory.store.view();
  const NetworkAssignment built = network_assignment(view, network);
  // Running, assigned; not pending, complete, without an IPv4 address or on a node marked down.
  ASSERT_EQ(built.endpoints.size(), 2U);
  EXPECT_FALSE(built.endpoints.contains(id_n(15)));
  // The IPv6 address listed first is passed over.
  EXPECT_EQ(built.endpoints.at(id_n(10)).addr.to_string(), "10.0.0.9");
  EXPECT_EQ(built.endpoints.at(id_n(10)).vtep.to_string(), "192.0.2.7");
  EXPECT_EQ(built.endpoints.at(id_n(11)).aliases, std::vector<std::string>{"web"});
  ASSERT_EQ(built.gateways.size(), 1U);
  EXPECT_EQ(built.gateways.at(id_n(1)).addr.to_string(), "10.0.0.1");
  // Tasks 10 and 11 both reach the fallback on node 1, yet it is logged once. The gateway on that
  // node uses the same address without this warning.
  EXPECT_EQ(capture.count({.message_contains = "falling back to the address its agent"}), 1U)
      << "once per node and build";
  // From task 14 alone; the pending and complete tasks are skipped before their addresses are
  // looked at.
  EXPECT_EQ(capture.count({.message_contains = "no usable IPv4 address"}), 1U);
  EXPECT_EQ(capture.count({.message = "a network records a gateway address that is not an IPv4 "
                                      "address; skipped"}),
            1U);
  EXPECT_EQ(capture.count({.message_contains = "the gateway's node has reported no underlay"}), 1U);
}

// Every stream of a manager ships the same view of a network: it is built once per store
// position, with its warnings, and again once the store moved.
TEST(NetworkViewsTest, OneBuildPerStorePositionSharedByEveryCaller) {
  cluster::testutil::MemoryStore memory;
  core::Network network;
  network.id = id_n(50);
  // A reported data address keeps the fallback warning out of this test.
  core::Node worker = node_with("10.1.0.1", std::nullopt, "");
  const auto task_on = [&network](std::uint64_t n, std::string address) {
    core::Task task = cluster::testutil::make_task(n);
    task.node_id = id_n(1);
    task.status.state = core::TaskState::Running;
    task.networks = {core::NetworkAttachment{network.id, {std::move(address)}, {}}};
    return task;
  };
  // Task 11 has no IPv4 address, so every build logs one warning; the warning count below
  // therefore counts builds a second way.
  memory.write({cluster::testutil::create(network), cluster::testutil::create(worker),
                cluster::testutil::create(task_on(10, "10.0.0.9/24")),
                cluster::testutil::create(task_on(11, "fd00::2/64"))});
  NetworkViews views;
  const StoreDeps deps(memory.store, &views);
  logging::ScopedCapture capture("warn");
  std::shared_ptr<const NetworkAssignment> first;
  {
    const cluster::StoreView view = memory.store.view();
    first = views.get(view, *view.network(network.id));
    EXPECT_EQ(views.get(view, *view.network(network.id)), first) << "the same object, shared";
  }
  // This lookup opens its own view, but the store has not moved, so the position is the same and
  // the view is shared.
  EXPECT_EQ(deps.network(network.id), *first);
  EXPECT_EQ(views.builds(), 1U);
  EXPECT_EQ(capture.count({.message_contains = "no usable IPv4 address"}), 1U)
      << "warned once for every caller of the build";
  ASSERT_EQ(first->endpoints.size(), 1U);
  // The envelope of the shared view is encoded once for all; anything else is encoded as it is.
  const auto expected = encode_network(*first).value().SerializeAsString();
  EXPECT_EQ(views.envelope(*first).value().SerializeAsString(), expected);
  // Answered from the envelope the call before it stored, so the counter below stays at one.
  EXPECT_EQ(views.envelope(*first).value().SerializeAsString(), expected);
  EXPECT_EQ(views.encodings(), 1U);
  // An altered copy has the same network id, and so finds the slot, but its contents differ from
  // the view held there.
  NetworkAssignment other = *first;
  other.endpoints.clear();
  EXPECT_EQ(views.envelope(other).value().SerializeAsString(),
            encode_network(other).value().SerializeAsString());
  EXPECT_EQ(views.encodings(), 1U) << "a view that is not the shared one is not kept";

  // Writing moves the store to a new position, so the slot no longer matches.
  memory.write({cluster::testutil::create(task_on(12, "10.0.0.12/24"))});
  const auto moved = deps.network(network.id);
  ASSERT_TRUE(moved);
  EXPECT_EQ(moved->endpoints.size(), 2U) << "a new position builds the network again";
  EXPECT_EQ(views.builds(), 2U);
  EXPECT_EQ(first->endpoints.size(), 1U) << "an earlier build stays as it was for its holders";
  EXPECT_EQ(views.envelope(*moved).value().SerializeAsString(),
            encode_network(*moved).value().SerializeAsString());
  EXPECT_EQ(views.envelope(*first).value().SerializeAsString(), expected)
      << "an earlier view is encoded afresh";
  // One for the first view and one for the moved one. Encoding the first view again is not
  // counted, because the slot has moved on and the result is not kept.
  EXPECT_EQ(views.encodings(), 2U);
  EXPECT_FALSE(deps.network(id_n(51))) << "a network not in the store";
}

// A store position that leaves a network as it was gives the view already built, so that its
// holders see by identity alone that nothing changed, and its envelope is not encoded again.
TEST(NetworkViewsTest, AnUnchangedNetworkKeepsItsViewAcrossPositions) {
  cluster::testutil::MemoryStore memory;
  core::Network network;
  network.id = id_n(50);
  core::Task task = cluster::testutil::make_task(10);
  task.node_id = id_n(1);
  task.status.state = core::TaskState::Running;
  task.networks = {core::NetworkAttachment{network.id, {"10.0.0.9/24"}, {}}};
  memory.write({cluster::testutil::create(network),
                cluster::testutil::create(node_with("10.1.0.1", std::nullopt, "")),
                cluster::testutil::create(task)});
  NetworkViews views;
  const StoreDeps deps(memory.store, &views);
  // Fills the slot, and the envelope call below stores the encoded form in it. Both have to
  // survive the next write.
  const auto first = deps.network_view(network.id);
  ASSERT_TRUE(first);
  ASSERT_TRUE(views.envelope(first));
  EXPECT_EQ(views.encodings(), 1U);

  // Reads the task back after each write, so that an update starts from the object as stored, its
  // meta included, and not from the test's older copy.
  const auto stored = [&memory](const core::Id& id) {
    const cluster::StoreView view = memory.store.view();
    return *view.task(id);
  };
  task = stored(task.id);
  task.status.message = "a status message is not part of the view";
  memory.write({cluster::testutil::update(task)});
  // Compares pointers: the new build was equal and was dropped for the one already held.
  EXPECT_EQ(deps.network_view(network.id), first);
  EXPECT_EQ(views.builds(), 2U) << "built again at the new position, then found equal";
  EXPECT_EQ(views.envelope(first).value().SerializeAsString(),
            encode_network(*first).value().SerializeAsString());
  // The slot kept its envelope when only its position changed.
  EXPECT_EQ(views.encodings(), 1U);

  task = stored(task.id);
  // The address is part of the endpoint, so this build differs and must replace the held view.
  task.networks[0].addresses = {"10.0.0.10/24"};
  memory.write({cluster::testutil::update(task)});
  const auto moved = deps.network_view(network.id);
  ASSERT_TRUE(moved);
  EXPECT_NE(moved, first);
  EXPECT_EQ(moved->endpoints.at(task.id).addr.to_string(), "10.0.0.10");
  // The slot now points to a new object; the one held here was not edited in place.
  EXPECT_EQ(first->endpoints.at(task.id).addr.to_string(), "10.0.0.9") << "held views never change";
  EXPECT_FALSE(deps.network_view(id_n(51))) << "a network not in the store";
}

// Streams on several threads resolve, encode and serialise the same network while its tasks are
// replaced: every message holds a whole view that decodes, and each stream ends on the store's
// last one.
TEST(NetworkViewsTest, StreamsOnManyThreadsShareViewsWhileTheStoreChurns) {
  cluster::testutil::MemoryStore memory;
  core::Network network;
  network.id = id_n(50);
  constexpr std::uint64_t kTasks = 150;
  // Spreads the id over the last two octets so that ids above 255 stay valid and distinct: task
  // 1002 gets 10.0.3.234.
  const auto task_on = [&network](std::uint64_t n) {
    core::Task task = cluster::testutil::make_task(n);
    task.node_id = id_n(1);
    task.status.state = core::TaskState::Running;
    task.networks = {core::NetworkAttachment{
        network.id, {fmt::format("10.0.{}.{}/16", n / 256 % 256, n % 256)}, {"web"}}};
    return task;
  };
  // Network, node and tasks go in as one write, so no stream can see a partly filled network.
  std::vector<core::StoreAction> actions{
      cluster::testutil::create(network),
      cluster::testutil::create(node_with("10.1.0.1", std::nullopt, ""))};
  for (std::uint64_t n = 1; n <= kTasks; ++n) {
    actions.push_back(cluster::testutil::create(task_on(n)));
  }
  memory.write(std::move(actions));
  NetworkViews views;
  std::atomic<bool> done{false};
  std::atomic<std::size_t> started{0};
  // Written by one thread alone and read by the test after the join, so it needs no lock.
  struct Stream {
    std::string failure;
    std::size_t messages = 0;
    std::set<core::Id> endpoints;  // of the last view shipped
  };
  // Sized before the threads start and not resized later, since each thread keeps a reference to
  // its element.
  std::vector<Stream> streams(4);
  std::vector<std::thread> threads;
  for (Stream& stream : streams) {
    threads.emplace_back([&, &stream = stream] {
      // Each thread has a tracker of its own; the store and `views` are what the threads share.
      AssignmentTracker tracker(id_n(1));
      // What one stream does with a batch: the message built, serialised and read back.
      const auto ship = [&] {
        const auto changes = tracker.take_changes();
        // A round in which the network did not change ships nothing, and that counts as success.
        if (changes.empty()) return true;
        // Given `views`, the message can take its network from the shared envelope, which is the
        // path under test.
        auto message =
            assignments_message(pb::AssignmentsMessage::INCREMENTAL, "a", "b", changes, &views);
        pb::AssignmentsMessage parsed;
        if (!message || !parsed.ParseFromString(message->SerializeAsString())) {
          stream.failure = "a message did not encode";
          return false;
        }
        for (const auto& change : parsed.changes()) {
          // The batch can also carry changes that are not networks.
          if (!change.assignment().has_network()) continue;
          const auto decoded = decode_network(change.assignment().network());
          // Every write removes one task and creates another together, so each position of the
          // store has exactly 150 endpoints. Any other number would mean a view mixed from two
          // positions.
          if (!decoded || decoded->endpoints.size() != kTasks) {
            stream.failure = "a shipped view is not whole";
            return false;
          }
          // Drops what earlier messages held, so that in the end just the last view shipped is
          // left to compare.
          stream.endpoints.clear();
          for (const auto& [id, endpoint] : decoded->endpoints) stream.endpoints.insert(id);
          ++stream.messages;
        }
        return true;
      };
      // Task 1 ties the tracker to the network. The writes below start at task 2, so it is not
      // removed.
      tracker.observe_task(task_on(1), StoreDeps(memory.store, &views));
      const bool first = ship();
      // Raised before the early return, so that a stream that fails does not leave the main thread
      // waiting for it.
      ++started;
      if (!first) return;
      // One more round once the writes are done, so that the last view is shipped.
      for (bool last = false; !last;) {
        // Read before resolving. Once it is true every write is in the store, so this round must
        // pick up the final state; reading it after the resolve could end the loop on an older
        // view.
        last = done.load();
        Dirty dirty;
        dirty.networks.insert(network.id);
        resolve(memory.store, tracker, std::move(dirty), &views);
        if (!ship()) return;
      }
    });
  }
  while (started.load() < streams.size()) std::this_thread::yield();
  // Starts once every stream has shipped its first view, so each has at least one later view still
  // to ship.
  for (std::uint64_t round = 0; round < 300; ++round) {
    // Walks tasks 2 to 150 again and again, each pass using the ids the last one created. Rounds 0
    // to 148 replace 2..150 by 1002..1150, round 149 replaces 1002 by 2002, and round 299 replaces
    // 2003 by 3003.
    const std::uint64_t old_id = 2 + round % (kTasks - 1) + round / (kTasks - 1) * 1000;
    // The removal and the creation must share one write; apart, a stream could see 149 tasks.
    memory.write({cluster::testutil::remove(core::ObjectKind::Task, old_id),
                  cluster::testutil::create(task_on(old_id + 1000))});
  }
  done = true;
  for (auto& t : threads) t.join();
  std::set<core::Id> last;
  {
    const cluster::StoreView view = memory.store.view();
    // Built directly from the store, not through `views`, so the expected result does not depend
    // on the sharing being tested.
    for (const auto& [id, endpoint] : network_assignment(view, network).endpoints) last.insert(id);
  }
  ASSERT_EQ(last.size(), kTasks);
  for (const Stream& stream : streams) {
    EXPECT_EQ(stream.failure, "");
    EXPECT_GE(stream.messages, 2U) << "the first view and at least the last";
    EXPECT_EQ(stream.endpoints, last);
  }
}

}  // namespace
}  // namespace vorn::dispatcher
