/*
 * Checks how the cluster records (swarm, node, secret and config) are read from daemon replies and
 * written as request bodies. Reading goes through decode_json, directly or by way of read_failure,
 * whose text is compared with the exact reason and column. Writing goes through encode_json and
 * pins which empty fields are left out and in what order keys appear. No daemon or socket is
 * involved.
 */
#include <gtest/gtest.h>

#include <string>

#include "vorn-cli/api/client.hpp"
#include "vorn-cli/api/node.hpp"
#include "vorn-cli/api/secret.hpp"
#include "vorn-cli/api/swarm.hpp"
#include "vorn-cli/cmd/dispatch.hpp"
#include "vorn-cli/testing/decode_failures.hpp"

namespace vorn::cli::api::cluster {
namespace {

using decoding::failed;
using decoding::read_failure;

TEST(ObjectVersionRecord, FormsAndErrors) {
  EXPECT_EQ(decode_json<ObjectVersion>("{}", "/x").index, 0u);
  EXPECT_EQ(decode_json<ObjectVersion>("[]", "/x").index, 0u);
  EXPECT_EQ(decode_json<ObjectVersion>("[5]", "/x").index, 5u);
  // A null counts as absent and leaves the default 0. Keys are matched with their case, so "index"
  // is an unknown key and its 9 is skipped.
  EXPECT_EQ(decode_json<ObjectVersion>(R"({"Index":null,"index":9})", "/x").index, 0u);
  // The column is where the reader stopped. For the repeated key it is 18, the closing quote of
  // the second "Index", so a duplicate is refused before its value is read. An array may be
  // shorter than the record but not longer, as "[1,2]" shows.
  const std::pair<const char*, const char*> refused[] = {
      {R"({"Index":-1})", "invalid value: integer `-1`, expected u64 at line 1 column 11"},
      {R"({"Index":1.5})", "invalid type: floating point `1.5`, expected u64 at line 1 column 12"},
      {R"({"Index":1,"Index":2})", "duplicate field `Index` at line 1 column 18"},
      {"[1,2]", "trailing characters at line 1 column 4"},
      {"null", "invalid type: null, expected struct ObjectVersion at line 1 column 4"},
      {R"("v")", R"(invalid type: string "v", expected struct ObjectVersion at line 1 column 3)"},
      {"3", "invalid type: integer `3`, expected struct ObjectVersion at line 1 column 1"},
      {"{} {}", "trailing characters at line 1 column 4"},
  };
  for (const auto& [body, reason] : refused)
    EXPECT_EQ(read_failure<ObjectVersion>(body), failed(reason)) << body;
}

TEST(SwarmRecords, ReadingAndBodies) {
  EXPECT_EQ(decode_json<Swarm>("{}", "/x"), Swarm{});
  // Swarm knows only "ID", so "Id" is skipped as an unknown key; the secret records below accept
  // both.
  EXPECT_EQ(decode_json<Swarm>(R"({"Id":"x"})", "/x").id, "");
  // Spec is held as a JSON value and compared by content, so the order of its keys does not
  // matter.
  EXPECT_EQ(
      decode_json<Swarm>(R"({"JoinTokens":null,"TLSInfo":null,"Spec":{"b":1,"a":[true]}})", "/x")
          .spec,
      nlohmann::json::parse(R"({"a":[true],"b":1})"));
  // A record in array form is read by position: first the swarm, then the server version. With the
  // swarm missing, "7.1" lands in its place and is refused.
  const auto info = decode_json<SystemInfo>(R"([{"NodeID":"nodeA"},"7.1"])", "/x");
  EXPECT_EQ(info.swarm.node_id, "nodeA");
  EXPECT_EQ(info.server_version, "7.1");
  EXPECT_EQ(read_failure<SystemInfo>(R"(["7.1"])"),
            failed(R"(invalid type: string "7.1", expected struct SwarmInfo at line 1 column 6)"));
  EXPECT_EQ(decode_json<SystemInfo>(R"({"Swarm":{"Nodes":null,"ControlAvailable":null}})", "/x"),
            SystemInfo{});
  // Unlike the fields above, this one does not take null as absent.
  EXPECT_EQ(read_failure<InfoName>(R"({"Name":null})"),
            failed("invalid type: null, expected a string at line 1 column 12"));
  EXPECT_EQ(decode_json<InfoName>(R"({"Name":"host1","Swarm":{}})", "/x").name, "host1");
  // Join tokens are secrets: a wrong value is described by its kind only.
  EXPECT_EQ(read_failure<Swarm>(R"({"JoinTokens":{"Worker":5}})"),
            failed("invalid type: integer, expected a string at line 1 column 25"));

  // ForceNewCluster is written even when false, while empty addresses and a false AutoLockManagers
  // are left out.
  EXPECT_EQ(encode_json(SwarmInitBody{}), R"({"ForceNewCluster":false})");
  EXPECT_EQ(encode_json(SwarmInitBody{"0.0.0.0:2377", "", false, true}),
            R"({"ListenAddr":"0.0.0.0:2377","ForceNewCluster":false,"AutoLockManagers":true})");
  EXPECT_EQ(encode_json(SwarmJoinBody{"", "", {"10.0.0.1:2377"}, "SWMTKN-1-x"}),
            R"({"RemoteAddrs":["10.0.0.1:2377"],"JoinToken":"SWMTKN-1-x"})");
}

TEST(SwarmRecords, DepthLimitOnHeldValuesNotOnSkippedOnes) {
  // The answer's own object is level 1, so Spec's brackets reach level 128 with 127 of them.
  const std::string deep_spec = R"({"Spec":)" + std::string(127, '[') + std::string(127, ']') + "}";
  EXPECT_TRUE(read_failure<Swarm>(deep_spec).starts_with(failed("recursion limit exceeded")))
      << read_failure<Swarm>(deep_spec);
  // One bracket fewer reaches level 127, which still fits.
  const std::string fits = R"({"Spec":)" + std::string(126, '[') + std::string(126, ']') + "}";
  EXPECT_EQ(read_failure<Swarm>(fits), "<no error>");
  // Each round opens an object and an array, so the unknown key holds 200 nested levels, well past
  // the limit for held values. The field after it shows that the reader resumes at the right place
  // once the value is skipped.
  std::string skipped = R"({"ID":"a","Other":)";
  for (int i = 0; i < 100; ++i) skipped += R"({"k":[null,)";
  skipped += "0";
  for (int i = 0; i < 100; ++i) skipped += "]}";
  skipped += R"(,"RootRotationInProgress":true})";
  const auto swarm = decode_json<Swarm>(skipped, "/x");
  EXPECT_EQ(swarm.id, "a");
  EXPECT_TRUE(swarm.root_rotation_in_progress);
}

TEST(SecretRecords, AliasDuplicatesAndBodies) {
  EXPECT_EQ(decode_json<std::vector<Secret>>(R"([{"Id":"s1","Spec":{"Name":"db","Labels":null}}])",
                                             "/x")[0]
                .id,
            "s1");
  // "Id" and "ID" name one field, so giving both is a duplicate, reported as "ID" whichever came
  // first.
  EXPECT_EQ(read_failure<Secret>(R"({"ID":"a","Id":"b"})"),
            failed("duplicate field `ID` at line 1 column 14"));
  EXPECT_EQ(read_failure<Config>(R"({"Id":"a","ID":"b"})"),
            failed("duplicate field `ID` at line 1 column 14"));
  EXPECT_EQ(decode_json<IdResponse>(R"({"Id":"x"})", "/x").id, "x");
  // The message names the kind but not the 7, because secret data must not leak into an error
  // text.
  EXPECT_EQ(read_failure<Secret>(R"({"Spec":{"Data":7}})"),
            failed("invalid type: integer, expected a string at line 1 column 17"));
  EXPECT_EQ(encode_json(SecretSpec{"web", {}, ""}), R"({"Name":"web"})");
  // Labels are written in sorted key order, whatever order they were given in; empty labels and
  // empty data are left out.
  EXPECT_EQ(encode_json(ConfigSpec{"web", {{"b", "2"}, {"a", "1"}}, ""}),
            R"({"Name":"web","Labels":{"a":"1","b":"2"}})");
  EXPECT_EQ(encode_json(SecretSpec{"db", {}, "aGk="}), R"({"Name":"db","Data":"aGk="})");
}

TEST(NodeRecords, ReadingAndTheUpdateBody) {
  const auto nodes = decode_json<std::vector<Node>>(
      R"([{"ID":"n1","Spec":{"Labels":{"b":"1","a":"x","a":"2"}},"ManagerStatus":{}},["alpha",{"Index":7}]])",
      "/x");
  ASSERT_EQ(nodes.size(), 2u);
  // A repeated key inside a map is no error: the last value wins, so "a" is "2". Only a record's
  // own fields refuse duplicates.
  EXPECT_EQ(nodes[0].spec.labels, (std::map<std::string, std::string>{{"a", "2"}, {"b", "1"}}));
  // An empty object is a present status with default values, whereas the second node, which has
  // none, gives nullopt. The two must stay distinct.
  EXPECT_EQ(nodes[0].manager_status, ManagerStatus{});
  EXPECT_EQ(nodes[1].id, "alpha");
  EXPECT_EQ(nodes[1].version.index, 7u);
  EXPECT_EQ(nodes[1].manager_status, std::nullopt);
  EXPECT_EQ(read_failure<std::vector<Node>>("[null]"),
            failed("invalid type: null, expected struct Node at line 1 column 5"));
  EXPECT_EQ(read_failure<Node>(R"({"Description":{"Resources":{"NanoCPUs":"4"}}})"),
            failed(R"(invalid type: string "4", expected i64 at line 1 column 43)"));
  // Empty labels are written as {} here, unlike in SecretSpec, while an empty name is still left
  // out.
  EXPECT_EQ(encode_json(NodeSpec{"", {}, "worker", "active"}),
            R"({"Labels":{},"Role":"worker","Availability":"active"})");
  EXPECT_EQ(
      encode_json(NodeSpec{"alpha", {{"b", "2"}, {"a", "1"}}, "manager", "drain"}),
      R"({"Name":"alpha","Labels":{"a":"1","b":"2"},"Role":"manager","Availability":"drain"})");
}

}  // namespace
}  // namespace vorn::cli::api::cluster
