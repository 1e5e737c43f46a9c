/*
 * Pins the encoded bytes, the accepted input forms and the exact error texts of store objects,
 * actions and proposals. Inputs are built item by item with B, decoded, and compared with a value
 * or with the detail that decode_error takes from the failure. Texts are compared whole, so
 * rewording a message or reordering the kinds breaks these tests.
 */
#include "vorn-core/store_types.hpp"

#include <gtest/gtest.h>

#include "vorn-base/testing/cbor_hex.hpp"
#include "vorn-core/testing/builder.hpp"
#include "vorn-core/testing/fixtures.hpp"

namespace vorn::core {
namespace {

using cbor::testing::decode_error;
using testing::B;
using testing::id_of;

constexpr std::string_view kKinds =
    "one of `cluster`, `node`, `service`, `task`, `network`, `secret`, `config`";

TEST(ObjectKindTest, TextsAndDebugForms) {
  EXPECT_EQ(to_string(ObjectKind::Network), "network");
  EXPECT_EQ(rec::enum_debug(ObjectKind::Network), "Network");
  // The hex is a CBOR byte string of length 1 holding 01. Reading it as a list takes each byte as
  // an integer, so the complaint is about integer 1, not about the byte string.
  EXPECT_EQ(decode_error([] { cbor::decode<std::vector<ObjectKind>>(B().hex("41 01")); }).detail(),
            "invalid type: integer `1`, expected enum ObjectKind");
  EXPECT_EQ(decode_error([] { cbor::decode<ObjectKind>(B().text("volume")); }).detail(),
            fmt::format("unknown variant `volume`, expected {}", kKinds));
}

TEST(StoreObjectTest, KindIdAndMetaOfTheHeldRecord) {
  StoreObject o{testing::sample_task()};
  EXPECT_EQ(o.kind(), ObjectKind::Task);
  EXPECT_EQ(o.id(), id_of('t'));
  // meta() has to hand out the held record's own meta; a copy would leave the version in o.value
  // as it was.
  o.meta().version = Version{99};
  EXPECT_EQ(std::get<Task>(o.value).meta.version, Version{99});
  StoreObject copy = o;
  std::get<Task>(copy.value).slot = 9;
  EXPECT_NE(copy, o);  // deep copy
}

TEST(StoreActionTest, CreateOfAServiceIsAMapInAMap) {
  const Service s = testing::sample_service();
  const StoreAction a = StoreAction::create(StoreObject{s});
  const auto bytes = cbor::encode(a);
  // The expected shape is {"create": {"service": record}}: the outer key names the action, the
  // inner one the kind, and the record's bytes follow unchanged.
  EXPECT_EQ(bytes, B().map(1).text("create").map(1).text("service").raw(cbor::encode(s)).bytes());
  EXPECT_EQ(cbor::decode<StoreAction>(bytes), a);
  const StoreAction u = StoreAction::update(StoreObject{testing::sample_task()});
  EXPECT_EQ(cbor::decode<StoreAction>(cbor::encode(u)), u);
}

TEST(StoreActionTest, RemoveForms) {
  const StoreAction rm = StoreAction::remove(ObjectKind::Secret, id_of('s'));
  const auto bytes = cbor::encode(rm);
  EXPECT_EQ(bytes, B().map(1)
                       .text("remove")
                       .map(2)
                       .text("kind")
                       .text("secret")
                       .text("id")
                       .text(id_of('s').str())
                       .bytes());
  EXPECT_EQ(cbor::decode<StoreAction>(bytes), rm);
  auto read = [](std::vector<std::uint8_t> bytes) { return cbor::decode<StoreAction>(bytes); };
  auto error = [](std::vector<std::uint8_t> bytes) {
    return decode_error([&] { cbor::decode<StoreAction>(bytes); }).detail();
  };
  // Keys may come in any order, and an unknown one is skipped with its whole value: here "x" and
  // its array [1] sit between id and kind.
  EXPECT_EQ(read(B().map(1)
                     .text("remove")
                     .map(3)
                     .text("id")
                     .text(id_of('s').str())
                     .text("x")
                     .arr(1)
                     .u(1)
                     .text("kind")
                     .text("secret")),
            rm);
  // In the array form the position decides: kind first, then id, as in the field table.
  EXPECT_EQ(read(B().map(1).text("remove").arr(2).text("secret").text(id_of('s').str())), rm);
  EXPECT_EQ(error(B().map(1).text("remove").map(1).text("kind").text("secret")),
            "missing field `id`");
  EXPECT_EQ(error(B().map(1).text("remove").map(0)), "missing field `kind`");
  EXPECT_EQ(error(B().map(1).text("remove").arr(1).text("secret")),
            "invalid length 1, expected struct variant StoreAction::Remove with 2 elements");
  EXPECT_EQ(error(B().map(1).text("remove").arr(0)),
            "invalid length 0, expected struct variant StoreAction::Remove with 2 elements");
  // A byte string does not count as the two-element array form, so it fails on its type and not on
  // its length.
  EXPECT_EQ(error(B().map(1).text("remove").hex("41 00")),
            "invalid type: byte array, expected struct variant StoreAction::Remove");
  EXPECT_EQ(error(B().map(1).text("delete").map(0)),
            "unknown variant `delete`, expected one of `create`, `update`, `remove`");
  EXPECT_EQ(error(B().map(1).text("create").map(1).text("volume").map(0)),
            fmt::format("unknown variant `volume`, expected {}", kKinds));
  // An enum value in map form has exactly one entry. Two entries are refused as a whole, though
  // both keys are known action names.
  EXPECT_EQ(error(B().map(2).text("create").map(0).text("remove").map(0)),
            "invalid type: map, expected enum");
  // "short" has 5 characters where an id needs 25, so the id's own error comes through in place of
  // one about the action.
  EXPECT_EQ(
      error(B().map(1).text("remove").map(2).text("kind").text("task").text("id").text("short")),
      "invalid object id \"short\": must be exactly 25 base36 characters [0-9a-z]");
}

TEST(ProposalTest, ReaderRules) {
  const auto action = cbor::encode(StoreAction::remove(ObjectKind::Task, id_of('t')));
  // The unknown key "x" holds a map with an array inside; the whole of it has to be skipped for
  // the reader to find actions.
  EXPECT_EQ(cbor::decode<Proposal>(
                B().map(2).text("x").map(1).text("y").arr(0).text("actions").arr(1).raw(action))
                .actions.size(),
            1u);
  EXPECT_EQ(decode_error([&] {
              cbor::decode<Proposal>(B().map(2).text("actions").arr(0).text("actions").arr(0));
            }).detail(),
            "duplicate field `actions`");
  // Unlike claims, actions has no default, so an empty map is refused.
  EXPECT_EQ(decode_error([] { cbor::decode<Proposal>(B().map(0)); }).detail(),
            "missing field `actions`");
  // A remove with a 24-character id as the second action fails the whole proposal.
  B bad;
  bad.map(1)
      .text("actions")
      .arr(2)
      .raw(action)
      .map(1)
      .text("remove")
      .map(2)
      .text("kind")
      .text("task")
      .text("id")
      .text(std::string(24, 'a'));
  EXPECT_EQ(decode_error([&] { cbor::decode<Proposal>(bad.bytes()); }).detail(),
            fmt::format("invalid object id \"{}\": must be exactly 25 base36 characters [0-9a-z]",
                        std::string(24, 'a')));
}

// A proposal without claims is written as proposals were before there were claims, so entries
// and their measured sizes stay as they were; one with claims carries them, and both read back
// whole.
TEST(ProposalTest, ClaimsAreWrittenOnlyWhenThereAreSome) {
  const StoreAction action = StoreAction::remove(ObjectKind::Task, id_of('t'));
  const Proposal bare{{action}, {}};
  // Exact bytes, with a map count of 1, show that no empty claims list is written.
  EXPECT_EQ(cbor::encode(bare),
            B().map(1).text("actions").arr(1).raw(cbor::encode(action)).bytes());
  const Proposal claiming{{action},
                          {StoreClaim::name(ObjectKind::Service, id_of('s'), "web"),
                           StoreClaim::ingress_port(id_of('s'), 8080, PortProtocol::Udp),
                           StoreClaim::subnet(id_of('n'), *Ipv4Cidr::parse("10.0.1.7/24"))}};
  EXPECT_EQ(cbor::decode<Proposal>(cbor::encode(bare)), bare);
  EXPECT_EQ(cbor::decode<Proposal>(cbor::encode(claiming)), claiming);
  EXPECT_GT(cbor::encoded_size(claiming), cbor::encoded_size(bare));
  const std::vector<std::string> subjects = {
      claiming.claims[0].subject(), claiming.claims[1].subject(), claiming.claims[2].subject()};
  EXPECT_EQ(subjects, (std::vector<std::string>{"name \"web\"", "ingress port 8080/udp",
                                                "subnet 10.0.1.0/24"}));
}

}  // namespace
}  // namespace vorn::core
