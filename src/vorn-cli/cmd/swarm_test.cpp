// `vorn swarm` against the scripted daemon: bodies, paths and queries byte for byte, then the
// texts printed and the exit status.
#include "vorn-cli/cmd/swarm.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "vorn-cli/testing/fake_daemon.hpp"

namespace vorn::cli {
namespace {

using testing::FakeDaemon;
using testing::reply;
using testing::run_vorn;

// The expected values are whole request texts, so an equality check covers method, path and query
// together.
std::string swarm_get(std::string_view path) { return testing::request("GET", path); }

std::string swarm_post(std::string_view path, std::string_view body) {
  return testing::request("POST", path, body);
}

// The version index is fixed at 5, which is where the "version=5" of the expected update paths
// comes from. The spec is pasted in as raw JSON, so a test can also pass a value that is not an
// object. Doubled braces are fmt's escape for a literal brace.
std::string swarm_answer(std::string_view worker, std::string_view manager,
                         std::string_view spec = R"({"Name":"default"})") {
  return fmt::format(R"({{"ID":"sw","Version":{{"Index":5}},"JoinTokens":{{"Worker":"{}",)"
                     R"("Manager":"{}"}},"Spec":{}}})",
                     worker, manager, spec);
}

// One file per process: CTest runs this binary's tests in parallel processes.
std::string swarm_stdin(const std::string& text) {
  // The path is the same for each call in a process, so a later call overwrites the earlier text;
  // a program run must be finished with the file before the next call.
  const std::string path = ::testing::TempDir() + "vorn-unlock-" + std::to_string(::getpid());
  // The temporary stream is closed at the end of this statement, so the text is on disk before the
  // path is handed out.
  std::ofstream(path, std::ios::binary) << text;
  return path;
}

TEST(SwarmProgram, InitWithAndWithoutAutolock) {
  FakeDaemon daemon;
  const std::string host = "--host=" + daemon.url();
  // Replies are queued in the order the program asks: the init answer is just the node ID as a
  // JSON string, so the worker token and the address each take a further request.
  daemon.push(reply(200, R"("node1")"));
  daemon.push(reply(200, swarm_answer("SWMTKN-w", "SWMTKN-m")));
  daemon.push(reply(200, R"({"ID":"node1","Status":{"Addr":"10.0.0.1"},)"
                         R"("ManagerStatus":{"Addr":"10.0.0.1:2377"}})"));
  const auto plain = run_vorn({"swarm", "init", host});
  EXPECT_EQ(plain.status, 0) << plain.err;
  EXPECT_EQ(plain.out, cmd::swarm::init_message("node1", "SWMTKN-w", "10.0.0.1:2377"));
  // The literal pins the wording itself; comparing with init_message alone would still pass if
  // that function changed its text.
  EXPECT_EQ(plain.out,
            "Swarm initialized: current node (node1) is now a manager.\n\nTo add a worker to this "
            "swarm, run the following command:\n\n    vorn swarm join --token SWMTKN-w "
            "10.0.0.1:2377\n\nTo add a manager to this swarm, run 'vorn swarm join-token "
            "manager' and follow the instructions.\n\n");

  daemon.push(reply(200, R"("node2")"));
  daemon.push(reply(200, swarm_answer("W2", "M2")));
  // A failed node lookup must not fail an init that has already happened: the status stays 0 and
  // the hint shows the placeholder address.
  daemon.push(reply(404, R"({"message":"no node"})"));
  // With --autolock a fourth request fetches the key, and its text follows the normal init
  // message.
  daemon.push(reply(200, R"({"UnlockKey":"SWMKEY-1-abc"})"));
  const auto locked = run_vorn({"cluster", "init", "--autolock", "--advertise-addr", "eth0", host});
  EXPECT_EQ(locked.status, 0) << locked.err;
  EXPECT_EQ(locked.out, cmd::swarm::init_message("node2", "W2", "<manager-ip>:2377") +
                            "To unlock a swarm manager after it restarts, run the following "
                            "command:\n\n    vorn swarm unlock\n\nPlease remember the following "
                            "key, as it will not be shown again:\n\n    SWMKEY-1-abc\n\n");
  // ForceNewCluster is sent even when false, while AdvertiseAddr and AutoLockManagers are left out
  // of the body unless their flags are given.
  EXPECT_EQ(daemon.requests(),
            (std::vector<std::string>{
                swarm_post("/swarm/init", R"({"ForceNewCluster":false})"), swarm_get("/swarm"),
                swarm_get("/nodes/node1"),
                swarm_post("/swarm/init", R"({"AdvertiseAddr":"eth0","ForceNewCluster":false,)"
                                          R"("AutoLockManagers":true})"),
                swarm_get("/swarm"), swarm_get("/nodes/node2"), swarm_get("/swarm/unlockkey")}));
}

TEST(SwarmProgram, ManagerAddressTable) {
  struct Case {
    testing::Exchange node;
    std::string address;
  };
  const Case cases[] = {
      {reply(200, R"({"Status":{"Addr":"10.0.0.2"},"ManagerStatus":{"Addr":"10.0.0.2:2377"}})"),
       "10.0.0.2:2377"},
      {reply(200, R"({"Status":{"Addr":"10.0.0.3"},"ManagerStatus":null})"), "10.0.0.3"},
      {reply(200, R"({"Status":{"Addr":"10.0.0.4"},"ManagerStatus":{"Addr":""}})"), "10.0.0.4"},
      {reply(200, R"({"Status":{},"ManagerStatus":{}})"), "<manager-ip>:2377"},
      {reply(500, R"({"message":"down"})"), "<manager-ip>:2377"},
      {reply(200, R"({"Status":"text"})"), "<manager-ip>:2377"},
  };
  for (const auto& c : cases) {
    // A fresh daemon for each row keeps requests().back() tied to this row's node lookup.
    FakeDaemon daemon;
    daemon.push(reply(200, swarm_answer("W", "M")));
    // The slash in the ID has to be sent as %2F; left raw, it would split the ID into two path
    // segments.
    daemon.push(reply(200, R"({"Swarm":{"NodeID":"n/1"}})"));
    daemon.push(c.node);
    const auto result = run_vorn({"swarm", "join-token", "worker", "--host=" + daemon.url()});
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.out, cmd::swarm::join_hint("worker", "W", c.address));
    EXPECT_EQ(daemon.requests().back(), swarm_get("/nodes/n%2F1"));
  }
  FakeDaemon daemon;
  daemon.push(reply(200, swarm_answer("W", "M")));
  // An empty node ID skips the lookup, so no third reply is queued and the request list ends at
  // /info.
  daemon.push(reply(200, R"({"Swarm":{"NodeID":""}})"));
  const auto empty = run_vorn({"swarm", "join-token", "manager", "--host=" + daemon.url()});
  EXPECT_EQ(empty.out,
            "To add a manager to this swarm, run the following command:\n\n    vorn "
            "swarm join --token M <manager-ip>:2377\n\n");
  EXPECT_EQ(daemon.requests(), (std::vector<std::string>{swarm_get("/swarm"), swarm_get("/info")}));
}

TEST(SwarmProgram, JoinLeaveAndTheRoleFallback) {
  FakeDaemon daemon;
  const std::string host = "--host=" + daemon.url();
  daemon.push(reply(200, ""));
  // By now the join has succeeded, so a failing /info affects just the role shown: the text falls
  // back to "worker" and the status stays 0.
  daemon.push(reply(500, R"({"message":"not yet"})"));
  // An empty token given on the command line is passed on as an empty JoinToken rather than
  // dropped from the body.
  const auto worker = run_vorn({"swarm", "join", "--token", "", "10.0.0.1:2377", host});
  EXPECT_EQ(worker.status, 0) << worker.err;
  EXPECT_EQ(worker.out, "This node joined a swarm as a worker.\n");
  daemon.push(reply(200, ""));
  // ControlAvailable is what turns the text from worker to manager.
  daemon.push(reply(200, R"({"Swarm":{"ControlAvailable":true}})"));
  const auto manager =
      run_vorn({"swarm", "join", "--token", "T", "--listen-addr", "0.0.0.0:2377", "m:1", host});
  EXPECT_EQ(manager.out, "This node joined a swarm as a manager.\n");
  daemon.push(reply(200, ""));
  const auto leave = run_vorn({"swarm", "leave", host});
  EXPECT_EQ(leave.out, "Node left the swarm.\n");
  // A refusal from the daemon reaches the user as its message behind a fixed prefix, with exit
  // status 1.
  daemon.push(reply(503, R"({"message":"this node is the last manager"})"));
  const auto refused = run_vorn({"swarm", "leave", "-f", host});
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.err, "Error response from daemon: this node is the last manager\n");
  // The force parameter is spelled out in both leave requests, as false without -f. ListenAddr, in
  // contrast, is missing from the first join body because that flag was not given.
  EXPECT_EQ(
      daemon.requests(),
      (std::vector<std::string>{
          swarm_post("/swarm/join", R"({"RemoteAddrs":["10.0.0.1:2377"],"JoinToken":""})"),
          swarm_get("/info"),
          swarm_post("/swarm/join",
                     R"({"ListenAddr":"0.0.0.0:2377","RemoteAddrs":["m:1"],"JoinToken":"T"})"),
          swarm_get("/info"), testing::request("POST", "/swarm/leave?force=false"),
          testing::request("POST", "/swarm/leave?force=true")}));
}

TEST(SwarmProgram, UpdateReplacesTheEncryptionConfigAndKeepsTheRest) {
  FakeDaemon daemon;
  const std::string host = "--host=" + daemon.url();
  // EncryptionConfig is replaced as a whole, so "Other" disappears, while the unrelated "Zeta"
  // must come back with its numbers unchanged (1 and 2.5). The keys return in sorted order, which
  // is why the expected body starts with EncryptionConfig although Zeta came first here.
  daemon.push(reply(200, swarm_answer("W", "M",
                                      R"({"Zeta":{"x":[1,2.5]},"EncryptionConfig":{)"
                                      R"("AutoLockManagers":true,"Other":1},"Name":"default"})")));
  daemon.push(reply(200, ""));
  const auto off = run_vorn({"swarm", "update", "--autolock", "false", host});
  EXPECT_EQ(off.status, 0) << off.err;
  EXPECT_EQ(off.out, "");
  // An answer without a Spec is treated as an empty object: the update body then holds nothing but
  // EncryptionConfig, and its version is the 6 given here.
  daemon.push(reply(200, R"({"Version":{"Index":6}})"));
  daemon.push(reply(200, ""));
  // Turning autolock on needs this extra reply, because the key is fetched after the update and
  // printed; turning it off prints nothing.
  daemon.push(reply(200, R"({"UnlockKey":"K2"})"));
  const auto on = run_vorn({"swarm", "update", "--autolock=true", host});
  EXPECT_EQ(on.status, 0) << on.err;
  EXPECT_EQ(on.out, cmd::swarm::unlock_key_message("K2"));
  // An array as Spec is rejected before anything is posted, so the last expected request is the
  // GET.
  daemon.push(reply(200, swarm_answer("W", "M", "[1]")));
  const auto odd = run_vorn({"swarm", "update", "--autolock=true", host});
  EXPECT_EQ(odd.status, 1);
  EXPECT_EQ(odd.err, "the daemon's swarm specification is not a JSON object\n");
  EXPECT_EQ(daemon.requests(),
            (std::vector<std::string>{
                swarm_get("/swarm"),
                swarm_post("/swarm/update?version=5",
                           R"({"EncryptionConfig":{"AutoLockManagers":false},"Name":"default",)"
                           R"("Zeta":{"x":[1,2.5]}})"),
                swarm_get("/swarm"),
                swarm_post("/swarm/update?version=6",
                           R"({"EncryptionConfig":{"AutoLockManagers":true}})"),
                swarm_get("/swarm/unlockkey"), swarm_get("/swarm")}));
}

TEST(SwarmProgram, JoinTokenAndUnlockKeyRotations) {
  FakeDaemon daemon;
  const std::string host = "--host=" + daemon.url();
  // A rotation takes three requests: read the version and spec, post them back with the rotate
  // flag, then read again. The token changes from M to M2 between the two reads, so printing the
  // stale one would fail the test.
  daemon.push(reply(200, swarm_answer("W", "M")));
  daemon.push(reply(200, ""));
  daemon.push(reply(200, swarm_answer("W", "M2")));
  const auto token = run_vorn({"swarm", "join-token", "--rotate", "-q", "manager", host});
  EXPECT_EQ(token.status, 0) << token.err;
  EXPECT_EQ(token.out, "M2\n");

  daemon.push(reply(200, swarm_answer("W", "M")));
  daemon.push(reply(200, ""));
  // Here the worker token is the one that changes, which proves that the role picks both the query
  // flag and the token printed.
  daemon.push(reply(200, swarm_answer("W3", "M")));
  const auto worker = run_vorn({"swarm", "join-token", "--rotate", "-q", "worker", host});
  EXPECT_EQ(worker.out, "W3\n");

  daemon.push(reply(200, swarm_answer("W", "M")));
  daemon.push(reply(200, ""));
  // After a key rotation the second read goes to /swarm/unlockkey, since the key is not part of
  // the /swarm answer.
  daemon.push(reply(200, R"({"UnlockKey":"NEW"})"));
  const auto key = run_vorn({"swarm", "unlock-key", "--rotate", host});
  EXPECT_EQ(key.status, 0) << key.err;
  EXPECT_EQ(key.out,
            "Successfully rotated manager unlock key.\n\n" + cmd::swarm::unlock_key_message("NEW"));
  daemon.push(reply(200, R"({"UnlockKey":"NEW"})"));
  EXPECT_EQ(run_vorn({"swarm", "unlock-key", "-q", host}).out, "NEW\n");

  // A rotation posts the spec back just as it was read. With -q no /info or node request follows,
  // as no address is printed.
  const std::string spec = R"({"Name":"default"})";
  EXPECT_EQ(
      daemon.requests(),
      (std::vector<std::string>{
          swarm_get("/swarm"), swarm_post("/swarm/update?version=5&rotateManagerToken=true", spec),
          swarm_get("/swarm"), swarm_get("/swarm"),
          swarm_post("/swarm/update?version=5&rotateWorkerToken=true", spec), swarm_get("/swarm"),
          swarm_get("/swarm"),
          swarm_post("/swarm/update?version=5&rotateManagerUnlockKey=true", spec),
          swarm_get("/swarm/unlockkey"), swarm_get("/swarm/unlockkey")}));
}

TEST(SwarmProgram, UnlockReadsOneTrimmedLine) {
  FakeDaemon daemon;
  const std::string host = "--host=" + daemon.url();
  daemon.push(reply(200, ""));
  // Blanks around the key are cut and the second line is ignored, so the body carries just "K".
  const auto piped = run_vorn({"swarm", "unlock", host}, std::nullopt, testing::StdoutTo::Pipe, {},
                              swarm_stdin("  K \nsecond line\n"));
  EXPECT_EQ(piped.status, 0) << piped.err;
  EXPECT_EQ(piped.out, "");
  // No reply is queued for this run or the next: both must fail before a request is sent, and the
  // final list shows just two.
  const auto empty = run_vorn({"swarm", "unlock", host}, std::nullopt, testing::StdoutTo::Pipe, {},
                              swarm_stdin(" \t\n"));
  EXPECT_EQ(empty.status, 1);
  EXPECT_EQ(empty.err, "no unlock key given: pass --key, or pipe one line of stdin\n");
  // The byte 0xff cannot occur in valid UTF-8.
  const auto binary = run_vorn({"swarm", "unlock", host}, std::nullopt, testing::StdoutTo::Pipe, {},
                               swarm_stdin("\xff\n"));
  EXPECT_EQ(binary.err,
            "could not read the unlock key from stdin: stream did not contain valid UTF-8\n");
  daemon.push(reply(400, R"({"message":"invalid key"})"));
  // An empty --key still counts as given: it is sent as it stands instead of falling back to
  // standard input, and the daemon decides.
  const auto given = run_vorn({"swarm", "unlock", "--key", "", host});
  EXPECT_EQ(given.status, 1);
  EXPECT_EQ(given.err, "Error response from daemon: invalid key\n");
  EXPECT_EQ(daemon.requests(),
            (std::vector<std::string>{swarm_post("/swarm/unlock", R"({"UnlockKey":"K"})"),
                                      swarm_post("/swarm/unlock", R"({"UnlockKey":""})")}));
}

}  // namespace
}  // namespace vorn::cli
