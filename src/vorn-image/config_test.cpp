/*
 * Pins down how parse_config turns an image configuration document into a ParsedConfig, and which
 * error text it gives when it refuses one. Most bodies are built by config_with around a fixed
 * platform and rootfs, then go through parsed when a value is expected or config_error when a
 * message is. Both pass the same image name, so "app:1" recurs in the expected errors. The
 * refusals compare whole messages, columns included, so changing the text the helpers produce
 * shifts those numbers.
 */
#include <gtest/gtest.h>

#include <string>

#include "vorn-image/manifest.hpp"
#include "vorn-image/testing/outcome.hpp"

namespace vorn::image {
namespace {

const std::string kDiff = "sha256:" + std::string(64, 'd');

// A configuration with `extra` members after the platform and a rootfs of one diff id.
std::string config_with(const std::string& extra,
                        const std::string& rootfs = R"({"type":"layers","diff_ids":[")" + kDiff +
                                                    R"("]})") {
  // `extra` is spliced in as raw text, so it must be empty or end with a comma. The fixed text
  // before it is 39 characters long, so `extra` starts at column 40, or `"rootfs"` does when
  // `extra` is empty.
  return R"({"architecture":"amd64","os":"freebsd",)" + extra + R"("rootfs":)" + rootfs + "}";
}

ParsedConfig parsed(const std::string& body) { return parse_config(body, "app:1"); }

std::string config_error(const std::string& body) {
  return testing::image_error_text([&] { (void)parse_config(body, "app:1"); });
}

TEST(ParseConfig, MissingOrNullBlocksAndKeysGiveEmptyDefaults) {
  const ImageConfig empty{{}, {}, {}, {}, "freebsd", "amd64", std::nullopt, std::nullopt, {}};
  // An empty array in place of the config object is accepted too, and gives the same defaults as
  // an absent block.
  for (const std::string& extra :
       {std::string(), std::string(R"("config":null,)"), std::string(R"("config":{},)"),
        std::string(R"("config":[],)"),
        std::string(R"("config":{"Entrypoint":null,"Cmd":[],"WorkingDir":"","User":null,)"
                    R"("ExposedPorts":null,"Labels":null},)")}) {
    const ParsedConfig p = parsed(config_with(extra));
    EXPECT_EQ(p.config, empty) << extra;
    EXPECT_EQ(p.diff_ids, std::vector<Digest>{Digest::from_str(kDiff)});
    EXPECT_EQ(p.platform, Platform::make("freebsd", "amd64"));
    EXPECT_FALSE(p.created.has_value());
  }
}

TEST(ParseConfig, TakesTheRunTimeDefaults) {
  // `80/tcp` is given twice and the port values have unrelated shapes: only the keys count, and a
  // repeated one is kept once.
  const ParsedConfig p = parsed(config_with(
      R"("created":"2024-01-02T03:04:05.5+01:00","variant":"V8","os.version":"14.1",)"
      R"("config":{"Env":["PATH=/bin","odd"],"Entrypoint":["/init"],"Cmd":["-v"],)"
      R"("WorkingDir":"/srv","User":"www","ExposedPorts":{"80/tcp":{},"443/tcp":[1,{"a":null}],)"
      R"("80/tcp":{}},"Labels":{"org.opencontainers.image.title":"app","a":""}},)"));
  EXPECT_EQ(p.config.labels, (std::map<std::string, std::string>{
                                 {"a", ""}, {"org.opencontainers.image.title", "app"}}));
  EXPECT_EQ(p.config.env, (std::vector<std::string>{"PATH=/bin", "odd"}));
  EXPECT_EQ(p.config.entrypoint, std::vector<std::string>{"/init"});
  EXPECT_EQ(p.config.cmd, std::vector<std::string>{"-v"});
  EXPECT_EQ(p.config.exposed_ports, (std::vector<std::string>{"443/tcp", "80/tcp"}));
  EXPECT_EQ(p.config.working_dir, "/srv");
  EXPECT_EQ(p.config.user, "www");
  EXPECT_EQ(p.platform, (Platform{"freebsd", "amd64", "V8", "14.1"}));
  ASSERT_TRUE(p.created.has_value());
  // The offset is folded into UTC, so 03:04:05.5 at +01:00 prints as 02:04:05.5Z, with the half
  // second kept.
  EXPECT_EQ(format_rfc3339(*p.created), "2024-01-02T02:04:05.5Z");
}

TEST(ParseConfig, ExposedPortsComeInByteOrderWhateverTheirOrderInTheDocument) {
  // Byte order is not numeric order: '4' sorts before '8', so 443 precedes 80 in both documents.
  for (const char* ports : {R"({"80/tcp":{},"443/tcp":{}})", R"({"443/tcp":null,"80/tcp":"x"})"}) {
    const ParsedConfig p =
        parsed(config_with(std::string(R"("config":{"ExposedPorts":)") + ports + "},"));
    EXPECT_EQ(p.config.exposed_ports, (std::vector<std::string>{"443/tcp", "80/tcp"})) << ports;
  }
}

TEST(ParseConfig, KeepsLetterCaseAndTheAnyTextOfThePlatform) {
  // Written out in full because config_with fixes a lowercase platform and, by default, one diff
  // id.
  const ParsedConfig p = parse_config(
      R"({"architecture":"AMD64","os":"FreeBSD","rootfs":{"type":"layers","diff_ids":[]}})", "a");
  EXPECT_EQ(p.platform.display(), "FreeBSD/AMD64");
  EXPECT_EQ(p.config.os, "FreeBSD");
  EXPECT_TRUE(p.diff_ids.empty());
}

TEST(ParseConfig, ACreationTimeThatIsNoTimeIsDroppedButANumberIsRefused) {
  EXPECT_FALSE(parsed(config_with(R"("created":"2024-01-02",)")).created.has_value());
  EXPECT_FALSE(parsed(config_with(R"("created":"yesterday",)")).created.has_value());
  // A string that does not parse as a time leaves `created` empty, but a value of another JSON
  // type fails the whole document. Column 50 is the `5`: 39 characters of prefix, then
  // `"created":` up to column 49.
  EXPECT_EQ(config_error(config_with(R"("created":5,)")),
            "failed to parse image config app:1: invalid type: integer `5`, expected a string at "
            "line 1 column 50");
}

TEST(ParseConfig, RefusesWhatTheDocumentRulesRefuse) {
  // A null `Env` is an error, although a null `Entrypoint` or `User` is taken as empty. Structs
  // may also come as arrays, with fields by position: five elements reach the rootfs and are
  // enough, while two stop short of it and fail, even though the message speaks of 7.
  const std::pair<std::string, std::string> cases[] = {
      {config_with(R"("config":{"Env":null},)"),
       "failed to parse image config app:1: invalid type: null, expected a sequence at line 1 "
       "column 59"},
      {config_with(R"("config":{"Env":"A=1"},)"),
       "failed to parse image config app:1: invalid type: string \"A=1\", expected a sequence at "
       "line 1 column 60"},
      {config_with("", R"({"type":"Layers","diff_ids":[]})"),
       "unsupported media type \"Layers\" for rootfs.type of image config app:1 (expected "
       "\"layers\")"},
      {R"({"architecture":"amd64","os":"freebsd"})",
       "failed to parse image config app:1: missing field `rootfs` at line 1 column 39"},
      {config_with("", R"({"type":"layers"})"),
       "failed to parse image config app:1: missing field `diff_ids` at line 1 column 65"},
      {config_with("", R"({"type":"layers","diff_ids":["sha256:abc"]})"),
       "failed to parse image config app:1: invalid digest \"sha256:abc\": expected 64 hex "
       "characters after \"sha256:\" at line 1 column 89"},
      {R"(["amd64","freebsd"])",
       "failed to parse image config app:1: invalid length 2, expected struct RawImageConfig with "
       "7 elements at line 1 column 18"},
      {R"(["amd64","freebsd",null,null,["layers",[]]])", "ok"},
      {config_with("", R"(["layers"])"),
       "failed to parse image config app:1: invalid length 1, expected struct RawRootFs with 2 "
       "elements at line 1 column 57"},
      {config_with(R"("os":"linux",)"),
       "failed to parse image config app:1: duplicate field `os` at line 1 column 43"},
  };
  for (const auto& [body, expected] : cases) {
    // "ok" is the text expected when parsing raises no error, which lets an accepted body sit
    // among the refused ones.
    EXPECT_EQ(config_error(body), expected) << body;
  }
}

}  // namespace
}  // namespace vorn::image
