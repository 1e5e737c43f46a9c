// Task attach and detach and the container resolver file, over the stand-ins with a real
// network manager and a manual clock.
#include <gtest/gtest.h>

#include <chrono>

#include "vornd-overlay/testing/stand_in_node.hpp"

namespace vorn::daemon::overlay_manager {
namespace {

using logging::Level;
using namespace std::chrono_literals;
namespace t = testing;

// Starts each test with an identity and two jails, so that a failing attach has to come from the
// network or the address and not from the node. The helpers drive the coroutines to completion;
// the one test that must move the clock during an attach spawns it itself.
struct Attach : t::StandInNode {
  void SetUp() override {
    StandInNode::SetUp();
    with_identity();
    add_jail("J", 1);
    add_jail("K", 2);
  }
  // A network that is ready elsewhere on the node, so every listener refresh shows.
  void ready_elsewhere() { record(network('z', "other", 4200, 200), true); }
  void attach(const core::Task& task, const char* jail = "J") {
    run(manager->attachments().attach(task, jail));
  }
  OverlayError attach_error(const core::Task& task) {
    return error_of<OverlayError>(manager->attachments().attach(task, "J"));
  }
  // Counts exact message texts at whatever level they were logged, since the fixture started or
  // capture was last cleared. Tests that need only the events of one step take the count before it
  // and compare.
  std::size_t events(const char* message) const {
    return capture.count({.target = "vornd::overlay", .message = message});
  }
};

TEST_F(Attach, ATaskOnNoOverlayNetworkSucceedsAndRefreshesOnce) {
  ready_elsewhere();
  run([this]() -> boost::asio::awaitable<void> {
    auto held = co_await manager->records().lock();
    manager->records().get(held).non_overlay.insert(t::id_of('b'));
  }());
  // One task names no network, the other only a network noted as not overlay. Both end up with an
  // empty plan, and attach still refreshes the listeners once for each, so the count goes 1, then
  // 2.
  const core::Task rows[] = {task('t', {}), task('u', {on('b', {"10.88.0.5/16"})})};
  std::size_t refreshed = 0;
  for (const auto& row : rows) {
    attach(row);
    EXPECT_EQ(refreshes(), ++refreshed) << row.id.str();
  }
  EXPECT_EQ(lines_with(log(), "epair create"), 0U);
}

TEST_F(Attach, TheFirstAddressThatReadsAsACidrIsTheTasksAndTheEpairIsListedAEndFirst) {
  record(network('a', "blue", 4096, 1));
  attach(task('t', {on('a', {"10.0.1.5", "garbage", "10.0.1.6/24", "10.0.1.7/24"})}));
  const auto record = attached('a', 't');
  ASSERT_TRUE(record);
  EXPECT_EQ(record->address, t::ip("10.0.1.6"));
  EXPECT_EQ(record->jail, "J");
  EXPECT_EQ(record->epairs, (std::vector<std::string>{"epair0a", "epair0b"}));
  EXPECT_EQ(events("task attached to its overlay network"), 1U);
  EXPECT_EQ(capture.count({.message = "task attached to its overlay network",
                           .fields = {{"ip", "10.0.1.6"}}}),
            1U);
}

TEST_F(Attach, WithoutAUsableAddressNothingChangesEvenOnAGoodEarlierNetwork) {
  ready_elsewhere();
  record(network('a', "blue", 4096, 1));
  record(network('b', "green", 4097, 2));
  (void)log();
  // Network 'a' is fine, but the addresses for both are checked before anything is attached. On
  // 'b', one text lacks a prefix length and the other is IPv6, so the whole attach fails while
  // still planning.
  const OverlayError e =
      attach_error(task('t', {on('a', {"10.0.1.5/24"}), on('b', {"10.0.2.5", "fd00::5/64"})}));
  EXPECT_EQ(e.kind(), OverlayError::Kind::NotReady);
  EXPECT_EQ(e.message(), "overlay network 'green' is not programmable on this node: task " +
                             t::id_of('t').str() +
                             " has no usable IPv4 address on it, so it has no endpoint to program");
  // Reading the log also empties it, and it was read just before the attach, so an empty string
  // means that the failed attach ran no command at all.
  EXPECT_EQ(log(), "");
  EXPECT_FALSE(attached('a', 't'));
  EXPECT_EQ(refreshes(), 0U);
}

TEST_F(Attach, AnUnknownSecondNetworkFailsAfterTheFirstIsAttached) {
  ready_elsewhere();
  record(network('a', "blue", 4096, 1));
  // Network 'b' was not recorded, which does not fail the planning. The loop refuses it only after
  // 'a' is done, so 'a' stays attached and the refresh at the end of attach is not reached.
  const OverlayError e =
      attach_error(task('t', {on('a', {"10.0.1.5/24"}), on('b', {"10.0.2.5/24"})}));
  EXPECT_EQ(e.kind(), OverlayError::Kind::UnknownNetwork);
  EXPECT_NE(e.message().find("attaches to network " + t::id_of('b').str()), std::string::npos);
  EXPECT_TRUE(attached('a', 't'));
  EXPECT_EQ(refreshes(), 0U);
}

TEST_F(Attach, ANetworkNotProgrammableIsAwaitedThirtySecondsThenItsReasonIsTheError) {
  auto blue = network('a', "blue", 4096, 1);
  blue.node_gateways.clear();  // this node's gateway has not arrived
  record(blue);
  // Spawned with a future instead of being run to the end, because the attach sleeps on the manual
  // clock and would not finish unless the test advances that clock in between.
  auto done = boost::asio::co_spawn(
      io, manager->attachments().attach(task('t', {on('a', {"10.0.1.5/24"})}), "J"),
      boost::asio::use_future);
  const auto start = clock->now();
  int probes = 0;
  while (done.wait_for(0s) != std::future_status::ready) {
    // An io_context that has run out of work is stopped, and poll then does nothing until it is
    // restarted.
    io.restart();
    io.poll();
    if (clock->pending_sleeps() > 0) {
      clock->advance(250ms);
      ++probes;
    }
    // A bound far above the expected 120 turns an endless wait into a failure instead of a hang.
    ASSERT_LT(probes, 1000) << "the wait never ends";
  }
  // The deadline test is "now >= deadline", so the wait ends at exactly 30 s: 120 steps of 250 ms.
  // With a strict comparison it would take one sleep more.
  EXPECT_EQ(clock->now() - start, 30s);
  EXPECT_EQ(probes, 120);
  try {
    // Rethrows what the attach threw. The wait itself returns normally at the deadline, so this
    // error comes from the attempt that follows it.
    done.get();
    FAIL() << "the attach succeeded";
  } catch (const OverlayError& e) {
    EXPECT_EQ(e.kind(), OverlayError::Kind::NotReady);
    EXPECT_NE(e.message().find("overlay network 'blue' is not programmable on this node"),
              std::string::npos);
  }
  EXPECT_EQ(capture.count({.level = Level::warn,
                           .message = "the overlay network is still not programmable on this node; "
                                      "attaching anyway so the real reason is reported",
                           .fields = {{"network_id", t::id_of('a').str()}, {"waited_secs", "30"}}}),
            1U);
  EXPECT_FALSE(attached('a', 't'));
}

TEST_F(Attach, ASecondAttachAdoptsTheEpairAndTakesTheNewJailAndAddress) {
  record(network('a', "blue", 4096, 1));
  attach(task('t', {on('a', {"10.0.1.5/24"})}));
  // The jail K holds a link on the network, as the adopted task's jail does: its table gets the
  // node's gateway.
  for (const std::vector<std::string>& args : {std::vector<std::string>{"epair", "create"},
                                               {"epair1b", "vnet", "K"},
                                               {"-j", "K", "epair1b", "inet", "10.0.1.9/24"},
                                               {"-j", "K", "epair1b", "up"}}) {
    const auto made = tool("/sbin/ifconfig", args);
    ASSERT_EQ(made.exit_code, 0) << made.err;
  }
  (void)log();
  attach(task('t', {on('a', {"10.0.1.9/24"})}), "K");
  // The log was emptied after the setup, so this covers the second attach alone.
  EXPECT_EQ(lines_with(log(), "epair create"), 0U);
  EXPECT_EQ(capture.count({.level = Level::info,
                           .message = "adopted an overlay epair that survived the daemon",
                           .fields = {{"network", "blue"}, {"task_id", t::id_of('t').str()}}}),
            1U);
  const auto record = attached('a', 't');
  ASSERT_TRUE(record);
  EXPECT_EQ(record->jail, "K");
  EXPECT_EQ(record->address, t::ip("10.0.1.9"));
  // The names are still those of the first attach, not of the epair1 pair made by hand in K:
  // adoption goes by the task's record and does not search the jail for an interface.
  EXPECT_EQ(record->epairs, (std::vector<std::string>{"epair0a", "epair0b"}));
}

// The second task's attach writes each jail once and reads none back: the first jail gains the
// new task, the new jail the first task and the node's gateway. The next programming pass reads
// both and has nothing to change.
TEST_F(Attach, AnAttachWritesWhatItKnowsAndReadsNoJailBack) {
  record(network('a', "blue", 4096, 1));
  attach(task('t', {on('a', {"10.0.1.5/24"})}));
  // Drops the helper messages of the first attach, so the counts below belong to the second one.
  capture.clear();
  attach(task('u', {on('a', {"10.0.1.6/24"})}), "K");
  const auto helpers = [this](const char* entries) {
    return capture.count({.message = "helper answered", .fields = {{"entries", entries}}});
  };
  EXPECT_EQ(capture.count({.message = "helper answered"}), 2U);
  EXPECT_EQ(helpers("1"), 1U);
  EXPECT_EQ(helpers("2"), 1U);
  capture.clear();
  dispatcher::NetworkAssignment assignment;
  // This assignment carries no endpoints. Applying it replaces the recorded endpoints but keeps
  // the attached tasks and the known tables, so the entries for both tasks remain wanted and
  // nothing has to change.
  assignment.network = network('a', "blue", 4096, 1);
  run(manager->apply_network(std::move(assignment)));
  EXPECT_EQ(capture.count({.message = "helper answered"}), 2U);
  EXPECT_EQ(helpers("0"), 2U);  // the two reads, and no write
}

TEST_F(Attach, ARecordWithoutEpairsGetsANewOne) {
  record(network('a', "blue", 4096, 1));
  // A record with an empty epair list is what remains of a task whose link did not survive.
  // Adoption asks for at least one name, so the attach makes a new epair and fills the list in.
  run(t::seed_attached(*manager, t::id_of('a'), t::id_of('t'),
                       Attached{"J", {}, t::ip("10.0.1.5")}));
  attach(task('t', {on('a', {"10.0.1.5/24"})}));
  EXPECT_EQ(lines_with(log(), "epair create"), 1U);
  EXPECT_EQ(events("adopted an overlay epair that survived the daemon"), 0U);
  EXPECT_EQ(attached('a', 't')->epairs, (std::vector<std::string>{"epair0a", "epair0b"}));
}

TEST_F(Attach, ATableFailureIsTheErrorAndTheRecordStaysForTheDetach) {
  record(network('a', "blue", 4096, 1));
  // Makes the dump of the forwarding table fail. That happens in the table pass, after link has
  // made the epair and recorded it, which is why both are still there after the error.
  fault({"sysctl", "--args", "ftable.dump", "--exit", "1", "--stderr", "sysctl: boom\n"});
  const OverlayError e = attach_error(task('t', {on('a', {"10.0.1.5/24"})}));
  EXPECT_EQ(e.kind(), OverlayError::Kind::Program);
  ASSERT_TRUE(attached('a', 't'));
  ASSERT_TRUE(exists("epair0a"));
  // The fault is lifted first so that the detach is judged on its own and does not run into the
  // same failure.
  ASSERT_EQ(ctl({"fault", "clear"}).exit_code, 0);
  run(manager->attachments().detach(t::id_of('t')));
  EXPECT_FALSE(exists("epair0a"));
  EXPECT_FALSE(attached('a', 't'));
}

// ---- detach

TEST_F(Attach, DetachOnTwoNetworksDestroysInNetworkOrderAndRefreshesOnce) {
  record(network('b', "green", 4097, 2));
  record(network('a', "blue", 4096, 1));
  // Both the recording and the attach put 'b' before 'a', yet the destroys are expected for 'a'
  // first. Neither of those orders may therefore decide the order of the teardown.
  attach(task('t', {on('b', {"10.0.2.5/24"}), on('a', {"10.0.1.5/24"})}));
  // The names are copied now because the detach removes the records that hold them.
  const auto green = attached('b', 't')->epairs, blue = attached('a', 't')->epairs;
  (void)log();
  const std::size_t before = refreshes();
  run(manager->attachments().detach(t::id_of('t')));
  const std::string commands = log();
  const auto first = commands.find(blue[0] + " destroy"),
             second = commands.find(green[0] + " destroy");
  ASSERT_NE(first, std::string::npos) << commands;
  ASSERT_NE(second, std::string::npos) << commands;
  EXPECT_LT(first, second);
  EXPECT_EQ(events("task detached from its overlay network"), 2U);
  // The refresh belongs to the detach as a whole, not to each network, so two networks add one.
  EXPECT_EQ(refreshes(), before + 1);
  EXPECT_FALSE(attached('a', 't'));
  EXPECT_FALSE(attached('b', 't'));
}

TEST_F(Attach, DetachOfAnUnknownTaskDoesNothing) {
  ready_elsewhere();
  const std::size_t before = capture.events().size();
  run(manager->attachments().detach(t::id_of('q')));
  // Compares the number of all captured events, so even a debug line for an unknown task would
  // fail here.
  EXPECT_EQ(capture.events().size(), before);
  EXPECT_EQ(refreshes(), 0U);
  EXPECT_EQ(lines_with(log(), "destroy"), 0U);
}

TEST_F(Attach, DetachOfARecordWithoutEpairsOnlyReconciles) {
  record(network('a', "blue", 4096, 1));
  attach(task('s', {on('a', {"10.0.1.4/24"})}));  // builds the segment
  // Task 't' gets a record without names on a segment that 's' has already caused to be built. The
  // detach then has nothing to destroy, but the tables of a live segment still have to drop the
  // task.
  run(t::seed_attached(*manager, t::id_of('a'), t::id_of('t'),
                       Attached{"J", {}, t::ip("10.0.1.5")}));
  (void)log();
  // Taken after the attach of 's', whose own table pass would otherwise be counted too.
  const std::size_t reconciled = events("overlay data plane reconciled");
  run(manager->attachments().detach(t::id_of('t')));
  EXPECT_EQ(
      capture.count({.level = Level::debug,
                     .message = "no overlay epair recorded for this task; nothing to destroy"}),
      1U);
  EXPECT_EQ(events("task detached from its overlay network"), 1U);
  EXPECT_EQ(events("overlay data plane reconciled"), reconciled + 1);
  EXPECT_EQ(lines_with(log(), "destroy"), 0U);
}

TEST_F(Attach, DetachOfASingleNamePassesItAsBothEnds) {
  record(network('a', "blue", 4096, 1));
  run(t::seed_attached(*manager, t::id_of('a'), t::id_of('t'),
                       Attached{"J", {"epair9a"}, t::ip("10.0.1.5")}));
  run(manager->attachments().detach(t::id_of('t')));
  // With one recorded name, the detach hands it over as both the A and the B end. No interface
  // epair9a was made here, so the removal reports it as already gone and does not fail.
  EXPECT_EQ(capture.count({.message = "overlay task epair a end already gone",
                           .fields = {{"iface_a", "epair9a"}, {"iface_b", "epair9a"}}}),
            1U);
}

TEST_F(Attach, AFailedDestroyIsLoggedAndTheNextAttachMakesANewEpair) {
  record(network('a', "blue", 4096, 1));
  attach(task('t', {on('a', {"10.0.1.5/24"})}));
  // Fails one destroy only, so that later commands on the same interface would succeed.
  fault({"ifconfig", "--args", "epair0a destroy", "--times", "1", "--exit", "1", "--stderr",
         "ifconfig: boom\n"});
  const std::size_t reconciled = events("overlay data plane reconciled");
  run(manager->attachments().detach(t::id_of('t')));
  const auto logged = capture.events();
  // Keeps just the three messages whose relative order matters. The attach above has already
  // logged a reconcile, so only the last three entries belong to the detach for certain.
  std::vector<std::string> order;
  for (const auto& e : logged) {
    if (e.message == "cannot destroy an overlay epair; the startup sweep will" ||
        e.message == "task detached from its overlay network" ||
        e.message == "overlay data plane reconciled") {
      order.push_back(e.message);
    }
  }
  // Fatal on purpose: with fewer than three entries, the iterator end() - 3 below would lie before
  // the start of the vector.
  ASSERT_GE(order.size(), 3U);
  EXPECT_EQ(std::vector<std::string>(order.end() - 3, order.end()),
            (std::vector<std::string>{"cannot destroy an overlay epair; the startup sweep will",
                                      "task detached from its overlay network",
                                      "overlay data plane reconciled"}));
  EXPECT_EQ(capture.count({.level = Level::error,
                           .message = "cannot destroy an overlay epair; the startup sweep will",
                           .fields = {{"network_id", t::id_of('a').str()}}}),
            1U);
  EXPECT_EQ(events("overlay data plane reconciled"), reconciled + 1);
  EXPECT_TRUE(exists("epair0a"));  // left to the start-up sweep
  (void)log();
  // The detach dropped the record even though the destroy failed. The next attach therefore finds
  // nothing to adopt and creates a fresh epair while epair0a is still on the node.
  attach(task('t', {on('a', {"10.0.1.5/24"})}));
  EXPECT_EQ(lines_with(log(), "epair create"), 1U);
  EXPECT_EQ(events("adopted an overlay epair that survived the daemon"), 0U);
}

TEST_F(Attach, DetachFromASegmentNeverBuiltDestroysTheEpairWithoutAReconcile) {
  record(network('a', "blue", 4096, 1));
  attach(task('t', {on('a', {"10.0.1.5/24"})}));
  run([this]() -> boost::asio::awaitable<void> {
    auto held = co_await manager->records().lock();
    // Clears the flag by hand while the epair is real. The detach must still destroy the epair,
    // but must not run a table pass on a segment marked as not built, so the reconcile count stays
    // where it was.
    manager->records().get(held).networks.at(t::id_of('a')).segment_ready = false;
  }());
  const std::size_t reconciled = events("overlay data plane reconciled");
  run(manager->attachments().detach(t::id_of('t')));
  EXPECT_FALSE(exists("epair0a"));
  EXPECT_EQ(events("overlay data plane reconciled"), reconciled);
  EXPECT_EQ(events("task detached from its overlay network"), 1U);
}

// ---- the container resolver file

struct ResolverFile : t::StandInNode {
  // An empty optional means that no resolver file is made for the task. This fixture sets no
  // identity in advance, so a test has to call with_identity itself.
  std::optional<std::string> file(const core::Task& task) {
    return run(manager->attachments().resolv_conf(task));
  }
};

TEST_F(ResolverFile, NoneWithoutAnIdentityOrWithoutThisNodesGateway) {
  record(network('a', "blue", 4096, 1));
  auto foreign = network('b', "green", 4097, 2);
  // Only node 'p' has a gateway on this network, so this node has no nameserver address to put in
  // a file for it.
  foreign.node_gateways = {{t::id_of('p'), "10.0.2.3"}};
  record(foreign);
  EXPECT_FALSE(file(task('t', {on('a', {"10.0.1.5/24"})})));  // no identity yet
  with_identity();
  EXPECT_FALSE(file(task('t', {on('b', {"10.0.2.5/24"})})));
  // The same task as in the first check, now with an identity. It shows that the identity was what
  // the first call lacked, and that the gateway is what the second one lacks.
  EXPECT_TRUE(file(task('t', {on('a', {"10.0.1.5/24"})})));
}

TEST_F(ResolverFile, GatewaysKeepTheAttachmentOrderAndNotReadyNetworksCount) {
  with_identity();
  record(network('a', "blue", 4096, 1));  // not ready on this node
  record(network('b', "green", 4097, 0), true);
  const auto text = file(task('t', {on('a', {"10.0.1.5/24"}), on('b', {"10.0.0.5/24"})}));
  ASSERT_TRUE(text);
  // No host file: only the comment and the nameserver lines.
  EXPECT_EQ(*text,
            "# generated by Vorn: service names resolve through the embedded responder\n"
            "nameserver 10.0.1.2\n"
            "nameserver 10.0.0.2\n");
}

TEST_F(ResolverFile, TheHostsSearchListAndOptionsComeAlongAndTheTasksOwnReplaceThem) {
  with_identity();
  record(network('a', "blue", 4096, 1));
  // Written after the manager was built and still picked up by the call below. The stream is a
  // temporary, so the file is closed at the end of this statement, before it is read. The host's
  // own nameserver is there to show that it is not carried over.
  std::ofstream(sim / "resolv.conf")
      << "nameserver 192.0.2.53\nsearch corp.example\noptions ndots:2\n";
  auto t1 = task('t', {on('a', {"10.0.1.5/24"})});
  EXPECT_EQ(*file(t1),
            "# generated by Vorn: service names resolve through the embedded responder\n"
            "nameserver 10.0.1.2\nsearch corp.example\noptions ndots:2\n");
  // Sets only the search list, the second of the three fields. The check below looks for the
  // task's domain in place of the host's and leaves the options line open.
  t1.spec.container.dns_config = core::DnsConfig{{}, {"svc.example"}, {}};
  EXPECT_NE(file(t1)->find("search svc.example\n"), std::string::npos);
}

}  // namespace
}  // namespace vorn::daemon::overlay_manager
