/*
 * Checks the record descriptions against literal JSON: answers are decoded into structs, and
 * request structs are encoded and compared as exact text, so key order counts as well as content.
 * The path `/x` given to decode_json stands in for a request path and comes back in the failure
 * messages that read_failure returns. Each test builds its own values, and no daemon is contacted.
 */
#include "vorn-cli/api/image.hpp"

#include <gtest/gtest.h>

#include "vorn-cli/api/client.hpp"
#include "vorn-cli/api/progress.hpp"
#include "vorn-cli/cmd/dispatch.hpp"
#include "vorn-cli/testing/decode_failures.hpp"

namespace vorn::cli::api {
namespace {

using decoding::read_failure;

TEST(ImageVolumeNetworkRecords, AnswersRead) {
  EXPECT_EQ(decode_json<std::vector<ImageSummary>>(
                R"([{"Id":"sha256:1","RepoTags":null,"Size":5}])", "/x"),
            (std::vector<ImageSummary>{{"sha256:1", {}, 0, 5, ""}}));
  // The three items cover an object with one key, an array read by position, and an object with no
  // keys.
  const auto prune = decode_json<ImagesPruneResponse>(
      R"({"ImagesDeleted":[{"Untagged":"a:1"},["x","y"],{}],"SpaceReclaimed":7,"Deferred":["l1"]})",
      "/x");
  EXPECT_EQ(prune.images_deleted,
            (std::vector<ImageDeleteItem>{{"a:1", std::nullopt}, {"x", "y"}, {}}));
  EXPECT_EQ(prune.deferred, std::vector<std::string>{"l1"});
  // The column is that of the last character read: the null takes columns 13 to 16 of this text.
  EXPECT_EQ(
      read_failure<ImagesPruneResponse>(R"({"Deferred":null})"),
      "failed to decode the daemon's response to /x: invalid type: null, expected a sequence at "
      "line 1 column 16");
  EXPECT_EQ(decode_json<VolumeListResponse>(R"({"Volumes":null,"Warnings":[]})", "/x"),
            VolumeListResponse{});
  EXPECT_EQ(
      decode_json<std::vector<Network>>(R"([{"Name":"n","Labels":{"a":"1","a":"2"}}])", "/x")[0]
          .labels,
      (std::map<std::string, std::string>{{"a", "2"}}));
  EXPECT_EQ(
      read_failure<Network>(R"({"Labels":{"a":null}})"),
      "failed to decode the daemon's response to /x: invalid type: null, expected a string at "
      "line 1 column 19");
  EXPECT_EQ(decode_json<CreateNetworkResponse>(R"({"Id":"n1","Warning":null})", "/x"),
            (CreateNetworkResponse{"n1", ""}));
}

TEST(ImageVolumeNetworkRecords, BodiesWritten) {
  EXPECT_EQ(encode_json(CreateVolumeBody{}), "{}");
  EXPECT_EQ(encode_json(CreateVolumeBody{"", "local", {}}), R"({"Driver":"local"})");
  EXPECT_EQ(encode_json(CreateNetworkBody{"web", "", std::nullopt, {}, {}}), R"({"Name":"web"})");
  // An empty network name is still written, while the empty driver, options and labels are not.
  EXPECT_EQ(encode_json(CreateNetworkBody{"", "", std::nullopt, {}, {}}), R"({"Name":""})");
  // The second, empty address entry and the labels given as z before a are deliberate: the entry
  // must survive as `{}`, and the map writes its keys sorted.
  CreateNetworkBody full{"back",
                         "overlay",
                         Ipam{{{"10.0.0.0/24", ""}, {}}},
                         {{"encrypted", ""}},
                         {{"z", "1"}, {"a", "2"}}};
  EXPECT_EQ(encode_json(full),
            R"({"Name":"back","Driver":"overlay","IPAM":{"Config":[{"Subnet":"10.0.0.0/24"},{}]},)"
            R"("Options":{"encrypted":""},"Labels":{"a":"2","z":"1"}})");
  EXPECT_EQ(encode_json(CreateNetworkBody{"n", "", Ipam{}, {}, {}}),
            R"({"Name":"n","IPAM":{"Config":[]}})");
}

TEST(ProgressAndVersionRecords, LowerCaseKeysAndStrictVersion) {
  // `progressDetail` is skipped with its nested object, and a null `error` leaves the optional
  // without a value.
  EXPECT_EQ(
      decode_json<JsonMessage>(
          R"({"status":"Pulling","id":"a1","progressDetail":{"current":1},"error":null})", "/x"),
      (JsonMessage{"Pulling", "a1", "", std::nullopt}));
  // An empty error text is still a value, distinct from the null above.
  EXPECT_EQ(decode_json<JsonMessage>(R"({"error":""})", "/x").error, "");
  // Keys match by exact case, so `Status` does not fill `status`.
  EXPECT_EQ(decode_json<JsonMessage>(R"({"Status":"x"})", "/x").status, "");
  EXPECT_EQ(
      decode_json<VersionResponse>(R"({"Version":"1","Platform":{"Name":"x"}})", "/x").version,
      "1");
  EXPECT_EQ(
      read_failure<VersionResponse>(R"({"GitCommit":null})"),
      "failed to decode the daemon's response to /x: invalid type: null, expected a string at "
      "line 1 column 17");
  // A null in place of the whole answer is refused as well, and the message then names the record
  // instead of a value type.
  EXPECT_EQ(read_failure<VersionResponse>(R"(null)"),
            "failed to decode the daemon's response to /x: invalid type: null, expected struct "
            "VersionResponse at line 1 column 4");
}

}  // namespace
}  // namespace vorn::cli::api
