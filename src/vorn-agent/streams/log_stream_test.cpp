// Container log streams over real files: one frame a line, the two files merged by the time index,
// tails over both, `since` and `until`, following on a manual clock until the task has ended,
// truncation and late files.
#include "vorn-agent/streams/log_stream.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>

#include "vorn-api/timefmt.hpp"
#include "vorn-base/async/runtime.hpp"
#include "vorn-base/log/log_capture.hpp"
#include "vorn-base/testing/async_run.hpp"
#include "vorn-runtime/testing/temp_dir.hpp"

namespace vorn::agent::logs {
namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;
using namespace std::chrono_literals;

struct Seen {
  std::string data;
  std::uint8_t stream = 1;
  bool operator==(const Seen&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Seen& s) {
  return out << int(s.stream) << ":" << ::testing::PrintToString(s.data);
}

void write_file(const fs::path& path, const std::string& text,
                std::ios::openmode mode = std::ios::trunc) {
  std::ofstream(path, std::ios::binary | mode) << text;
}

std::string numbered_lines(int count) {
  std::string out;
  for (int i = 1; i <= count; ++i) out += "line " + std::to_string(i) + "\n";
  return out;
}

struct Logs : ::testing::Test {
  runtime::testing::TempDir dir;
  fs::path log_dir = dir.path() / "logs";
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  vorn::Runtime rt{vorn::Runtime::Options{.worker_threads = 1, .blocking_threads = 1}};
  std::atomic<bool> finished{false};

  void SetUp() override { fs::create_directories(log_dir); }

  node::LogOptions options(bool follow = false, std::optional<std::uint64_t> tail = std::nullopt,
                           bool timestamps = false) {
    node::LogOptions o;
    o.follow = follow;
    o.std_out = true;
    o.std_err = true;
    o.timestamps = timestamps;
    o.tail = tail;
    return o;
  }

  AsyncStream<node::LogFrame> open(node::LogOptions o) {
    auto probe = std::make_shared<const std::function<bool()>>([this] { return finished.load(); });
    return LogStreamer(clock).stream(log_dir, std::move(o), std::move(probe));
  }

  // Every frame of a stream that ends without waiting.
  std::vector<Seen> all(node::LogOptions o) {
    auto stream = open(std::move(o));
    return vorn::testing::run_on(rt, drain(std::move(stream), nullptr, nullptr));
  }

  static asio::awaitable<std::vector<Seen>> drain(AsyncStream<node::LogFrame> stream,
                                                  std::mutex* mutex, std::vector<Seen>* live) {
    std::vector<Seen> out;
    while (auto frame = co_await stream.next()) {
      out.push_back({frame->data, frame->stream});
      if (live != nullptr) {
        std::lock_guard lock(*mutex);
        live->push_back(out.back());
      }
    }
    co_return out;
  }
};

TEST_F(Logs, TailsWithoutFollowing) {
  struct Case {
    std::string text;
    std::optional<std::uint64_t> tail;
    std::string want;
  };
  const std::vector<Case> cases{
      {numbered_lines(10), 3, "line 8\nline 9\nline 10\n"},
      {numbered_lines(10), 0, ""},
      {numbered_lines(10), 100, numbered_lines(10)},
      {numbered_lines(10), std::nullopt, numbered_lines(10)},
      {"a\nb\nc\n", 1, "c\n"},  // the final line feed ends the last line
      {"a\nb\nc", 1, "c"},
      {"a\nb\nc", 2, "b\nc"},
      {"\n\n\n", 2, "\n\n"},
  };
  for (const auto& c : cases) {
    write_file(log_dir / "stdout.log", c.text);
    const auto frames = all(options(false, c.tail));
    std::string got;
    for (const auto& f : frames) got += f.data;
    EXPECT_EQ(got, c.want) << ::testing::PrintToString(c.text) << " tail "
                           << (c.tail ? std::to_string(*c.tail) : "all");
    // One frame a line: each ends with its line feed, but for an unfinished last line.
    for (std::size_t i = 0; i < frames.size(); ++i) {
      EXPECT_EQ(frames[i].data.find('\n'), i + 1 < frames.size() || c.want.back() == '\n'
                                               ? frames[i].data.size() - 1
                                               : std::string::npos)
          << frames[i];
    }
  }
}

TEST_F(Logs, LinesOfOneTimeKeepStandardOutputFirstAndEachLineIsAFrame) {
  write_file(log_dir / "stdout.log", "x\ny\npart");
  write_file(log_dir / "stderr.log", "e\n");
  EXPECT_EQ(all(options()), (std::vector<Seen>{{"x\n", 1}, {"y\n", 1}, {"part", 1}, {"e\n", 2}}));
  // Without following, the unfinished rest goes out at once; each line carries its own time.
  const std::string now = api::timefmt::rfc3339_nano(
      std::chrono::time_point_cast<std::chrono::nanoseconds>(clock->wall_now()));
  EXPECT_EQ(all(options(false, std::nullopt, true)),
            (std::vector<Seen>{
                {now + " x\n", 1}, {now + " y\n", 1}, {now + " part", 1}, {now + " e\n", 2}}));
  // Lines read before any index mark reaches them are as old as the read: a later `since`
  // leaves nothing, an earlier one everything.
  auto since = options();
  since.since = node::Time(std::chrono::time_point_cast<std::chrono::nanoseconds>(
      clock->wall_now() + std::chrono::seconds(1)));
  EXPECT_EQ(all(since), std::vector<Seen>{});
  since.since = node::Time(std::chrono::seconds(1));
  EXPECT_EQ(all(since), (std::vector<Seen>{{"x\n", 1}, {"y\n", 1}, {"part", 1}, {"e\n", 2}}));
}

// What a container wrote to its two streams in turn comes back in that turn: the time index of
// each file orders its lines among the other's. A tail counts the lines of both, and `until`
// leaves out what was written after it.
TEST_F(Logs, BothStreamsMergeInTheOrderTheyWereWritten) {
  const auto wall = std::chrono::time_point_cast<std::chrono::nanoseconds>(clock->wall_now());
  const auto at = [&](int second) { return wall - std::chrono::seconds(100 - second); };
  const auto mark = [](std::uint64_t size, node::Time t) {
    return fmt::format("{} {}\n", size, t.time_since_epoch().count());
  };
  write_file(log_dir / "stdout.log", "o1\no2\no3\n");
  write_file(log_dir / "stdout.log.times", mark(3, at(1)) + mark(6, at(3)) + mark(9, at(5)));
  write_file(log_dir / "stderr.log", "e1\ne2\n");
  write_file(log_dir / "stderr.log.times", mark(3, at(2)) + mark(6, at(4)));
  struct Case {
    std::optional<std::uint64_t> tail;
    std::optional<node::Time> until;
    std::vector<Seen> want;
  };
  const std::vector<Case> cases{
      {std::nullopt,
       std::nullopt,
       {{"o1\n", 1}, {"e1\n", 2}, {"o2\n", 1}, {"e2\n", 2}, {"o3\n", 1}}},
      {2, std::nullopt, {{"e2\n", 2}, {"o3\n", 1}}},
      {3, std::nullopt, {{"o2\n", 1}, {"e2\n", 2}, {"o3\n", 1}}},
      {0, std::nullopt, {}},
      {std::nullopt, at(2), {{"o1\n", 1}, {"e1\n", 2}}},
      {3, at(4), {{"o2\n", 1}, {"e2\n", 2}}},  // the tail is taken first, as the engine does
      {std::nullopt, node::Time(std::chrono::seconds(1)), {}},
  };
  for (const auto& c : cases) {
    auto o = options(false, c.tail);
    o.until = c.until;
    EXPECT_EQ(all(o), c.want) << "tail " << (c.tail ? std::to_string(*c.tail) : "all")
                              << (c.until ? " with until" : "");
  }
}

// A file read in part (a read stops at kReadLimit) holds back the other file's later lines until
// the rest of it is read.
TEST_F(Logs, AFileReadInPartHoldsBackTheOtherFilesLaterLines) {
  const auto wall = std::chrono::time_point_cast<std::chrono::nanoseconds>(clock->wall_now());
  const std::string line(99, 'z');
  const std::uint64_t lines = 3 * kReadLimit / 100;  // three reads' worth
  {
    std::ofstream out(log_dir / "stdout.log", std::ios::binary);
    for (std::uint64_t i = 0; i < lines; ++i) out << line << '\n';
    out << "late\n";
  }
  const auto count = [](node::Time t) { return t.time_since_epoch().count(); };
  write_file(log_dir / "stdout.log.times",
             fmt::format("{} {}\n{} {}\n", lines * 100, count(wall - std::chrono::seconds(30)),
                         lines * 100 + 5, count(wall - std::chrono::seconds(10))));
  write_file(log_dir / "stderr.log", "between\n");
  write_file(log_dir / "stderr.log.times",
             fmt::format("8 {}\n", count(wall - std::chrono::seconds(20))));
  const auto frames = all(options());
  ASSERT_EQ(frames.size(), lines + 2);
  EXPECT_EQ(frames[lines - 1], (Seen{line + "\n", 1}));
  EXPECT_EQ(frames[lines], (Seen{"between\n", 2}));
  EXPECT_EQ(frames[lines + 1], (Seen{"late\n", 1}));
}

TEST_F(Logs, TheTimeIndexStampsEachLineAndSinceKeepsTheLaterOnes) {
  const auto wall = std::chrono::time_point_cast<std::chrono::nanoseconds>(clock->wall_now());
  const node::Time first = wall - std::chrono::seconds(20);
  const node::Time second = wall - std::chrono::seconds(10);
  write_file(log_dir / "stdout.log", "a\nb\nc\nd\n");
  // Bytes before 2 ("a\n") were written at `first`, those before 6 ("b\nc\n") at `second`; "d\n"
  // is not indexed yet. A damaged line and an unfinished last one are passed over.
  write_file(log_dir / "stdout.log.times",
             fmt::format("2 {}\nbad line\n6 {}\n8", first.time_since_epoch().count(),
                         second.time_since_epoch().count()));
  const auto stamp = [](node::Time t) { return api::timefmt::rfc3339_nano(t); };
  auto o = options(false, std::nullopt, true);
  o.std_err = false;
  EXPECT_EQ(all(o), (std::vector<Seen>{{stamp(first) + " a\n", 1},
                                       {stamp(second) + " b\n", 1},
                                       {stamp(second) + " c\n", 1},
                                       {stamp(wall) + " d\n", 1}}));
  o.since = second;
  EXPECT_EQ(all(o), (std::vector<Seen>{{stamp(second) + " b\n", 1},
                                       {stamp(second) + " c\n", 1},
                                       {stamp(wall) + " d\n", 1}}));
  o.timestamps = false;
  o.tail = 1;
  EXPECT_EQ(all(o), (std::vector<Seen>{{"d\n", 1}}));
}

TEST(LogTimeMarks, CompleteLinesOnlyAndTheRestKept) {
  std::string rest;
  auto marks = parse_time_marks("10 100\n20 2", rest);
  ASSERT_EQ(marks.size(), 1U);
  EXPECT_EQ(marks[0].offset, 10U);
  EXPECT_EQ(marks[0].time.time_since_epoch().count(), 100);
  EXPECT_EQ(rest, "20 2");
  marks = parse_time_marks("00\n-1 5\n30 x\n", rest);
  ASSERT_EQ(marks.size(), 1U);
  EXPECT_EQ(marks[0].offset, 20U);
  EXPECT_EQ(marks[0].time.time_since_epoch().count(), 200);
  EXPECT_EQ(rest, "");
}

TEST_F(Logs, MissingFilesAndDirectoriesBringNothingAndLogNothing) {
  const logging::ScopedCapture capture;
  log_dir = dir.path() / "never-made";
  EXPECT_EQ(all(options()), std::vector<Seen>{});
  EXPECT_EQ(capture.count({.target = std::string(kLogsTarget)}), 0U);
}

TEST_F(Logs, AskingForStandardOutputOnlyNeverOpensStandardError) {
  write_file(log_dir / "stdout.log", "out\n");
  // A link to itself in place of stderr.log: opening it fails, and is logged.
  fs::create_symlink("stderr.log", log_dir / "stderr.log");
  const logging::ScopedCapture capture;
  auto only_out = options();
  only_out.std_err = false;
  EXPECT_EQ(all(only_out), (std::vector<Seen>{{"out\n", 1}}));
  EXPECT_EQ(capture.count({.target = std::string(kLogsTarget)}), 0U);
  EXPECT_EQ(all(options()), (std::vector<Seen>{{"out\n", 1}}));
  // Once in each pass: the one that read stdout.log and the one that found nothing new.
  EXPECT_EQ(capture.count({.message = "cannot open log file"}), 2U);
}

TEST_F(Logs, ATailOfALongFileIsFoundFromItsEnd) {
  // 20 MiB of 100-byte lines: more than two reads' worth.
  const std::string line(99, 'z');
  {
    std::ofstream out(log_dir / "stdout.log", std::ios::binary);
    for (int i = 0; i < 20 * 1024 * 1024 / 100; ++i) out << line << '\n';
    out << "last 1\nlast 2\nlast 3\n";
  }
  const auto frames = all(options(false, 3));
  std::string got;
  for (const auto& f : frames) got += f.data;
  EXPECT_EQ(got, "last 1\nlast 2\nlast 3\n");
}

TEST(LogTailStart, FindsTheSameStartWhateverTheReadSize) {
  const std::string text = "one\ntwo\nthree\nfour\n";
  runtime::testing::TempDir dir;
  write_file(dir.path() / "f", text);
  const int fd = ::open((dir.path() / "f").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  const std::vector<std::pair<std::uint64_t, std::uint64_t>> lines_and_start{
      {0, text.size()}, {1, 14}, {2, 8}, {4, 0}, {9, 0}};
  for (const std::uint64_t chunk : {1, 2, 3, 5, 100}) {
    for (const auto& [lines, start] : lines_and_start) {
      EXPECT_EQ(tail_start(fd, text.size(), lines, chunk), start)
          << "lines " << lines << " chunk " << chunk;
    }
  }
  ::close(fd);
}

// Following: the test moves the manual clock whenever the stream has parked on its poll.
struct Following : Logs {
  std::mutex mutex;
  std::vector<Seen> live;
  std::future<std::vector<Seen>> done;

  void follow(node::LogOptions o) {
    done =
        asio::co_spawn(rt.executor(), drain(open(std::move(o)), &mutex, &live), asio::use_future);
  }
  // Waits (bounded, without asserting on time) until the stream parks on its poll.
  bool parked() {
    for (int i = 0; i < 2000; ++i) {
      if (clock->pending_sleeps() == 1) return true;
      std::this_thread::sleep_for(1ms);
    }
    return false;
  }
  std::vector<Seen> seen() {
    std::lock_guard lock(mutex);
    return live;
  }
  // The next poll.
  void poll() { clock->advance(kPollInterval); }
  std::vector<Seen> finish() {
    finished = true;
    poll();
    return done.get();
  }
};

// The frames with the time before each line taken away.
std::vector<Seen> unstamped(std::vector<Seen> frames) {
  for (auto& frame : frames) {
    std::string out;
    std::size_t begin = 0;
    while (begin < frame.data.size()) {
      const auto space = frame.data.find(' ', begin);
      const auto end = frame.data.find('\n', begin);
      const std::size_t stop = end == std::string::npos ? frame.data.size() : end + 1;
      out += frame.data.substr(space + 1, stop - space - 1);
      begin = stop;
    }
    frame.data = std::move(out);
  }
  return frames;
}

TEST_F(Following, HoldsAPartialLineUntilItEndsAndDeliversTheLastOneBeforeTheEnd) {
  write_file(log_dir / "stdout.log", "one\npar");
  follow(options(true, std::nullopt, true));
  ASSERT_TRUE(parked());
  EXPECT_EQ(unstamped(seen()), (std::vector<Seen>{{"one\n", 1}}));
  write_file(log_dir / "stdout.log", "tial\nlast", std::ios::app);
  poll();
  ASSERT_TRUE(parked());
  EXPECT_EQ(unstamped(seen()), (std::vector<Seen>{{"one\n", 1}, {"partial\n", 1}}));
  EXPECT_EQ(unstamped(finish()), (std::vector<Seen>{{"one\n", 1}, {"partial\n", 1}, {"last", 1}}));
}

TEST_F(Following, ATruncatedFileIsReadAgainFromItsStart) {
  write_file(log_dir / "stdout.log", "aaaa\nbbbb\n");
  follow(options(true));
  ASSERT_TRUE(parked());
  write_file(log_dir / "stdout.log", "c\n");
  poll();
  ASSERT_TRUE(parked());
  EXPECT_EQ(finish(), (std::vector<Seen>{{"aaaa\n", 1}, {"bbbb\n", 1}, {"c\n", 1}}));
}

TEST_F(Following, AFileMadeAfterTheFirstPassComesWhole) {
  follow(options(true, 1));
  ASSERT_TRUE(parked());
  write_file(log_dir / "stderr.log", "x\ny\n");
  poll();
  ASSERT_TRUE(parked());
  EXPECT_EQ(finish(), (std::vector<Seen>{{"x\n", 2}, {"y\n", 2}}));
}

// A followed stream sends every line as its own frame, however many one read brought.
TEST_F(Following, EveryLineIsItsOwnFrame) {
  follow(options(true));
  ASSERT_TRUE(parked());
  write_file(log_dir / "stdout.log", "a\nb\nc\n");
  write_file(log_dir / "stderr.log", "d\n");
  poll();
  ASSERT_TRUE(parked());
  EXPECT_EQ(seen(), (std::vector<Seen>{{"a\n", 1}, {"b\n", 1}, {"c\n", 1}, {"d\n", 2}}));
  finish();
}

// A followed stream with `until` in the past ends once it has caught up, the task running on.
TEST_F(Following, EndsOnceCaughtUpPastUntil) {
  write_file(log_dir / "stdout.log", "old\n");
  write_file(log_dir / "stdout.log.times",
             fmt::format("4 {}\n", std::chrono::time_point_cast<std::chrono::nanoseconds>(
                                       clock->wall_now() - std::chrono::seconds(5))
                                       .time_since_epoch()
                                       .count()));
  auto o = options(true);
  o.until = std::chrono::time_point_cast<std::chrono::nanoseconds>(clock->wall_now() -
                                                                   std::chrono::seconds(1));
  follow(o);
  EXPECT_EQ(done.get(), (std::vector<Seen>{{"old\n", 1}}));
}

TEST_F(Following, EndsAfterTheTaskEndedAndItsLastOutputIsOut) {
  follow(options(true));
  ASSERT_TRUE(parked());
  // The task ends having printed one more line: it still comes, then the stream ends.
  write_file(log_dir / "stdout.log", "bye\n");
  finished = true;
  poll();
  EXPECT_EQ(done.get(), (std::vector<Seen>{{"bye\n", 1}}));
}

}  // namespace
}  // namespace vorn::agent::logs
