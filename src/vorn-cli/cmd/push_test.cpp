// `vorn push`: the real program reads a store the test files and uploads to a test registry.
#include "vorn-cli/cmd/push.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "vorn-base/testing/async_run.hpp"
#include "vorn-cli/testing/fake_daemon.hpp"
#include "vorn-image/image_store.hpp"
#include "vorn-image/testing/files.hpp"
#include "vorn-image/testing/mini_registry.hpp"
#include "vorn-image/testing/temp_dir.hpp"

namespace vorn::cli {
namespace {

namespace fs = std::filesystem;
using image::testing::make_reply;
using testing::run_vorn;

class PushProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    auto store = vorn::testing::run_until_done(io, image::ImageStore::open(dir.path() / "images"));
    image::testing::put_image_files(*store, picture);
    image::RepositoryEntry entry{std::nullopt, picture.manifest_digest(),
                                 image::Platform::make("freebsd", "amd64")};
    vorn::testing::run_until_done(io, store->record_repository(ref("t/copy:1"), std::move(entry)));
  }

  std::string ref(const std::string& rest) const { return registry.host() + "/" + rest; }
  std::string store_flag() const { return "--store=" + (dir.path() / "images").string(); }

  boost::asio::io_context io;
  image::testing::ScratchDir dir;
  image::testing::MiniRegistry registry;
  image::testing::FixtureImage picture = image::testing::make_fixture_image({.salt = "cli"});
};

TEST(PushPassword, OnlyTrailingLineFeedsGo) {
  EXPECT_EQ(cmd::push::password_from("pw\n\n"), "pw");
  EXPECT_EQ(cmd::push::password_from("pw\r\n"), "pw\r");
  EXPECT_EQ(cmd::push::password_from(""), "");
  EXPECT_EQ(cmd::push::password_from("a\nb"), "a\nb");
}

TEST_F(PushProgram, RefusalsComeInTheirOrderAndTouchNothing) {
  const fs::path file = dir.path() / "plain-file";
  image::testing::put_file(file, "x");
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  const std::vector<Case> cases = {
      {{"push", "-u", "x", "Bad:Ref"},
       "invalid image reference: invalid image reference \"Bad:Ref\""},
      {{"push", "-u", "x", "img"}, "--username and --password-stdin go together\n"},
      {{"push", "--password-stdin", "img"}, "--username and --password-stdin go together\n"},
      {{"push", "--store=" + (file / "images").string(), "img"},
       "cannot open the image store at " + (file / "images").string() + ": image store I/O at "},
      {{"push", store_flag(), "127.0.0.1:5000/t/alpine"},
       "no such image in the local store: 127.0.0.1:5000/t/alpine:latest "},
  };
  for (const Case& c : cases) {
    const auto result = run_vorn(c.args);
    EXPECT_EQ(result.status, 1) << c.args.back();
    EXPECT_EQ(result.out, "");
    EXPECT_TRUE(result.err.starts_with(c.err)) << result.err;
  }
  // A store under a plain file is no permission error: sudo would not mend it.
  EXPECT_EQ(run_vorn(cases[3].args).err.find("sudo"), std::string::npos);
  // A missing image names the store that was read.
  EXPECT_TRUE(run_vorn(cases[4].args)
                  .err.ends_with(" (looked in the image store at " +
                                 (dir.path() / "images").string() + "; --store names another)\n"))
      << run_vorn(cases[4].args).err;
  EXPECT_TRUE(registry.server().requests().empty());
}

TEST_F(PushProgram, PrintsTheCanonicalReferenceAndTheManifestDigest) {
  const auto result = run_vorn({"push", store_flag(), ref("t/copy:1")});
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.out,
            ref("t/copy:1") + ": pushed (manifest " + picture.manifest_digest().text() + ")\n");
  const auto manifest = registry.manifest("t/copy", "1");
  ASSERT_TRUE(manifest.has_value());
  EXPECT_EQ(manifest->first, picture.manifest);
}

TEST_F(PushProgram, ThePipedPasswordAnswersABasicChallenge) {
  struct Case {
    std::string input;
    std::string authorization;  // base64 of "x:<password>"
  };
  const std::vector<Case> cases = {
      {"pw\n\n", "Basic eDpwdw=="},  // x:pw
      {"pw\r\n", "Basic eDpwdw0="},  // x:pw\r
      {"", "Basic eDo="},            // x:
  };
  for (const Case& c : cases) {
    const fs::path input = dir.path() / "password";
    image::testing::put_file(input, c.input);
    const std::size_t before = registry.server().requests().size();
    registry.server().script({make_reply(401, "", {{"WWW-Authenticate", "Basic realm=\"r\""}})});
    const auto result =
        run_vorn({"push", "-u", "x", "--password-stdin", store_flag(), ref("t/copy:1")},
                 std::nullopt, testing::StdoutTo::Pipe, {}, input.string());
    EXPECT_EQ(result.status, 0) << result.err;
    const auto requests = registry.server().requests();
    ASSERT_GT(requests.size(), before + 1);
    EXPECT_FALSE(requests[before].header("Authorization").has_value());
    EXPECT_EQ(requests[before + 1].header("Authorization"), c.authorization);
    EXPECT_EQ(requests.back().header("Authorization"), c.authorization);
  }
}

}  // namespace
}  // namespace vorn::cli
