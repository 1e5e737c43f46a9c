// A JSON array read while its bytes are still arriving: each element is handed over as soon as
// all of its bytes are held, and the bytes of handed-over elements are dropped. A long answer is
// then never held whole (its pages are never faulted in) and is read while the daemon is still
// sending the rest.
#pragma once

#include <concepts>
#include <cstddef>
#include <exception>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "vorn-base/json.hpp"
#include "vorn-base/json_record.hpp"

namespace vorn::cli {

// An element type with a quicker reader for the form the daemon writes, `read_compact(text,
// pos, element)`: true when it read the element at `pos` and moved `pos` past it; false leaves
// the element to the JSON reader, with `pos` where the quicker reader stopped.
template <class T>
concept CompactReadable = requires(std::string_view text, std::size_t& pos, T& element) {
  { read_compact(text, pos, element) } -> std::same_as<bool>;
};

class JsonArrayStream {
 public:
  // Room for `bytes` more bytes after the held ones; added() says how many were written.
  std::span<char> room(std::size_t bytes);
  void added(std::size_t bytes) { held_ += bytes; }

  // Reads the held elements of type T and hands each to `each`, in order. An element whose
  // bytes may not all be held yet is left for a later call. With `complete` (no more bytes will
  // come) the array is read to its end: the reading, and the failure, are those of the whole
  // text read at once, positions included.
  template <class T, class Each>
  void read(Each& each, bool complete);

 private:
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
};

template <class T, class Each>
void JsonArrayStream::read(Each& each, bool complete) {
  if (finished_) return;
  const std::string_view rest(buffer_.data() + begin_, held_ - begin_);
  std::size_t at = 0;  // the first byte of `rest` not yet read
  bool first = first_;
  // The element a compact reader fills, reused so that its lists keep their room.
  [[maybe_unused]] T compact{};
  for (;;) {
    if constexpr (CompactReadable<T>) {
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
