#include "vorn-core/id.hpp"

#include <gtest/gtest.h>

#include <set>

#include "vorn-base/testing/cbor_hex.hpp"
#include "vorn-core/meta.hpp"
#include "vorn-core/testing/builder.hpp"

namespace vorn::core {
namespace {

using cbor::testing::decode_error;
using testing::B;

TEST(IdTest, GenerationFollowsTheBase36Algorithm) {
  std::array<std::uint8_t, 17> zeros{};
  EXPECT_EQ(Id::from_random_bytes(zeros).str(), "1hvy0lj3x0b883f8e30fyp217");
  std::array<std::uint8_t, 17> ones;
  ones.fill(0xff);
  EXPECT_EQ(Id::from_random_bytes(ones).str(), "2zrw1727u0mgg6ugs60vxe42e");
}

TEST(IdTest, GeneratedIdsAreValidAndDistinct) {
  std::set<Id> seen;
  for (int i = 0; i < 200; ++i) {
    const Id id = Id::generate();
    EXPECT_TRUE(is_valid_id(id.str())) << id.str();
    EXPECT_TRUE(id.str()[0] == '1' || id.str()[0] == '2') << id.str();
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 200u);
}

TEST(IdTest, ValidityIsExactly25LowerCaseBase36Bytes) {
  struct Case {
    std::string text;
    bool valid;
  };
  for (const Case& c : std::vector<Case>{{"0123456789abcdefghijklmno", true},
                                         {"0123456789abcdefghijklmnO", false},
                                         {"0123456789abcdefghijklmn", false},
                                         {"0123456789abcdefghijklmnop", false},
                                         {"0123456789abcdefghijklmn ", false},
                                         {"0123456789abcdefghijklm\xc3\xa9", false},
                                         {"", false}}) {
    EXPECT_EQ(is_valid_id(c.text), c.valid) << c.text;
    EXPECT_EQ(Id::parse(c.text).has_value(), c.valid) << c.text;
    EXPECT_EQ(Id::try_from(c.text).has_value(), c.valid) << c.text;
  }
}

TEST(IdTest, InvalidIdQuotesTheWholeText) {
  const auto e = Id::parse("a\"b");
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().value(), "a\"b");
  EXPECT_EQ(e.error().message(),
            "invalid object id \"a\\\"b\": must be exactly 25 base36 characters [0-9a-z]");
  EXPECT_EQ(debug_string(e.error()), "InvalidId { value: \"a\\\"b\" }");
  // try_from moves the text into the error whole, untrimmed.
  EXPECT_EQ(Id::try_from(" x\t").error().value(), " x\t");
}

TEST(IdTest, PrefixMatching) {
  const Id id = Id::checked("0123456789abcdefghijklmno");
  EXPECT_FALSE(id.matches_prefix(""));
  EXPECT_TRUE(id.matches_prefix("0"));
  EXPECT_TRUE(id.matches_prefix("0123"));
  EXPECT_TRUE(id.matches_prefix(id.str()));
  EXPECT_FALSE(id.matches_prefix(id.str() + "p"));
  EXPECT_FALSE(id.matches_prefix("0123456789ABC"));
  EXPECT_FALSE(id.matches_prefix("1"));
}

TEST(IdTest, DisplayDebugAndCbor) {
  const Id id = Id::checked("0123456789abcdefghijklmno");
  EXPECT_EQ(fmt::format("[{:>40}]", id), "[0123456789abcdefghijklmno]");
  EXPECT_EQ(rec::debug_string(id), "Id(\"0123456789abcdefghijklmno\")");
  EXPECT_EQ(cbor::encode(id), B().text(id.str()).bytes());
  EXPECT_EQ(cbor::decode<Id>(cbor::encode(id)), id);
  const auto bad = B().text("0123456789abcdefghijklmn").bytes();
  const auto e = decode_error([&] { cbor::decode<Id>(bad); });
  EXPECT_EQ(e.kind(), cbor::ErrorKind::Semantic);
  EXPECT_EQ(e.detail(),
            "invalid object id \"0123456789abcdefghijklmn\": must be exactly 25 base36 characters "
            "[0-9a-z]");
}

TEST(MetaTest, FreshMetaAndItsCborForm) {
  const Meta m = Meta::create();
  EXPECT_EQ(m.version, Version{0});
  EXPECT_EQ(m.created_at, m.updated_at);
  const Meta fixed = Meta{Version{7}, Timestamp{100, 5}, Timestamp{200, 0}};
  const auto expected = B().map(3)
                            .text("version")
                            .u(7)
                            .text("created_at")
                            .ts(100, 5)
                            .text("updated_at")
                            .ts(200, 0)
                            .bytes();
  EXPECT_EQ(cbor::encode(fixed), expected);
  EXPECT_EQ(cbor::decode<Meta>(expected), fixed);
  EXPECT_EQ(
      decode_error([] { cbor::decode<Meta>(B().map(1).text("version").u(1).bytes()); }).detail(),
      "missing field `created_at`");
}

TEST(AnnotationsTest, LabelsAreRequiredAndWrittenInKeyOrder) {
  EXPECT_EQ(decode_error([] {
              cbor::decode<Annotations>(B().map(1).text("name").text("web").bytes());
            }).detail(),
            "missing field `labels`");
  const auto empty = cbor::decode<Annotations>(B().annotations("web").bytes());
  EXPECT_EQ(empty, (Annotations{"web", {}}));
  Annotations a{"web", {}};
  a.labels["z"] = "1";
  a.labels["a"] = "2";
  EXPECT_EQ(cbor::encode(a), B().map(2)
                                 .text("name")
                                 .text("web")
                                 .text("labels")
                                 .map(2)
                                 .text("a")
                                 .text("2")
                                 .text("z")
                                 .text("1")
                                 .bytes());
}

}  // namespace
}  // namespace vorn::core
