#include "vorn-runtime/runtime_state.hpp"

#include <gtest/gtest.h>

#include "vorn-base/testing/error_text.hpp"

namespace vorn::runtime {
namespace {

using vorn::testing::error_of;

TEST(RuntimeStateJson, ReadsStatesWithTheirDefaults) {
  const auto full = parse_state_json(
      R"({"ociVersion":"1.0.2","id":"web","status":"running","pid":42,"bundle":"/b/web",)"
      R"("annotations":{"org.freebsd.jail.jid":"12","z":"1"},"extra":[1,{"a":null}]})");
  EXPECT_EQ(full.oci_version, "1.0.2");
  EXPECT_EQ(full.status, RuntimeStatus::Running);
  EXPECT_EQ(full.pid, 42);
  EXPECT_EQ(full.jid(), 12);

  const auto bare = parse_state_json(R"({"id":"web","status":"created","bundle":"/b"})");
  EXPECT_EQ(bare.oci_version, "");
  EXPECT_EQ(bare.pid, std::nullopt);
  EXPECT_TRUE(bare.annotations.empty());
  EXPECT_EQ(bare.jid(), std::nullopt);
  EXPECT_EQ(parse_state_json(R"({"id":"w","status":"stopped","pid":null,"bundle":"/b"})").pid,
            std::nullopt);

  struct Jid {
    std::string value;
    std::optional<std::int32_t> jid;
  };
  for (const auto& c : {Jid{"12", 12}, Jid{"+7", 7}, Jid{"-3", -3}, Jid{"x", std::nullopt},
                        Jid{"12 ", std::nullopt}, Jid{"99999999999", std::nullopt}}) {
    RuntimeState state;
    state.annotations[std::string(kJidAnnotation)] = c.value;
    EXPECT_EQ(state.jid(), c.jid) << c.value;
  }
}

TEST(RuntimeStateJson, RefusesWhatIsNotAState) {
  struct Case {
    std::string text;
    std::string error;
  };
  const Case cases[] = {
      {R"({"id":"w","status":"paused","bundle":"/b"})",
       "unknown variant `paused`, expected one of `created`, `running`, `stopped` at line 1 "
       "column 27"},
      {R"({"id":"w","bundle":"/b"})", "missing field `status` at line 1 column 24"},
      {R"({"id":"w","id":"v","status":"created","bundle":"/b"})",
       "duplicate field `id` at line 1 column 14"},
      {"[]", "invalid length 0, expected struct RuntimeState with 6 elements at line 1 column 1"},
      {"7", "invalid type: integer `7`, expected struct RuntimeState at line 1 column 1"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of([&] { parse_state_json(c.text); }), c.error);
}

TEST(RuntimeListJson, NullIsEmptyAndPidZeroIsNone) {
  EXPECT_TRUE(parse_list_json("null").empty());
  EXPECT_TRUE(parse_list_json("[]").empty());
  const auto entries =
      parse_list_json(R"([{"id":"a","bundle":"/b/a","pid":0,"status":"created"},)"
                      R"({"id":"b","bundle":"/b/b","status":"stopped"},)"
                      R"({"id":"c","bundle":"/b/c","pid":9,"status":"running","created":"x"}])");
  EXPECT_EQ(entries, (std::vector<ListEntry>{{"a", "/b/a", std::nullopt, RuntimeStatus::Created},
                                             {"b", "/b/b", std::nullopt, RuntimeStatus::Stopped},
                                             {"c", "/b/c", 9, RuntimeStatus::Running}}));
  EXPECT_EQ(error_of([] {
              parse_list_json(R"([{"id":"a","bundle":"/b","pid":null,"status":"created"}])");
            }),
            "invalid type: null, expected i32 at line 1 column 35");
}

}  // namespace
}  // namespace vorn::runtime
