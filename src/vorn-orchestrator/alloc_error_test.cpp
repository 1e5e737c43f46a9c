/*
 * Builds each kind of allocator refusal by hand and compares its kind and its operator text with
 * literals, so a change of wording, field order or punctuation fails here. A second test goes
 * through `AllocError::bad_cidr` with a real parse failure and checks that it becomes a `Network`
 * refusal. No allocator runs; the tests depend only on the error values themselves.
 */
#include "vorn-orchestrator/alloc_error.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "vorn-core/net.hpp"

namespace vorn::orchestrator::allocator {
namespace {

namespace ae = alloc_errors;
using core::PortProtocol;

// Ids made from different letters differ in every position, so a text that swapped the network
// with the holder would not match.
core::Id alloc_error_id(char c) { return core::Id::checked(std::string(25, c)); }

// `kind()` is a cast of the variant's index, so pairing each value with its expected kind also
// checks that `AllocErrorKind` lists its names in the same order as the variant's alternatives.
// Inserting an alternative in only one of the two lists shifts the later rows and fails them.
TEST(AllocErrorTest, EveryVariantRendersItsOperatorText) {
  const core::Id a = alloc_error_id('a');
  const core::Id b = alloc_error_id('b');
  struct Case {
    AllocError error;
    AllocErrorKind kind;
    std::string text;
  };
  // The structs are filled by position, so reordering fields in the header changes what a row
  // means; two neighbouring fields of the same type would swap without a compile error.
  // `PoolUnusable` has two rows: one with an empty pool, which must still show as a pair of
  // quotes, and one with a quote, a backslash and a newline, which must come out escaped so that
  // the text stays on one line.
  const std::vector<Case> cases = {
      {ae::PoolUnusable{"", "empty"}, AllocErrorKind::PoolUnusable,
       "cluster address pool \"\" is unusable: empty; set a usable pool with `vorn swarm init "
       "--default-addr-pool`"},
      {ae::PoolUnusable{"a\"b\\c\n", "x"}, AllocErrorKind::PoolUnusable,
       "cluster address pool \"a\\\"b\\\\c\\n\" is unusable: x; set a usable pool with `vorn "
       "swarm init --default-addr-pool`"},
      {ae::SubnetSizeUnusable{31}, AllocErrorKind::SubnetSizeUnusable,
       "cluster subnet size /31 is unusable: must be between /1 and /30 (a /31 or /32 has no "
       "room for a gateway and a task)"},
      {ae::PoolExhausted{24, "10.0.0.0/24, 10.0.1.0/24", "web", a}, AllocErrorKind::PoolExhausted,
       "no free /24 subnet left in the cluster address pool(s) [10.0.0.0/24, 10.0.1.0/24] for "
       "network 'web' (" +
           a.str() + ")"},
      {ae::SubnetOverlap{"10.0.0.0/24", "web", a, b}, AllocErrorKind::SubnetOverlap,
       "subnet 10.0.0.0/24 of network 'web' (" + a.str() +
           ") overlaps the subnet already allocated to network " + b.str()},
      {ae::Network{"web", a, "why"}, AllocErrorKind::Network,
       "network 'web' (" + a.str() + "): why"},
      {ae::VniHeld{4096, "web", a, b}, AllocErrorKind::VniHeld,
       "VNI 4096 of network 'web' (" + a.str() + ") is already held by network " + b.str()},
      {ae::VnisExhausted{4096, 16777215, "web", a}, AllocErrorKind::VnisExhausted,
       "no free VXLAN VNI left in 4096..=16777215 for network 'web' (" + a.str() + ")"},
      {ae::VxlanPortHeld{4790, "web", a, b}, AllocErrorKind::VxlanPortHeld,
       "VXLAN port 4790 of network 'web' (" + a.str() + ") is already held by network " + b.str()},
      {ae::VxlanPortsExhausted{4790, 4999, "web", a}, AllocErrorKind::VxlanPortsExhausted,
       "no free VXLAN port left in the encrypted-overlay pool 4790..=4999 for network 'web' (" +
           a.str() + "): remove an encrypted network or split its services"},
      {ae::SecondIngress{"in2", a, b}, AllocErrorKind::SecondIngress,
       "network 'in2' (" + a.str() + ") cannot be the ingress network: network " + b.str() +
           " already is, and a cluster has exactly one"},
      {ae::UnknownNetwork{a, "web", "front"}, AllocErrorKind::UnknownNetwork,
       "task " + a.str() + " of service 'web' attaches to network 'front', which does not exist"},
      {ae::SubnetFull{"10.0.0.0/30", "web", 1, a}, AllocErrorKind::SubnetFull,
       "subnet 10.0.0.0/30 of network 'web' is full (1 usable addresses): no address left for "
       "task " +
           a.str()},
      {ae::GatewaySubnetFull{"10.0.0.0/30", "web", 1, b}, AllocErrorKind::GatewaySubnetFull,
       "subnet 10.0.0.0/30 of network 'web' is full (1 usable addresses): no gateway address "
       "left for node " +
           b.str() + ", which runs tasks on it"},
      {ae::GatewayUnreclaimable{"10.0.0.9/24", b, "web", "reserved address"},
       AllocErrorKind::GatewayUnreclaimable,
       "gateway address 10.0.0.9/24 recorded for node " + b.str() +
           " on network 'web' cannot be reclaimed: reserved address"},
      {ae::AddressUnreclaimable{"10.0.0.9/24", a, "web", "subnet is full"},
       AllocErrorKind::AddressUnreclaimable,
       "address 10.0.0.9/24 recorded for task " + a.str() +
           " on network 'web' cannot be reclaimed: subnet is full"},
      {ae::PortInUse{8080, PortProtocol::Tcp, "web", a, b}, AllocErrorKind::PortInUse,
       "published port 8080/tcp requested by service 'web' (" + a.str() +
           ") is already published by service " + b.str()},
      {ae::DuplicatePort{"web", a, 80, PortProtocol::Udp}, AllocErrorKind::DuplicatePort,
       "service 'web' (" + a.str() +
           ") publishes port 80/udp twice: each published port may appear once per protocol"},
      {ae::IngressPortsExhausted{PortProtocol::Udp, 30000, 32767, "web", a},
       AllocErrorKind::IngressPortsExhausted,
       "no free udp port left in the ingress range 30000..=32767 for service 'web' (" + a.str() +
           ")"},
  };
  // The expected text is streamed with the kind check because a bare enum mismatch would not tell
  // which row failed.
  for (const Case& c : cases) {
    EXPECT_EQ(c.error.kind(), c.kind) << c.text;
    EXPECT_EQ(c.error.to_string(), c.text);
  }
  // Counts the alternatives, not the rows: there are 19 rows for 18 alternatives. A new
  // alternative fails here even if nobody wrote a row for it.
  EXPECT_EQ(std::variant_size_v<AllocError::Variant>, 18U);
}

// The input is well formed except for its prefix, 33, which is one above the largest an IPv4
// address allows.
TEST(AllocErrorTest, BadCidrJoinsTheDescriptionAndTheParseError) {
  const core::Id a = alloc_error_id('a');
  const auto parsed = core::Ipv4Cidr::parse("10.1.0.0/33");
  ASSERT_FALSE(parsed);
  const AllocError error = AllocError::bad_cidr("n", a, "recorded subnet", parsed.error());
  // Stops the test on a wrong kind, since `get_if` would then return null and the next line
  // dereferences it.
  ASSERT_EQ(error.kind(), AllocErrorKind::Network);
  EXPECT_EQ(error.get_if<ae::Network>()->reason, "recorded subnet: " + parsed.error().message());
  EXPECT_EQ(error.to_string(),
            "network 'n' (" + a.str() + "): recorded subnet: " + parsed.error().message());
  // The two checks above take the parser's own message as the expected value and would accept any
  // wording; this one pins a phrase of it.
  EXPECT_NE(error.to_string().find("prefix length exceeds 32"), std::string::npos);
}

}  // namespace
}  // namespace vorn::orchestrator::allocator
