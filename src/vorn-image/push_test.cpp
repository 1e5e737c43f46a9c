/*
 * Runs pushes from a local store to an in-process registry and checks what went over the wire.
 * Most tests file a fixture image, push it through the helper, and compare the result, the ordered
 * request list, the registry's contents and the captured log. Some script the registry's next
 * answers to force a refusal or a retry. The last test needs no registry, as it only checks how
 * upload URLs are built.
 */
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "vorn-base/log/log_capture.hpp"
#include "vorn-base/testing/async_run.hpp"
#include "vorn-image/client.hpp"
#include "vorn-image/image_store.hpp"
#include "vorn-image/testing/files.hpp"
#include "vorn-image/testing/mini_registry.hpp"
#include "vorn-image/testing/outcome.hpp"
#include "vorn-image/testing/run_value.hpp"
#include "vorn-image/testing/store_fixture.hpp"
#include "vorn-image/testing/temp_dir.hpp"

namespace vorn::image {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using testing::FixtureImage;
using testing::make_fixture_image;
using testing::make_reply;

class PushTest : public testing::StoreWithRegistry {
 protected:
  // Returns the manifest digest on success and the message of an ImageError on failure, so a test
  // can compare either outcome as one string. Other exceptions pass through and fail the test.
  std::string push(const std::string& reference) {
    try {
      return testing::run_value(io, store->push(ImageReference::parse(reference), std::nullopt))
          .text();
    } catch (const ImageError& e) {
      return e.what();
    }
  }

  // "METHOD target" of every request the registry saw.
  std::vector<std::string> seen() {
    std::vector<std::string> out;
    for (const auto& r : registry.server().requests()) out.push_back(r.method + " " + r.target);
    return out;
  }

  // The debug level is needed because the message for a skipped blob is logged at debug.
  logging::ScopedCapture capture{"vorn_image=debug"};
};

TEST_F(PushTest, AFreshRepositoryGetsEveryBlobThenTheManifest) {
  FixtureImage image = make_fixture_image({.layers = 2, .salt = "push"});
  // A layer of several upload chunks.
  image.layers[1] = std::string(3 * 1024 * 1024 + 17, 'z');
  // The manifest still names the digest of the layer that was replaced. The lambda builds the
  // fixture again from the same salt, swaps that digest for the new content's, and puts the new
  // layer in place. Both texts have 71 characters, so the manifest keeps its length.
  image = [&] {
    FixtureImage rebuilt = make_fixture_image({.layers = 2, .salt = "push"});
    const std::string old = rebuilt.layer_digest(1).text();
    const std::string fresh = Digest::sha256_of(std::string_view(image.layers[1])).text();
    rebuilt.manifest.replace(rebuilt.manifest.find(old), old.size(), fresh);
    rebuilt.layers[1] = image.layers[1];
    return rebuilt;
  }();
  file_image(ref("t/fresh:1"), image);

  EXPECT_EQ(push(ref("t/fresh:1")), image.manifest_digest().text());
  std::vector<std::string> expected;
  // Incremented as each blob's PUT is formatted, so the config expects upload u1 and the layers u2
  // and u3.
  int upload = 0;
  for (const Digest& d : {image.config_digest(), image.layer_digest(0), image.layer_digest(1)}) {
    expected.push_back("HEAD /v2/t/fresh/blobs/" + d.text());
    // Each blob takes three requests: HEAD finds it absent, POST opens an upload, and PUT sends
    // the content. The upload address already has a query, so the digest is joined with "&". With
    // the manifest, the list comes to 3 * 3 + 1 = 10 entries.
    expected.push_back("POST /v2/t/fresh/blobs/uploads/");
    expected.push_back(
        fmt::format("PUT /v2/t/fresh/blobs/uploads/u{}?state=s&digest={}", ++upload, d.text()));
  }
  expected.push_back("PUT /v2/t/fresh/manifests/1");
  EXPECT_EQ(seen(), expected);
  EXPECT_EQ(registry.blob("t/fresh", image.layer_digest(1)), image.layers[1]);
  EXPECT_EQ(registry.blob("t/fresh", image.config_digest()), image.config);
  const auto manifest = registry.manifest("t/fresh", "1");
  ASSERT_TRUE(manifest.has_value());
  EXPECT_EQ(manifest->first, image.manifest);
  EXPECT_EQ(manifest->second, testing::kOciManifest);
  // The config counts as a blob too: one config and two layers.
  EXPECT_EQ(capture.count({.message = "blob pushed"}), 3u);
  EXPECT_EQ(capture.count({.message = "image pushed",
                           .fields = {{"reference", ref("t/fresh:1")},
                                      {"manifest_digest", image.manifest_digest().text()}}}),
            1u);
}

TEST_F(PushTest, BlobsTheRegistryHoldsAreNotReadOrSent) {
  const FixtureImage image = make_fixture_image({.layers = 2, .salt = "held"});
  file_image(ref("t/held:1"), image);
  registry.add_blob("t/held", image.config);
  for (const std::string& layer : image.layers) registry.add_blob("t/held", layer);
  // Neither a missing config file nor a missing layer file matters then.
  fs::remove(store->config_meta_path(image.config_digest()));
  fs::remove(store->blob_path(image.layer_digest(0)));

  EXPECT_EQ(push(ref("t/held:1")), image.manifest_digest().text());
  // No POST appears: three HEAD requests, all answered as present, are followed directly by the
  // manifest.
  EXPECT_EQ(seen(),
            (std::vector<std::string>{"HEAD /v2/t/held/blobs/" + image.config_digest().text(),
                                      "HEAD /v2/t/held/blobs/" + image.layer_digest(0).text(),
                                      "HEAD /v2/t/held/blobs/" + image.layer_digest(1).text(),
                                      "PUT /v2/t/held/manifests/1"}));
  EXPECT_EQ(capture.count({.message = "blob already in the registry; skipped"}), 3u);
}

TEST_F(PushTest, TheManifestKeepsItsMediaTypeOrGoesUpAsOci) {
  struct Case {
    std::optional<std::string> media_type;
    std::string sent;
  };
  const std::string docker = "application/vnd.docker.distribution.manifest.v2+json";
  // The three cases are a type that is given, one that is absent, and one that is present but
  // empty; the last two go up with the OCI type.
  const std::vector<Case> cases = {
      {docker, docker}, {std::nullopt, testing::kOciManifest}, {"", testing::kOciManifest}};
  int n = 0;
  for (const Case& c : cases) {
    const FixtureImage image = make_fixture_image(
        {.layers = 0, .salt = fmt::format("type{}", n), .media_type = c.media_type});
    // The increment sits in the second use of n, so the salt and the repository share a number,
    // such as "type0" and "t/type0". Separate repositories keep the cases apart.
    const std::string repository = fmt::format("t/type{}", n++);
    file_image(ref(repository + ":1"), image);
    EXPECT_EQ(push(ref(repository + ":1")), image.manifest_digest().text());
    const auto manifest = registry.manifest(repository, "1");
    ASSERT_TRUE(manifest.has_value());
    EXPECT_EQ(manifest->second, c.sent);
    // The body is unchanged even where the type was filled in, so the stored digest still fits it.
    EXPECT_EQ(manifest->first, image.manifest);
  }
}

// The steps share one image and build on each other: the layer file removed for the second step
// stays missing in the later ones, which fail before they would need it.
TEST_F(PushTest, FailuresStopThePushWhereTheyHappen) {
  const FixtureImage image = make_fixture_image({.layers = 1, .salt = "fail"});
  file_image(ref("t/fail:1"), image);
  EXPECT_EQ(push(ref("t/other:1")), "no such image in the local store: " + ref("t/other:1"));
  // The index lookup comes before any network use, so an unknown reference causes no request.
  EXPECT_TRUE(seen().empty());

  // An unreadable layer file fails before its upload is opened.
  fs::remove(store->blob_path(image.layer_digest(0)));
  EXPECT_EQ(push(ref("t/fail:1")), "image store I/O at " +
                                       store->blob_path(image.layer_digest(0)).string() +
                                       ": No such file or directory");
  // The last request is the layer's HEAD, not a POST, which shows that the file is opened before
  // an upload is started.
  EXPECT_EQ(seen().back(), "HEAD /v2/t/fail/blobs/" + image.layer_digest(0).text());
  EXPECT_EQ(registry.count("PUT", "/v2/t/fail/manifests/"), 0u);

  // A HEAD answer other than 2xx or 404 ends the push.
  registry.server().script({make_reply(405, "no HEAD here")});
  const std::string refused = push(ref("t/fail:1"));
  // The scripted 405 meets the first request of the push, and that is the config's HEAD.
  EXPECT_TRUE(refused.find("HEAD blob " + image.config_digest().text()) != std::string::npos)
      << refused;
  EXPECT_TRUE(refused.find("HTTP 405") != std::string::npos) << refused;

  // A lone brace is readable but not valid JSON, so this reaches the parse error and not the I/O
  // one.
  testing::put_file(store->manifest_meta_path(image.manifest_digest()), "{");
  EXPECT_TRUE(push(ref("t/fail:1"))
                  .starts_with("failed to parse stored image manifest " + ref("t/fail:1") + ": "));
}

TEST_F(PushTest, ARepeatedBlobUploadSendsTheWholeFileAgain) {
  const FixtureImage image = make_fixture_image({.layers = 0, .salt = "again"});
  file_image(ref("t/again:1"), image);
  // The answers are used in order: HEAD finds nothing, POST gives the upload address, the first
  // PUT fails with 503, and the second succeeds. The manifest PUT is the fifth request and has no
  // scripted answer.
  registry.server().script({make_reply(404), make_reply(202, "", {{"Location", "/up?x=1"}}),
                            make_reply(503), make_reply(201)});
  EXPECT_EQ(push(ref("t/again:1")), image.manifest_digest().text());
  const auto requests = registry.server().requests();
  ASSERT_EQ(requests.size(), 5u);
  // Requests 2 and 3 are the two PUTs. Both go to the same address with the full body, so the
  // retry reads the content from its start again.
  for (std::size_t i : {2u, 3u}) {
    EXPECT_EQ(requests[i].target, "/up?x=1&digest=" + image.config_digest().text());
    EXPECT_EQ(requests[i].body, image.config);
    EXPECT_FALSE(requests[i].header("Content-Type").has_value());
  }
  EXPECT_EQ(requests[4].method + " " + requests[4].target, "PUT /v2/t/again/manifests/1");
}

TEST(PushUploadUrl, LocationsResolveAgainstTheRegistryOrigin) {
  asio::io_context io;
  // An executor is required to make the client, but the io_context is never run, as upload_url is
  // called directly.
  auto client = RegistryClient::for_push(
      io.get_executor(), ImageReference::parse("127.0.0.1:5000/t/app:1"), std::nullopt);
  const Digest d = Digest::sha256_of(std::string_view("x"));
  struct Case {
    std::string location;
    std::string url;
  };
  // A location with a query gets "&digest=", and one without gets "?digest=". Leading slashes
  // shrink to one, a relative or empty location hangs off the origin, and a full https address is
  // kept as it is. "htt" is shorter than a scheme and must count as a relative path.
  const std::vector<Case> cases = {
      {"/v2/t/app/blobs/uploads/u1?_state=abc",
       "http://127.0.0.1:5000/v2/t/app/blobs/uploads/u1?_state=abc&digest="},
      {"/v2/t/app/blobs/uploads/u1", "http://127.0.0.1:5000/v2/t/app/blobs/uploads/u1?digest="},
      {"///up/u2", "http://127.0.0.1:5000/up/u2?digest="},
      {"up/u3", "http://127.0.0.1:5000/up/u3?digest="},
      {"", "http://127.0.0.1:5000/?digest="},
      {"https://storage.example/u4?sig=1", "https://storage.example/u4?sig=1&digest="},
      {"htt", "http://127.0.0.1:5000/htt?digest="},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(client->upload_url(c.location, d), c.url + d.text()) << c.location;
  }
}

}  // namespace
}  // namespace vorn::image
