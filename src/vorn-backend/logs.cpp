/*
 * Reads the log files of one container and turns them into a stream of frames. LogStreamer picks
 * the files and hands back a stream that calls Follower::next for each frame. A follower makes
 * passes over its files: read_log returns the bytes past a stored offset, push_frames turns them
 * into queued frames, and next hands these out one by one. Offsets, unfinished lines and the queue
 * live in the follower between calls, so a call to next must end before another begins.
 */
#include "vorn-backend/logs.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include "vorn-base/log.hpp"
#include "vorn-base/runtime.hpp"
#include "vorn-runtime/runner.hpp"

namespace vorn::backend::logs {

namespace fs = std::filesystem;
namespace asio = boost::asio;

namespace {

// Read trouble is only logged at debug level; read_log then returns no data instead of throwing,
// so one bad pass does not end the stream.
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
    // pread may return fewer bytes than asked, so each turn goes on at offset + done. It does not
    // use or move the descriptor's own file position.
    const auto n = ::pread(fd, out + done, length - done, static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      error = std::strerror(errno);
      return false;
    }
    // Zero means end of file. Without this test the loop would never end on a file that became
    // shorter after its size was taken.
    if (n == 0) {
      error = "the file ended early";
      return false;
    }
    done += static_cast<std::uint64_t>(n);
  }
  return true;
}

// The time at which a pass read the data, not when the container wrote it; all frames queued from
// one read carry the same time.
api::Time log_time(const Clock& clock) {
  return std::chrono::time_point_cast<std::chrono::nanoseconds>(clock.wall_now());
}

}  // namespace

// Searches backwards in blocks of `chunk` bytes, which must be above zero for `end` to move. For
// "a\nb\nc\n" (6 bytes) and 2 lines, bytes 4 to 0 are searched; the second '\n' found is at 1, so
// the result is 2 and the tail is "b\nc\n".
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
  // The file holds no more lines than were asked for, so the tail is the whole file.
  return 0;
}

LogRead read_log(const fs::path& path, std::uint64_t offset,
                 std::optional<std::uint64_t> tail_lines, std::uint64_t limit) {
  LogRead out;
  out.offset = offset;
  const runtime::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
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
  // The file is shorter than what was already read, so the old offset means nothing in it. Reading
  // begins again at 0, and `truncated` tells the follower so.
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
    // The larger of the two keeps a tail from going back to bytes before the caller's offset.
    out.offset = std::max(out.offset, *start);
  }
  if (size == out.offset) return out;
  // One pass takes at most `limit` bytes; the returned offset lets the next pass go on from there.
  const std::uint64_t length = std::min(size - out.offset, limit);
  std::string data(length, '\0');
  std::string error;
  if (!read_exactly(fd.get(), data.data(), length, out.offset, error)) {
    log_read_failure("cannot read log file", path, error);
    // The caller's offset goes back unchanged, so no bytes are skipped and the next pass tries the
    // same place again.
    out.offset = offset;
    out.truncated = false;
    return out;
  }
  out.offset += length;
  out.data = std::move(data);
  return out;
}

Follower::Follower(std::vector<Tail> tails, api::LogOptions options, FinishedProbe finished,
                   std::shared_ptr<Clock> clock)
    : tails_(std::move(tails)),
      options_(std::move(options)),
      finished_(std::move(finished)),
      clock_(std::move(clock)) {}

void Follower::push_frames(std::size_t index, std::string data, api::Time timestamp) {
  Tail& tail = tails_[index];
  auto queue = [&](std::string text) {
    pending_.push_back(api::LogFrame{timestamp, std::move(text), tail.stream});
  };
  // Without timestamps the bytes go out as they were read, with no regard to line ends.
  if (!options_.timestamps) {
    if (!data.empty()) queue(std::move(data));
    return;
  }
  if (data.empty()) {
    // The last, unfinished line of a container that has ended goes out before the end.
    if (finishing_ && !tail.partial.empty()) queue(std::exchange(tail.partial, {}));
    return;
  }
  // With timestamps each frame is one line, its '\n' included. If "ab" was left over and "c\nde"
  // arrives, "abc\n" is queued, and "de" waits in `partial` while the container may still print.
  std::string text = std::exchange(tail.partial, {}) + data;
  std::size_t begin = 0;
  for (auto end = text.find('\n'); end != std::string::npos; end = text.find('\n', begin)) {
    queue(text.substr(begin, end + 1 - begin));
    begin = end + 1;
  }
  std::string rest = text.substr(begin);
  if (options_.follow && !finishing_) {
    tail.partial = std::move(rest);
  } else if (!rest.empty()) {
    queue(std::move(rest));
  }
}

asio::awaitable<std::optional<api::LogFrame>> Follower::next() {
  for (;;) {
    if (!pending_.empty()) {
      api::LogFrame frame = std::move(pending_.front());
      pending_.pop_front();
      co_return frame;
    }
    if (done_) co_return std::nullopt;
    const std::size_t before = pending_.size();
    for (std::size_t i = 0; i < tails_.size(); ++i) {
      const std::optional<std::uint64_t> trim =
          first_ ? options_.tail : std::optional<std::uint64_t>();
      // The job holds copies of the path and offset, so the blocking read touches none of the
      // follower's state.
      auto job = [path = tails_[i].path, offset = tails_[i].offset, trim]() {
        return read_log(path, offset, trim);
      };
      LogRead read = co_await run_blocking(std::move(job), "reading a log file");
      // The kept piece belongs to the old content; left in place, it would be joined to the first
      // line of the new.
      if (read.truncated) tails_[i].partial.clear();
      tails_[i].offset = read.offset;
      push_frames(i, std::move(read.data), log_time(*clock_));
    }
    first_ = false;
    // The end test and the sleep are reached only after a pass that queued nothing, so a long file
    // is read without pauses between its parts.
    if (pending_.size() != before) continue;
    if (!options_.follow || finishing_) {
      done_ = true;
    } else if ((*finished_)()) {
      // The container may have written between the last read and this probe. Passes go on until
      // one queues nothing, and only then is the stream done.
      finishing_ = true;
    } else {
      co_await clock_->sleep(kPollInterval);
    }
  }
}

LogStreamer::LogStreamer(std::shared_ptr<Clock> clock) : clock_(std::move(clock)) {}

AsyncStream<api::LogFrame> LogStreamer::stream(fs::path log_dir, api::LogOptions options,
                                               FinishedProbe finished) const {
  std::vector<Tail> tails;
  // The closing number is the stream number that the frames carry: 1 for stdout, 2 for stderr.
  // Each pass reads stdout first.
  if (options.std_out) tails.push_back(Tail{log_dir / "stdout.log", {}, 0, 1});
  if (options.std_err) tails.push_back(Tail{log_dir / "stderr.log", {}, 0, 2});
  auto follower =
      std::make_shared<Follower>(std::move(tails), std::move(options), std::move(finished), clock_);
  // The callback shares ownership of the follower, which so lives as long as the stream can still
  // ask for a frame.
  return AsyncStream<api::LogFrame>([follower]() { return follower->next(); });
}

}  // namespace vorn::backend::logs
