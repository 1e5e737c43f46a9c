// `vorn system prune`: the answer rule, texts and report alone, then the real program against
// the scripted daemon, request by request.
#include "vorn-cli/cmd/system.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "vorn-cli/testing/fake_daemon.hpp"

namespace vorn::cli {
namespace {

using testing::FakeDaemon;
using testing::run_vorn;

// The complete text of a prune request, with no body and no Content-Length. The comparisons are
// exact, so one extra header sent by the client would fail them.
std::string post(std::string_view path) {
  return "POST " + std::string(path) + " HTTP/1.1\r\nhost: localhost\r\n\r\n";
}

// One file per process: CTest runs this binary's tests in parallel processes.
std::string stdin_file(const std::string& text) {
  // The name is fixed within a process, so each call replaces the previous answer; runs that read
  // it must follow one another.
  const std::string path = ::testing::TempDir() + "vorn-prune-answer-" + std::to_string(::getpid());
  std::ofstream(path, std::ios::binary) << text;
  return path;
}

TEST(SystemPrune, AnswersThatMeanYes) {
  // The last sample has multi-byte white space on both sides, which a trim working byte by byte
  // would miss.
  for (std::string_view yes : {"y", "Y", " yes\t", "YES\n", "yes\r\n", "\u00a0y\u3000"})
    EXPECT_TRUE(cmd::system::answer_is_yes(yes)) << yes;
  // White space inside the word is kept, so "y es" is no yes. The final sample is a single
  // two-byte character that is not white space and must survive the trim from the end.
  for (std::string_view no : {"", "\n", "ye", "no", "n", "yess", "y es", "\u00e9"})
    EXPECT_FALSE(cmd::system::answer_is_yes(no)) << no;
}

TEST(SystemPrune, WarningAndReport) {
  // The fields are set by position: the one true value is volumes, as the volumes line and the
  // "Images, layers and volumes" wording show. Reordering PruneArgs would change what this line
  // tests.
  EXPECT_EQ(cmd::system::warning({false, true, false}, "n1"),
            "WARNING! This will remove:\n"
            "  - all stopped containers, and the service backing each one\n"
            "  - all networks not used by at least one container\n"
            "  - all volumes not used by at least one container\n"
            "  - all dangling image content (blobs, manifests and configs nothing references)\n"
            "  - all unreferenced image layer datasets\n"
            "\nContainers and networks are cluster-wide. Images, layers and volumes are "
            "reclaimed on n1 ONLY:\nrun this on every node to reclaim the cluster.\n"
            "\nAre you sure you want to continue? [y/N] ");
  cmd::system::PruneOutcome outcome;
  outcome.containers = {"c1"};
  outcome.untagged = {"a:1"};
  outcome.deleted = {"sha256:x"};
  outcome.deferred = {"l1", "l2"};
  // Sizes use decimal units, so 1536 bytes print as 1.536kB and not as 1.5.
  outcome.space_reclaimed = 1536;
  EXPECT_EQ(cmd::system::render(outcome, std::nullopt),
            "Deleted Containers:\nc1\nDeleted Images:\nuntagged: a:1\ndeleted: sha256:x\n"
            "\n2 layer(s) were unreferenced on only one of the two passes and were left alone.\n"
            "Run prune again to reclaim them.\n"
            "\nTotal reclaimed space: 1.536kB (on this node; images, layers and volumes are "
            "node-local)\n");
  // With nothing removed, no section title appears; what remains is the blank line and the total.
  EXPECT_EQ(cmd::system::render({}, "n1"),
            "\nTotal reclaimed space: 0B (on n1; images, layers and volumes are node-local)\n");
}

TEST(SystemPrune, DecliningSendsOnlyInfo) {
  // The last answer has no newline: input that ends after at least one byte is still an answer,
  // not a cancelled run.
  for (const std::string answer : {"ye\n", "no\n", "\n", "n"}) {
    FakeDaemon daemon;
    // One reply is enough, since the name for the warning is the sole thing fetched before the
    // question.
    daemon.push(testing::reply(200, R"({"Name":"n1"})"));
    const auto result = run_vorn({"system", "prune", "--host=" + daemon.url()}, std::nullopt,
                                 testing::StdoutTo::Pipe, {}, stdin_file(answer));
    EXPECT_EQ(result.status, 0) << answer;
    // The total follows the question on the same line because piped input echoes no Enter.
    EXPECT_TRUE(result.out.ends_with("[y/N] Total reclaimed space: 0B\n")) << result.out;
    EXPECT_EQ(daemon.requests(),
              std::vector<std::string>{"GET /info HTTP/1.1\r\nhost: localhost\r\n\r\n"});
  }
}

TEST(SystemPrune, NoAnswerOnStandardInputCancelsWithAnError) {
  // End of input before any byte, and a read that fails (standard input is a directory).
  for (const std::string& input : {std::string("/dev/null"), ::testing::TempDir()}) {
    FakeDaemon daemon;
    daemon.push(testing::reply(200, R"({"Name":"n1"})"));
    const auto result = run_vorn({"system", "prune", "--host=" + daemon.url()}, std::nullopt,
                                 testing::StdoutTo::Pipe, {}, input);
    // Unlike a declined prompt, which exits with 0, a missing answer is an error, so a script that
    // forgot --force notices that nothing was pruned.
    EXPECT_EQ(result.status, 1) << input;
    EXPECT_EQ(result.err, "prune cancelled: no answer on standard input (use --force)\n") << input;
    // The output stops at the question, with no total after it.
    EXPECT_TRUE(result.out.ends_with("[y/N] ")) << result.out;
    EXPECT_EQ(daemon.requests(),
              std::vector<std::string>{"GET /info HTTP/1.1\r\nhost: localhost\r\n\r\n"});
  }
}

TEST(SystemPrune, RequestsInOrderAndAFailureStopsThem) {
  FakeDaemon daemon;
  const std::string host = "--host=" + daemon.url();
  // The name lookup fails here, yet the prune goes on and the report says "this node".
  daemon.push(testing::reply(500, R"({"message":"no"})"));
  // The three space figures, 10 for containers, 20 for volumes and 3 for images, add up to the 33B
  // in the report. The networks answer carries no figure, and its empty list leaves no section.
  daemon.push(testing::reply(200, R"({"ContainersDeleted":["c1"],"SpaceReclaimed":10})"));
  daemon.push(testing::reply(200, R"({"NetworksDeleted":[]})"));
  daemon.push(testing::reply(200, R"({"VolumesDeleted":["v1"],"SpaceReclaimed":20})"));
  daemon.push(testing::reply(200, R"({"ImagesDeleted":[{"Deleted":"d"}],"SpaceReclaimed":3})"));
  // The piped " Yes \n" covers trimming and case folding through the real program.
  const auto all = run_vorn({"system", "prune", "-a", "--volumes", host}, std::nullopt,
                            testing::StdoutTo::Pipe, {}, stdin_file(" Yes \n"));
  EXPECT_EQ(all.status, 0) << all.err;
  EXPECT_TRUE(all.out.ends_with(
      "[y/N] Deleted Containers:\nc1\nDeleted Volumes:\nv1\nDeleted Images:\ndeleted: d\n\n"
      "Total reclaimed space: 33B (on this node; images, layers and volumes are node-local)\n"))
      << all.out;

  daemon.push(testing::reply(200, R"({"Name":"n1"})"));
  daemon.push(testing::reply(200, R"({"ContainersDeleted":[],"SpaceReclaimed":0})"));
  // The failure comes after the container prune has been carried out. The volume and image
  // requests must not follow, and no partial report is printed.
  daemon.push(testing::reply(500, R"({"message":"networks are busy"})"));
  const auto failed = run_vorn({"system", "prune", "-f", host});
  EXPECT_EQ(failed.status, 1);
  // With -f there is no warning either, so standard output stays empty.
  EXPECT_EQ(failed.out, "");
  EXPECT_EQ(failed.err, "Error response from daemon: networks are busy\n");

  // Without --volumes and --all: no volume prune, and the images' default filter.
  daemon.push(testing::reply(200, R"({"Name":"n1"})"));
  daemon.push(testing::reply(200, R"({"ContainersDeleted":[],"SpaceReclaimed":0})"));
  daemon.push(testing::reply(200, R"({"NetworksDeleted":["net1"]})"));
  daemon.push(testing::reply(200, R"({"ImagesDeleted":[],"SpaceReclaimed":0})"));
  const auto plain = run_vorn({"system", "prune", "-f", host});
  EXPECT_EQ(plain.status, 0) << plain.err;
  EXPECT_EQ(plain.out,
            "Deleted Networks:\nnet1\n\n"
            "Total reclaimed space: 0B (on n1; images, layers and volumes are node-local)\n");

  const std::string info = "GET /info HTTP/1.1\r\nhost: localhost\r\n\r\n";
  // One list covers all three runs, and each "info" marks the start of one. The middle run ends at
  // /networks/prune, which proves that the failure stopped it.
  EXPECT_EQ(daemon.requests(),
            (std::vector<std::string>{
                info, post("/containers/prune"), post("/networks/prune"), post("/volumes/prune"),
                post("/images/prune?filters=%7B%22dangling%22%3A%5B%22false%22%5D%7D"), info,
                post("/containers/prune"), post("/networks/prune"), info, post("/containers/prune"),
                post("/networks/prune"), post("/images/prune")}));
}

}  // namespace
}  // namespace vorn::cli
