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
  int parts = 0;
  std::atomic<std::uint64_t> job{0};
  std::atomic<int> running{0};
  bool stop = false;
};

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

void ReadHelpers::start_threads(int threads) {
  for (int i = 1; i <= threads; ++i) {
    threads_.emplace_back([state = state_.get(), i] {
      std::uint64_t seen = 0;
      for (;;) {
        if (!look_until([&] { return state->job.load(std::memory_order_acquire) != seen; })) {
          std::unique_lock lock(state->mutex);
          state->wake.wait(lock, [&] {
            return state->stop || state->job.load(std::memory_order_acquire) != seen;
          });
          if (state->stop) return;
        }
        // Every helper takes part in every job, so that none is still looking at one when the
        // next is handed out.
        seen = state->job.load(std::memory_order_acquire);
        if (seen == kStopJob) return;
        if (i < state->parts) (*state->part)(i);
        if (state->running.fetch_sub(1, std::memory_order_acq_rel) == 1) {
          std::lock_guard lock(state->mutex);
          state->done.notify_one();
        }
      }
    });
  }
}

ReadHelpers::~ReadHelpers() { stop(); }

void ReadHelpers::stop() {
  {
    std::lock_guard lock(state_->mutex);
    state_->stop = true;
    state_->job.store(kStopJob, std::memory_order_release);
  }
  state_->wake.notify_all();
  for (auto& thread : threads_) thread.join();
}

void ReadHelpers::run(int parts, const std::function<void(int)>& part) {
  parts = std::min(parts, threads() + 1);
  {
    std::lock_guard lock(state_->mutex);
    state_->part = &part;
    state_->parts = parts;
    state_->running.store(threads(), std::memory_order_relaxed);
    state_->job.fetch_add(1, std::memory_order_release);
  }
  state_->wake.notify_all();
  part(0);
  const auto finished = [&] { return state_->running.load(std::memory_order_acquire) == 0; };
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
