#include "vorn-image/error.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

#include "vorn-base/codec/json.hpp"

namespace vorn::image {
namespace {

TEST(ImageError, EveryVariantDisplaysItsOperatorText) {
  const std::error_code enoent = std::make_error_code(std::errc::no_such_file_or_directory);
  const std::pair<ImageError, std::string> cases[] = {
      {ImageError(InvalidReference{"alpine:", "empty tag"}),
       "invalid image reference \"alpine:\": empty tag"},
      {ImageError(InvalidDigest{"sha256:x", "expected 64 hex characters after \"sha256:\""}),
       "invalid digest \"sha256:x\": expected 64 hex characters after \"sha256:\""},
      {ImageError(Http{"ghcr.io", "team/app", "manifest request", "connection refused"}),
       "registry ghcr.io: manifest request for team/app: connection refused"},
      {ImageError(RegistryStatus{"ghcr.io", "team/app", "blob request", 503, "busy"}),
       "registry ghcr.io: blob request for team/app: HTTP 503: busy"},
      {ImageError(MissingUploadLocation{"ghcr.io", "team/app"}),
       "registry ghcr.io: blob upload for team/app opened with no Location header"},
      {ImageError(Unauthorized{"ghcr.io", "team/app", "HTTP 401", std::nullopt}),
       "registry ghcr.io: authentication failed for team/app: HTTP 401 (WWW-Authenticate: none)"},
      {ImageError(Unauthorized{"ghcr.io", "team/app", "HTTP 401", "Bearer realm=\"x\""}),
       "registry ghcr.io: authentication failed for team/app: HTTP 401 (WWW-Authenticate: "
       "\"Bearer realm=\\\"x\\\"\")"},
      {ImageError(
           TokenFetch{"ghcr.io", "https://ghcr.io/token", "repository:team/app:pull", "HTTP 500"}),
       "registry ghcr.io: token fetch from https://ghcr.io/token for scope "
       "\"repository:team/app:pull\" failed: HTTP 500"},
      {ImageError(DigestMismatch{"ghcr.io", "team/app", "blob", "sha256:a", "sha256:b"}),
       "registry ghcr.io: digest mismatch for team/app blob: expected sha256:a, got sha256:b"},
      {ImageError(Parse{"image config", "app:1", "EOF while parsing a value at line 1 column 0"}),
       "failed to parse image config app:1: EOF while parsing a value at line 1 column 0"},
      {ImageError(UnsupportedMediaType{"text/html", "image layer"}),
       "unsupported media type \"text/html\" for image layer"},
      {ImageError(PlatformNotFound{"freebsd/amd64", "docker.io/library/a:1", {}}),
       "no matching platform for freebsd/amd64 in docker.io/library/a:1; available: []"},
      {ImageError(PlatformNotFound{
           "freebsd/amd64", "docker.io/library/a:1", {"linux/amd64", "linux/arm64"}}),
       "no matching platform for freebsd/amd64 in docker.io/library/a:1; available: "
       "[linux/amd64, linux/arm64]"},
      {ImageError(LayerCountMismatch{"app:1", 2, 3}),
       "image app:1: manifest has 2 layers but config lists 3 diff_ids"},
      {ImageError::io("/store/meta/\xff\xfe.json", enoent),
       "image store I/O at /store/meta/\uFFFD\uFFFD.json: No such file or directory"},
      {ImageError(StoreCorrupt{"repositories.json entry k points at missing manifest m"}),
       "image store corrupt: repositories.json entry k points at missing manifest m"},
      {ImageError(NotFound{"docker.io/library/a:1"}),
       "no such image in the local store: docker.io/library/a:1"},
  };
  // The kinds follow the order of the variants; two variants appear twice above.
  const int kinds[] = {0, 1, 2, 3, 4, 5, 5, 6, 7, 8, 9, 10, 10, 11, 12, 13, 14};
  static_assert(std::size(kinds) == std::size(cases));
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto& [error, text] = cases[i];
    EXPECT_EQ(error.what(), text);
    EXPECT_EQ(static_cast<int>(error.kind()), kinds[i]) << text;
  }
}

TEST(ImageError, OnlyHttpParseAndIoCarryACause) {
  const json::JsonError reader("missing field `config`", 1, 2);
  const ImageError parse = ImageError::parse("image manifest", "app:1", reader);
  EXPECT_EQ(parse.what(),
            std::string("failed to parse image manifest app:1: missing field `config` at line 1 "
                        "column 2"));
  ASSERT_TRUE(parse.cause());
  EXPECT_EQ(error_chain(parse),
            (std::vector<std::string>{parse.what(), "missing field `config` at line 1 column 2"}));

  const ImageError io =
      ImageError::io("/s/x", std::make_error_code(std::errc::io_error), "background task failed");
  EXPECT_EQ(io.what(), std::string("image store I/O at /s/x: background task failed"));
  EXPECT_EQ(io.get<Io>()->code, std::errc::io_error);
  EXPECT_EQ(error_chain(io), (std::vector<std::string>{io.what(), "background task failed"}));
  const ImageError missing =
      ImageError::io("/s/y", std::make_error_code(std::errc::no_such_file_or_directory));
  EXPECT_EQ(error_chain(missing),
            (std::vector<std::string>{missing.what(), "No such file or directory"}));
  try {
    std::rethrow_exception(parse.cause());
  } catch (const json::JsonError& e) {
    EXPECT_EQ(e.line(), 1u);
    EXPECT_EQ(e.column(), 2u);
  }

  const auto transport = std::make_exception_ptr(std::runtime_error("reset"));
  EXPECT_TRUE(ImageError(Http{"r", "p", "c", "reset"}, transport).cause());
  EXPECT_FALSE(ImageError(NotFound{"x"}, transport).cause());
}

TEST(ImageError, TheDebugFormNamesTheVariantAndItsFields) {
  EXPECT_EQ(ImageError(Unauthorized{"r", "p", "no", std::nullopt}).debug(),
            "Unauthorized { registry: \"r\", repository: \"p\", reason: \"no\", challenge: none }");
  EXPECT_EQ(ImageError(LayerCountMismatch{"app:1", 2, 3}).debug(),
            "LayerCountMismatch { reference: \"app:1\", manifest_layers: 2, diff_ids: 3 }");
  EXPECT_EQ(ImageError(PlatformNotFound{"a/b", "k", {"c/d"}}).debug(),
            "PlatformNotFound { requested: \"a/b\", reference: \"k\", available: [\"c/d\"] }");
}

}  // namespace
}  // namespace vorn::image
