// `vorn volume`: the body builder and renderer alone, then the real program against the scripted
// daemon, request by request.
#include "vorn-cli/cmd/volume.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "vorn-cli/testing/fake_daemon.hpp"

namespace vorn::cli {
namespace {

using testing::FakeDaemon;
using testing::run_vorn;

TEST(VolumeBody, LabelsSplitAndTheLastOfAKeyWins) {
  // With nothing given, the body is an empty object, not one with empty fields.
  EXPECT_EQ(encode_json(cmd::volume::create_body({})), "{}");
  // The label splits at its first equals sign, so "a=2=3" gives key a and value "2=3", replacing
  // the 1 of "a=1"; "b" gets an empty value.
  EXPECT_EQ(encode_json(cmd::volume::create_body({"zfs", {"a=1", "b", "a=2=3"}, "v"})),
            R"({"Name":"v","Driver":"zfs","Labels":{"a":"2=3","b":""}})");
  try {
    (void)cmd::volume::create_body({std::nullopt, {"=x"}, std::nullopt});
    ADD_FAILURE() << "an empty label key was accepted";
  } catch (const std::exception& e) {
    EXPECT_STREQ(e.what(), "invalid label: empty key");
  }
}

TEST(VolumeRender, DriverFirstInReplyOrder) {
  const std::vector<api::Volume> volumes{{"zeta", "local"}, {"a", "zfs-long"}};
  // The first column is as wide as its longest cell plus three blanks: 8 + 3 = 11 for zfs-long,
  // and 6 + 3 = 9 when the header stands alone. zeta stays ahead of a, so nothing is sorted.
  EXPECT_EQ(cmd::volume::render(volumes, {false}),
            "DRIVER     VOLUME NAME\nlocal      zeta\nzfs-long   a\n");
  EXPECT_EQ(cmd::volume::render({}, {false}), "DRIVER   VOLUME NAME\n");
  EXPECT_EQ(cmd::volume::render(volumes, {true}), "zeta\na\n");
  EXPECT_EQ(cmd::volume::render({}, {true}), "");
}

// Replies are queued before the program runs that use them and are handed out in order, even
// across runs.
TEST(VolumeProgram, LsCreateAndRm) {
  FakeDaemon daemon;
  const std::string host = "--host=" + daemon.url();
  daemon.push(testing::reply(200, R"({"Volumes":[{"Name":"v1","Driver":"local"}]})"));
  const auto ls = run_vorn({"volume", "ls", host});
  EXPECT_EQ(ls.status, 0) << ls.err;
  EXPECT_EQ(ls.out, "DRIVER   VOLUME NAME\nlocal    v1\n");

  daemon.push(testing::reply(201, R"({"Name":"gen0","Driver":"local"})"));
  // The null name makes the second create print the name it asked for, data.
  daemon.push(testing::reply(201, R"({"Name":null})"));
  const auto generated = run_vorn({"volume", "create", host});
  EXPECT_EQ(generated.out, "gen0\n");
  const auto named =
      run_vorn({"volume", "create", "--label", "a=1", "--label", "a=2", "-d", "zfs", "data", host});
  EXPECT_EQ(named.status, 0) << named.err;
  EXPECT_EQ(named.out, "data\n");
  // Fails while the body is built, before any request, so no reply is queued for it. The status is
  // 1, not the 2 of a usage error.
  const auto refused = run_vorn({"volume", "create", "--label", "=x", host});
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.err, "invalid label: empty key\n");

  // The first removal is refused and the second must still be sent: only a/b is printed, yet the
  // status is 1.
  daemon.push(testing::reply(409, R"({"message":"volume is in use"})"));
  daemon.push(testing::reply(204, ""));
  const auto rm = run_vorn({"volume", "rm", "busy", "a/b", host});
  EXPECT_EQ(rm.status, 1);
  EXPECT_EQ(rm.err, "Error response from daemon: volume is in use\n");
  EXPECT_EQ(rm.out, "a/b\n");
  daemon.push(testing::reply(204, ""));
  EXPECT_EQ(run_vorn({"volume", "rm", "-f", "x", host}).status, 0);

  const std::string body = R"({"Name":"data","Driver":"zfs","Labels":{"a":"2"}})";
  // Compares the whole list, so an extra, missing or reordered request fails. The slash in a/b is
  // sent as %2F, which keeps the name a single path segment.
  EXPECT_EQ(daemon.requests(),
            (std::vector<std::string>{
                "GET /volumes HTTP/1.1\r\nhost: localhost\r\n\r\n",
                "POST /volumes/create HTTP/1.1\r\nhost: localhost\r\ncontent-type: "
                "application/json\r\ncontent-length: 2\r\n\r\n{}",
                "POST /volumes/create HTTP/1.1\r\nhost: localhost\r\ncontent-type: "
                "application/json\r\ncontent-length: " +
                    std::to_string(body.size()) + "\r\n\r\n" + body,
                "DELETE /volumes/busy?force=false HTTP/1.1\r\nhost: localhost\r\n\r\n",
                "DELETE /volumes/a%2Fb?force=false HTTP/1.1\r\nhost: localhost\r\n\r\n",
                "DELETE /volumes/x?force=true HTTP/1.1\r\nhost: localhost\r\n\r\n",
            }));
}

}  // namespace
}  // namespace vorn::cli
