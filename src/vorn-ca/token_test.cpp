#include "vorn-ca/token.hpp"

#include <gtest/gtest.h>

#include "vorn-ca/base36.hpp"

namespace vorn::ca {
namespace {

using core::NodeRole;

TEST(Base36, EncodesBigEndianNumbersPaddedToTheWidth) {
  struct Case {
    std::string bytes;
    std::size_t width;
    std::string text;
  };
  const std::vector<Case> cases = {
      {std::string("\x01\x00", 2), 4, "0074"},
      {"", 3, "000"},
      {std::string("\x00\x00", 2), 2, "00"},
      {"\x23", 1, "z"},
      {"\x24", 1, "10"},  // a number wider than the width is written in full
      {std::string(16, '\xff'), 25, "f5lxx1zz5pnorynqglhzmsp33"},
  };
  for (const Case& c : cases) EXPECT_EQ(base36::encode(c.bytes, c.width), c.text) << c.text;
  for (int i = 0; i < 64; ++i) {
    const std::string b16(16, static_cast<char>(i * 4));
    const std::string b32(32, static_cast<char>(255 - i));
    EXPECT_EQ(base36::encode(b16, 25).size(), 25U);
    EXPECT_EQ(base36::encode(b32, 50).size(), 50U);
  }
}

TEST(JoinToken, GeneratedTokensHaveTheFixedShapeAndParseBack) {
  const JoinToken token = JoinToken::generate(NodeRole::Manager, "bundle");
  EXPECT_EQ(token.text().size(), 83U);
  EXPECT_EQ(token.digest(), bundle_digest("bundle"));
  EXPECT_EQ(token.role(), NodeRole::Manager);
  auto parsed = JoinToken::parse("  " + token.text() + "\n");
  ASSERT_TRUE(parsed) << parsed.error().what();
  EXPECT_EQ(parsed->secret(), token.secret());
  EXPECT_EQ(parsed->digest(), token.digest());
  EXPECT_FALSE(parsed->role().has_value());
  EXPECT_NE(JoinToken::generate(NodeRole::Manager, "bundle").secret(), token.secret());
}

TEST(JoinToken, ParseRefusalsNameTheFaultyPart) {
  const std::string digest(50, 'a');
  const std::string secret(25, '0');
  struct Case {
    std::string text;
    TokenError::Kind kind;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"VORN-1-" + digest + "-" + secret.substr(0, 10) + "-" + secret.substr(10),
       TokenError::Kind::FieldCount,
       "malformed join token: expected 4 dash-separated fields (VORN-1-<50 char digest>-<25 char "
       "secret>), found 5"},
      {"vorn-1-" + digest + "-" + secret, TokenError::Kind::Prefix,
       "malformed join token: prefix is \"vorn\", expected \"VORN\""},
      {"VORN-2-" + digest + "-" + secret, TokenError::Kind::Version,
       "unsupported join token version \"2\": this build of vorn speaks version 1; the token was "
       "issued by a newer cluster"},
      {"VORN-1--" + secret, TokenError::Kind::FieldLength,
       "malformed join token: digest field is 0 characters, expected exactly 50"},
      {"VORN-1-" + std::string(50, 'A') + "-" + secret, TokenError::Kind::Alphabet,
       "malformed join token: digest field contains characters outside base36 [0-9a-z]"},
      {"VORN-1-" + digest + "-" + std::string(24, '0') + "\xc3\xa9", TokenError::Kind::Alphabet,
       "malformed join token: secret field contains characters outside base36 [0-9a-z]"},
      {"VORN-1-" + digest + "-" + std::string(24, '0'), TokenError::Kind::FieldLength,
       "malformed join token: secret field is 24 characters, expected exactly 25"},
      {"VORN-1-" + digest + "-" + secret + "-", TokenError::Kind::FieldCount,
       "malformed join token: expected 4 dash-separated fields (VORN-1-<50 char digest>-<25 char "
       "secret>), found 5"},
  };
  for (const Case& c : cases) {
    auto parsed = JoinToken::parse(c.text);
    ASSERT_FALSE(parsed) << c.text;
    EXPECT_EQ(parsed.error().kind(), c.kind) << c.text;
    EXPECT_EQ(parsed.error().message(), c.message);
  }
}

TEST(JoinToken, VerifiesTheBundleItPins) {
  const JoinToken token = JoinToken::generate(NodeRole::Worker, "root-a\n");
  EXPECT_TRUE(token.verify_ca_bundle("root-a\n"));
  auto refused = token.verify_ca_bundle("root-a\r\n");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), TokenError::Kind::BundleDigestMismatch);
  EXPECT_NE(refused.error().message().find("token pins digest " + token.digest() +
                                           ", the 8 byte bundle received hashes to " +
                                           bundle_digest("root-a\r\n")),
            std::string::npos);
}

TEST(JoinTokens, RoleIsDecidedBySecretAndRotationReplacesOneSecret) {
  const JoinTokens pair = JoinTokens::generate("bundle");
  EXPECT_EQ(pair.role_for(pair.worker().secret()), NodeRole::Worker);
  EXPECT_EQ(pair.role_for(pair.manager().secret()), NodeRole::Manager);
  EXPECT_EQ(pair.role_for(std::string(25, '0')), std::nullopt);
  EXPECT_EQ(pair.role_for(pair.worker().secret() + "0"), std::nullopt);
  EXPECT_EQ(pair.role_for(pair.worker().secret().substr(1)), std::nullopt);

  const JoinTokens rotated = pair.rotate(false);
  EXPECT_EQ(rotated.manager().text(), pair.manager().text());
  EXPECT_NE(rotated.worker().secret(), pair.worker().secret());
  EXPECT_EQ(rotated.worker().digest(), pair.worker().digest());
  EXPECT_EQ(rotated.role_for(pair.worker().secret()), std::nullopt);

  // A parsed token gets its role from the stored pair, not from its text.
  auto stored = JoinTokens::from_stored(rotated.to_stored());
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->worker().role(), NodeRole::Worker);
  EXPECT_EQ(stored->manager().role(), NodeRole::Manager);
  auto presented = JoinToken::parse(rotated.manager().text());
  ASSERT_TRUE(presented);
  EXPECT_EQ(stored->role_for_token(*presented), NodeRole::Manager);

  // A new root: new digest, and an old token refuses the new bundle.
  const JoinTokens renewed = JoinTokens::generate("bundle-2");
  EXPECT_NE(renewed.worker().digest(), pair.worker().digest());
  EXPECT_FALSE(pair.worker().verify_ca_bundle("bundle-2"));
}

TEST(JoinTokens, StoredTextsReportTheFirstMalformedOne) {
  const JoinTokens pair = JoinTokens::generate("bundle");
  auto bad = JoinTokens::from_stored({.worker = "junk", .manager = "also-junk"});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind(), TokenError::Kind::FieldCount);
  EXPECT_NE(bad.error().message().find("found 1"), std::string::npos);
  auto bad_manager = JoinTokens::from_stored({.worker = pair.worker().text(), .manager = "x-y"});
  ASSERT_FALSE(bad_manager);
  EXPECT_NE(bad_manager.error().message().find("found 2"), std::string::npos);
}

}  // namespace
}  // namespace vorn::ca
