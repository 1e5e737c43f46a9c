// `vorn run`: the body builder alone, then the real program against the scripted daemon, request
// by request: the attached run, the pull policies, Ctrl-C and the end of the output.
#include "vorn-cli/cmd/run.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "vorn-base/testing/error_text.hpp"
#include "vorn-cli/testing/fake_daemon.hpp"

namespace vorn::cli {
namespace {

using testing::FakeDaemon;
using testing::frame;
using testing::request;
using testing::run_vorn;

std::string post(std::string_view path, std::string_view body) {
  return fmt::format(
      "POST {} HTTP/1.1\r\nhost: localhost\r\ncontent-type: application/json\r\n"
      "content-length: {}\r\n\r\n{}",
      path, body.size(), body);
}

using vorn::testing::error_of;

std::optional<std::string> home_environment(std::string_view name) {
  if (name == "HOME_DIR") return "/home/a";
  return std::nullopt;
}

// A reply whose body is the given frames, then its end.
testing::Exchange output(const std::vector<std::string>& chunks) {
  return testing::chunked(200, chunks);
}

// A reply whose head and first chunk go out at once, then the connection waits for `gate`.
testing::Exchange held_output(std::string first_chunk, int gate) {
  testing::Exchange e;
  e.steps.push_back({testing::Step::Kind::Write,
                     testing::head(200, {{"content-type", "application/vnd.docker.raw-stream"},
                                         {"transfer-encoding", "chunked"}}) +
                         fmt::format("{:x}\r\n{}\r\n", first_chunk.size(), first_chunk),
                     0});
  e.steps.push_back({testing::Step::Kind::Hold, "", gate});
  return e;
}

// A wait's answer: its head goes out at once, its body once `gate` opens.
testing::Exchange held_wait(std::string body, int gate) {
  testing::Exchange e;
  e.steps.push_back(
      {testing::Step::Kind::Write,
       testing::head(200, {{"content-type", "application/json"}, {"transfer-encoding", "chunked"}}),
       0});
  e.steps.push_back({testing::Step::Kind::Hold, "", gate});
  e.steps.push_back(
      {testing::Step::Kind::Write, fmt::format("{:x}\r\n{}\r\n0\r\n\r\n", body.size(), body), 0});
  return e;
}

const std::string kLogs = "/containers/ID/logs?follow=1&stdout=1&stderr=1&tail=all&timestamps=0";

TEST(RunBody, EveryOptionInItsPlace) {
  const std::string env_file = "# comment\nFROM_FILE=1\nHOME_DIR\nUNSET_NAME\n";
  cmd::run::RunArgs args;
  args.publish = {"8080:80", "0.0.0.0:53:53/udp", "80"};
  args.volume = {"data:/var/db:ro", "/scratch"};
  args.tmpfs = {"/tmp:size=1m", "/run"};
  args.env = {"A=1", "HOME_DIR", "UNSET_NAME", "A=2"};
  args.label = {"b=1", "a=x", "b=2"};
  args.restart = "on-failure:3";
  args.memory = "512m";
  args.cpus = "1.5";
  args.entrypoint = "/bin/sh -c";
  args.workdir = "/w";
  args.user = "";
  args.hostname = "h";
  args.interactive = true;
  args.rm = true;
  args.image = "alpine:3";
  args.command = {"-x", "y"};
  const auto built = cmd::run::build_create_body(args, {env_file}, home_environment);
  EXPECT_EQ(encode_json(built),
            R"({"Image":"alpine:3","Cmd":["-x","y"],"Entrypoint":["/bin/sh -c"],)"
            R"("Env":["FROM_FILE=1","HOME_DIR=/home/a","A=1","HOME_DIR=/home/a","A=2"],)"
            R"("WorkingDir":"/w","Hostname":"h","Labels":{"a":"x","b":"2"},)"
            R"("ExposedPorts":{"53/udp":{},"80/tcp":{}},"Volumes":{"/scratch":{}},)"
            R"("OpenStdin":true,"Tty":false,"HostConfig":{"Binds":["data:/var/db:ro"],)"
            R"("PortBindings":{"53/udp":[{"HostIp":"","HostPort":"53"}],)"
            R"("80/tcp":[{"HostIp":"","HostPort":"8080"},{"HostIp":"","HostPort":""}]},)"
            R"("Tmpfs":{"/run":"","/tmp":"size=1m"},)"
            R"("RestartPolicy":{"Name":"on-failure","MaximumRetryCount":3},)"
            R"("Memory":536870912,"NanoCpus":1500000000,"AutoRemove":true}})");

  cmd::run::RunArgs plain;
  plain.image = "alpine";
  EXPECT_EQ(encode_json(cmd::run::build_create_body(plain, {}, home_environment)),
            R"({"Image":"alpine","OpenStdin":false,"Tty":false,"HostConfig":{}})");
}

TEST(RunBody, MalformedValuesAreRefused) {
  const auto refused = [](auto change) {
    cmd::run::RunArgs args;
    args.image = "alpine";
    change(args);
    return error_of([&] { cmd::run::build_create_body(args, {}, home_environment); });
  };
  EXPECT_EQ(refused([](auto& a) { a.env = {"=x"}; }),
            "invalid environment variable \"=x\": empty name");
  EXPECT_EQ(refused([](auto& a) { a.env = {"A B"}; }),
            "poorly formatted environment: variable \"A B\" contains whitespace");
  EXPECT_NE(refused([](auto& a) { a.publish = {"x"}; }), "ok");
  // A port is published on every address: naming one is refused rather than widened.
  const std::pair<std::string, std::string> publish_cases[] = {
      {"127.0.0.1:8080:80",
       "publishing on a specific address (127.0.0.1) is not supported: the port would be "
       "published on every address; publish without an address or not at all"},
      {"[::1]:8080:80/udp",
       "publishing on a specific address (::1) is not supported: the port would be published on "
       "every address; publish without an address or not at all"},
      {"10.0.0.1::80",
       "publishing on a specific address (10.0.0.1) is not supported: the port would be "
       "published on every address; publish without an address or not at all"},
      {"0.0.0.0:8080:80", "ok"},
      {"[::]:8080:80", "ok"},
      {":8080:80", "ok"},
  };
  for (const auto& [value, expected] : publish_cases) {
    EXPECT_EQ(refused([&](auto& a) { a.publish = {"53:53", value}; }), expected) << value;
  }
  EXPECT_NE(refused([](auto& a) { a.memory = "lots"; }), "ok");
  EXPECT_EQ(error_of([] { cmd::run::read_env_files({"/nonexistent/env"}); }),
            "could not read env file /nonexistent/env: No such file or directory");
  const std::string latin1 = ::testing::TempDir() + "vorn-run-latin1.env";
  std::ofstream(latin1, std::ios::binary) << "A=\xe9\n";
  EXPECT_EQ(error_of([&] { cmd::run::read_env_files({latin1}); }),
            "could not read env file " + latin1 + ": stream did not contain valid UTF-8");
}

TEST(RunPath, NameThenPlatformEachOnlyWhenGiven) {
  cmd::run::RunArgs args;
  EXPECT_EQ(cmd::run::create_path(args), "/containers/create");
  args.platform = "freebsd/amd64";
  EXPECT_EQ(cmd::run::create_path(args), "/containers/create?platform=freebsd%2Famd64");
  args.name = "w 1";
  EXPECT_EQ(cmd::run::create_path(args), "/containers/create?name=w%201&platform=freebsd%2Famd64");
}

// The output and the wait are open before the start: a container that ends at once, and that the
// daemon removes at once (`--rm`), is still followed and waited for.
TEST(RunProgram, AttachedRunSendsEachRequestInOrder) {
  FakeDaemon daemon;
  const std::string host = "--host=" + daemon.url();
  daemon.push(testing::reply(201, R"({"Id":"ID","Warnings":["low memory"]})"));
  const std::string frames = frame(1, "hi\n") + frame(2, "oops\n") + frame(0, "in?\n");
  daemon.push(output({frames.substr(0, 5), frames.substr(5)}));
  daemon.push(testing::reply(200, R"({"StatusCode":0})"));
  daemon.push(testing::reply(204, ""));
  daemon.push(testing::reply(404, R"({"message":"No such container: ID"})"));
  const auto result = run_vorn({"run", host, "--rm", "--name", "w", "alpine", "echo", "hi"});
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.out, "hi\nin?\n");
  EXPECT_EQ(result.err, "WARNING: low memory\noops\n");
  EXPECT_EQ(daemon.requests(),
            (std::vector<std::string>{
                post("/containers/create?name=w",
                     R"({"Image":"alpine","Cmd":["echo","hi"],"OpenStdin":false,"Tty":false,)"
                     R"("HostConfig":{"AutoRemove":true}})"),
                request("GET", kLogs),
                request("POST", "/containers/ID/wait?condition=next-exit"),
                request("POST", "/containers/ID/start"),
                request("DELETE", "/containers/ID?v=true"),
            }));
}

TEST(RunProgram, ExitStatusesAndWhatEndsTheRun) {
  struct Case {
    std::string wait_reply;
    unsigned delete_status;
    int status;
    std::string err;
    std::size_t requests;
  };
  const Case cases[] = {
      {R"({"StatusCode":300})", 204, 255, "", 5},
      {R"({"StatusCode":-1})", 204, 0, "", 5},
      {R"({"StatusCode":3})", 500, 3, "Error response from daemon: busy\n", 5},
      // An error in the wait answer ends the run without a removal.
      {R"({"StatusCode":0,"Error":{"Message":"lost"}})", 204, 1,
       "Error response from daemon: lost\n", 4},
  };
  for (const auto& c : cases) {
    FakeDaemon daemon;
    daemon.push(testing::reply(201, R"({"Id":"ID"})"));
    daemon.push(output({frame(1, "x")}));
    daemon.push(testing::reply(200, c.wait_reply));
    daemon.push(testing::reply(204, ""));
    daemon.push(testing::reply(c.delete_status, R"({"message":"busy"})"));
    const auto result = run_vorn({"run", "--rm", "alpine", "--host=" + daemon.url()});
    EXPECT_EQ(result.status, c.status) << c.wait_reply;
    EXPECT_EQ(result.out, "x") << c.wait_reply;
    EXPECT_EQ(result.err, c.err) << c.wait_reply;
    EXPECT_EQ(daemon.requests().size(), c.requests) << c.wait_reply;
  }
}

TEST(RunProgram, DetachedPrintsTheIdAndTtyDialsNothing) {
  FakeDaemon daemon;
  const std::string host = "--host=" + daemon.url();
  daemon.push(testing::reply(201, R"({"Id":"0123abcd"})"));
  daemon.push(testing::reply(204, ""));
  const auto detached = run_vorn({"run", "-d", "--rm", "alpine", host});
  EXPECT_EQ(detached.status, 0) << detached.err;
  EXPECT_EQ(detached.out, "0123abcd\n");
  EXPECT_EQ(detached.err, "");
  EXPECT_EQ(daemon.requests().size(), 2u);

  for (const auto& args : {std::vector<std::string>{"run", "-t", "alpine", host},
                           std::vector<std::string>{"run", "-d", "-t", "alpine", host}}) {
    const auto tty = run_vorn(args);
    EXPECT_EQ(tty.status, 1);
    EXPECT_EQ(tty.err, std::string(cmd::run::kTtyRefused) + "\n");
  }
  // A failed start leaves the container as it is; the output and the wait opened before it are
  // dropped.
  daemon.push(testing::reply(201, R"({"Id":"c2"})"));
  daemon.push(output({}));
  daemon.push(testing::reply(200, R"({"StatusCode":0})"));
  daemon.push(testing::reply(500, R"({"message":"no jail"})"));
  const auto failed = run_vorn({"run", "--rm", "alpine", host});
  EXPECT_EQ(failed.status, 1);
  EXPECT_EQ(failed.err, "Error response from daemon: no jail\n");
  EXPECT_EQ(daemon.requests().size(), 6u) << "the -t runs dialled the daemon";
}

TEST(RunProgram, PullPolicies) {
  const std::string missing = R"({"message":"No such image: img:latest"})";
  const std::string progress = "{\"status\":\"Pulling from img\",\"id\":\"latest\"}\n";
  const std::string pull_path = "/images/create?fromImage=img&tag=latest";
  {
    // missing: a 404 prints the line, pulls with progress on standard error, retries once, and
    // the retry's 404 is final.
    FakeDaemon daemon;
    daemon.push(testing::reply(404, missing));
    daemon.push(testing::chunked(200, {progress}));
    daemon.push(testing::reply(404, missing));
    const auto result = run_vorn({"run", "-d", "img", "--host=" + daemon.url()});
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err,
              "Unable to find image 'img:latest' locally\nlatest: Pulling from img\n"
              "Error response from daemon: No such image: img:latest\n");
    const std::string create = post("/containers/create", R"({"Image":"img","OpenStdin":false,)"
                                                          R"("Tty":false,"HostConfig":{}})");
    EXPECT_EQ(daemon.requests(),
              (std::vector<std::string>{create, request("POST", pull_path), create}));
  }
  {
    FakeDaemon daemon;
    daemon.push(testing::reply(404, missing));
    const auto result = run_vorn({"run", "--pull", "never", "img", "--host=" + daemon.url()});
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err, "Error response from daemon: No such image: img:latest\n");
    EXPECT_EQ(daemon.requests().size(), 1u);
  }
  {
    FakeDaemon daemon;
    daemon.push(testing::chunked(200, {progress}));
    daemon.push(testing::reply(201, R"({"Id":"ID"})"));
    daemon.push(testing::reply(204, ""));
    const auto result =
        run_vorn({"run", "-d", "--pull", "always", "img", "--host=" + daemon.url()});
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.out, "ID\n");
    EXPECT_EQ(result.err, "latest: Pulling from img\n");
    EXPECT_EQ(daemon.requests().at(0), request("POST", pull_path));
  }
  {
    // Another refusal is not a missing image: no pull.
    FakeDaemon daemon;
    daemon.push(testing::reply(409, R"({"message":"name in use"})"));
    const auto result = run_vorn({"run", "img", "--host=" + daemon.url()});
    EXPECT_EQ(result.err, "Error response from daemon: name in use\n");
    EXPECT_EQ(daemon.requests().size(), 1u);
  }
}

TEST(RunProgram, FirstCtrlCKillsOnceAndErrorsPrintAfterTheWait) {
  FakeDaemon daemon;
  daemon.push(testing::reply(201, R"({"Id":"ID"})"));
  // One good frame, then a header whose reserved bytes are not zero.
  daemon.push(held_output(frame(1, "up\n") + std::string("\x01\x01\0\0\0\0\0\x01x", 9), 1));
  daemon.push(held_wait(R"({"StatusCode":7})", 2));
  daemon.push(testing::reply(204, ""));
  daemon.push(testing::reply(500, R"({"message":"kill failed"})"));
  auto program = testing::start_vorn({"run", "alpine", "--host=" + daemon.url()});
  // The start is out: Ctrl-C is being listened for.
  ASSERT_TRUE(daemon.wait_requests(4));
  ASSERT_EQ(::kill(program.pid, SIGINT), 0);
  ASSERT_TRUE(daemon.wait_served(3));  // create, start, kill
  ASSERT_EQ(::kill(program.pid, SIGINT), 0);
  // Time for a second kill request to show up, were one sent.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  daemon.release(2);
  daemon.release(1);
  const auto result = testing::finish_vorn(program);
  EXPECT_EQ(result.status, 7);
  EXPECT_EQ(result.out, "up\n");
  EXPECT_EQ(result.err,
            "invalid multiplexed frame header from the daemon: 0101000000000001\n"
            "Error response from daemon: kill failed\n");
  const auto requests = daemon.requests();
  ASSERT_EQ(requests.size(), 5u);
  EXPECT_EQ(requests[4], request("POST", "/containers/ID/kill"));
}

TEST(RunProgram, OutputStillFlowingAfterTheExitIsCutAfterTheDrain) {
  FakeDaemon daemon;
  daemon.push(testing::reply(201, R"({"Id":"ID"})"));
  // More output would come, and the stream end, only once the gate opens: at the latest 10 s
  // from now, long after the drain should have given up.
  testing::Exchange output = held_output(frame(1, "last words\n"), 1);
  const std::string late = frame(1, "too late\n");
  output.steps.push_back(
      {testing::Step::Kind::Write, fmt::format("{:x}\r\n{}\r\n0\r\n\r\n", late.size(), late), 0});
  daemon.push(output);
  daemon.push(testing::reply(200, R"({"StatusCode":4})"));
  daemon.push(testing::reply(204, ""));
  std::promise<void> finished;
  std::thread opener([&daemon, done = finished.get_future()] {
    done.wait_for(std::chrono::seconds(10));
    daemon.release(1);
  });
  const auto result = run_vorn({"run", "alpine", "--host=" + daemon.url()});
  finished.set_value();
  opener.join();
  EXPECT_EQ(result.status, 4) << result.err;
  EXPECT_EQ(result.out, "last words\n");
  EXPECT_EQ(result.err, "");

  // A wait request that fails ends the run at once with its error, before the start.
  daemon.push(testing::reply(201, R"({"Id":"ID"})"));
  daemon.push(held_output(frame(1, "x"), 2));
  daemon.push(testing::reply(500, R"({"message":"daemon shutting down"})"));
  const auto failed = run_vorn({"run", "--rm", "alpine", "--host=" + daemon.url()});
  daemon.release(2);
  EXPECT_EQ(failed.status, 1);
  EXPECT_EQ(failed.err, "Error response from daemon: daemon shutting down\n");
  EXPECT_EQ(daemon.requests().size(), 7u) << "a failed wait still started or removed the container";
}

}  // namespace
}  // namespace vorn::cli
