// `vorn secret` and `vorn config`: the pure pieces alone, then the real program against the
// scripted daemon, request by request.
#include "vorn-cli/cmd/secret.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "vorn-base/testing/error_text.hpp"
#include "vorn-cli/cmd/inspect.hpp"
#include "vorn-cli/testing/fake_daemon.hpp"

namespace vorn::cli {
namespace {

using testing::FakeDaemon;
using testing::run_vorn;

using vorn::testing::error_of;

// A file of `size` bytes in the test's temporary directory.
std::string file_of(const std::string& name, std::size_t size, char fill = 'x') {
  // The temporary stream is destroyed at the end of its statement, which flushes and closes the
  // file before the path is returned. Opening truncates, so a file left by an earlier run does not
  // affect the size.
  const std::string path = ::testing::TempDir() + name;
  std::ofstream(path, std::ios::binary) << std::string(size, fill);
  return path;
}

// The exact bytes expected on the wire, header order included. Despite the name it serves config
// requests too, since the path is a parameter; content-length is computed from the body.
std::string secret_post(std::string_view path, std::string_view body) {
  return fmt::format(
      "POST {} HTTP/1.1\r\nhost: localhost\r\ncontent-type: application/json\r\n"
      "content-length: {}\r\n\r\n{}",
      path, body.size(), body);
}

// Covers create_body without a daemon: label handling, the Base64 tails and the order in which
// errors win.
TEST(SecretBody, LimitComesFirstThenLabelsThenBase64) {
  cmd::secret::CreateArgs args{{"a=1", "a=2", "b"}, "s", "-"};
  // The explicit length of 3 keeps the zero byte, which would otherwise end the string. The bytes
  // ff 00 68 also exercise the high bit: they split into indexes 63, 48, 1 and 40, hence "/wBo".
  const auto spec = cmd::secret::create_body(args, std::string("\xff\x00h", 3));
  // Shows two label rules at once: the later `a=2` replaces `a=1`, and `b` without a value becomes
  // an empty string.
  EXPECT_EQ(encode_json(spec), R"({"Name":"s","Labels":{"a":"2","b":""},"Data":"/wBo"})");
  // Empty labels and empty data are left out of the JSON instead of being sent as empty values.
  EXPECT_EQ(encode_json(cmd::secret::create_body({{}, "s", "-"}, "")), R"({"Name":"s"})");
  // Two bytes leave one padding character; the three on the next line leave none.
  EXPECT_EQ(cmd::secret::create_body({{}, "s", "-"}, "ab").data, "YWI=");
  EXPECT_EQ(cmd::secret::create_body({{}, "s", "-"}, "abc").data, "YWJj");
  // 511999 is one byte under the secret limit and is accepted.
  EXPECT_EQ(cmd::secret::create_body({{}, "s", "-"}, std::string(511999, 'x')).name, "s");
  const cmd::secret::CreateArgs bad_label{{"=x"}, "s", "-"};
  EXPECT_EQ(error_of([&] { cmd::secret::create_body(bad_label, ""); }), "invalid label: empty key");
  // The label is bad here as well, yet the size error is expected, which pins the limit check
  // ahead of label parsing.
  EXPECT_EQ(error_of([&] { cmd::secret::create_body(bad_label, std::string(512000, 'x')); }),
            "secret data is 512000 bytes; the limit is 500 KiB");
  EXPECT_EQ(error_of([&] {
              cmd::config::create_body({{}, "c", "-"}, std::string(1024000, 'x'));
            }),
            "config data is 1024000 bytes; the limit is 1000 KiB");
  // 700000 bytes lies above the secret limit and below the config one, so this fails if the two
  // groups ever share a bound.
  EXPECT_EQ(cmd::config::create_body({{}, "c", "-"}, std::string(700000, 'x')).name, "c");
}

TEST(SecretPayload, FilesAreRefusedFromTheirSizeAndOtherInputAtTheLimit) {
  // Both sides of the boundary: 511999 bytes are read in full, and 512000 are refused with the
  // exact size in the message.
  EXPECT_EQ(cmd::secret::read_payload(file_of("vorn-s-ok", 511999)).size(), 511999u);
  EXPECT_EQ(error_of([] { cmd::secret::read_payload(file_of("vorn-s-big", 512000)); }),
            "secret data is 512000 bytes; the limit is 500 KiB");
  // A sparse file far beyond the limit is refused without being read.
  const std::string sparse = ::testing::TempDir() + "vorn-s-sparse";
  { std::ofstream(sparse, std::ios::binary); }
  // Growing the file this way sets its size without writing data, so a 10 GB size costs the test
  // little time or disk space.
  std::filesystem::resize_file(sparse, 10'000'000'000ULL);
  EXPECT_EQ(error_of([&] { cmd::secret::read_payload(sparse); }),
            "secret data is 10000000000 bytes; the limit is 500 KiB");
  std::filesystem::remove(sparse);
  // An endless device has no useful size to refuse up front, so the bounded read has to stop it;
  // the wording changes to "at least" because the true size is unknown.
  EXPECT_EQ(error_of([] { cmd::config::read_payload("/dev/zero"); }),
            "config data is at least 1024000 bytes; the limit is 1000 KiB");
  // A failed open names the path and adds the system's text for the error.
  EXPECT_EQ(error_of([] { cmd::secret::read_payload("/nonexistent/s"); }),
            "could not read /nonexistent/s: No such file or directory");
}

TEST(SecretRender, TablesAndQuietLists) {
  // The update time is deliberately not a timestamp: the expected table shows an empty cell for
  // it, not an error.
  const std::vector<api::cluster::Secret> secrets{
      {"id1", {}, "2026-01-01T00:00:00Z", "garbage", {"one", {}, ""}}};
  // 1767225600 is 2026-01-01T00:00:00Z in Unix seconds, matching the record's creation time, so
  // adding 7200 gives "2 hours ago". Passing `now` in keeps the result independent of the clock.
  const std::int64_t now = 1767225600 + 7200;  // two hours after the creation
  // Columns are padded to their widest cell plus three spaces, except the last one. The row ends
  // in spaces because the padding after "2 hours ago" precedes an empty UPDATED cell.
  EXPECT_EQ(cmd::secret::render(secrets, {false}, now),
            "ID    NAME   DRIVER   CREATED       UPDATED\n"
            "id1   one             2 hours ago   \n");
  EXPECT_EQ(cmd::secret::render({}, {false}, now), "ID   NAME   DRIVER   CREATED   UPDATED\n");
  EXPECT_EQ(cmd::secret::render(secrets, {true}, now), "id1\n");
  const std::vector<api::cluster::Config> configs{{"c1", {}, "", "", {"cfg", {}, ""}}};
  // The config table has no DRIVER column, and empty timestamps give blank cells.
  EXPECT_EQ(cmd::config::render(configs, {false}, now),
            "ID   NAME   CREATED   UPDATED\nc1   cfg              \n");
  EXPECT_EQ(cmd::config::render({}, {true}, now), "");
  // An empty result is still a valid JSON array. The text has no final newline here, while the
  // program's output further down ends with one.
  EXPECT_EQ(cmd::inspect::render({}), "[]");
  // The keys come out sorted, `a` before `b`, because nlohmann::json keeps objects in an ordered
  // map by default.
  EXPECT_EQ(cmd::inspect::render({nlohmann::json::parse(R"({"b":[1],"a":null})")}),
            "[\n    {\n        \"a\": null,\n        \"b\": [\n            1\n        ]\n    }\n]");
}

// Runs the real program. The fake daemon's replies are queued before the commands that use them,
// so their order has to match the order of the requests.
TEST(SecretProgram, CreateSendsTheBodyAndPrintsTheId) {
  FakeDaemon daemon;
  daemon.push(testing::reply(201, R"({"ID":"sid"})"));
  // The empty ID makes the program print the name, so the second command is expected to output
  // "c1".
  daemon.push(testing::reply(201, R"({"Id":""})"));
  const std::string host = "--host=" + daemon.url();
  const std::string file = file_of("vorn-s-payload", 3, 'a');
  const auto first = run_vorn({"secret", "create", "-l", "k=v", "s1", file, host});
  EXPECT_EQ(first.status, 0) << first.err;
  EXPECT_EQ(first.out, "sid\n");
  const std::string empty = file_of("vorn-s-empty", 0);
  // The last argument is the file connected to standard input, which the "-" argument makes the
  // program read.
  const auto second = run_vorn({"config", "create", "c1", "-", host}, std::nullopt,
                               testing::StdoutTo::Pipe, {}, empty);
  EXPECT_EQ(second.status, 0) << second.err;
  EXPECT_EQ(second.out, "c1\n");
  // The empty payload produces a config body with no Data member, and three 'a' bytes become
  // "YWFh".
  EXPECT_EQ(daemon.requests(),
            (std::vector<std::string>{
                secret_post("/secrets/create", R"({"Name":"s1","Labels":{"k":"v"},"Data":"YWFh"})"),
                secret_post("/configs/create", R"({"Name":"c1"})")}));
  // Refusals send nothing.
  const auto big = run_vorn({"secret", "create", "s", "/dev/zero", host});
  EXPECT_EQ(big.status, 1);
  EXPECT_EQ(big.err, "secret data is at least 512000 bytes; the limit is 500 KiB\n");
  // Standard input is a regular file here, so its size is known and the message gives the exact
  // 600000 instead of "at least".
  const auto big_stdin = run_vorn({"secret", "create", "s", "-", host}, std::nullopt,
                                  testing::StdoutTo::Pipe, {}, file_of("vorn-s-big2", 600000));
  EXPECT_EQ(big_stdin.err, "secret data is 600000 bytes; the limit is 500 KiB\n");
  // Still two requests, which shows that both oversized payloads were refused before anything was
  // sent.
  EXPECT_EQ(daemon.requests().size(), 2u);

  // One byte under the limit goes out whole.
  daemon.push(testing::reply(201, R"({"ID":"big"})"));
  const auto largest = run_vorn({"secret", "create", "s", file_of("vorn-s-largest", 511999), host});
  EXPECT_EQ(largest.status, 0) << largest.err;
  ASSERT_EQ(daemon.requests().size(), 3u);
  std::string data;
  // 511999 = 3 * 170666 + 1, so the expected data is 170666 full groups followed by "eA==" for the
  // single remaining byte.
  for (int i = 0; i < 170666; ++i) data += "eHh4";  // "xxx" in Base64
  EXPECT_EQ(daemon.requests()[2],
            secret_post("/secrets/create", R"({"Name":"s","Data":")" + data + R"(eA=="})"));
}

// One daemon serves the whole sequence, and the complete request log is compared once at the end.
TEST(SecretProgram, LsInspectAndRmGoOnPastFailures) {
  FakeDaemon daemon;
  const std::string host = "--host=" + daemon.url();
  // The second record spells its key `Id` and has a null Spec; both have to be accepted for the
  // listing to print its ID.
  daemon.push(testing::reply(200, R"([{"ID":"a1","Spec":{"Name":"a"}},{"Id":"b2","Spec":null}])"));
  const auto ls = run_vorn({"secret", "ls", "-q", host});
  EXPECT_EQ(ls.status, 0) << ls.err;
  EXPECT_EQ(ls.out, "a1\nb2\n");

  // The first item fails and the second succeeds: the status is 1, the error goes to standard
  // error, and the output array still holds the second item.
  daemon.push(testing::reply(404, R"({"message":"secret x not found"})"));
  daemon.push(testing::reply(200, R"({"ID":"y1","Spec":{"Name":"y"}})"));
  const auto inspect = run_vorn({"secret", "inspect", "x", "y", host});
  EXPECT_EQ(inspect.status, 1);
  EXPECT_EQ(inspect.err, "Error response from daemon: secret x not found\n");
  EXPECT_EQ(inspect.out,
            "[\n    {\n        \"ID\": \"y1\",\n        \"Spec\": {\n            \"Name\": \"y\"\n"
            "        }\n    }\n]\n");

  daemon.push(testing::reply(404, R"({"message":"no such config"})"));
  daemon.push(testing::reply(204, ""));
  // The name contains a question mark and a space, which must be percent-encoded in the path; a
  // raw '?' would begin a query string.
  const auto rm = run_vorn({"config", "rm", "a?b c", "y", host});
  EXPECT_EQ(rm.status, 1);
  EXPECT_EQ(rm.err, "Error response from daemon: no such config\n");
  EXPECT_EQ(rm.out, "y\n");

  // With no names, inspect prints an empty array and succeeds.
  const auto none = run_vorn({"config", "inspect", host});
  EXPECT_EQ(none.status, 0);
  EXPECT_EQ(none.out, "[]\n");
  EXPECT_EQ(run_vorn({"config", "rm", host}).out, "");

  // Lists five requests, so the two commands without names are also shown to have sent nothing.
  EXPECT_EQ(daemon.requests(), (std::vector<std::string>{
                                   "GET /secrets HTTP/1.1\r\nhost: localhost\r\n\r\n",
                                   "GET /secrets/x HTTP/1.1\r\nhost: localhost\r\n\r\n",
                                   "GET /secrets/y HTTP/1.1\r\nhost: localhost\r\n\r\n",
                                   "DELETE /configs/a%3Fb%20c HTTP/1.1\r\nhost: localhost\r\n\r\n",
                                   "DELETE /configs/y HTTP/1.1\r\nhost: localhost\r\n\r\n",
                               }));
}

}  // namespace
}  // namespace vorn::cli
