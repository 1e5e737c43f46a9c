/*
 * Pins down the endpoint comparison and the wire form of the assignment records. The comparison
 * tests edit copies of a base assignment and look at which list an endpoint lands in. The reader
 * tests build CBOR maps by hand, so that fields can be left out, repeated or malformed in ways the
 * encoder would not produce. The last tests go through the protobuf envelope, where a reader's
 * exception has to come back as an error value.
 */
#include "vorn-dispatcher/assignment.hpp"

#include <gtest/gtest.h>

#include "vorn-base/testing/cbor_hex.hpp"
#include "vorn-core/testing/builder.hpp"
#include "vorn-dispatcher/codec.hpp"
#include "vorn-dispatcher/testing/network_fixtures.hpp"

namespace vorn::dispatcher {
namespace {

using core::testing::B;
using core::testing::id_of;
using testing::assignment_with;
using testing::endpoint_of;

// Reduces each endpoint to the first character of its task id, which is enough to tell the
// fixtures apart because their ids are built from one letter.
std::vector<char> task_letters(const std::vector<NetworkEndpoint>& endpoints) {
  std::vector<char> out;
  for (const auto& e : endpoints) out.push_back(e.task_id.str()[0]);
  return out;
}

TEST(EndpointChanges, AddedRemovedAndMovedInTaskIdOrder) {
  // Only b is in both tables and it is unchanged, so a and d are added, c is removed and nothing
  // moved. The new endpoints are listed out of order to show that the result does not follow the
  // order of insertion.
  const auto previous = assignment_with({endpoint_of('b', 'n', 2), endpoint_of('c', 'n', 3)});
  const auto next = assignment_with(
      {endpoint_of('d', 'n', 4), endpoint_of('a', 'n', 1), endpoint_of('b', 'n', 2)});
  const EndpointChanges changes = next.endpoint_changes(previous);
  EXPECT_EQ(task_letters(changes.added), (std::vector<char>{'a', 'd'}));
  EXPECT_EQ(task_letters(changes.removed), (std::vector<char>{'c'}));
  EXPECT_TRUE(changes.moved.empty());
}

TEST(EndpointChanges, AnyFieldMovesAnEndpointAndOnlyEndpointsCount) {
  const auto base = assignment_with({endpoint_of('a', 'n', 1)});
  EXPECT_TRUE(base.endpoint_changes(base).empty());

  auto moved_node = base;
  // Two fields change on one endpoint, and the result must still be a single moved entry.
  moved_node.endpoints.begin()->second.node_id = id_of('m');
  moved_node.endpoints.begin()->second.vtep = core::Ipv4Addr{{192, 0, 2, 9}};
  auto new_state = base;
  new_state.endpoints.begin()->second.state = core::TaskState::Complete;
  auto new_alias = base;
  new_alias.endpoints.begin()->second.aliases.push_back("www");
  for (const auto* changed : {&moved_node, &new_state, &new_alias}) {
    const auto changes = changed->endpoint_changes(base);
    ASSERT_EQ(changes.moved.size(), 1U);
    EXPECT_EQ(changes.moved[0], changed->endpoints.begin()->second);
    EXPECT_TRUE(changes.added.empty() && changes.removed.empty());
  }

  auto other_gateways = base;
  other_gateways.gateways.emplace(
      id_of('n'), GatewayAttachment{id_of('n'), {{10, 0, 1, 254}}, {{192, 0, 2, 1}}});
  // The two assignments now differ as whole records, yet the comparison must stay empty because
  // their endpoint tables are equal.
  other_gateways.network.meta.version.value += 1;
  EXPECT_TRUE(other_gateways.endpoint_changes(base).empty());
}

TEST(NetworkAssignmentCbor, GoldenGatewayWritesAddressesAsOctetArrays) {
  const GatewayAttachment gateway{id_of('n'), {{10, 0, 1, 5}}, {{192, 0, 2, 1}}};
  std::string node_id_hex;
  // The fixture's id is the letter n 25 times, and 6e is its ASCII code. In the addresses, 10, 0,
  // 1 and 5 take one byte each, while 192 is above 23 and so needs a second byte.
  for (int i = 0; i < 25; ++i) node_id_hex += "6e";
  // {"node_id": "nnn…", "addr": [10, 0, 1, 5], "vtep": [192, 0, 2, 1]}
  const std::string golden =
      "a3"
      "676e6f64655f6964"
      "7819" +
      node_id_hex +
      "6461646472"
      "84"
      "0a000105"
      "6476746570"
      "84"
      "18c0000201";
  EXPECT_EQ(cbor::testing::to_hex(cbor::encode(gateway)), golden);
  EXPECT_EQ(cbor::decode<GatewayAttachment>(cbor::encode(gateway)), gateway);
}

// Returns the reader's message, or an empty string when the bytes decode. A test that expects
// anything but an empty string therefore checks that the input is refused without fixing the
// wording.
std::string read_error(const std::vector<std::uint8_t>& bytes) {
  try {
    (void)cbor::decode<NetworkEndpoint>(bytes);
  } catch (const cbor::DecodeError& e) {
    return e.detail();
  }
  return "";
}

// The entry count covers the two ids written here, so the caller must append exactly two pairs
// fewer than it passes: with 4, just addr and vtep.
B endpoint_head(std::size_t entries) {
  B b;
  b.map(entries).text("task_id").text(id_of('a').str()).text("node_id").text(id_of('n').str());
  return b;
}

TEST(NetworkAssignmentCbor, EndpointReaderDefaultsRefusalsAndUnknownKeys) {
  const auto minimal = endpoint_head(4)
                           .text("addr")
                           .arr(4)
                           .u(10)
                           .u(0)
                           .u(1)
                           .u(5)
                           .text("vtep")
                           .arr(4)
                           .u(192)
                           .u(0)
                           .u(2)
                           .u(1);
  // Only the four fields without a default are present, so this is the smallest endpoint that
  // reads.
  const auto endpoint = cbor::decode<NetworkEndpoint>(minimal.bytes());
  EXPECT_EQ(endpoint.addr.to_string(), "10.0.1.5");
  EXPECT_EQ(endpoint.service_name, "");
  EXPECT_TRUE(endpoint.aliases.empty());
  EXPECT_EQ(endpoint.state, core::TaskState::New);

  // Three entries are the two ids and addr. The map is well formed, so the failure comes from the
  // absent vtep alone.
  EXPECT_EQ(read_error(endpoint_head(3).text("addr").arr(4).u(10).u(0).u(1).u(5).bytes()),
            "missing field `vtep`");
  // The dotted text form is not accepted as an alternative to the array.
  EXPECT_NE(read_error(endpoint_head(4)
                           .text("addr")
                           .text("10.0.1.5")
                           .text("vtep")
                           .arr(4)
                           .u(1)
                           .u(2)
                           .u(3)
                           .u(4)
                           .bytes()),
            "");
  EXPECT_NE(read_error(endpoint_head(4)
                           .text("addr")
                           .arr(3)
                           .u(10)
                           .u(0)
                           .u(1)
                           .text("vtep")
                           .arr(4)
                           .u(1)
                           .u(2)
                           .u(3)
                           .u(4)
                           .bytes()),
            "");
  // Five entries are the two ids, addr twice and vtep. Both addr values are equal, which shows
  // that the repetition itself is refused, not a conflict between values.
  EXPECT_EQ(read_error(endpoint_head(5)
                           .text("addr")
                           .arr(4)
                           .u(1)
                           .u(2)
                           .u(3)
                           .u(4)
                           .text("addr")
                           .arr(4)
                           .u(1)
                           .u(2)
                           .u(3)
                           .u(4)
                           .text("vtep")
                           .arr(4)
                           .u(1)
                           .u(2)
                           .u(3)
                           .u(4)
                           .bytes()),
            "duplicate field `addr`");

  // The unknown key holds a map with an array inside and stands before vtep, so the reader has to
  // skip the whole nested value to find the next key. The result must equal the endpoint read
  // without it.
  const auto with_unknown = endpoint_head(5)
                                .text("addr")
                                .arr(4)
                                .u(10)
                                .u(0)
                                .u(1)
                                .u(5)
                                .text("future")
                                .map(1)
                                .text("x")
                                .arr(2)
                                .u(1)
                                .u(2)
                                .text("vtep")
                                .arr(4)
                                .u(192)
                                .u(0)
                                .u(2)
                                .u(1);
  EXPECT_EQ(cbor::decode<NetworkEndpoint>(with_unknown.bytes()), endpoint);
}

TEST(NetworkAssignmentCbor, AssignmentWithoutGatewaysReadsEmptyAndWithoutEndpointsFails) {
  const core::Network network = core::testing::sample_network();
  B without_gateways;
  // The network is spliced in as bytes already encoded, so the outer map is the only part built by
  // hand. Its endpoints map is present but empty, which is accepted, unlike leaving the key out.
  without_gateways.map(2).text("network").raw(cbor::encode(network)).text("endpoints").map(0);
  const auto read = cbor::decode<NetworkAssignment>(without_gateways.bytes());
  EXPECT_EQ(read.network, network);
  EXPECT_TRUE(read.gateways.empty());

  B without_endpoints;
  without_endpoints.map(1).text("network").raw(cbor::encode(network));
  try {
    (void)cbor::decode<NetworkAssignment>(without_endpoints.bytes());
    // Reached only when the decode did not throw; without this line the test would pass silently
    // in that case.
    ADD_FAILURE() << "read without endpoints";
  } catch (const cbor::DecodeError& e) {
    EXPECT_EQ(e.detail(), "missing field `endpoints`");
  }
}

TEST(NetworkAssignmentCbor, ReaderFailureSurfacesAsPayloadInvalid) {
  pb::NetworkAssignment envelope;
  envelope.set_id(id_of('k').str());
  // The single byte a0 is an empty CBOR map. It gets past the check for an empty payload and fails
  // in the record reader, which is the path under test.
  envelope.set_payload("\xa0");
  const auto decoded = decode_network(envelope);
  ASSERT_FALSE(decoded);
  EXPECT_EQ(decoded.error().kind(), CodecError::Kind::PayloadInvalid);
  EXPECT_NE(decoded.error().message().find("missing field `network`"), std::string::npos);
}

TEST(NetworkAssignmentCbor, GeneratedAssignmentsRoundTripThroughTheEnvelope) {
  // The seed is printed with a failed comparison so that the failing assignment can be generated
  // again.
  for (std::uint64_t seed = 1; seed <= 300; ++seed) {
    core::testing::RandomRecords random(seed);
    const NetworkAssignment assignment = testing::random_assignment(random);
    const auto envelope = encode_network(assignment).value();
    EXPECT_EQ(envelope.id(), assignment.network.id.str());
    ASSERT_EQ(decode_network(envelope).value(), assignment) << seed;
  }
}

}  // namespace
}  // namespace vorn::dispatcher
