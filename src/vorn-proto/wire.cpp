/*
 * Decodes in two passes over the same bytes: Checker walks them against the descriptor, and only
 * if it finds no fault does protobuf parse them. Checker reads through Reader, a cursor that
 * reports running out of bytes as nullopt or false, and turns that into text. Nested messages and
 * packed lists get a Reader of their own over their slice, so an inner value cannot reach into the
 * bytes after it. The first fault ends the walk, and each message level puts its name in front as
 * the error returns, so the text reads from the outermost message inwards.
 */
#include "vorn-proto/wire.hpp"

#include <fmt/format.h>
#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>

#include <cstdint>

namespace vorn::proto {
namespace {

namespace pb = google::protobuf;

// The outermost message has depth 0, so depth 100 still passes and 101 is refused. The limit
// bounds the recursion that nested input can cause, for messages and unknown groups alike.
constexpr int kMaxDepth = 100;

// These are the low three bits of a field's key; the bits above them are the field number. 0x1a is
// 26, or 3 * 8 + 2: field 3, length-delimited.
enum WireType : std::uint32_t {
  kVarint = 0,
  kFixed64 = 1,
  kLengthDelimited = 2,
  kStartGroup = 3,
  kEndGroup = 4,
  kFixed32 = 5,
};

std::string_view wire_type_name(std::uint32_t t) {
  switch (t) {
    case kVarint:
      return "varint";
    case kFixed64:
      return "64-bit";
    case kLengthDelimited:
      return "length-delimited";
    case kStartGroup:
      return "start-group";
    case kEndGroup:
      return "end-group";
    case kFixed32:
      return "32-bit";
  }
  return "invalid";
}

std::uint32_t expected_wire_type(const pb::FieldDescriptor& field) {
  switch (field.type()) {
    case pb::FieldDescriptor::TYPE_INT32:
    case pb::FieldDescriptor::TYPE_INT64:
    case pb::FieldDescriptor::TYPE_UINT32:
    case pb::FieldDescriptor::TYPE_UINT64:
    case pb::FieldDescriptor::TYPE_SINT32:
    case pb::FieldDescriptor::TYPE_SINT64:
    case pb::FieldDescriptor::TYPE_BOOL:
    case pb::FieldDescriptor::TYPE_ENUM:
      return kVarint;
    case pb::FieldDescriptor::TYPE_FIXED64:
    case pb::FieldDescriptor::TYPE_SFIXED64:
    case pb::FieldDescriptor::TYPE_DOUBLE:
      return kFixed64;
    case pb::FieldDescriptor::TYPE_FIXED32:
    case pb::FieldDescriptor::TYPE_SFIXED32:
    case pb::FieldDescriptor::TYPE_FLOAT:
      return kFixed32;
    case pb::FieldDescriptor::TYPE_GROUP:
      return kStartGroup;
    case pb::FieldDescriptor::TYPE_STRING:
    case pb::FieldDescriptor::TYPE_BYTES:
    case pb::FieldDescriptor::TYPE_MESSAGE:
      return kLengthDelimited;
  }
  return kLengthDelimited;
}

bool valid_utf8(std::string_view s) {
  std::size_t i = 0;
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  while (i < s.size()) {
    unsigned char c = p[i];
    std::size_t n = 0;
    std::uint32_t cp = 0;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xe0) == 0xc0) {
      n = 1;
      cp = c & 0x1f;
    } else if ((c & 0xf0) == 0xe0) {
      n = 2;
      cp = c & 0x0f;
    } else if ((c & 0xf8) == 0xf0) {
      n = 3;
      cp = c & 0x07;
    } else {
      return false;
    }
    // The last continuation byte sits at i + n and must lie inside the string: with a size of 2, i
    // = 0 and n = 2, the test 2 >= 2 refuses before p[2] is read.
    if (i + n >= s.size()) return false;
    for (std::size_t k = 1; k <= n; ++k) {
      unsigned char cc = p[i + k];
      if ((cc & 0xc0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3f);
    }
    // Refuses encodings longer than the code point needs (c0 80 decodes to 0, which fits one
    // byte), values past the Unicode range (f4 90 80 80 gives 0x110000) and surrogates.
    if ((n == 1 && cp < 0x80) || (n == 2 && cp < 0x800) || (n == 3 && cp < 0x10000) ||
        cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) {
      return false;
    }
    i += n + 1;
  }
  return true;
}

// A cursor over the bytes of one message.
class Reader {
 public:
  explicit Reader(std::string_view bytes) : p_(bytes.data()), end_(bytes.data() + bytes.size()) {}

  bool at_end() const { return p_ == end_; }

  // Reads a varint of at most 10 bytes; nullopt when truncated or too long.
  std::optional<std::uint64_t> varint() {
    std::uint64_t value = 0;
    // Seven bits a byte, lowest group first: ac 02 gives 0x2c + (2 << 7) = 300.
    for (int shift = 0; shift < 70; shift += 7) {
      if (p_ == end_) return std::nullopt;
      auto b = static_cast<std::uint8_t>(*p_++);
      // The tenth byte has room for bit 63 alone, so a value above 1 would overflow. A
      // continuation bit there is refused too, which caps the length at ten bytes.
      if (shift == 63 && b > 1) return std::nullopt;
      value |= static_cast<std::uint64_t>(b & 0x7f) << shift;
      if ((b & 0x80) == 0) return value;
    }
    return std::nullopt;
  }

  bool skip(std::size_t n) {
    if (static_cast<std::size_t>(end_ - p_) < n) return false;
    p_ += n;
    return true;
  }

  std::optional<std::string_view> bytes(std::uint64_t n) {
    // The length comes from the input and may need all 64 bits, so it is compared at full width;
    // the narrowing below then loses nothing.
    if (static_cast<std::uint64_t>(end_ - p_) < n) return std::nullopt;
    std::string_view v(p_, static_cast<std::size_t>(n));
    p_ += n;
    return v;
  }

 private:
  // Both point into the caller's buffer, which must outlive the Reader and the views bytes()
  // returns.
  const char* p_;
  const char* end_;
};

// Keeps no state between calls: message and known_field recurse into each other, with the depth
// passed along.
class Checker {
 public:
  // Checks one message body; on failure returns the "Message.field: reason" chain.
  std::optional<std::string> message(const pb::Descriptor& d, std::string_view bytes, int depth) {
    if (depth > kMaxDepth) return fmt::format("{}: recursion limit reached", d.name());
    Reader r(bytes);
    while (!r.at_end()) {
      auto key = r.varint();
      if (!key) return fmt::format("{}: invalid key: truncated varint", d.name());
      // With the key held to 32 bits, the field number is at most 2^29 - 1 and fits an int.
      if (*key > 0xffffffffULL) return fmt::format("{}: invalid key value: {}", d.name(), *key);
      auto wire = static_cast<std::uint32_t>(*key & 7);
      auto number = static_cast<int>(*key >> 3);
      if (wire > 5) return fmt::format("{}: invalid wire type value: {}", d.name(), wire);
      if (number == 0) return fmt::format("{}: invalid field number: 0", d.name());
      const pb::FieldDescriptor* field = d.FindFieldByNumber(number);
      if (field == nullptr) {
        if (auto err = skip_value(r, wire, number, depth)) {
          return fmt::format("{}: {}", d.name(), *err);
        }
        continue;
      }
      if (auto err = known_field(r, *field, wire, depth)) {
        return fmt::format("{}.{}: {}", d.name(), field->name(), *err);
      }
    }
    return std::nullopt;
  }

 private:
  // Moves the reader past one value so that the next read starts at a key. `number` serves only to
  // match a group's end tag.
  std::optional<std::string> skip_value(Reader& r, std::uint32_t wire, int number, int depth) {
    switch (wire) {
      case kVarint:
        if (!r.varint()) return "truncated varint";
        return std::nullopt;
      case kFixed64:
        if (!r.skip(8)) return "buffer underflow";
        return std::nullopt;
      case kFixed32:
        if (!r.skip(4)) return "buffer underflow";
        return std::nullopt;
      case kLengthDelimited: {
        auto len = r.varint();
        if (!len) return "truncated length";
        if (!r.bytes(*len)) return "length beyond the end of the message";
        return std::nullopt;
      }
      case kStartGroup: {
        if (depth > kMaxDepth) return "recursion limit reached";
        // A group carries no length, so its fields are read one by one until its end tag; running
        // out of bytes before that is an error.
        while (true) {
          auto key = r.varint();
          if (!key) return "unterminated group";
          if (*key > 0xffffffffULL) return fmt::format("invalid key value: {}", *key);
          auto w = static_cast<std::uint32_t>(*key & 7);
          auto n = static_cast<int>(*key >> 3);
          if (w > 5) return fmt::format("invalid wire type value: {}", w);
          if (n == 0) return "invalid field number: 0";
          if (w == kEndGroup) {
            // Groups nest, so the end tag must name the number that opened this one: 9b 06 opens
            // field 99 and only 9c 06 closes it.
            if (n != number) return "unexpected end group tag";
            return std::nullopt;
          }
          if (auto err = skip_value(r, w, n, depth + 1)) return err;
        }
      }
      case kEndGroup:
        return "unexpected end group tag";
    }
    return fmt::format("invalid wire type value: {}", wire);
  }

  static std::optional<std::string> check_scalar(Reader& r, std::uint32_t wire) {
    switch (wire) {
      case kVarint:
        if (!r.varint()) return std::string("truncated varint");
        return std::nullopt;
      case kFixed64:
        if (!r.skip(8)) return std::string("buffer underflow");
        return std::nullopt;
      case kFixed32:
        if (!r.skip(4)) return std::string("buffer underflow");
        return std::nullopt;
      default:
        return std::string("unexpected wire type");
    }
  }

  std::optional<std::string> known_field(Reader& r, const pb::FieldDescriptor& field,
                                         std::uint32_t wire, int depth) {
    std::uint32_t expected = expected_wire_type(field);
    // Strings, bytes and messages are length-delimited element by element, so a length there never
    // means a packed list.
    bool packable = field.is_repeated() && expected != kLengthDelimited && expected != kStartGroup;
    if (packable && wire == kLengthDelimited) {
      auto len = r.varint();
      if (!len) return "truncated length";
      auto body = r.bytes(*len);
      if (!body) return "length beyond the end of the message";
      // An element must end within the list: 1a 01 80 fails here even when more bytes follow in
      // the message. An empty list passes.
      Reader packed(*body);
      while (!packed.at_end()) {
        if (auto err = check_scalar(packed, expected)) return fmt::format("packed: {}", *err);
      }
      return std::nullopt;
    }
    if (wire != expected) {
      return fmt::format("invalid wire type: {} (expected {})", wire_type_name(wire),
                         wire_type_name(expected));
    }
    if (expected == kStartGroup) {
      // Groups do not exist in proto3; nothing vorn defines has one.
      return "groups are not supported";
    }
    if (expected != kLengthDelimited) return check_scalar(r, expected);
    auto len = r.varint();
    if (!len) return "truncated length";
    auto body = r.bytes(*len);
    if (!body) return "length beyond the end of the message";
    if (field.type() == pb::FieldDescriptor::TYPE_STRING && !valid_utf8(*body)) {
      return "invalid string value: data is not UTF-8 encoded";
    }
    if (field.type() == pb::FieldDescriptor::TYPE_MESSAGE) {
      return message(*field.message_type(), *body, depth + 1);
    }
    return std::nullopt;
  }
};

}  // namespace

std::optional<std::string> check_wire(const pb::Descriptor& descriptor, std::string_view bytes) {
  Checker checker;
  if (auto err = checker.message(descriptor, bytes, 0)) {
    return fmt::format("failed to decode Protobuf message: {}", *err);
  }
  return std::nullopt;
}

Result<void> decode_message(pb::Message& message, std::string_view bytes) {
  // Cleared before the check, so a message refused by it comes back empty rather than with its
  // earlier content.
  message.Clear();
  if (auto err = check_wire(*message.GetDescriptor(), bytes)) {
    return failure(StatusCode::kInternal, *err);
  }
  if (!message.ParseFromArray(bytes.data(), static_cast<int>(bytes.size()))) {
    return failure(StatusCode::kInternal,
                   fmt::format("failed to decode Protobuf message: {}: invalid message",
                               message.GetDescriptor()->name()));
  }
  return {};
}

std::string encode_message(const pb::Message& message) {
  std::string out;
  message.SerializeToString(&out);
  return out;
}

}  // namespace vorn::proto
