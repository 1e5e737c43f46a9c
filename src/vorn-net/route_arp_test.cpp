/*
 * Checks the route and arp wrappers against scripted answers, so no real tool is run. Each test
 * queues an expected argument list with its answer, drives the coroutine to its end on the
 * fixture's `io_context`, and compares the result, the error text or the captured log records.
 * Both wrappers share one scripted runner, so the order of the queued expectations mirrors the
 * order of commands an operation issues. The two parser tests need none of this and call the
 * functions directly on text.
 */
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <map>

#include "vorn-base/log/log_capture.hpp"
#include "vorn-base/testing/async_run.hpp"
#include "vorn-base/testing/scripted_runner.hpp"
#include "vorn-net/arp.hpp"
#include "vorn-net/route.hpp"

namespace vorn::net {
namespace {

using logging::Level;

// Dereferences the parse result unchecked, so it and `ra_mac` are only for literals known to be
// valid.
core::Ipv4Addr ra_ip(std::string_view text) { return *core::Ipv4Addr::parse(text); }
core::MacAddr ra_mac(std::string_view text) { return *core::MacAddr::parse(text); }

// With only a code given, both output streams are empty.
CommandOutput ra_answer(int code, std::string out = "", std::string err = "") {
  CommandOutput o;
  o.exit_code = code;
  o.out = std::move(out);
  o.err = std::move(err);
  return o;
}

// Holds the event loop, the scripted runner, the two wrappers and the log capture, built anew for
// each test.
class RouteArpOps : public ::testing::Test {
 protected:
  template <typename T>
  T run(boost::asio::awaitable<T> task) {
    return testing::run_until_done(io, std::move(task));
  }
  // Checks both directions: an expectation left over means a command was not run, and an
  // unexpected call means one too many was. Tests that claim "no further command" rely on this.
  void TearDown() override {
    EXPECT_TRUE(scripted->unmet_expectations().empty());
    EXPECT_TRUE(scripted->unexpected_calls().empty());
  }
  boost::asio::io_context io;
  // Declared before `route` and `arp` because members are initialised in declaration order and
  // both are constructed from this pointer.
  std::shared_ptr<ScriptedRunner> scripted = std::make_shared<ScriptedRunner>();
  Route route{"/sbin/route", scripted};
  Arp arp{"/usr/sbin/arp", scripted};
  // Captures from the lowest level, since some tests count debug records as well as info ones.
  logging::ScopedCapture capture{"trace"};
};

TEST_F(RouteArpOps, AddDefaultInJailTreatsAnExistingRouteAsDone) {
  const std::vector<std::string> argv = {"/sbin/route", "-j", "t1", "add", "default", "10.0.0.1"};
  scripted->expect(argv, ra_answer(0));
  run(route.add_default_in_jail("t1", ra_ip("10.0.0.1")));
  EXPECT_EQ(capture.count({.level = Level::info,
                           .message = "added in-jail default route",
                           .fields = {{"jail", "t1"}, {"gateway", "10.0.0.1"}}}),
            1u);
  // The exit code is 1 here, so only the phrase on standard output turns the run into a success.
  scripted->expect(argv,
                   ra_answer(1, "route: writing to routing socket: route already in table\n"));
  run(route.add_default_in_jail("t1", ra_ip("10.0.0.1")));
  // The other accepted wording, this time on standard error.
  scripted->expect(argv, ra_answer(1, "", "add net default: gateway 10.0.0.1: File exists\n"));
  run(route.add_default_in_jail("t1", ra_ip("10.0.0.1")));
  // One record for each of the two runs that found a route; the first run logged at info instead.
  EXPECT_EQ(capture.count({.level = Level::debug, .message = "default route already in table"}),
            2u);
  // Neither phrase occurs in this text, so the same exit code 1 now has to throw.
  scripted->expect(argv, ra_answer(1, "", "route: Network is unreachable\n"));
  try {
    run(route.add_default_in_jail("t1", ra_ip("10.0.0.1")));
    FAIL() << "expected RouteError";
  } catch (const RouteError& e) {
    EXPECT_EQ(e.kind(), RouteError::Kind::Failed);
    EXPECT_EQ(std::string(e.what()),
              "route (add default route via 10.0.0.1 in jail 't1'): `/sbin/route -j t1 add "
              "default 10.0.0.1` failed with exit code 1; stderr: \"route: Network is "
              "unreachable\"");
  }
}

TEST_F(RouteArpOps, DefaultEgressInterfaceRows) {
  const std::vector<std::string> argv = {"/sbin/route", "-n", "get", "default"};
  scripted->expect(argv, ra_answer(0, "   route to: default\n  interface: em0\n"));
  EXPECT_EQ(run(route.default_egress_interface()), std::optional<std::string>("em0"));
  // Exit 0 without an interface line, and below it exit 1 with the "not been found" phrase, both
  // mean that there is no interface.
  scripted->expect(argv, ra_answer(0, "   route to: default\n"));
  EXPECT_EQ(run(route.default_egress_interface()), std::nullopt);
  scripted->expect(argv, ra_answer(1, "", "route: route has not been found\n"));
  EXPECT_EQ(run(route.default_egress_interface()), std::nullopt);
  // With two interface lines the first wins, and the blanks around its value are dropped.
  EXPECT_EQ(parse_default_interface("  interface:  em0  \n  interface: em1\n"),
            std::optional<std::string>("em0"));
}

TEST(ArpParseShow, ReadsOnlyTheEntryOfTheAddress) {
  struct Case {
    std::string out;
    std::optional<std::string> mac;
  };
  const Case cases[] = {
      {"? (10.0.0.5) at 02:42:0a:00:00:05 on em0 permanent [ethernet]\n", "02:42:0a:00:00:05"},
      {"? (10.0.0.5) at 02:42:0A:00:00:05 on em0\r\nsecond line\n", "02:42:0a:00:00:05"},
      {"? (10.0.0.50) at 02:42:0a:00:00:05 on em0\n", std::nullopt},
      {"? (10.0.0.5) at (incomplete) on em0 expired [ethernet]\n", std::nullopt},
      {"10.0.0.5 (10.0.0.5) -- no entry\n", std::nullopt},
      {"? (10.0.0.5) at zz:42:0a:00:00:05 on em0\n", std::nullopt},
      {"? (10.0.0.5) at\n", std::nullopt},
      {"", std::nullopt},
      {"\n? (10.0.0.5) at 02:42:0a:00:00:05 on em0\n", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = parse_show(ra_ip("10.0.0.5"), c.out);
    EXPECT_EQ(got ? std::optional<std::string>(got->to_string()) : std::nullopt, c.mac) << c.out;
  }
}

TEST_F(RouteArpOps, ArpSetReadsTheEntryBack) {
  const std::vector<std::string> set = {"/usr/sbin/arp", "-s", "10.0.0.5", "02:42:0a:00:00:05"};
  const std::vector<std::string> show = {"/usr/sbin/arp", "-n", "10.0.0.5"};
  scripted->expect(set, ra_answer(0));
  // The listing has the same address and hardware address as the request, so `set` returns without
  // an error.
  scripted->expect(show, ra_answer(0, "? (10.0.0.5) at 02:42:0a:00:00:05 on em0 permanent\n"));
  run(arp.set(ra_ip("10.0.0.5"), ra_mac("02:42:0a:00:00:05")));

  struct Case {
    CommandOutput show;
    std::string text;
  };
  // In both rows the set command itself exits 0, so the error comes solely from the entry read
  // back: absent in the first row, and ending in 06 instead of 05 in the second.
  const Case cases[] = {
      {ra_answer(1, "10.0.0.5 (10.0.0.5) -- no entry\n"),
       "arp (set entry 10.0.0.5 -> 02:42:0a:00:00:05): `arp -s 10.0.0.5` exited 0 but the entry "
       "reads back as: \"10.0.0.5: no entry\""},
      {ra_answer(0, "? (10.0.0.5) at 02:42:0a:00:00:06 on em0\n"),
       "arp (set entry 10.0.0.5 -> 02:42:0a:00:00:05): `arp -s 10.0.0.5` exited 0 but the entry "
       "reads back as: \"10.0.0.5 at 02:42:0a:00:00:06\""},
  };
  for (const auto& c : cases) {
    scripted->expect(set, ra_answer(0));
    scripted->expect(show, c.show);
    try {
      run(arp.set(ra_ip("10.0.0.5"), ra_mac("02:42:0a:00:00:05")));
      ADD_FAILURE() << "expected ReadBack";
    } catch (const ArpError& e) {
      EXPECT_EQ(e.kind(), ArpError::Kind::ReadBack);
      EXPECT_EQ(std::string(e.what()), c.text);
    }
  }
  // A refused set is not read back.
  scripted->expect(set, ra_answer(1, "",
                                  "arp: cannot intuit interface index and type for "
                                  "10.0.0.5\n"));
  // No listing is queued here, so a read-back after the refusal would show up as an unexpected
  // call in `TearDown`.
  EXPECT_THROW(run(arp.set(ra_ip("10.0.0.5"), ra_mac("02:42:0a:00:00:05"))), ArpError);
}

TEST(ArpParseList, EveryEntryWithItsAddress) {
  // Of five lines two survive: the incomplete entry, the junk line and the entry whose address
  // does not parse are skipped without spoiling the rest.
  const auto got = parse_list(
      "? (10.0.0.5) at 02:42:0a:00:00:05 on em0 permanent [ethernet]\n"
      "? (10.0.0.6) at (incomplete) on em0 expired [ethernet]\n"
      "gateway (192.0.2.1) at 02:00:00:00:00:01 on em0 expires in 1180 seconds [ethernet]\n"
      "junk\n? (nonsense) at 02:00:00:00:00:02 on em0\n");
  EXPECT_EQ(got, (std::map<core::Ipv4Addr, core::MacAddr>{
                     {ra_ip("10.0.0.5"), ra_mac("02:42:0a:00:00:05")},
                     {ra_ip("192.0.2.1"), ra_mac("02:00:00:00:00:01")}}));
}

TEST_F(RouteArpOps, ArpSetAllIsOneRunAndReadsBackOnlyAfterAFailure) {
  const std::vector<std::string> set = {"/usr/sbin/arp", "-f", "/dev/stdin"};
  const std::vector<std::string> list = {"/usr/sbin/arp", "-an"};
  const std::vector<ArpEntry> entries{{ra_ip("10.0.0.5"), ra_mac("02:42:0a:00:00:05")},
                                      {ra_ip("10.0.0.6"), ra_mac("02:42:0a:00:00:06")}};
  scripted->expect(set, ra_answer(0));
  const auto taken = run(arp.set_all(entries));
  ASSERT_EQ(taken.size(), 2U);
  // An empty slot means that the entry was taken; results stand in the order of the entries.
  EXPECT_FALSE(taken[0] || taken[1]);
  // A single call for two entries, with no listing after a success. Both entries travel on
  // standard input, one line each.
  ASSERT_EQ(scripted->calls().size(), 1U);
  EXPECT_EQ(scripted->calls()[0].stdin_data,
            "10.0.0.5 02:42:0a:00:00:05\n10.0.0.6 02:42:0a:00:00:06\n");

  // A failed run: the listing tells that the first took, and the second did not.
  scripted->expect(set, ra_answer(1, "", "arp: writing to routing socket: File exists\n"));
  scripted->expect(list, ra_answer(0, "? (10.0.0.5) at 02:42:0a:00:00:05 on em0 permanent\n"));
  const auto failed = run(arp.set_all(entries));
  ASSERT_EQ(failed.size(), 2U);
  EXPECT_FALSE(failed[0]);
  ASSERT_TRUE(failed[1]);
  EXPECT_EQ(failed[1]->kind(), ArpError::Kind::Failed);
  EXPECT_EQ(std::string(failed[1]->what()),
            "arp (set entry 10.0.0.6 -> 02:42:0a:00:00:06): `/usr/sbin/arp -f /dev/stdin` failed "
            "with exit code 1; stderr: \"arp: writing to routing socket: File exists\"");

  // An arp that cannot start fails every entry; nothing is asked at all for no entry.
  scripted->expect_spawn_error(set, std::make_error_code(std::errc::no_such_file_or_directory));
  const auto unstarted = run(arp.set_all(entries));
  ASSERT_EQ(unstarted.size(), 2U);
  EXPECT_EQ(unstarted[1]->kind(), ArpError::Kind::Spawn);
  EXPECT_TRUE(run(arp.set_all({})).empty());
}

TEST_F(RouteArpOps, ArpDeleteOfAMissingEntrySucceeds) {
  const std::vector<std::string> del = {"/usr/sbin/arp", "-d", "10.0.0.5"};
  // The tool reports a missing entry as a failure, yet the entry being gone is what the caller
  // asked for, so `remove` must not throw.
  scripted->expect(del, ra_answer(1, "",
                                  "arp: writing to routing socket: No such file or "
                                  "directory\n"));
  run(arp.remove(ra_ip("10.0.0.5")));
  scripted->expect(del, ra_answer(1, "", "arp: bad\n"));
  try {
    run(arp.remove(ra_ip("10.0.0.5")));
    FAIL() << "expected ArpError";
  } catch (const ArpError& e) {
    EXPECT_EQ(std::string(e.what()),
              "arp (delete entry for 10.0.0.5): `/usr/sbin/arp -d 10.0.0.5` failed with exit "
              "code 1; stderr: \"arp: bad\"");
  }
  // The command is logged for the tolerated failure and for the thrown one, hence two records.
  EXPECT_EQ(capture.count(
                {.message = "running arp", .fields = {{"command", "/usr/sbin/arp -d 10.0.0.5"}}}),
            2u);
}

}  // namespace
}  // namespace vorn::net
