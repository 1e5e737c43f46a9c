// `vorn ca`: the specification change and the end test alone, the rotation watch on a manual
// clock, then the real program against the scripted daemon.
#include "vorn-cli/cmd/ca.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "vorn-cli/testing/fake_daemon.hpp"

namespace vorn::cli {
namespace {

namespace asio = boost::asio;
using nlohmann::json;
using testing::FakeDaemon;
using testing::run_vorn;

// Each constant is one whole PEM block ending in a newline, so joining the two gives a bundle of
// two certificates.
const std::string kOldRoot = "-----BEGIN CERTIFICATE-----\nold\n-----END CERTIFICATE-----\n";
const std::string kNewRoot = "-----BEGIN CERTIFICATE-----\nnew\n-----END CERTIFICATE-----\n";
// The tests compare standard output whole, so these texts must match what the command prints to
// the byte, newlines included.
const std::string kStillRotating =
    "still rotating: waiting for every node to hold a certificate from the new root ('vorn node "
    "ls'; a node that will never return holds the rotation open until 'vorn node rm --force "
    "<node>')\n";
const std::string kStarted =
    "Root CA rotation started: a new root was minted and cross-signed;\n"
    "every node's certificate is being re-issued under it, live.\n";
const std::string kComplete =
    "Root CA rotation complete: the old root is no longer trusted.\n"
    "Both join tokens were regenerated; print them with 'vorn swarm join-token'.\n";

// Builds the daemon's answer to GET /swarm. `spec` is pasted in as raw JSON text and must be valid
// by itself, while `root` is dumped as a JSON string so that its newlines are escaped. `version`
// is the number the following update has to send back.
std::string swarm(std::string_view root, bool rotating, std::string_view spec = "{}",
                  int version = 9) {
  // Doubled braces are fmt's escape for a literal brace; a bool formats as true or false, which is
  // also valid JSON.
  return fmt::format(R"({{"ID":"s1","Version":{{"Index":{}}},"Spec":{},)"
                     R"("TLSInfo":{{"TrustRoot":{}}},"RootRotationInProgress":{}}})",
                     version, spec, json(std::string(root)).dump(), rotating);
}

// Returns everything written to the memory file. The writer shares the file offset and leaves it
// at the end, so without the seek to 0 the first read would find nothing.
std::string read_fd(int fd) {
  std::string data;
  ::lseek(fd, 0, SEEK_SET);
  char buffer[4096];
  // A read error ends the loop just as the end of the file does.
  for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;)
    data.append(buffer, static_cast<std::size_t>(n));
  return data;
}

// The comparison is on dumped text. nlohmann::json keeps object keys sorted, so the expected
// strings list CAConfig before Name whatever the order of the input.
TEST(CaSpec, ForceRotateRaisedAndEverythingElseKept) {
  struct Case {
    std::string spec;
    std::string changed;
  };
  // A spec that is null or an array gives way to a fresh object. The last case holds the largest
  // unsigned 64-bit value: adding one would wrap to 0, and the expected counter is 1.
  const Case cases[] = {
      {"{}", R"({"CAConfig":{"ForceRotate":1}})"},
      {"null", R"({"CAConfig":{"ForceRotate":1}})"},
      {"[1]", R"({"CAConfig":{"ForceRotate":1}})"},
      {R"({"Name":"default","CAConfig":{"ForceRotate":4,"NodeCertExpiry":7},"Zed":{"a":[1]}})",
       R"({"CAConfig":{"ForceRotate":5,"NodeCertExpiry":7},"Name":"default","Zed":{"a":[1]}})"},
      {R"({"CAConfig":{"ForceRotate":-3}})", R"({"CAConfig":{"ForceRotate":1}})"},
      {R"({"CAConfig":{"ForceRotate":2.5}})", R"({"CAConfig":{"ForceRotate":1}})"},
      {R"({"CAConfig":{"ForceRotate":"7"}})", R"({"CAConfig":{"ForceRotate":1}})"},
      {R"({"CAConfig":{"ForceRotate":null}})", R"({"CAConfig":{"ForceRotate":1}})"},
      {R"({"CAConfig":{"ForceRotate":18446744073709551615}})", R"({"CAConfig":{"ForceRotate":1}})"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(cmd::ca::rotated_spec(json::parse(c.spec)).dump(), c.changed) << c.spec;
  // Caught by hand because the message is checked too. ADD_FAILURE records the miss when nothing
  // is thrown.
  try {
    cmd::ca::rotated_spec(json::parse(R"({"CAConfig":[]})"));
    ADD_FAILURE() << "a CAConfig that is not an object was changed";
  } catch (const std::exception& e) {
    EXPECT_STREQ(e.what(), "the swarm spec's CAConfig is not a JSON object");
  }
}

TEST(CaConverged, OneNewCertificateAndNoRotationInProgress) {
  const auto state = [](std::string root, bool rotating) {
    api::cluster::Swarm s;
    s.tls_info.trust_root = std::move(root);
    s.root_rotation_in_progress = rotating;
    return s;
  };
  EXPECT_TRUE(cmd::ca::converged(state(kNewRoot, false), kOldRoot));
  EXPECT_FALSE(cmd::ca::converged(state(kNewRoot, true), kOldRoot));
  EXPECT_FALSE(cmd::ca::converged(state(kOldRoot, false), kOldRoot));
  // The flag alone is not enough: a bundle that still holds the old root beside the new one counts
  // as unfinished, and so does an empty one.
  EXPECT_FALSE(cmd::ca::converged(state(kNewRoot + kOldRoot, false), kOldRoot));
  EXPECT_FALSE(cmd::ca::converged(state("", false), kOldRoot));
}

// Runs the rotation with standard output and error in memory files and moves the manual clock
// each time the watch sleeps. Returns what it wrote, its error and how often the clock moved.
struct Rotation {
  std::string out;
  std::string error;
  int sleeps = 0;
};

// Runs the coroutine on a second thread while this one plays the clock. The caller must have
// pushed the daemon's replies beforehand, since nothing is pushed during the run.
Rotation rotate(FakeDaemon& daemon, cmd::ca::RotateArgs args) {
  const int out_fd = ::memfd_create("out", MFD_CLOEXEC);
  const int err_fd = ::memfd_create("err", MFD_CLOEXEC);
  Streams streams(out_fd, err_fd, false);
  ManualClock clock;
  asio::io_context io;
  const Host host{daemon.path()};
  // rotate_ca takes its arguments by reference, so they are named locals that outlive it. Spawning
  // comes before the thread starts, because run() returns at once on a context without work.
  auto done = asio::co_spawn(io, cmd::ca::rotate_ca(host, args, streams, clock), asio::use_future);
  std::thread runner([&] { io.run(); });
  Rotation rotation;
  while (done.wait_for(std::chrono::milliseconds(1)) != std::future_status::ready) {
    // The clock moves only while the watch is asleep, and by exactly one poll interval, so
    // `sleeps` counts the pauses between looks and no test waits two real seconds.
    if (clock.pending_sleeps() == 1) {
      clock.advance(cmd::ca::kRotatePoll);
      ++rotation.sleeps;
    }
  }
  // run() returns once the coroutine has ended, so the join finishes, and the files are read only
  // after the writing has stopped.
  runner.join();
  try {
    // The future rethrows what the coroutine threw, which becomes the error text.
    done.get();
  } catch (const std::exception& e) {
    rotation.error = e.what();
  }
  rotation.out = read_fd(out_fd);
  EXPECT_EQ(read_fd(err_fd), "");
  ::close(out_fd);
  ::close(err_fd);
  return rotation;
}

TEST(CaRotate, PostsTheRaisedCounterThenWatchesUntilConverged) {
  FakeDaemon daemon;
  // The first reply answers the read of the spec and the second, with an empty body, the update.
  daemon.push(testing::reply(
      200, swarm(kOldRoot, false, R"({"Name":"default","CAConfig":{"ForceRotate":2},"X":1})")));
  daemon.push(testing::reply(200, ""));
  // Fifteen unfinished looks: the old root, then both roots, then the new one still rotating.
  for (int i = 0; i < 5; ++i) daemon.push(testing::reply(200, swarm(kOldRoot, true)));
  for (int i = 0; i < 5; ++i) daemon.push(testing::reply(200, swarm(kNewRoot + kOldRoot, true)));
  for (int i = 0; i < 5; ++i) daemon.push(testing::reply(200, swarm(kNewRoot, true)));
  daemon.push(testing::reply(200, swarm(kNewRoot, false)));
  const Rotation rotation = rotate(daemon, {});
  EXPECT_EQ(rotation.error, "");
  EXPECT_EQ(rotation.out, kStarted + kStillRotating + kComplete + kNewRoot);
  // The first look comes without a pause, so 16 looks have 15 pauses between them; the 15th
  // unfinished look gives the single kStillRotating line.
  EXPECT_EQ(rotation.sleeps, 15);
  const auto requests = daemon.requests();
  // One read, one update and 16 looks make 18 requests.
  ASSERT_EQ(requests.size(), 18u);
  // The counter goes from 2 to 3, and the members the command knows nothing about come back
  // unchanged.
  const std::string body = R"({"CAConfig":{"ForceRotate":3},"Name":"default","X":1})";
  EXPECT_EQ(requests[1], fmt::format("POST /swarm/update?version=9 HTTP/1.1\r\nhost: localhost\r\n"
                                     "content-type: application/json\r\ncontent-length: {}\r\n"
                                     "\r\n{}",
                                     body.size(), body));
  EXPECT_EQ(requests[17], "GET /swarm HTTP/1.1\r\nhost: localhost\r\n\r\n");
}

TEST(CaRotate, QuietPrintsOnlyTheNewRootAndFailuresEndTheWatch) {
  {
    FakeDaemon daemon;
    daemon.push(testing::reply(200, swarm(kOldRoot, false)));
    daemon.push(testing::reply(200, ""));
    // Sixteen unfinished looks pass the mark of 15, so the progress line would show up here if
    // quiet did not hold it back.
    for (int i = 0; i < 16; ++i) daemon.push(testing::reply(200, swarm(kOldRoot, true)));
    daemon.push(testing::reply(200, swarm(kNewRoot, false)));
    const Rotation rotation = rotate(daemon, {false, true});
    EXPECT_EQ(rotation.out, kNewRoot);
    EXPECT_EQ(rotation.sleeps, 16);
  }
  {
    FakeDaemon daemon;
    daemon.push(testing::reply(200, swarm(kOldRoot, false)));
    daemon.push(testing::reply(200, ""));
    daemon.push(testing::reply(200, swarm(kOldRoot, true)));
    // A failed look is not retried: after one pause the 503 ends the watch with the daemon's
    // message, and the text already printed stays.
    daemon.push(testing::reply(503, R"({"message":"no leader"})"));
    const Rotation rotation = rotate(daemon, {});
    EXPECT_EQ(rotation.error, "Error response from daemon: no leader");
    EXPECT_EQ(rotation.out, kStarted);
    EXPECT_EQ(rotation.sleeps, 1);
  }
  {
    FakeDaemon daemon;
    daemon.push(testing::reply(200, swarm(kOldRoot, false, R"({"CAConfig":"x"})")));
    const Rotation rotation = rotate(daemon, {});
    EXPECT_EQ(rotation.error, "the swarm spec's CAConfig is not a JSON object");
    // The bad spec is refused after the read, so no update was posted.
    EXPECT_EQ(daemon.requests().size(), 1u);
  }
}

TEST(CaProgram, ShowAndDetachedRotations) {
  FakeDaemon daemon;
  const std::string host = "--host=" + daemon.url();
  // Text after the last newline shows that the bundle is printed as received, neither trimmed nor
  // given a closing newline.
  const std::string root_without_newline = kOldRoot + "trailing";
  // Without a rotation, -q and -d change nothing.
  for (const auto& flags : {std::vector<std::string>{"ca"}, std::vector<std::string>{"ca", "-q"},
                            std::vector<std::string>{"ca", "-d"}}) {
    daemon.push(testing::reply(200, swarm(root_without_newline, false)));
    auto args = flags;
    args.push_back(host);
    const auto shown = run_vorn(args);
    EXPECT_EQ(shown.status, 0) << shown.err;
    EXPECT_EQ(shown.out, root_without_newline);
  }
  daemon.push(testing::reply(200, swarm("", false)));
  const auto no_root = run_vorn({"ca", host});
  EXPECT_EQ(no_root.status, 1);
  EXPECT_EQ(no_root.err,
            "the daemon reported no root CA certificate; is this node a swarm manager?\n");
  // Three shows and the refused one: a single request each.
  EXPECT_EQ(daemon.requests().size(), 4u);

  // The subcommand reads only its own flags; --rotate takes those of `ca`.
  struct Case {
    std::vector<std::string> args;
    std::string out;
  };
  // In the second case -q stands before the subcommand and has no effect, so the text is still
  // printed; in the last one --rotate takes it and the output is empty.
  const Case cases[] = {
      {{"ca", "rotate", "-d"}, kStarted},
      {{"ca", "-q", "rotate", "-d"}, kStarted},
      {{"ca", "--rotate", "-d"}, kStarted},
      {{"ca", "--rotate", "-d", "-q"}, ""},
  };
  for (const auto& c : cases) {
    FakeDaemon rotating;
    // Version 41 differs from the helper's default of 9, so the number checked below must come
    // from this reply.
    rotating.push(testing::reply(200, swarm(kOldRoot, false, "{}", 41)));
    rotating.push(testing::reply(200, ""));
    auto args = c.args;
    args.push_back("--host=" + rotating.url());
    const auto result = run_vorn(args);
    const std::string line = ::testing::PrintToString(c.args);
    EXPECT_EQ(result.status, 0) << line << result.err;
    EXPECT_EQ(result.out, c.out) << line;
    const auto requests = rotating.requests();
    // Detached means no look at all: the read and the update are the only requests.
    ASSERT_EQ(requests.size(), 2u) << line;
    EXPECT_TRUE(requests[1].starts_with("POST /swarm/update?version=41 ")) << line;
    EXPECT_TRUE(requests[1].ends_with(R"({"CAConfig":{"ForceRotate":1}})")) << line;
  }
}

}  // namespace
}  // namespace vorn::cli
