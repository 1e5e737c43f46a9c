// `vorn images` and `vorn tag`: the renderer and path builder alone, then the real program
// against the scripted daemon.
#include "vorn-cli/cmd/images.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "vorn-cli/testing/fake_daemon.hpp"

namespace vorn::cli {
namespace {

using testing::FakeDaemon;
using testing::run_vorn;

TEST(ImagesRender, NewestFirstOneRowPerName) {
  const std::vector<api::ImageSummary> images{
      {"sha256:" + std::string(64, 'b'), {"<none>:<none>"}, 100, 1536, "freebsd/amd64"},
      {"0123456789abcdef",
       {"registry:5000/app", "alpine@sha256:" + std::string(64, 'c')},
       300,
       0,
       ""},
      {"short", {}, 100, 999999, ""},
  };
  EXPECT_EQ(cmd::images::render(images, {}, 400),
            "REPOSITORY          TAG      IMAGE ID       CREATED              SIZE      PLATFORM\n"
            "registry:5000/app   latest   0123456789ab   About a minute ago   0B        \n"
            "alpine              <none>   0123456789ab   About a minute ago   0B        \n"
            "<none>              <none>   bbbbbbbbbbbb   5 minutes ago        1.536kB   "
            "freebsd/amd64\n"
            "<none>              <none>   short          5 minutes ago        1000kB    \n");
  EXPECT_EQ(cmd::images::render(images, {true, true}, 400),
            "0123456789abcdef\nsha256:" + std::string(64, 'b') + "\nshort\n");
  EXPECT_EQ(cmd::images::render({}, {}, 400),
            "REPOSITORY   TAG   IMAGE ID   CREATED   SIZE   PLATFORM\n");
  EXPECT_EQ(cmd::images::render({}, {false, true}, 400), "");
}

TEST(TagProgram, PathsAndRefusals) {
  EXPECT_EQ(cmd::tag::tag_path("library/alpine:3.20", parse_image_ref("library/alpine")),
            "/images/library/alpine:3.20/tag?repo=library%2Falpine&tag=latest");
  EXPECT_EQ(cmd::tag::tag_path("a?b", parse_image_ref("b:v1")), "/images/a%3Fb/tag?repo=b&tag=v1");

  FakeDaemon daemon;
  const std::string host = "--host=" + daemon.url();
  daemon.push(testing::reply(201, ""));
  const auto ok = run_vorn({"tag", "a", "b", host});
  EXPECT_EQ(ok.status, 0) << ok.err;
  EXPECT_EQ(ok.out, "");
  const auto digest = run_vorn({"tag", "a", "b@sha256:" + std::string(64, 'c'), host});
  EXPECT_EQ(digest.status, 1);
  EXPECT_EQ(digest.err, "invalid target \"b@sha256:" + std::string(64, 'c') +
                            "\": a digest pin cannot be tagged, give a name[:tag]\n");
  EXPECT_EQ(run_vorn({"tag", "", "b", host}).status, 1);
  daemon.push(testing::reply(200, R"([{"Id":"x","Created":1}])"));
  EXPECT_EQ(run_vorn({"images", "-q", host}).out, "x\n");
  EXPECT_EQ(daemon.requests(),
            (std::vector<std::string>{
                "POST /images/a/tag?repo=b&tag=latest HTTP/1.1\r\nhost: localhost\r\n\r\n",
                "GET /images/json HTTP/1.1\r\nhost: localhost\r\n\r\n"}));
}

}  // namespace
}  // namespace vorn::cli
