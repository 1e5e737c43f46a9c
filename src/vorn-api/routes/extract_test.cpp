#include "vorn-api/routes/extract.hpp"

#include <gtest/gtest.h>

#include "vorn-api/types/swarm.hpp"

namespace vorn::api {
namespace {

Request with_body(std::string body) {
  Request r;
  r.method = "POST";
  r.target = "/swarm/unlock";
  r.body = std::move(body);
  return r;
}

std::string refusal(const Request& r, std::size_t max = kMaxBodyBytes) {
  try {
    json_body_sized<types::UnlockKeyBody>(r, max);
  } catch (const BackendError& e) {
    EXPECT_EQ(e.kind(), BackendError::Kind::Invalid);
    return e.what();
  }
  return "(read)";
}

TEST(JsonBody, ReadsTheRecordOrRefusesWithTheReadersText) {
  EXPECT_EQ(json_body<types::UnlockKeyBody>(with_body(R"({"UnlockKey":"k"})")).unlock_key, "k");
  EXPECT_EQ(json_body<types::UnlockKeyBody>(with_body(" \t\r\n\f")).unlock_key, "");
  EXPECT_EQ(refusal(with_body(R"({"UnlockKey":5})")),
            "invalid JSON in request body: invalid type: integer, expected a string at line 1 "
            "column 14");
  EXPECT_EQ(refusal(with_body("{} x")).rfind("invalid JSON in request body: trailing ", 0), 0u);
}

TEST(JsonBody, SizeLimitIsInclusive) {
  const std::string padded = R"({"UnlockKey":"k"})" + std::string(kMaxBodyBytes - 17, ' ');
  ASSERT_EQ(padded.size(), kMaxBodyBytes);
  EXPECT_EQ(json_body<types::UnlockKeyBody>(with_body(padded)).unlock_key, "k");
  EXPECT_EQ(refusal(with_body(padded + " ")),
            "request body is too large (1048577 bytes, maximum 1048576)");
  EXPECT_EQ(refusal(with_body(padded + " "), kMaxObjectBodyBytes), "(read)");
}

TEST(JsonBody, UnbufferedBodyIsRejectedWith413) {
  Request r = with_body("");
  r.body_over_limit = true;
  try {
    json_body<types::UnlockKeyBody>(r);
    FAIL() << "read an unbuffered body";
  } catch (const Rejection& e) {
    EXPECT_EQ(e.status(), 413u);
    EXPECT_EQ(e.to_answer().header("Content-Type"), "text/plain; charset=utf-8");
  }
}

TEST(RequestParts, QueryMapIsAFormWithTheLastKeyWinning) {
  Request r;
  r.target = "/containers/json?all=1&filters=%7B%7D&name=a+b&all=0&flag";
  const auto q = r.query_map();
  ASSERT_TRUE(q.has_value());
  EXPECT_EQ(q->at("all"), "0");
  EXPECT_EQ(q->at("filters"), "{}");
  EXPECT_EQ(q->at("name"), "a b");
  EXPECT_EQ(q->at("flag"), "");
  EXPECT_EQ(r.path(), "/containers/json");
  r.target = "/x?bad=%zz";
  EXPECT_FALSE(r.query_map().has_value());
  r.target = "/x";
  EXPECT_TRUE(r.query_map()->empty());
  EXPECT_EQ(percent_decode("a%2Fb"), "a/b");
  EXPECT_EQ(percent_decode("a+b"), "a+b");
  EXPECT_EQ(percent_decode("%4"), std::nullopt);
}

}  // namespace
}  // namespace vorn::api
