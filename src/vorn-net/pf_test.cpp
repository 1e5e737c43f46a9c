/*
 * Checks PfCtl against a scripted runner, so that no pfctl process starts, and compares the rule
 * texts of pf_rules with literals. A PfOps test queues the expected command with its answer, runs
 * the operation to its end on the fixture's io_context, then inspects the error, the recorded
 * calls and the captured log. The PfRules tests call pure functions and need no fixture.
 */
#include "vorn-net/pf.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "vorn-base/log/log_capture.hpp"
#include "vorn-base/testing/async_run.hpp"
#include "vorn-base/testing/scripted_runner.hpp"
#include "vorn-base/text/text.hpp"
#include "vorn-net/overlay.hpp"
#include "vorn-net/pf_rules.hpp"

namespace vorn::net {
namespace {

using logging::Level;

// The text must be a valid address, because the parse result is dereferenced unchecked.
core::Ipv4Addr pf_ip(std::string_view text) { return *core::Ipv4Addr::parse(text); }

CommandOutput pf_answer(int code, std::string err = "") {
  CommandOutput o;
  o.exit_code = code;
  o.err = std::move(err);
  return o;
}

// Expectations name the whole argument vector, so the path added here must equal the one the
// fixture gives to `pf`.
std::vector<std::string> pfctl(std::vector<std::string> args) {
  args.insert(args.begin(), "/sbin/pfctl");
  return args;
}

class PfOps : public ::testing::Test {
 protected:
  // The PfError a failing operation throws.
  PfError error_of(boost::asio::awaitable<void> task) {
    try {
      // A PfError is caught and copied out; an exception of another type leaves this helper and
      // fails the test by itself.
      testing::run_until_done(io, std::move(task));
    } catch (const PfError& e) {
      return e;
    }
    // ADD_FAILURE records the failure and goes on, which a function with a return value needs:
    // FAIL would return without one. The error below is a placeholder, made by a factory because
    // PfError's constructor is private.
    ADD_FAILURE() << "expected a PfError";
    return PfError::foreign_table("none");
  }
  void run(boost::asio::awaitable<void> task) { testing::run_until_done(io, std::move(task)); }
  // Runs after the body of each PfOps test and catches both directions: a queued command that was
  // not run, and a command that nobody queued.
  void TearDown() override {
    EXPECT_TRUE(scripted->unmet_expectations().empty());
    EXPECT_TRUE(scripted->unexpected_calls().empty());
  }

  boost::asio::io_context io;
  // Declared before `pf`, whose initializer copies this pointer; members are initialized in
  // declaration order. The test keeps its own handle to queue answers and read calls.
  std::shared_ptr<ScriptedRunner> scripted = std::make_shared<ScriptedRunner>();
  PfCtl pf{"/sbin/pfctl", scripted};
  // Captures from trace level up, since most records checked here are written at debug level.
  logging::ScopedCapture capture{"trace"};
};

TEST_F(PfOps, ForeignAnchorsAndTablesAreRefusedBeforeAnyRun) {
  struct Case {
    std::string anchor;
    bool owned;
  };
  // The cases sit on the edges of the prefix test: "vorn/" has nothing after the slash, "vornx"
  // lacks the slash, "Vorn" differs in case and "other/vorn" has the name in the wrong place.
  const Case cases[] = {{"vorn", true},   {"vorn/", true}, {"vorn/rdr", true},
                        {"vornx", false}, {"Vorn", false}, {"other/vorn", false},
                        {"", false}};
  for (const auto& c : cases) EXPECT_EQ(is_owned_anchor(c.anchor), c.owned) << c.anchor;
  EXPECT_TRUE(is_owned_table("vorn_p"));
  EXPECT_FALSE(is_owned_table("vorn_q1"));

  for (const auto& c : cases) {
    if (c.owned) continue;
    auto e = error_of(pf.load_anchor(c.anchor, "pass\n"));
    EXPECT_EQ(e.kind(), PfError::Kind::ForeignAnchor);
    EXPECT_EQ(std::string(e.what()), "refusing to operate on pf anchor '" + c.anchor +
                                         "': Vorn only owns 'vorn' and 'vorn/*'");
    EXPECT_EQ(error_of(pf.flush_anchor(c.anchor)).kind(), PfError::Kind::ForeignAnchor);
  }
  // The anchor is tested before the table.
  EXPECT_EQ(error_of(pf.replace_table("other", "x", {})).kind(), PfError::Kind::ForeignAnchor);
  auto table = error_of(pf.kill_table("vorn/rdr", "vorn_q1"));
  EXPECT_EQ(table.kind(), PfError::Kind::ForeignTable);
  EXPECT_EQ(std::string(table.what()),
            "refusing to operate on pf table 'vorn_q1': Vorn only owns its 'vorn_p*' pool tables");
  // Neither a recorded call nor a "running pfctl" record exists, so the refusals came before exec.
  EXPECT_TRUE(scripted->calls().empty());
  EXPECT_EQ(capture.count({.message = "running pfctl"}), 0u);
}

TEST_F(PfOps, LoadAnchorFeedsTheRulesetAndJudgesTheRun) {
  const std::string rules = "table <vorn_p80_tcp_80> persist\n";
  // Exit code 0 with a complaint that would otherwise mean an unavailable pf: the load must still
  // succeed, because stderr is not read for a successful run.
  scripted->expect(pfctl({"-a", "vorn/rdr", "-f", "-"}), pf_answer(0, "Permission denied\n"));
  run(pf.load_anchor("vorn/rdr", rules));
  ASSERT_EQ(scripted->calls().size(), 1u);
  EXPECT_EQ(scripted->calls()[0].stdin_data, std::optional<std::string>(rules));
  // The logged rules have lost their trailing newline, while the input checked above still has it.
  EXPECT_EQ(capture.count(
                {.level = Level::debug,
                 .message = "loaded pf anchor",
                 .fields = {{"anchor", "vorn/rdr"}, {"rules", "table <vorn_p80_tcp_80> persist"}}}),
            1u);

  // The "/dev/pf" in the complaint turns this non-zero exit into Unavailable. The next case has
  // the same exit code but none of the four texts, so it becomes Failed.
  scripted->expect(pfctl({"-a", "vorn/rdr", "-f", "-"}),
                   pf_answer(1, "pfctl: /dev/pf: No such file or directory\n"));
  auto unavailable = error_of(pf.load_anchor("vorn/rdr", rules));
  EXPECT_EQ(unavailable.kind(), PfError::Kind::Unavailable);
  EXPECT_EQ(std::string(unavailable.what()),
            "pfctl (load anchor 'vorn/rdr'): pf unavailable on this host: `/sbin/pfctl -a "
            "vorn/rdr -f -` failed with exit code 1; stderr: \"pfctl: /dev/pf: No such file or "
            "directory\"");

  scripted->expect(pfctl({"-a", "vorn/rdr", "-f", "-"}), pf_answer(1, "stdin:1: syntax error\n"));
  auto failed = error_of(pf.load_anchor("vorn/rdr", rules));
  EXPECT_EQ(failed.kind(), PfError::Kind::Failed);
  EXPECT_EQ(failed.rules(), rules);
  // At 32 bytes the ruleset is far below kRulesExcerpt, so it is quoted whole, its newline written
  // as an escape.
  EXPECT_TRUE(
      std::string(failed.what()).ends_with("; ruleset: \"table <vorn_p80_tcp_80> persist\\n\""))
      << failed.what();

  // An empty ruleset must reach the tool as empty input and not as no input at all.
  scripted->expect(pfctl({"-nf", "-"}), pf_answer(0));
  run(pf.check_syntax(""));
  EXPECT_EQ(scripted->calls().back().stdin_data, std::optional<std::string>(""));
}

// A refused ruleset of 600 published ports: the error names the first failing line and carries
// a bounded excerpt around it (task errors show it whole), and the whole ruleset and complaint go
// to the log once.
TEST_F(PfOps, ALongRefusedRulesetGivesTheFailingLineAndABoundedExcerpt) {
  std::vector<PortPublish> publishes;
  for (std::uint16_t port = 20000; port < 20600; ++port) {
    publishes.push_back(PortPublish{port, pf_ip("10.0.9.5"), 80, core::PortProtocol::Tcp});
  }
  const std::string rules = rdr_rules(pool_publishes(publishes));
  ASSERT_GT(rules.size(), 20000u);
  std::vector<std::string> lines;
  // Splits the ruleset by hand, so the expected lines do not come from the splitter that the
  // tested code uses.
  for (std::size_t at = 0; at < rules.size();) {
    const auto end = rules.find('\n', at);
    lines.push_back(rules.substr(at, end - at));
    at = end == std::string::npos ? rules.size() : end + 1;
  }
  ASSERT_GT(lines.size(), 900u);
  std::string every_line;
  for (std::size_t n = 412; n <= lines.size(); ++n) {
    every_line += fmt::format("stdin:{}: rule expands to no valid combination\n", n);
  }
  const struct {
    const char* name;
    // The first complaint is short, so the size of the ruleset alone forces the excerpt; with the
    // second, both texts are over their limits.
    std::string err;
  } cases[] = {
      {"one complaint", "stdin:412: rule expands to no valid combination\n"},
      {"a complaint for every line from there", every_line},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Without this the second round would also count the warning of the first, and the check for
    // exactly one record would not hold.
    capture.clear();
    scripted->expect(pfctl({"-a", "vorn/rdr", "-f", "-"}), pf_answer(1, c.err));
    const auto failed = error_of(pf.load_anchor("vorn/rdr", rules));
    const std::string text = failed.what();
    EXPECT_EQ(failed.kind(), PfError::Kind::Failed);
    EXPECT_LT(text.size(), 4096u) << text.size();
    EXPECT_NE(text.find("first failing line 412: " + vorn::quoted(lines[411])), std::string::npos)
        << text;
    EXPECT_NE(text.find("stdin:412: rule expands to no valid combination"), std::string::npos);
    // The excerpt starts two lines before the failing one and holds it.
    const auto ruleset = text.find("; ruleset: \"");
    ASSERT_NE(ruleset, std::string::npos) << text;
    EXPECT_EQ(text.compare(ruleset + 12, lines[409].size(), lines[409]), 0) << text;
    EXPECT_NE(text.find(lines[411], ruleset), std::string::npos);
    EXPECT_NE(text.find(fmt::format("of {}, {} bytes", lines.size(), rules.size())),
              std::string::npos)
        << text;
    // The text is shortened but the error's fields are not: a caller can still read the full
    // ruleset and complaint from them.
    EXPECT_EQ(failed.rules(), rules);
    EXPECT_EQ(failed.failure()->err, c.err);
    EXPECT_EQ(capture.count({.level = Level::warn,
                             .message = "pfctl refused a ruleset; the whole ruleset and complaint "
                                        "follow",
                             .fields = {{"rules", rules}, {"stderr", c.err}}}),
              1u);
  }
  // The warning line has no digits after its colon and is passed over; of the two numbered lines
  // the first one wins.
  EXPECT_EQ(first_failing_line("pfctl: warning\nstdin:7: syntax error\nstdin:9: x\n"),
            std::optional<std::size_t>(7));
  EXPECT_EQ(first_failing_line("pfctl: Syntax error in config file: pf rules not loaded\n"),
            std::nullopt);
}

TEST_F(PfOps, TablesKeepMemberOrderAndAnEmptyListFlushes) {
  // The higher address comes first on purpose: a sorted argument list would not match this
  // expectation.
  scripted->expect(
      pfctl({"-a", "vorn/rdr", "-t", "vorn_p80_tcp_80", "-T", "replace", "10.0.0.3", "10.0.0.2"}),
      pf_answer(0));
  // replace_table takes the members by reference. The temporary vector lives until the end of this
  // statement, and run() finishes the coroutine before that.
  run(pf.replace_table("vorn/rdr", "vorn_p80_tcp_80", {pf_ip("10.0.0.3"), pf_ip("10.0.0.2")}));
  EXPECT_EQ(capture.count({.message = "replaced pf table membership",
                           .fields = {{"table", "vorn_p80_tcp_80"}, {"members", "2"}}}),
            1u);
  // Drops the record of the first replace, so that the count of 0 below speaks for the flush
  // alone.
  capture.clear();
  scripted->expect(pfctl({"-a", "vorn/rdr", "-t", "vorn_p80_tcp_80", "-T", "flush"}), pf_answer(0));
  run(pf.replace_table("vorn/rdr", "vorn_p80_tcp_80", {}));
  EXPECT_EQ(capture.count({.message = "replaced pf table membership"}), 0u);

  // A missing table gets no special treatment: the non-zero exit is reported as Failed. No ruleset
  // was fed, so the message ends in an empty quoted one.
  scripted->expect(pfctl({"-a", "vorn/rdr", "-t", "vorn_p80_tcp_80", "-T", "kill"}),
                   pf_answer(1, "pfctl: Table does not exist.\n"));
  auto e = error_of(pf.kill_table("vorn/rdr", "vorn_p80_tcp_80"));
  EXPECT_EQ(e.kind(), PfError::Kind::Failed);
  EXPECT_TRUE(std::string(e.what()).ends_with("ruleset: \"\"")) << e.what();
}

TEST_F(PfOps, FlushStopsAfterAFailedNat) {
  // Queues the nat flush alone. If flush_anchor went on to "rules" after the error, the call count
  // below would be 2 and TearDown would report an unexpected call.
  scripted->expect(pfctl({"-a", "vorn/nat", "-F", "nat"}), pf_answer(1, "pfctl: busy\n"));
  auto e = error_of(pf.flush_anchor("vorn/nat"));
  // The context tells which of the two flushes failed.
  EXPECT_EQ(e.context(), "flush nat in anchor 'vorn/nat'");
  EXPECT_EQ(scripted->calls().size(), 1u);

  // With both runs succeeding there is a single "flushed" record, written after the loop and not
  // once per run.
  scripted->expect(pfctl({"-a", "vorn/nat", "-F", "nat"}), pf_answer(0));
  scripted->expect(pfctl({"-a", "vorn/nat", "-F", "rules"}), pf_answer(0));
  run(pf.flush_anchor("vorn/nat"));
  EXPECT_EQ(capture.count({.message = "flushed pf anchor", .fields = {{"anchor", "vorn/nat"}}}),
            1u);
}

TEST_F(PfOps, AToolThatDoesNotStartIsSpawn) {
  // The error code's own text is "Permission denied", one of the four phrases, yet the result is
  // Spawn and not Unavailable: those phrases are looked for in a finished run's stderr, and here
  // there is none.
  scripted->expect_spawn_error(pfctl({"-nf", "-"}),
                               std::error_code(EACCES, std::system_category()));
  auto e = error_of(pf.check_syntax("pass\n"));
  EXPECT_EQ(e.kind(), PfError::Kind::Spawn);
  EXPECT_EQ(std::string(e.what()),
            "pfctl (syntax-check ruleset (dry run)): failed to spawn `/sbin/pfctl -nf -`: "
            "Permission denied");
}

TEST(PfUnavailable, AnyOfTheFourTexts) {
  for (std::string_view err : {"pfctl: Failed to open netlink", "pfctl: /dev/pf: x",
                               "pfctl: Operation not permitted", "pfctl: Permission denied"}) {
    EXPECT_TRUE(stderr_says_pf_unavailable(err)) << err;
  }
  // The search is case-sensitive, so a lower-case "permission" does not match.
  EXPECT_FALSE(stderr_says_pf_unavailable("pfctl: permission denied"));
}

// A pool on the responder's port leaves that port of every responder address alone, in each of
// the protocols the pools publish there and before any redirect; one address is written bare.
TEST(PfRules, ARedirectOfTheResponderPortLeavesTheResponders) {
  // Two pools publish port 53, one per protocol, and the tcp one has another target port: the
  // published port decides, not the target. The pool on port 80 must add no exception.
  const PoolSet dns = pool_publishes({{53, pf_ip("10.0.0.9"), 53, core::PortProtocol::Udp},
                                      {53, pf_ip("10.0.0.9"), 5353, core::PortProtocol::Tcp},
                                      {80, pf_ip("10.0.0.9"), 80, core::PortProtocol::Tcp}});
  // The responders are given in descending order and come out ascending, as the set sorts them.
  // Appending rdr_rules(dns) shows that the exceptions are put in front and change nothing after
  // them.
  EXPECT_EQ(rdr_rules(dns, {pf_ip("10.0.2.1"), pf_ip("10.0.1.1")}),
            "no rdr inet proto tcp from any to { 10.0.1.1, 10.0.2.1 } port 53\n"
            "no rdr inet proto udp from any to { 10.0.1.1, 10.0.2.1 } port 53\n" +
                rdr_rules(dns));
  const PoolSet udp_only = pool_publishes({{53, pf_ip("10.0.0.9"), 53, core::PortProtocol::Udp}});
  EXPECT_EQ(rdr_rules(udp_only, {pf_ip("10.0.1.1")}),
            "no rdr inet proto udp from any to 10.0.1.1 port 53\n"
            "table <vorn_p53_udp_53> persist\n"
            "rdr pass inet proto udp from any to (self) port 53 -> <vorn_p53_udp_53> port 53 "
            "round-robin\n");
  // An empty responder set equals the default argument, even with a pool on port 53.
  EXPECT_EQ(rdr_rules(udp_only, {}), rdr_rules(udp_only));
}

TEST(PfRules, RendersTheGoldenTexts) {
  const PoolSet pools = pool_publishes({
      {9000, pf_ip("10.0.0.9"), 9000, core::PortProtocol::Tcp},
      {80, pf_ip("10.0.0.3"), 8080, core::PortProtocol::Udp},
      {80, pf_ip("10.0.0.3"), 8080, core::PortProtocol::Tcp},
      {80, pf_ip("10.0.0.2"), 8080, core::PortProtocol::Tcp},
      {80, pf_ip("10.0.0.2"), 8080, core::PortProtocol::Tcp},
      {80, pf_ip("10.0.0.5"), 81, core::PortProtocol::Tcp},
  });
  ASSERT_EQ(pools.size(), 4u);
  auto first = pools.begin();
  // Target port 81 sorts before 8080 because ports compare as numbers; as text, "8080" would come
  // first.
  EXPECT_EQ(table_name(first->first), "vorn_p80_tcp_81");
  EXPECT_EQ(overlay_bridge_name(4097), "vorn-br4097");
  EXPECT_EQ(table_name(std::next(first)->first), "vorn_p80_tcp_8080");
  EXPECT_EQ(std::next(first)->second,
            (std::set<core::Ipv4Addr>{pf_ip("10.0.0.2"), pf_ip("10.0.0.3")}));
  EXPECT_EQ(table_name({53, core::PortProtocol::Udp, 53}), "vorn_p53_udp_53");

  // The pools follow key order and not input order: port 9000 was given first and comes last, and
  // tcp precedes udp on port 80.
  EXPECT_EQ(rdr_rules(pools),
            "table <vorn_p80_tcp_81> persist\n"
            "rdr pass inet proto tcp from any to (self) port 80 -> <vorn_p80_tcp_81> port 81 "
            "round-robin\n"
            "table <vorn_p80_tcp_8080> persist\n"
            "rdr pass inet proto tcp from any to (self) port 80 -> <vorn_p80_tcp_8080> port 8080 "
            "round-robin\n"
            "table <vorn_p80_udp_8080> persist\n"
            "rdr pass inet proto udp from any to (self) port 80 -> <vorn_p80_udp_8080> port 8080 "
            "round-robin\n"
            "table <vorn_p9000_tcp_9000> persist\n"
            "rdr pass inet proto tcp from any to (self) port 9000 -> <vorn_p9000_tcp_9000> port "
            "9000 round-robin\n");
  EXPECT_EQ(rdr_rules({}), "");
  EXPECT_EQ(rdr_rules(pools, {pf_ip("10.0.1.1")}), rdr_rules(pools))
      << "the responders change nothing while no pool is on their port";

  // The fields are interface, source address, MSS and subnet, in that order.
  const MeshEgress mesh{"vorn_ov1", pf_ip("10.255.0.2"), 1410, *parse_subnet("10.255.0.0/16")};
  const PoolSet one = pool_publishes({{8080, pf_ip("10.0.0.3"), 80, core::PortProtocol::Tcp}});
  // The nat rule carries target port 80 and not the published 8080, which appears in the table
  // name alone.
  EXPECT_EQ(mesh_rules(mesh, one),
            "nat pass inet proto tcp from any to <vorn_p8080_tcp_80> port 80 -> 10.255.0.2\n"
            "match out on vorn_ov1 inet proto tcp from any to 10.255.0.0/16 scrub (max-mss "
            "1410)\n");
  EXPECT_EQ(mesh_rules(mesh, {}), "");
  // Builds the same pool a second time and expects equal text, so the output depends on the values
  // and not on the particular PoolSet object.
  EXPECT_EQ(
      mesh_rules(mesh, one),
      mesh_rules(mesh, pool_publishes({{8080, pf_ip("10.0.0.3"), 80, core::PortProtocol::Tcp}})));

  // The interface name appears twice: bare where the rule applies, and in parentheses as the
  // translation address.
  EXPECT_EQ(nat_rules(*parse_subnet("172.18.0.0/16"), "em0"),
            "nat on em0 inet from 172.18.0.0/16 to any -> (em0)\n");
  EXPECT_EQ(guard_rules("vtnet0"),
            "block in log quick on vtnet0 proto udp from any to any port 4790:4999\n"
            "pass in quick on enc0 proto udp from any to any port 4790:4999 no state\n");
}

}  // namespace
}  // namespace vorn::net
