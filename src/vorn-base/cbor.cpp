/*
 * Encodes and decodes CBOR. The writer picks the shortest head for a value and either appends to a
 * byte vector or, with none attached, just adds up the size. The reader moves a position through
 * its input: next() decodes one head, and the caller must then consume the body that head
 * announces before asking for another. The free read functions skip tags, peek at the head to
 * check its type, and then consume it. Errors are thrown as DecodeError, and a failed read cannot
 * be resumed, because position and nesting depth are not rolled back.
 */
#include "vorn-base/codec/cbor.hpp"

#include <fmt/format.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <stdexcept>

namespace vorn::cbor {
namespace {

// Builds the message for the exception. The Io kind drops the offset even when one is given; the
// others append it when present.
std::string render(ErrorKind kind, const std::string& detail, std::optional<std::uint64_t> offset) {
  switch (kind) {
    case ErrorKind::Io:
      return detail;
    case ErrorKind::Syntax:
      return offset ? fmt::format("{} at offset {}", detail, *offset) : detail;
    case ErrorKind::Semantic:
      return offset ? fmt::format("{} at offset {}", detail, *offset) : detail;
    case ErrorKind::RecursionLimit:
      return offset ? fmt::format("{} at offset {}", detail, *offset) : detail;
  }
  return detail;
}

// Splits the 16 bits into sign, 5 exponent bits and 10 fraction bits. For 0x3e00 the exponent is
// 15 and the fraction 512, giving (512 + 1024) * 2^-10 = 1.5.
double half_to_double(std::uint16_t h) {
  const int exp = (h >> 10) & 0x1f;
  const int mant = h & 0x3ff;
  double value;
  if (exp == 0) {
    // Subnormals have no implicit leading bit and count in steps of 2^-24, so 0x0001 is 2^-24; a
    // zero fraction gives zero.
    value = std::ldexp(static_cast<double>(mant), -24);
  } else if (exp == 31) {
    value = mant == 0 ? std::numeric_limits<double>::infinity()
                      : std::numeric_limits<double>::quiet_NaN();
  } else {
    // Adding 1024 restores the implicit leading bit. The 25 is the exponent bias of 15 plus the 10
    // fraction bits that the integer mantissa is scaled up by.
    value = std::ldexp(static_cast<double>(mant + 1024), exp - 25);
  }
  // Negating rather than subtracting from zero keeps the sign of -0.0.
  return (h & 0x8000) ? -value : value;
}

// The half-precision bits of `value` when it is exactly representable.
std::optional<std::uint16_t> exact_half(double value) {
  // signbit also sees the sign of -0.0, which a comparison with zero would miss.
  const std::uint16_t sign = std::signbit(value) ? 0x8000 : 0;
  const double a = std::fabs(value);
  if (a == 0.0) return sign;
  if (std::isinf(a)) return static_cast<std::uint16_t>(sign | 0x7c00);
  int e = 0;
  std::frexp(a, &e);  // a = m * 2^e, m in [0.5, 1)
  const int exp = e - 1;
  // The largest half exponent is 15, so 65536.0 (exponent 16) does not fit.
  if (exp > 15) return std::nullopt;
  if (exp >= -14) {
    // The fraction in units of 1/1024 must be whole. For 1.5 it is 512, and the result is (15 <<
    // 10) | 512 = 0x3e00.
    const double scaled = (a / std::ldexp(1.0, exp) - 1.0) * 1024.0;
    if (scaled != std::floor(scaled)) return std::nullopt;
    return static_cast<std::uint16_t>(sign | ((exp + 15) << 10) | static_cast<int>(scaled));
  }
  // Below 2^-14 the value must be a whole number of 2^-24 steps, and that number is the fraction
  // field itself, with exponent bits of zero.
  const double scaled = a / std::ldexp(1.0, -24);
  if (scaled != std::floor(scaled) || scaled < 1.0 || scaled >= 1024.0) return std::nullopt;
  return static_cast<std::uint16_t>(sign | static_cast<int>(scaled));
}

}  // namespace

// The base class is initialised first, so render() reads detail before the member initialiser
// moves from it.
DecodeError::DecodeError(ErrorKind kind, std::string detail, std::optional<std::uint64_t> offset)
    : Error(render(kind, detail, offset)),
      kind_(kind),
      detail_(std::move(detail)),
      offset_(offset) {}

// ---------------------------------------------------------------------------------------------
// Writer

std::vector<std::uint8_t>& Writer::buffer() {
  if (!out_) throw std::logic_error("a counting CBOR writer keeps no bytes");
  return *out_;
}

// Writes the major type into the top three bits and the argument in its shortest form. Below 24 it
// sits in the first byte; otherwise 24 to 27 announce 1, 2, 4 or 8 bytes. An unsigned 500 becomes
// 19 01 f4.
void Writer::head(Major major, std::uint64_t arg) {
  const auto mt = static_cast<std::uint8_t>(static_cast<std::uint8_t>(major) << 5);
  int shift = -8;  // the highest bit shift of the argument bytes that follow the first
  std::uint8_t first = 0;
  if (arg < 24) {
    first = static_cast<std::uint8_t>(mt | arg);
  } else if (arg <= 0xff) {
    first = mt | 24;
    shift = 0;
  } else if (arg <= 0xffff) {
    first = mt | 25;
    shift = 8;
  } else if (arg <= 0xffffffffULL) {
    first = mt | 26;
    shift = 24;
  } else {
    first = mt | 27;
    shift = 56;
  }
  if (!out_) {
    // The shifts -8, 0, 8, 24 and 56 give 0, 1, 2, 4 and 8 argument bytes, matching what the loop
    // below would push.
    counted_ += 1 + static_cast<std::uint64_t>(shift + 8) / 8;
    return;
  }
  out_->push_back(first);
  // Most significant byte first, as CBOR requires. The loop does not run when shift is still -8.
  for (int s = shift; s >= 0; s -= 8) out_->push_back(static_cast<std::uint8_t>(arg >> s));
}

// Encodes the bytes as an array of integers, not as a byte string; write_bytes does the latter.
// The counting branch must agree with the real one: one byte per item, plus one for values of 24
// and above.
void Writer::write_byte_array(std::span<const std::uint8_t> bytes) {
  head(Major::Array, bytes.size());
  if (!out_) {
    counted_ += bytes.size();
    for (const std::uint8_t b : bytes) counted_ += b < 24 ? 0 : 1;
    return;
  }
  // Each item is its own head: one byte below 24, else 0x18 and the byte. Written in one pass
  // into room for the longest form, then cut to what was written.
  std::vector<std::uint8_t>& out = *out_;
  const std::size_t start = out.size();
  // This can reallocate the vector, so the write pointer is taken only afterwards.
  out.resize(start + 2 * bytes.size());
  std::uint8_t* p = out.data() + start;
  for (const std::uint8_t b : bytes) {
    if (b < 24) {
      *p++ = b;
    } else {
      *p++ = 24;
      *p++ = b;
    }
  }
  out.resize(static_cast<std::size_t>(p - out.data()));
}

// CBOR stores a negative number n as -1 - n. In two's complement that is the bitwise complement,
// so -500 is stored as 499, and the lowest int64 works too.
void Writer::write_signed(std::int64_t value) {
  if (value >= 0) {
    head(Major::Unsigned, static_cast<std::uint64_t>(value));
  } else {
    // -1 - value, computed without overflow.
    head(Major::Negative, ~static_cast<std::uint64_t>(value));
  }
}

// Uses the narrowest of half, single and double that holds the value exactly: 1.5 takes f9 3e 00,
// 100000.0 takes fa 47 c3 50 00, and 0.1 needs all eight bytes.
void Writer::write_float(double value) {
  // NaN is unequal to itself, so the round-trip test below could not match it. One fixed
  // half-precision pattern stands for every NaN, and its payload and sign are dropped.
  if (std::isnan(value)) {
    put(0xf9);
    put(0x7e);
    put(0x00);
    return;
  }
  if (auto half = exact_half(value)) {
    put(0xf9);
    put(static_cast<std::uint8_t>(*half >> 8));
    put(static_cast<std::uint8_t>(*half));
    return;
  }
  const auto single = static_cast<float>(value);
  if (static_cast<double>(single) == value) {
    const auto bits = std::bit_cast<std::uint32_t>(single);
    put(0xfa);
    for (int s = 24; s >= 0; s -= 8) put(static_cast<std::uint8_t>(bits >> s));
    return;
  }
  const auto bits = std::bit_cast<std::uint64_t>(value);
  put(0xfb);
  for (int s = 56; s >= 0; s -= 8) put(static_cast<std::uint8_t>(bits >> s));
}

// The length in the head counts bytes, not characters. The text is not checked as UTF-8 here,
// while the reading side refuses invalid text.
void Writer::write_text(std::string_view text) {
  head(Major::Text, text.size());
  if (!out_) {
    counted_ += text.size();
    return;
  }
  out_->insert(out_->end(), text.begin(), text.end());
}

void Writer::write_bytes(std::span<const std::uint8_t> bytes) {
  head(Major::Bytes, bytes.size());
  if (!out_) {
    counted_ += bytes.size();
    return;
  }
  out_->insert(out_->end(), bytes.begin(), bytes.end());
}

// ---------------------------------------------------------------------------------------------
// Reader

double Head::float_value() const {
  // The argument holds the raw bits of the float, and info tells their width. The default case
  // treats them as a double, so callers check is_float() first.
  switch (info) {
    case 25:
      return half_to_double(static_cast<std::uint16_t>(arg));
    case 26:
      return static_cast<double>(std::bit_cast<float>(static_cast<std::uint32_t>(arg)));
    default:
      return std::bit_cast<double>(arg);
  }
}

void Reader::fail_io() const { throw DecodeError(ErrorKind::Io, "failed to fill whole buffer"); }

void Reader::fail_syntax(std::string detail, std::size_t offset) const {
  throw DecodeError(ErrorKind::Syntax, std::move(detail), offset);
}

void Reader::fail(std::string detail) { throw DecodeError(ErrorKind::Semantic, std::move(detail)); }

void Reader::fail_at(std::string detail, std::size_t offset) {
  throw DecodeError(ErrorKind::Semantic, std::move(detail), offset);
}

// Takes a ready description of what was found, for callers that have no head to describe.
void Reader::fail_invalid_type_text(std::string_view found, std::string_view expected) {
  fail(fmt::format("invalid type: {}, expected {}", found, expected));
}

void Reader::fail_invalid_type(const Head& found, std::string_view expected) {
  fail_invalid_type_text(describe(found), expected);
}

// Hands out a pointer into the input and moves past n bytes. The check comes before the move, so
// the position cannot pass the end.
const std::uint8_t* Reader::take(std::size_t n) {
  if (n > remaining()) fail_io();
  const std::uint8_t* p = in_.data() + pos_;
  pos_ += n;
  return p;
}

std::uint8_t Reader::peek_byte() {
  if (at_end()) fail_io();
  return in_[pos_];
}

// Returns the argument that follows the initial byte, read big-endian. The value 31 marks an
// indefinite length or a break and carries no argument, so it yields 0; callers must look at info
// to tell it from a real zero. 28 to 30 are refused.
std::uint64_t Reader::read_argument(std::uint8_t info, std::size_t start) {
  if (info < 24) return info;
  std::size_t width = 0;
  switch (info) {
    case 24:
      width = 1;
      break;
    case 25:
      width = 2;
      break;
    case 26:
      width = 4;
      break;
    case 27:
      width = 8;
      break;
    case 31:
      return 0;
    default:
      fail_syntax(fmt::format("reserved additional information value {}", info), start);
  }
  const std::uint8_t* p = take(width);
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < width; ++i) v = (v << 8) | p[i];
  return v;
}

// Decodes one head and leaves the position at the start of its body, which the caller has to
// consume. Nothing is checked here against the length in arg.
Head Reader::next() {
  // Work on locals and build the head at the end: testing fields of the half-written struct
  // makes the compiler reload them across the byte stores.
  const std::size_t offset = pos_;
  // Kept for enter(), which reports a nesting error at the head read last.
  item_offset_ = offset;
  const std::uint8_t initial = *take(1);
  const auto major = static_cast<Major>(initial >> 5);
  const auto info = static_cast<std::uint8_t>(initial & 0x1f);
  const std::uint64_t arg = read_argument(info, offset);
  // Integers and tags need a real argument, so 31 is refused for them. For strings, arrays and
  // maps it means indefinite length, and for the simple type it is the break.
  if (info == 31 && (major == Major::Unsigned || major == Major::Negative || major == Major::Tag)) {
    fail_syntax("indefinite length on a major type that has none", offset);
  }
  // Values below 32 are not allowed in the two-byte form, so false has one encoding: f4 is
  // accepted and f8 14 is not.
  if (major == Major::Simple && info == 24 && arg < 32) {
    fail_syntax("simple value encoded in two bytes", offset);
  }
  Head h;
  h.major = major;
  h.info = info;
  h.arg = arg;
  h.offset = offset;
  return h;
}

Head Reader::peek() {
  // A failed read ends the whole read, so the position only needs restoring on success.
  const std::size_t saved = pos_;
  Head h = next();
  pos_ = saved;
  return h;
}

// Consumes any run of tags and answers the innermost one, the tag directly before the item, or
// nothing when there is none. At the end of the input it stops quietly, and the next read reports
// the error.
std::optional<std::uint64_t> Reader::skip_tags() {
  std::optional<std::uint64_t> last;
  while (pos_ < in_.size() && (in_[pos_] >> 5) == static_cast<std::uint8_t>(Major::Tag)) {
    last = next().arg;
  }
  return last;
}

// Must be paired with leave() once the container is finished. The test comes before the increment,
// so exactly kMaxDepth levels are allowed.
void Reader::enter() {
  if (depth_ >= kMaxDepth) {
    throw DecodeError(ErrorKind::RecursionLimit,
                      fmt::format("nesting limit of {} levels exceeded", kMaxDepth), item_offset_);
  }
  ++depth_;
}

// Checks lead bytes, continuation bytes and the narrower ranges that some lead bytes impose on the
// second byte. An empty string is valid.
bool valid_utf8(std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const std::size_t n = s.size();
  std::size_t i = 0;
  while (i < n) {
    // ASCII runs eight bytes at a time.
    if (i + 8 <= n) {
      std::uint64_t word;
      // memcpy avoids an unaligned read. The mask tests the top bit of all eight bytes at once, so
      // byte order does not matter.
      std::memcpy(&word, p + i, 8);
      if ((word & 0x8080808080808080ULL) == 0) {
        i += 8;
        continue;
      }
    }
    const unsigned char c = p[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    std::size_t len;
    unsigned char lo = 0x80, hi = 0xbf;
    // c0 and c1 are left out because they could only start overlong forms of ASCII.
    if (c >= 0xc2 && c <= 0xdf) {
      len = 2;
    } else if (c >= 0xe0 && c <= 0xef) {
      len = 3;
      // The bounds on the second byte rule out overlong forms (e0 and f0), surrogates (ed) and
      // code points above U+10FFFF (f4).
      if (c == 0xe0) lo = 0xa0;
      if (c == 0xed) hi = 0x9f;
    } else if (c >= 0xf0 && c <= 0xf4) {
      len = 4;
      if (c == 0xf0) lo = 0x90;
      if (c == 0xf4) hi = 0x8f;
    } else {
      return false;
    }
    if (i + len > n) return false;
    if (p[i + 1] < lo || p[i + 1] > hi) return false;
    for (std::size_t k = 2; k < len; ++k) {
      if (p[i + k] < 0x80 || p[i + k] > 0xbf) return false;
    }
    i += len;
  }
  return true;
}

// Copies valid sequences and puts U+FFFD in place of broken ones, so the result is valid UTF-8.
// The bytes e2 82 41 give one U+FFFD followed by "A": two bytes match a three-byte sequence before
// 41 breaks it.
std::string utf8_lossy(std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const std::size_t n = s.size();
  std::string out;
  out.reserve(n);
  std::size_t i = 0;
  while (i < n) {
    const unsigned char c = p[i];
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
      ++i;
      continue;
    }
    std::size_t len = 0;
    unsigned char lo = 0x80, hi = 0xbf;
    if (c >= 0xc2 && c <= 0xdf) {
      len = 2;
    } else if (c >= 0xe0 && c <= 0xef) {
      len = 3;
      if (c == 0xe0) lo = 0xa0;
      if (c == 0xed) hi = 0x9f;
    } else if (c >= 0xf0 && c <= 0xf4) {
      len = 4;
      if (c == 0xf0) lo = 0x90;
      if (c == 0xf4) hi = 0x8f;
    }
    // Length of the valid prefix (the maximal subpart replaced by one U+FFFD when cut short).
    std::size_t k = 1;
    if (len > 0) {
      while (k < len && i + k < n) {
        const unsigned char b = p[i + k];
        // Only the second byte has the special bounds; later ones use the full continuation range.
        const unsigned char l = k == 1 ? lo : 0x80;
        const unsigned char h = k == 1 ? hi : 0xbf;
        if (b < l || b > h) break;
        ++k;
      }
    }
    if (len > 0 && k == len) {
      out.append(s.substr(i, len));
    } else {
      out.append("\xef\xbf\xbd");
    }
    // k is at least 1, so the loop advances even on a byte that cannot start a sequence. The byte
    // that broke a sequence is not skipped and is examined afresh.
    i += k;
  }
  return out;
}

void Reader::skip_string(const Head& head) {
  // A skipped text is still checked as UTF-8 (each chunk on its own), without copying it.
  auto drop = [&](const Head& h) {
    // Compared as 64 bits before narrowing, so a huge announced length fails here and is not cut
    // down to a small one.
    if (h.arg > remaining()) fail_io();
    const auto n = static_cast<std::size_t>(h.arg);
    const std::uint8_t* p = take(n);
    if (h.major == Major::Text &&
        !valid_utf8(std::string_view(reinterpret_cast<const char*>(p), n))) {
      fail_syntax("invalid UTF-8 in a text string", h.offset);
    }
  };
  if (!head.indefinite()) {
    drop(head);
    return;
  }
  while (true) {
    const Head chunk = next();
    if (chunk.is_break()) return;
    // Chunks must be of the same string type and have a definite length, so strings cannot nest.
    if (chunk.major != head.major || chunk.indefinite()) {
      fail_syntax("invalid chunk in an indefinite-length string", chunk.offset);
    }
    drop(chunk);
  }
}

// Expects the head to have been consumed already and returns the whole text, with the chunks of an
// indefinite string joined.
std::string Reader::text_body(const Head& head) {
  std::string out;
  auto append = [&](const Head& h) {
    if (h.arg > remaining()) fail_io();
    const auto n = static_cast<std::size_t>(h.arg);
    const std::uint8_t* p = take(n);
    out.append(reinterpret_cast<const char*>(p), n);
  };
  if (!head.indefinite()) {
    append(head);
    if (!valid_utf8(out)) fail_syntax("invalid UTF-8 in a text string", head.offset);
    return out;
  }
  while (true) {
    const Head chunk = next();
    if (chunk.is_break()) break;
    if (chunk.major != Major::Text || chunk.indefinite()) {
      fail_syntax("invalid chunk in an indefinite-length string", chunk.offset);
    }
    // Only the new chunk is checked, so a character split over two chunks is refused although the
    // joined text would be valid.
    const std::size_t before = out.size();
    append(chunk);
    if (!valid_utf8(std::string_view(out).substr(before))) {
      fail_syntax("invalid UTF-8 in a text string", chunk.offset);
    }
  }
  return out;
}

// Appends to out without clearing it, after the caller has consumed the head.
void Reader::bytes_body(const Head& head, std::vector<std::uint8_t>& out) {
  auto append = [&](const Head& h) {
    if (h.arg > remaining()) fail_io();
    const auto n = static_cast<std::size_t>(h.arg);
    const std::uint8_t* p = take(n);
    out.insert(out.end(), p, p + n);
  };
  if (!head.indefinite()) {
    append(head);
    return;
  }
  while (true) {
    const Head chunk = next();
    if (chunk.is_break()) return;
    if (chunk.major != Major::Bytes || chunk.indefinite()) {
      fail_syntax("invalid chunk in an indefinite-length string", chunk.offset);
    }
    append(chunk);
  }
}

// Reads a short text or byte string into the reader's own scratch buffer, without allocating. The
// view stays valid only until the next call overwrites that buffer.
std::string_view Reader::read_identifier(bool* is_text) {
  skip_tags();
  const Head h = peek();
  const bool text = h.major == Major::Text;
  // The length limit is tested before the copy into the fixed buffer. An indefinite string is
  // refused as well, since its size is not known up front.
  if ((!text && h.major != Major::Bytes) || h.indefinite() || h.arg > kMaxKeyLength) {
    fail_invalid_type(h, "str or bytes");
  }
  next();
  if (h.arg > remaining()) fail_io();
  const auto n = static_cast<std::size_t>(h.arg);
  const std::uint8_t* p = take(n);
  std::memcpy(scratch_.data(), p, n);
  std::string_view view(scratch_.data(), n);
  if (text && !valid_utf8(view)) fail_syntax("invalid UTF-8 in a text string", h.offset);
  if (is_text != nullptr) *is_text = text;
  return view;
}

// Drops one complete item, however deeply nested, with an explicit stack instead of recursion. For
// 82 01 02 a frame with two items left is pushed; the two integers count it down to zero, which
// pops it and ends the loop.
void Reader::skip() {
  struct Frame {
    std::uint64_t left;  // items left (definite), or items seen (indefinite)
    bool indefinite;
    bool map;
  };
  // The depth limit bounds the stack; it lives on the heap only as far as it grows.
  std::vector<Frame> stack;
  while (true) {
    const Head h = next();
    bool complete = true;
    switch (h.major) {
      case Major::Unsigned:
      case Major::Negative:
        break;
      case Major::Bytes:
      case Major::Text:
        skip_string(h);
        break;
      case Major::Array:
      case Major::Map: {
        enter();
        const bool map = h.major == Major::Map;
        std::uint64_t items = h.arg;
        if (map && !h.indefinite()) {
          // Each entry needs at least two bytes; a count beyond the input cannot be met.
          if (items > remaining()) fail_io();
          // Keys and values are counted as separate items. The check above bounds the count by the
          // input size, so doubling it does not overflow.
          items *= 2;
        }
        // An empty container is complete at once. A frame with zero items left would wrap around
        // when it is counted down.
        if (!h.indefinite() && items == 0) {
          leave();
        } else {
          stack.push_back(Frame{h.indefinite() ? 0 : items, h.indefinite(), map});
          complete = false;
        }
        break;
      }
      case Major::Tag:
        complete = false;  // the tagged item follows
        break;
      case Major::Simple:
        // Floats, false, true, null and undefined are dropped; any other simple value has no
        // meaning in a record and is refused.
        if (!h.is_break() && !h.is_float() && !(h.info < 24 && h.arg >= 20 && h.arg <= 23)) {
          fail_syntax(fmt::format("unassigned simple value {}", h.arg), h.offset);
        }
        if (h.is_break()) {
          if (stack.empty() || !stack.back().indefinite) fail_syntax("unexpected break", h.offset);
          // left counts the items seen in an indefinite container, so an odd number in a map means
          // the last key had no value.
          if (stack.back().map && stack.back().left % 2 != 0) {
            fail_syntax("map ended after a key without a value", h.offset);
          }
          // complete stays true, so the container just closed is counted below as one item of its
          // parent.
          stack.pop_back();
          leave();
        }
        break;
    }
    if (!complete) continue;
    // One item finished: count it against the enclosing containers.
    while (!stack.empty()) {
      Frame& top = stack.back();
      if (top.indefinite) {
        // An indefinite container ends at its break and not by count, so the unwinding stops here.
        ++top.left;
        break;
      }
      if (--top.left > 0) break;
      // The last item of a definite container also completes the container, so the loop goes on to
      // count it in the next one out.
      stack.pop_back();
      leave();
    }
    if (stack.empty()) return;
  }
}

std::string describe_integer(const Integer& v) {
  if (!v.negative) return fmt::format("integer `{}`", v.arg);
  // The value is -1 - arg, and arg + 1 would wrap to 0 for the largest argument, so that text is
  // written out.
  if (v.arg == std::numeric_limits<std::uint64_t>::max()) {
    return "integer `-18446744073709551616`";
  }
  return fmt::format("integer `-{}`", v.arg + 1);
}

std::string describe_float(double value) {
  std::string text = fmt::format("{}", value);
  // A whole number such as 1.0 is formatted as "1" and gets ".0" to look like a float. The "n" in
  // the search set leaves inf and nan as they are.
  if (text.find_first_of(".eEn") == std::string::npos) text += ".0";
  return fmt::format("floating point `{}`", text);
}

std::string Reader::describe(const Head& h) const {
  switch (h.major) {
    case Major::Unsigned:
      return describe_integer(Integer{false, h.arg});
    case Major::Negative:
      return describe_integer(Integer{true, h.arg});
    case Major::Bytes:
      return "bytes";
    case Major::Text:
      return "string";
    case Major::Array:
      return "sequence";
    case Major::Map:
      return "map";
    case Major::Tag:
      return "tag";
    case Major::Simple:
      // Breaks and floats are sorted out first, because a float's arg holds raw bits that could
      // equal 20 to 23.
      if (h.is_break()) return "break";
      if (h.is_float()) return describe_float(h.float_value());
      switch (h.arg) {
        case 20:
          return "boolean `false`";
        case 21:
          return "boolean `true`";
        case 22:
          return "null";
        case 23:
          return "undefined";
        default:
          return "simple";
      }
  }
  return "unknown";
}

// Answers whether another item follows. The caller must read exactly one item after each true,
// since an indefinite sequence is judged by the byte at the current position. The closing break is
// consumed here, so the caller must stop at the first false.
bool Seq::next() {
  if (indefinite_) {
    if (reader_.peek_byte() == 0xff) {
      reader_.next();
      return false;
    }
    return true;
  }
  if (left_ == 0) return false;
  --left_;
  return true;
}

// ---------------------------------------------------------------------------------------------
// Values

Integer read_integer(Reader& r) {
  // Kept because tags 2 and 3 turn a byte string into a positive or negative big number; other
  // tags are ignored.
  const auto tag = r.skip_tags();
  const Head h = r.peek();
  switch (h.major) {
    case Major::Unsigned:
      r.next();
      return Integer{false, h.arg};
    case Major::Negative:
      r.next();
      return Integer{true, h.arg};
    case Major::Bytes:
      if (tag == 2 || tag == 3) {
        r.next();
        std::vector<std::uint8_t> bytes;
        r.bytes_body(h, bytes);
        std::size_t start = 0;
        while (start < bytes.size() && bytes[start] == 0) ++start;
        const std::size_t significant = bytes.size() - start;
        // A big number is taken over at most 16 bytes; it must then fit 64 bits.
        if (bytes.size() > 16) Reader::fail("bigint too large");
        // Leading zeros do not count, so nine bytes starting with 00 still fit, while nine
        // significant bytes do not.
        if (significant > 8) Reader::fail("integer too large");
        std::uint64_t v = 0;
        for (std::size_t i = start; i < bytes.size(); ++i) v = (v << 8) | bytes[i];
        // Tag 3 means -1 - n, the same rule as the negative major type, so v goes in unchanged.
        // The bytes c2 42 01 00 give 256.
        return Integer{tag == 3, v};
      }
      break;
    default:
      break;
  }
  r.fail_invalid_type(h, "integer");
}

std::uint64_t read_u64(Reader& r) {
  const Integer v = read_integer(r);
  if (v.negative) Reader::fail("unexpected negative integer");
  return v.arg;
}

std::int64_t read_i64(Reader& r) {
  const Integer v = read_integer(r);
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  // One limit serves both signs: the largest allowed argument gives -1 - INT64_MAX, which is
  // exactly INT64_MIN.
  if (v.arg > kMax) Reader::fail("integer too large");
  const auto magnitude = static_cast<std::int64_t>(v.arg);
  return v.negative ? -1 - magnitude : magnitude;
}

// Returns the value unchanged when it is within max, so it can wrap a read in place; 256 read as a
// u8 fails with "invalid value: integer `256`, expected u8".
std::uint64_t check_unsigned(std::uint64_t value, std::uint64_t max, std::string_view type_name) {
  if (value > max) {
    Reader::fail(fmt::format("invalid value: integer `{}`, expected {}", value, type_name));
  }
  return value;
}

bool read_bool(Reader& r) {
  r.skip_tags();
  const Head h = r.peek();
  // The info test keeps out floats whose raw bits happen to be 20 or 21, such as f9 00 14.
  if (h.major == Major::Simple && (h.arg == 20 || h.arg == 21) && h.info < 24) {
    r.next();
    return h.arg == 21;
  }
  Reader::fail_at("expected bool", h.offset);
}

// Integers are not converted: an encoded 1 is an invalid type here, while 1.0 in any of the three
// widths is accepted.
double read_float(Reader& r) {
  r.skip_tags();
  const Head h = r.peek();
  if (!h.is_float()) r.fail_invalid_type(h, "float");
  r.next();
  return h.float_value();
}

std::string read_text(Reader& r) {
  r.skip_tags();
  const Head h = r.peek();
  if (h.major != Major::Text) r.fail_invalid_type(h, "string");
  r.next();
  return r.text_body(h);
}

// Accepts both forms the writer can produce for bytes: a byte string, or an array of integers that
// must each be at most 255.
std::vector<std::uint8_t> read_byte_data(Reader& r) {
  r.skip_tags();
  const Head h = r.peek();
  std::vector<std::uint8_t> out;
  if (h.major == Major::Bytes) {
    r.next();
    r.bytes_body(h, out);
    return out;
  }
  if (h.major != Major::Array) r.fail_invalid_type(h, "array");
  r.next();
  // Counts the array against the nesting limit; the matching leave() follows once the sequence is
  // exhausted.
  r.enter();
  // Every element takes at least one byte: never reserve more than the input can hold.
  if (!h.indefinite()) out.reserve(list_reservation(h.arg, r.remaining(), 1));
  Seq seq(r, h);
  while (seq.next()) {
    out.push_back(static_cast<std::uint8_t>(check_unsigned(read_u64(r), 0xff, "u8")));
  }
  r.leave();
  return out;
}

// Words the list of accepted names for an error message: two names read "`a` or `b`", and three
// read "one of `a`, `b`, `c`".
std::string expected_names(std::span<const std::string_view> names) {
  if (names.empty()) return "no variants";
  if (names.size() == 1) return fmt::format("`{}`", names[0]);
  if (names.size() == 2) return fmt::format("`{}` or `{}`", names[0], names[1]);
  std::string out = "one of ";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += ", ";
    out += fmt::format("`{}`", names[i]);
  }
  return out;
}

}  // namespace vorn::cbor
