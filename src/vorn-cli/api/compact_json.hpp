// A cursor over the compact form the daemon writes its answers in, for the readers of long
// listings (tasks, services) that take the members a table shows and skip the rest. Every step
// answers false at anything else (blanks, escapes, non-ASCII text, a value of another type, a
// repeated key, an exponent, the end of the text): the JSON reader then reads the element from
// its start, into the same values or to its own failure.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string_view>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace vorn::cli::compact {

inline bool digit(char c) { return c >= '0' && c <= '9'; }

// Whether `key` is the literal. A key of 9 to 16 bytes is compared as its first and last eight
// bytes: for those lengths the compiler calls memcmp, which costs more than the compare.
template <std::size_t N>
bool key_is(std::string_view key, const char (&literal)[N]) {
  constexpr std::size_t n = N - 1;
  if (key.size() != n) return false;
  if constexpr (n > 8 && n <= 16) {
    std::uint64_t head;
    std::uint64_t tail;
    std::uint64_t literal_head;
    std::uint64_t literal_tail;
    std::memcpy(&head, key.data(), 8);
    std::memcpy(&tail, key.data() + n - 8, 8);
    std::memcpy(&literal_head, literal, 8);
    std::memcpy(&literal_tail, literal + n - 8, 8);
    return head == literal_head && tail == literal_tail;
  } else {
    return std::memcmp(key.data(), literal, n) == 0;
  }
}

// Moves `p` from the start of a string's body to one past its closing quote. False when the body
// holds an escape, a control or non-ASCII byte (`p` there) or runs to `end` (`p` there).
inline bool pass_plain_string(const char*& p, const char* end) {
#if defined(__SSE2__)
  // Sixteen bytes at a time: the first quote, backslash, control or non-ASCII byte is found at
  // once, and most strings end within their first sixteen bytes.
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i control_max = _mm_set1_epi8(0x1F);
  while (end - p >= 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    // A byte is below 0x20 when the unsigned minimum with 0x1F leaves it unchanged.
    const __m128i special =
        _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)),
                     _mm_cmpeq_epi8(_mm_min_epu8(v, control_max), v));
    const auto mask = static_cast<unsigned>(_mm_movemask_epi8(special) | _mm_movemask_epi8(v));
    if (mask == 0) {
      p += 16;
      continue;
    }
    p += std::countr_zero(mask);
    if (*p != '"') return false;
    ++p;
    return true;
  }
#endif
  for (; p != end; ++p) {
    const auto c = static_cast<unsigned char>(*p);
    if (c == '"') {
      ++p;
      return true;
    }
    if (c == '\\' || c < 0x20 || c >= 0x80) return false;
  }
  return false;
}

// Moves `p` past the number there (an integer or a decimal fraction, no exponent). False where
// it is not one.
inline bool pass_number(const char*& p, const char* end) {
  if (p != end && *p == '-') ++p;
  if (p == end) return false;
  if (*p == '0') {
    ++p;
    if (p != end && digit(*p)) return false;
  } else if (digit(*p)) {
    while (p != end && digit(*p)) ++p;
  } else {
    return false;
  }
  if (p != end && *p == '.') {
    const char* const s = ++p;
    while (p != end && digit(*p)) ++p;
    if (p == s) return false;
  }
  return p == end || (*p != 'e' && *p != 'E');
}

// Moves `p` past `word` when it starts there; false otherwise (`p` at the end when the text
// stops inside a start of `word`).
template <std::size_t N>
bool pass_word(const char*& p, const char* end, const char (&word)[N]) {
  constexpr std::size_t n = N - 1;
  const auto left = static_cast<std::size_t>(end - p);
  if (left < n) {
    if (std::memcmp(p, word, left) == 0) p = end;
    return false;
  }
  if (std::memcmp(p, word, n) != 0) return false;
  p += n;
  return true;
}

// Moves `p` past the skipped value there, checked as the JSON reader checks what it skips;
// containers nest at most `max_depth` levels (at most 64). False where it stops being one, `p`
// there (at `end` when the text stops first). One loop over the value's tokens, its open
// containers kept as bits (set: an object), instead of a call per nested value: the members a
// table does not show are most of a long listing's bytes.
inline bool pass_value(const char*& p, const char* end, int max_depth) {
  std::uint64_t objects = 0;
  int depth = 0;
value:
  if (p == end) return false;
  switch (*p) {
    case '"':
      ++p;
      if (!pass_plain_string(p, end)) return false;
      goto after;
    case '{':
      if (depth == max_depth) return false;
      ++p;
      if (p != end && *p == '}') {
        ++p;
        goto after;
      }
      objects |= std::uint64_t{1} << depth;
      ++depth;
      goto key;
    case '[':
      if (depth == max_depth) return false;
      ++p;
      if (p != end && *p == ']') {
        ++p;
        goto after;
      }
      objects &= ~(std::uint64_t{1} << depth);
      ++depth;
      goto value;
    case 't':
      if (!pass_word(p, end, "true")) return false;
      goto after;
    case 'f':
      if (!pass_word(p, end, "false")) return false;
      goto after;
    case 'n':
      if (!pass_word(p, end, "null")) return false;
      goto after;
    default:
      if (!pass_number(p, end)) return false;
      goto after;
  }
key:
  if (p == end || *p != '"') return false;
  ++p;
  if (!pass_plain_string(p, end)) return false;
  if (p == end || *p != ':') return false;
  ++p;
  goto value;
after:
  if (depth == 0) return true;
  if (p == end) return false;
  {
    const bool in_object = ((objects >> (depth - 1)) & 1) != 0;
    if (*p == ',') {
      ++p;
      if (in_object) goto key;
      goto value;
    }
    if (*p != (in_object ? '}' : ']')) return false;
  }
  ++p;
  --depth;
  goto after;
}

class Cursor {
 public:
  Cursor(std::string_view text, std::size_t pos)
      : start_(text.data()), p_(text.data() + pos), end_(text.data() + text.size()) {}

  std::size_t offset() const { return static_cast<std::size_t>(p_ - start_); }

 protected:
  // The depth to which skipped values nest; deeper ones are left to the JSON reader.
  static constexpr int kSkipDepth = 32;

  bool eat(char c) {
    if (p_ == end_ || *p_ != c) return false;
    ++p_;
    return true;
  }

  // A key seen again is the reader's duplicate-field failure.
  static bool once(unsigned& seen, unsigned bit) {
    if ((seen & bit) != 0) return false;
    seen |= bit;
    return true;
  }

  // A string of printable ASCII without escapes: its text is its bytes.
  bool plain(std::string_view& out) {
    if (!eat('"')) return false;
    const char* const s = p_;
    if (!pass_plain_string(p_, end_)) return false;
    out = std::string_view(s, static_cast<std::size_t>(p_ - 1 - s));
    return true;
  }

  // A null value reads as the field's default, as the table's records read it.
  template <class Read>
  bool nullable(Read read) {
    if (p_ != end_ && *p_ == 'n') return pass_word(p_, end_, "null");
    return read();
  }

  bool text(std::string_view& out) {
    return nullable([&] { return plain(out); });
  }

  // An unsigned integer of the type's range, null reading as 0.
  template <class Unsigned>
  bool count(Unsigned& out) {
    return nullable([&] {
      constexpr int kDigits = std::numeric_limits<Unsigned>::digits10 + 1;
      std::uint64_t value = 0;
      const char* const s = p_;
      while (p_ != end_ && digit(*p_)) {
        // One digit more than fits always in the type may still fit in 64 bits.
        if (p_ - s >= kDigits) return false;
        const auto d = static_cast<std::uint64_t>(*p_ - '0');
        if (value > (std::numeric_limits<std::uint64_t>::max() - d) / 10) return false;
        value = value * 10 + d;
        ++p_;
      }
      if (p_ == s || (*s == '0' && p_ - s > 1)) return false;
      if (value > std::numeric_limits<Unsigned>::max()) return false;
      // A fraction or an exponent makes it a float, which the reader refuses.
      if (p_ != end_ && (*p_ == '.' || *p_ == 'e' || *p_ == 'E')) return false;
      out = static_cast<Unsigned>(value);
      return true;
    });
  }

  // `{`, each member's key and `member(key)` for its value, `}`.
  template <class Member>
  bool object(Member member) {
    if (!eat('{')) return false;
    if (eat('}')) return true;
    for (;;) {
      std::string_view key;
      if (!plain(key) || !eat(':') || !member(key)) return false;
      if (eat(',')) continue;
      return eat('}');
    }
  }

  template <class Element>
  bool array(Element element) {
    if (!eat('[')) return false;
    if (eat(']')) return true;
    for (;;) {
      if (!element()) return false;
      if (eat(',')) continue;
      return eat(']');
    }
  }

  // Any value whose key the table does not read, checked as the reader checks what it skips.
  // Most such values are strings and numbers, passed here; containers take the loop.
  bool skip() {
    if (p_ == end_) return false;
    const char c = *p_;
    if (c == '"') {
      ++p_;
      return pass_plain_string(p_, end_);
    }
    if (c == '{' || c == '[') return pass_value(p_, end_, kSkipDepth);
    if (c == 't') return pass_word(p_, end_, "true");
    if (c == 'f') return pass_word(p_, end_, "false");
    if (c == 'n') return pass_word(p_, end_, "null");
    return pass_number(p_, end_);
  }

  const char* start_;
  const char* p_;
  const char* end_;
};

}  // namespace vorn::cli::compact
