/*
 * Pins the zfs command lines, the parsers for zfs output, the errors of Zfs, the counting of
 * failed runs and the preflight checks. Nearly all tests script the runner instead of starting
 * zfs: they queue a result for an argument list, then make the call that should use it. Results
 * queued for the same arguments are handed out in the order they were queued, so the calls in a
 * test must follow that order. Many error texts are compared word for word, so a change of wording
 * in the storage code has to be made here too.
 */
#include "vorn-storage/zfs.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <map>

#include "vorn-base/process/command_failures.hpp"
#include "vorn-base/process/counting_runner.hpp"
#include "vorn-base/testing/async_run.hpp"
#include "vorn-base/testing/scripted_runner.hpp"
#include "vorn-base/text/text.hpp"
#include "vorn-storage/preflight.hpp"
#include "vorn-storage/testing/zfs_script.hpp"

namespace vorn::storage {
namespace {

using testing::run_until_done;

using zfs_testing::exited;
using zfs_testing::zfs_argv;

// The runner comes from the base class, which is constructed before this member, so it is ready
// when zfs takes it. The path given here is the one quoted in the expected error texts.
struct ZfsFixture : zfs_testing::ScriptedZfsTest {
  Zfs zfs{"/sbin/zfs", runner};
};

TEST(ZfsArgs, BuildTheDocumentedArgumentLists) {
  // The -H flag drops the header and separates columns with tabs, which is the format the parsers
  // expect.
  EXPECT_EQ(args_dataset_exists("zroot/vorn"),
            (std::vector<std::string>{"list", "-H", "-o", "name", "zroot/vorn"}));
  // The property comes before the dataset in the command, the reverse of the function's own
  // parameter order.
  EXPECT_EQ(
      args_get_property("zroot/vorn", "mountpoint"),
      (std::vector<std::string>{"get", "-H", "-p", "-o", "value", "mountpoint", "zroot/vorn"}));
  // Each property becomes its own -o key=value pair in the order given, and the dataset comes
  // last. An empty list, as in the next check, adds no -o at all.
  EXPECT_EQ(args_create("zroot/vorn", {{"mountpoint", "/var/db/vorn"}, {"atime", "off"}}),
            (std::vector<std::string>{"create", "-o", "mountpoint=/var/db/vorn", "-o", "atime=off",
                                      "zroot/vorn"}));
  EXPECT_EQ(args_create("zroot/vorn/raft", {}),
            (std::vector<std::string>{"create", "zroot/vorn/raft"}));
}

TEST(ZfsParse, SingleValueAndMountpointRules) {
  struct Case {
    std::string out;
    std::optional<std::string> value;
    std::string error;
  };
  // A single line ending is removed, with its carriage return, and everything else is kept, spaces
  // included. No output at all is an error, while a lone newline is a valid empty value. In
  // "/a\n\n" the second newline ends a second, empty line, so the output counts as more than one
  // line.
  const Case cases[] = {
      {"", std::nullopt, "expected one line of output, got none"},
      {"\n", "", ""},
      {"/var/db/vorn\r\n", "/var/db/vorn", ""},
      {"/a\n\n", std::nullopt, "expected exactly one line of output, got more"},
      {"/a\n/b", std::nullopt, "expected exactly one line of output, got more"},
      {"  /a \n", "  /a ", ""},
  };
  for (const auto& c : cases) {
    auto got = parse_single_value(c.out);
    if (c.value) {
      ASSERT_TRUE(got.has_value()) << c.out;
      EXPECT_EQ(*got, *c.value);
    } else {
      ASSERT_FALSE(got.has_value()) << c.out;
      EXPECT_EQ(got.error(), c.error);
    }
  }
  // zfs prints these three words where there is no path to use, so they map to no value. An empty
  // string is not one of them and comes back as an empty path.
  EXPECT_EQ(parse_mountpoint_value("-"), std::nullopt);
  EXPECT_EQ(parse_mountpoint_value("none"), std::nullopt);
  EXPECT_EQ(parse_mountpoint_value("legacy"), std::nullopt);
  EXPECT_EQ(parse_mountpoint_value(""), std::optional<std::string>(""));
  EXPECT_EQ(parse_mountpoint_value("/x"), std::optional<std::string>("/x"));
}

TEST_F(ZfsFixture, DatasetExistsIsFalseOnlyForExitOneSayingDoesNotExist) {
  // Four results are queued for one argument list, and the four calls below take them in this
  // order: present, missing, exit code 2, other failure.
  const auto argv = zfs_argv(args_dataset_exists("zroot/x"));
  runner->expect(argv, exited(0, "zroot/x\n"));
  runner->expect(argv, exited(1, "", "cannot open 'zroot/x': dataset does not exist\n"));
  // The text is that of a missing dataset but the exit code is not 1. Both have to match before
  // the answer is false, so this one must throw.
  runner->expect(argv, exited(2, "", "cannot open 'zroot/x': dataset does not exist\n"));
  runner->expect(argv, exited(1, "", "permission denied\n"));
  EXPECT_TRUE(run(zfs.dataset_exists("zroot/x")));
  EXPECT_FALSE(run(zfs.dataset_exists("zroot/x")));
  try {
    run(zfs.dataset_exists("zroot/x"));
    ADD_FAILURE() << "exit code 2 was taken as a missing dataset";
  } catch (const ZfsError& e) {
    EXPECT_EQ(e.kind(), ZfsError::Kind::command_failed);
    // is_missing_dataset is true here although dataset_exists refused to answer false, so it does
    // not depend on the exit code being 1.
    EXPECT_TRUE(e.is_missing_dataset());
    // The stderr text is quoted without its trailing newline.
    EXPECT_EQ(e.message(),
              "`/sbin/zfs list -H -o name zroot/x` failed with exit code 2; stderr: \"cannot open "
              "'zroot/x': dataset does not exist\"");
  }
  try {
    run(zfs.dataset_exists("zroot/x"));
    ADD_FAILURE() << "another failure was taken as a missing dataset";
  } catch (const ZfsError& e) {
    // Here the exit code is 1 but the text differs. Answering false would make a permission
    // problem look like a dataset that still has to be created.
    EXPECT_FALSE(e.is_missing_dataset());
  }
}

TEST_F(ZfsFixture, MountpointOfClassifiesItsFailures) {
  const auto argv = zfs_argv(args_get_property("zroot/v", "mountpoint"));
  runner->expect(argv, exited(0, "/var/db/vorn\n"));
  // zfs succeeds and prints a value, yet the value is no path. That has to surface as
  // no_mountpoint and not as a failed command.
  runner->expect(argv, exited(0, "none\n"));
  runner->expect(argv, exited(0, "/a\n/b\n"));
  runner->expect_spawn_error(argv, std::make_error_code(std::errc::no_such_file_or_directory));
  EXPECT_EQ(run(zfs.mountpoint_of("zroot/v")), "/var/db/vorn");
  try {
    run(zfs.mountpoint_of("zroot/v"));
    ADD_FAILURE();
  } catch (const ZfsError& e) {
    EXPECT_EQ(e.kind(), ZfsError::Kind::no_mountpoint);
    EXPECT_EQ(e.message(),
              "dataset 'zroot/v' has no usable mountpoint (mountpoint=none, from `/sbin/zfs get "
              "-H -p -o value mountpoint zroot/v`); set one with: zfs set mountpoint=<path> "
              "zroot/v");
    // The dataset exists and only lacks a path, so callers must not treat this error as a missing
    // dataset.
    EXPECT_FALSE(e.is_missing_dataset());
  }
  try {
    run(zfs.mountpoint_of("zroot/v"));
    ADD_FAILURE();
  } catch (const ZfsError& e) {
    EXPECT_EQ(e.kind(), ZfsError::Kind::unexpected_output);
    // Raw output is quoted with its newlines escaped and the last one trimmed, so the message
    // stays on one line. An empty stream is shown as (empty).
    EXPECT_EQ(e.message(),
              "unexpected output from `/sbin/zfs get -H -p -o value mountpoint zroot/v` (exit "
              "code 0): expected exactly one line of output, got more; raw stdout: "
              "\"/a\\n/b\"; raw stderr: (empty)");
  }
  try {
    run(zfs.mountpoint_of("zroot/v"));
    ADD_FAILURE();
  } catch (const ZfsError& e) {
    EXPECT_EQ(e.kind(), ZfsError::Kind::spawn);
    // rfind with position 0 tests for a prefix. Only the prefix is fixed, because the rest is the
    // system's own error text.
    EXPECT_EQ(e.message().rfind("failed to spawn `/sbin/zfs get -H -p -o value mountpoint "
                                "zroot/v`: ",
                                0),
              0U)
        << e.message();
    EXPECT_TRUE(e.cause() != nullptr);
  }
}

TEST(ZfsArgs, BuildTheOperationsArgumentLists) {
  using V = std::vector<std::string>;
  // Options come before both names, and the source snapshot comes before the new dataset. Swapping
  // the two names would ask zfs to clone from the target.
  EXPECT_EQ(args_clone("zroot/l/a@final", "zroot/l/b", {}),
            (V{"clone", "zroot/l/a@final", "zroot/l/b"}));
  EXPECT_EQ(args_clone("zroot/l/a@final", "zroot/l/b", {{"atime", "off"}}),
            (V{"clone", "-o", "atime=off", "zroot/l/a@final", "zroot/l/b"}));
  EXPECT_EQ(args_snapshot("zroot/l/a", "final"), (V{"snapshot", "zroot/l/a@final"}));
  // The flag alone decides on -r, which makes zfs destroy everything below the dataset as well.
  EXPECT_EQ(args_destroy("zroot/l/a", true), (V{"destroy", "-r", "zroot/l/a"}));
  EXPECT_EQ(args_destroy("zroot/l/a", false), (V{"destroy", "zroot/l/a"}));
  // Depth 1 covers the dataset and its direct children, so the output also holds a row for the
  // dataset itself.
  EXPECT_EQ(args_list_children("zroot/v"),
            (V{"list", "-H", "-p", "-r", "-d", "1", "-o", "name,mountpoint", "zroot/v"}));
  // There is no -d here, so this listing covers the whole subtree.
  EXPECT_EQ(args_list_with_origin("zroot/v"),
            (V{"list", "-H", "-p", "-r", "-o", "name,origin,mountpoint", "zroot/v"}));
  // Snapshots are listed only because -t names them. The depth of 2 reaches one level further than
  // the children listing.
  EXPECT_EQ(args_list_space("zroot/v"),
            (V{"list", "-H", "-p", "-r", "-d", "2", "-t", "filesystem,snapshot", "-o",
               "name,origin,used", "zroot/v"}));
}

TEST(ZfsParse, TablesKeepTabsInTheLastColumnAndSkipEmptyLines) {
  // The input mixes an empty line, a carriage return and a tab inside a path. Rows are split at
  // the first tab only, so "/mnt/a\tb" stays whole, and "none" becomes no mountpoint.
  auto children = parse_name_mountpoint_table(
      "zroot/v\t/mnt/v\n\nzroot/v/a\t/mnt/a\tb\r\n"
      "zroot/v/n\tnone\n");
  ASSERT_TRUE(children.has_value()) << children.error();
  EXPECT_EQ(*children,
            (std::vector<DatasetInfo>{
                {"zroot/v", "/mnt/v"}, {"zroot/v/a", "/mnt/a\tb"}, {"zroot/v/n", std::nullopt}}));
  EXPECT_EQ(parse_name_mountpoint_table("zroot/v\n").error(),
            "expected tab-separated `name<TAB>mountpoint`, got line \"zroot/v\"");

  // An origin of "-" means the dataset is no clone and becomes no value, while an empty origin
  // stays an empty string. Row c splits into "c", "" and "/c\td", because the third column takes
  // the rest of the line.
  auto origins = parse_name_origin_mountpoint_table("a\t-\t/a\nb\ta@final\tlegacy\nc\t\t/c\td\n");
  ASSERT_TRUE(origins.has_value()) << origins.error();
  EXPECT_EQ(*origins,
            (std::vector<DatasetOriginInfo>{
                {"a", std::nullopt, "/a"}, {"b", "a@final", std::nullopt}, {"c", "", "/c\td"}}));
  EXPECT_EQ(parse_name_origin_mountpoint_table("a\t-\n").error(),
            "expected tab-separated `name<TAB>origin<TAB>mountpoint`, got line \"a\\t-\"");
}

TEST(ZfsParse, UsedMustBeExactBytes) {
  struct Case {
    std::string used;
    std::optional<std::uint64_t> value;
  };
  // One leading plus is accepted, but signs beyond that, spaces and unit suffixes are refused. The
  // largest 64-bit value passes, and the number one above it must be an error instead of wrapping
  // to 0.
  const Case cases[] = {
      {"0", 0},
      {"+5", 5},
      {"18446744073709551615", UINT64_MAX},
      {"18446744073709551616", std::nullopt},
      {"1.5K", std::nullopt},
      {"-1", std::nullopt},
      {"+", std::nullopt},
      {"++5", std::nullopt},
      {" 5", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    const std::string line = "zroot/l/a\t-\t" + c.used;
    // A valid row goes first, so a parser that checked only the first line would fail here, and
    // the error has to quote the second line.
    auto got = parse_name_origin_used_table("zroot/l\t-\t1\n" + line + "\n");
    if (c.value) {
      ASSERT_TRUE(got.has_value()) << c.used << ": " << got.error();
      ASSERT_EQ(got->size(), 2U);
      EXPECT_EQ((*got)[1].used, *c.value);
    } else {
      ASSERT_FALSE(got.has_value()) << c.used;
      EXPECT_EQ(got.error(), "expected `used` in bytes (zfs list -p), got " + vorn::quoted(c.used) +
                                 " on line " + vorn::quoted(line));
    }
  }
  // The loop builds its expected text with vorn::quoted. This check spells the text out, so it
  // also pins how tabs are escaped.
  EXPECT_EQ(parse_name_origin_used_table("zroot/l/a\t-\t1.5K\n").error(),
            "expected `used` in bytes (zfs list -p), got \"1.5K\" on line "
            "\"zroot/l/a\\t-\\t1.5K\"");
}

TEST_F(ZfsFixture, ListingsDropOnlyTheChildrenListingsOwnRow) {
  // zfs lists the dataset it was asked about along with its children. list_children drops that row
  // and comes back empty, while the other two listings keep it.
  runner->expect(zfs_argv(args_list_children("zroot/v")), exited(0, "zroot/v\t/mnt/v\n"));
  runner->expect(zfs_argv(args_list_space("zroot/v")), exited(0, "zroot/v\t-\t4096\n"));
  runner->expect(zfs_argv(args_list_with_origin("zroot/v")),
                 exited(0, "zroot/v\t-\t/mnt/v\nzroot/v/c\tzroot/l/a@final\t/mnt/v/c\n"));
  // This second result for the same arguments is used by the last call, after the good one with
  // 4096.
  runner->expect(zfs_argv(args_list_space("zroot/v")), exited(0, "zroot/v\t-\t1.5K\n"));
  EXPECT_TRUE(run(zfs.list_children("zroot/v")).empty());
  EXPECT_EQ(run(zfs.list_space("zroot/v")),
            (std::vector<DatasetSpace>{{"zroot/v", std::nullopt, 4096}}));
  EXPECT_EQ(run(zfs.list_with_origin("zroot/v")).size(), 2U);
  try {
    run(zfs.list_space("zroot/v"));
    ADD_FAILURE() << "a unit suffix was accepted";
  } catch (const ZfsError& e) {
    EXPECT_EQ(e.kind(), ZfsError::Kind::unexpected_output);
    EXPECT_NE(e.message().find("expected `used` in bytes (zfs list -p), got \"1.5K\""),
              std::string::npos)
        << e.message();
  }
}

TEST_F(ZfsFixture, StateChangesRunOneCommandAndReportFailures) {
  runner->expect(zfs_argv({"clone", "zroot/l/a@final", "zroot/c/t"}), exited(0));
  runner->expect(zfs_argv({"snapshot", "zroot/l/a@final"}), exited(0));
  // snapshot_exists asks with the same list command as dataset_exists, on the joined name
  // dataset@snapshot.
  runner->expect(zfs_argv({"list", "-H", "-o", "name", "zroot/l/a@final"}),
                 exited(1, "", "cannot open 'zroot/l/a@final': dataset does not exist\n"));
  // The stderr text is only white space, which the message must report as (empty).
  runner->expect(zfs_argv({"destroy", "-r", "zroot/c/t"}), exited(1, "", "  \n"));
  run(zfs.clone_snapshot("zroot/l/a@final", "zroot/c/t"));
  run(zfs.snapshot("zroot/l/a", "final"));
  EXPECT_FALSE(run(zfs.snapshot_exists("zroot/l/a", "final")));
  try {
    run(zfs.destroy("zroot/c/t", true));
    ADD_FAILURE();
  } catch (const ZfsError& e) {
    EXPECT_EQ(e.message(),
              "`/sbin/zfs destroy -r zroot/c/t` failed with exit code 1; stderr: (empty)");
  }
}

// The counts live in a function-local static because the recorder is a plain function pointer and
// cannot carry state of its own.
std::map<std::string, int>& zfs_counted_failures() {
  static std::map<std::string, int> counts;
  return counts;
}

void zfs_count_failure(std::string_view tool) noexcept {
  ++zfs_counted_failures()[std::string(tool)];
}

TEST(ZfsFailureCounting, EveryUnstartableOrUnsuccessfulRunCountsOnce) {
  // The map lasts as long as the process, so counts left by an earlier run of this test would
  // spoil the totals below.
  zfs_counted_failures().clear();
  install_command_failure_recorder(&zfs_count_failure);
  boost::asio::io_context io;
  {
    // The real SystemRunner is used with a path that does not exist, so the start itself fails
    // without needing zfs on the machine.
    Zfs missing("/nonexistent/sbin/zfs",
                std::make_shared<FailureCountingRunner>(std::make_shared<SystemRunner>()));
    try {
      run_until_done(io, missing.dataset_exists("zroot"));
      ADD_FAILURE();
    } catch (const ZfsError& e) {
      EXPECT_EQ(e.kind(), ZfsError::Kind::spawn);
      EXPECT_EQ(
          e.message().rfind("failed to spawn `/nonexistent/sbin/zfs list -H -o name zroot`: ", 0),
          0U)
          << e.message();
    }
    // The count is kept under the tool's bare name "zfs", not under its path.
    EXPECT_EQ(zfs_counted_failures()["zfs"], 1);

    auto scripted = std::make_shared<ScriptedRunner>();
    scripted->expect(zfs_argv(args_dataset_exists("zroot/x")),
                     exited(1, "", "cannot open 'zroot/x': dataset does not exist\n"));
    scripted->expect(zfs_argv(args_dataset_exists("zroot/x")), exited(0, "zroot/x\n"));
    Zfs counted("/sbin/zfs", std::make_shared<FailureCountingRunner>(scripted));
    // dataset_exists turns exit code 1 into a plain false, but the run still failed and is
    // counted. The successful run after it adds nothing, so the total is 2.
    EXPECT_FALSE(run_until_done(io, counted.dataset_exists("zroot/x")));
    EXPECT_TRUE(run_until_done(io, counted.dataset_exists("zroot/x")));
    EXPECT_EQ(zfs_counted_failures()["zfs"], 2);
  }
  // The recorder is global, so it is removed again before other tests in this process run
  // commands.
  install_command_failure_recorder(nullptr);
}

struct PreflightFixture : ZfsFixture {
  // Queues the answer to one existence probe: the name with exit code 0, or exit code 1 with the
  // text that dataset_exists reads as missing.
  void expect_exists(const std::string& dataset, bool present) {
    runner->expect(zfs_argv(args_dataset_exists(dataset)),
                   present
                       ? exited(0, dataset + "\n")
                       : exited(1, "", "cannot open '" + dataset + "': dataset does not exist\n"));
  }
};

TEST_F(PreflightFixture, MissingRootNamesTheCommandToRunAndStopsAtTheProbe) {
  // Only the root probe is scripted, since preflight has to give up before it asks for the
  // mountpoint or looks at children.
  expect_exists("zroot/vorn", false);
  try {
    run(preflight(zfs, "zroot/vorn", "/var/db/vorn"));
    ADD_FAILURE();
  } catch (const PreflightError& e) {
    EXPECT_EQ(e.kind(), PreflightError::Kind::root_dataset_missing);
    EXPECT_EQ(e.message(),
              "ZFS root dataset 'zroot/vorn' does not exist; create it with: zfs create -o "
              "mountpoint=/var/db/vorn zroot/vorn");
  }
}

TEST_F(PreflightFixture, CreatesOnlyTheMissingChildrenInOrder) {
  expect_exists("zroot/vorn", true);
  runner->expect(zfs_argv(args_get_property("zroot/vorn", "mountpoint")),
                 exited(0, "/var/db/vorn\n"));
  // Only raft is missing. Its create command is queued after all five probes although it runs
  // right after the first of them, which works because results are matched by their arguments.
  for (std::string child : {"raft", "images", "layers", "containers", "volumes"}) {
    expect_exists("zroot/vorn/" + child, child != "raft");
  }
  runner->expect(zfs_argv({"create", "zroot/vorn/raft"}), exited(0));
  EXPECT_EQ(run(preflight(zfs, "zroot/vorn", "/var/db/vorn")), "/var/db/vorn");
  const auto calls = runner->calls();
  // The eight calls are the root probe, the mountpoint query, five child probes and one create.
  // The raft probe is at index 2, so its create must be at index 3, before the next child is
  // probed.
  ASSERT_EQ(calls.size(), 8U);
  EXPECT_EQ(calls[3].argv, zfs_argv({"create", "zroot/vorn/raft"}));
}

TEST_F(PreflightFixture, AZfsFailureKeepsTheZfsText) {
  expect_exists("zroot/vorn", true);
  // The mountpoint query succeeds with a value that is no path, so the error starts in Zfs.
  // Preflight gives it its own kind but must keep the text that names the value.
  runner->expect(zfs_argv(args_get_property("zroot/vorn", "mountpoint")), exited(0, "legacy\n"));
  try {
    run(preflight(zfs, "zroot/vorn", "/var/db/vorn"));
    ADD_FAILURE();
  } catch (const PreflightError& e) {
    EXPECT_EQ(e.kind(), PreflightError::Kind::zfs);
    EXPECT_NE(e.message().find("has no usable mountpoint (mountpoint=legacy"), std::string::npos);
  }
}

}  // namespace
}  // namespace vorn::storage
