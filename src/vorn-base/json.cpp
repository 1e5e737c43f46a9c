/*
 * Turns JSON text into values and values into JSON text. The reader walks one input with a single
 * position, pos_: the begin, next and end calls take containers apart, the read calls take one
 * value, and a mismatch throws a JsonError with line and column. Strings without escapes can be
 * handed out as views of the input; others are decoded into scratch_, which the next decoded
 * string overwrites. The skip and ignore functions walk the text without building values. The
 * writer appends to one output string, and floats in messages and in output are laid out from the
 * same shortest digits.
 */
#include "vorn-base/codec/json.hpp"

#include <fmt/format.h>

#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <nlohmann/json.hpp>
#include <system_error>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "vorn-base/text/text.hpp"

namespace vorn::json {

JsonError::JsonError(std::string detail, std::size_t line, std::size_t column)
    : Error(fmt::format("{} at line {} column {}", detail, line, column)),
      detail_(std::move(detail)),
      line_(line),
      column_(column) {}

namespace {

bool is_digit(int c) { return c >= '0' && c <= '9'; }

// The position of the first byte at or after `pos` that ends a run of plain string bytes (a
// quote, a backslash or a control character), or the input's size. Eight bytes at a time while
// none of them can be one. The bytes of the run (and maybe a few after it) are or-ed into
// `seen`, so that a caller can tell an all-ASCII run by its high bits.
std::size_t json_plain_run_end(std::string_view in, std::size_t pos, std::uint64_t& seen) noexcept {
  constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
  constexpr std::uint64_t kHigh = 0x8080808080808080ULL;
#if defined(__SSE2__)
  // Sixteen bytes at a time where the processor compares them at once: most strings of an
  // answer end within their first sixteen bytes.
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i control_max = _mm_set1_epi8(0x1F);
  while (in.size() - pos >= 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in.data() + pos));
    // A byte is below 0x20 when the unsigned minimum with 0x1F leaves it unchanged.
    const __m128i special =
        _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)),
                     _mm_cmpeq_epi8(_mm_min_epu8(v, control_max), v));
    const auto mask = static_cast<unsigned>(_mm_movemask_epi8(special));
    const auto high = static_cast<unsigned>(_mm_movemask_epi8(v));
    if (mask != 0) {
      // With the quote at byte 5, mask is 0b100000, `first` is 5 and (1 << 5) - 1 keeps the bits
      // of bytes 0 to 4, so a non-ASCII byte after the string does not count.
      const int first = std::countr_zero(mask);
      // Only the run's own bytes count: those before the special one.
      if ((high & ((1u << first) - 1)) != 0) seen |= kHigh;
      return pos + static_cast<std::size_t>(first);
    }
    if (high != 0) seen |= kHigh;
    pos += 16;
  }
#endif
  // Flags zero bytes: 0x00 - 1 borrows and sets the high bit, and ~v drops bytes that had it set
  // before. After the xor with a repeated quote, a quote is such a zero byte.
  const auto has_zero_byte = [](std::uint64_t v) { return (v - kOnes) & ~v & kHigh; };
  while (in.size() - pos >= 8) {
    std::uint64_t w;
    std::memcpy(&w, in.data() + pos, 8);
    // Bytes below 0x20 set their high bit in w - 0x20..20 (bytes above a flagged one may too,
    // through the borrow, never bytes below it).
    const std::uint64_t special = has_zero_byte(w ^ (kOnes * '"')) |
                                  has_zero_byte(w ^ (kOnes * '\\')) |
                                  ((w - kOnes * 0x20) & ~w & kHigh);
    // The whole word goes in, so bytes past the closing quote may set a high bit. That costs the
    // caller a needless UTF-8 check and cannot hide a byte that needs one.
    seen |= w;
    // A flag sits in the top bit of its byte: a quote at byte 2 gives bit 23, and 23 / 8 is 2.
    if (special != 0) {
      // The lowest flagged byte is the first special one (a borrow only runs upwards from a
      // byte that is special itself); on a big-endian host the byte loop below finds it.
      if constexpr (std::endian::native == std::endian::little)
        return pos + static_cast<std::size_t>(std::countr_zero(special)) / 8;
      break;
    }
    pos += 8;
  }
  while (pos < in.size()) {
    const auto c = static_cast<unsigned char>(in[pos]);
    if (c == '"' || c == '\\' || c < 0x20) break;
    seen |= c;
    ++pos;
  }
  return pos;
}

std::size_t json_plain_run_end(std::string_view in, std::size_t pos) noexcept {
  std::uint64_t seen = 0;
  return json_plain_run_end(in, pos, seen);
}

// Whether no byte or-ed into `seen` has its high bit set (the text is ASCII, so valid UTF-8).
bool json_run_is_ascii(std::uint64_t seen) noexcept { return (seen & 0x8080808080808080ULL) == 0; }

// The shortest decimal digits of a finite, non-zero value and the exponent of its first digit
// (value = 0.d1d2d3... * 10^(exponent + 1)).
template <class F>
void shortest_digits(F value, bool& negative, std::string& digits, int& exponent) {
  // 1234.5 comes out of to_chars as 1.2345e+03, which gives the digits 12345 and the exponent 3.
  char buf[64];
  const auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  std::string_view text(buf, static_cast<std::size_t>(res.ptr - buf));
  negative = !text.empty() && text.front() == '-';
  if (negative) text.remove_prefix(1);
  const std::size_t e = text.find('e');
  digits.clear();
  for (char c : text.substr(0, e)) {
    if (c != '.') digits += c;
  }
  exponent = 0;
  std::string_view exp = text.substr(e + 1);
  // from_chars takes a minus sign but no plus, so the plus is cut off first.
  if (!exp.empty() && exp.front() == '+') exp.remove_prefix(1);
  std::from_chars(exp.data(), exp.data() + exp.size(), exponent);
}

// The compact layout of a shortest-digit float: plain decimals for moderate magnitudes, an
// exponent (without padding) beyond them.
template <class F>
std::string compact_float(F value, int max_integer_digits, int min_leading_zeros_exclusive) {
  if (value == 0) return std::signbit(value) ? "-0.0" : "0.0";
  bool negative = false;
  std::string digits;
  int exponent = 0;
  shortest_digits(value, negative, digits, exponent);
  const int length = static_cast<int>(digits.size());
  const int kk = exponent + 1;  // 10^(kk-1) <= |value| < 10^kk
  const int k = kk - length;
  std::string out = negative ? "-" : "";
  // `kk` is where the decimal point falls, counted from the first digit, and `k` the number of
  // zeros needed to reach it. For 1500.0 the digits are 15, kk is 4 and k is 2: 15, two zeros,
  // then .0 so the text still reads as a float.
  if (0 <= k && kk <= max_integer_digits) {
    out += digits;
    out.append(static_cast<std::size_t>(k), '0');
    out += ".0";
  } else if (0 < kk && kk <= max_integer_digits) {
    out += digits.substr(0, static_cast<std::size_t>(kk));
    out += '.';
    out += digits.substr(static_cast<std::size_t>(kk));
  } else if (min_leading_zeros_exclusive < kk && kk <= 0) {
    // 0.0015 has the digits 15 and kk -2: two zeros go between the point and the digits.
    out += "0.";
    out.append(static_cast<std::size_t>(-kk), '0');
    out += digits;
  } else {
    out += digits[0];
    if (length > 1) {
      out += '.';
      out += digits.substr(1);
    }
    out += 'e';
    out += std::to_string(kk - 1);
  }
  return out;
}

}  // namespace

// Writes a float for an error message, without an exponent whatever its size: 1e20 becomes 1
// followed by twenty zeros and .0. Infinities and NaN are named first, since their to_chars text
// holds no digits to split.
std::string float_display(double value) {
  if (!std::isfinite(value)) return std::isnan(value) ? "NaN" : (value < 0 ? "-inf" : "inf");
  if (value == 0) return std::signbit(value) ? "-0.0" : "0.0";
  bool negative = false;
  std::string digits;
  int exponent = 0;
  shortest_digits(value, negative, digits, exponent);
  const int length = static_cast<int>(digits.size());
  const int kk = exponent + 1;
  std::string out = negative ? "-" : "";
  if (kk >= length) {
    out += digits;
    out.append(static_cast<std::size_t>(kk - length), '0');
    out += ".0";
  } else if (kk > 0) {
    out += digits.substr(0, static_cast<std::size_t>(kk));
    out += '.';
    out += digits.substr(static_cast<std::size_t>(kk));
  } else {
    out += "0.";
    out.append(static_cast<std::size_t>(-kk), '0');
    out += digits;
  }
  return out;
}

// Names a number's kind and, unless `redacted`, its value. With `redacted` the bare kind is
// answered, so the number from the input does not travel into an error text.
std::string describe(const Number& n, bool redacted) {
  switch (n.kind) {
    case Number::Kind::Unsigned:
      return redacted ? "integer" : fmt::format("integer `{}`", n.u);
    case Number::Kind::Signed:
      return redacted ? "integer" : fmt::format("integer `{}`", n.i);
    case Number::Kind::Float:
      break;
  }
  return redacted ? "floating point" : fmt::format("floating point `{}`", float_display(n.f));
}

// ---------------------------------------------------------------------------------------------
// Reader: positions and failures

JsonReader::Position JsonReader::position_of(std::size_t index) const noexcept {
  const std::string_view before = in_.substr(0, index);
  const std::size_t nl = before.rfind('\n');
  const std::size_t start_of_line = nl == std::string_view::npos ? 0 : nl + 1;
  std::size_t line = 1;
  for (std::size_t i = 0; i < start_of_line; ++i) {
    if (before[i] == '\n') ++line;
  }
  return {line, index - start_of_line};
}

void JsonReader::fail_at(std::size_t index, std::string_view detail) const {
  const Position p = position_of(index);
  throw JsonError(std::string(detail), p.line, p.column);
}

// For a byte that was already eaten: pos_ is one past it, which is its column counted from 1.
void JsonReader::fail(std::string_view detail) const { fail_at(pos_, detail); }

// For a byte that was looked at but not eaten: adding one gives its column counted from 1, as
// fail() would after eating it. At the end of the input there is no such byte, so the size is the
// limit.
void JsonReader::fail_at_peek(std::string_view detail) const {
  fail_at(std::min(in_.size(), pos_ + 1), detail);
}

void JsonReader::fail_invalid_type(const Number& found, std::string_view expected,
                                   bool redacted) const {
  fail(fmt::format("invalid type: {}, expected {}", describe(found, redacted), expected));
}

void JsonReader::fail_invalid_value(const Number& found, std::string_view expected,
                                    bool redacted) const {
  fail(fmt::format("invalid value: {}, expected {}", describe(found, redacted), expected));
}

// Consumes a scalar before reporting it, so that the message can name it and the position is just
// past it. A malformed one, such as nulx, fails with its own syntax error instead. Arrays and
// objects are named by kind and left unread.
void JsonReader::fail_invalid_type(std::string_view expected, bool redacted) {
  std::string found;
  const int c = peek();
  switch (c) {
    case 'n':
      eat();
      parse_ident("ull");
      found = "null";
      break;
    case 't':
      eat();
      parse_ident("rue");
      found = redacted ? "boolean" : "boolean `true`";
      break;
    case 'f':
      eat();
      parse_ident("alse");
      found = redacted ? "boolean" : "boolean `false`";
      break;
    case '"':
      eat();
      parse_string_body();
      found = redacted ? "string" : "string " + vorn::quoted(scratch_);
      break;
    case '[':
      found = "sequence";
      break;
    case '{':
      found = "map";
      break;
    default:
      if (c == '-' || is_digit(c)) {
        found = describe(parse_any_number(), redacted);
        break;
      }
      fail_at_peek("expected value");
  }
  fail(fmt::format("invalid type: {}, expected {}", found, expected));
}

// ---------------------------------------------------------------------------------------------
// Reader: tokens

int JsonReader::skip_blanks() noexcept {
  while (pos_ < in_.size()) {
    const char c = in_[pos_];
    // The cast to unsigned char keeps bytes of 0x80 and up positive, apart from the -1 that means
    // the end of the input.
    if (c != ' ' && c != '\n' && c != '\t' && c != '\r') return static_cast<unsigned char>(c);
    ++pos_;
  }
  return -1;
}

// The caller has eaten the first letter, which picked the word; `rest` is what must follow. Input
// that stops early and a wrong letter give different errors.
void JsonReader::parse_ident(std::string_view rest) {
  for (char expected : rest) {
    if (pos_ >= in_.size()) fail("EOF while parsing a value");
    if (in_[pos_++] != expected) fail("expected ident");
  }
}

// Called as a container opens. The counter fails on reaching zero, so a starting value of 3 lets
// two levels open and refuses the third. That bounds the recursion of read_any_into.
void JsonReader::enter() {
  if (--remaining_depth_ == 0) fail_at_peek("recursion limit exceeded");
}

void JsonReader::begin_object() {
  enter();
  eat();
}

void JsonReader::begin_array() {
  enter();
  eat();
}

// Answers false at the closing brace and leaves it for end_object. `first` starts true and must be
// kept by the caller across the loop: it decides whether a comma is required or refused before the
// key. `key` points into the input or into scratch_, so it has to be copied if it is needed after
// another string is decoded.
bool JsonReader::next_key(bool& first, std::string_view& key) {
  int c = skip_space();
  if (c == '}') return false;
  if (c == ',' && !first) {
    eat();
    c = skip_space();
  } else if (c >= 0) {
    if (!first) fail_at_peek("expected `,` or `}`");
    first = false;
  } else {
    fail_at_peek("EOF while parsing an object");
  }
  if (c == '"') {
    eat();
    if (plain_string_body(key)) return true;
    parse_string_body();
    key = scratch_;
    return true;
  }
  if (c == '}') fail_at_peek("trailing comma");
  if (c >= 0) fail_at_peek("key must be a string");
  fail_at_peek("EOF while parsing a value");
}

void JsonReader::read_colon() {
  const int c = skip_space();
  if (c == ':') {
    eat();
    return;
  }
  if (c >= 0) fail_at_peek("expected `:`");
  fail_at_peek("EOF while parsing an object");
}

void JsonReader::end_object() {
  leave();
  const int c = skip_space();
  if (c == '}') {
    eat();
    return;
  }
  if (c == ',') fail_at_peek("trailing comma");
  if (c >= 0) fail_at_peek("trailing characters");
  fail_at_peek("EOF while parsing an object");
}

// The array twin of next_key: false at the closing bracket, which end_array eats, and true with
// pos_ at the first byte of the element.
bool JsonReader::next_element(bool& first) {
  int c = skip_space();
  if (c == ']') return false;
  if (c == ',' && !first) {
    eat();
    c = skip_space();
  } else if (c >= 0) {
    if (!first) fail_at_peek("expected `,` or `]`");
    first = false;
  } else {
    fail_at_peek("EOF while parsing a list");
  }
  if (c == ']') fail_at_peek("trailing comma");
  if (c >= 0) return true;
  fail_at_peek("EOF while parsing a value");
}

// A caller that wants a fixed number of elements may stop early: for [1,2,3] after two reads, the
// comma is eaten, 3 is found and the error is `trailing characters`.
void JsonReader::end_array() {
  leave();
  const int c = skip_space();
  if (c == ']') {
    eat();
    return;
  }
  if (c == ',') {
    eat();
    if (skip_space() == ']') fail_at_peek("trailing comma");
    fail_at_peek("trailing characters");
  }
  if (c >= 0) fail_at_peek("trailing characters");
  fail_at_peek("EOF while parsing a list");
}

void JsonReader::finish() {
  if (skip_space() >= 0) fail_at_peek("trailing characters");
}

// ---------------------------------------------------------------------------------------------
// Reader: strings

bool JsonReader::plain_string_body(std::string_view& text) {
  // Takes a string whose closing quote comes before a backslash or control character, as a view of
  // the input without a copy. On false pos_ has not moved, so parse_string_body can start over
  // from the same place.
  std::uint64_t seen = 0;
  const std::size_t end = json_plain_run_end(in_, pos_, seen);
  if (end == in_.size() || in_[end] != '"') return false;
  text = in_.substr(pos_, end - pos_);
  pos_ = end + 1;
  // The UTF-8 check is skipped when no high bit was seen. pos_ is moved past the quote first, so a
  // failure is reported at the same place as from parse_string_body.
  if (!json_run_is_ascii(seen) && !is_valid_utf8(text)) fail("invalid unicode code point");
  return true;
}

// Alternates between copying a plain run and decoding one escape: a\nb adds a, then a newline,
// then b. UTF-8 is checked once at the closing quote, over the assembled text.
void JsonReader::parse_string_body() {
  scratch_.clear();
  for (;;) {
    const std::size_t start = pos_;
    pos_ = json_plain_run_end(in_, pos_);
    scratch_.append(in_.data() + start, pos_ - start);
    if (pos_ == in_.size()) fail("EOF while parsing a string");
    const char c = in_[pos_];
    ++pos_;
    if (c == '"') {
      if (!is_valid_utf8(scratch_)) fail("invalid unicode code point");
      return;
    }
    if (c != '\\') fail("control character (\\u0000-\\u001F) found while parsing a string");
    parse_escape();
  }
}

std::uint16_t JsonReader::decode_hex_escape() {
  if (in_.size() - pos_ < 4) {
    pos_ = in_.size();
    fail("EOF while parsing a string");
  }
  std::uint16_t value = 0;
  bool ok = true;
  // The loop goes through four digits even after a bad one, so the failure is placed behind the
  // group. For 00e9 the value runs 0, 0, 14, 233.
  for (int i = 0; i < 4; ++i) {
    const char c = in_[pos_ + static_cast<std::size_t>(i)];
    int digit = -1;
    if (c >= '0' && c <= '9') digit = c - '0';
    if (c >= 'a' && c <= 'f') digit = c - 'a' + 10;
    if (c >= 'A' && c <= 'F') digit = c - 'A' + 10;
    if (digit < 0) ok = false;
    value = static_cast<std::uint16_t>(value * 16 + (digit < 0 ? 0 : digit));
  }
  pos_ += 4;
  if (!ok) fail("invalid escape");
  return value;
}

void JsonReader::parse_escape() {
  if (pos_ >= in_.size()) fail("EOF while parsing a string");
  const char c = in_[pos_++];
  switch (c) {
    case '"':
    case '\\':
    case '/':
      scratch_ += c;
      return;
    case 'b':
      scratch_ += '\b';
      return;
    case 'f':
      scratch_ += '\f';
      return;
    case 'n':
      scratch_ += '\n';
      return;
    case 'r':
      scratch_ += '\r';
      return;
    case 't':
      scratch_ += '\t';
      return;
    case 'u':
      break;
    default:
      fail("invalid escape");
  }
  const std::uint16_t n1 = decode_hex_escape();
  // D800 to DBFF opens a surrogate pair and DC00 to DFFF closes one. A closing half in first place
  // is refused; a value outside both ranges is a character by itself.
  if (n1 >= 0xDC00 && n1 <= 0xDFFF) fail("lone leading surrogate in hex escape");
  if (n1 < 0xD800 || n1 > 0xDBFF) {
    append_utf8(scratch_, n1);
    return;
  }
  // A leading surrogate: the trailing one must follow as a second escape.
  for (char expected : std::string_view("\\u")) {
    if (pos_ >= in_.size()) fail("EOF while parsing a string");
    if (in_[pos_++] != expected) fail("unexpected end of hex escape");
  }
  const std::uint16_t n2 = decode_hex_escape();
  if (n2 < 0xDC00 || n2 > 0xDFFF) fail("lone leading surrogate in hex escape");
  append_utf8(scratch_, 0x10000 + ((static_cast<char32_t>(n1 - 0xD800) << 10) |
                                   static_cast<char32_t>(n2 - 0xDC00)));
}

void JsonReader::ignore_escape() {
  if (pos_ >= in_.size()) fail("EOF while parsing a string");
  switch (in_[pos_++]) {
    case '"':
    case '\\':
    case '/':
    case 'b':
    case 'f':
    case 'n':
    case 'r':
    case 't':
      return;
    case 'u':
      decode_hex_escape();
      return;
    default:
      fail("invalid escape");
  }
}

// Walks to the closing quote without touching scratch_, so text held there stays intact. The
// skipped bytes are not checked for UTF-8.
void JsonReader::ignore_string_body() {
  for (;;) {
    pos_ = json_plain_run_end(in_, pos_);
    if (pos_ == in_.size()) fail("EOF while parsing a string");
    const char c = in_[pos_];
    if (c == '"') {
      ++pos_;
      return;
    }
    if (c != '\\') fail("control character (\\u0000-\\u001F) found while parsing a string");
    ++pos_;
    ignore_escape();
  }
}

std::string JsonReader::read_string(std::string_view expected, bool redacted) {
  if (peek_value() != '"') fail_invalid_type(expected, redacted);
  eat();
  if (std::string_view text; plain_string_body(text)) return std::string(text);
  parse_string_body();
  // The text leaves with its buffer: a long string is not copied once more.
  return std::move(scratch_);
}

// The view points into the input or, for a string with escapes, into held_, where the decoded text
// stays after scratch_ is reused. It must be taken from held_.front(): moving a short string may
// copy its bytes to a new place.
std::string_view JsonReader::read_string_view(std::string_view expected, bool redacted) {
  if (peek_value() != '"') fail_invalid_type(expected, redacted);
  eat();
  if (std::string_view text; plain_string_body(text)) return text;
  parse_string_body();
  held_.push_front(std::move(scratch_));
  scratch_.clear();
  return held_.front();
}

bool JsonReader::read_bool(std::string_view expected, bool redacted) {
  const int c = peek_value();
  if (c == 't') {
    eat();
    parse_ident("rue");
    return true;
  }
  if (c == 'f') {
    eat();
    parse_ident("alse");
    return false;
  }
  fail_invalid_type(expected, redacted);
}

// ---------------------------------------------------------------------------------------------
// Reader: numbers

Number JsonReader::parse_any_number() {
  if (peek() == '-') {
    eat();
    return parse_integer(false);
  }
  return parse_integer(true);
}

Number JsonReader::read_number(std::string_view expected, bool redacted) {
  const int c = peek_value();
  if (c != '-' && !is_digit(c)) fail_invalid_type(expected, redacted);
  return parse_any_number();
}

// Integers are accepted as well as floats. Above 2^53 the conversion may round: 9007199254740993
// becomes 9007199254740992.
double JsonReader::read_double(std::string_view expected, bool redacted) {
  const Number n = read_number(expected, redacted);
  switch (n.kind) {
    case Number::Kind::Unsigned:
      return static_cast<double>(n.u);
    case Number::Kind::Signed:
      return static_cast<double>(n.i);
    case Number::Kind::Float:
      break;
  }
  return n.f;
}

float JsonReader::read_float(bool redacted) {
  // Too large a value for a float is not an error here: 1e39 becomes infinity, while 3.4028235e38,
  // a little above the largest float, comes back as that largest float.
  const double d = read_double("f32", redacted);
  // Converting a double beyond float's range is undefined: round by hand at the edge (the
  // midpoint above FLT_MAX rounds to infinity, ties to even).
  const double magnitude = std::fabs(d);
  if (magnitude >= 0x1.ffffffp127)
    return std::copysign(std::numeric_limits<float>::infinity(),
                         static_cast<float>(std::signbit(d) ? -1 : 1));
  if (magnitude > std::numeric_limits<float>::max()) {
    return std::copysign(std::numeric_limits<float>::max(),
                         static_cast<float>(std::signbit(d) ? -1 : 1));
  }
  return static_cast<float>(d);
}

// `pos_` is at the first digit; a minus sign, if any, was consumed just before it.
Number JsonReader::parse_integer(bool positive) {
  // Steps back over the minus sign, so that float_from_text can hand the signed text to
  // from_chars.
  const std::size_t start = positive ? pos_ : pos_ - 1;
  if (pos_ >= in_.size()) fail("EOF while parsing a value");
  const char c = in_[pos_++];
  if (c == '0') {
    if (is_digit(peek())) fail_at_peek("invalid number");
    return parse_number_rest(positive, 0, start);
  }
  if (c < '1' || c > '9') fail("invalid number");
  std::uint64_t significand = static_cast<std::uint64_t>(c - '0');
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  for (;;) {
    const int d = peek();
    if (!is_digit(d)) return parse_number_rest(positive, significand, start);
    const auto digit = static_cast<std::uint64_t>(d - '0');
    // Asks whether the next digit would overflow before adding it. kMax / 10 is
    // 1844674407370955161 and kMax % 10 is 5, so 18446744073709551615 still fits and
    // 18446744073709551616 goes on as a float.
    if (significand >= kMax / 10 && (significand > kMax / 10 || digit > kMax % 10)) {
      return parse_long_integer(positive, start);
    }
    eat();
    significand = significand * 10 + digit;
  }
}

Number JsonReader::parse_number_rest(bool positive, std::uint64_t significand, std::size_t start) {
  const int c = peek();
  // With a fraction or exponent the significand is dropped and the number is read again from
  // `start`, so it is rounded once.
  if (c == '.') return parse_decimal(positive, start);
  if (c == 'e' || c == 'E') return parse_exponent(positive, start);
  Number n;
  if (positive) {
    n.kind = Number::Kind::Unsigned;
    n.u = significand;
    return n;
  }
  // Unsigned subtraction wraps. 2^63 turns into the smallest int64, which is negative and kept;
  // 2^63 + 1 turns into a positive value and 0 stays 0, so both fall into the float branch.
  const auto negated = static_cast<std::int64_t>(0 - significand);
  if (negated >= 0) {
    // Below i64's range, or minus zero: a float.
    n.kind = Number::Kind::Float;
    n.f = -static_cast<double>(significand);
    return n;
  }
  n.kind = Number::Kind::Signed;
  n.i = negated;
  return n;
}

// The digits are skipped, not collected: the value needs more than 64 bits and becomes a float
// even without a point or exponent.
Number JsonReader::parse_long_integer(bool positive, std::size_t start) {
  while (is_digit(peek())) eat();
  const int c = peek();
  if (c == '.') return parse_decimal(positive, start);
  if (c == 'e' || c == 'E') return parse_exponent(positive, start);
  return float_from_text(positive, start);
}

Number JsonReader::parse_decimal(bool positive, std::size_t start) {
  eat();  // '.'
  bool any = false;
  while (is_digit(peek())) {
    eat();
    any = true;
  }
  if (!any) {
    if (peek() >= 0) fail_at_peek("invalid number");
    fail_at_peek("EOF while parsing a value");
  }
  const int c = peek();
  if (c == 'e' || c == 'E') return parse_exponent(positive, start);
  return float_from_text(positive, start);
}

Number JsonReader::parse_exponent(bool positive, std::size_t start) {
  eat();  // 'e' or 'E'
  const int sign = peek();
  if (sign == '+' || sign == '-') eat();
  if (pos_ >= in_.size()) fail("EOF while parsing a value");
  if (!is_digit(static_cast<unsigned char>(in_[pos_++]))) fail("invalid number");
  while (is_digit(peek())) eat();
  return float_from_text(positive, start);
}

Number JsonReader::float_from_text(bool positive, std::size_t start) {
  const char* first = in_.data() + start;
  const char* last = in_.data() + pos_;
  double value = 0;
  // from_chars does not depend on the locale and leaves `value` as it was when the result is out
  // of range, so that case is settled by hand below.
  const auto res = std::from_chars(first, last, value);
  if (res.ec == std::errc::result_out_of_range) {
    // Too large or too small for a double: tell them apart by the decimal exponent.
    const std::string_view text(first, static_cast<std::size_t>(last - first));
    long exponent = 0;
    const std::size_t e = text.find_first_of("eE");
    if (e != std::string_view::npos) {
      std::string_view digits = text.substr(e + 1);
      const bool negative_exponent = !digits.empty() && digits.front() == '-';
      if (!digits.empty() && (digits.front() == '-' || digits.front() == '+')) {
        digits.remove_prefix(1);
      }
      for (char d : digits) {
        exponent = std::min<long>(exponent * 10 + (d - '0'), 1'000'000'000L);
      }
      if (negative_exponent) exponent = -exponent;
    }
    const std::string_view mantissa = text.substr(0, e);
    long integer_digits = 0;
    bool leading = true;
    for (char d : mantissa) {
      if (d == '.') break;
      if (d == '-') continue;
      if (leading && d == '0') continue;
      leading = false;
      ++integer_digits;
    }
    // 1e400 gives 1 + 400, which is positive and so too large; 1e-400 gives 1 - 400 and becomes
    // zero with its sign kept.
    if (integer_digits + exponent > 0) fail("number out of range");
    value = positive ? 0.0 : -0.0;
  } else if (res.ec != std::errc{} || std::isinf(value)) {
    fail("number out of range");
  }
  Number n;
  n.kind = Number::Kind::Float;
  n.f = value;
  return n;
}

// Checks digits, point and exponent without computing a value, so 1e400 is passed over here where
// parse_any_number would refuse it.
void JsonReader::ignore_integer() {
  const int c = peek();
  if (c >= 0) eat();
  if (c == '0') {
    if (is_digit(peek())) fail_at_peek("invalid number");
  } else if (c >= '1' && c <= '9') {
    while (is_digit(peek())) eat();
  } else {
    fail("invalid number");
  }
  // `next` is read once: after ignore_decimal it still holds the point, so an exponent that
  // ignore_decimal has already taken is not looked for again.
  const int next = peek();
  if (next == '.') ignore_decimal();
  if (next == 'e' || next == 'E') ignore_exponent();
}

void JsonReader::ignore_decimal() {
  eat();
  bool any = false;
  while (is_digit(peek())) {
    eat();
    any = true;
  }
  if (!any) fail_at_peek("invalid number");
  const int c = peek();
  if (c == 'e' || c == 'E') ignore_exponent();
}

void JsonReader::ignore_exponent() {
  eat();
  const int sign = peek();
  if (sign == '+' || sign == '-') eat();
  const int c = peek();
  if (c >= 0) eat();
  if (!is_digit(c)) fail("invalid number");
  while (is_digit(peek())) eat();
}

// ---------------------------------------------------------------------------------------------
// Reader: whole values

nlohmann::json JsonReader::read_any() {
  nlohmann::json out;
  read_any_into(out);
  return out;
}

// Fills `out` in place and calls itself for elements and members; begin_array and begin_object
// count the depth. The number kinds are kept apart: 1 is stored unsigned, -1 signed, 1.0 as a
// float.
void JsonReader::read_any_into(nlohmann::json& out) {
  const int c = peek_value();
  switch (c) {
    case 'n':
      eat();
      parse_ident("ull");
      out = nullptr;
      return;
    case 't':
      eat();
      parse_ident("rue");
      out = true;
      return;
    case 'f':
      eat();
      parse_ident("alse");
      out = false;
      return;
    case '"':
      eat();
      parse_string_body();
      out = scratch_;
      return;
    case '[': {
      begin_array();
      out = nlohmann::json::array();
      bool first = true;
      while (next_element(first)) {
        // A null is appended first and then filled in, so the nested value is built in its place
        // inside the array.
        out.push_back(nullptr);
        read_any_into(out.back());
      }
      end_array();
      return;
    }
    case '{': {
      begin_object();
      out = nlohmann::json::object();
      bool first = true;
      std::string_view key;
      while (next_key(first, key)) {
        // The copy is needed: `key` may point into scratch_, which a string inside the member's
        // value overwrites.
        std::string k(key);
        read_colon();
        // A repeated member replaces the earlier one.
        read_any_into(out[k]);
      }
      end_object();
      return;
    }
    default:
      break;
  }
  if (c != '-' && !is_digit(c)) fail_at_peek("expected value");
  const Number n = parse_any_number();
  switch (n.kind) {
    case Number::Kind::Unsigned:
      out = n.u;
      return;
    case Number::Kind::Signed:
      out = n.i;
      return;
    case Number::Kind::Float:
      out = n.f;
      return;
  }
}

// Walks over one value with a loop instead of recursion, so the depth counter of enter() plays no
// part. frames_ is a stack of open containers, true for an object. For {"a":[1]} true is pushed
// after the colon and false before the 1; the end of the 1 pops false, the bracket pops true, and
// the brace finds the stack empty and returns.
void JsonReader::skip_value() {
  frames_.clear();
  for (;;) {
    const int c = skip_space();
    if (c < 0) fail_at_peek("EOF while parsing a value");
    bool opened = false;
    bool is_object = false;
    switch (c) {
      case 'n':
        eat();
        parse_ident("ull");
        break;
      case 't':
        eat();
        parse_ident("rue");
        break;
      case 'f':
        eat();
        parse_ident("alse");
        break;
      case '-':
        eat();
        ignore_integer();
        break;
      case '"':
        eat();
        ignore_string_body();
        break;
      case '[':
      case '{':
        eat();
        opened = true;
        is_object = c == '{';
        break;
      default:
        if (!is_digit(c)) fail_at_peek("expected value");
        ignore_integer();
    }
    // After a scalar, or at the start of a container: close what ends here.
    bool accept_comma = !opened;
    // A scalar ends inside the container on top of the stack, which is taken off to be looked at;
    // with none, the scalar was the whole value.
    if (!opened) {
      if (frames_.empty()) return;
      is_object = frames_.back();
      frames_.pop_back();
    }
    for (;;) {
      const int n = skip_space();
      if (n == ',' && accept_comma) {
        eat();
        break;
      }
      if ((n == ']' && !is_object) || (n == '}' && is_object)) {
        eat();
        if (frames_.empty()) return;
        is_object = frames_.back();
        frames_.pop_back();
        accept_comma = true;
        continue;
      }
      if (n < 0) {
        fail_at_peek(is_object ? "EOF while parsing an object" : "EOF while parsing a list");
      }
      // After an item, neither a comma nor the right closing mark is an error. In a container just
      // opened, what stands here is its first item, which is read further on.
      if (accept_comma) fail_at_peek(is_object ? "expected `,` or `}`" : "expected `,` or `]`");
      break;
    }
    // In an object the key and colon are taken here, so that the top of the loop sees a value in
    // both kinds of container.
    if (is_object) {
      const int q = skip_space();
      if (q < 0) fail_at_peek("EOF while parsing an object");
      if (q != '"') fail_at_peek("key must be a string");
      eat();
      ignore_string_body();
      const int colon = skip_space();
      if (colon < 0) fail_at_peek("EOF while parsing an object");
      if (colon != ':') fail_at_peek("expected `:`");
      eat();
    }
    frames_.push_back(is_object);
  }
}

// ---------------------------------------------------------------------------------------------
// Writer

std::string format_float(float value) { return compact_float(value, 13, -6); }
// Plain decimals hold up to sixteen digits before the point and go down to 0.00001: 1e15 gives
// 1000000000000000.0, 1e16 gives 1e16, and 0.000001 gives 1e-6.
std::string format_double(double value) { return compact_float(value, 16, -5); }

namespace {

void append_escaped_byte(std::string& out, char c) {
  switch (c) {
    case '"':
      out += "\\\"";
      return;
    case '\\':
      out += "\\\\";
      return;
    case '\b':
      out += "\\b";
      return;
    case '\t':
      out += "\\t";
      return;
    case '\n':
      out += "\\n";
      return;
    case '\f':
      out += "\\f";
      return;
    case '\r':
      out += "\\r";
      return;
    default:
      break;
  }
  if (static_cast<unsigned char>(c) < 0x20) {
    static constexpr char kHex[] = "0123456789abcdef";
    out += "\\u00";
    out += kHex[(c >> 4) & 0xf];
    out += kHex[c & 0xf];
    return;
  }
  out += c;
}

}  // namespace

namespace {

// Whether any of the eight bytes in v needs more than a copy: below 0x20, '"', '\\' or above 0x7f.
// A borrow can only mark bytes above one that is really marked, so "none" is exact.
constexpr bool needs_attention(std::uint64_t v) {
  constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
  constexpr std::uint64_t kHigh = 0x8080808080808080ULL;
  // The tests leave their answer in the top bit of a byte: 0x1F - 0x20 borrows and sets it, 0x20 -
  // 0x20 does not. The xor turns a quote into 0, where subtracting 1 does the same.
  const std::uint64_t control = v - kOnes * 0x20;
  const std::uint64_t quote = (v ^ (kOnes * '"')) - kOnes;
  const std::uint64_t backslash = (v ^ (kOnes * '\\')) - kOnes;
  const std::uint64_t quote_zero = quote & ~(v ^ (kOnes * '"'));
  const std::uint64_t backslash_zero = backslash & ~(v ^ (kOnes * '\\'));
  return ((control & ~v) | quote_zero | backslash_zero | v) & kHigh;
}

}  // namespace

void append_string(std::string& out, std::string_view text) {
  out += '"';
  // One pass: runs that need no escape are copied whole, multi-byte sequences are checked where
  // they stand. Only text that turns out not to be UTF-8 takes the decoding path, from the first
  // bad sequence on (a valid prefix decodes to itself).
  const std::size_t n = text.size();
  // What comes before `start` is already in the output; the bytes from `start` to `i` are checked
  // but not yet copied. For a"b the run a is copied, the escape follows, and start moves to b.
  std::size_t start = 0;
  std::size_t i = 0;
  while (i < n) {
    // Eight plain bytes at a time: none below 0x20, none a quote or backslash, none above 0x7f.
    while (n - i >= 8) {
      std::uint64_t v;
      std::memcpy(&v, text.data() + i, 8);
      if (needs_attention(v)) break;
      i += 8;
    }
    if (i >= n) break;
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x20 && c < 0x80 && c != '"' && c != '\\') {
      ++i;
      continue;
    }
    if (c < 0x80) {
      out.append(text.data() + start, i - start);
      append_escaped_byte(out, text[i]);
      start = ++i;
      continue;
    }
    std::size_t next = i;
    const char32_t cp = decode_utf8(text, next);
    // decode_utf8 answers kReplacementChar for a bad sequence, but the text may hold that very
    // character; its three bytes EF BF BD tell the two apart.
    const bool valid = cp != kReplacementChar || text.substr(i, next - i) == "\xEF\xBF\xBD";
    if (valid) {
      i = next;
      continue;
    }
    out.append(text.data() + start, i - start);
    std::size_t pos = i;
    // From here the rest is decoded one code point at a time: ASCII still goes through the
    // escapes, and a bad sequence is written as kReplacementChar.
    while (pos < n) {
      const char32_t d = decode_utf8(text, pos);
      if (d < 0x80) {
        append_escaped_byte(out, static_cast<char>(d));
      } else {
        append_utf8(out, d);
      }
    }
    out += '"';
    return;
  }
  out.append(text.data() + start, n - start);
  out += '"';
}

// A key is half a member: its value must be written next, and after_key_ records that a key has
// just gone out.
void JsonWriter::key(std::string_view k) {
  before_item();
  append_string(out_, k);
  out_ += indented_ ? ": " : ":";
  after_key_ = true;
}

void JsonWriter::null_value() {
  before_value();
  out_ += "null";
  after_value();
}

void JsonWriter::bool_value(bool v) {
  before_value();
  out_ += v ? "true" : "false";
  after_value();
}

void JsonWriter::uint_value(std::uint64_t v) {
  before_value();
  // 24 bytes hold the longest case, twenty digits. to_chars adds no terminating zero, so the text
  // ends at res.ptr.
  char buf[24];
  const auto res = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, res.ptr);
  after_value();
}

void JsonWriter::int_value(std::int64_t v) {
  before_value();
  char buf[24];
  const auto res = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, res.ptr);
  after_value();
}

void JsonWriter::float_value(float v) {
  // JSON has no infinity or NaN, so null is written instead. The test comes ahead of
  // before_value() because null_value() makes that call itself.
  if (!std::isfinite(v)) return null_value();
  before_value();
  // Formatted as a float, not widened first: 0.1f gives 0.1, while its double value would give
  // 0.10000000149011612.
  out_ += format_float(v);
  after_value();
}

void JsonWriter::double_value(double v) {
  if (!std::isfinite(v)) return null_value();
  before_value();
  out_ += format_double(v);
  after_value();
}

void JsonWriter::string_value(std::string_view v) {
  before_value();
  append_string(out_, v);
  after_value();
}

void JsonWriter::any_value(const nlohmann::json& v) {
  using Type = nlohmann::json::value_t;
  // Signed, unsigned and float numbers go to separate writers, so an unsigned value above int64's
  // range keeps its digits and 1.0 does not turn into 1.
  switch (v.type()) {
    case Type::boolean:
      return bool_value(v.get<bool>());
    case Type::number_integer:
      return int_value(v.get<std::int64_t>());
    case Type::number_unsigned:
      return uint_value(v.get<std::uint64_t>());
    case Type::number_float:
      return double_value(v.get<double>());
    case Type::string:
      return string_value(v.get_ref<const std::string&>());
    case Type::array:
      begin_array();
      for (const auto& e : v) any_value(e);
      end_array();
      return;
    case Type::object:
      // nlohmann keeps object members in a std::map: ascending byte order of the keys.
      begin_object();
      for (const auto& [k, e] : v.items()) {
        key(k);
        any_value(e);
      }
      end_object();
      return;
    // Binary and discarded values have no JSON text of their own and end up as null below.
    case Type::null:
    case Type::binary:
    case Type::discarded:
      break;
  }
  null_value();
}

}  // namespace vorn::json
