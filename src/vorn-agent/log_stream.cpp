#include "vorn-agent/log_stream.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <utility>

#include "vorn-base/async/runtime.hpp"
#include "vorn-base/log/log.hpp"
#include "vorn-base/text/time.hpp"
#include "vorn-base/unique_fd.hpp"

namespace vorn::agent::logs {

namespace fs = std::filesystem;
namespace asio = boost::asio;

namespace {

void log_read_failure(const char* message, const fs::path& path, const std::string& error) {
  VORN_DEBUG(kLogsTarget)
      .field("path", logging::display(path.string()))
      .field("error", logging::display(error))
      .message("{}", message);
}

// Reads exactly `length` bytes at `offset`; false when the file ends early or a read fails.
bool read_exactly(int fd, char* out, std::uint64_t length, std::uint64_t offset,
                  std::string& error) {
  std::uint64_t done = 0;
  while (done < length) {
    const auto n = ::pread(fd, out + done, length - done, static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      error = std::strerror(errno);
      return false;
    }
    if (n == 0) {
      error = "the file ended early";
      return false;
    }
    done += static_cast<std::uint64_t>(n);
  }
  return true;
}

// UTC with the fraction's trailing zeros removed, as the engine API renders its times.
std::string rfc3339_nano(node::Time t) {
  return format_rfc3339(Timestamp::from_system_clock(
      std::chrono::time_point_cast<std::chrono::system_clock::duration>(t)));
}

node::Time log_time(const Clock& clock) {
  return std::chrono::time_point_cast<std::chrono::nanoseconds>(clock.wall_now());
}

}  // namespace

std::optional<std::uint64_t> tail_start(int fd, std::uint64_t size, std::uint64_t lines,
                                        std::uint64_t chunk) {
  if (lines == 0) return size;
  // A '\n' that is the very last byte ends the last line; it is not searched.
  std::uint64_t end = size > 0 ? size - 1 : 0;
  std::uint64_t found = 0;
  std::string buffer;
  while (end > 0) {
    const std::uint64_t length = std::min(chunk, end);
    const std::uint64_t from = end - length;
    buffer.resize(length);
    std::string error;
    if (!read_exactly(fd, buffer.data(), length, from, error)) return std::nullopt;
    for (std::uint64_t i = length; i-- > 0;) {
      if (buffer[i] == '\n' && ++found == lines) return from + i + 1;
    }
    end = from;
  }
  return 0;
}

LogRead read_log(const fs::path& path, std::uint64_t offset,
                 std::optional<std::uint64_t> tail_lines, std::uint64_t limit) {
  LogRead out;
  out.offset = offset;
  const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));  // closed when the read ends
  if (!fd) {
    // No file yet: the container has printed nothing, or its files are gone.
    if (errno != ENOENT) log_read_failure("cannot open log file", path, std::strerror(errno));
    return out;
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) {
    log_read_failure("cannot stat log file", path, std::strerror(errno));
    return out;
  }
  const auto size = static_cast<std::uint64_t>(st.st_size);
  if (size < out.offset) {
    out.offset = 0;
    out.truncated = true;
  }
  if (tail_lines && size > out.offset) {
    // The tail is found from the end of the file, whatever its length, so that a long file's
    // first pass does not deliver its head.
    const auto start = tail_start(fd.get(), size, *tail_lines);
    if (!start) {
      log_read_failure("cannot read log file", path, std::strerror(errno));
      return out;
    }
    out.offset = std::max(out.offset, *start);
  }
  if (size == out.offset) return out;
  const std::uint64_t length = std::min(size - out.offset, limit);
  std::string data(length, '\0');
  std::string error;
  if (!read_exactly(fd.get(), data.data(), length, out.offset, error)) {
    log_read_failure("cannot read log file", path, error);
    out.offset = offset;
    out.truncated = false;
    return out;
  }
  out.offset += length;
  out.data = std::move(data);
  return out;
}

Follower::Follower(std::vector<Tail> tails, node::LogOptions options, node::FinishedProbe finished,
                   std::shared_ptr<Clock> clock)
    : tails_(std::move(tails)),
      options_(std::move(options)),
      finished_(std::move(finished)),
      clock_(std::move(clock)) {}

std::vector<TimeMark> parse_time_marks(std::string_view text, std::string& rest) {
  std::vector<TimeMark> out;
  std::string joined = std::exchange(rest, {});
  joined.append(text);
  std::size_t begin = 0;
  for (auto end = joined.find('\n'); end != std::string::npos; end = joined.find('\n', begin)) {
    const std::string_view line(joined.data() + begin, end - begin);
    begin = end + 1;
    const auto space = line.find(' ');
    if (space == std::string_view::npos) continue;
    std::uint64_t offset = 0;
    std::int64_t nanos = 0;
    const auto a = std::from_chars(line.data(), line.data() + space, offset);
    const auto b = std::from_chars(line.data() + space + 1, line.data() + line.size(), nanos);
    // A damaged line is skipped: its bytes take the next mark's time.
    if (a.ec != std::errc() || a.ptr != line.data() + space || b.ec != std::errc() ||
        b.ptr != line.data() + line.size()) {
      continue;
    }
    out.push_back(TimeMark{offset, node::Time(std::chrono::nanoseconds(nanos))});
  }
  rest = joined.substr(begin);
  return out;
}

void Follower::read_marks(std::size_t index) {
  Tail& tail = tails_[index];
  fs::path path = tail.path;
  path += std::string(kTimeIndexSuffix);
  LogRead read = read_log(path, tail.index_offset, std::nullopt);
  if (read.truncated) {
    tail.index_rest.clear();
    tail.marks.clear();
  }
  tail.index_offset = read.offset;
  for (auto& mark : parse_time_marks(read.data, tail.index_rest)) tail.marks.push_back(mark);
}

void Follower::push_frames(std::size_t index, std::string data, std::uint64_t end, node::Time now) {
  Tail& tail = tails_[index];
  // Lines are cut when each needs its own time: to stamp it, or to hold it against `since`.
  const bool cut = options_.timestamps || options_.since;
  if (!cut) {
    if (!data.empty()) pending_.push_back(node::LogFrame{now, std::move(data), tail.stream, false});
    return;
  }
  std::string batch;
  auto flush = [&] {
    if (batch.empty()) return;
    pending_.push_back(
        node::LogFrame{now, std::exchange(batch, {}), tail.stream, options_.timestamps});
  };
  // The time a line ending at `line_end` in the file was written.
  auto written_at = [&](std::uint64_t line_end) {
    while (!tail.marks.empty() && tail.marks.front().offset < line_end) tail.marks.pop_front();
    return tail.marks.empty() ? now : tail.marks.front().time;
  };
  auto add_line = [&](std::string_view line, std::uint64_t line_end) {
    const node::Time at = written_at(line_end);
    if (options_.since && at < *options_.since) return;
    if (options_.timestamps) {
      batch += rfc3339_nano(at);
      batch.push_back(' ');
    }
    batch.append(line);
    if (batch.size() >= kStampedFrameBytes) flush();
  };
  if (data.empty()) {
    // The last, unfinished line of a container that has ended goes out before the end.
    if (finishing_ && !tail.partial.empty()) {
      add_line(std::exchange(tail.partial, {}), end);
      flush();
    }
    return;
  }
  // Where the held partial line began in the file.
  const std::uint64_t base = end - data.size() - tail.partial.size();
  std::string text = std::exchange(tail.partial, {}) + data;
  std::size_t begin = 0;
  for (auto stop = text.find('\n'); stop != std::string::npos; stop = text.find('\n', begin)) {
    add_line(std::string_view(text).substr(begin, stop + 1 - begin), base + stop + 1);
    begin = stop + 1;
  }
  std::string rest = text.substr(begin);
  if (options_.follow && !finishing_) {
    tail.partial = std::move(rest);
  } else if (!rest.empty()) {
    add_line(rest, end);
  }
  flush();
}

asio::awaitable<std::optional<node::LogFrame>> Follower::next() {
  for (;;) {
    if (!pending_.empty()) {
      node::LogFrame frame = std::move(pending_.front());
      pending_.pop_front();
      co_return frame;
    }
    if (done_) co_return std::nullopt;
    const std::size_t before = pending_.size();
    for (std::size_t i = 0; i < tails_.size(); ++i) {
      const std::optional<std::uint64_t> trim =
          first_ ? options_.tail : std::optional<std::uint64_t>();
      auto job = [path = tails_[i].path, offset = tails_[i].offset, trim]() {
        return read_log(path, offset, trim);
      };
      LogRead read = co_await run_blocking(std::move(job), "reading a log file");
      if (read.truncated) {
        tails_[i].partial.clear();
        tails_[i].index_offset = 0;
        tails_[i].index_rest.clear();
        tails_[i].marks.clear();
      }
      tails_[i].offset = read.offset;
      // The index after the log: the agent marks what it saw written, so the marks then reach
      // as far as the data read.
      if (options_.timestamps || options_.since) {
        auto index_job = [self = shared_from_this(), i] { self->read_marks(i); };
        co_await run_blocking(std::move(index_job), "reading a log time index");
      }
      push_frames(i, std::move(read.data), read.offset, log_time(*clock_));
    }
    first_ = false;
    if (pending_.size() != before) continue;
    if (!options_.follow || finishing_) {
      done_ = true;
    } else if ((*finished_)()) {
      finishing_ = true;
    } else {
      co_await clock_->sleep(kPollInterval);
    }
  }
}

LogStreamer::LogStreamer(std::shared_ptr<Clock> clock) : clock_(std::move(clock)) {}

AsyncStream<node::LogFrame> LogStreamer::stream(fs::path log_dir, node::LogOptions options,
                                                node::FinishedProbe finished) const {
  std::vector<Tail> tails;
  if (options.std_out) tails.push_back(Tail{log_dir / "stdout.log", {}, 0, 1, 0, {}, {}});
  if (options.std_err) tails.push_back(Tail{log_dir / "stderr.log", {}, 0, 2, 0, {}, {}});
  auto follower =
      std::make_shared<Follower>(std::move(tails), std::move(options), std::move(finished), clock_);
  return AsyncStream<node::LogFrame>([follower]() { return follower->next(); });
}

}  // namespace vorn::agent::logs
