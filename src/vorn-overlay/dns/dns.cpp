/*
 * Parses a DNS query datagram into a question or a typed error, and encodes replies in network
 * byte order. parse_query_into checks the header, then has read_name bound the question name,
 * which is stored as raw wire bytes so that replies can echo it unchanged. AnswerReply::encode
 * picks the addresses and write_answer lays them out in a fixed 512-byte array; the limit from
 * answers_that_fit keeps those writes within it. StatusReply::encode builds its reply in a growing
 * vector instead. The last functions inspect or patch raw datagrams without a full parse.
 */
#include "vorn-overlay/dns/dns.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <utility>

#include "vorn-base/overloaded.hpp"
#include "vorn-base/text/text.hpp"

namespace vorn::overlay::dns {

namespace {

// Masks for the 16-bit flags word at offset 2 of the header. The response code takes its low four
// bits and the opcode bits 11 to 14.
constexpr std::uint16_t kFlagQr = 0x8000;
constexpr std::uint16_t kFlagAa = 0x0400;
constexpr std::uint16_t kFlagTc = 0x0200;
constexpr std::uint16_t kFlagRd = 0x0100;
constexpr std::uint16_t kFlagRa = 0x0080;
// The address follows this prefix, so an A record takes 16 bytes and an AAAA record 28.
constexpr std::size_t kRecordPrefix = 12;  // pointer, type, class, ttl, rdlength

// Does no bounds check: the caller must know that `at + 1` lies inside `bytes`.
std::uint16_t read_u16(ByteSpan bytes, std::size_t at) {
  return static_cast<std::uint16_t>((bytes[at] << 8) | bytes[at + 1]);
}

void push_u16(Bytes& out, std::uint16_t value) {
  out.push_back(static_cast<std::uint8_t>(value >> 8));
  out.push_back(static_cast<std::uint8_t>(value & 0xff));
}

// Calls `label` with the text of each label of a stored name, in order, up to the closing zero.
template <typename Fn>
void each_label(const Bytes& wire, Fn label) {
  std::size_t at = 0;
  while (at < wire.size() && wire[at] != 0) {
    const std::size_t length = wire[at];
    // A Name can also be built from bytes that read_name never checked, so a label running past
    // the end stops the walk.
    if (at + 1 + length > wire.size()) return;
    label(std::string_view(reinterpret_cast<const char*>(wire.data()) + at + 1, length));
    at += 1 + length;
  }
}

// Checks the question name at offset 12; the offset just past it. Uncompressed, the name is the
// bytes from 12 to there.
tl::expected<std::size_t, NameError> read_name(ByteSpan datagram) {
  // For the bytes 3 w e b 0 the walk goes from 12 to 16, finds the zero and returns 17, so the
  // stored name is the five bytes 12 to 16.
  std::size_t at = kHeaderSize;
  for (;;) {
    if (at >= datagram.size()) return tl::unexpected(NameError::runs_past_end);
    const std::uint8_t length = datagram[at];
    // Must come before the reserved-type test below, which would also match a pointer's two top
    // bits. A pointer cut off after its first byte counts as running past the end.
    if ((length & 0xc0) == 0xc0) {
      if (at + 1 >= datagram.size()) return tl::unexpected(NameError::runs_past_end);
      // A pointer must point backwards, at or after offset 12 and before every position read so
      // far; the question name starts at 12, so no target qualifies.
      return tl::unexpected(NameError::bad_pointer);
    }
    // Past this test a length is at most 63, so labels need no length check of their own.
    if ((length & 0xc0) != 0) return tl::unexpected(NameError::reserved_label_type);
    if (length == 0) return at + 1;
    if (at + 1 + length > datagram.size()) return tl::unexpected(NameError::runs_past_end);
    // Leaves one byte for the closing zero. After 192 bytes of labels, one of 61 brings the total
    // to 254 and passes, while one of 62 makes 255 and is refused.
    if (at - kHeaderSize + 1 + length > kMaxNameSize - 1) {
      return tl::unexpected(NameError::name_too_long);
    }
    at += 1 + length;
  }
}

// Writes high byte first and moves `at` on by two. It does not check for room, so callers must
// have sized `out` beforehand.
void put_u16(std::span<std::uint8_t> out, std::size_t& at, std::uint16_t value) {
  out[at++] = static_cast<std::uint8_t>(value >> 8);
  out[at++] = static_cast<std::uint8_t>(value & 0xff);
}

void push_question(Bytes& out, const Question& question) {
  out.insert(out.end(), question.name.wire().begin(), question.name.wire().end());
  push_u16(out, question.qtype);
  push_u16(out, question.qclass);
}

}  // namespace

std::string Name::to_key() const {
  std::string key;
  key_into(key);
  return key;
}

void Name::key_into(std::string& key) const {
  key.clear();
  const auto fold = [&](std::string_view text) {
    for (const char c : text) {
      key.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
    }
  };
  bool first = true;
  each_label(wire_, [&](std::string_view label) {
    // Puts the dot before each label except the first, so no trailing dot is left: "Web.Default."
    // gives "web.default", and the root name gives an empty key.
    if (!std::exchange(first, false)) key.push_back('.');
    // Plain ASCII is valid UTF-8 as it stands.
    if (std::all_of(label.begin(), label.end(),
                    [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
      fold(label);
    } else {
      fold(to_valid_utf8(label));
    }
  });
}

std::string Name::display() const {
  // A name with no bytes at all displays as empty text, unlike the root name, whose single zero
  // byte yields no labels and becomes "." below.
  if (wire_.empty()) return {};
  std::string text;
  each_label(wire_, [&](std::string_view label) {
    text += to_valid_utf8(label);
    text.push_back('.');
  });
  return text.empty() ? "." : text;
}

std::string_view rcode_name(Rcode rcode) noexcept {
  switch (rcode) {
    case Rcode::no_error:
      return "NOERROR";
    case Rcode::format_error:
      return "FORMERR";
    case Rcode::server_failure:
      return "SERVFAIL";
    case Rcode::name_error:
      return "NXDOMAIN";
    case Rcode::not_implemented:
      return "NOTIMP";
  }
  // Reached only by a value outside the enumerators.
  return "NOERROR";
}

std::string describe(NameError error) {
  switch (error) {
    case NameError::runs_past_end:
      return "name runs past the end of the packet";
    case NameError::reserved_label_type:
      return "reserved label type in name";
    case NameError::label_too_long:
      return fmt::format("label longer than {} bytes", kMaxLabelSize);
    case NameError::empty_label:
      return "empty label in name";
    case NameError::name_too_long:
      return fmt::format("name longer than {} bytes on the wire", kMaxNameSize);
    case NameError::bad_pointer:
      return "compression pointer does not point backwards into the message";
    case NameError::non_ascii:
      return "non-ASCII byte in name";
  }
  return "malformed name";
}

std::string describe(const ParseError& error) {
  // Each alternative of ParseError needs a handler here, or the visit does not compile.
  return std::visit(
      Overloaded{
          [](const TooShort& e) {
            return fmt::format("packet shorter than the {}-byte DNS header ({} bytes)", kHeaderSize,
                               e.length);
          },
          [](const NotAQuery&) { return std::string("packet is a response, not a query"); },
          [](const UnsupportedOpcode& e) { return fmt::format("unsupported opcode {}", e.opcode); },
          [](const QuestionCount& e) {
            return fmt::format("expected exactly one question, got {}", e.count);
          },
          [](const MalformedQuestion& e) {
            return fmt::format("malformed question: {}", describe(e.error));
          },
          [](const TruncatedQuestion&) { return std::string("question truncated after the name"); },
          [](const UnsupportedClass& e) {
            return fmt::format("unsupported class {}", e.question.qclass);
          },
      },
      error);
}

tl::expected<Query, ParseError> parse_query(ByteSpan datagram) {
  Query query;
  if (auto parsed = parse_query_into(datagram, query); !parsed) {
    return tl::unexpected(std::move(parsed.error()));
  }
  return query;
}

tl::expected<void, ParseError> parse_query_into(ByteSpan datagram, Query& query) {
  // Covers every header read below, so none of them checks the size again.
  if (datagram.size() < kHeaderSize) return tl::unexpected(TooShort{datagram.size()});
  const std::uint16_t id = read_u16(datagram, 0);
  const std::uint16_t flags = read_u16(datagram, 2);
  // Tested before the opcode and question count, so a response is reported as NotAQuery whatever
  // else it holds.
  if ((flags & kFlagQr) != 0) return tl::unexpected(NotAQuery{id});
  const bool rd = (flags & kFlagRd) != 0;
  // Flags of 0x2100, for example, give opcode 4 with RD set.
  const auto opcode = static_cast<std::uint8_t>((flags >> 11) & 0x0f);
  if (opcode != 0) return tl::unexpected(UnsupportedOpcode{opcode, rd, id});
  const std::uint16_t count = read_u16(datagram, 4);
  // The other three counts are not read and bytes after the question are ignored, so a query with
  // an additional record still parses.
  if (count != 1) return tl::unexpected(QuestionCount{count, rd, id});
  const auto end = read_name(datagram);
  if (!end) return tl::unexpected(MalformedQuestion{end.error(), rd, id});
  // read_name returns at most the datagram's size, so the subtraction cannot wrap. The four bytes
  // are the type and the class.
  if (datagram.size() - *end < 4) return tl::unexpected(TruncatedQuestion{rd, id});
  Question& question = query.question;
  question.name.assign(datagram.subspan(kHeaderSize, *end - kHeaderSize));
  question.qtype = read_u16(datagram, *end);
  question.qclass = read_u16(datagram, *end + 2);
  if (question.qclass != kClassIn) {
    // Moves the question into the error so that a reply can still echo it, which leaves `query`
    // without its name.
    return tl::unexpected(UnsupportedClass{std::move(question), rd, id});
  }
  query.id = id;
  query.rd = rd;
  return {};
}

void push_header(Bytes& out, std::uint16_t id, std::uint16_t flags, bool has_question,
                 std::uint16_t answers) {
  push_u16(out, id);
  push_u16(out, flags);
  push_u16(out, has_question ? 1 : 0);
  push_u16(out, answers);
  push_u16(out, 0);
  push_u16(out, 0);
}

Bytes AnswerReply::encode() const {
  const Question& question = query.question;
  // For a question type other than A or AAAA nothing matches, and the answer has no records and no
  // TC.
  const auto wanted = [&](const boost::asio::ip::address& address) {
    return (question.qtype == kTypeA && address.is_v4()) ||
           (question.qtype == kTypeAaaa && address.is_v6());
  };
  // The addresses of the question's family that fit, in order; TC when more were left.
  std::array<const boost::asio::ip::address*, kMaxReplySize / (kRecordPrefix + 4)> kept{};
  // For "web.default." the name takes 13 bytes and header and question 29, which leaves room for
  // 30 A or 17 AAAA records. `kept` has 32 slots, enough for either family.
  const std::size_t fit = answers_that_fit(question, question.qtype == kTypeAaaa);
  std::size_t count = 0;
  bool truncated = false;
  for (const auto& address : addresses) {
    if (!wanted(address)) continue;
    // Tested only once another matching address turns up, so a list that fits exactly does not set
    // TC.
    if (count == fit) {
      truncated = true;
      break;
    }
    kept[count++] = &address;
  }
  std::array<std::uint8_t, kMaxReplySize> out;
  const std::size_t size =
      write_answer(out, query, std::span(kept.data(), count), truncated, ttl, aa, ra);
  // The array starts uninitialised, so only the `size` bytes actually written are copied.
  return Bytes(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(size));
}

std::size_t answers_that_fit(const Question& question, bool v6) noexcept {
  const std::size_t used = kHeaderSize + question.name.wire().size() + 4;
  // Keeps the unsigned subtraction below from wrapping if a Name was built directly with an
  // overlong wire form.
  if (used >= kMaxReplySize) return 0;
  return (kMaxReplySize - used) / (kRecordPrefix + (v6 ? 16 : 4));
}

std::size_t write_answer(std::span<std::uint8_t, kMaxReplySize> out, const Query& query,
                         std::span<const boost::asio::ip::address* const> addresses, bool truncated,
                         std::uint32_t ttl, bool aa, bool ra) noexcept {
  std::uint16_t flags = kFlagQr;
  if (aa) flags |= kFlagAa;
  if (truncated) flags |= kFlagTc;
  if (query.rd) flags |= kFlagRd;
  if (ra) flags |= kFlagRa;
  std::size_t at = 0;
  put_u16(out, at, query.id);
  put_u16(out, at, flags);
  put_u16(out, at, 1);
  put_u16(out, at, static_cast<std::uint16_t>(addresses.size()));
  put_u16(out, at, 0);
  put_u16(out, at, 0);
  const Bytes& name = query.question.name.wire();
  std::copy(name.begin(), name.end(), out.begin() + static_cast<std::ptrdiff_t>(at));
  at += name.size();
  put_u16(out, at, query.question.qtype);
  put_u16(out, at, query.question.qclass);
  for (const auto* address : addresses) {
    put_u16(out, at, 0xc00c);  // the question name, at offset 12
    put_u16(out, at, address->is_v4() ? kTypeA : kTypeAaaa);
    put_u16(out, at, kClassIn);
    // The 32-bit TTL goes out as two halves, high one first: 65537 is written as 1 and 1.
    put_u16(out, at, static_cast<std::uint16_t>(ttl >> 16));
    put_u16(out, at, static_cast<std::uint16_t>(ttl & 0xffff));
    if (address->is_v4()) {
      const auto raw = address->to_v4().to_bytes();
      put_u16(out, at, static_cast<std::uint16_t>(raw.size()));
      std::copy(raw.begin(), raw.end(), out.begin() + static_cast<std::ptrdiff_t>(at));
      at += raw.size();
    } else {
      const auto raw = address->to_v6().to_bytes();
      put_u16(out, at, static_cast<std::uint16_t>(raw.size()));
      std::copy(raw.begin(), raw.end(), out.begin() + static_cast<std::ptrdiff_t>(at));
      at += raw.size();
    }
  }
  return at;
}

Bytes StatusReply::encode() const {
  // Response code and opcode share the flags word: NOTIMP for opcode 4 gives 0xa004 before the
  // other flags are added.
  std::uint16_t flags = kFlagQr | static_cast<std::uint16_t>(rcode) |
                        static_cast<std::uint16_t>((opcode & 0x0f) << 11);
  if (aa) flags |= kFlagAa;
  if (rd) flags |= kFlagRd;
  if (ra) flags |= kFlagRa;
  Bytes out;
  out.reserve(kHeaderSize + (question ? question->name.wire().size() + 4 : 0));
  // Without a question the reply is the bare 12-byte header with a question count of 0.
  push_header(out, id, flags, question.has_value(), 0);
  if (question) push_question(out, *question);
  return out;
}

bool is_response(ByteSpan datagram) noexcept {
  // Byte 2 is the high byte of the flags word, so its top bit is QR.
  return datagram.size() >= kHeaderSize && (datagram[2] & 0x80) != 0;
}

std::optional<std::uint16_t> peek_id(ByteSpan datagram) noexcept {
  if (datagram.size() < kHeaderSize) return std::nullopt;
  return read_u16(datagram, 0);
}

void put_id(std::span<std::uint8_t> datagram, std::uint16_t id) noexcept {
  // A shorter datagram is left untouched, and the caller is not told.
  if (datagram.size() < kHeaderSize) return;
  datagram[0] = static_cast<std::uint8_t>(id >> 8);
  datagram[1] = static_cast<std::uint8_t>(id & 0xff);
}

bool answers_question(ByteSpan response, const Question& question) noexcept {
  const Bytes& name = question.name.wire();
  // The size test comes first and covers every read below, including type and class. Records after
  // the question are allowed and not examined; neither the ID nor QR is checked here.
  if (response.size() < kHeaderSize + name.size() + 4 || read_u16(response, 4) != 1) return false;
  const auto fold = [](std::uint8_t c) {
    return c >= 'A' && c <= 'Z' ? static_cast<std::uint8_t>(c - 'A' + 'a') : c;
  };
  // Length bytes compare exactly; a compression pointer in the response never equals one.
  std::size_t label_end = 0;
  for (std::size_t i = 0; i < name.size(); ++i) {
    const std::uint8_t ours = name[i];
    const std::uint8_t theirs = response[kHeaderSize + i];
    if (i == label_end) {
      if (ours != theirs) return false;
      // Marks where the next length byte sits. For 3 w e b 0, the length at index 0 sets it to 4,
      // the index of the closing zero.
      label_end = i + 1 + ours;
    } else if (fold(ours) != fold(theirs)) {
      return false;
    }
  }
  const std::size_t at = kHeaderSize + name.size();
  return read_u16(response, at) == question.qtype && read_u16(response, at + 2) == question.qclass;
}

}  // namespace vorn::overlay::dns
