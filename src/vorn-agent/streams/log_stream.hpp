// A container's output as the engine API's log stream: the agent writes stdout.log and stderr.log
// of the task's log directory unchanged; a stream reads them by position, every pass opening each
// file anew and reading what was added since, cuts lines, gives each the time the time index says
// it was written, and yields the lines of both files in that order, one frame a line. The first
// pass is trimmed to a tail over both files; `since` and `until` bound the lines by their times;
// when following, it polls every 200 ms until the task has ended and its last output is out.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vorn-base/async/async_stream.hpp"
#include "vorn-base/async/clock.hpp"
#include "vorn-node/agent.hpp"

namespace vorn::agent::logs {

inline constexpr std::string_view kLogsTarget = "vornd::backend::logs";
// One read takes at most this much of a file.
inline constexpr std::uint64_t kReadLimit = 8 * 1024 * 1024;
inline constexpr std::chrono::milliseconds kPollInterval{200};

// The time index beside a log file ("stdout.log.times"): the node's agent appends a line
// "<size> <unix nanoseconds>" whenever it sees the file grown, so the bytes before <size> were
// written at or before that time, and after the line before.
inline constexpr std::string_view kTimeIndexSuffix = ".times";
// A line the agent has not indexed yet is stamped with the time it is read.

// Where the index says the bytes before `offset` were written.
struct TimeMark {
  std::uint64_t offset = 0;
  node::Time time;
};

// The marks of index text: complete lines only; `rest` keeps an unfinished last line.
std::vector<TimeMark> parse_time_marks(std::string_view text, std::string& rest);

// One log file of a stream and how far it has been read.
struct Tail {
  std::filesystem::path path;
  std::string partial;  // the start of a line not yet ended (lines cut only)
  std::uint64_t offset = 0;
  std::uint8_t stream = 1;
  // The time index: how far it has been read, its unfinished last line, and the marks not yet
  // passed by the lines cut so far.
  std::uint64_t index_offset = 0;
  std::string index_rest;
  std::deque<TimeMark> marks;
  // The time of the last line cut: a file's lines never go back in time, so that the merge keeps
  // each file's own order.
  node::Time last_at{};
};

// One line of a log file and the time it was written.
struct LogLine {
  node::Time at;
  std::uint8_t stream = 1;
  std::string text;  // with its line feed, unless it is an unfinished last line
};

// What one read of a log file brought.
struct LogRead {
  std::string data;
  std::uint64_t offset = 0;  // the read position afterwards
  bool truncated = false;    // the file was shorter than the position: read again from 0
  bool more = false;         // the read stopped at its limit: the file holds more already
};

// One read of `path` from `offset`, at most `limit` bytes up to the size seen now. With
// `tail_lines` (the first pass of a stream with a tail) the read starts at the beginning of the
// file's last that many lines instead. Failures are logged and bring no data; the offset then
// stays.
LogRead read_log(const std::filesystem::path& path, std::uint64_t offset,
                 std::optional<std::uint64_t> tail_lines, std::uint64_t limit = kReadLimit);

// Where the last `lines` lines of the first `size` bytes of the file `fd` begin, a final '\n'
// not counted; 0 when it has fewer. Reads backwards in reads of at most `chunk` bytes; none
// when a read fails.
std::optional<std::uint64_t> tail_start(int fd, std::uint64_t size, std::uint64_t lines,
                                        std::uint64_t chunk = kReadLimit);

// The state of one stream.
// Made shared: a read on the blocking pool holds it, since a cancelled `next` stops waiting and the
// read runs on.
class Follower : public std::enable_shared_from_this<Follower> {
 public:
  Follower(std::vector<Tail> tails, node::LogOptions options, node::FinishedProbe finished,
           std::shared_ptr<Clock> clock);

  // The next frame; none once the stream has ended.
  boost::asio::awaitable<std::optional<node::LogFrame>> next();
  // Cuts the data of one read of tail `index`, which ended at `end` in the file, into lines at
  // the end of `out`; `now` stamps lines the time index does not reach yet. After a read that
  // stopped at its limit (`more`) an unfinished last line waits for the rest.
  void cut_lines(std::size_t index, std::string data, std::uint64_t end, bool more, node::Time now,
                 std::vector<LogLine>& out);
  // Reads what was added to tail `index`'s time index.
  void read_marks(std::size_t index);

 private:
  std::vector<Tail> tails_;
  node::LogOptions options_;
  node::FinishedProbe finished_;
  std::shared_ptr<Clock> clock_;
  // The frames ready to go, and the lines read that must wait for another file's next read (it
  // stopped at its limit before their time).
  std::deque<node::LogFrame> pending_;
  std::vector<LogLine> held_;
  // Merges one pass's lines with the held ones into frames; `limited` is the earliest time up to
  // which every file was read whole.
  void queue_lines(std::vector<LogLine> lines, std::optional<node::Time> limited);
  bool first_ = true;
  bool finishing_ = false;
  bool done_ = false;
};

class LogStreamer final : public node::LogStreamer {
 public:
  explicit LogStreamer(std::shared_ptr<Clock> clock = Clock::system());
  // The lines of standard output and standard error, as asked, in the order they were written;
  // never fails.
  AsyncStream<node::LogFrame> stream(std::filesystem::path log_dir, node::LogOptions options,
                                     node::FinishedProbe finished) const override;

 private:
  std::shared_ptr<Clock> clock_;
};

}  // namespace vorn::agent::logs
