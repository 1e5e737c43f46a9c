#include "vorn-cli/api/json_stream.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <tuple>

namespace vorn::cli {

struct ReadHelpers::State {
  std::mutex mutex;
  std::condition_variable wake;
  std::condition_variable done;
  const std::function<void(int)>* part = nullptr;
  // The job's number, its part count and the next part to take, in one word, so that a part is
  // only ever taken of the job it was counted for: bits 63..22 the job, 21..11 the parts,
  // 10..0 the next part.
  std::atomic<std::uint64_t> work{0};
  // The parts of the job that have returned.
  std::atomic<int> finished{0};
  bool stop = false;
};

namespace {

constexpr int kPartBits = 11;
constexpr std::uint64_t kPartMask = (std::uint64_t{1} << kPartBits) - 1;

std::uint64_t job_of(std::uint64_t work) { return work >> (2 * kPartBits); }
int parts_of(std::uint64_t work) { return static_cast<int>((work >> kPartBits) & kPartMask); }
int next_of(std::uint64_t work) { return static_cast<int>(work & kPartMask); }

}  // namespace

namespace {

// How long a thread waiting for the next piece of work keeps looking before it sleeps: the
// pieces of a long answer follow each other closer than a sleeping thread is woken.
constexpr auto kLookBeforeSleeping = std::chrono::microseconds(200);

void relax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#else
  std::this_thread::yield();
#endif
}

// Looks at `ready` until it holds or the time above is over; true when it held.
template <class Ready>
bool look_until(Ready ready) {
  const auto until = std::chrono::steady_clock::now() + kLookBeforeSleeping;
  for (int turn = 0;; ++turn) {
    if (ready()) return true;
    if (turn % 64 == 63 && std::chrono::steady_clock::now() > until) return false;
    relax();
  }
}

}  // namespace

std::unique_ptr<ReadHelpers> ReadHelpers::start() {
  // A few: beyond that a listing's parts are read faster than they arrive.
  const unsigned cores = std::thread::hardware_concurrency();
  if (cores < 2) return nullptr;
  try {
    return std::make_unique<ReadHelpers>(static_cast<int>(std::min(cores - 1, 3u)));
  } catch (...) {
    // Without them the listing is read one element after the other.
    return nullptr;
  }
}

ReadHelpers::ReadHelpers(int threads) : state_(std::make_unique<State>()) {
  try {
    start_threads(threads);
  } catch (...) {
    // The threads started so far end before the failure goes on.
    stop();
    throw;
  }
}

int ReadHelpers::run_parts(State& state, std::uint64_t job) {
  int ran = 0;
  std::uint64_t work = state.work.load(std::memory_order_acquire);
  for (;;) {
    if (job_of(work) != job || next_of(work) >= parts_of(work)) return ran;
    if (!state.work.compare_exchange_weak(work, work + 1, std::memory_order_acq_rel,
                                          std::memory_order_acquire))
      continue;
    // The job cannot end before this part returns: the part function is still there.
    (*state.part)(next_of(work));
    ++ran;
    if (state.finished.fetch_add(1, std::memory_order_acq_rel) + 1 == parts_of(work)) {
      std::lock_guard lock(state.mutex);
      state.done.notify_one();
    }
    work = state.work.load(std::memory_order_acquire);
  }
}

void ReadHelpers::start_threads(int threads) {
  for (int i = 1; i <= threads; ++i) {
    threads_.emplace_back([state = state_.get()] {
      std::uint64_t seen = 0;
      const auto fresh = [&] {
        return job_of(state->work.load(std::memory_order_acquire)) != seen;
      };
      for (;;) {
        if (!look_until(fresh)) {
          std::unique_lock lock(state->mutex);
          state->wake.wait(lock, [&] { return state->stop || fresh(); });
        }
        {
          std::lock_guard lock(state->mutex);
          if (state->stop) return;
        }
        seen = job_of(state->work.load(std::memory_order_acquire));
        run_parts(*state, seen);
      }
    });
  }
}

ReadHelpers::~ReadHelpers() { stop(); }

void ReadHelpers::stop() {
  {
    std::lock_guard lock(state_->mutex);
    state_->stop = true;
    // A new job number wakes the threads that look for one.
    state_->work.store((job_of(state_->work.load()) + 1) << (2 * kPartBits),
                       std::memory_order_release);
  }
  state_->wake.notify_all();
  for (auto& thread : threads_) thread.join();
}

void ReadHelpers::run(int parts, const std::function<void(int)>& part) {
  parts = std::clamp(parts, 0, kMaxParts);
  if (parts == 0) return;
  std::uint64_t job = 0;
  {
    std::lock_guard lock(state_->mutex);
    job = job_of(state_->work.load(std::memory_order_relaxed)) + 1;
    state_->part = &part;
    state_->finished.store(0, std::memory_order_relaxed);
    state_->work.store((job << (2 * kPartBits)) | (static_cast<std::uint64_t>(parts) << kPartBits),
                       std::memory_order_release);
  }
  state_->wake.notify_all();
  run_parts(*state_, job);
  const auto finished = [&] { return state_->finished.load(std::memory_order_acquire) == parts; };
  if (!look_until(finished)) {
    std::unique_lock lock(state_->mutex);
    state_->done.wait(lock, finished);
  }
}

JsonArrayStream::JsonArrayStream() = default;
JsonArrayStream::~JsonArrayStream() = default;

std::span<char> JsonArrayStream::room(std::size_t bytes) {
  // The unread bytes are what is left of one element: moved to the front, they leave the
  // buffer's room for the next read without growing it.
  if (begin_ > 0) {
    std::memmove(buffer_.data(), buffer_.data() + begin_, held_ - begin_);
    held_ -= begin_;
    begin_ = 0;
  }
  if (buffer_.size() < held_ + bytes) buffer_.resize(std::max(held_ + bytes, 2 * buffer_.size()));
  return {buffer_.data() + held_, bytes};
}

std::string JsonArrayStream::adopt(std::string piece, std::size_t at, std::size_t bytes) {
  const std::size_t unread = held_ - begin_;
  if (unread > at) {
    const auto into = room(bytes);
    std::memcpy(into.data(), piece.data() + at, bytes);
    added(bytes);
    return piece;
  }
  // The line and column kept are those of the first unread byte, wherever it now is.
  std::memcpy(piece.data() + at - unread, buffer_.data() + begin_, unread);
  std::swap(buffer_, piece);
  begin_ = at - unread;
  held_ = at + bytes;
  return piece;
}

std::pair<std::size_t, std::size_t> JsonArrayStream::place(std::size_t offset) const {
  const char* const start = buffer_.data() + begin_;
  const char* const end = start + offset;
  std::size_t line = line_;
  const char* last_line_feed = nullptr;
  for (const char* p = start;
       (p = static_cast<const char*>(std::memchr(p, '\n', static_cast<std::size_t>(end - p))));
       ++p) {
    ++line;
    last_line_feed = p;
  }
  if (last_line_feed == nullptr) return {line, column_ + offset};
  return {line, static_cast<std::size_t>(end - last_line_feed - 1)};
}

void JsonArrayStream::consume(std::size_t bytes) {
  std::tie(line_, column_) = place(bytes);
  begin_ += bytes;
}

void JsonArrayStream::rethrow_placed(std::exception_ptr error, std::size_t offset) const {
  try {
    std::rethrow_exception(error);
  } catch (const json::JsonError& e) {
    // On the reader's first line the columns of the whole text go on from its first byte's
    // column; its later lines start where those of the whole text do.
    const auto [line, column] = place(offset);
    if (e.line() == 1) throw json::JsonError(e.detail(), line, column + e.column());
    throw json::JsonError(e.detail(), line + e.line() - 1, e.column());
  }
}

}  // namespace vorn::cli
