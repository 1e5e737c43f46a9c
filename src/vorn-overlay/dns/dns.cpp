#include "vorn-overlay/dns/dns.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <utility>

#include "vorn-base/overloaded.hpp"
#include "vorn-base/text/text.hpp"

namespace vorn::overlay::dns {

namespace {

constexpr std::uint16_t kFlagQr = 0x8000;
constexpr std::uint16_t kFlagAa = 0x0400;
constexpr std::uint16_t kFlagTc = 0x0200;
constexpr std::uint16_t kFlagRd = 0x0100;
constexpr std::uint16_t kFlagRa = 0x0080;
constexpr std::size_t kRecordPrefix = 12;  // pointer, type, class, ttl, rdlength

std::uint16_t read_u16(ByteSpan bytes, std::size_t at) {
  return static_cast<std::uint16_t>((bytes[at] << 8) | bytes[at + 1]);
}

void push_u16(Bytes& out, std::uint16_t value) {
  out.push_back(static_cast<std::uint8_t>(value >> 8));
  out.push_back(static_cast<std::uint8_t>(value & 0xff));
}

void push_u32(Bytes& out, std::uint32_t value) {
  push_u16(out, static_cast<std::uint16_t>(value >> 16));
  push_u16(out, static_cast<std::uint16_t>(value & 0xffff));
}

// Calls `label` with the text of each label of a stored name, in order, up to the closing zero.
template <typename Fn>
void each_label(const Bytes& wire, Fn label) {
  std::size_t at = 0;
  while (at < wire.size() && wire[at] != 0) {
    const std::size_t length = wire[at];
    if (at + 1 + length > wire.size()) return;
    label(std::string_view(reinterpret_cast<const char*>(wire.data()) + at + 1, length));
    at += 1 + length;
  }
}

// Reads the question name at offset 12; `stored` receives its wire form.
tl::expected<std::size_t, NameError> read_name(ByteSpan datagram, Bytes& stored) {
  std::size_t at = kHeaderSize;
  for (;;) {
    if (at >= datagram.size()) return tl::unexpected(NameError::runs_past_end);
    const std::uint8_t length = datagram[at];
    if ((length & 0xc0) == 0xc0) {
      if (at + 1 >= datagram.size()) return tl::unexpected(NameError::runs_past_end);
      // A pointer must point backwards, at or after offset 12 and before every position read so
      // far; the question name starts at 12, so no target qualifies.
      return tl::unexpected(NameError::bad_pointer);
    }
    if ((length & 0xc0) != 0) return tl::unexpected(NameError::reserved_label_type);
    if (length == 0) {
      stored.push_back(0);
      return at + 1;
    }
    if (at + 1 + length > datagram.size()) return tl::unexpected(NameError::runs_past_end);
    if (stored.size() + 1 + length > kMaxNameSize - 1) {
      return tl::unexpected(NameError::name_too_long);
    }
    stored.insert(stored.end(), datagram.begin() + static_cast<std::ptrdiff_t>(at),
                  datagram.begin() + static_cast<std::ptrdiff_t>(at + 1 + length));
    at += 1 + length;
  }
}

void push_question(Bytes& out, const Question& question) {
  out.insert(out.end(), question.name.wire().begin(), question.name.wire().end());
  push_u16(out, question.qtype);
  push_u16(out, question.qclass);
}

}  // namespace

std::string Name::to_key() const {
  std::string key;
  bool first = true;
  each_label(wire_, [&](std::string_view label) {
    if (!std::exchange(first, false)) key.push_back('.');
    for (const char c : to_valid_utf8(label)) {
      key.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
    }
  });
  return key;
}

std::string Name::display() const {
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
  if (datagram.size() < kHeaderSize) return tl::unexpected(TooShort{datagram.size()});
  const std::uint16_t id = read_u16(datagram, 0);
  const std::uint16_t flags = read_u16(datagram, 2);
  if ((flags & kFlagQr) != 0) return tl::unexpected(NotAQuery{id});
  const bool rd = (flags & kFlagRd) != 0;
  const auto opcode = static_cast<std::uint8_t>((flags >> 11) & 0x0f);
  if (opcode != 0) return tl::unexpected(UnsupportedOpcode{opcode, rd, id});
  const std::uint16_t count = read_u16(datagram, 4);
  if (count != 1) return tl::unexpected(QuestionCount{count, rd, id});
  Bytes stored;
  const auto end = read_name(datagram, stored);
  if (!end) return tl::unexpected(MalformedQuestion{end.error(), rd, id});
  if (datagram.size() - *end < 4) return tl::unexpected(TruncatedQuestion{rd, id});
  Question question{Name(std::move(stored)), read_u16(datagram, *end),
                    read_u16(datagram, *end + 2)};
  if (question.qclass != kClassIn) {
    return tl::unexpected(UnsupportedClass{std::move(question), rd, id});
  }
  return Query{std::move(question), id, rd};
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
  const auto wanted = [&](const boost::asio::ip::address& address) {
    return (question.qtype == kTypeA && address.is_v4()) ||
           (question.qtype == kTypeAaaa && address.is_v6());
  };
  // Count what fits first, so that the datagram is allocated once at its final size.
  std::size_t size = kHeaderSize + question.name.wire().size() + 4;
  std::size_t kept = 0;
  bool truncated = false;
  for (const auto& address : addresses) {
    if (!wanted(address)) continue;
    const std::size_t record = kRecordPrefix + (address.is_v4() ? 4 : 16);
    if (size + record > kMaxReplySize) {
      truncated = true;
      break;
    }
    size += record;
    ++kept;
  }
  std::uint16_t flags = kFlagQr;
  if (aa) flags |= kFlagAa;
  if (truncated) flags |= kFlagTc;
  if (query.rd) flags |= kFlagRd;
  if (ra) flags |= kFlagRa;
  Bytes out;
  out.reserve(size);
  push_header(out, query.id, flags, true,
              static_cast<std::uint16_t>(std::min<std::size_t>(kept, 65535)));
  push_question(out, question);
  for (const auto& address : addresses) {
    if (kept == 0) break;
    if (!wanted(address)) continue;
    --kept;
    push_u16(out, 0xc00c);  // the question name, at offset 12
    push_u16(out, address.is_v4() ? kTypeA : kTypeAaaa);
    push_u16(out, kClassIn);
    push_u32(out, ttl);
    if (address.is_v4()) {
      const auto raw = address.to_v4().to_bytes();
      push_u16(out, static_cast<std::uint16_t>(raw.size()));
      out.insert(out.end(), raw.begin(), raw.end());
    } else {
      const auto raw = address.to_v6().to_bytes();
      push_u16(out, static_cast<std::uint16_t>(raw.size()));
      out.insert(out.end(), raw.begin(), raw.end());
    }
  }
  return out;
}

Bytes StatusReply::encode() const {
  std::uint16_t flags = kFlagQr | static_cast<std::uint16_t>(rcode) |
                        static_cast<std::uint16_t>((opcode & 0x0f) << 11);
  if (aa) flags |= kFlagAa;
  if (rd) flags |= kFlagRd;
  if (ra) flags |= kFlagRa;
  Bytes out;
  out.reserve(kHeaderSize + (question ? question->name.wire().size() + 4 : 0));
  push_header(out, id, flags, question.has_value(), 0);
  if (question) push_question(out, *question);
  return out;
}

bool is_response(ByteSpan datagram) noexcept {
  return datagram.size() >= kHeaderSize && (datagram[2] & 0x80) != 0;
}

std::optional<std::uint16_t> peek_id(ByteSpan datagram) noexcept {
  if (datagram.size() < kHeaderSize) return std::nullopt;
  return read_u16(datagram, 0);
}

void put_id(std::span<std::uint8_t> datagram, std::uint16_t id) noexcept {
  if (datagram.size() < kHeaderSize) return;
  datagram[0] = static_cast<std::uint8_t>(id >> 8);
  datagram[1] = static_cast<std::uint8_t>(id & 0xff);
}

bool answers_question(ByteSpan response, const Question& question) noexcept {
  const Bytes& name = question.name.wire();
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
      label_end = i + 1 + ours;
    } else if (fold(ours) != fold(theirs)) {
      return false;
    }
  }
  const std::size_t at = kHeaderSize + name.size();
  return read_u16(response, at) == question.qtype && read_u16(response, at + 2) == question.qclass;
}

}  // namespace vorn::overlay::dns
