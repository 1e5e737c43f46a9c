// The CBOR form of consensus log entries: the decoded form (each proposal read into its record),
// which reads every accepted spelling and writes the canonical one, and the cluster's form, which
// keeps each proposal's bytes and reads every form the decoded one reads.
#include "vorn-cluster/log/log_entry.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <string>
#include <vector>

#include "vorn-base/testing/cbor_hex.hpp"
#include "vorn-cluster/store/proposal.hpp"
#include "vorn-cluster/testing/log_entries.hpp"
#include "vorn-core/testing/builder.hpp"
#include "vorn-core/testing/fixtures.hpp"

namespace vorn::cluster::log_entry_test {
namespace {

using cbor::testing::decode_error;
using core::ObjectKind;
using core::StoreAction;
using core::StoreObject;
using core::testing::B;
using core::testing::id_of;
using core::testing::RandomRecords;
using core::testing::Style;
using testing::ProposalEntries;
using testing::ProposalEntry;
using testing::same;

// Spells out a log id key by key, so that expected bytes do not come from the encoder under test.
// log_id_bytes(3, 1, 17) matches LogId{LeaderId{3, 1}, 17}.
std::vector<std::uint8_t> log_id_bytes(std::uint64_t term, std::uint64_t node,
                                       std::uint64_t index) {
  return B()
      .map(2)
      .text("leader_id")
      .map(2)
      .text("term")
      .u(term)
      .text("node_id")
      .u(node)
      .text("index")
      .u(index)
      .bytes();
}

TEST(LogEntryTest, WritesAndReadsEveryPayload) {
  const raft::LogId id{raft::LeaderId{3, 1}, 17};
  Proposal p;
  p.actions = {StoreAction::create(StoreObject{core::testing::sample_service()}),
               StoreAction::update(StoreObject{core::testing::sample_task()}),
               StoreAction::remove(ObjectKind::Node, id_of('n'))};
  raft::Membership m;
  // Two configurations are held side by side, as in a membership change under way. Node 2 is in
  // both but has no address in `nodes`, so the round trip also shows that the codec does not
  // require one.
  m.configs = {{1, 2}, {2, 3}};
  m.nodes = {{1, raft::Node{"10.0.0.1:2377"}}, {3, raft::Node{"10.0.0.3:2377"}}};
  for (const ProposalEntry& e :
       {ProposalEntry{id, raft::Blank{}}, ProposalEntry{id, p}, ProposalEntry{id, m}}) {
    const auto bytes = encode_log_entry(e);
    const ProposalEntry back = decode_log_entry<ProposalEntries>(bytes);
    EXPECT_EQ(back.log_id, e.log_id);
    EXPECT_EQ(back.payload, e.payload);
    // Equal records alone would not show that the written form is stable, so the decoded entry is
    // also encoded again and compared byte for byte.
    EXPECT_EQ(encode_log_entry(back), bytes);
  }
  EXPECT_EQ(
      encode_log_entry(ProposalEntry{id, raft::Blank{}}),
      B().map(2).text("log_id").raw(log_id_bytes(3, 1, 17)).text("payload").text("Blank").bytes());
  // Pins the layout of a membership: each configuration is an array of ids, and `nodes` is a map
  // with integer keys in ascending order.
  EXPECT_EQ(encode_log_entry(ProposalEntry{id, m}), B().map(2)
                                                        .text("log_id")
                                                        .raw(log_id_bytes(3, 1, 17))
                                                        .text("payload")
                                                        .map(1)
                                                        .text("Membership")
                                                        .map(2)
                                                        .text("configs")
                                                        .arr(2)
                                                        .arr(2)
                                                        .u(1)
                                                        .u(2)
                                                        .arr(2)
                                                        .u(2)
                                                        .u(3)
                                                        .text("nodes")
                                                        .map(2)
                                                        .u(1)
                                                        .map(1)
                                                        .text("addr")
                                                        .text("10.0.0.1:2377")
                                                        .u(3)
                                                        .map(1)
                                                        .text("addr")
                                                        .text("10.0.0.3:2377")
                                                        .bytes());
}

TEST(LogEntryTest, ReaderRules) {
  auto read = [](std::vector<std::uint8_t> bytes) {
    return decode_log_entry<ProposalEntries>(bytes);
  };
  // Returns the text of the decoding error, so that the cases below can compare whole messages.
  // The parameter is a byte vector taken by value, which lets a builder be passed without calling
  // bytes().
  auto error = [](std::vector<std::uint8_t> bytes) {
    return decode_error([&] { decode_log_entry<ProposalEntries>(bytes); }).detail();
  };
  // The payload comes before the log id here: fields are found by their key and not by their
  // position.
  const ProposalEntry e =
      read(B().map(2).text("payload").text("Blank").text("log_id").raw(log_id_bytes(1, 2, 3)));
  EXPECT_TRUE(e.is_blank());
  EXPECT_EQ(e.log_id.index, 3u);
  // Variant names are matched with their case, so "blank" is unknown although "Blank" is valid.
  EXPECT_EQ(
      error(B().map(2).text("log_id").raw(log_id_bytes(1, 2, 3)).text("payload").text("blank")),
      "unknown variant `blank`, expected one of `Blank`, `Normal`, `Membership`");
  // A proposal without actions is still a normal entry and must not be read as a blank one.
  const ProposalEntry empty = read(B().map(2)
                                       .text("log_id")
                                       .raw(log_id_bytes(1, 2, 3))
                                       .text("payload")
                                       .map(1)
                                       .text("Normal")
                                       .map(1)
                                       .text("actions")
                                       .arr(0));
  ASSERT_TRUE(empty.is_normal());
  EXPECT_TRUE(std::get<Proposal>(empty.payload).actions.empty());
  EXPECT_EQ(error(B().map(1).text("log_id").raw(log_id_bytes(1, 2, 3))), "missing field `payload`");
  EXPECT_EQ(error(B().map(1).text("payload").text("Blank")), "missing field `log_id`");
  // The field is missing one level down, inside `log_id`, and the message gives its own name
  // without the path to it.
  EXPECT_EQ(error(B().map(2)
                      .text("log_id")
                      .map(1)
                      .text("leader_id")
                      .map(2)
                      .text("term")
                      .u(1)
                      .text("node_id")
                      .u(1)
                      .text("payload")
                      .text("Blank")),
            "missing field `index`");
  // A payload written as a map must hold a single variant. With two keys it is unclear which one
  // is meant, so the map as a whole is refused.
  EXPECT_EQ(error(B().map(2)
                      .text("log_id")
                      .raw(log_id_bytes(1, 2, 3))
                      .text("payload")
                      .map(2)
                      .text("Normal")
                      .map(0)
                      .text("Blank")
                      .null()),
            "invalid type: map, expected enum");
  // The repeated field is refused even though both copies hold the same value; the reader does not
  // let the last one win.
  EXPECT_EQ(error(B().map(3)
                      .text("log_id")
                      .raw(log_id_bytes(1, 2, 3))
                      .text("payload")
                      .text("Blank")
                      .text("log_id")
                      .raw(log_id_bytes(1, 2, 3))),
            "duplicate field `log_id`");
}

// ----- every accepted form, for the decoded and the cluster's form -------------------------------

struct EntryFixture {
  std::string name;
  std::vector<std::uint8_t> canonical;
  // Encodes the captured value in the given style; the default style must give `canonical`.
  std::function<std::vector<std::uint8_t>(Style)> styled;
  // Decodes the bytes and returns two results: whether the record equals the original, and the
  // bytes it encodes to when written again.
  std::function<std::pair<bool, std::vector<std::uint8_t>>(std::span<const std::uint8_t>)> read;
};

// Hides the record's type behind functions on bytes, so that log ids, memberships and entries can
// share one list and one test loop. The lambdas hold their own copies of `value` and stay valid
// after this function returns.
template <class T>
EntryFixture entry_fixture(std::string name, T value) {
  EntryFixture f;
  f.name = std::move(name);
  f.canonical = cbor::encode(value);
  f.styled = [value](Style s) { return core::testing::encode_styled(value, s); };
  f.read = [value](std::span<const std::uint8_t> bytes) {
    const T back = cbor::decode<T>(bytes);
    return std::pair{same(back, value), cbor::encode(back)};
  };
  return f;
}

// Log id and membership also appear on their own, so a failure in one of them can be told from a
// failure in the entry around it.
std::vector<EntryFixture> entry_corpus() {
  std::vector<EntryFixture> c;
  Proposal proposal;
  proposal.actions = {StoreAction::create(StoreObject{core::testing::sample_task()}),
                      StoreAction::update(StoreObject{core::testing::sample_service()}),
                      StoreAction::remove(ObjectKind::Secret, id_of('s'))};
  const raft::LogId log_id{raft::LeaderId{4, 2}, 1234};
  raft::Membership membership;
  membership.configs = {{1, 2, 3}, {2, 3, 4}};
  membership.nodes = {{1, raft::Node{"10.0.0.1:2377"}}, {4, raft::Node{"10.0.0.4:2377"}}};
  c.push_back(entry_fixture("LogId", log_id));
  c.push_back(entry_fixture("Membership", membership));
  c.push_back(entry_fixture("Entry Blank", ProposalEntry{log_id, raft::Blank{}}));
  c.push_back(entry_fixture("Entry Normal", ProposalEntry{log_id, proposal}));
  c.push_back(entry_fixture("Entry Membership", ProposalEntry{log_id, membership}));
  return c;
}

// Takes a pointer to a member so that one loop can cover the flags: only_form(&Style::tagged) is
// the default style with just `tagged` set.
Style only_form(bool Style::*flag) {
  Style s;
  s.*flag = true;
  return s;
}

// Gives nine styles: one for each of the eight flags alone, which shows which variation fails, and
// one with all of them together, which catches variations that only fail in combination. A new
// flag has to be added both to the list and to the last style.
std::vector<Style> every_form() {
  std::vector<Style> out;
  for (bool Style::*flag :
       {&Style::reorder, &Style::indefinite, &Style::byte_keys, &Style::tagged, &Style::undefined,
        &Style::unknown, &Style::omit_absent, &Style::byte_strings}) {
    out.push_back(only_form(flag));
  }
  out.push_back(Style{true, true, true, true, true, true, true, true});
  return out;
}

TEST(LogEntryCorpusTest, EveryFormReadsAsTheWrittenRecord) {
  for (const auto& f : entry_corpus()) {
    // Ties the styled encoder to the real one: with no variation asked for they must agree, or the
    // comparisons below would say little about the reader.
    EXPECT_EQ(f.styled(Style{}), f.canonical) << f.name;
    const auto [equal, again] = f.read(f.canonical);
    EXPECT_TRUE(equal) << f.name;
    EXPECT_EQ(again, f.canonical) << f.name;
    for (const Style& style : every_form()) {
      const auto bytes = f.styled(style);
      // The exception is caught for each style, so one form that cannot be read is reported and
      // the remaining ones still run.
      try {
        const auto [same_record, written] = f.read(bytes);
        EXPECT_TRUE(same_record) << f.name << " in form " << style.name() << ": "
                                 << cbor::testing::to_hex(bytes);
        // Whatever form was read, writing must fall back to the canonical bytes; no trace of the
        // input's spelling may stay in the record.
        EXPECT_EQ(written, f.canonical) << f.name << " in form " << style.name();
      } catch (const cbor::DecodeError& e) {
        ADD_FAILURE() << f.name << " in form " << style.name() << ": " << e.message();
      }
    }
  }
}

// The cluster's form writes what the decoded form writes, and reads every form of an entry with
// the proposal's item kept as it came: decoded, it is the written proposal.
TEST(LogEntryCorpusTest, TheClustersFormKeepsTheProposalsItem) {
  const raft::LogId log_id{raft::LeaderId{4, 2}, 1234};
  Proposal proposal;
  proposal.actions = {StoreAction::create(StoreObject{core::testing::sample_node()}),
                      StoreAction::remove(ObjectKind::Task, id_of('t'))};
  const ProposalEntry decoded{log_id, proposal};
  const ConsensusEntry entry{log_id, raft::Payload(encode_proposal(proposal))};
  // The proposal encoded on its own and then embedded has to give the same bytes as an entry
  // encoded in one go.
  EXPECT_EQ(encode_consensus_entry(entry), encode_log_entry(decoded));
  for (const Style& style : every_form()) {
    const auto bytes = core::testing::encode_styled(decoded, style);
    const ConsensusEntry back = decode_consensus_entry(bytes);
    EXPECT_EQ(back.log_id, log_id) << style.name();
    ASSERT_TRUE(back.is_normal()) << style.name();
    // The kept bytes are in the style of the input and may differ from the canonical ones, so the
    // proposals are compared after decoding and not as bytes.
    EXPECT_EQ(decode_proposal(std::get<raft::Payload>(back.payload).bytes()), proposal)
        << style.name();
  }
  // The input ends right after the key "Normal". Even though the proposal is not decoded, its item
  // has to be complete, so the reader fails when the bytes run out.
  EXPECT_EQ(decode_error([] {
              decode_consensus_entry(B().map(2)
                                         .text("log_id")
                                         .raw(log_id_bytes(1, 2, 3))
                                         .text("payload")
                                         .map(1)
                                         .text("Normal"));
            }).kind(),
            cbor::ErrorKind::Io);
}

TEST(LogEntryCodecErrorsTest, AnUnknownPayloadVariantIsNamed) {
  const auto bytes =
      B().map(2).text("log_id").raw(log_id_bytes(0, 0, 0)).text("payload").text("Abnormal").bytes();
  const std::string want =
      "unknown variant `Abnormal`, expected one of `Blank`, `Normal`, `Membership`";
  // Both forms must give the same text, so an error reads alike whichever of them met the bad
  // entry.
  EXPECT_EQ(decode_error([&] { decode_log_entry<ProposalEntries>(bytes); }).detail(), want);
  EXPECT_EQ(decode_error([&] { decode_consensus_entry(bytes); }).detail(), want);
}

// Seeded random entries: written, read back equal, written again to the same bytes, and read
// back equal from a randomly chosen other accepted form.
TEST(LogEntryRandomTest, RandomEntriesRoundTripInEveryForm) {
  // A fixed seed makes a failing entry come up again on the next run.
  RandomRecords g(0x766f726e2d656e74ULL);
  const std::vector<Style> forms = every_form();
  // Collects which payload alternative each entry held; without the check on its size at the end,
  // a generator that made only blank entries would pass unnoticed.
  std::set<std::size_t> payloads;
  int failures = 0;
  for (int i = 0; i < 1000; ++i) {
    const auto value = g.make<ProposalEntry>();
    payloads.insert(value.payload.index());
    const auto once = cbor::encode(value);
    const auto back = cbor::decode<ProposalEntry>(once);
    // Failures are counted and checked once after the loop, so a broken codec gives one result and
    // not up to a thousand.
    if (!same(back, value) || cbor::encode(back) != once) ++failures;
    const Style& style = forms[g.below(forms.size())];
    const auto styled = core::testing::encode_styled(value, style);
    if (!same(cbor::decode<ProposalEntry>(styled), value)) ++failures;
    // The cluster's form keeps a proposal's item as it came; everything else is read whole.
    const ConsensusEntry kept = decode_consensus_entry(styled);
    // For a proposal the kept item still has the style of the input, so it is decoded before
    // comparing. Blank and membership payloads are read into records, so encoding them again must
    // give the canonical `once` even from a styled input.
    if (const auto* p = std::get_if<Proposal>(&value.payload)) {
      const auto* bytes = std::get_if<raft::Payload>(&kept.payload);
      if (!bytes || decode_proposal(bytes->bytes()) != *p) ++failures;
    } else if (cbor::encode(kept) != once) {
      ++failures;
    }
  }
  EXPECT_EQ(failures, 0);
  EXPECT_EQ(payloads.size(), 3u);  // the generator reached every payload
}

}  // namespace
}  // namespace vorn::cluster::log_entry_test
