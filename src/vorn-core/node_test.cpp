/*
 * Checks the CBOR form of the node records by comparing encoder output with bytes assembled by
 * hand, then decoding variants of those bytes and matching the value or the exact error text.
 * ready_manager supplies a node and node_spec_bytes the bytes of its spec, so the two must change
 * together. Both the helper and the tests append to a B builder, where the count given to map has
 * to equal the pairs that follow. The tests share no state and can run in any order.
 */
#include "vorn-core/node.hpp"

#include <gtest/gtest.h>

#include "vorn-base/testing/cbor_hex.hpp"
#include "vorn-core/testing/builder.hpp"
#include "vorn-core/testing/fixtures.hpp"

namespace vorn::core {
namespace {

using cbor::testing::decode_error;
using cbor::testing::to_hex;
using testing::B;
using testing::id_of;

// Leaves description, manager_status and certificate_issuer unset, since the tests below need a
// node whose optional parts are absent.
Node ready_manager() {
  Node n;
  n.id = id_of('n');
  n.meta = Meta{Version{3}, Timestamp{5, 0}, Timestamp{6, 0}};
  n.spec.role = NodeRole::Manager;
  n.status = NodeStatus{NodeState::Ready, "", "10.0.0.5"};
  n.certificate_status = CertificateStatus::Issued;
  return n;
}

// Writes just the value of a spec, so the caller must have appended its key before. Returning the
// same builder lets the chain carry on with the next key of the outer map.
B& node_spec_bytes(B& b) {
  return b.map(4)
      .text("name")
      .null()
      .text("labels")
      .map(0)
      .text("role")
      .text("manager")
      .text("availability")
      .text("active");
}

TEST(NodeTest, PlatformGoldenBytes) {
  const Platform p{"freebsd", "amd64"};
  const auto bytes = cbor::encode(p);
  // a2 opens a map of two pairs; 62, 67, 64 and 65 open texts of 2, 7, 4 and 5 bytes.
  EXPECT_EQ(bytes, cbor::testing::from_hex(
                       "a2 62 6f 73 67 66 72 65 65 62 73 64 64 61 72 63 68 65 61 6d 64 36 34"));
  EXPECT_EQ(cbor::encode(cbor::decode<Platform>(bytes)), bytes);
}

TEST(NodeTest, NodeWithoutOptionalPartsWritesAllEightKeys) {
  const Node n = ready_manager();
  B b;
  b.map(8).text("id").text(n.id.str()).text("meta").raw(cbor::encode(n.meta)).text("spec");
  node_spec_bytes(b)
      .text("description")
      .null()
      .text("status")
      .map(3)
      .text("state")
      .text("ready")
      .text("message")
      .text("")
      .text("addr")
      .text("10.0.0.5")
      .text("manager_status")
      .null()
      .text("certificate_status")
      .text("issued")
      .text("certificate_issuer")
      .null();
  EXPECT_EQ(cbor::encode(n), b.bytes());
  EXPECT_EQ(cbor::decode<Node>(b.bytes()), n);

  // Undefined in place of the three optional parts, and the three keys missing altogether.
  B u;
  u.map(8).text("id").text(n.id.str()).text("meta").raw(cbor::encode(n.meta)).text("spec");
  node_spec_bytes(u)
      .text("description")
      .hex("f7")
      .text("status")
      .raw(cbor::encode(n.status))
      .text("manager_status")
      .hex("f7")
      .text("certificate_status")
      .text("issued")
      .text("certificate_issuer")
      .hex("f7");
  EXPECT_EQ(cbor::decode<Node>(u.bytes()), n);
  B m;
  // Holds the five required keys in another order, so equality with n shows that position does not
  // matter.
  m.map(5)
      .text("certificate_status")
      .text("issued")
      .text("status")
      .raw(cbor::encode(n.status))
      .text("spec");
  node_spec_bytes(m).text("meta").raw(cbor::encode(n.meta)).text("id").text(n.id.str());
  EXPECT_EQ(cbor::decode<Node>(m.bytes()), n);
}

TEST(NodeTest, MissingKeysAreNamedInTableOrder) {
  const Node n = ready_manager();
  B b;
  // description is missing too but is optional, so the first required gap in table order is
  // status, ahead of certificate_status.
  b.map(3).text("id").text(n.id.str()).text("meta").raw(cbor::encode(n.meta)).text("spec");
  node_spec_bytes(b);
  EXPECT_EQ(decode_error([&] { cbor::decode<Node>(b.bytes()); }).detail(),
            "missing field `status`");
  EXPECT_EQ(
      decode_error([] {
        // name is absent as well and passed over in the same way; labels is required even when it
        // would be empty.
        cbor::decode<NodeSpec>(
            B().map(2).text("role").text("worker").text("availability").text("drain").bytes());
      }).detail(),
      "missing field `labels`");
  const auto spec = cbor::decode<NodeSpec>(B().map(3)
                                               .text("role")
                                               .text("worker")
                                               .text("availability")
                                               .text("drain")
                                               .text("labels")
                                               .map(0)
                                               .bytes());
  EXPECT_EQ(spec.name, std::nullopt);
  EXPECT_EQ(spec.availability, Availability::Drain);
  EXPECT_EQ(decode_error([] {
              cbor::decode<ManagerStatus>(B().map(3)
                                              .text("raft_id")
                                              .u(1)
                                              .text("addr")
                                              .text("a")
                                              .text("leader")
                                              .boolean(true)
                                              .bytes());
            }).detail(),
            "missing field `reachability`");
}

TEST(NodeTest, FieldTypeErrors) {
  // Takes the encoded value for linux_emulation, so a case can put a wrong type under that key
  // while the other five stay valid. data_addr is not among the six keys.
  auto desc = [](std::vector<std::uint8_t> linux_emulation) {
    B b;
    b.map(6)
        .text("hostname")
        .text("h")
        .text("platform")
        .raw(cbor::encode(Platform{"a", "b"}))
        .text("resources")
        .raw(cbor::encode(Resources{1, 2}))
        .text("engine")
        .raw(cbor::encode(EngineDescription{"1", {}}))
        .text("linux_emulation")
        .raw(linux_emulation)
        .text("racct_enabled")
        .boolean(false);
    return b.bytes();
  };
  const auto ok = cbor::decode<NodeDescription>(desc(B().boolean(true).bytes()));
  EXPECT_EQ(ok.data_addr, std::nullopt);
  EXPECT_TRUE(ok.linux_emulation);
  EXPECT_EQ(decode_error([&] { cbor::decode<NodeDescription>(desc(B().u(1).bytes())); }).detail(),
            "expected bool");
  NodeDescription empty_addr = ok;
  empty_addr.data_addr = "";
  EXPECT_NE(empty_addr, ok);
  EXPECT_NE(cbor::encode(empty_addr), cbor::encode(ok));

  // CBOR stores a negative integer n as -1 - n under its own major type, so -1 becomes the single
  // byte 20, while 0 is 00.
  const Resources r{-1, 0};
  EXPECT_EQ(to_hex(cbor::encode(r)),
            "a2696e616e6f5f6370757320"
            "6c6d656d6f72795f627974657300");
  EXPECT_EQ(cbor::decode<Resources>(cbor::encode(r)), r);
  // Three required keys are missing, yet the error is about raft_id: a value is checked as it is
  // read, before missing keys are looked for.
  EXPECT_EQ(decode_error([] {
              cbor::decode<ManagerStatus>(B().map(1).text("raft_id").i(-1).bytes());
            }).detail(),
            "unexpected negative integer");
}

TEST(NodeTest, EnumerationNamesAndDebugForms) {
  // Names match by exact case. The message joins two accepted names with `or` and introduces three
  // or more with `one of`.
  EXPECT_EQ(decode_error([] { cbor::decode<NodeRole>(B().text("Manager").bytes()); }).detail(),
            "unknown variant `Manager`, expected `worker` or `manager`");
  EXPECT_EQ(decode_error([] { cbor::decode<Availability>(B().text("paused").bytes()); }).detail(),
            "unknown variant `paused`, expected one of `active`, `pause`, `drain`");
  EXPECT_EQ(decode_error([] { cbor::decode<NodeState>(B().text("up").bytes()); }).detail(),
            "unknown variant `up`, expected one of `unknown`, `down`, `ready`, `disconnected`");
  EXPECT_EQ(decode_error([] { cbor::decode<Reachability>(B().text("x").bytes()); }).detail(),
            "unknown variant `x`, expected one of `unknown`, `unreachable`, `reachable`");
  EXPECT_EQ(decode_error([] { cbor::decode<CertificateStatus>(B().text("x").bytes()); }).detail(),
            "unknown variant `x`, expected one of `unknown`, `pending`, `issued`, `rotate`");
  EXPECT_EQ(rec::enum_debug(NodeRole::Manager), "Manager");
  EXPECT_EQ(rec::enum_debug(NodeState::Disconnected), "Disconnected");
  EXPECT_EQ(envelope_code(NodeRole::Manager), 2);
  EXPECT_EQ(envelope_code(Availability::Drain), 3);
  // 41 01 is a byte string holding the byte 1. The list reader takes it as the list [1], so the
  // failure concerns the element, an integer where a Node is expected.
  EXPECT_EQ(
      decode_error([] { cbor::decode<std::vector<Node>>(B().hex("41 01").bytes()); }).detail(),
      "invalid type: integer `1`, expected struct Node");
}

TEST(NodeTest, LabelOrderDoesNotMatter) {
  NodeSpec a;
  a.labels["zone"] = "eu";
  a.labels["rack"] = "r1";
  NodeSpec b;
  b.labels["rack"] = "r1";
  b.labels["zone"] = "eu";
  // The labels went in in opposite orders, yet neither equality nor the encoded bytes depend on
  // that.
  EXPECT_EQ(a, b);
  EXPECT_EQ(cbor::encode(a), cbor::encode(b));
}

}  // namespace
}  // namespace vorn::core
