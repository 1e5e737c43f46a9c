/*
 * Pins the wire form, the reader's tolerance, the error texts and the limits of store proposals,
 * responses and rejections. Fixed hex strings catch a format change made in writer and reader
 * alike, which round trips alone would miss. Unusual and malformed input is put together by hand,
 * as hex or through build and a cbor::Writer, and then passed to the public decode functions.
 * Where a table names its cases, the name is printed on failure.
 */
#include "vorn-cluster/store/proposal.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <limits>

#include "vorn-base/testing/cbor_hex.hpp"
#include "vorn-cluster/testing/store_fixtures.hpp"

namespace vorn::cluster {
namespace {

using cbor::testing::from_hex;
using cbor::testing::to_hex;
using core::ObjectKind;
using R = ProposalRejection;
using testutil::id_n;

// The writer appends to `out` and takes counts and items as separate calls, so a test can choose
// keys, order and shapes that the codecs would not write. The callback must itself write as many
// items as each header announces.
std::vector<std::uint8_t> build(const std::function<void(cbor::Writer&)>& f) {
  std::vector<std::uint8_t> out;
  cbor::Writer w(out);
  f(w);
  return out;
}

// Fixes exact bytes, so a change here means a change of the stored and forwarded format. For
// applied(42): a1 opens the outer map, 67 and seven letters give "applied", a1 opens the body, 67
// and seven letters give "version", and 18 2a is 42, in all 1 + 8 + 1 + 8 + 2 = 20 bytes.
TEST(ProposalCodec, WorkedEncodingsByteForByte) {
  struct Case {
    std::vector<std::uint8_t> bytes;
    std::string hex;
    std::size_t length;
  };
  // The numbers also show the shortest integer form: 42 and 201 need one byte after 18, while
  // 1,572,865 is 0x180001 and needs the four bytes after 1a.
  const Case cases[] = {
      {encode_proposal_response(ProposalResponse::applied(42)),
       "a1676170706c696564a16776657273696f6e182a", 20},
      {encode_proposal_response(ProposalResponse::rejected(R{R::TooManyActions{201}})),
       "a16872656a6563746564a170746f6f5f6d616e795f616374696f6e73a165636f756e7418c9", 37},
      {encode_proposal_response(ProposalResponse::rejected(R{R::TooLarge{1'572'865}})),
       "a16872656a6563746564a169746f6f5f6c61726765a1656279746573"
       "1a00180001",
       33},
      {encode_proposal(Proposal{}), "a167616374696f6e7380", 10},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(to_hex(c.bytes), c.hex);
    EXPECT_EQ(c.bytes.size(), c.length);
  }
}

TEST(ProposalCodec, RoundTripsEveryVariant) {
  // Covers both response kinds, all six rejection alternatives and the two ends of the version
  // range. A new rejection alternative should get a row here.
  const ProposalResponse responses[] = {
      ProposalResponse::applied(0),
      ProposalResponse::applied(std::numeric_limits<std::uint64_t>::max()),
      ProposalResponse::rejected(R{R::SequenceConflict{ObjectKind::Service, id_n(7), 12, 9}}),
      ProposalResponse::rejected(R{R::NotFound{ObjectKind::Task, id_n(8)}}),
      ProposalResponse::rejected(R{R::AlreadyExists{ObjectKind::Config, id_n(9)}}),
      ProposalResponse::rejected(R{R::TooManyActions{201}}),
      ProposalResponse::rejected(R{R::TooLarge{1'572'865}}),
      ProposalResponse::rejected(
          R{R::ClaimHeld{core::StoreClaim::ingress_port(id_n(10), 8080, core::PortProtocol::Udp),
                         ObjectKind::Service, id_n(11)}}),
  };
  for (const auto& r : responses) {
    auto back = decode_proposal_response(encode_proposal_response(r));
    // ASSERT rather than EXPECT, because the next line dereferences `back`.
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ(*back, r);
  }
  // The largest version takes the 8-byte integer form.
  EXPECT_EQ(to_hex(encode_proposal_response(
                ProposalResponse::applied(std::numeric_limits<std::uint64_t>::max()))),
            "a1676170706c696564a16776657273696f6e1bffffffffffffffff");

  // One create and one remove, so that two different kinds of action pass through the proposal's
  // codec in one list and their order is compared as well.
  Proposal p{
      {testutil::create(testutil::make_node(1, "a")), testutil::remove(ObjectKind::Task, 2)}};
  auto back = decode_proposal(encode_proposal(p));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, p);
  // An empty action list is a valid proposal for the decoder; only a missing `actions` key is an
  // error, as the error table below shows.
  auto empty = decode_proposal(from_hex("a167616374696f6e7380"));
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->actions.empty());
}

// The reader takes more spellings than the writer produces. Each case decodes to the same value as
// its canonical form, so narrowing the reader would refuse input it accepts today.
TEST(ProposalCodec, ReaderAcceptsWhatTheRulesAllow) {
  const R not_found{R::NotFound{ObjectKind::Task, id_n(3)}};
  const R conflict{R::SequenceConflict{ObjectKind::Service, id_n(4), 12, 9}};
  struct Case {
    const char* name;
    std::vector<std::uint8_t> bytes;
    R expected;
  };
  const Case cases[] = {
      {"extra key with nested value skipped", build([&](cbor::Writer& w) {
         // The unknown key "note" holds [[{}], "x"] and stands between the two real keys. The
         // reader has to skip the whole nested value, not just its first item, to find "id" after
         // it.
         w.write_map(1);
         w.write_text("not_found");
         w.write_map(3);
         w.write_text("kind");
         w.write_text("task");
         w.write_text("note");
         w.write_array(2);
         w.write_array(1);
         w.write_map(0);
         w.write_text("x");
         w.write_text("id");
         w.write_text(id_n(3).str());
       }),
       not_found},
      {"keys in reverse order", build([&](cbor::Writer& w) {
         // Fields are matched by key, so `found` = 9 and `expected` = 12 must not change places
         // when they arrive in reverse order.
         w.write_map(1);
         w.write_text("sequence_conflict");
         w.write_map(4);
         w.write_text("found");
         w.write_unsigned(9);
         w.write_text("expected");
         w.write_unsigned(12);
         w.write_text("id");
         w.write_text(id_n(4).str());
         w.write_text("kind");
         w.write_text("service");
       }),
       conflict},
      {"body as an array", build([&](cbor::Writer& w) {
         // An array body has no keys, so its items are matched by position in the declared field
         // order: kind, then id.
         w.write_map(1);
         w.write_text("not_found");
         w.write_array(2);
         w.write_text("task");
         w.write_text(id_n(3).str());
       }),
       not_found},
      {"names as byte strings", build([&](cbor::Writer& w) {
         // The variant name and the field keys are written as byte strings here, while the values
         // stay text.
         const std::string nf = "not_found", kind = "kind", id = "id";
         w.write_map(1);
         w.write_bytes({reinterpret_cast<const std::uint8_t*>(nf.data()), nf.size()});
         w.write_map(2);
         w.write_bytes({reinterpret_cast<const std::uint8_t*>(kind.data()), kind.size()});
         w.write_text("task");
         w.write_bytes({reinterpret_cast<const std::uint8_t*>(id.data()), id.size()});
         w.write_text(id_n(3).str());
       }),
       not_found},
      {"indefinite body map",
       from_hex("a1 70 746f6f5f6d616e795f616374696f6e73 bf 65636f756e74 18c9 ff"),
       R{R::TooManyActions{201}}},
  };
  for (const auto& c : cases) {
    auto got = decode_proposal_rejection(c.bytes);
    ASSERT_TRUE(got) << c.name << ": " << got.error().message();
    EXPECT_EQ(*got, c.expected) << c.name;
  }
}

// Pins the exact error text for each kind of malformed input, so rewording a reader message or
// reordering a name table shows up here.
TEST(ProposalCodec, ReaderErrorTable) {
  const std::string id3 = id_n(3).str();
  struct Case {
    const char* name;
    std::vector<std::uint8_t> bytes;
    std::string detail;
    // Rejection is the default, so rows that leave `what` out go to decode_proposal_rejection.
    enum { Response, Rejection, Prop } what = Rejection;
  };
  // The wrapper must be a definite map of one entry; two entries or an indefinite map are refused
  // before a name is looked at. Further down, 20 is CBOR for -1, and c2 49 01 00... is a bignum of
  // nine bytes, 2^64, one more than the count can hold.
  const Case cases[] = {
      {"wrapper with two entries", from_hex("a2 6161 01 6162 02"),
       "invalid type: map, expected enum", Case::Response},
      {"indefinite wrapper", from_hex("bf 67 6170706c696564 a1 6776657273696f6e 01 ff"),
       "invalid type: map, expected enum", Case::Response},
      {"wrapper is an array", from_hex("81 01"), "invalid type: sequence, expected enum",
       Case::Response},
      {"capitalised variant name",
       from_hex("a1 68 52656a6563746564 a1 70746f6f5f6d616e795f616374696f6e73 a1 65636f756e74 01"),
       "unknown variant `Rejected`, expected `applied` or `rejected`", Case::Response},
      {"unknown rejection", from_hex("a1 63 626164 a0"),
       "unknown variant `bad`, expected one of `sequence_conflict`, `not_found`, "
       "`already_exists`, `too_many_actions`, `too_large`, `claim_held`"},
      {"missing field", build([&](cbor::Writer& w) {
         // The inner map announces three entries and has three, so the CBOR is well formed and the
         // error comes from the absent `found` alone.
         w.write_map(1);
         w.write_text("sequence_conflict");
         w.write_map(3);
         w.write_text("kind");
         w.write_text("service");
         w.write_text("id");
         w.write_text(id3);
         w.write_text("expected");
         w.write_unsigned(12);
       }),
       "missing field `found`"},
      {"duplicate field", build([&](cbor::Writer& w) {
         // The repeated `kind` has the same value both times and is still refused, so repeats are
         // not resolved by taking the first or the last.
         w.write_map(1);
         w.write_text("not_found");
         w.write_map(3);
         w.write_text("kind");
         w.write_text("task");
         w.write_text("kind");
         w.write_text("task");
         w.write_text("id");
         w.write_text(id3);
       }),
       "duplicate field `kind`"},
      {"short body array", build([&](cbor::Writer& w) {
         // The array form must have exactly as many items as the record has fields: one item for
         // NotFound's two gives "invalid length 1".
         w.write_map(1);
         w.write_text("not_found");
         w.write_array(1);
         w.write_text("task");
       }),
       "invalid length 1, expected struct variant ProposalRejection::NotFound with 2 elements"},
      {"body of another type", from_hex("a1 69 746f6f5f6c61726765 05"),
       "invalid type: integer `5`, expected struct variant ProposalRejection::TooLarge"},
      {"applied body of another type", from_hex("a1 67 6170706c696564 05"),
       "invalid type: integer `5`, expected struct variant ProposalResponse::Applied",
       Case::Response},
      {"short applied array", from_hex("a1 67 6170706c696564 80"),
       "invalid length 0, expected struct variant ProposalResponse::Applied with 1 element",
       Case::Response},
      {"negative count", from_hex("a1 70 746f6f5f6d616e795f616374696f6e73 a1 65636f756e74 20"),
       "unexpected negative integer"},
      {"count beyond 64 bits",
       from_hex("a1 70 746f6f5f6d616e795f616374696f6e73 a1 65636f756e74 c2 49 010000000000000000"),
       "integer too large"},
      {"unknown kind", build([&](cbor::Writer& w) {
         w.write_map(1);
         w.write_text("not_found");
         w.write_map(2);
         w.write_text("kind");
         w.write_text("pod");
         w.write_text("id");
         w.write_text(id3);
       }),
       "unknown variant `pod`, expected one of `cluster`, `node`, `service`, `task`, `network`, "
       "`secret`, `config`"},
      {"invalid id", build([&](cbor::Writer& w) {
         w.write_map(1);
         w.write_text("not_found");
         w.write_map(2);
         w.write_text("kind");
         w.write_text("task");
         w.write_text("id");
         w.write_text("ABC");
       }),
       "invalid object id \"ABC\": must be exactly 25 base36 characters [0-9a-z]"},
      {"key that is not a string", from_hex("a1 01 a0"),
       "invalid type: integer `1`, expected str or bytes", Case::Response},
      {"proposal as an array", from_hex("80"), "invalid type: sequence, expected map", Case::Prop},
      {"proposal without actions", from_hex("a1 61 78 01"), "missing field `actions`", Case::Prop},
      {"proposal with actions twice", from_hex("a2 67 616374696f6e73 80 67 616374696f6e73 80"),
       "duplicate field `actions`", Case::Prop},
  };
  for (const auto& c : cases) {
    // Stays empty when decoding succeeds, so the ASSERT after the switch reports input that was
    // wrongly accepted.
    std::optional<cbor::DecodeError> error;
    switch (c.what) {
      case Case::Response:
        if (auto r = decode_proposal_response(c.bytes); !r) error = r.error();
        break;
      case Case::Rejection:
        if (auto r = decode_proposal_rejection(c.bytes); !r) error = r.error();
        break;
      case Case::Prop:
        if (auto r = decode_proposal(c.bytes); !r) error = r.error();
        break;
    }
    ASSERT_TRUE(error.has_value()) << c.name;
    EXPECT_EQ(error->detail(), c.detail) << c.name;
  }
}

// The deep value sits under an unknown key, which shows that the nesting limit also holds for data
// the reader only skips.
TEST(ProposalCodec, NestingIsLimited) {
  auto with_note_depth = [](int depth) {
    return build([&](cbor::Writer& w) {
      w.write_map(1);
      w.write_text("not_found");
      w.write_map(3);
      w.write_text("note");
      // Each header opens an array whose single item is whatever comes next, and the integer ends
      // the chain: depth 3 gives [[[0]]]. Definite lengths need no closing bytes.
      for (int i = 0; i < depth; ++i) w.write_array(1);
      w.write_unsigned(0);
      w.write_text("kind");
      w.write_text("task");
      w.write_text("id");
      w.write_text(id_n(3).str());
    });
  };
  // "kind" and "id" follow the nested value, so success at 200 also means that the reader carries
  // on correctly after skipping it. The exact limit is not pinned, only that 200 levels pass and
  // 300 do not.
  EXPECT_TRUE(decode_proposal_rejection(with_note_depth(200)));
  auto deep = decode_proposal_rejection(with_note_depth(300));
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error().kind(), cbor::ErrorKind::RecursionLimit);
}

TEST(ProposalRejection, DisplayTexts) {
  // These strings stand for ids, not kinds: `task` is also the id of a service in the name claim
  // below, and `cfg` the id of a network in the subnet claim.
  const std::string svc = id_n(11).str(), task = id_n(12).str(), cfg = id_n(13).str();
  struct Case {
    R rejection;
    std::string text;
  };
  const Case cases[] = {
      {R{R::SequenceConflict{ObjectKind::Service, id_n(11), 12, 9}},
       "sequence conflict on service " + svc +
           ": store has version 12, caller wrote from version 9"},
      {R{R::NotFound{ObjectKind::Task, id_n(12)}}, "task " + task + " not found"},
      {R{R::AlreadyExists{ObjectKind::Config, id_n(13)}}, "config " + cfg + " already exists"},
      {R{R::TooManyActions{201}}, "transaction has 201 actions, more than the maximum of 200"},
      {R{R::TooLarge{1'572'865}},
       "transaction is 1572865 bytes serialized, more than the maximum of 1572864"},
      {R{R::ClaimHeld{core::StoreClaim::name(ObjectKind::Service, id_n(12), "web"),
                      ObjectKind::Service, id_n(11)}},
       "name \"web\" of service " + task + " is already held by service " + svc},
      {R{R::ClaimHeld{core::StoreClaim::subnet(id_n(13), *core::Ipv4Cidr::parse("10.0.1.9/24")),
                      ObjectKind::Network, id_n(11)}},
       "subnet 10.0.1.0/24 of network " + cfg + " is already held by network " + svc},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.rejection.to_string(), c.text);
    // Checks the fmt::formatter specialization, which must give the same text as to_string.
    EXPECT_EQ(fmt::format("{}", c.rejection), c.text);
  }
}

TEST(ProposalLimits, CountFirstThenSize) {
  // Both values sit exactly on their limits, which still passes.
  EXPECT_EQ(check_proposal_limits(200, kMaxProposalBytes), std::nullopt);
  // Both limits are exceeded, and only the count is reported. The next line lowers the count to 0
  // to reach the size check.
  EXPECT_EQ(check_proposal_limits(201, kMaxProposalBytes + 1), (R{R::TooManyActions{201}}));
  EXPECT_EQ(check_proposal_limits(0, kMaxProposalBytes + 1), (R{R::TooLarge{1'572'865}}));
}

}  // namespace
}  // namespace vorn::cluster
