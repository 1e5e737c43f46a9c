/*
 * Checks the header parser, the token answer reader, the token cache and the redacted printing of
 * credentials, without any network. Most tests walk a table of inputs and print the input on a
 * mismatch, so a failing row can be told from its neighbours.
 */
#include "vorn-image/auth.hpp"

#include <gtest/gtest.h>

#include "vorn-base/codec/json.hpp"

namespace vorn::image {

// GoogleTest finds PrintTo through the argument's namespace, so both overloads stand in
// vorn::image itself; inside the unnamed namespace below they would not be found.
void PrintTo(const BearerChallenge& c, std::ostream* out) {
  *out << "Bearer{" << c.realm << ", " << c.service.value_or("-") << ", " << c.scope.value_or("-")
       << "}";
}
void PrintTo(const BasicChallenge&, std::ostream* out) { *out << "Basic"; }

namespace {

// The defaults let a row name just the parameters its header carries. A service of "" is different
// from an absent one, and one row relies on that.
BearerChallenge bearer(std::string realm, std::optional<std::string> service = std::nullopt,
                       std::optional<std::string> scope = std::nullopt) {
  return BearerChallenge{std::move(realm), std::move(service), std::move(scope)};
}

TEST(ParseWwwAuthenticate, ReadsChallengesAsRegistriesWriteThem) {
  struct Case {
    std::string header;
    std::optional<Challenge> expected;
  };
  const std::vector<Case> cases = {
      {"Bearer", std::nullopt},
      {"", std::nullopt},
      {"   ", std::nullopt},
      {R"(BEARER Realm="https://auth.example/token",Service="registry.example",Scope="repository:a/b:pull")",
       bearer("https://auth.example/token", "registry.example", "repository:a/b:pull")},
      {R"(Bearer realm="https://a/t")", bearer("https://a/t")},
      {R"(Basic realm="Registry Realm")", BasicChallenge{}},
      {"basic", BasicChallenge{}},
      {R"(Bearer realm="r",scope="repository:a:pull,repository:b:pull")",
       bearer("r", std::nullopt, "repository:a:pull,repository:b:pull")},
      {R"(Bearer realm = https://a/t , service= reg one ,scope="  two  ")",
       bearer("https://a/t", "reg one", "  two  ")},
      {R"(Bearer realm="first", scope="x", realm="second")", bearer("second", std::nullopt, "x")},
      {R"(Bearer realm="r", service="")", bearer("r", "")},
      {R"(Bearer realm="r" service="s")", bearer("r", "s")},
      {R"(Digest realm="r", nonce="n")", std::nullopt},
      {"Negotiate abc", std::nullopt},
      {"Bearer\u00a0realm=\"r\"", bearer("r")},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(parse_www_authenticate(c.header), c.expected) << c.header;
  }
}

TEST(ParseWwwAuthenticate, AnUnclosedQuoteTakesTheRestOfTheHeader) {
  // The service comes first to show that pairs read before the open quote survive, while the later
  // scope becomes part of the realm.
  EXPECT_EQ(parse_www_authenticate(R"(Bearer service="s", realm="https://a/t, scope=x)"),
            std::optional<Challenge>(bearer("https://a/t, scope=x", "s")));
}

TEST(TokenResponse, ChoosesTheFirstUsableToken) {
  struct Case {
    std::string json;
    std::optional<std::string> token;
  };
  // Empty and null tokens both fall through to the access token, and when neither is usable the
  // answer is none rather than an error.
  const std::vector<Case> cases = {
      {R"({"token":"t","access_token":"a"})", "t"},
      {R"({"token":"","access_token":"a"})", "a"},
      {R"({"token":null,"access_token":"a"})", "a"},
      {R"({"access_token":"a","expires_in":300,"issued_at":"2024-01-01T00:00:00Z"})", "a"},
      {R"({"token":"","access_token":""})", std::nullopt},
      {R"({})", std::nullopt},
      {R"(["t", null])", "t"},
      {R"([null, "a"])", "a"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(TokenResponse::from_json(c.json).into_token(), c.token) << c.json;
  }
}

TEST(TokenResponse, RefusesDuplicatesShortArraysAndOtherTypes) {
  struct Case {
    std::string json;
    std::string detail;
  };
  // `detail` is searched for inside the error's text, so a row gives the part that matters and not
  // the whole message.
  const std::vector<Case> cases = {
      {R"({"token":"a","token":"b"})", "duplicate field `token`"},
      {R"(["t"])", "invalid length 1, expected struct TokenResponse with 2 elements"},
      {R"([])", "invalid length 0, expected struct TokenResponse with 2 elements"},
      {R"("text")", "expected struct TokenResponse"},
      {R"({"token":5})", "expected a string"},
  };
  for (const Case& c : cases) {
    try {
      TokenResponse::from_json(c.json);
      // Without this line an input that is wrongly accepted would pass unnoticed, since the check
      // sits in the catch block.
      ADD_FAILURE() << c.json << " was read";
    } catch (const json::JsonError& e) {
      EXPECT_NE(e.detail().find(c.detail), std::string::npos) << c.json << ": " << e.detail();
    }
  }
}

TEST(TokenCache, PutReplacesAndKeysAreRegistryAndScope) {
  TokenCache cache;
  EXPECT_EQ(cache.get("r", "s"), std::nullopt);
  // Two puts under one key show replacement; the third shares the registry but not the scope, and
  // must not disturb the first entry.
  cache.put("r", "s", "one");
  cache.put("r", "s", "two");
  cache.put("r", "other", "three");
  EXPECT_EQ(cache.get("r", "s"), "two");
  EXPECT_EQ(cache.get("r", "other"), "three");
  EXPECT_EQ(cache.get("q", "s"), std::nullopt);
}

TEST(RegistryAuth, FormatsAsRedacted) {
  const RegistryAuth auth{"alice", "hunter2"};
  const std::string text = fmt::format("{}", auth);
  EXPECT_EQ(text, "<redacted>");
}

}  // namespace
}  // namespace vorn::image
