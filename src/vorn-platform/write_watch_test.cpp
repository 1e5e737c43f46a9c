/*
 * Exercises WriteWatch on real files in a temporary directory, using the host's own notification
 * mechanism. The tests append to files, poll the watch's descriptor for readiness, and compare the
 * keys take returns with those add gave. They cover repeated writes, shared and removed watches,
 * and a missing file.
 */
#include "vorn-platform/write_watch.hpp"

#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "vorn-base/testing/temp_dir.hpp"

namespace vorn::platform {
namespace {

namespace fs = std::filesystem;

void append_to(const fs::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary | std::ios::app) << text;
}

// Whether the watch's descriptor becomes readable within `ms` milliseconds.
bool readable_within(const WriteWatch& watch, int ms) {
  pollfd p{watch.fd(), POLLIN, 0};
  // A timeout gives 0 and a failure -1, so both count as not readable.
  return ::poll(&p, 1, ms) > 0;
}

struct WriteWatchFixture : ::testing::Test {
  vorn::testing::TempDir tmp{"vorn-write-watch"};
  // Taken from tmp, which therefore has to be declared first.
  fs::path base = tmp.path();
  fs::path file(const std::string& name) {
    const fs::path path = base / name;
    // Appending nothing creates the file, which add needs to exist.
    append_to(path, "");
    return path;
  }
};

TEST_F(WriteWatchFixture, OnlyTheFilesWrittenSinceTheLastTakeAreReportedEachOnce) {
  WriteWatch watch;
  const fs::path a = file("a.log");
  const fs::path b = file("b.log");
  const auto key_a = watch.add(a);
  const auto key_b = watch.add(b);
  EXPECT_NE(key_a, key_b);
  // Nothing written: the descriptor stays quiet and a take finds nothing.
  EXPECT_FALSE(readable_within(watch, 0));
  EXPECT_TRUE(watch.take().keys.empty());
  // Three separate writes must still come back as a single key.
  for (int i = 0; i < 3; ++i) append_to(b, "line\n");
  // The 5000 ms is only an upper limit; poll returns as soon as an event is there.
  ASSERT_TRUE(readable_within(watch, 5000));
  const WriteWatch::Written written = watch.take();
  EXPECT_EQ(written.keys, std::vector<WriteWatch::Key>{key_b});
  EXPECT_FALSE(written.all);
  // The take above must have emptied the queue, or a reader polling this descriptor would keep
  // waking.
  EXPECT_FALSE(readable_within(watch, 0));
  append_to(a, "x");
  ASSERT_TRUE(readable_within(watch, 5000));
  EXPECT_EQ(watch.take().keys, std::vector<WriteWatch::Key>{key_a});
}

TEST_F(WriteWatchFixture, ARemovedFileIsNoLongerReportedButAnotherAddOfItStays) {
  WriteWatch watch;
  const fs::path a = file("a.log");
  const fs::path b = file("b.log");
  const auto first = watch.add(a);
  const auto second = watch.add(a);
  const auto other = watch.add(b);
  watch.remove(first);
  watch.remove(other);
  watch.remove(other);  // twice: ignored
  append_to(a, "still watched\n");
  append_to(b, "no longer\n");
  ASSERT_TRUE(readable_within(watch, 5000));
  // Holds on both hosts: with inotify first and second are the same key and one add is left, with
  // kqueue they differ and only second is still watched.
  EXPECT_EQ(watch.take().keys, std::vector<WriteWatch::Key>{second});
  watch.remove(second);
  append_to(a, "gone\n");
  EXPECT_TRUE(watch.take().keys.empty());
}

TEST_F(WriteWatchFixture, AFileThatIsNotThereCannotBeWatched) {
  WriteWatch watch;
  try {
    watch.add(base / "missing.log");
    ADD_FAILURE() << "watched a missing file";
  } catch (const WriteWatchError& e) {
    EXPECT_EQ(e.error_number(), ENOENT);
    // The compared text stops before the name of the failing call, which is open(2) on FreeBSD and
    // inotify_add_watch(2) on Linux.
    EXPECT_NE(std::string(e.what()).find("cannot watch " + (base / "missing.log").string() +
                                         " for writes: "),
              std::string::npos)
        << e.what();
  }
}

}  // namespace
}  // namespace vorn::platform
