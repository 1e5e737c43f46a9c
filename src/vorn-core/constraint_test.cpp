#include "vorn-core/constraint.hpp"

#include <gtest/gtest.h>

#include "vorn-core/testing/fixtures.hpp"

namespace vorn::core {
namespace {

using testing::id_of;

Node node(NodeRole role, std::string addr, bool with_description = true) {
  Node n;
  n.id = id_of('a');
  n.spec.role = role;
  n.spec.labels = {{"zone", "eu"}};
  n.status.addr = std::move(addr);
  if (with_description) {
    NodeDescription d;
    d.hostname = "web1";
    d.platform = Platform{"freebsd", "amd64"};
    d.engine.labels = {{"gpu", "true"}};
    n.description = d;
  }
  return n;
}

bool matches(std::string_view text, const Node& n) {
  const auto c = Constraint::parse(text);
  EXPECT_TRUE(c.has_value()) << text;
  return c && c->matches(n);
}

TEST(ConstraintTest, ParsesKeyOperatorAndValue) {
  const auto c = Constraint::parse("node.role == manager");
  ASSERT_TRUE(c);
  EXPECT_EQ(c->key(), "node.role");
  EXPECT_EQ(c->op(), ConstraintOp::Eq);
  EXPECT_EQ(c->value(), "manager");
  EXPECT_EQ(Constraint::parse("node.labels.name==my box")->value(), "my box");
  EXPECT_EQ(Constraint::parse("node.role!=worker")->op(), ConstraintOp::Ne);
}

// Whether a key names something a node can be matched by (a new service is refused any other);
// `parse` reads every well-formed key, as stored specifications are read.
TEST(ConstraintTest, KnownKeysAreTheOnesANodeCanBeMatchedBy) {
  struct Case {
    const char* text;
    bool known;
  };
  const Case cases[] = {
      {"node.id==abc", true},
      {"NODE.HOSTNAME==web1", true},
      {"node.ip==10.0.0.0/8", true},
      {"node.role!=manager", true},
      {"node.platform.os==freebsd", true},
      {"node.platform.arch==amd64", true},
      {"node.labels.zone==eu", true},
      {"engine.labels.gpu==true", true},
      {"node.foo==x", false},
      {"node.labels.==x", false},
      {"engine.labels.==x", false},
      {"node.platform==freebsd", false},
      {"hostname==web1", false},
      {"node.hostnames==web1", false},
  };
  for (const auto& c : cases) {
    const auto parsed = Constraint::parse(c.text);
    ASSERT_TRUE(parsed) << c.text;
    EXPECT_EQ(parsed->has_known_key(), c.known) << c.text;
  }
}

TEST(ConstraintTest, ParseErrors) {
  struct Case {
    const char* text;
    InvalidConstraint::Kind kind;
    const char* message;
  };
  for (
      const Case& c : std::vector<Case>{
          {"node.role=manager", InvalidConstraint::Kind::NoOperator,
           "invalid constraint \"node.role=manager\": expected one operator from ==, !="},
          {"x==y", InvalidConstraint::Kind::BadKey,
           R"(invalid constraint "x==y": key "x" must match ^(?i)[a-z_][a-z0-9\-_.]+$)"},
          {"node.role==", InvalidConstraint::Kind::BadValue,
           R"(invalid constraint "node.role==": value "" may only contain alphanumerics, whitespace and : - _ . * ( ) ? + [ ] \ ^ $ | /)"},
          {"node.labels.a==b!=c", InvalidConstraint::Kind::BadValue, nullptr},
          {"node.labels.a!=b==c", InvalidConstraint::Kind::BadKey, nullptr},
          {"node.labels.a==caf\xc3\xa9", InvalidConstraint::Kind::BadValue, nullptr},
          {"node.labels.a==b\vc", InvalidConstraint::Kind::BadValue, nullptr},
      }) {
    const auto r = Constraint::parse(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().kind(), c.kind) << c.text;
    EXPECT_EQ(r.error().constraint(), c.text);
    if (c.message != nullptr) {
      EXPECT_EQ(r.error().message(), c.message);
    }
  }
  EXPECT_EQ(Constraint::parse("node.labels.a!=b==c").error().part(), "node.labels.a!=b");
}

TEST(ConstraintTest, MatchingTable) {
  const Node manager = node(NodeRole::Manager, "10.0.0.5");
  const Node mapped = node(NodeRole::Worker, "::ffff:10.0.0.5");
  const Node v6 = node(NodeRole::Worker, "fd00::1");
  const Node no_ip = node(NodeRole::Worker, "not-an-ip");
  const Node bare = node(NodeRole::Worker, "10.0.0.5", false);
  struct Case {
    const char* text;
    const Node* n;
    bool want;
  };
  for (const Case& c : std::vector<Case>{
           {"node.role==manager", &manager, true},
           {"NODE.ROLE==Manager", &manager, true},
           {"node.role==manager", &mapped, false},
           {"node.role!=worker", &manager, true},
           {"node.role==leader", &manager, false},
           {"node.role!=leader", &manager, true},
           {"node.labels.zone==EU", &manager, true},
           {"node.labels.Zone==eu", &manager, false},
           {"node.labels.rack!=eu", &manager, true},
           {"NODE.LABELS.zone==eu", &manager, true},
           {"engine.labels.gpu==true", &bare, false},
           {"engine.labels.gpu!=true", &bare, true},
           {"engine.labels.gpu==TRUE", &manager, true},
           {"node.hostname==web1", &bare, false},
           {"node.hostname==WEB1", &manager, true},
           {"node.platform.os==freebsd", &manager, true},
           {"node.platform.arch!=amd64", &bare, true},
           {"node.id==aaaaaaaaaaaaaaaaaaaaaaaaa", &manager, true},
           {"node.ip==10.0.0.5", &manager, true},
           {"node.ip==10.0.0.5", &mapped, true},
           {"node.ip==10.0.0.0/24", &mapped, true},
           {"node.ip==10.0.0.0/24", &manager, true},
           {"node.ip==10.0.1.0/24", &manager, false},
           {"node.ip!=10.0.1.0/24", &manager, true},
           {"node.ip==10.0.0.0/33", &manager, false},
           {"node.ip!=10.0.0.0/33", &manager, false},
           {"node.ip==10.0.0.0/", &manager, false},
           {"node.ip!=10.0.0.0/", &manager, false},
           {"node.ip==10.0.0.0/+8", &manager, false},
           {"node.ip!=10.0.0.0/+8", &manager, false},
           {"node.ip==nonsense", &manager, false},
           {"node.ip!=nonsense", &manager, false},
           {"node.ip==0.0.0.0/0", &manager, true},
           {"node.ip==0.0.0.0/0", &v6, false},
           {"node.ip==fd00::/8", &v6, true},
           {"node.ip==fd00::/129", &v6, false},
           {"node.ip!=10.0.0.5", &no_ip, true},
           {"node.ip==10.0.0.5", &no_ip, false},
           {"node.foo==bar", &manager, false},
           {"node.foo!=bar", &manager, false},
           {"node.labels.==x", &manager, false},
           {"node.labels.!=x", &manager, false},
           {"node.name==web1", &manager, false},
       }) {
    EXPECT_EQ(matches(c.text, *c.n), c.want) << c.text << " on " << c.n->status.addr;
  }
}

TEST(ConstraintTest, ParseAllAndMatchAll) {
  const Node manager = node(NodeRole::Manager, "10.0.0.5");
  const auto none = Constraints::parse_all({});
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->matches(manager));
  const std::vector<std::string> texts{"node.role==manager", "x==y", "also bad"};
  const auto bad = Constraints::parse_all(texts);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().constraint(), "x==y");
  const std::vector<std::string> good{"node.role==manager", "node.labels.zone==eu"};
  EXPECT_TRUE(Constraints::parse_all(good)->matches(manager));
  const std::vector<std::string> one_off{"node.role==manager", "node.labels.zone==us"};
  EXPECT_FALSE(Constraints::parse_all(one_off)->matches(manager));
}

TEST(ConstraintTest, PrefixEq) {
  const std::array<std::uint8_t, 4> a{10, 0, 0, 5};
  const std::array<std::uint8_t, 4> b{10, 0, 0, 250};
  EXPECT_TRUE(prefix_eq(a, b, 0));
  EXPECT_TRUE(prefix_eq(a, b, 24));
  EXPECT_TRUE(prefix_eq(a, b, 24));
  EXPECT_FALSE(prefix_eq(a, b, 25));
  EXPECT_FALSE(prefix_eq(a, b, 32));
  const std::array<std::uint8_t, 4> c{10, 0, 0, 4};
  EXPECT_TRUE(prefix_eq(a, c, 31));
  EXPECT_FALSE(prefix_eq(a, c, 32));
}

}  // namespace
}  // namespace vorn::core
