/*
 * Checks that reading records from a parsed JSON value gives the promised error texts and the same
 * records as decoding the text directly, and that to_value sorts its keys. Inputs are written as
 * text, turned into a value by value_of and handed to from_value; failures come back as strings
 * through value_failure so that tables of cases can compare them.
 */
#include "vorn-cli/api/value.hpp"

#include <gtest/gtest.h>

#include "vorn-base/codec/json.hpp"
#include "vorn-cli/api/image.hpp"
#include "vorn-cli/api/node.hpp"

namespace vorn::cli::api {
namespace {

using cluster::Node;
using cluster::Service;
using cluster::ServiceSpec;

// The value the engine's reader makes of the text (later duplicates win).
nlohmann::json value_of(std::string_view text) {
  json::JsonReader r(text);
  nlohmann::json v = r.read_any();
  r.finish();
  return v;
}

// Only ValueError is caught, so an exception of an unrelated type escapes and fails the calling
// test. A read that succeeds yields a marker that equals none of the expected messages.
template <class T>
std::string value_failure(std::string_view text) {
  try {
    from_value<T>(value_of(text));
  } catch (const ValueError& e) {
    return e.what();
  }
  return "<no error>";
}

// The first two cases hold the same two faults in opposite text order, and both report ID, because
// "ID" sorts before "Spec" in the parsed object. The ContainerSpec case fails on its kind, not its
// length: a record that keeps unknown keys cannot be read from an array.
TEST(ValuePath, ErrorsInKeyOrderWithoutPositions) {
  const std::pair<const char*, const char*> service_cases[] = {
      {R"({"Spec":"x","ID":5})", "invalid type: integer `5`, expected a string"},
      {R"({"ID":5,"Spec":"x"})", "invalid type: integer `5`, expected a string"},
      {"null", "invalid type: null, expected struct Service"},
      {R"({"Spec":["a",{},{},{},null,null,null,1]})",
       "invalid length 8, expected fewer elements in array"},
      {R"({"Spec":{"Mode":{"Replicated":{"Replicas":-1}}}})",
       "invalid value: integer `-1`, expected u64"},
      {R"({"Spec":{"Mode":{"Global":"yes"}}})",
       R"(invalid type: string "yes", expected struct GlobalMode)"},
      {R"({"Spec":{"TaskTemplate":{"Placement":{"Preferences":[{"Spread":{}}]}}}})",
       "missing field `SpreadDescriptor`"},
      {R"({"Spec":{"TaskTemplate":{"ContainerSpec":[]}}})",
       "invalid type: sequence, expected struct ContainerSpec"},
      {R"({"Version":{"Index":1.5}})", "invalid type: floating point `1.5`, expected u64"},
  };
  for (const auto& [text, message] : service_cases)
    EXPECT_EQ(value_failure<Service>(text), message) << text;
  EXPECT_EQ(value_failure<Node>(R"({"Version":"v","Description":"d"})"),
            R"(invalid type: string "d", expected struct NodeDescription)");
  // An array fills fields by position, so the 1 is read as the first field, a string. In the next
  // case the length is checked before any element is read, so the outer 7 is reported.
  EXPECT_EQ(value_failure<Node>("[1]"), "invalid type: integer `1`, expected a string");
  EXPECT_EQ(value_failure<Node>(R"(["a",[7],{},{},{},null,null])"),
            "invalid length 7, expected fewer elements in array");
}

// The texts cover unknown keys, nulls, a record given as an array, an empty object, and a failure
// ratio of 1e39 that is beyond float's range. Comparing whole records means a field handled
// differently by one path shows up here.
TEST(ValuePath, SameRecordsAsTheTextPath) {
  const std::string texts[] = {
      R"({"ID":"s1","Version":{"Index":3},"Spec":{"Name":"web","Spec":"x","Labels":{"b":"1","a":"2"},)"
      R"("TaskTemplate":{"ContainerSpec":{"Image":"nginx","TTY":true,"Mounts":[null,1]},"Zed":{"b":1,"a":2},)"
      R"("Placement":{"Preferences":[{"Spread":["node.labels.zone"]}]}},"Mode":{"Global":{}},)"
      R"("UpdateConfig":{"MaxFailureRatio":1e39,"Parallelism":2},"EndpointSpec":{"Ports":[{"TargetPort":80,"Q":1}]}},)"
      R"("Endpoint":null,"ServiceStatus":{"RunningTasks":1}})",
      R"(["s2",[4],["api"],{"Ports":[]},null])",
      "{}",
  };
  for (const auto& text : texts) {
    EXPECT_EQ(from_value<Service>(value_of(text)), decode_json<Service>(text, "/x")) << text;
  }
  const std::string node =
      R"({"ID":"n1","Spec":{"Labels":{"a":"1"},"Role":"manager"},"ManagerStatus":{"Leader":true}})";
  EXPECT_EQ(from_value<Node>(value_of(node)), decode_json<Node>(node, "/x"));
  // A repeated key in the text leaves its last value in the parsed value.
  EXPECT_EQ(from_value<Service>(value_of(R"({"Spec":{"Name":"a"},"Spec":{"Name":"b"}})")).spec.name,
            "b");
}

// The text form has Name first, while the value's object sorts its keys and so starts with Driver.
// The members given as nullopt and {} leave no key in either form.
TEST(ValuePath, WrittenValuesKeepKeysInByteOrder) {
  CreateNetworkBody body{"web", "overlay", std::nullopt, {}, {{"a", "1"}}};
  EXPECT_EQ(encode_json(body), R"({"Name":"web","Driver":"overlay","Labels":{"a":"1"}})");
  EXPECT_EQ(to_value(body).dump(), R"({"Driver":"overlay","Labels":{"a":"1"},"Name":"web"})");
  ServiceSpec spec;
  spec.name = "web";
  // A key held in extra is written next to the declared ones, and its nested object is sorted too:
  // Test is given first here but comes out after Interval.
  spec.task_template.container_spec.extra["Healthcheck"] =
      nlohmann::json::object({{"Test", {"CMD"}}, {"Interval", 5}});
  EXPECT_EQ(
      to_value(spec).dump(),
      R"({"Mode":{},"Name":"web","TaskTemplate":{"ContainerSpec":{"Healthcheck":{"Interval":5,"Test":["CMD"]},"Image":""}}})");
}

}  // namespace
}  // namespace vorn::cli::api
