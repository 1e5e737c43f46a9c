/*
 * Tests the DNS message code by building datagrams byte by byte and comparing what the parser and
 * the reply encoders do with literal bytes, sizes and error texts. The small builders stack up: a
 * header, then a name, then type and class, giving a query that can be damaged at one chosen
 * place. Parsed queries then feed the reply tests, so those depend on parsing a plain query for
 * `web`. Much of the arithmetic rests on that query taking 21 bytes: 12 of header, 5 of name, 4 of
 * type and class.
 */
#include "vorn-overlay/dns/dns.hpp"

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <variant>

namespace vorn::overlay::dns {
namespace {

// Lets push_header lay out the 12 bytes, then overwrites bytes 4 and 5, the big-endian question
// count. The count is free of what follows, so a case can promise questions that the datagram does
// not hold.
Bytes header(std::uint16_t id, std::uint16_t flags, std::uint16_t qdcount) {
  Bytes out;
  push_header(out, id, flags, false, 0);
  out[4] = static_cast<std::uint8_t>(qdcount >> 8);
  out[5] = static_cast<std::uint8_t>(qdcount);
  return out;
}

// Each label is its length byte and its text, and a zero byte ends the name: {"web"} becomes 3 'w'
// 'e' 'b' 0. Nothing checks the label length, so callers keep labels within 63 bytes.
Bytes wire_name(std::initializer_list<std::string> labels) {
  Bytes out;
  for (const auto& label : labels) {
    out.push_back(static_cast<std::uint8_t>(label.size()));
    out.insert(out.end(), label.begin(), label.end());
  }
  out.push_back(0);
  return out;
}

// The default flags set only RD. Type and class follow the name high byte first, and the id is
// 0x1234 throughout, which later tests expect back.
Bytes query_bytes(const Bytes& name, std::uint16_t qtype, std::uint16_t qclass,
                  std::uint16_t flags = 0x0100) {
  Bytes out = header(0x1234, flags, 1);
  out.insert(out.end(), name.begin(), name.end());
  for (const std::uint16_t v : {qtype, qclass}) {
    out.push_back(static_cast<std::uint8_t>(v >> 8));
    out.push_back(static_cast<std::uint8_t>(v));
  }
  return out;
}

// A name of exactly `stored` bytes on the wire: labels of 63 and a last shorter one.
Bytes name_of_size(std::size_t stored) {
  Bytes out;
  // One byte is set aside for the closing zero. For 255, 254 bytes remain: three labels of 63 take
  // 64 each, and the last 62 become a label of 61. The size must not leave exactly one byte over,
  // since that would write an empty label, which ends the name early.
  std::size_t left = stored - 1;
  while (left > 0) {
    const std::size_t label = std::min<std::size_t>(63, left - 1);
    out.push_back(static_cast<std::uint8_t>(label));
    out.insert(out.end(), label, 'a');
    left -= label + 1;
  }
  out.push_back(0);
  return out;
}

// One row of the parse table; `what` also becomes the name of the generated test, so it must stay
// unique after its punctuation is replaced.
struct ParseCase {
  std::string what;
  Bytes datagram;
  std::string expected;  // the error's display text, or "ok"
};

class ParseQueryTable : public ::testing::TestWithParam<ParseCase> {};

// Success and failure are folded into one string, so a row checks the kind of error, its numbers
// and its wording together.
TEST_P(ParseQueryTable, GivesTheQueryOrTheFirstFailingTest) {
  const auto& c = GetParam();
  const auto parsed = parse_query(c.datagram);
  EXPECT_EQ(parsed ? std::string("ok") : describe(parsed.error()), c.expected) << c.what;
}

// Takes its bytes by value, so calls can be nested and the base datagram is left as it was.
Bytes with_tail(Bytes bytes, std::initializer_list<std::uint8_t> tail) {
  bytes.insert(bytes.end(), tail.begin(), tail.end());
  return bytes;
}

// Most rows break one thing in an otherwise readable query. Flags 0x1100 are opcode 2 (0x1000 >>
// 11) plus RD. The pointer 0xc0 0x0c targets offset 12: as the whole name it points at itself, and
// after `web` it sits at offset 16 and points at the start of the name being read, so both are
// refused. Length bytes 0x40 and 0x80 carry the two top-bit patterns that are neither a label nor
// a pointer. The 255 and 256 rows pin both sides of the name limit.
INSTANTIATE_TEST_SUITE_P(
    Cases, ParseQueryTable,
    ::testing::Values(
        ParseCase{"11 bytes", Bytes(11, 0),
                  "packet shorter than the 12-byte DNS header (11 bytes)"},
        ParseCase{"QR set", query_bytes(wire_name({"web"}), 1, 1, 0x8100),
                  "packet is a response, not a query"},
        ParseCase{"opcode 2", query_bytes(wire_name({"web"}), 1, 1, 0x1100),
                  "unsupported opcode 2"},
        ParseCase{"QDCOUNT 0", header(1, 0, 0), "expected exactly one question, got 0"},
        ParseCase{"QDCOUNT 2", header(1, 0, 2), "expected exactly one question, got 2"},
        ParseCase{"header only", header(1, 0, 1),
                  "malformed question: name runs past the end of the packet"},
        ParseCase{"pointer as name", with_tail(header(1, 0, 1), {0xc0, 0x0c, 0, 1, 0, 1}),
                  "malformed question: compression pointer does not point backwards into the "
                  "message"},
        ParseCase{"pointer inside name",
                  with_tail(header(1, 0, 1), {3, 'w', 'e', 'b', 0xc0, 0x0c, 0, 1, 0, 1}),
                  "malformed question: compression pointer does not point backwards into the "
                  "message"},
        ParseCase{"pointer cut off", with_tail(header(1, 0, 1), {0xc0}),
                  "malformed question: name runs past the end of the packet"},
        ParseCase{"0x40 length byte", with_tail(header(1, 0, 1), {0x40, 0, 1, 0, 1}),
                  "malformed question: reserved label type in name"},
        ParseCase{"0x80 length byte", with_tail(header(1, 0, 1), {0x80, 0, 1, 0, 1}),
                  "malformed question: reserved label type in name"},
        ParseCase{"label past the end", with_tail(header(1, 0, 1), {5, 'a', 'b'}),
                  "malformed question: name runs past the end of the packet"},
        ParseCase{"255 stored bytes", query_bytes(name_of_size(255), 1, 1), "ok"},
        ParseCase{"256 stored bytes", query_bytes(name_of_size(256), 1, 1),
                  "malformed question: name longer than 255 bytes on the wire"},
        ParseCase{"3 bytes after the name",
                  with_tail(with_tail(header(1, 0, 1), {3, 'w', 'e', 'b', 0}), {0, 1, 0}),
                  "question truncated after the name"},
        ParseCase{"class 3", query_bytes(wire_name({"web"}), 1, 3), "unsupported class 3"},
        ParseCase{"trailing bytes ignored",
                  with_tail(query_bytes(wire_name({"web"}), 1, 1), {1, 2, 3}), "ok"}),
    [](const auto& info) {
      // GoogleTest accepts only letters, digits and underscores in a parameter name, so "QR set"
      // becomes "QR_set".
      std::string name;
      for (const char c : info.param.what) name.push_back(std::isalnum(c) ? c : '_');
      return name;
    });

// A refused query must still be answerable: the error itself carries the id, RD and opcode, or the
// whole question, since there is no parsed query to take them from.
TEST(ParseQuery, ErrorsKeepWhatTheReplyNeeds) {
  const auto opcode = parse_query(query_bytes(wire_name({"web"}), 1, 1, 0x1100));
  // std::get throws when the variant holds another error, which fails the test here instead of
  // reading wrong fields.
  const auto& unsupported = std::get<UnsupportedOpcode>(opcode.error());
  EXPECT_EQ(unsupported.opcode, 2);
  EXPECT_TRUE(unsupported.rd);
  EXPECT_EQ(unsupported.id, 0x1234);

  const auto chaos = parse_query(query_bytes(wire_name({"web"}), 16, 3));
  const auto& unsupported_class = std::get<UnsupportedClass>(chaos.error());
  EXPECT_EQ(unsupported_class.question.name.wire(), wire_name({"web"}));
  EXPECT_EQ(unsupported_class.question.qtype, 16);
  EXPECT_EQ(unsupported_class.question.qclass, 3);

  // The header promises one question but the datagram ends there.
  EXPECT_TRUE(std::holds_alternative<MalformedQuestion>(parse_query(header(7, 0, 1)).error()));
}

TEST(ParseQuery, KeepsTheNameAsReceivedAndTheKeyFoldsOnlyAsciiLetters) {
  // The literal is split after \x89 because a hex escape takes every hex digit that follows, and
  // the `f` of `fault` would be read as part of it.
  const auto parsed = parse_query(query_bytes(wire_name({"WeB",
                                                         "D\xc3\x89"
                                                         "fault"}),
                                              28, 1));
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->question.name.wire(), wire_name({"WeB",
                                                     "D\xc3\x89"
                                                     "fault"}));
  EXPECT_EQ(parsed->question.name.to_key(),
            "web.d\xc3\x89"
            "fault");
  EXPECT_EQ(parsed->question.name.display(),
            "WeB.D\xc3\x89"
            "fault.");
  EXPECT_EQ(parsed->question.qtype, 28);
  EXPECT_EQ(parsed->id, 0x1234);
  EXPECT_TRUE(parsed->rd);
  // The root name is the lone zero byte: it has no labels, so its key is empty while its display
  // form is the single dot.
  EXPECT_EQ(Name(Bytes{0}).to_key(), "");
  EXPECT_EQ(Name(Bytes{0}).display(), ".");
  // 0xff cannot occur in UTF-8; the key holds the three bytes of U+FFFD in its place.
  EXPECT_EQ(Name(wire_name({"a\xff"})).to_key(), "a\xef\xbf\xbd");
}

// One query parsed into over and over, as a listener does, ends as a fresh parse of each
// datagram: a long name, then a shorter one, then a failure, then a name again. One key string
// reused likewise gives each name's own key.
TEST(ParseQuery, AReusedQueryAndKeyEndAsFreshOnes) {
  const Bytes long_name = query_bytes(wire_name({"Tasks", "Shop_Web", "default"}), 1, 1);
  // Type and RD differ from the long query too, so a field left over from the previous parse would
  // show, not just a leftover label.
  const Bytes short_name = query_bytes(wire_name({"DB"}), 28, 1, 0);
  const Bytes utf8 = query_bytes(wire_name({"a\xff", "B"}), 1, 1);
  const Bytes chaos = query_bytes(wire_name({"web"}), 16, 3);
  Query reused;
  // Starts non-empty so that a key_into that appended instead of replacing would fail on the first
  // name.
  std::string key = "left over from before";
  for (const Bytes* datagram : {&long_name, &short_name, &chaos, &utf8, &long_name}) {
    const auto fresh = parse_query(*datagram);
    const auto into = parse_query_into(*datagram, reused);
    ASSERT_EQ(fresh.has_value(), into.has_value());
    if (!fresh) {
      EXPECT_EQ(describe(fresh.error()), describe(into.error()));
      // After a failed parse the contents of `reused` are not compared; only the next successful
      // parse has to leave it equal to a fresh one.
      continue;
    }
    EXPECT_EQ(reused, *fresh);
    reused.question.name.key_into(key);
    EXPECT_EQ(key, fresh->question.name.to_key());
  }
  EXPECT_EQ(key, "tasks.shop_web.default");
  Name(wire_name({"a\xff", "B"})).key_into(key);
  EXPECT_EQ(key, "a\xef\xbf\xbd.b");
}

// Dereferences the result unchecked, which holds because this query is well formed whatever the
// type.
Query web_query(std::uint16_t qtype) {
  return *parse_query(query_bytes(wire_name({"web"}), qtype, 1));
}

std::vector<boost::asio::ip::address> v4_addresses(int count) {
  std::vector<boost::asio::ip::address> out;
  for (int i = 0; i < count; ++i) {
    out.push_back(boost::asio::ip::make_address_v4(0x0a000000U + static_cast<unsigned>(i) + 1));
  }
  return out;
}

// Reads a big-endian field without a bounds check; `at + 1` must lie inside the reply. Offset 2 is
// the flags and 6 the answer count.
std::uint16_t u16_at(const Bytes& bytes, std::size_t at) {
  return static_cast<std::uint16_t>((bytes[at] << 8) | bytes[at + 1]);
}

TEST(AnswerReply, ThirtyOneARecordsForWebKeepThirtyAndSetTc) {
  // An A record takes 16 bytes with its name compressed, so 30 of them after the 21 bytes make
  // 501. A 31st would need 517, beyond 512, so it is dropped and TC is set.
  const Bytes thirty = AnswerReply{v4_addresses(30), web_query(1), 30, true, false}.encode();
  EXPECT_EQ(thirty.size(), 501U);
  EXPECT_EQ(u16_at(thirty, 2) & 0x0200, 0);
  const Bytes cut = AnswerReply{v4_addresses(31), web_query(1), 30, true, false}.encode();
  EXPECT_EQ(cut.size(), 501U);
  EXPECT_EQ(u16_at(cut, 2), 0x8000 | 0x0400 | 0x0200 | 0x0100);  // QR AA TC RD
  EXPECT_EQ(u16_at(cut, 6), 30);
}

TEST(AnswerReply, WritesTheRecordsByteForByte) {
  // The IPv6 address does not belong in an A answer, so it leaves no record and the answer count
  // is 1.
  const Bytes reply = AnswerReply{{boost::asio::ip::make_address("10.0.0.7"),
                                   boost::asio::ip::make_address("fd00::1")},
                                  web_query(1),
                                  30,
                                  true,
                                  true}
                          .encode();
  // Flags 0x8580 are QR, AA and RD, then RA; RD comes from the query. The record names its owner
  // by a pointer to offset 12, where the question's name starts, then gives type, class, a
  // four-byte TTL of 30 and the four address bytes.
  const Bytes expected = {0x12, 0x34, 0x85, 0x80, 0, 1, 0, 1, 0, 0,  0, 0,  // header
                          3,    'w',  'e',  'b',  0, 0, 1, 0, 1,            // question
                          0xc0, 0x0c, 0,    1,    0, 1, 0, 0, 0, 30, 0, 4, 10, 0, 0, 7};
  EXPECT_EQ(reply, expected);
}

TEST(AnswerReply, OtherFamiliesAndTypesCarryNoRecord) {
  const auto v6_only =
      std::vector<boost::asio::ip::address>{boost::asio::ip::make_address("fd00::1")};
  // A name that has only IPv6 addresses still exists, so the A reply is empty with response code 0
  // and not a name error.
  const Bytes a = AnswerReply{v6_only, web_query(1), 30, true, false}.encode();
  EXPECT_EQ(u16_at(a, 6), 0);
  EXPECT_EQ(u16_at(a, 2) & 0x000f, 0);
  const Bytes aaaa = AnswerReply{v6_only, web_query(28), 30, true, false}.encode();
  EXPECT_EQ(u16_at(aaaa, 6), 1);
  // An AAAA record is 28 bytes: 12 of fixed fields and 16 of address.
  EXPECT_EQ(aaaa.size(), 21U + 28U);
  const Bytes mx = AnswerReply{v4_addresses(2), web_query(15), 30, true, false}.encode();
  EXPECT_EQ(u16_at(mx, 6), 0);
}

// The records that fit beside a question, by family and name length, and the answer written in
// place: the bytes AnswerReply gives for the same records.
TEST(WriteAnswer, FitsWhatTheReplyHoldsAndWritesWhatAnswerReplyEncodes) {
  struct Case {
    Bytes name;
    std::uint16_t qtype;
    std::size_t fit;
  };
  const Case cases[] = {
      {wire_name({"web"}), 1, 30},   // (512 - 21) / 16
      {wire_name({"web"}), 28, 17},  // (512 - 21) / 28
      {name_of_size(255), 1, 15},    // (512 - 271) / 16
      {name_of_size(255), 28, 8},    // (512 - 271) / 28
  };
  for (const auto& c : cases) {
    const Query query = *parse_query(query_bytes(c.name, c.qtype, 1));
    const bool v6 = c.qtype == 28;
    EXPECT_EQ(answers_that_fit(query.question, v6), c.fit) << c.name.size();
    std::vector<boost::asio::ip::address> addresses;
    // Runs to `fit` inclusive to make one address more than the reply can hold.
    for (std::size_t i = 0; i <= c.fit; ++i) {
      addresses.push_back(v6 ? boost::asio::ip::address(boost::asio::ip::make_address_v6(
                                   "fd00::" + std::to_string(i + 1)))
                             : v4_addresses(static_cast<int>(i) + 1).back());
    }
    // One record, exactly as many as fit, and one too many; the last is the count that must come
    // out truncated.
    for (const std::size_t count : {std::size_t{1}, c.fit, c.fit + 1}) {
      const std::vector<boost::asio::ip::address> given(addresses.begin(),
                                                        addresses.begin() + count);
      std::vector<const boost::asio::ip::address*> kept;
      // `kept` points into `given`, which therefore has to stay alive and unchanged until
      // write_answer returns.
      for (std::size_t i = 0; i < std::min(count, c.fit); ++i) kept.push_back(&given[i]);
      std::array<std::uint8_t, kMaxReplySize> out{};
      // write_answer is told whether records were left out, whereas AnswerReply works that out
      // from the full list; equal bytes show that both set TC alike.
      const std::size_t size = write_answer(out, query, kept, count > c.fit, 30, true, true);
      EXPECT_EQ(Bytes(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(size)),
                (AnswerReply{given, query, 30, true, true}.encode()))
          << c.name.size() << " " << c.qtype << " " << count;
      EXPECT_LE(size, kMaxReplySize);
    }
  }
}

TEST(StatusReply, WithoutQuestionIsTheHeaderAlone) {
  // With no question to echo the count is 0 and the reply ends after 12 bytes. Flags 0x8104 are
  // QR, RD and response code 4.
  const Bytes reply =
      StatusReply{std::nullopt, 9, Rcode::not_implemented, true, false, false}.encode();
  EXPECT_EQ(reply, (Bytes{0, 9, 0x81, 0x04, 0, 0, 0, 0, 0, 0, 0, 0}));
  // RD follows the argument here, not the query the question came from: 0x8483 has AA and RA set
  // but RD clear.
  const Bytes echoed =
      StatusReply{web_query(1).question, 9, Rcode::name_error, false, true, true}.encode();
  EXPECT_EQ(echoed,
            (Bytes{0, 9, 0x84, 0x83, 0, 1, 0, 0, 0, 0, 0, 0, 3, 'w', 'e', 'b', 0, 0, 1, 0, 1}));
  EXPECT_EQ(rcode_name(Rcode::server_failure), "SERVFAIL");
  // The optional last field is the opcode, placed at bit 11 beside QR and the response code.
  const Bytes status_opcode =
      StatusReply{std::nullopt, 9, Rcode::not_implemented, false, false, false, 2}.encode();
  EXPECT_EQ(u16_at(status_opcode, 2), 0x8000 | (2 << 11) | 4);
}

TEST(ResponseHelpers, ReadOnlyWholeHeaders) {
  // These bytes have the QR bit set, so only the length check can make the result false.
  EXPECT_FALSE(is_response(Bytes(11, 0xff)));
  EXPECT_FALSE(peek_id(Bytes(11, 0xff)));
  EXPECT_TRUE(is_response(header(5, 0x8000, 1)));
  EXPECT_FALSE(is_response(header(5, 0x0100, 1)));
  EXPECT_EQ(peek_id(header(0xabcd, 0, 1)), 0xabcd);
}

struct QuestionMatchCase {
  std::string what;
  Bytes response;
  bool matches;
};

TEST(ResponseHelpers, AnAnswerMatchesOnlyItsOwnQuestion) {
  // Mixed case in the asked name shows that folding applies to both sides of the comparison.
  const Question asked{Name(wire_name({"Web", "example"})), 1, 1};
  const auto response = [](const Bytes& name, std::uint16_t qtype, std::uint16_t qclass) {
    return query_bytes(name, qtype, qclass, 0x8180);
  };
  Bytes two_questions = response(wire_name({"web", "example"}), 1, 1);
  // Only the count changes; the body still holds the one matching question, so the count alone
  // must cause the refusal.
  two_questions[5] = 2;
  // The pointer targets its own offset, 12; a compressed question name is expected not to match.
  Bytes compressed = header(0x1234, 0x8180, 1);
  for (const std::uint8_t b : {0xc0, 0x0c, 0, 1, 0, 1}) compressed.push_back(b);
  // The answer count stays 0 although a record follows, since matching looks no further than the
  // question.
  Bytes with_records = response(wire_name({"web", "example"}), 1, 1);
  with_records.insert(with_records.end(), {0xc0, 0x0c, 0, 1, 0, 1, 0, 0, 0, 30, 0, 4, 1, 2, 3, 4});
  // `webe.xample` has the same letters in the same order as `web.example`, so it is told apart
  // only by where the labels end. The cut row keeps 22 bytes of a header and question that take
  // 29, which ends inside the name.
  const std::vector<QuestionMatchCase> cases = {
      {"same name in another case", response(wire_name({"WEB", "Example"}), 1, 1), true},
      {"followed by records", with_records, true},
      {"another name", response(wire_name({"www", "example"}), 1, 1), false},
      {"a longer name", response(wire_name({"web", "example", "org"}), 1, 1), false},
      {"labels split otherwise", response(wire_name({"webe", "xample"}), 1, 1), false},
      {"another type", response(wire_name({"web", "example"}), 28, 1), false},
      {"another class", response(wire_name({"web", "example"}), 1, 3), false},
      {"two questions", two_questions, false},
      {"no question", header(0x1234, 0x8182, 0), false},
      {"a compressed name", compressed, false},
      {"cut inside the question", Bytes(with_records.begin(), with_records.begin() + 22), false},
  };
  for (const auto& c : cases) EXPECT_EQ(answers_question(c.response, asked), c.matches) << c.what;
}

TEST(ResponseHelpers, PutIdWritesTheHeaderOnly) {
  Bytes datagram = header(0x1234, 0x8180, 1);
  put_id(datagram, 0xbeef);
  EXPECT_EQ(peek_id(datagram), 0xbeef);
  EXPECT_EQ(datagram.size(), kHeaderSize);
  // Too short for a header, the buffer must stay untouched, even though its first two bytes would
  // have room for an id.
  Bytes short_one(5, 0);
  put_id(short_one, 0xbeef);
  EXPECT_EQ(short_one, Bytes(5, 0));
}

}  // namespace
}  // namespace vorn::overlay::dns
