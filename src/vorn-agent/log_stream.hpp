// A container's output as the engine API's log stream: the agent writes stdout.log and stderr.log
// of the task's log directory unchanged; a stream reads them by position, every pass opening each
// file anew and reading what was added since, trims the first pass to a tail, cuts lines for
// timestamps and, when following, polls every 200 ms until the task has ended and its last output
// is out.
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
// The stamped lines of one read go out in frames of about this many bytes.
inline constexpr std::size_t kStampedFrameBytes = 256 * 1024;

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
};

// What one read of a log file brought.
struct LogRead {
  std::string data;
  std::uint64_t offset = 0;  // the read position afterwards
  bool truncated = false;    // the file was shorter than the position: read again from 0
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
  // Turns the data of one read of tail `index`, which ended at `end` in the file, into frames at
  // the end of the queue; `now` stamps lines the time index does not reach yet.
  void push_frames(std::size_t index, std::string data, std::uint64_t end, node::Time now);
  // Reads what was added to tail `index`'s time index.
  void read_marks(std::size_t index);

 private:
  std::vector<Tail> tails_;
  node::LogOptions options_;
  node::FinishedProbe finished_;
  std::shared_ptr<Clock> clock_;
  std::deque<node::LogFrame> pending_;
  bool first_ = true;
  bool finishing_ = false;
  bool done_ = false;
};

class LogStreamer final : public node::LogStreamer {
 public:
  explicit LogStreamer(std::shared_ptr<Clock> clock = Clock::system());
  // Standard output first, then standard error, as asked; never fails.
  AsyncStream<node::LogFrame> stream(std::filesystem::path log_dir, node::LogOptions options,
                                     node::FinishedProbe finished) const override;

 private:
  std::shared_ptr<Clock> clock_;
};

}  // namespace vorn::agent::logs
