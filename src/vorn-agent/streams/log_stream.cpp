#include "vorn-agent/streams/log_stream.hpp"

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
  out.more = out.offset < size;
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

void Follower::cut_lines(std::size_t index, std::string data, std::uint64_t end, bool more,
                         node::Time now, std::vector<LogLine>& out) {
  Tail& tail = tails_[index];
  // The time a line ending at `line_end` in the file was written.
  auto written_at = [&](std::uint64_t line_end) {
    while (!tail.marks.empty() && tail.marks.front().offset < line_end) tail.marks.pop_front();
    const node::Time at = tail.marks.empty() ? now : tail.marks.front().time;
    tail.last_at = std::max(tail.last_at, at);
    return tail.last_at;
  };
  auto add_line = [&](std::string line, std::uint64_t line_end) {
    const node::Time at = written_at(line_end);
    out.push_back(LogLine{at, tail.stream, std::move(line)});
  };
  if (data.empty()) {
    // The last, unfinished line of a container that has ended goes out before the end.
    if (finishing_ && !tail.partial.empty()) add_line(std::exchange(tail.partial, {}), end);
    return;
  }
  // Where the held partial line began in the file.
  const std::uint64_t base = end - data.size() - tail.partial.size();
  std::string text = std::exchange(tail.partial, {}) + data;
  std::size_t begin = 0;
  for (auto stop = text.find('\n'); stop != std::string::npos; stop = text.find('\n', begin)) {
    add_line(text.substr(begin, stop + 1 - begin), base + stop + 1);
    begin = stop + 1;
  }
  std::string rest = text.substr(begin);
  if ((options_.follow && !finishing_) || more) {
    tail.partial = std::move(rest);
  } else if (!rest.empty()) {
    add_line(std::move(rest), end);
  }
}

void Follower::queue_lines(std::vector<LogLine> lines, std::optional<node::Time> limited) {
  if (!held_.empty()) {
    lines.insert(lines.begin(), std::make_move_iterator(held_.begin()),
                 std::make_move_iterator(held_.end()));
    held_.clear();
  }
  // Each file's lines are in order already; a stable sort by time interleaves the files as they
  // were written, standard output first among lines of one time.
  std::stable_sort(lines.begin(), lines.end(),
                   [](const LogLine& a, const LogLine& b) { return a.at < b.at; });
  if (first_ && options_.tail && lines.size() > *options_.tail) {
    lines.erase(lines.begin(), lines.end() - static_cast<std::ptrdiff_t>(*options_.tail));
  }
  for (auto& line : lines) {
    if (limited && line.at > *limited) {
      held_.push_back(std::move(line));
      continue;
    }
    if (options_.since && line.at < *options_.since) continue;
    if (options_.until && line.at > *options_.until) continue;
    std::string data;
    if (options_.timestamps) {
      data = rfc3339_nano(line.at);
      data.push_back(' ');
      data += line.text;
    } else {
      data = std::move(line.text);
    }
    pending_.push_back(node::LogFrame{line.at, std::move(data), line.stream, options_.timestamps});
  }
}

asio::awaitable<std::optional<node::LogFrame>> Follower::next() {
  for (;;) {
    if (!pending_.empty()) {
      node::LogFrame frame = std::move(pending_.front());
      pending_.pop_front();
      co_return frame;
    }
    if (done_) co_return std::nullopt;
    const node::Time pass_start = log_time(*clock_);
    std::vector<LogLine> lines;
    std::optional<node::Time> limited;
    bool read_any = false;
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
      read_any = read_any || !read.data.empty();
      // The index after the log: the agent marks what it saw written, so the marks then reach
      // as far as the data read.
      auto index_job = [self = shared_from_this(), i] { self->read_marks(i); };
      co_await run_blocking(std::move(index_job), "reading a log time index");
      const std::size_t before = lines.size();
      cut_lines(i, std::move(read.data), read.offset, read.more, log_time(*clock_), lines);
      // A file read only in part: no line later than its last may go out before the rest.
      if (read.more) {
        const node::Time reached = lines.size() > before ? lines.back().at : tails_[i].last_at;
        limited = limited ? std::min(*limited, reached) : reached;
      }
    }
    const std::size_t queued = pending_.size();
    const bool held = !held_.empty();
    queue_lines(std::move(lines), limited);
    first_ = false;
    if (pending_.size() != queued || read_any || held) continue;
    if (!options_.follow || finishing_) {
      done_ = true;
    } else if (options_.until && pass_start > *options_.until) {
      // Caught up past the bound: nothing later can be asked for.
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
  if (options.std_out) tails.push_back(Tail{log_dir / "stdout.log", {}, 0, 1, 0, {}, {}, {}});
  if (options.std_err) tails.push_back(Tail{log_dir / "stderr.log", {}, 0, 2, 0, {}, {}, {}});
  auto follower =
      std::make_shared<Follower>(std::move(tails), std::move(options), std::move(finished), clock_);
  return AsyncStream<node::LogFrame>([follower]() { return follower->next(); });
}

}  // namespace vorn::agent::logs
