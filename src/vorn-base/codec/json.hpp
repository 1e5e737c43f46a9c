// vorn's own JSON pull reader and compact writer.
//
// The reader works over one contiguous buffer. Every failure is a JsonError whose text ends with
// the line and column where it was found ("{} at line {} column {}"); the column counts the bytes
// of the line consumed when the fault was detected, a byte that was only looked at included.
// Values that are read (records, lists, maps, "any JSON value") may nest at most 127 levels
// (a reader may be given another limit);
// values that are skipped (the values of unknown keys) are checked for well-formedness without
// recursion and without a depth limit.
//
// The writer produces compact JSON: no white space, the escapes \" \\ \b \t \n \f \r and \u00xx
// for the other control characters, every other character as its UTF-8 bytes (invalid UTF-8 as
// U+FFFD), floats as the shortest text that reads back to the same value, always with a decimal
// point or an exponent, and non-finite floats as null.
#pragma once

#include <cstddef>
#include <cstdint>
#include <forward_list>
#include <limits>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "vorn-base/error.hpp"

namespace vorn::json {

// A read failure: the reader's own text and where it was found.
class JsonError : public Error {
 public:
  JsonError(std::string detail, std::size_t line, std::size_t column);

  // The text without its position ("duplicate field `Name`").
  const std::string& detail() const noexcept { return detail_; }
  std::size_t line() const noexcept { return line_; }
  std::size_t column() const noexcept { return column_; }

 private:
  std::string detail_;
  std::size_t line_;
  std::size_t column_;
};

// Nesting levels a reader accepts for the values it reads (the outermost value is level 1).
inline constexpr int kMaxDepth = 127;

// A JSON number as the reader found it: a non-negative integer, a negative integer, or anything
// else (fraction, exponent, beyond 64 bits, or minus zero) as a double.
struct Number {
  enum class Kind : std::uint8_t { Unsigned, Signed, Float };
  Kind kind = Kind::Unsigned;
  std::uint64_t u = 0;
  std::int64_t i = 0;
  double f = 0;
};

// How a message names a value that was found: `integer `5``, `string "a"`, `floating point `1.0``,
// or, for a secret, the kind alone ("string").
std::string describe(const Number& n, bool redacted = false);

// The display form of a double in found-value messages: the shortest digits that read back to
// the same value, never an exponent, ".0" appended when there is no fraction
// (1.0, 0.25, 18446744073709552000.0).
std::string float_display(double value);

class JsonReader {
 public:
  explicit JsonReader(std::string_view input) : in_(input) {}
  // A reader whose values may nest `max_depth` levels (at least 1) instead of kMaxDepth.
  JsonReader(std::string_view input, int max_depth) : in_(input), remaining_depth_(max_depth + 1) {}

  // The next byte (as 0-255) without consuming it, or -1 at the end of the input.
  int peek() const noexcept {
    return pos_ < in_.size() ? static_cast<unsigned char>(in_[pos_]) : -1;
  }
  void eat() noexcept { ++pos_; }
  std::size_t offset() const noexcept { return pos_; }

  // Skips space, tab, line feed and carriage return; returns the next byte or -1. Compact JSON
  // has no white space, so a byte that is not blank is answered at once.
  int skip_space() noexcept {
    if (pos_ < in_.size() && static_cast<unsigned char>(in_[pos_]) > ' ')
      return static_cast<unsigned char>(in_[pos_]);
    return skip_blanks();
  }
  // Skips white space and returns the first byte of a value; the end of the input fails with
  // "EOF while parsing a value".
  int peek_value() {
    const int c = skip_space();
    if (c < 0) fail_at_peek("EOF while parsing a value");
    return c;
  }

  // Failures at the consumed position, and at the position that counts the next byte too.
  [[noreturn]] void fail(std::string_view detail) const;
  [[noreturn]] void fail_at_peek(std::string_view detail) const;
  // "invalid type: {found}, expected {expected}" for the value that starts here; the value is
  // scanned to name it (its own syntax faults are reported instead). A secret's value is named
  // by its kind only.
  [[noreturn]] void fail_invalid_type(std::string_view expected, bool redacted = false);
  [[noreturn]] void fail_invalid_type(const Number& found, std::string_view expected,
                                      bool redacted = false) const;
  [[noreturn]] void fail_invalid_value(const Number& found, std::string_view expected,
                                       bool redacted = false) const;

  // Typed reads. `expected` is the expectation text of a type error.
  std::string read_string(std::string_view expected = "a string", bool redacted = false);
  // A string read without a copy: a view into the input, or, for a string with escapes, into
  // its text kept by the reader. Valid while both the input and the reader live.
  std::string_view read_string_view(std::string_view expected = "a string", bool redacted = false);
  bool read_bool(std::string_view expected = "a boolean", bool redacted = false);
  // Any JSON number (other values are type errors naming `expected`).
  Number read_number(std::string_view expected, bool redacted = false);
  template <class T>
  T read_integer(bool redacted = false);
  double read_double(std::string_view expected = "f64", bool redacted = false);
  // The nearest single-precision value; beyond its range, an infinity.
  float read_float(bool redacted = false);
  // Skips white space; when the next value is null, consumes it and answers true ("expected
  // ident" when it starts with n but is not null).
  bool consume_null() {
    if (skip_space() != 'n') return false;
    eat();
    parse_ident("ull");
    return true;
  }
  // Any JSON value (objects keep later-wins members ordered by key).
  nlohmann::json read_any();
  // Checks and discards one value of any depth, without recursion and without counting depth.
  void skip_value();

  // Objects: begin_object at `{` (counts a level), then next_key until it answers false, each
  // key followed by read_colon and the value; end_object consumes `}` and gives the level back.
  void begin_object();
  bool next_key(bool& first, std::string_view& key);
  void read_colon();
  void end_object();
  // Arrays: begin_array at `[`; next_element answers true when an element starts here.
  void begin_array();
  bool next_element(bool& first);
  void end_array();

  // After the document: only white space may follow ("trailing characters").
  void finish();

 private:
  struct Position {
    std::size_t line;
    std::size_t column;
  };
  Position position_of(std::size_t index) const noexcept;
  [[noreturn]] void fail_at(std::size_t index, std::string_view detail) const;
  void enter();
  void leave() noexcept { ++remaining_depth_; }

  int skip_blanks() noexcept;
  void parse_ident(std::string_view rest);
  // Reads a string whose opening quote was consumed into scratch_.
  void parse_string_body();
  // A string whose opening quote was consumed and that holds no escape: its text in the input,
  // read without a copy (true), or nothing consumed (false).
  bool plain_string_body(std::string_view& text);
  void parse_escape();
  std::uint16_t decode_hex_escape();
  void ignore_string_body();
  void ignore_escape();
  Number parse_integer(bool positive);
  Number parse_number_rest(bool positive, std::uint64_t significand, std::size_t start);
  Number parse_long_integer(bool positive, std::size_t start);
  Number parse_decimal(bool positive, std::size_t start);
  Number parse_exponent(bool positive, std::size_t start);
  Number float_from_text(bool positive, std::size_t start);
  void ignore_integer();
  void ignore_decimal();
  void ignore_exponent();
  // The number that starts here ('-' or a digit).
  Number parse_any_number();
  void read_any_into(nlohmann::json& out);

  std::string_view in_;
  std::size_t pos_ = 0;
  int remaining_depth_ = kMaxDepth + 1;
  std::string scratch_;
  std::forward_list<std::string> held_;  // the unescaped texts read_string_view answered
  std::vector<bool> frames_;  // the enclosing arrays (false) and objects (true) of skip_value
};

template <class T>
constexpr std::string_view integer_name() {
  if constexpr (std::is_same_v<T, std::uint8_t>) return "u8";
  if constexpr (std::is_same_v<T, std::uint16_t>) return "u16";
  if constexpr (std::is_same_v<T, std::uint32_t>) return "u32";
  if constexpr (std::is_same_v<T, std::uint64_t>) return "u64";
  if constexpr (std::is_same_v<T, std::int8_t>) return "i8";
  if constexpr (std::is_same_v<T, std::int16_t>) return "i16";
  if constexpr (std::is_same_v<T, std::int32_t>) return "i32";
  if constexpr (std::is_same_v<T, std::int64_t>) return "i64";
}

template <class T>
T JsonReader::read_integer(bool redacted) {
  static_assert(std::is_integral_v<T> && !std::is_same_v<T, bool>);
  constexpr std::string_view expected = integer_name<T>();
  const Number n = read_number(expected, redacted);
  switch (n.kind) {
    case Number::Kind::Unsigned:
      if (n.u <= static_cast<std::uint64_t>(std::numeric_limits<T>::max())) {
        return static_cast<T>(n.u);
      }
      fail_invalid_value(n, expected, redacted);
    case Number::Kind::Signed:
      if constexpr (std::is_signed_v<T>) {
        if (n.i >= static_cast<std::int64_t>(std::numeric_limits<T>::min())) {
          return static_cast<T>(n.i);
        }
      }
      fail_invalid_value(n, expected, redacted);
    case Number::Kind::Float:
      break;
  }
  fail_invalid_type(n, expected, redacted);
}

// How a JsonWriter lays its text out. Compact: no white space at all. Indented: every member and
// element on a line of its own, two blanks per level, ": " after a key, and an empty object or
// array as "{}" or "[]"; no line feed after the last closing bracket.
enum class JsonLayout { compact, indented };

// Appends JSON to a string. Keys and values are written in the order they are given; commas,
// colons and (indented) line breaks are placed by the writer. Never throws (beyond allocation
// failure).
class JsonWriter {
 public:
  explicit JsonWriter(std::string& out, JsonLayout layout = JsonLayout::compact) noexcept
      : out_(out), indented_(layout == JsonLayout::indented) {}

  void begin_object() { open('{'); }
  void end_object() { close('}'); }
  void begin_array() { open('['); }
  void end_array() { close(']'); }
  void key(std::string_view k);

  void null_value();
  void bool_value(bool v);
  void uint_value(std::uint64_t v);
  void int_value(std::int64_t v);
  // Shortest round-trip text of the single-precision value (0.0, 0.1, 1e-7); non-finite as null.
  void float_value(float v);
  void double_value(double v);
  void string_value(std::string_view v);
  // A held JSON value; object members come out in ascending byte order of their keys.
  void any_value(const nlohmann::json& v);

  std::string& buffer() noexcept { return out_; }

 private:
  // Called before a member's key or a value: unless the value follows its key, the comma after the
  // previous item and, when indented inside a container, the line break and indentation.
  void before_item() {
    if (need_comma_) out_ += ',';
    if (indented_ && depth_ > 0) new_line();
  }
  void before_value() {
    if (!after_key_) before_item();
    after_key_ = false;
  }
  void after_value() { need_comma_ = true; }
  void open(char bracket) {
    before_value();
    out_ += bracket;
    ++depth_;
    need_comma_ = false;
  }
  void close(char bracket) {
    --depth_;
    // need_comma_ says whether the container just closed holds anything.
    if (indented_ && need_comma_) new_line();
    out_ += bracket;
    need_comma_ = true;
  }
  void new_line() {
    out_ += '\n';
    out_.append(2 * static_cast<std::size_t>(depth_), ' ');
  }

  std::string& out_;
  bool indented_ = false;
  int depth_ = 0;
  bool need_comma_ = false;
  bool after_key_ = false;
};

// The JSON string form of a text (quotes included), with the writer's escapes.
void append_string(std::string& out, std::string_view text);
// The writer's text of a float or double (shortest round trip, ".0" when whole).
std::string format_float(float value);
std::string format_double(double value);

}  // namespace vorn::json
