/*
 * Pins the naming rules with accepted and refused samples, then label handling in defaults and the
 * payload limits of secrets and configs. Most cases sit on a boundary, so a limit moved by one
 * fails here. Error texts are compared word for word, so rewording a message means changing these
 * expectations too.
 */
#include "vorn-core/naming.hpp"

#include <gtest/gtest.h>

#include "vorn-core/defaults.hpp"
#include "vorn-core/secret.hpp"

namespace vorn::core {
namespace {

TEST(NamingTest, ConfigNames) {
  for (const std::string& ok :
       {std::string("a"), std::string("my-config.prod"), std::string(64, 'x')}) {
    EXPECT_TRUE(naming::validate_config_name(ok)) << ok;
  }
  // Each sample breaks one part of the rule: empty, one byte over 64, a bad first byte, bad last
  // bytes, a space inside, and a last letter that is two non-ASCII bytes in UTF-8.
  for (const std::string& bad :
       {std::string(""), std::string(65, 'x'), std::string(".env"), std::string("name."),
        std::string("name_"), std::string("my config"), std::string("caf\xc3\xa9")}) {
    const auto r = naming::validate_config_name(bad);
    // Stops the test on an unexpected success, since error() may only be read from a failed
    // result.
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().value(), bad);
    EXPECT_EQ(r.error().rule(), naming::kConfigNameRule);
  }
}

TEST(NamingTest, NetworkNames) {
  for (const std::string& ok :
       {std::string("a"), std::string("my_net-1"), std::string("a__b"), std::string(63, 'n')}) {
    EXPECT_TRUE(naming::validate_network_name(ok)) << ok;
  }
  // The dotted name would pass as a config name; here dots are off. The 64-byte name is one over
  // the limit.
  for (const std::string& bad : {std::string("my.net"), std::string("-net"), std::string("net-"),
                                 std::string(64, 'n'), std::string("")}) {
    const auto r = naming::validate_network_name(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().rule(), naming::kNetworkNameRule);
  }
  EXPECT_EQ(naming::validate_network_name("a b").error().message(),
            "invalid name \"a b\": must match ^[a-zA-Z0-9](?:[-_]*[A-Za-z0-9]+)*$ and be at most "
            "63 characters");
  EXPECT_EQ(debug_string(naming::validate_network_name("a b").error()),
            "InvalidName { value: \"a b\", rule: \"must match ^[a-zA-Z0-9](?:[-_]*[A-Za-z0-9]+)*$ "
            "and be at most 63 characters\" }");
}

TEST(NamingTest, TaskNames) {
  const Id id = Id::checked("0123456789abcdefghijklmno");
  EXPECT_EQ(naming::task_name("web", "3", id), "web.3.0123456789abcdefghijklmno");
}

// The prefix is matched with case and swapped for the FreeBSD one. A label with nothing after the
// prefix is dropped, as are labels outside it.
TEST(DefaultsTest, JailAnnotations) {
  const std::map<std::string, std::string> labels{{"vorn.jail.devfs_ruleset", "5"},
                                                  {"vorn.jail.", "x"},
                                                  {"Vorn.jail.a", "b"},
                                                  {"com.example", "y"}};
  EXPECT_EQ(defaults::jail_annotations(labels),
            (std::map<std::string, std::string>{{"org.freebsd.jail.devfs_ruleset", "5"}}));
  EXPECT_TRUE(defaults::jail_annotations({}).empty());
}

// Only the exact value "v2" turns it on; other case, an empty value and a missing label all leave
// it off.
TEST(DefaultsTest, ProxyProtocol) {
  EXPECT_TRUE(defaults::proxy_protocol_enabled({{"vorn.publish.proxy_protocol", "v2"}}));
  EXPECT_FALSE(defaults::proxy_protocol_enabled({{"vorn.publish.proxy_protocol", "V2"}}));
  EXPECT_FALSE(defaults::proxy_protocol_enabled({{"vorn.publish.proxy_protocol", ""}}));
  EXPECT_FALSE(defaults::proxy_protocol_enabled({}));
}

TEST(SecretSpecTest, PayloadLimitsApplyToConstructorsOnly) {
  struct Case {
    std::size_t size;
    bool secret_ok;
    bool config_ok;
  };
  // Rows sit on both sides of each limit: 511'999 bytes is the largest secret and 1'023'999 the
  // largest config, so 512'000 bytes fails as a secret yet passes as a config.
  for (const Case& c : std::vector<Case>{{0, false, false},
                                         {1, true, true},
                                         {511'999, true, true},
                                         {512'000, false, true},
                                         {1'023'999, false, true},
                                         {1'024'000, false, false}}) {
    // Parentheses matter: they make c.size bytes of value 1, where braces would make a two-element
    // list.
    const auto s = SecretSpec::create(Annotations{"s", {}}, std::vector<std::uint8_t>(c.size, 1));
    const auto k = ConfigSpec::create(Annotations{"c", {}}, std::vector<std::uint8_t>(c.size, 1));
    EXPECT_EQ(s.has_value(), c.secret_ok) << c.size;
    EXPECT_EQ(k.has_value(), c.config_ok) << c.size;
    if (!s) {
      EXPECT_EQ(s.error().kind(), ValidationError::Kind::SecretSize);
      EXPECT_EQ(
          s.error().message(),
          fmt::format("secret data is {} bytes: must be at least 1 and less than 512000 bytes",
                      c.size));
    }
    if (!k) {
      EXPECT_EQ(k.error().limit(), 1'024'000u);
      EXPECT_EQ(
          k.error().message(),
          fmt::format("config data is {} bytes: must be at least 1 and less than 1024000 bytes",
                      c.size));
    }
  }
}

}  // namespace
}  // namespace vorn::core
