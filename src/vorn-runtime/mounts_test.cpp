/*
 * Checks the path from mount listing text to unmount commands without running a real tool. The
 * first tests call the free functions on literal text and hand-made tables: parsing, then ordering
 * and choosing by task. The fixture tests drive Mounts over a scripted runner, which answers each
 * command with a prepared exit status and output, and run each coroutine to its end on a local
 * io_context. They compare the returned mount points, the error texts and the captured log
 * records.
 */
#include "vorn-runtime/mounts.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "vorn-base/log/log_capture.hpp"
#include "vorn-base/testing/async_run.hpp"
#include "vorn-base/testing/error_text.hpp"
#include "vorn-base/testing/scripted_runner.hpp"
#include "vorn-runtime/testing/hooked_runner.hpp"

namespace vorn::runtime {
namespace {

using testing::exited;
using vorn::testing::error_of;
using vorn::testing::run_until_done;

// Each row holds either the entry expected or, with no entry, the exact reason text.
TEST(MountParse, LinesAreReadFromTheRight) {
  struct Case {
    std::string line;
    std::optional<MountEntry> entry;
    std::string reason;
  };
  // Blanks inside the special and the mount point survive in the second row. 4294967296 is refused
  // as a pass number, being one more than 32 bits hold, while the row with "+0" and 4294967295
  // expects a complaint about the mount point and not about either number. The last two rows both
  // have the relative mount point "dev", but tabs and single blanks lead to different reasons.
  const Case cases[] = {
      {"zroot/vorn/containers/a-very-long-dataset-name /var/db/vorn/containers/t1 zfs rw 0 0",
       MountEntry{"zroot/vorn/containers/a-very-long-dataset-name", "/var/db/vorn/containers/t1",
                  "zfs", "rw"},
       ""},
      {"/data/my dir\t\t/c/t1/mnt with blank\tnullfs\trw\t0\t0",
       MountEntry{"/data/my dir", "/c/t1/mnt with blank", "nullfs", "rw"}, ""},
      {"devfs\t\t\t/c/t1/dev\tdevfs\trw,multilabel\t0\t0\r",
       MountEntry{"devfs", "/c/t1/dev", "devfs", "rw,multilabel"}, ""},
      {"devfs /dev devfs", std::nullopt, "line has too few fields"},
      {"devfs /dev devfs rw 0 x", std::nullopt, "passno field \"x\" is not a number"},
      {"devfs /dev devfs rw -1 0", std::nullopt, "dump freq field \"-1\" is not a number"},
      {"devfs /dev devfs rw 0 +", std::nullopt, "passno field \"+\" is not a number"},
      {"devfs /dev devfs rw 0 4294967296", std::nullopt,
       "passno field \"4294967296\" is not a number"},
      {"devfs\tdev\tdevfs\trw\t+0\t4294967295", std::nullopt,
       "mountpoint \"dev\" is not an absolute path"},
      {"devfs dev devfs rw 0 0", std::nullopt, "cannot locate the special/mountpoint boundary"},
  };
  for (const auto& c : cases) {
    std::string_view line = c.line;
    // The carriage return is removed here, so these rows do not show what the line parser does
    // with one; the CRLF listing in the next test goes through parse_mount_p instead.
    if (line.ends_with('\r')) line.remove_suffix(1);
    const auto got = parse_mount_p_line(line);
    if (c.entry) {
      // The streamed got.error() is evaluated only when the assertion fails, which is just when an
      // error exists. ASSERT also leaves the test before *got could be read from an empty result.
      ASSERT_TRUE(got.has_value()) << c.line << ": " << got.error();
      EXPECT_EQ(*got, *c.entry);
    } else {
      ASSERT_FALSE(got.has_value()) << c.line;
      EXPECT_EQ(got.error(), c.reason);
    }
  }
}

TEST(MountParse, ListingSkipsBlankLinesAndHandlesCrlf) {
  // Empty, blank-only and bare CRLF lines are all skipped, and the last entry needs no line end.
  const auto entries =
      parse_mount_p("\n  \t\nzroot/a /a zfs rw 0 0\r\n\r\ndevfs\t/a/dev\tdevfs\trw\t0\t0");
  ASSERT_TRUE(entries.has_value());
  EXPECT_EQ(*entries, (std::vector<MountEntry>{{"zroot/a", "/a", "zfs", "rw"},
                                               {"devfs", "/a/dev", "devfs", "rw"}}));
  // One bad line makes the whole parse fail although the line before it is good, and the line is
  // reported with its outer blanks kept.
  const auto bad = parse_mount_p("zroot/a /a zfs rw 0 0\n  bad line \n");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().reason, "line has too few fields");
  EXPECT_EQ(bad.error().line, "  bad line ");
  // Trailing blanks do not count as a second token.
  EXPECT_EQ(rsplit_token("single  "), std::nullopt);
}

MountEntry at(std::string mountpoint, std::string fstype = "nullfs") {
  return MountEntry{"src", std::move(mountpoint), std::move(fstype), "rw"};
}

// Keeps the order of the entries, so comparisons on the result check sorting as well as selection.
std::vector<std::string> points(const std::vector<MountEntry>& entries) {
  std::vector<std::string> out;
  for (const auto& e : entries) out.push_back(e.mountpoint);
  return out;
}

TEST(MountSelect, UnderDeepestFirstTaskAndOrphans) {
  // The root itself is left out, also when written "/a/b/", and "/a/bc" is left out because it
  // shares only text with the root, not a whole component.
  EXPECT_EQ(points(entries_under(
                {at("/a/b"), at("/a/b/c"), at("/a/bc"), at("/a/b/c/d"), at("/a/b/")}, "/a/b")),
            (std::vector<std::string>{"/a/b/c", "/a/b/c/d"}));

  // "/r/x/y" leads with three components; "/r/xx" comes next as the longest text among those with
  // two; "/r/x" and "/r/y" tie on both and fall back to component order.
  std::vector<std::string> paths{"/r/x", "/r/y", "/r/x/y", "/r/xx"};
  deepest_first(paths);
  EXPECT_EQ(paths, (std::vector<std::string>{"/r/x/y", "/r/xx", "/r/x", "/r/y"}));

  EXPECT_EQ(task_of_mount(at("/c/t1/dev"), "/c"), "t1");
  EXPECT_EQ(task_of_mount(at("/c/t1/dev/fd"), "/c"), "t1");
  // In turn: the task's own root file system, the containers root, a path elsewhere, and a path
  // that merely begins with the same letters as "/c".
  for (const char* none : {"/c/t1", "/c", "/elsewhere/t1/dev", "/cc/t1/dev"}) {
    EXPECT_EQ(task_of_mount(at(none), "/c"), std::nullopt) << none;
  }
  // The byte 0xff cannot occur in UTF-8, and a directory name holding it yields no task.
  EXPECT_EQ(task_of_mount(at("/c/\xff/dev"), "/c"), std::nullopt);

  // Both t1 mounts stay because t1 is live, and "/c/t3" stays as a root file system. Of the rest,
  // "/c/t2/dev/fd" is deepest, and the other two tie on depth and length, so t2 precedes t3.
  const std::vector<MountEntry> table{at("/c/t1/dev", "devfs"),      at("/c/t2/dev", "devfs"),
                                      at("/c/t2/dev/fd", "fdescfs"), at("/c/t3"),
                                      at("/c/t3/tmp", "tmpfs"),      at("/c/t1/dev/fd", "fdescfs")};
  EXPECT_EQ(points(orphan_mounts(table, "/c", {"t1"})),
            (std::vector<std::string>{"/c/t2/dev/fd", "/c/t2/dev", "/c/t3/tmp"}));
}

struct MountsFixture : ::testing::Test {
  boost::asio::io_context io;
  std::shared_ptr<ScriptedRunner> runner = std::make_shared<ScriptedRunner>();
  // Uses runner in its initializer, so it must stay declared after it: members are initialized in
  // declaration order.
  Mounts mounts{"/sbin/mount", "/sbin/umount", runner};
  logging::ScopedCapture capture;

  // Applies to every fixture test: an unscripted command or a scripted one that never ran fails
  // the test. This is how the tests below prove that a mount was left alone, simply by scripting
  // no umount for it.
  void TearDown() override {
    EXPECT_TRUE(runner->unexpected_calls().empty());
    EXPECT_TRUE(runner->unmet_expectations().empty());
  }
};

// The listing also holds "/c/t1" itself, which must not be unmounted since only mounts strictly
// below the root count.
TEST_F(MountsFixture, ForcesWhenThePlainUnmountFails) {
  runner->expect(
      {"/sbin/mount", "-p"},
      exited(0, "zroot/c/t1\t/c/t1\tzfs\trw\t0\t0\ntmpfs\t/c/t1/tmp\ttmpfs\trw\t0\t0\n"));
  runner->expect({"/sbin/umount", "/c/t1/tmp"}, exited(1, "", "Device busy\n"));
  runner->expect({"/sbin/umount", "-f", "/c/t1/tmp"}, exited(0));
  EXPECT_EQ(run_until_done(io, mounts.unmount_all_under("/c/t1")),
            std::vector<std::string>{"/c/t1/tmp"});
  // The count must be exactly one, and the logged stderr has lost its line feed.
  EXPECT_EQ(capture.count({.level = logging::Level::warn,
                           .message = "plain umount failed; forcing",
                           .fields = {{"node", "/c/t1/tmp"},
                                      {"command", "/sbin/umount /c/t1/tmp"},
                                      {"stderr", "Device busy"}}}),
            1U);
  EXPECT_TRUE(capture.contains({.level = logging::Level::info,
                                .message = "force-unmounted leaked container mount",
                                .fields = {{"node", "/c/t1/tmp"}, {"fstype", "tmpfs"}}}));
}

// "/c/t1/b/c" is deeper than "/c/t1/a" and so goes first although listed second. Its failure ends
// the walk, which is why no umount of "/c/t1/a" is scripted.
TEST_F(MountsFixture, BothUnmountsFailing) {
  runner->expect({"/sbin/mount", "-p"},
                 exited(0, "tmpfs\t/c/t1/a\ttmpfs\trw\t0\t0\ntmpfs\t/c/t1/b/c\ttmpfs\trw\t0\t0\n"));
  runner->expect({"/sbin/umount", "/c/t1/b/c"}, exited(1, "", "busy \n"));
  runner->expect({"/sbin/umount", "-f", "/c/t1/b/c"}, exited(1, "", "still busy\n"));
  const auto text = error_of([&] { run_until_done(io, mounts.unmount_all_under("/c/t1")); });
  // The plain unmount's stderr appears quoted and escaped with its trailing blank and line feed,
  // while the forced one's is trimmed.
  EXPECT_EQ(text,
            "cannot unmount /c/t1/b/c (leaked container mount): plain unmount said \"busy \\n\", "
            "forced `/sbin/umount -f /c/t1/b/c` failed with exit code 1; stderr: still busy");
}

// Covers a non-zero exit, output that does not parse and a tool that cannot be started, each with
// its own text.
TEST_F(MountsFixture, ListingFailures) {
  runner->expect({"/sbin/mount", "-p"}, exited(1, "", "mount: oops\n"));
  EXPECT_EQ(error_of([&] { run_until_done(io, mounts.list()); }),
            "`/sbin/mount -p` failed with exit code 1; stderr: mount: oops");
  runner->expect({"/sbin/mount", "-p"}, exited(0, "a b c\n"));
  EXPECT_EQ(error_of([&] { run_until_done(io, mounts.list()); }),
            "unexpected output from `/sbin/mount -p`: line has too few fields; offending line: "
            "\"a b c\"");
  runner->expect_spawn_error({"/sbin/mount", "-p"},
                             std::make_error_code(std::errc::no_such_file_or_directory));
  EXPECT_EQ(error_of([&] { run_until_done(io, mounts.list()); }),
            "failed to spawn `/sbin/mount -p`: No such file or directory");
  // A successful run with no output is an empty table, not an error.
  runner->expect({"/sbin/mount", "-p"}, exited(0, ""));
  EXPECT_TRUE(run_until_done(io, mounts.list()).empty());
}

// Unlike unmount_all_under, the sweep logs the double failure on t2 and still reaches t3. The
// answer names only what was really unmounted, and t1 is live, so no command for it is expected.
TEST_F(MountsFixture, OrphanSweepGoesOnAfterAFailure) {
  runner->expect({"/sbin/mount", "-p"}, exited(0,
                                               "devfs\t/c/t2/dev\tdevfs\trw\t0\t0\n"
                                               "devfs\t/c/t3/dev\tdevfs\trw\t0\t0\n"
                                               "devfs\t/c/t1/dev\tdevfs\trw\t0\t0\n"));
  runner->expect({"/sbin/umount", "/c/t2/dev"}, exited(1, "", "busy"));
  runner->expect({"/sbin/umount", "-f", "/c/t2/dev"}, exited(1, "", "busy"));
  runner->expect({"/sbin/umount", "/c/t3/dev"}, exited(0));
  EXPECT_EQ(run_until_done(io, mounts.unmount_orphans_under("/c", {"t1"})),
            std::vector<std::string>{"/c/t3/dev"});
  EXPECT_TRUE(capture.contains(
      {.level = logging::Level::warn,
       .message = "cannot unmount this leftover container mount; the next sweep will try again",
       .fields = {{"task_id", "t2"}, {"node", "/c/t2/dev"}, {"fstype", "devfs"}}}));
  EXPECT_TRUE(
      capture.contains({.level = logging::Level::info,
                        .message = "unmounted a leftover container mount no live task claims",
                        .fields = {{"task_id", "t3"}}}));
}

// The task t9 has no mounts and causes neither a command nor an error. "/c/t2" is the task's own
// root file system and t3 is not named, so both stay. The fdescfs goes before the devfs it is
// mounted on.
TEST_F(MountsFixture, TaskSweepTouchesOnlyTheNamedTasksDeepestFirst) {
  runner->expect({"/sbin/mount", "-p"}, exited(0,
                                               "devfs\t/c/t2/dev\tdevfs\trw\t0\t0\n"
                                               "fdescfs\t/c/t2/dev/fd\tfdescfs\trw\t0\t0\n"
                                               "zroot/c/t2\t/c/t2\tzfs\trw\t0\t0\n"
                                               "devfs\t/c/t3/dev\tdevfs\trw\t0\t0\n"));
  runner->expect({"/sbin/umount", "/c/t2/dev/fd"}, exited(0));
  runner->expect({"/sbin/umount", "/c/t2/dev"}, exited(0));
  EXPECT_EQ(run_until_done(io, mounts.unmount_tasks_under("/c", {"t2", "t9"})),
            (std::vector<std::string>{"/c/t2/dev/fd", "/c/t2/dev"}));
}

}  // namespace
}  // namespace vorn::runtime
