/*
 * Checks the rule texts and parsers directly, and the Rctl coroutines against a ScriptedRunner
 * that is told each command line to expect and the output to answer with, so no real rctl is run.
 * The fixture drives a coroutine to its end on a small runtime. Tests then compare the result, the
 * captured log events and the runner's record of calls, where an unmet expectation or an
 * unexpected call shows a command that was left out or added.
 */
#include "vorn-agent/rctl.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <limits>

#include "vorn-base/async/runtime.hpp"
#include "vorn-base/log/log_capture.hpp"
#include "vorn-base/testing/async_run.hpp"
#include "vorn-base/testing/scripted_runner.hpp"

namespace vorn::agent {
namespace {

// Serves as a live task jail in the rule and purge tests.
constexpr const char* kJail = "0123456789abcdefghijklmno";
constexpr const char* kProgram = "/usr/bin/rctl";

CommandOutput ok(std::string out = "") { return CommandOutput{std::move(out), "", 0, {}}; }
// Standard output stays empty, so what the code learns of the failure comes from `err` and the
// code.
CommandOutput fail(std::string err, int code = 1) {
  return CommandOutput{"", std::move(err), code, {}};
}

// Both wrappers share one runner, so its record covers the calls of either; `off` differs from
// `rctl` just in having racct disabled. The runner is declared before them because their
// initialisers copy it.
struct RctlFixture : ::testing::Test {
  Runtime rt{Runtime::Options{.worker_threads = 1, .blocking_threads = 1}};
  std::shared_ptr<ScriptedRunner> runner = std::make_shared<ScriptedRunner>();
  Rctl rctl{runner, kProgram, true};
  Rctl off{runner, kProgram, false};

  // An exception thrown by the coroutine comes out of this call, which the tests with a try block
  // or EXPECT_THROW rely on.
  template <typename T>
  T run(boost::asio::awaitable<T> work) {
    return vorn::testing::run_on(rt, std::move(work));
  }
};

TEST(RctlRules, RuleTextsAndRoundedUpPercent) {
  EXPECT_EQ(rule_memoryuse("j", 536870912), "jail:j:memoryuse:sigkill=536870912");
  EXPECT_EQ(rule_pcpu("j", 150), "jail:j:pcpu:deny=150");
  // The last row is the largest 64-bit value minus 9,999,999, the highest input for which adding
  // 9,999,999 would still fit; the row before it lies beyond that point. They give 922,337,203,684
  // and 922,337,203,685 with a remainder, so each goes up by one.
  const std::pair<std::int64_t, std::int64_t> rows[] = {
      {1'000'000'000, 100},
      {1'500'000'000, 150},
      {1, 1},
      {10'000'001, 2},
      {10'000'000, 1},
      // Near the top the sum with 9,999,999 would overflow; the quotient still rounds up.
      {std::numeric_limits<std::int64_t>::max(), 922'337'203'686},
      {9'223'372'036'844'775'808, 922'337'203'685}};
  for (const auto& [nano, pcpu] : rows) EXPECT_EQ(pcpu_of(nano), pcpu) << nano;
}

TEST(RctlParse, UsageTakesHumanisedAmounts) {
  struct Row {
    const char* out;
    std::optional<JailUsage> want;
  };
  // The first two rows are the same amount written two ways: 1,536 x 1,024 and 1,048,576 + 524,288
  // are both 1,572,864. The fourth mixes a plus sign, outer spaces, an unknown key and a repeated
  // memoryuse, of which the later one counts. In the overflow row 9,000,000 x 2^50 is about 10^22,
  // past the signed 64-bit limit of about 9.2 x 10^18.
  const Row rows[] = {
      {"cputime=12\nmemoryuse=1536K\n", JailUsage{12, 1'572'864}},
      {"cputime=12\nmemoryuse=1.5M\n", JailUsage{12, 1'572'864}},
      {"cputime=12K\r\nmemoryuse=9.8M\n", JailUsage{12'288, 10'276'044}},
      {"  cputime=+3 \nother=x\nmemoryuse=0\nmemoryuse=2G\n", JailUsage{3, 2'147'483'648}},
      {"cputime=1\nmemoryuse=1P\n", JailUsage{1, 1'125'899'906'842'624}},
      {"cputime=12\nmemoryuse=1536k\n", std::nullopt},  // lower-case units are not rctl's
      {"memoryuse=1536K\n", std::nullopt},              // no cputime
      {"cputime=1.55\nmemoryuse=1\n", std::nullopt},    // one decimal only
      {"cputime=x\nmemoryuse=1\n", std::nullopt},
      {"cputime=1\nmemoryuse=9000000P\n", std::nullopt},  // overflow
      {"cputime=1\nmemoryuse=M\n", std::nullopt},
      {"cputime =1\nmemoryuse=1\n", std::nullopt},  // keys are not trimmed
  };
  for (const auto& row : rows) EXPECT_EQ(parse_usage(row.out), row.want) << row.out;
}

TEST(RctlParse, RuleListsOrphansAndNoRuleMatched) {
  EXPECT_EQ(parse_rule_list(" a \r\n\n b\n"), (std::vector<std::string>{"a", "b"}));
  const std::string dead = "zzzzzzzzzzzzzzzzzzzzzzzzz";
  const std::vector<std::string> rules = {
      "jail:web01:memoryuse:sigkill=1",  // not a task jail
      std::string("jail:") + kJail + ":pcpu:deny=1",
      "jail:" + dead + ":pcpu:deny=1",
      "jail:" + dead + ":memoryuse:sigkill=5",
      "jail:aaaaaaaaaaaaaaaaaaaaaaaaa:",  // ends right after the name
      "user:0:pcpu:deny=1",
      "jail:",
  };
  // The dead jail has two rules and is reported once; kJail is left out because it is live.
  EXPECT_EQ(orphan_vorn_jail_rules(rules, {kJail}), std::vector<std::string>{dead});
  EXPECT_TRUE(is_no_rule_matched(RctlError::failed("c", 1, "rctl: No such process\n")));
  EXPECT_FALSE(is_no_rule_matched(RctlError::failed("c", 1, "other")));
  // The telling words are in the reason here, but a Parse error is not a Failed run, so they must
  // not count.
  EXPECT_FALSE(is_no_rule_matched(RctlError::parse("c", "No such process", "")));
  // An absent exit code is rendered as a signal, and standard error of nothing but white space as
  // (empty).
  EXPECT_EQ(std::string(RctlError::failed("/usr/bin/rctl -a x", std::nullopt, " \n").what()),
            "`/usr/bin/rctl -a x` failed with termination by signal; stderr: (empty)");
  EXPECT_EQ(std::string(RctlError::parse("rctl", "why", "a\"b\n").what()),
            "could not parse `rctl` output (why); raw output: \"a\\\"b\\n\"");
  EXPECT_TRUE(parse_racct_enable("1\n"));
  // "1 0" shows that the whole trimmed output is compared, not its first character.
  for (const char* out : {"0", "", "1 0"}) EXPECT_FALSE(parse_racct_enable(out)) << out;
}

TEST_F(RctlFixture, ApplyRunsMemoryThenCpu) {
  const std::string jail = kJail;
  runner->expect({kProgram, "-a", "jail:" + jail + ":memoryuse:sigkill=536870912"}, ok());
  runner->expect({kProgram, "-a", "jail:" + jail + ":pcpu:deny=150"}, ok());
  logging::ScopedCapture capture;
  const auto outcome = run(rctl.apply_limits(jail, 536870912, 1'500'000'000));
  // The third member keeps its default of none, as the fixture's wrapper has no process limit.
  EXPECT_EQ(outcome, LimitsOutcome(LimitsApplied{536870912, 150}));
  EXPECT_TRUE(
      capture.contains({.level = logging::Level::info, .message = "resource limits applied"}));
  EXPECT_TRUE(runner->unmet_expectations().empty());

  // A memory limit of 0 is dropped and 1 nano CPU is rounded up to 1 percent, so a single rule is
  // expected. The call after it has -5 and 0, both absent, and must run nothing, which the check
  // for unexpected calls proves.
  runner->expect({kProgram, "-a", "jail:" + jail + ":pcpu:deny=1"}, ok());
  EXPECT_EQ(run(rctl.apply_limits(jail, 0, 1)), LimitsOutcome(LimitsApplied{std::nullopt, 1}));
  EXPECT_EQ(run(rctl.apply_limits(jail, -5, 0)), LimitsOutcome(NoLimits{}));
  EXPECT_TRUE(runner->unexpected_calls().empty());
}

// With a node process limit every jail gets a maxproc rule, after its own limits, also one
// that asks for none; without racct no rule is run and a jail without limits has nothing skipped.
TEST_F(RctlFixture, EveryJailGetsTheNodesProcessLimit) {
  // The two wrappers have the same process limit of 64 and differ in racct alone.
  const Rctl limited{runner, kProgram, true, 64};
  const Rctl limited_off{runner, kProgram, false, 64};
  const std::string jail = kJail;
  runner->expect({kProgram, "-a", "jail:" + jail + ":memoryuse:sigkill=536870912"}, ok());
  runner->expect({kProgram, "-a", "jail:" + jail + ":maxproc:deny=64"}, ok());
  EXPECT_EQ(run(limited.apply_limits(jail, 536870912, std::nullopt)),
            LimitsOutcome(LimitsApplied{536870912, std::nullopt, 64}));
  // Expected again because the jail asks for no limit of its own and must still get this rule.
  runner->expect({kProgram, "-a", "jail:" + jail + ":maxproc:deny=64"}, ok());
  EXPECT_EQ(run(limited.apply_limits(jail, std::nullopt, std::nullopt)),
            LimitsOutcome(LimitsApplied{std::nullopt, std::nullopt, 64}));
  EXPECT_EQ(rule_maxproc("j", 4096), "jail:j:maxproc:deny=4096");
  EXPECT_TRUE(runner->unmet_expectations().empty());
  // NoLimits and not LimitsSkipped: the node's limit does not count as something the jail asked
  // for.
  EXPECT_EQ(run(limited_off.apply_limits(jail, std::nullopt, std::nullopt)),
            LimitsOutcome(NoLimits{}));
  EXPECT_TRUE(runner->unexpected_calls().empty());
}

TEST_F(RctlFixture, AFailedMemoryRuleStopsBeforeCpu) {
  const std::string jail = kJail;
  // Exit code 2 instead of the default 1 shows that the message carries the real code.
  runner->expect({kProgram, "-a", "jail:" + jail + ":memoryuse:sigkill=1"}, fail("rctl: bad\n", 2));
  try {
    // The CPU amount would make a rule of 100 percent, so a second call would be seen if the
    // failure did not stop the sequence.
    run(rctl.apply_limits(jail, 1, 1'000'000'000));
    FAIL() << "expected an RctlError";
  } catch (const RctlError& e) {
    EXPECT_EQ(std::string(e.what()), "`/usr/bin/rctl -a jail:" + jail +
                                         ":memoryuse:sigkill=1` failed with exit code 2; stderr: "
                                         "\"rctl: bad\"");
  }
  // Counts the calls made: the memory rule was tried and nothing after it.
  EXPECT_EQ(runner->calls().size(), 1U);
}

TEST_F(RctlFixture, WithoutRacctNothingRuns) {
  logging::ScopedCapture capture;
  EXPECT_EQ(run(off.apply_limits(kJail, std::nullopt, std::nullopt)), LimitsOutcome(NoLimits{}));
  // Has to be checked before the next call, which logs a WARN into the same capture.
  EXPECT_FALSE(capture.contains({.level = logging::Level::warn}));
  // Asking for a limit is what turns the outcome from NoLimits into LimitsSkipped.
  EXPECT_EQ(run(off.apply_limits(kJail, 5, std::nullopt)),
            LimitsOutcome(LimitsSkipped::racct_disabled()));
  EXPECT_EQ(LimitsSkipped::racct_disabled().reason,
            "resource limits not enforced: kern.racct.enable=0 on this node (set "
            "kern.racct.enable=1 in loader.conf and reboot)");
  EXPECT_TRUE(capture.contains({.level = logging::Level::warn,
                                .message = "resource limits accepted but not enforced",
                                .fields = {{"memory_bytes", "5"}}}));
  run(off.remove_limits(kJail));
  EXPECT_TRUE(run(off.list_rules()).empty());
  EXPECT_EQ(run(off.usage(kJail)), std::nullopt);
  // Covers the whole test: applying, removing, listing and reading usage made no call between
  // them.
  EXPECT_TRUE(runner->calls().empty());
}

TEST_F(RctlFixture, RemoveListPurgeAndUsage) {
  const std::string jail = kJail;
  const std::string dead = "zzzzzzzzzzzzzzzzzzzzzzzzz";
  const std::string gone = "yyyyyyyyyyyyyyyyyyyyyyyyy";
  // Exit code 1 with this text means no rule matched, so remove_limits must return without
  // throwing.
  runner->expect({kProgram, "-r", "jail:" + jail}, fail("rctl: No such process\n"));
  run(rctl.remove_limits(jail));
  // The program alone is the command that lists the rules. Two of the three jails are not in the
  // live set passed below.
  runner->expect({kProgram}, ok("jail:" + dead + ":pcpu:deny=1\njail:" + gone +
                                ":pcpu:deny=1\njail:" + jail + ":pcpu:deny=1\n"));
  runner->expect({kProgram, "-r", "jail:" + dead}, ok());
  // Orphans are purged in ascending order, so this jail comes before the one of z's although it is
  // listed after it. Its failure must not keep the other from being purged, and it must be missing
  // from the result.
  runner->expect({kProgram, "-r", "jail:" + gone}, fail("permission denied"));
  logging::ScopedCapture capture;
  EXPECT_EQ(run(rctl.purge_orphan_rules({jail})), std::vector<std::string>{dead});
  EXPECT_TRUE(capture.contains({.level = logging::Level::warn,
                                .message = "cannot purge an orphan's rctl rules",
                                .fields = {{"jail", gone}}}));

  runner->expect({kProgram, "-hu", "jail:" + jail}, ok("cputime=9\nmemoryuse=9.8M\n"));
  EXPECT_EQ(run(rctl.usage(jail)), (JailUsage{9, 10'276'044}));
  // The same command answered with a vanished jail gives no usage instead of an error.
  runner->expect({kProgram, "-hu", "jail:" + jail}, fail("No such process"));
  EXPECT_EQ(run(rctl.usage(jail)), std::nullopt);
  // A successful run without a memoryuse line cannot be read, which makes it a Parse error and not
  // an absent usage.
  runner->expect({kProgram, "-hu", "jail:" + jail}, ok("cputime=1\n"));
  try {
    run(rctl.usage(jail));
    FAIL() << "expected a parse error";
  } catch (const RctlError& e) {
    EXPECT_EQ(e.kind(), RctlError::Kind::Parse);
    EXPECT_NE(std::string(e.what()).find("(no parseable cputime= and memoryuse= lines)"),
              std::string::npos);
  }
  // The program cannot be started at all here, which list_rules passes on as an RctlError.
  runner->expect_spawn_error({kProgram},
                             std::make_error_code(std::errc::no_such_file_or_directory));
  EXPECT_THROW(run(rctl.list_rules()), RctlError);
}

TEST(RctlParse, UsagesOfSeveralJailsMatchBlocksToJails) {
  const std::vector<std::string> jails{"a", "b", "c"};
  // datasize is a key that parse_usage skips; it still belongs to the block and must not end it.
  const std::string block_a = "cputime=1\ndatasize=0\nmemoryuse=1K\n";
  const std::string block_c = "cputime=3\ndatasize=0\nmemoryuse=3K\n";
  // The jail's filter stands in single quotes, the form parse_usages searches for.
  const std::string gone_b = "rctl: failed to get resource usage for 'jail:b': No such process\n";
  struct Row {
    std::string out, err;
    int exit;
    std::optional<std::map<std::string, UsageReading>> want;
  };
  const JailUsage ua{1, 1024}, ub{2, 2048}, uc{3, 3072};
  // In the refused rows after the failure that names no jail, two blocks face three jails, then
  // four blocks face the two jails left once b is gone. In the last row the repeated cputime does
  // make three blocks, but the middle one has no memoryuse.
  const std::vector<Row> rows{
      {block_a + "cputime=2\nmemoryuse=2K\n" + block_c, "", 0,
       std::map<std::string, UsageReading>{{"a", {ua, {}}}, {"b", {ub, {}}}, {"c", {uc, {}}}}},
      // b is gone: its lines are missing and the run exits 1.
      {block_a + block_c, gone_b, 1,
       std::map<std::string, UsageReading>{{"a", {ua, {}}}, {"b", {}}, {"c", {uc, {}}}}},
      // Another failure of one jail is that jail's error.
      {block_a + block_c, "rctl: failed to get resource usage for 'jail:b': Permission denied\n", 1,
       std::map<std::string, UsageReading>{
           {"a", {ua, {}}},
           {"b", {{}, "rctl: failed to get resource usage for 'jail:b': Permission denied"}},
           {"c", {uc, {}}}}},
      // A failure naming no jail, blocks that do not match the jails, a block without memoryuse.
      {"", "rctl: RACCT/RCTL present, but disabled\n", 1, std::nullopt},
      {block_a + block_c, "", 0, std::nullopt},
      {block_a + block_c + block_a + block_c, gone_b, 1, std::nullopt},
      {block_a + "cputime=2\n" + block_c, "", 0, std::nullopt},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(parse_usages(jails, row.out, row.err, row.exit), row.want) << row.out << row.err;
  }
}

TEST_F(RctlFixture, UsagesReadEveryJailInBatches) {
  std::vector<std::string> jails;
  // One jail more than a batch holds, so the last one needs a run of its own.
  for (std::size_t i = 0; i < Rctl::kUsageBatch + 1; ++i) jails.push_back(fmt::format("j{}", i));
  std::vector<std::string> first{kProgram, "-hu"};
  std::string first_out;
  for (std::size_t i = 0; i < Rctl::kUsageBatch; ++i) {
    first.push_back("jail:" + jails[i]);
    // The cputime is the jail's index, so a block given to the wrong jail would show in its
    // reading.
    first_out += fmt::format("cputime={}\nmemoryuse=1K\n", i);
  }
  runner->expect(first, ok(first_out));
  // The second batch is this one jail, and it is gone: the run fails, yet the readings of the
  // first batch must survive.
  runner->expect({kProgram, "-hu", "jail:" + jails.back()},
                 fail("rctl: failed to get resource usage for 'jail:" + jails.back() +
                      "': No such process\n"));
  const auto readings = run(rctl.usages(jails));
  EXPECT_TRUE(runner->unmet_expectations().empty());
  // Stops the test on a wrong count, before the lookups below could throw on a missing name.
  ASSERT_EQ(readings.size(), jails.size());
  EXPECT_EQ(readings.at("j7"), (UsageReading{JailUsage{7, 1024}, std::nullopt}));
  EXPECT_EQ(readings.at(jails.back()), UsageReading{});

  // One block for two jails and a successful exit: there is no telling whose figures they are, so
  // the answer is refused as a Parse error.
  runner->expect({kProgram, "-hu", "jail:a", "jail:b"}, ok("cputime=1\nmemoryuse=1K\n"));
  try {
    run(rctl.usages({"a", "b"}));
    FAIL() << "expected a parse error";
  } catch (const RctlError& e) {
    EXPECT_EQ(e.kind(), RctlError::Kind::Parse);
  }
  // This failure names no jail, so it is an error of the whole run and not a reading for "a".
  runner->expect({kProgram, "-hu", "jail:a"}, fail("rctl: out of memory\n", 2));
  EXPECT_THROW(run(rctl.usages({"a"})), RctlError);
  EXPECT_TRUE(run(off.usages({"a"})).empty());
  // An empty list makes no batch, so nothing is run even with racct on.
  EXPECT_TRUE(run(rctl.usages({})).empty());
  EXPECT_TRUE(runner->unexpected_calls().empty());
}

}  // namespace
}  // namespace vorn::agent
