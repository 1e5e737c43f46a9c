/*
 * Pins the output of package_image and creation_time as exact text, so key order, indentation and
 * sizes are checked along with the values. Stages are made by hand or parsed from a short build
 * file, and step records are literals: the blob paths in them name no file the tests create and
 * are only expected to come back unchanged.
 */
#include "vorn-build/repack.hpp"

#include <gtest/gtest.h>

#include "vorn-base/async/clock.hpp"
#include "vorn-build/error.hpp"

namespace vorn::build {
namespace {

// Four distinct well-formed digests, so that a swap of diff id and blob digest, or of base and
// step layer, shows in the comparison.
const std::string kD1 = "sha256:" + std::string(64, '1');
const std::string kD2 = "sha256:" + std::string(64, '2');
const std::string kD3 = "sha256:" + std::string(64, '3');
const std::string kD4 = "sha256:" + std::string(64, '4');

TEST(Repack, CreationTimesAreWholeUtcSeconds) {
  EXPECT_EQ(creation_time(std::chrono::system_clock::time_point(std::chrono::seconds(1700000000))),
            "2023-11-14T22:13:20Z");
  // Five seconds before the epoch is clamped, not printed as 1969-12-31T23:59:55Z.
  EXPECT_EQ(creation_time(std::chrono::system_clock::time_point(std::chrono::seconds(-5))),
            "1970-01-01T00:00:00Z");
}

TEST(Repack, AnEmptyConfigurationAndABaseLayerOfItsOwnType) {
  ManualClock clock;
  Stage stage;
  // Here the blob digest comes before the diff id: kD1 is expected in the manifest, kD2 in the
  // configuration's diff_ids.
  const std::vector<image::LayerDescriptor> base{
      {image::Digest::from_str(kD1), image::Digest::from_str(kD2),
       "application/vnd.oci.image.layer.v1.tar+zstd", 100}};
  // A StepRecord has the opposite order, diff id then blob digest, so kD3 goes to the
  // configuration and kD4 to the manifest.
  const std::vector<StepRecord> steps{{"PKG a b", kD3, kD4, "/store/tmp/blob-1-0", 42}};
  // The expected times rely on a fresh ManualClock standing at 1700000000 seconds.
  const PackagedImage image = package_image(stage, base, steps, clock.wall_now());
  const std::string config = R"({
  "architecture": "amd64",
  "config": {},
  "created": "2023-11-14T22:13:20Z",
  "history": [
    {
      "created": "2023-11-14T22:13:20Z",
      "created_by": "base image layer"
    },
    {
      "created": "2023-11-14T22:13:20Z",
      "created_by": "vorn build: PKG a b"
    }
  ],
  "os": "freebsd",
  "rootfs": {
    "diff_ids": [
      ")" + kD2 + R"(",
      ")" + kD3 + R"("
    ],
    "type": "layers"
  }
})";
  EXPECT_EQ(image.config, config);
  // The manifest refers to the configuration by the hash and length of its exact bytes, so one
  // changed space there would change both fields here.
  const std::string manifest = R"({
  "config": {
    "digest": "sha256:)" + sha256_hex(config) +
                               R"(",
    "mediaType": "application/vnd.oci.image.config.v1+json",
    "size": )" + std::to_string(config.size()) +
                               R"(
  },
  "layers": [
    {
      "digest": ")" + kD1 + R"(",
      "mediaType": "application/vnd.oci.image.layer.v1.tar+zstd",
      "size": 100
    },
    {
      "digest": ")" + kD4 + R"(",
      "mediaType": "application/vnd.oci.image.layer.v1.tar+gzip",
      "size": 42
    }
  ],
  "mediaType": "application/vnd.oci.image.manifest.v1+json",
  "schemaVersion": 2
})";
  EXPECT_EQ(image.manifest, manifest);
  ASSERT_EQ(image.layers.size(), 1u);
  EXPECT_EQ(image.layers[0].first.text(), kD4);
  EXPECT_EQ(image.layers[0].second, "/store/tmp/blob-1-0");
  EXPECT_EQ(image.platform, image::Platform::make("freebsd", "amd64"));
}

TEST(Repack, TheStageSettingsFillTheConfigBlock) {
  // The repeated port must collapse into one key, and B, set before A, must come out after it.
  const auto parsed = Vornfile::parse(
      "FROM scratch\nEXPOSE 80/tcp\nEXPOSE 80/tcp\nENV B=2\nENV A=1\nLABEL k=v\nWORKDIR /w\n"
      "CMD [\"c\"]\nENTRYPOINT [\"e\"]\n");
  ASSERT_TRUE(parsed);
  const PackagedImage image =
      package_image(parsed->last_stage(), {}, {}, std::chrono::system_clock::time_point());
  EXPECT_NE(image.config.find(R"(  "config": {
    "Cmd": [
      "c"
    ],
    "Entrypoint": [
      "e"
    ],
    "Env": [
      "A=1",
      "B=2"
    ],
    "ExposedPorts": {
      "80/tcp": {}
    },
    "Labels": {
      "k": "v"
    },
    "WorkingDir": "/w"
  },)"),
            std::string::npos)
      << image.config;
}

TEST(Repack, AStepDigestThatDoesNotParseIsAPackagingError) {
  try {
    // The diff id is well formed, which leaves the blob digest as the cause of the error.
    package_image(Stage{}, {}, {{"RUN x", kD1, "sha256:bad", "/b", 1}},
                  std::chrono::system_clock::time_point());
    ADD_FAILURE();
  } catch (const BuildError& e) {
    EXPECT_EQ(e.kind(), BuildError::Kind::Package);
  }
}

}  // namespace
}  // namespace vorn::build
