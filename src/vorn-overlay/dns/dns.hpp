// The wire side of the overlay DNS responder: one received datagram becomes a parsed query or a
// parse error, and the two replies the responder builds itself (an answer with A or AAAA records,
// and a status reply with only a response code) are encoded. Pure functions over byte spans:
// nothing here does input or output, holds state or logs.
//
// Only what the responder serves is accepted: exactly one question, opcode QUERY, class IN and no
// name compression in the question. Replies carry no EDNS record and never exceed 512 bytes.
#pragma once

#include <boost/asio/ip/address.hpp>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <tl/expected.hpp>
#include <variant>
#include <vector>

namespace vorn::overlay::dns {

using Bytes = std::vector<std::uint8_t>;
using ByteSpan = std::span<const std::uint8_t>;

inline constexpr std::size_t kHeaderSize = 12;
inline constexpr std::size_t kMaxNameSize = 255;  // on the wire, closing zero included
inline constexpr std::size_t kMaxLabelSize = 63;
inline constexpr std::size_t kMaxReplySize = 512;  // classic UDP limit; no EDNS
inline constexpr std::uint16_t kTypeA = 1;
inline constexpr std::uint16_t kTypeAaaa = 28;
inline constexpr std::uint16_t kClassIn = 1;

// A question name in wire form exactly as received (letter case kept), closing zero included.
class Name {
 public:
  Name() = default;
  explicit Name(Bytes wire) : wire_(std::move(wire)) {}

  const Bytes& wire() const noexcept { return wire_; }
  // The lookup key: labels joined by dots, ASCII A-Z lower-cased, no trailing dot.
  std::string to_key() const;
  // The same key written into `key` (its former content replaced), which keeps its storage: a
  // caller that reuses one string allocates nothing for a name of plain ASCII.
  void key_into(std::string& key) const;
  // Every label followed by a dot ("web.default."); the root name is ".".
  std::string display() const;
  // Replaces the wire form by a copy of `wire`, in this name's storage.
  void assign(std::span<const std::uint8_t> wire) { wire_.assign(wire.begin(), wire.end()); }

  bool operator==(const Name&) const = default;

 private:
  Bytes wire_;
};

struct Question {
  Name name;
  std::uint16_t qtype = 0;
  std::uint16_t qclass = 0;
  bool operator==(const Question&) const = default;
};

struct Query {
  Question question;
  std::uint16_t id = 0;
  bool rd = false;
  bool operator==(const Query&) const = default;
};

enum class Rcode : std::uint8_t {
  no_error = 0,
  format_error = 1,
  server_failure = 2,
  name_error = 3,
  not_implemented = 4,
};
// "NOERROR", "FORMERR", "SERVFAIL", "NXDOMAIN", "NOTIMP".
std::string_view rcode_name(Rcode rcode) noexcept;

enum class NameError {
  runs_past_end,
  reserved_label_type,
  label_too_long,
  empty_label,
  name_too_long,
  bad_pointer,
  non_ascii,
};
std::string describe(NameError error);

// Why a datagram is not a query the responder serves, with what it needs to answer it.
struct TooShort {
  std::size_t length;
};
struct NotAQuery {
  std::uint16_t id;
};
struct UnsupportedOpcode {
  std::uint8_t opcode;
  bool rd;
  std::uint16_t id;
};
struct QuestionCount {
  std::uint16_t count;
  bool rd;
  std::uint16_t id;
};
struct MalformedQuestion {
  NameError error;
  bool rd;
  std::uint16_t id;
};
struct TruncatedQuestion {
  bool rd;
  std::uint16_t id;
};
struct UnsupportedClass {
  Question question;
  bool rd;
  std::uint16_t id;
};
using ParseError = std::variant<TooShort, NotAQuery, UnsupportedOpcode, QuestionCount,
                                MalformedQuestion, TruncatedQuestion, UnsupportedClass>;
std::string describe(const ParseError& error);

tl::expected<Query, ParseError> parse_query(ByteSpan datagram);
// The same parse into `query`, whose storage it reuses: a caller that parses every datagram into
// one query allocates nothing once its name has grown to the longest asked. On an error `query`
// holds nothing of use.
tl::expected<void, ParseError> parse_query_into(ByteSpan datagram, Query& query);

struct AnswerReply {
  std::vector<boost::asio::ip::address> addresses;  // in the order they are to appear
  Query query;
  std::uint32_t ttl = 0;
  bool aa = false;
  bool ra = false;

  // The whole answer; records that would pass 512 bytes are dropped and TC is set.
  Bytes encode() const;
};

// The answer records of one family that fit in a reply to `question` beside its header and
// question.
std::size_t answers_that_fit(const Question& question, bool v6) noexcept;

// The bytes AnswerReply::encode gives, written into `out` without allocating: `addresses` are
// the records to appear, in order, all of the question's family and no more than fit
// (answers_that_fit); `truncated` sets TC, as when more addresses were left out. The size.
std::size_t write_answer(std::span<std::uint8_t, kMaxReplySize> out, const Query& query,
                         std::span<const boost::asio::ip::address* const> addresses, bool truncated,
                         std::uint32_t ttl, bool aa, bool ra) noexcept;

struct StatusReply {
  std::optional<Question> question;
  std::uint16_t id = 0;
  Rcode rcode = Rcode::no_error;
  bool rd = false;
  bool ra = false;
  bool aa = false;
  // The query's opcode, echoed as DNS asks; resolvers discard a reply whose opcode differs, so
  // a NOTIMP for an unsupported opcode must carry that opcode to be seen at all.
  std::uint8_t opcode = 0;

  Bytes encode() const;
};

// Appends the 12-byte header: QDCOUNT 1 or 0, the given ANCOUNT, NSCOUNT and ARCOUNT 0.
void push_header(Bytes& out, std::uint16_t id, std::uint16_t flags, bool has_question,
                 std::uint16_t answers);

// At least 12 bytes with QR set.
bool is_response(ByteSpan datagram) noexcept;
// The ID of a datagram of at least 12 bytes.
std::optional<std::uint16_t> peek_id(ByteSpan datagram) noexcept;
// Writes `id` into the header of a datagram of at least 12 bytes.
void put_id(std::span<std::uint8_t> datagram, std::uint16_t id) noexcept;
// True when the response carries exactly this one question: the same name (ASCII letters in
// either case, labels and lengths otherwise byte for byte, no compression), type and class.
bool answers_question(ByteSpan response, const Question& question) noexcept;

}  // namespace vorn::overlay::dns
