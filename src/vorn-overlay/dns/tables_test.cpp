/*
 * Checks the two in-memory tables of the overlay's DNS code: one resolves service, task and alias
 * names within a network to addresses, the other maps an address to the task that holds it and
 * that task's networks. Each test fills a table with update(), which replaces the whole content,
 * and then queries it directly or through a held snapshot. Scopes are also built from task records
 * by scope_for_task, without a table. Log events are part of the checked behaviour, so where a
 * capture is opened relative to an update decides what it counts.
 */
#include <gtest/gtest.h>

#include <set>

#include "vorn-base/log/log_capture.hpp"
#include "vorn-overlay/dns/endpoints.hpp"
#include "vorn-overlay/dns/scopes.hpp"

namespace vorn::overlay::dns {
namespace {

using logging::Level;

// Repeats one character 25 times, so IDs sort as their letters do: table_id('a') is smaller than
// table_id('b'). The contested-address tests depend on that order.
core::Id table_id(char c) { return core::Id::checked(std::string(25, c)); }
IpAddress ip(const char* text) { return boost::asio::ip::make_address(text); }

// Running is the default state because only running tasks resolve. Tests that need aliases set
// them on the returned record.
EndpointRecord record(char network, std::string service, std::string task,
                      std::vector<IpAddress> addresses,
                      core::TaskState state = core::TaskState::Running) {
  return EndpointRecord{
      table_id(network), std::move(service), std::move(task), std::move(addresses), {}, state};
}

TEST(EndpointTable, AServiceCollectsItsRunningTasksOnceEachAndIgnoresCase) {
  logging::ScopedCapture capture;
  EndpointTable table;
  auto alias = record('a', "web", "web.2", {ip("10.0.0.4")});
  alias.aliases = {"Front", ""};
  // Each record covers one case: web.1 is plain, web.2 has aliases, web.3 is not running yet,
  // web.4 has no address and web.5 repeats the address of web.1.
  table.update({record('a', "web", "web.1", {ip("10.0.0.3")}), alias,
                record('a', "web", "web.3", {ip("10.0.0.5")}, core::TaskState::Starting),
                record('a', "web", "web.4", {}), record('a', "web", "web.5", {ip("10.0.0.3")})});
  // The last argument picks the address family: false asks for IPv4, true for IPv6.
  const auto all = table.lookup(table_id('a'), "WEB", false);
  ASSERT_TRUE(all);
  // Compared as sets because a lookup may give its addresses in any order.
  EXPECT_EQ(std::set<IpAddress>(all->begin(), all->end()),
            (std::set<IpAddress>{ip("10.0.0.3"), ip("10.0.0.4")}));
  EXPECT_EQ(all->size(), 2U);
  EXPECT_EQ(table.lookup(table_id('a'), "web.2", false), std::vector<IpAddress>{ip("10.0.0.4")});
  EXPECT_EQ(table.lookup(table_id('a'), "front", false), std::vector<IpAddress>{ip("10.0.0.4")});
  EXPECT_FALSE(table.lookup(table_id('a'), "web.3", false));  // starting: resolves nothing
  EXPECT_FALSE(table.lookup(table_id('a'), "web.4", false));  // no address
  // The endpoints field counts every record handed in, while live counts those that can resolve:
  // web.1, web.2 and web.5 make 3 of the 5. A shared address does not lower that number.
  EXPECT_EQ(capture.count({.level = Level::debug,
                           .message = "endpoint table replaced",
                           .fields = {{"endpoints", "5"}, {"networks", "1"}, {"live", "3"}}}),
            1U);
}

// `tasks.<name>` answers what `<name>` answers, for a service name and for an alias (a compose
// service's key): every running task's address, since a name resolves to its tasks anyway.
TEST(EndpointTable, TasksDotANameAnswersAsTheNameDoes) {
  EndpointTable table;
  auto first = record('a', "shop_web", "shop_web.1", {ip("10.0.0.3")});
  first.aliases = {"web"};
  auto second = record('a', "shop_web", "shop_web.2", {ip("10.0.0.4")});
  second.aliases = {"web"};
  table.update({first, second,
                record('a', "shop_web", "shop_web.3", {ip("10.0.0.5")}, core::TaskState::Failed)});
  const std::set<IpAddress> running{ip("10.0.0.3"), ip("10.0.0.4")};
  // The prefix is matched without regard to case, as the name after it is.
  for (const char* name : {"tasks.shop_web", "TASKS.web", "tasks.web"}) {
    const auto found = table.lookup(table_id('a'), name, false);
    ASSERT_TRUE(found) << name;
    EXPECT_EQ(std::set<IpAddress>(found->begin(), found->end()), running) << name;
  }
  EXPECT_TRUE(table.contains(table_id('a'), "tasks.shop_web"));
  // A task's own name has no `tasks.` form, and the form names no other network's service.
  EXPECT_FALSE(table.lookup(table_id('a'), "tasks.shop_web.1", false));
  EXPECT_FALSE(table.lookup(table_id('b'), "tasks.web", false));
}

TEST(EndpointTable, LookupsTellUnknownFromEmpty) {
  EndpointTable table;
  table.update({record('a', "web", "web.1", {ip("10.0.0.3")})});
  // The name exists but has only an IPv4 address, so the IPv6 lookup gives an empty list. An
  // unknown name or network gives no value at all, which is the difference DNS draws between an
  // empty answer and a name that does not exist.
  EXPECT_EQ(table.lookup(table_id('a'), "web", true), std::vector<IpAddress>{});
  EXPECT_FALSE(table.lookup(table_id('a'), "db", false));
  EXPECT_FALSE(table.lookup(table_id('b'), "web", false));
  EXPECT_TRUE(table.contains(table_id('a'), "Web.1"));
  EXPECT_FALSE(table.contains(table_id('b'), "web"));
}

TEST(EndpointTable, TheLaterRecordOfOneTaskWins) {
  EndpointTable table;
  table.update(
      {record('a', "old", "t", {ip("10.0.0.3")}), record('a', "new", "t", {ip("10.0.0.9")})});
  // Both records name task t, so the second replaces the first. That leaves the service old
  // without a task, and its name becomes unknown rather than empty.
  EXPECT_FALSE(table.lookup(table_id('a'), "old", false));
  EXPECT_EQ(table.lookup(table_id('a'), "new", false), std::vector<IpAddress>{ip("10.0.0.9")});
}

TEST(EndpointTable, RemovingANetworkCountsAndLogsOnlyWhenSomethingWent) {
  EndpointTable table;
  table.update({record('a', "web", "w1", {ip("10.0.0.3")}),
                record('a', "web", "w2", {ip("10.0.0.4")}),
                record('b', "db", "d1", {ip("10.0.1.3")})});
  // Opened after the update, whose own log event would otherwise make the check for no events
  // fail.
  logging::ScopedCapture capture;
  EXPECT_EQ(table.remove_network(table_id('c')), 0U);
  EXPECT_TRUE(capture.events().empty());
  // The result counts the records removed, here w1 and w2, while the log gets one event for the
  // whole network.
  EXPECT_EQ(table.remove_network(table_id('a')), 2U);
  EXPECT_EQ(capture.count({.message = "network removed from the endpoint table"}), 1U);
  EXPECT_FALSE(table.lookup(table_id('a'), "web", false));
  EXPECT_TRUE(table.lookup(table_id('b'), "db", false));
}

TEST(EndpointTable, LookupsGiveEveryOrder) {
  EndpointTable table;
  table.update(
      {record('a', "web", "w1", {ip("10.0.0.3")}), record('a', "web", "w2", {ip("10.0.0.4")})});
  std::set<std::vector<IpAddress>> orders;
  // Two addresses have two possible orders. The loop stops as soon as both were seen; if each
  // order is equally likely on every lookup, 200 lookups that all agree have a chance of 1 in
  // 2^199.
  for (int i = 0; i < 200 && orders.size() < 2; ++i)
    orders.insert(*table.lookup(table_id('a'), "web", false));
  EXPECT_EQ(orders.size(), 2U);
}

// A snapshot is the index at the moment it was taken: an update after it publishes a new one
// and leaves the held one as it was, for the batch of lookups that holds it.
TEST(EndpointTable, AHeldSnapshotKeepsItsContentThroughUpdates) {
  EndpointTable table;
  // One task with an address of each family, to show that the index keeps them in separate lists.
  table.update({record('a', "web", "web.1", {ip("10.0.0.3"), ip("fd00::3")})});
  const auto before = table.snapshot();
  table.update({record('a', "db", "db.1", {ip("10.0.0.9")})});
  const auto* web = before->find(table_id('a'), "web");
  // A fatal check, since find returns a null pointer for an unknown name and the next lines
  // dereference the result.
  ASSERT_NE(web, nullptr);
  EXPECT_EQ(web->v4, std::vector<IpAddress>{ip("10.0.0.3")});
  EXPECT_EQ(web->v6, std::vector<IpAddress>{ip("fd00::3")});
  EXPECT_EQ(before->find(table_id('a'), "db"), nullptr);
  const auto after = table.snapshot();
  EXPECT_EQ(after->find(table_id('a'), "web"), nullptr);
  ASSERT_NE(after->find(table_id('a'), "db"), nullptr);
  EXPECT_EQ(after->find(table_id('a'), "db")->v4, std::vector<IpAddress>{ip("10.0.0.9")});
  EXPECT_EQ(after->find(table_id('b'), "db"), nullptr);
  // Keys are folded by the caller: the snapshot compares them as they are.
  EXPECT_EQ(after->find(table_id('a'), "DB"), nullptr);
}

// The state goes into the task record only. scope_for_task takes the state that decides as a
// separate argument, so a test can make the two differ.
core::Task task_with(char id, core::TaskState state,
                     std::vector<core::NetworkAttachment> networks) {
  core::Task task;
  task.id = table_id(id);
  task.status.state = state;
  task.networks = std::move(networks);
  return task;
}

// One bad address costs only itself, but a task left with no usable address gets no scope at all,
// as the attachment holding just "x" shows.
TEST(ScopeForTask, TakesAttachmentsInOrderAndSkipsUnparsableAddresses) {
  const auto scope = scope_for_task(task_with('a', core::TaskState::Running,
                                              {{table_id('n'), {"10.0.1.5/24", "bogus/24"}, {}},
                                               {table_id('m'), {"fd00::5/64"}, {}}}),
                                    core::TaskState::Running);
  ASSERT_TRUE(scope);
  EXPECT_EQ(scope->addresses, (std::vector<IpAddress>{ip("10.0.1.5"), ip("fd00::5")}));
  // The ID made of n sorts after the one made of m, so this would fail if the networks were sorted
  // instead of kept in attachment order.
  EXPECT_EQ(scope->networks, (std::vector<core::Id>{table_id('n'), table_id('m')}));
  EXPECT_FALSE(
      scope_for_task(task_with('a', core::TaskState::Running, {{table_id('n'), {"x"}, {}}}),
                     core::TaskState::Running));
  // A bare address without a prefix length is accepted, but one with a zone such as %em0 is
  // refused.
  EXPECT_EQ(parse_cidr_address("10.0.0.1"), ip("10.0.0.1"));
  EXPECT_FALSE(parse_cidr_address("fe80::1%em0/64"));
}

// The state given (the agent's latest) decides, whatever the task record still carries: a task
// keeps its claim up to running and loses it past running.
TEST(ScopeForTask, ATaskPastRunningClaimsNoAddress) {
  using S = core::TaskState;
  const std::pair<S, bool> cases[] = {
      {S::New, true},       {S::Assigned, true},  {S::Preparing, true}, {S::Starting, true},
      {S::Running, true},   {S::Complete, false}, {S::Shutdown, false}, {S::Failed, false},
      {S::Rejected, false}, {S::Remove, false},   {S::Orphaned, false},
  };
  for (const auto& [state, claims] : cases) {
    // The record says Running in every case, so only the state passed to scope_for_task can change
    // the outcome.
    const core::Task task = task_with('a', S::Running, {{table_id('n'), {"10.0.1.5/24"}, {}}});
    EXPECT_EQ(scope_for_task(task, state).has_value(), claims) << core::to_string(state);
  }
}

TEST(ScopeTable, TheSmallerTaskIdKeepsAContestedAddress) {
  logging::ScopedCapture capture;
  ScopeTable table;
  table.update({TaskScope{table_id('b'), {ip("10.0.0.5"), ip("10.0.0.6")}, {table_id('n')}},
                TaskScope{table_id('a'), {ip("10.0.0.5")}, {table_id('m')}}});
  EXPECT_EQ(table.scope_for(ip("10.0.0.5"))->task_id, table_id('a'));
  EXPECT_EQ(table.scope_for(ip("10.0.0.6"))->task_id, table_id('b'));
  EXPECT_EQ(table.scope_for(ip("10.0.0.7")), nullptr);
  // The IPv4-mapped IPv6 form is a different key. A caller that holds a mapped address must turn
  // it into plain IPv4 first to find the scope.
  EXPECT_EQ(table.scope_for(ip("::ffff:10.0.0.5")), nullptr);
  EXPECT_EQ(table.len(), 2U);
  EXPECT_EQ(capture.count({.level = Level::warn,
                           .fields = {{"address", "10.0.0.5"},
                                      {"holder", table_id('a').str()},
                                      {"other", table_id('b').str()}}}),
            1U);
  // Three claims were handed in, but the contested address counts once, which leaves two
  // addresses.
  EXPECT_EQ(capture.count({.message = "DNS scope table rebuilt",
                           .fields = {{"tasks", "2"}, {"addresses", "2"}}}),
            1U);
}

TEST(ScopeTable, AHeldSnapshotKeepsItsContentThroughUpdates) {
  ScopeTable table;
  table.update({TaskScope{table_id('a'), {ip("10.0.0.5")}, {table_id('n')}}});
  const auto before = table.snapshot();
  table.update({TaskScope{table_id('b'), {ip("10.0.0.6")}, {table_id('m')}}});
  ASSERT_NE(ScopeTable::find(*before, ip("10.0.0.5")), nullptr);
  EXPECT_EQ(ScopeTable::find(*before, ip("10.0.0.5"))->task_id, table_id('a'));
  EXPECT_EQ(ScopeTable::find(*before, ip("10.0.0.6")), nullptr);
  const auto after = table.snapshot();
  EXPECT_EQ(ScopeTable::find(*after, ip("10.0.0.5")), nullptr);
  ASSERT_NE(ScopeTable::find(*after, ip("10.0.0.6")), nullptr);
  EXPECT_EQ(ScopeTable::find(*after, ip("10.0.0.6"))->networks, std::vector{table_id('m')});
}

// A conflict is reported once per pair of tasks when it arises, however many rebuilds it lasts
// and however many addresses the pair shares; a pair that parts and meets again is reported again.
TEST(ScopeTable, AConflictIsReportedOncePerPairWhileItLasts) {
  logging::ScopedCapture capture;
  ScopeTable table;
  // Counts the matching warnings since the capture was opened, so the expected values below are
  // running totals.
  const auto claims = [&] {
    return capture.count({.level = Level::warn,
                          .message = "two local tasks claim one address; DNS scoping keeps the "
                                     "first and ignores the second"});
  };
  // Tasks a and b share two addresses, which must still give one warning. Task c conflicts with
  // nobody until d claims 10.0.0.7.
  const std::vector<TaskScope> pair_and_bystander = {
      TaskScope{table_id('a'), {ip("10.0.0.5"), ip("10.0.0.6")}, {table_id('n')}},
      TaskScope{table_id('b'), {ip("10.0.0.5"), ip("10.0.0.6")}, {table_id('n')}},
      TaskScope{table_id('c'), {ip("10.0.0.7")}, {table_id('n')}}};
  for (int pass = 0; pass < 50; ++pass) table.update(pair_and_bystander);
  EXPECT_EQ(claims(), 1U);
  // A second pair arises beside the first: only the new one is reported.
  std::vector<TaskScope> two_pairs = pair_and_bystander;
  two_pairs.push_back(TaskScope{table_id('d'), {ip("10.0.0.7")}, {table_id('n')}});
  for (int pass = 0; pass < 50; ++pass) table.update(two_pairs);
  EXPECT_EQ(claims(), 2U);
  EXPECT_EQ(capture.count({.level = Level::warn,
                           .fields = {{"address", "10.0.0.7"},
                                      {"holder", table_id('c').str()},
                                      {"other", table_id('d').str()}}}),
            1U);
  // The conflicts end, then the first pair meets again.
  for (int pass = 0; pass < 5; ++pass) table.update({pair_and_bystander[0], pair_and_bystander[2]});
  // Rebuilding without b and d ends both conflicts, and their end adds no warning.
  EXPECT_EQ(claims(), 2U);
  table.update(pair_and_bystander);
  // Only a and b meet again, since d is absent from this list, so the total goes from 2 to 3.
  EXPECT_EQ(claims(), 3U);
  // Holding back repeated warnings does not change who wins: a still has the address after all the
  // rebuilds.
  EXPECT_EQ(table.scope_for(ip("10.0.0.5"))->task_id, table_id('a'));
}

}  // namespace
}  // namespace vorn::overlay::dns
