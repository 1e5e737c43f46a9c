// A JSON array read while its bytes are still arriving: each element is handed over as soon as
// all of its bytes are held, and the bytes of handed-over elements are dropped. A long answer is
// then never held whole (its pages are never faulted in) and is read while the daemon is still
// sending the rest.
#pragma once

#include <algorithm>
#include <chrono>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "vorn-base/codec/json.hpp"
#include "vorn-base/codec/json_record.hpp"

namespace vorn::cli {

// An element type with a quicker reader for the form the daemon writes, `read_compact(text,
// pos, element)`: true when it read the element at `pos` and moved `pos` past it; false leaves
// the element to the JSON reader, with `pos` where the quicker reader stopped.
template <class T>
concept CompactReadable = requires(std::string_view text, std::size_t& pos, T& element) {
  { read_compact(text, pos, element) } -> std::same_as<bool>;
};

// A consumer of elements that can also make what it makes of them in parts, on other threads:
// `each.part()` answers an empty part (touching nothing it shares), `Each::add(part, element)`
// adds an element's result to a part, and `each.take(part, from)` takes a part's results from its
// element `from` on, in order, as if each of those elements had been handed to `each`.
template <class Each, class T>
concept BuildsInParts = requires(const Each& each, Each& taker, const T& element,
                                 typename Each::Part& part) {
  { each.part() } -> std::same_as<typename Each::Part>;
  Each::add(part, element);
  taker.take(std::move(part), std::size_t{});
};

namespace detail {
template <class Each, class T>
struct PartOf {
  struct type {};
};
template <class Each, class T>
requires BuildsInParts<Each, T>
struct PartOf<Each, T> {
  using type = typename Each::Part;
};
}  // namespace detail

// Threads that take parts of one job beside the thread that hands it out.
class ReadHelpers {
 public:
  // None when this machine runs one thread at a time.
  static std::unique_ptr<ReadHelpers> start();
  explicit ReadHelpers(int threads);
  ~ReadHelpers();
  ReadHelpers(const ReadHelpers&) = delete;
  ReadHelpers& operator=(const ReadHelpers&) = delete;

  int threads() const { return static_cast<int>(threads_.size()); }
  // The most parts of one job.
  static constexpr int kMaxParts = 1024;
  // Runs part(0) .. part(parts - 1) (at most kMaxParts), each once, on the calling thread and
  // the helpers, each taking the next part not yet taken; returns when all have returned. The
  // calling thread waits only for parts a helper took: a helper that is slow to wake (the
  // machine's cores busy with other work) leaves its parts to the others. A part must not throw.
  void run(int parts, const std::function<void(int)>& part);

 private:
  struct State;
  void start_threads(int threads);
  // Takes and runs parts of the job `job` until none is left; the number it ran.
  static int run_parts(State& state, std::uint64_t job);
  // Ends and joins the started threads.
  void stop();
  std::unique_ptr<State> state_;
  std::vector<std::thread> threads_;
};

class JsonArrayStream {
 public:
  JsonArrayStream();
  ~JsonArrayStream();
  JsonArrayStream(const JsonArrayStream&) = delete;
  JsonArrayStream& operator=(const JsonArrayStream&) = delete;

  // Room for `bytes` more bytes after the held ones; added() says how many were written.
  std::span<char> room(std::size_t bytes);
  void added(std::size_t bytes) { held_ += bytes; }
  // Takes `piece` as the buffer of the next `bytes` bytes, those at [at, at + bytes) of it, and
  // answers the buffer it held for the next piece to be received into: the unread bytes are put
  // in the room before `at` instead of the new ones being copied after them (when they do not
  // fit there, the new bytes are copied after them and `piece` is answered).
  std::string adopt(std::string piece, std::size_t at, std::size_t bytes);

  // Reads the held elements of type T and hands each to `each`, in order. An element whose
  // bytes may not all be held yet is left for a later call. With `complete` (no more bytes will
  // come) the array is read to its end: the reading, and the failure, are those of the whole
  // text read at once, positions included.
  template <class T, class Each>
  void read(Each& each, bool complete);

 private:
  // Held bytes from which elements in the daemon's form are read side by side.
  static constexpr std::size_t kSideBySideBytes = 64 * 1024;
  static constexpr std::size_t kPartBytes = 32 * 1024;
  static constexpr int kSlowReadsToStop = 3;

  // Reads elements in the daemon's form from `at` on in parts side by side, each part from a
  // place where an element may start ("},{"). A part's elements are taken only when the part
  // before it ended right at that place, so what is taken is what reading them one after the
  // other takes; the rest is left to the caller's reading from the new `at`.
  template <class T, class Each>
  void read_side_by_side(std::string_view rest, std::size_t& at, bool& first, Each& each,
                         bool complete);

  // Drops the first `bytes` held bytes, keeping the line and column of the next one.
  void consume(std::size_t bytes);
  // The line and column in the whole text of the held byte `offset` bytes after begin_.
  std::pair<std::size_t, std::size_t> place(std::size_t offset) const;
  // A failure of a reader that started `offset` bytes after begin_, placed in the whole text.
  [[noreturn]] void rethrow_placed(std::exception_ptr error, std::size_t offset) const;

  std::string buffer_;
  std::size_t begin_ = 0;  // the first held byte not yet read
  std::size_t held_ = 0;   // one past the last held byte
  bool opened_ = false;    // the `[` was read
  bool first_ = true;      // no element was read yet
  bool finished_ = false;
  // Where buffer_[begin_] is in the whole text: its line (from 1) and column (from 0).
  std::size_t line_ = 1;
  std::size_t column_ = 0;
  std::unique_ptr<ReadHelpers> helpers_;
  bool helpers_started_ = false;
  // Reads side by side that took more than half as long as their parts one after the other
  // would (the machine's cores are busy with other work, and handing out the parts costs more
  // than it gains), in a row; after a few the parts are no longer read side by side.
  int slow_reads_ = 0;
};

template <class T, class Each>
void JsonArrayStream::read_side_by_side(std::string_view rest, std::size_t& at, bool& first,
                                        Each& each, bool complete) {
  if (rest.size() - at < kSideBySideBytes) return;
  if (!helpers_started_) {
    helpers_started_ = true;
    helpers_ = ReadHelpers::start();
  }
  if (!helpers_ || slow_reads_ >= kSlowReadsToStop) return;
  // A consumer that builds in parts gets each part's results instead of its elements.
  constexpr bool kBuilds = BuildsInParts<Each, T>;
  struct Part {
    std::size_t from = 0;   // the part reads the elements that start after its own ','
    std::size_t limit = 0;  // and stops after the first one that ends there or later
    std::vector<std::size_t> starts;
    std::vector<T> elements;
    // With kBuilds: the results of the elements instead, and the element being read.
    std::optional<typename detail::PartOf<Each, T>::type> built;
    T element{};
    std::size_t end = 0;    // one past its last element
    bool no_start = false;  // no element may start between from and limit
  };
  // Parts of some tens of kilobytes, so that a thread that is slow to take its first part
  // leaves little undone: the others take the rest.
  const std::size_t unread = rest.size() - at;
  const auto count = std::clamp<std::size_t>(unread / kPartBytes,
                                             static_cast<std::size_t>(helpers_->threads() + 1),
                                             static_cast<std::size_t>(ReadHelpers::kMaxParts));
  std::vector<Part> parts(count);
  for (std::size_t i = 0; i < count; ++i) {
    parts[i].from = at + unread / count * i;
    parts[i].limit = i + 1 < count ? at + unread / count * (i + 1) : rest.size();
  }
  // Reads elements from `pos` (separated: a ',' first) while they end before the limit; false
  // when one fails to read or is followed by anything but a ',', a ']' or the end of the held
  // bytes, with `stopped` where that was found.
  const auto read_run = [&](Part& part, std::size_t pos, bool separated, std::size_t& stopped) {
    part.starts.clear();
    part.elements.clear();
    if constexpr (kBuilds) part.built.emplace(std::as_const(each).part());
    part.end = pos;
    for (;;) {
      if (separated) {
        // The end of the held bytes or of the list ends the run as well; a ']' with more than
        // blanks after it ends a list inside an element.
        if (pos == rest.size()) return true;
        stopped = pos;
        if (rest[pos] == ']') return rest.find_first_not_of(" \t\r\n", pos + 1) == rest.npos;
        if (rest[pos] != ',') return false;
        ++pos;
      }
      std::size_t p = pos;
      T* element = &part.element;
      if constexpr (!kBuilds) element = &part.elements.emplace_back();
      // An element that ends with the held bytes is left to the caller, who knows whether
      // more will come.
      if (!read_compact(rest, p, *element) || (!complete && p == rest.size())) {
        if constexpr (!kBuilds) part.elements.pop_back();
        stopped = p;
        return p == rest.size();
      }
      if constexpr (kBuilds) Each::add(*part.built, *element);
      part.starts.push_back(pos);
      part.end = p;
      pos = p;
      separated = true;
      if (pos >= part.limit) return true;
    }
  };
  using Clock = std::chrono::steady_clock;
  std::vector<Clock::duration> took(count);
  const auto started = Clock::now();
  helpers_->run(static_cast<int>(count), [&](int i) {
    Part& part = parts[static_cast<std::size_t>(i)];
    const auto part_started = Clock::now();
    struct Timed {
      Clock::duration& took;
      Clock::time_point started;
      ~Timed() { took = Clock::now() - started; }
    } timed{took[static_cast<std::size_t>(i)], part_started};
    try {
      std::size_t stopped = 0;
      if (i == 0) {
        read_run(part, at, !first, stopped);
        return;
      }
      // From the first place after `from` where an element may start; a place inside an
      // element (a list of objects in it) soon fails to read, and the next place after the
      // failure is tried. An element not in the daemon's form also ends a run: the elements
      // after it are read on from the next place, and the caller reads the part's elements
      // from there on one after the other.
      for (std::size_t search = part.from - 1;;) {
        const std::size_t found = rest.find("},{", search);
        if (found == std::string_view::npos || found + 1 >= part.limit) {
          part.starts.clear();
          part.elements.clear();
          part.no_start = search + 1 == part.from;
          return;
        }
        if (read_run(part, found + 2, false, stopped)) return;
        search = std::max(stopped, found + 1);
      }
    } catch (...) {
      // Out of memory for the part's elements: the caller reads on from where the taken ones
      // end.
      part.starts.clear();
      part.elements.clear();
    }
  });
  Clock::duration one_after_the_other{};
  for (const auto part_took : took) one_after_the_other += part_took;
  if (Clock::now() - started > one_after_the_other / 2) {
    ++slow_reads_;
  } else {
    slow_reads_ = 0;
  }
  // The first part starts at an element; each later one is taken from its element that starts
  // right after the ',' where the elements taken so far end.
  std::size_t end = at;
  for (std::size_t i = 0; i < count; ++i) {
    Part& part = parts[i];
    std::size_t j = 0;
    if (i > 0) {
      // An element longer than a part holds the whole of the next one.
      if (part.no_start) continue;
      if (end == rest.size() || rest[end] != ',') break;
      const auto found = std::lower_bound(part.starts.begin(), part.starts.end(), end + 1);
      if (found == part.starts.end() || *found != end + 1) break;
      j = static_cast<std::size_t>(found - part.starts.begin());
    }
    if (j == part.starts.size()) break;
    first = false;
    first_ = false;
    if constexpr (kBuilds) {
      each.take(std::move(*part.built), j);
    } else {
      for (; j < part.elements.size(); ++j) each(part.elements[j]);
    }
    end = part.end;
  }
  at = end;
}

template <class T, class Each>
void JsonArrayStream::read(Each& each, bool complete) {
  if (finished_) return;
  const std::string_view rest(buffer_.data() + begin_, held_ - begin_);
  std::size_t at = 0;  // the first byte of `rest` not yet read
  bool first = first_;
  // The element a compact reader fills, reused so that its lists keep their room.
  [[maybe_unused]] T compact{};
  [[maybe_unused]] bool side_by_side = false;
  for (;;) {
    if constexpr (CompactReadable<T>) {
      if (opened_ && !side_by_side) {
        side_by_side = true;
        read_side_by_side<T>(rest, at, first, each, complete);
      }
      if (opened_) {
        std::size_t pos = at;
        const bool separated = first || (pos < rest.size() && rest[pos] == ',' && ++pos > 0);
        if (separated && read_compact(rest, pos, compact) && (complete || pos < rest.size())) {
          at = pos;
          first = false;
          first_ = first;
          each(compact);
          continue;
        }
        // Stopped at the end of the held bytes: the element may go on in the next ones (a
        // reader would only fail there too).
        if (!complete && pos == rest.size()) break;
      }
    }
    // A reader for each element, starting at its separator: a reader fails where its input
    // ends, and a failure counts its position from the reader's first byte, so a reader of all
    // the held bytes would count through them at the end of every piece. Inside the array a
    // reader starts one level down, as the reader of the whole text is there.
    json::JsonReader r = opened_ ? json::JsonReader(rest.substr(at), json::kMaxDepth - 1)
                                 : json::JsonReader(rest.substr(at));
    T element;
    try {
      if (!opened_) {
        if (r.peek_value() != '[') r.fail_invalid_type("a sequence");
        r.begin_array();
        opened_ = true;
        at += r.offset();
        continue;
      }
      if (!r.next_element(first)) {
        // Only blanks may follow the `]`, and more of them may still come.
        if (!complete) break;
        r.end_array();
        r.finish();
        finished_ = true;
        at += r.offset();
        break;
      }
      element = json::read<T, json::Cli>(r);
      // A number at the end of the held bytes may go on in the next ones.
      if (!complete && at + r.offset() == rest.size()) break;
    } catch (...) {
      // Bytes still to come may complete what failed here.
      if (!complete) break;
      rethrow_placed(std::current_exception(), at);
    }
    at += r.offset();
    first_ = first;
    each(element);
  }
  consume(at);
}

}  // namespace vorn::cli
