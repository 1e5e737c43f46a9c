/*
 * Checks how image names and digests are parsed, completed with defaults, printed and refused. The
 * reference test is driven by one table whose rows hold either the expected fields and texts or
 * the exact error message; an empty error selects the first kind of check. The other tests look at
 * the typed error behind a message, and at the digest type by itself through its two parsing
 * functions and its ways of being built from bytes. Messages are compared in full, so a change of
 * wording in the parser needs the same change here.
 */
#include "vorn-image/reference.hpp"

#include <gtest/gtest.h>

#include <string>

#include "vorn-base/text/text.hpp"
#include "vorn-image/testing/outcome.hpp"

namespace vorn::image {
namespace {

// The SHA-256 of zero bytes, which the hashing test computes again. Its prefix "sha256:" is seven
// characters long, hence the substr(7) wherever only the hex digits are wanted.
const std::string kEmptySha =
    "sha256:e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

// The two helpers below fill the fields by position, so the order of the members matters.
struct ReferenceCase {
  std::string input;
  // Either the fields and texts of the result ...
  std::string registry, repository, tag, digest, canonical, display;
  // ... or the refusal.
  std::string error;
};

// Leaves the error empty, which is how the loop knows that the input must be accepted.
ReferenceCase ok(std::string input, std::string registry, std::string repository, std::string tag,
                 std::string digest, std::string canonical, std::string display) {
  return {std::move(input),  std::move(registry),  std::move(repository), std::move(tag),
          std::move(digest), std::move(canonical), std::move(display),    ""};
}

// The fields of the result stay empty and are not compared, since the loop goes on to the next row
// after checking the error.
ReferenceCase refused(std::string input, std::string error) {
  return {std::move(input), "", "", "", "", "", "", std::move(error)};
}

// Puts a reason into the frame that reference errors share. A bad digest does not use it: its
// message starts with "invalid digest" and quotes the digest alone.
std::string reference_error(const std::string& input, const std::string& reason) {
  return "invalid image reference " + vorn::quoted(input) + ": " + reason;
}

TEST(ImageReference, ParsesCompletesAndRefusesAsOperatorsTypeNames) {
  // The digits of kEmptySha in upper case, so that letter case is the one thing left to refuse.
  const std::string upper_digest =
      "sha256:E3B0C44298FC1C149AFBF4C8996FB92427AE41E4649B934CA495991B7852B855";
  const std::string must_start =
      " must start and end with lowercase alphanumeric (repository names must be lowercase)";
  const std::string invalid_chars =
      " contains invalid characters (allowed: lowercase alphanumeric, '.', '_', '-')";
  // The longest tag that is accepted; a refused row adds one more character.
  const std::string t128(128, 't');
  // Without a registry "library/" is put in front, and its 8 characters count: 8 + 247 = 255 is
  // just accepted, 248 is too long.
  const std::string n247(247, 'n');
  // With a registry given nothing is added, so the name itself may have 255 characters. The
  // registry's own length does not count.
  const std::string n255(255, 'n');
  // The first component is a registry when it is "localhost" or has a dot or a port, as the rows
  // show; "foo" in "foo/bar" and the upper-case "LOCALHOST" are read as parts of the repository. A
  // colon before the last slash starts no tag, so "a/b:c/d" fails on the component "b:c". With a
  // digest the canonical text drops the tag, while the display text keeps a tag that was typed.
  const std::vector<ReferenceCase> cases = {
      ok("alpine", "docker.io", "library/alpine", "latest", "", "docker.io/library/alpine:latest",
         "alpine:latest"),
      ok("library/alpine:3.19", "docker.io", "library/alpine", "3.19", "",
         "docker.io/library/alpine:3.19", "alpine:3.19"),
      ok("alpine:3.19", "docker.io", "library/alpine", "3.19", "", "docker.io/library/alpine:3.19",
         "alpine:3.19"),
      ok("foo/bar", "docker.io", "foo/bar", "latest", "", "docker.io/foo/bar:latest",
         "foo/bar:latest"),
      ok("localhost/foo", "localhost", "foo", "latest", "", "localhost/foo:latest",
         "localhost/foo:latest"),
      ok("localhost:5000/foo", "localhost:5000", "foo", "latest", "", "localhost:5000/foo:latest",
         "localhost:5000/foo:latest"),
      ok("Registry-1.Docker.IO/library/alpine", "docker.io", "library/alpine", "latest", "",
         "docker.io/library/alpine:latest", "alpine:latest"),
      ok("INDEX.docker.io/alpine:Edge", "docker.io", "library/alpine", "Edge", "",
         "docker.io/library/alpine:Edge", "alpine:Edge"),
      ok("Example.COM:5000/team/app:v1", "example.com:5000", "team/app", "v1", "",
         "example.com:5000/team/app:v1", "example.com:5000/team/app:v1"),
      ok("alpine:3.19@" + kEmptySha, "docker.io", "library/alpine", "3.19", kEmptySha,
         "docker.io/library/alpine@" + kEmptySha, "alpine:3.19@" + kEmptySha),
      ok("alpine@" + kEmptySha, "docker.io", "library/alpine", "latest", kEmptySha,
         "docker.io/library/alpine@" + kEmptySha, "alpine@" + kEmptySha),
      ok("alpine:" + t128, "docker.io", "library/alpine", t128, "",
         "docker.io/library/alpine:" + t128, "alpine:" + t128),
      ok(n247, "docker.io", "library/" + n247, "latest", "",
         "docker.io/library/" + n247 + ":latest", n247 + ":latest"),
      ok("localhost:5000/" + n255, "localhost:5000", n255, "latest", "",
         "localhost:5000/" + n255 + ":latest", "localhost:5000/" + n255 + ":latest"),
      refused("", reference_error("", "empty reference")),
      refused("LOCALHOST/foo",
              reference_error("LOCALHOST/foo", "repository component \"LOCALHOST\"" + must_start)),
      refused("Alpine", reference_error("Alpine", "repository component \"Alpine\"" + must_start)),
      refused("a/b:c/d",
              reference_error("a/b:c/d", "repository component \"b:c\"" + invalid_chars)),
      refused("alpine:", "invalid image reference \"alpine:\": empty tag"),
      refused("alpine:-x", reference_error("alpine:-x", "tag \"-x\" must start with [A-Za-z0-9_]")),
      refused("alpine:a!b",
              reference_error("alpine:a!b", "tag \"a!b\" contains invalid characters")),
      refused("alpine:" + t128 + "t",
              reference_error("alpine:" + t128 + "t", "tag longer than 128 characters")),
      refused(n247 + "n",
              reference_error(n247 + "n", "repository name longer than 255 characters")),
      refused("localhost:5000/" + n255 + "n",
              reference_error("localhost:5000/" + n255 + "n",
                              "repository name longer than 255 characters")),
      refused("x/", reference_error("x/", "empty repository path component")),
      refused("/x", reference_error("/x", "empty repository path component")),
      refused("localhost:5000/", reference_error("localhost:5000/", "empty repository name")),
      refused(":t", reference_error(":t", "empty repository path component")),
      refused("@" + kEmptySha, reference_error("@" + kEmptySha, "empty repository path component")),
      refused("alpine@" + upper_digest, "invalid digest " + vorn::quoted(upper_digest) +
                                            ": digest hex must be lowercase [0-9a-f]"),
      refused("alpine@sha256:abc@def",
              "invalid digest \"sha256:abc@def\": expected 64 hex characters after \"sha256:\""),
  };
  for (const ReferenceCase& c : cases) {
    // Cuts the names of up to 271 characters that some rows use; shorter inputs are shown whole.
    SCOPED_TRACE(c.input.substr(0, 60));
    if (!c.error.empty()) {
      EXPECT_EQ(testing::image_error_text([&] { (void)ImageReference::parse(c.input); }), c.error);
      continue;
    }
    const ImageReference r = ImageReference::parse(c.input);
    EXPECT_EQ(r.registry, c.registry);
    EXPECT_EQ(r.repository, c.repository);
    EXPECT_EQ(r.tag, c.tag);
    // An absent digest is compared as empty text, which is what the rows without one hold.
    EXPECT_EQ(r.digest ? r.digest->text() : "", c.digest);
    EXPECT_EQ(r.canonical(), c.canonical);
    EXPECT_EQ(r.display(), c.display);
    // Formatting gives the short display text, not the canonical one.
    EXPECT_EQ(fmt::format("{}", r), c.display);
  }
}

// The text is split at the first "@", so the digest parser sees "sha256:abc@def" and its error
// carries that part alone. A fault in the tag is reported with the whole input instead.
TEST(ImageReference, ADigestRefusalIsTheDigestsOwnErrorForTheTextAfterTheAt) {
  try {
    (void)ImageReference::parse("alpine@sha256:abc@def");
    FAIL() << "accepted";
  } catch (const ImageError& e) {
    // Stops the test on another kind of error, before the pointer from get is used.
    ASSERT_EQ(e.kind(), ImageError::Kind::InvalidDigest);
    EXPECT_EQ(e.get<InvalidDigest>()->input, "sha256:abc@def");
  }
  try {
    (void)ImageReference::parse("alpine:");
    FAIL() << "accepted";
  } catch (const ImageError& e) {
    ASSERT_EQ(e.kind(), ImageError::Kind::InvalidReference);
    EXPECT_EQ(e.get<InvalidReference>()->input, "alpine:");
    EXPECT_EQ(e.get<InvalidReference>()->reason, "empty tag");
  }
}

TEST(Digest, ChecksTheFormStrictly) {
  const std::string hex64 = kEmptySha.substr(7);
  // Each row breaks one rule. The last one has 63 zeros and a "g", 64 characters in all, so it
  // passes the length check and reaches the check of the digits.
  const std::pair<std::string, std::string> cases[] = {
      {kEmptySha, "ok"},
      {"SHA256:" + hex64, "invalid digest \"SHA256:" + hex64 + "\": expected \"sha256:\" prefix"},
      {"sha256", "invalid digest \"sha256\": expected \"sha256:\" prefix"},
      {"sha256:", "invalid digest \"sha256:\": expected 64 hex characters after \"sha256:\""},
      {kEmptySha + "0",
       "invalid digest \"" + kEmptySha + "0\": expected 64 hex characters after \"sha256:\""},
      {"sha256:" + std::string(63, '0') + "g", "invalid digest \"sha256:" + std::string(63, '0') +
                                                   "g\": digest hex must be lowercase [0-9a-f]"},
  };
  for (const auto& [text, expected] : cases) {
    // Both functions must give the same verdict and the same words; "ok" stands for no error.
    EXPECT_EQ(testing::image_error_text([&] { (void)Digest::from_str(text); }), expected) << text;
    EXPECT_EQ(testing::image_error_text([&] { (void)Digest::try_from(text); }), expected) << text;
  }
}

TEST(Digest, HashesBytesAndShowsItsHexDigits) {
  const Digest empty = Digest::sha256_of("");
  EXPECT_EQ(empty.text(), kEmptySha);
  EXPECT_EQ(empty, Digest::of_empty());
  EXPECT_EQ(empty.hex(), kEmptySha.substr(7));
  EXPECT_EQ(Digest::sha256_of("abc").text(),
            "sha256:ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // Each byte becomes two digits: 0x0f keeps its leading zero, the 30 zero bytes between give 60
  // zeros, and 0xa0 ends the text, 64 digits in all.
  std::array<std::uint8_t, 32> hash{};
  hash[0] = 0x0f;
  hash[31] = 0xa0;
  EXPECT_EQ(Digest::from_sha256_hash(hash).text(), "sha256:0f" + std::string(60, '0') + "a0");
  EXPECT_EQ(fmt::format("{}", empty), kEmptySha);
}

}  // namespace
}  // namespace vorn::image
