// vorn's own CBOR (RFC 8949) pull reader and writer.
//
// The writer emits the preferred serialization: shortest integer heads, definite lengths only,
// floats in the narrowest of half, single and double precision that holds the value exactly.
//
// The reader never trusts the input: every declared length is checked against the bytes that
// remain before anything is allocated, nesting is bounded, unknown values are skipped without
// recursion, and every failure is a DecodeError of one of four kinds with the byte offset where
// it applies.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vorn-base/error.hpp"

namespace vorn::cbor {

enum class Major : std::uint8_t {
  Unsigned = 0,
  Negative = 1,
  Bytes = 2,
  Text = 3,
  Array = 4,
  Map = 5,
  Tag = 6,
  Simple = 7,
};

// How a read failed.
enum class ErrorKind {
  Io,              // the input ended inside an item
  Syntax,          // the bytes are not well-formed CBOR
  Semantic,        // well-formed, but not what the record expects
  RecursionLimit,  // too many nested levels
};

class DecodeError : public Error {
 public:
  DecodeError(ErrorKind kind, std::string detail, std::optional<std::uint64_t> offset = {});

  ErrorKind kind() const noexcept { return kind_; }
  // The bare message without the offset ("missing field `labels`").
  const std::string& detail() const noexcept { return detail_; }
  std::optional<std::uint64_t> offset() const noexcept { return offset_; }

 private:
  ErrorKind kind_;
  std::string detail_;
  std::optional<std::uint64_t> offset_;
};

// Writing fails only for values the format cannot hold (a time stamp before the epoch).
class EncodeError : public Error {
 public:
  using Error::Error;
};

inline constexpr std::size_t kMaxDepth = 256;
inline constexpr std::size_t kMaxKeyLength = 4096;
// A list reserves room for at most this many bytes of elements before they arrive: a damaged or
// hostile element count costs no more than this, the rest grows as elements are read.
inline constexpr std::size_t kMaxListReserveBytes = 1 << 20;

// How many elements of `element_size` bytes to reserve for a list that announces `announced`
// elements with `remaining` input bytes left (each element takes at least one byte).
constexpr std::size_t list_reservation(std::uint64_t announced, std::size_t remaining,
                                       std::size_t element_size) {
  std::uint64_t n = announced < remaining ? announced : remaining;
  const std::uint64_t cap = kMaxListReserveBytes / (element_size == 0 ? 1 : element_size);
  if (n > cap) n = cap;
  return static_cast<std::size_t>(n);
}

class Writer {
 public:
  explicit Writer(std::vector<std::uint8_t>& out) : out_(&out) {}
  // A writer that keeps no bytes and only counts them (counted()): what a size check needs,
  // without a buffer grown to the whole encoding and copied into on the way.
  struct CountOnly {};
  explicit Writer(CountOnly) {}

  void write_unsigned(std::uint64_t value) { head(Major::Unsigned, value); }
  void write_signed(std::int64_t value);
  void write_bool(bool value) { put(value ? 0xf5 : 0xf4); }
  void write_null() { put(0xf6); }
  // The narrowest of half, single and double precision that holds the value exactly; NaN as the
  // canonical half-precision NaN.
  void write_float(double value);
  void write_text(std::string_view text);
  void write_bytes(std::span<const std::uint8_t> bytes);
  // Byte data as an array of unsigned integers, one item per byte (the form records use).
  void write_byte_array(std::span<const std::uint8_t> bytes);
  void write_array(std::uint64_t length) { head(Major::Array, length); }
  void write_map(std::uint64_t length) { head(Major::Map, length); }
  void write_tag(std::uint64_t tag) { head(Major::Tag, tag); }

  // The bytes written so far. A counting writer has none and throws.
  std::vector<std::uint8_t>& buffer();
  // A counting writer: the bytes the encoding written through it takes (0 for any other).
  std::uint64_t counted() const noexcept { return counted_; }

 private:
  void head(Major major, std::uint64_t argument);
  void put(std::uint8_t byte) {
    if (out_) {
      out_->push_back(byte);
    } else {
      ++counted_;
    }
  }
  std::vector<std::uint8_t>* out_ = nullptr;
  std::uint64_t counted_ = 0;
};

// The head of one data item: its major type, additional information and argument.
struct Head {
  Major major = Major::Unsigned;
  std::uint8_t info = 0;
  std::uint64_t arg = 0;  // the value, length, tag, simple value or float bits
  std::size_t offset = 0;

  bool indefinite() const { return info == 31; }
  bool is_break() const { return major == Major::Simple && info == 31; }
  bool is_float() const { return major == Major::Simple && info >= 25 && info <= 27; }
  double float_value() const;
};

class Reader {
 public:
  explicit Reader(std::span<const std::uint8_t> input) : in_(input) {}

  std::size_t offset() const { return pos_; }
  // The input from `start` (an earlier offset()) to the current position: the bytes of the items
  // read or skipped since.
  std::span<const std::uint8_t> read_since(std::size_t start) const {
    return in_.subspan(start, pos_ - start);
  }
  std::size_t remaining() const { return in_.size() - pos_; }
  bool at_end() const { return pos_ == in_.size(); }

  // The next head, without consuming it.
  Head peek();
  // Consumes and returns the next head.
  Head next();
  // The next byte without consuming it (Io error at the end).
  std::uint8_t peek_byte();
  // Skips tags in front of the next item; returns the innermost (last) tag skipped.
  std::optional<std::uint64_t> skip_tags();

  // After a text head: the whole string (indefinite chunks joined), checked as UTF-8.
  std::string text_body(const Head& head);
  // After a byte string head: the bytes (indefinite chunks joined), appended to `out`.
  void bytes_body(const Head& head, std::vector<std::uint8_t>& out);

  // A record key or enumeration name: tags skipped, a definite text or byte string of at most
  // 4096 bytes copied into the scratch buffer (anything else: invalid type, "str or bytes").
  // The view stays valid until the next call. `is_text` tells which kind it was.
  std::string_view read_identifier(bool* is_text = nullptr);

  // Skips one whole item, whatever its nesting (within the depth limit), without recursion.
  void skip();

  // Takes and gives back one nesting level (the error names the offset of the last head read,
  // the item being entered).
  void enter();
  void leave() { --depth_; }
  std::size_t depth() const { return depth_; }

  // Throwing helpers with the system's texts.
  [[noreturn]] void fail_io() const;
  [[noreturn]] void fail_syntax(std::string detail, std::size_t offset) const;
  [[noreturn]] static void fail(std::string detail);
  [[noreturn]] static void fail_at(std::string detail, std::size_t offset);
  [[noreturn]] void fail_invalid_type(const Head& found, std::string_view expected);
  // "invalid type: {found}, expected {expected}" with a text for what was found.
  [[noreturn]] static void fail_invalid_type_text(std::string_view found,
                                                  std::string_view expected);

  // The "found" part of an invalid-type message for an item whose head was peeked. For a byte
  // or text string the item is not consumed.
  std::string describe(const Head& head) const;

 private:
  std::uint64_t read_argument(std::uint8_t info, std::size_t start);
  const std::uint8_t* take(std::size_t n);
  void skip_string(const Head& head);

  std::span<const std::uint8_t> in_;
  std::size_t pos_ = 0;
  std::size_t depth_ = 0;
  std::size_t item_offset_ = 0;
  std::array<char, kMaxKeyLength> scratch_{};
};

// Walks the elements of an array or the entries of a map, definite or indefinite:
//   Seq seq(reader, head); while (seq.next()) { ... }
class Seq {
 public:
  Seq(Reader& reader, const Head& head)
      : reader_(reader), indefinite_(head.indefinite()), left_(head.arg) {}
  bool next();
  bool indefinite() const { return indefinite_; }
  // Declared number of items left (definite only).
  std::uint64_t left() const { return left_; }

 private:
  Reader& reader_;
  bool indefinite_;
  std::uint64_t left_;
};

// An integer as read: negative values are -1 - arg.
struct Integer {
  bool negative = false;
  std::uint64_t arg = 0;
};

// Reads an integer (tags skipped; unsigned and negative big numbers of tag 2 and 3 included).
// Anything else fails with "invalid type: {}, expected integer".
Integer read_integer(Reader& reader);
std::uint64_t read_u64(Reader& reader);
std::int64_t read_i64(Reader& reader);
// Range check for narrower fields: "invalid value: integer `{}`, expected {type_name}".
std::uint64_t check_unsigned(std::uint64_t value, std::uint64_t max, std::string_view type_name);
bool read_bool(Reader& reader);
double read_float(Reader& reader);
std::string read_text(Reader& reader);
// Byte data: an array of integers 0 to 255, or a byte string.
std::vector<std::uint8_t> read_byte_data(Reader& reader);

// "`a`", "`a` or `b`", "one of `a`, `b`, `c`".
std::string expected_names(std::span<const std::string_view> names);
// Text for an integer in messages ("integer `-5`").
std::string describe_integer(const Integer& value);
std::string describe_float(double value);
// Lossy UTF-8: every invalid sequence becomes U+FFFD.
std::string utf8_lossy(std::string_view bytes);
bool valid_utf8(std::string_view bytes);

}  // namespace vorn::cbor
