/*
 * Checks how documents are classified and read, how index entries are found by platform, and how
 * layer media types map to a compression. Small builders assemble JSON bodies, and classify
 * reduces each parse to one string, so that successes and failures fit into the same tables. The
 * expected errors include line and column, which ties each table to the exact length of the text
 * its builders produce.
 */
#include "vorn-image/manifest.hpp"

#include <gtest/gtest.h>

#include <string>

#include "vorn-base/text/text.hpp"
#include "vorn-image/testing/outcome.hpp"

namespace vorn::image {
namespace {

const std::string kD = "sha256:e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
// The same digest with upper-case hex digits, for the refusal case; its length is still right, so
// only the letter case can be at fault.
const std::string kUpperD =
    "sha256:E3B0C44298FC1C149AFBF4C8996FB92427AE41E4649B934CA495991B7852B855";
const std::string kGzipLayer = "application/vnd.oci.image.layer.v1.tar+gzip";

// `size` is a string so that a case can insert a malformed number such as -1 or 1.5. Nothing is
// escaped, so arguments must not hold quotes or backslashes. With a one-letter type and the
// defaults the result is 109 characters long, a figure that many expected columns build on.
std::string descriptor(const std::string& media_type, const std::string& digest = kD,
                       const std::string& size = "7") {
  return R"({"mediaType":")" + media_type + R"(","digest":")" + digest + R"(","size":)" + size +
         "}";
}

// `layers` is inserted as raw JSON, so the caller supplies the brackets.
std::string manifest_body(const std::string& layers) {
  return R"({"schemaVersion":2,"config":)" +
         descriptor("application/vnd.oci.image.config.v1+json") + R"(,"layers":)" + layers + "}";
}

// 174 characters long; a missing top-level field is reported at the closing brace, hence column
// 174 when this body is read as a manifest.
const std::string kIndexBody = R"({"manifests":[{"mediaType":"m","digest":")" + kD +
                               R"(","size":5,"platform":{"os":"linux","architecture":"amd64"}}]})";

// What ManifestKind::parse makes of a body: "index N", "manifest N" (N entries or layers), or the
// error text.
std::string classify(const std::string& body, const std::string& media_type) {
  try {
    // "app:1" is the reference that the expected error texts repeat.
    const ManifestKind kind = ManifestKind::parse(body, media_type, "app:1");
    if (const ImageIndex* index = kind.index()) {
      return "index " + std::to_string(index->manifests.size());
    }
    // A document that is not an index holds the variant's other alternative, so manifest() is not
    // null here.
    return "manifest " + std::to_string(kind.manifest()->layers.size());
  } catch (const ImageError& e) {
    return e.what();
  }
}

// nested_arrays(2) gives "[[]]". `levels` must not be negative, as the cast to size_t would turn
// it into a huge length.
std::string nested_arrays(int levels) {
  return std::string(static_cast<std::size_t>(levels), '[') +
         std::string(static_cast<std::size_t>(levels), ']');
}

TEST(ManifestKind, ClassifiesByMediaTypeOrByKeys) {
  const std::string one_layer = manifest_body("[" + descriptor(kGzipLayer) + "]");
  // The outer object is level 1, so 127 arrays inside it reach level 128, exactly kDocumentDepth.
  const std::string deep_128 =
      R"({"config":)" + descriptor("c") + R"(,"layers":[],"x":)" + nested_arrays(127) + "}";
  // One array more. The text before the arrays is 136 characters long, and the 128th bracket opens
  // level 129 at column 136 + 128 = 264, where the error is expected.
  const std::string deep_129 =
      R"({"config":)" + descriptor("c") + R"(,"layers":[],"x":)" + nested_arrays(128) + "}";
  struct Case {
    std::string body, media_type, expected;
  };
  // The upper-case types match none of the known ones and succeed through the keys. In the case
  // with both keys, `config` is an empty object that would fail as a descriptor; it passes because
  // the index reader skips it as an unknown key. The refusals show the declared type without its
  // parameters. For the trailing "x", the object ends at column 132 and a blank follows, which
  // gives column 134.
  const std::vector<Case> cases = {
      {one_layer, "application/vnd.oci.image.manifest.v1+json; charset=utf-8", "manifest 1"},
      {one_layer, " application/vnd.docker.distribution.manifest.v2+json ", "manifest 1"},
      {one_layer, "APPLICATION/VND.OCI.IMAGE.MANIFEST.V1+JSON", "manifest 1"},
      {kIndexBody, "APPLICATION/VND.OCI.IMAGE.INDEX.V1+JSON", "index 1"},
      {one_layer, "", "manifest 1"},
      {one_layer, "text/plain", "manifest 1"},
      {kIndexBody, "application/vnd.docker.distribution.manifest.list.v2+json", "index 1"},
      {kIndexBody, "application/vnd.oci.image.manifest.v1+json",
       "failed to parse image manifest app:1: missing field `config` at line 1 column 174"},
      {one_layer, "application/vnd.oci.image.index.v1+json",
       "failed to parse image index app:1: missing field `manifests` at line 1 column 340"},
      // Both keys: an index.
      {R"({"config":{},"manifests":[]})", "", "index 0"},
      {R"({"manifests":null})", "",
       "failed to parse image index app:1: invalid type: null, expected a sequence at line 1 "
       "column 17"},
      {"[1]", "", "unsupported media type \"\" for manifest response for app:1"},
      {R"("x")", "application/json; q=1",
       "unsupported media type \"application/json\" for manifest response for app:1"},
      {R"({"schemaVersion":1,"fsLayers":[]})", "",
       "unsupported media type \"\" for manifest response for app:1"},
      {"{", "",
       "failed to parse manifest document app:1: EOF while parsing an object at line 1 "
       "column 1"},
      {R"({"config":)" + descriptor("c") + R"(,"layers":[]} x)", "",
       "failed to parse manifest document app:1: trailing characters at line 1 column 134"},
      {deep_128, "", "manifest 0"},
      {deep_129, "",
       "failed to parse manifest document app:1: recursion limit exceeded at line 1 column 264"},
  };
  // The streamed text identifies a failing row; the body is cut to 80 characters to keep the
  // deeply nested ones readable.
  for (const Case& c : cases) {
    EXPECT_EQ(classify(c.body, c.media_type), c.expected)
        << c.body.substr(0, 80) << " as " << c.media_type;
  }
}

// The media type is declared here, so the key check is skipped and the errors come straight from
// the strict manifest read.
TEST(ImageManifest, ReadsItsRecordsStrictly) {
  const std::string manifest_type = "application/vnd.oci.image.manifest.v1+json";
  struct Case {
    std::string body, expected;
  };
  // Columns show when a fault is noticed. A repeated `config` is refused at the end of its key, at
  // 10 + 109 + 9 = 128, before its value is read. The bad digest is refused at its closing quote,
  // column 109. A number is refused after its last character: it starts at column 118, so -1 ends
  // at 119 and 1.5 at 120. In the array forms, too few values give an invalid length, while a
  // surplus value is refused as trailing characters at the value itself.
  const std::vector<Case> cases = {
      {R"({"config":)" + descriptor("c") + R"(,"layers":[]})", "manifest 0"},
      {R"({"schemaVersion":7,"annotations":{"a":[1,{"b":null}]},"config":)" + descriptor("c") +
           R"(,"layers":[]})",
       "manifest 0"},
      {R"({"config":)" + descriptor("c") + R"(,"layers":null})",
       "failed to parse image manifest app:1: invalid type: null, expected a sequence at line 1 "
       "column 133"},
      {R"({"config":)" + descriptor("c") + R"(,"layers":[{"mediaType":"l","digest":")" + kD +
           R"("}]})",
       "failed to parse image manifest app:1: missing field `size` at line 1 column 230"},
      {R"({"config":)" + descriptor("c", kUpperD) + R"(,"layers":[]})",
       "failed to parse image manifest app:1: invalid digest \"" + kUpperD +
           "\": digest hex must be lowercase [0-9a-f] at line 1 column 109"},
      {R"({"config":)" + descriptor("c", kD, "-1") + R"(,"layers":[]})",
       "failed to parse image manifest app:1: invalid value: integer `-1`, expected u64 at line 1 "
       "column 119"},
      {R"({"config":)" + descriptor("c", kD, "1.5") + R"(,"layers":[]})",
       "failed to parse image manifest app:1: invalid type: floating point `1.5`, expected u64 at "
       "line 1 column 120"},
      {R"({"config":)" + descriptor("c") + R"(,"config":{},"layers":[]})",
       "failed to parse image manifest app:1: duplicate field `config` at line 1 column 128"},
      {R"({"config":{"mediaType":null,"digest":")" + kD + R"(","size":1},"layers":[]})",
       "failed to parse image manifest app:1: invalid type: null, expected a string at line 1 "
       "column 27"},
      {R"({"config":5,"layers":[]})",
       "failed to parse image manifest app:1: invalid type: integer `5`, expected struct "
       "Descriptor at line 1 column 11"},
      // The array forms: values in key order, trailing optional ones may be left out.
      {R"(["m",["c",")" + kD + R"(",1],[]])", "manifest 0"},
      {R"({"config":["c",")" + kD + R"("],"layers":[]})",
       "failed to parse image manifest app:1: invalid length 2, expected struct Descriptor with 3 "
       "elements at line 1 column 88"},
      {R"({"config":["c",")" + kD + R"(",1,2],"layers":[]})",
       "failed to parse image manifest app:1: trailing characters at line 1 column 92"},
      {R"(["m",["c",")" + kD + R"(",1]])",
       "failed to parse image manifest app:1: invalid length 2, expected struct ImageManifest with "
       "3 elements at line 1 column 86"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(classify(c.body, manifest_type), c.expected) << c.body.substr(0, 90);
  }
}

TEST(ImageIndex, ReadsEntriesAndChoosesByExactPlatform) {
  const std::string index_type = "application/vnd.oci.image.index.v1+json";
  // Five entries, each with a different state of the platform: with a variant, missing, null,
  // unknown, and with an os version plus an unknown key. Only the first has a media type and a
  // size, so the others show the defaults. The assertions below rely on this order.
  const std::string body =
      R"({"schemaVersion":2,"mediaType":"x","manifests":[)"
      R"({"mediaType":"m1","digest":")" +
      kD +
      R"(","size":3,"platform":{"os":"linux","architecture":"arm64","variant":"v8"}},)"
      R"({"digest":")" +
      kD +
      R"("},)"
      R"({"digest":")" +
      kD +
      R"(","platform":null},)"
      R"({"digest":")" +
      kD +
      R"(","platform":{"os":"unknown","architecture":"unknown"}},)"
      R"({"digest":")" +
      kD + R"(","platform":{"os":"linux","architecture":"amd64","os.version":"1","x":[1]}}]})";
  const ManifestKind kind = ManifestKind::parse(body, index_type, "app:1");
  // The declared index type makes index() non-null. The reference points into `kind`, which must
  // therefore outlive it.
  const ImageIndex& index = *kind.index();
  ASSERT_EQ(index.manifests.size(), 5u);
  EXPECT_EQ(index.manifests[0].media_type, "m1");
  EXPECT_EQ(index.manifests[0].size, 3u);
  // An index entry may leave out its size, which then stays 0, whereas a descriptor in a manifest
  // must have one.
  EXPECT_EQ(index.manifests[1].size, 0u);
  EXPECT_EQ(index.manifests[1].media_type, "");
  EXPECT_FALSE(index.manifests[1].platform.has_value());
  // An explicit null reads the same as a missing platform.
  EXPECT_FALSE(index.manifests[2].platform.has_value());

  // Of the five entries only those at 0 and 4 remain: two have no platform and one is unknown.
  const std::vector<Platform> platforms = index.platforms();
  ASSERT_EQ(platforms.size(), 2u);
  EXPECT_EQ(platforms[0].display(), "linux/arm64/v8");
  EXPECT_EQ(platforms[1], (Platform{"linux", "amd64", std::nullopt, "1"}));
  // Addresses are compared, because entry_for must return the element of `manifests` itself and
  // several entries here share one digest.
  EXPECT_EQ(index.entry_for(platforms[0]), &index.manifests[0]);
  EXPECT_EQ(index.entry_for(platforms[1]), &index.manifests[4]);
  // The attestation entry is not offered, yet its exact platform still finds it.
  EXPECT_EQ(index.entry_for(Platform::make("unknown", "unknown")), &index.manifests[3]);
  // No normalisation: the os version and the variant must agree too.
  EXPECT_EQ(index.entry_for(Platform::make("linux", "amd64")), nullptr);
  // Entry 0 is arm64 with variant v8, so a wanted platform without a variant doesn't equal it. The
  // looser variant rule belongs to pick, not to this lookup.
  EXPECT_EQ(index.entry_for(Platform::make("linux", "arm64")), nullptr);

  // In "[[]]" the outer array is the index record and the inner one its `manifests`. An entry in
  // array form must carry its platform even though the field is optional: four values ending in
  // null are accepted, three are refused. A size may be missing but not null, so its null fails at
  // column 109, the end of that word.
  const std::pair<std::string, std::string> cases[] = {
      {R"({"manifests":[]})", "index 0"},
      {R"([[]])", "index 0"},
      {R"({"manifests":[["m",")" + kD + R"(",5,null]]})", "index 1"},
      {R"({"manifests":[["m",")" + kD + R"(",5]]})",
       "failed to parse image index app:1: invalid length 3, expected struct IndexEntry with 4 "
       "elements at line 1 column 94"},
      {R"([])",
       "failed to parse image index app:1: invalid length 0, expected struct ImageIndex with 1 "
       "element at line 1 column 1"},
      {R"({"manifests":[{"digest":")" + kD + R"(","size":null}]})",
       "failed to parse image index app:1: invalid type: null, expected u64 at line 1 column 109"},
      {R"({"manifests":[{"digest":")" + kD + R"(","platform":{"os":"linux"}}]})",
       "failed to parse image index app:1: missing field `architecture` at line 1 column 123"},
      {R"({"manifests":[{"digest":")" + kD + R"(","platform":["linux"]}]})",
       "failed to parse image index app:1: invalid length 1, expected struct Platform with 4 "
       "elements at line 1 column 117"},
      {R"({"manifests":[{"digest":")" + kD + R"(","platform":"linux"}]})",
       "failed to parse image index app:1: invalid type: string \"linux\", expected struct "
       "Platform at line 1 column 116"},
      {R"({"manifests":[{"digest":")" + kD +
           R"(","platform":{"os":"a","architecture":"b","os":"c"}}]})",
       "failed to parse image index app:1: duplicate field `os` at line 1 column 142"},
  };
  for (const auto& [input, expected] : cases) {
    EXPECT_EQ(classify(input, index_type), expected) << input.substr(0, 90);
  }
}

// Covers both families with each ending, then types that miss either the prefix or the ending.
TEST(LayerCompression, MapsEachLayerFamilyEnding) {
  // nullopt stands for a refusal. The infix "nondistributable.v1" or "foreign.diff" changes
  // nothing, since only the start and the end of the type are compared. Parameters and upper case
  // are refused here, whereas ManifestKind::parse drops the parameters and can fall back on the
  // keys.
  const std::pair<std::string, std::optional<LayerCompression>> cases[] = {
      {"application/vnd.oci.image.layer.v1.tar", LayerCompression::None},
      {"application/vnd.oci.image.layer.v1.tar+gzip", LayerCompression::Gzip},
      {"application/vnd.oci.image.layer.v1.tar+zstd", LayerCompression::Zstd},
      {"application/vnd.oci.image.layer.nondistributable.v1.tar+gzip", LayerCompression::Gzip},
      {"application/vnd.docker.image.rootfs.diff.tar", LayerCompression::None},
      {"application/vnd.docker.image.rootfs.diff.tar.gzip", LayerCompression::Gzip},
      {"application/vnd.docker.image.rootfs.foreign.diff.tar.gzip", LayerCompression::Gzip},
      {"application/vnd.docker.image.rootfs.diff.tar.zstd", LayerCompression::Zstd},
      {"application/vnd.oci.image.layer.v1.tar.gzip", LayerCompression::Gzip},
      {"application/vnd.oci.image.layer.v1.tar+bzip2", std::nullopt},
      {"application/vnd.docker.image.rootfs.diff.tar.xz", std::nullopt},
      {"application/vnd.oci.image.layer.v1.tar+gzip; q=1", std::nullopt},
      {"APPLICATION/VND.OCI.IMAGE.LAYER.V1.TAR+GZIP", std::nullopt},
      {"application/octet-stream", std::nullopt},
      {"application/x-tar", std::nullopt},
  };
  for (const auto& [media_type, expected] : cases) {
    if (expected) {
      EXPECT_EQ(layer_compression(media_type), *expected) << media_type;
    } else {
      // The refused type must appear in the message exactly as passed in, with its parameters and
      // letter case.
      EXPECT_EQ(testing::image_error_text([&] { (void)layer_compression(media_type); }),
                "unsupported media type " + vorn::quoted(media_type) + " for image layer");
    }
  }
}

}  // namespace
}  // namespace vorn::image
