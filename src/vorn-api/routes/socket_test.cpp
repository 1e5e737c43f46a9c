// The routes on a real socket: JSON-lines and frame streams, the exec upgrade, clients going
// away, the body limits with curl, and the stock docker CLI and the Docker SDK for Python
// against the recording backend's fixture.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "vorn-api/routes/routes.hpp"
#include "vorn-api/server/framing.hpp"
#include "vorn-api/server/server.hpp"
#include "vorn-api/testing/attach.hpp"
#include "vorn-api/testing/raw_socket.hpp"
#include "vorn-api/testing/recording_backend.hpp"
#include "vorn-base/async/cancel.hpp"
#include "vorn-base/testing/temp_dir.hpp"

namespace vorn::api::routes {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::body_of;
using testing::connect_to;
using testing::count_of;
using testing::eventually;
using testing::head_of;
using testing::read_to_end;
using testing::read_until;
using testing::run;
using testing::send_all;
using testing::unchunk;
using Clock = std::chrono::steady_clock;
using testing::RecordingBackend;
namespace fixture = testing::fixture;

Time at_second(std::int64_t seconds) { return Time(std::chrono::seconds(seconds)); }

struct RoutesOnSocket : ::testing::Test {
  // The socket's folder is below /tmp, where a socket's path fits its address.
  const vorn::testing::TempDir temp{"vorn-routes", "/tmp"};
  const fs::path dir = temp.path();
  fs::path path = dir / "api.sock";
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
  std::thread threads[2] = {std::thread([this] { io.run(); }), std::thread([this] { io.run(); })};
  CancellationToken stop;
  std::future<void> done;
  std::shared_ptr<RecordingBackend> backend =
      std::make_shared<RecordingBackend>(testing::fixture_script());

  void SetUp() override {
    VersionInfo version{"0.1.0",   "1.43",  "1.24",         "abc123",
                        "freebsd", "amd64", "14.1-RELEASE", "2024-05-01T00:00:00Z"};
    SystemInfo system{
        std::string(fixture::kSelfNode), "mgr-1", "FreeBSD", "14.1-RELEASE", "0.1.0", 4, 8LL << 30};
    ApiState state =
        ApiState(std::move(version), std::move(system), SwarmInfo{}).with_backend(backend);
    done = asio::co_spawn(io, serve_unix(path, router(state), stop.cancelled()), asio::use_future);
    ASSERT_TRUE(eventually(
        [this] {
          const int fd = connect_to(path);
          if (fd >= 0) ::close(fd);
          return fd >= 0;
        },
        5s));
  }
  void TearDown() override {
    stop.cancel();
    if (done.valid()) done.wait_for(15s);
    work.reset();
    io.stop();
    for (auto& t : threads) t.join();
  }
  std::string ask(const std::string& request) {
    const int fd = connect_to(path);
    send_all(fd, request);
    auto raw = read_to_end(fd);
    ::close(fd);
    return raw;
  }
};

std::string request(std::string_view method, std::string_view target, std::string_view body = "",
                    std::string_view extra = "") {
  return fmt::format(
      "{} {} HTTP/1.1\r\nHost: x\r\nConnection: close\r\n{}Content-Length: {}\r\n\r\n{}", method,
      target, extra, body.size(), body);
}

TEST_F(RoutesOnSocket, UnknownPathsAndHeadAnswersOnTheWire) {
  const auto nope = ask(request("GET", "/v1.43/nope"));
  EXPECT_EQ(nope.rfind("HTTP/1.1 404 Not Found\r\n", 0), 0u) << nope;
  EXPECT_EQ(body_of(nope), R"({"message":"page not found"})");
  EXPECT_EQ(count_of(nope, "\r\nServer:"), 1u);

  const auto get = ask(request("GET", "/version"));
  const auto head = ask(request("HEAD", "/version"));
  EXPECT_EQ(head, head_of(get));  // the same head, no body
  EXPECT_NE(body_of(get).find(R"("Platform":{"Name":"Vorn"})"), std::string::npos);

  const auto refused = ask(request("DELETE", "/containers/json"));
  EXPECT_EQ(refused.rfind("HTTP/1.1 405 ", 0), 0u) << refused;
  EXPECT_EQ(body_of(refused), "");
}

TEST_F(RoutesOnSocket, EventLinesEndInALineFeedAndPullLinesInCrLf) {
  backend->script([](auto& s) {
    EventMessage e;
    e.type = "container";
    e.action = "start";
    e.actor.id = "c1";
    e.scope = "local";
    e.time = at_second(1714566645);
    s.events = {e, e};
    PullProgressLine pulling;
    pulling.status = "Pulling from library/alpine";
    pulling.id = "3.20";
    PullProgressLine failed;
    failed.error = "manifest unknown";
    s.pull = {pulling, failed};
  });
  const auto events = ask(request("GET", "/v1.43/events"));
  EXPECT_NE(head_of(events).find("Content-Type: application/json\r\n"), std::string::npos);
  const std::string line =
      R"({"Type":"container","Action":"start","Actor":{"ID":"c1","Attributes":{}},"scope":"local","time":1714566645,"timeNano":1714566645000000000})";
  EXPECT_EQ(unchunk(body_of(events)), line + "\n" + line + "\n");
  // A filter is applied to the stream: only the events it names are written.
  backend->script([](auto& s) {
    s.events.back().action = "die";
    s.events.back().actor.id = "c2";
  });
  const auto dies =
      ask(request("GET", "/v1.43/events?filters=%7B%22event%22%3A%5B%22die%22%5D%7D"));
  EXPECT_EQ(
      unchunk(body_of(dies)),
      R"({"Type":"container","Action":"die","Actor":{"ID":"c2","Attributes":{}},"scope":"local","time":1714566645,"timeNano":1714566645000000000})"
      "\n");

  const auto pull = ask(request("POST", "/v1.43/images/create?fromImage=alpine&tag=3.20"));
  EXPECT_EQ(pull.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << pull;
  EXPECT_EQ(unchunk(body_of(pull)),
            "{\"status\":\"Pulling from library/alpine\",\"id\":\"3.20\"}\r\n"
            "{\"error\":\"manifest unknown\",\"errorDetail\":{\"message\":\"manifest unknown\"}}"
            "\r\n");
}

TEST_F(RoutesOnSocket, LogFramesCarryTheirTimeWhenAsked) {
  backend->script([](auto& s) {
    s.logs = {LogFrame{at_second(1714566645), "hello", 1, false},
              LogFrame{at_second(1714566646), "oops", 2, false}};
  });
  const auto plain = ask(request("GET", "/containers/web-1/logs?stdout=1&stderr=1"));
  EXPECT_NE(head_of(plain).find("Content-Type: application/vnd.docker.multiplexed-stream\r\n"),
            std::string::npos);
  EXPECT_EQ(unchunk(body_of(plain)), framing::encode(1, "hello") + framing::encode(2, "oops"));
  const auto stamped = ask(request("GET", "/containers/web-1/logs?stdout=1&timestamps=1"));
  EXPECT_EQ(unchunk(body_of(stamped)), framing::encode(1, "2024-05-01T12:30:45Z hello") +
                                           framing::encode(2, "2024-05-01T12:30:46Z oops"));
}

TEST_F(RoutesOnSocket, ExecUpgradesAndSendsRawFramesAfterTheClientHalfCloses) {
  backend->script([](auto& s) {
    s.exec_output = {LogFrame{at_second(1), "hello", 1, false},
                     LogFrame{at_second(2), "oops", 2, false}};
    s.exec_output_delay = 100ms;
    s.exec_exit_code = 3;
    s.exec.exit_code = 3;
  });
  const testing::Attached attached = testing::attach_exec(path, "e1");
  const std::string& head = attached.head;
  EXPECT_EQ(head.rfind("HTTP/1.1 101 Switching Protocols\r\n", 0), 0u) << head;
  EXPECT_NE(head.find("Content-Type: application/vnd.docker.raw-stream\r\n"), std::string::npos);
  EXPECT_NE(head.find("Connection: Upgrade\r\n"), std::string::npos);
  EXPECT_NE(head.find("Upgrade: tcp\r\n"), std::string::npos);
  EXPECT_EQ(attached.stream, framing::encode(1, "hello") + framing::encode(2, "oops"));
  const auto inspect = ask(request("GET", "/exec/e1/json"));
  EXPECT_NE(body_of(inspect).find("\"ExitCode\":3"), std::string::npos) << inspect;

  // Without the Upgrade header: a plain stream of the same frames.
  const auto plain = ask(request("POST", "/exec/e1/start", "", "Connection: Upgrade\r\n"));
  EXPECT_EQ(plain.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << plain;
  EXPECT_NE(head_of(plain).find("Content-Type: application/vnd.docker.raw-stream\r\n"),
            std::string::npos);
  EXPECT_EQ(unchunk(body_of(plain)), framing::encode(1, "hello") + framing::encode(2, "oops"));
}

TEST_F(RoutesOnSocket, AClientGoingAwayDropsItsStreamOrCancelsItsWait) {
  backend->script([](auto& s) {
    s.hold_streams_open = true;
    s.wait_forever = true;
  });
  struct Case {
    std::string target;
    std::function<int()> live;
  };
  const Case cases[] = {
      {"GET /events", [this] { return backend->live_streams(); }},
      {"GET /containers/web-1/logs?follow=1&stdout=1", [this] { return backend->live_streams(); }},
      {"POST /containers/web-1/wait", [this] { return backend->live_waits(); }},
  };
  for (const auto& c : cases) {
    const int fd = connect_to(path);
    send_all(fd, c.target + " HTTP/1.1\r\nHost: x\r\n\r\n");
    ASSERT_TRUE(eventually([&] { return c.live() == 1; }, 2s)) << c.target;
    ::close(fd);
    EXPECT_TRUE(eventually([&] { return c.live() == 0; }, 1s)) << c.target;
  }
}

// docker run sends the wait before the start and reads the wait's head first, so the head must
// not wait for the container.
TEST_F(RoutesOnSocket, AWaitAnswersItsHeadAtOnceAndItsResultWhenTheWaitEnds) {
  backend->script([](auto& s) { s.wait_forever = true; });
  const int fd = connect_to(path);
  const timeval limit{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  send_all(fd, request("POST", "/v1.43/containers/web-1/wait?condition=next-exit"));
  const std::string head = read_until(fd, "\r\n\r\n");
  EXPECT_EQ(head.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << head;
  EXPECT_NE(head.find("Content-Type: application/json\r\n"), std::string::npos) << head;
  EXPECT_TRUE(eventually([this] { return backend->live_waits() == 1; }, 2s));
  ::close(fd);

  backend->script([](auto& s) {
    s.wait_forever = false;
    s.wait = WaitResult{3, std::nullopt};
  });
  EXPECT_EQ(unchunk(body_of(ask(request("POST", "/containers/web-1/wait")))),
            "{\"StatusCode\":3,\"Error\":null}\n");
  backend->fail("wait_container", BackendError::internal("the task vanished"));
  EXPECT_EQ(unchunk(body_of(ask(request("POST", "/containers/web-1/wait")))),
            "{\"StatusCode\":-1,\"Error\":{\"Message\":\"the task vanished\"}}\n");
  // A container that is not there is still a plain 404.
  const auto missing = ask(request("POST", "/containers/nope/wait"));
  EXPECT_EQ(missing.rfind("HTTP/1.1 404 Not Found\r\n", 0), 0u) << missing;
}

TEST_F(RoutesOnSocket, BodyLimitsWithCurl) {
  if (!fs::exists("/usr/bin/curl")) GTEST_SKIP() << "curl is not installed";
  const auto padded = [&](std::string json, std::size_t size) {
    json.resize(size, ' ');
    const fs::path file = dir / fmt::format("body-{}.json", size);
    std::ofstream(file) << json;
    return file;
  };
  struct Case {
    std::string target;
    fs::path body;
    std::string expected;  // the status, then the body
  };
  const std::string create = R"({"Image":"nginx:1.25"})";
  const std::string secret = R"({"Name":"big","Data":"aGk="})";
  backend->script([](auto& s) { s.created_container = {"cid", {}}; });
  const Case cases[] = {
      {"/v1.43/containers/create", padded(create, 1048576), "201 {\"Id\":\"cid\",\"Warnings\":[]}"},
      {"/v1.43/containers/create", padded(create, 1048577),
       "400 {\"message\":\"request body is too large (1048577 bytes, maximum 1048576)\"}"},
      {"/v1.43/secrets/create", padded(secret, 2097152),
       "201 {\"ID\":\"o0o0o0o0o0o0o0o0o0o0o0o0o\"}"},
      {"/v1.43/secrets/create", padded(secret, 2097153),
       "413 failed to buffer the request body: length limit of 2097152 bytes exceeded"},
  };
  for (const auto& c : cases) {
    int status = -1;
    const auto raw = run(fmt::format("/usr/bin/curl -s -i --unix-socket {} -H 'Content-Type: "
                                     "application/json' --data-binary @{} http://x{}",
                                     path.string(), c.body.string(), c.target),
                         status);
    ASSERT_EQ(status, 0) << c.body;
    std::string_view final_answer = raw;
    while (final_answer.starts_with("HTTP/1.1 100 ")) {
      final_answer.remove_prefix(final_answer.find("\r\n\r\n") + 4);
    }
    const std::string rest(final_answer);
    EXPECT_EQ(rest.substr(9, 3) + " " + body_of(rest), c.expected) << c.body;
  }
}

// The docker CLI's view of the fixture: each command's header line and some rows.
TEST_F(RoutesOnSocket, StockDockerCli) {
  const char* docker = "/usr/local/bin/docker";
  if (!fs::exists(docker)) docker = "/usr/bin/docker";
  if (!fs::exists(docker)) GTEST_SKIP() << "no docker binary on this machine";
  const fs::path config = dir / "docker-config";
  fs::create_directories(config);
  struct Case {
    std::string args;
    std::vector<std::string> expected;  // the header's start, then lines' parts
  };
  const Case cases[] = {
      {"version",
       {"Client:", "Server:", "Engine:", "Version: 0.1.0",
        "API version: 1.43 (minimum version 1.24)"}},
      {"info",
       {"Server:", "Containers: 5", "Running: 3", "Swarm: active",
        "NodeID: mgr1mgr1mgr1mgr1mgr1mgr1m"}},
      {"ps -a",
       {"CONTAINER ID IMAGE COMMAND CREATED STATUS PORTS NAMES", "c1c1c1c1c1c1 nginx:1.25",
        "web-1\n", "migrate\n", "crashed\n"}},
      {"network ls",
       {"NETWORK ID NAME DRIVER SCOPE", "ingress overlay swarm", "bridge bridge local",
        "backend overlay swarm"}},
      {"secret ls", {"ID NAME DRIVER CREATED UPDATED", "db-password", "tls-key"}},
      {"node ls",
       {"ID HOSTNAME STATUS AVAILABILITY MANAGER STATUS ENGINE VERSION",
        "mgr1mgr1mgr1mgr1mgr1mgr1m * mgr-1 Ready Active Leader 0.1.0", "mgr-2 Ready Active",
        "wrk-1 Ready Active"}},
      {"service ls",
       {"ID NAME MODE REPLICAS IMAGE PORTS", "web replicated 2/3 nginx:1.25",
        "api replicated 2/2 registry.local/api:2.1", "monitor global 3/3"}},
  };
  // Column widths are the CLI's: runs of blanks compare as one.
  const auto squeezed = [](const std::string& text) {
    std::string out;
    for (const char ch : text) {
      if (ch == ' ' && !out.empty() && out.back() == ' ') continue;
      out.push_back(ch);
    }
    return out;
  };
  for (const auto& c : cases) {
    int status = -1;
    const auto out = run(fmt::format("DOCKER_HOST=unix://{} DOCKER_CONFIG={} {} {} 2>&1",
                                     path.string(), config.string(), docker, c.args),
                         status);
    EXPECT_EQ(status, 0) << c.args << "\n" << out;
    const std::string text = squeezed(out);
    for (const auto& part : c.expected) {
      EXPECT_NE(text.find(part), std::string::npos) << c.args << ": " << part << "\n" << out;
    }
  }
}

TEST_F(RoutesOnSocket, DockerSdkForPython) {
  if (!fs::exists("/usr/bin/python3") ||
      std::system("/usr/bin/python3 -c 'import docker' 2>/dev/null") != 0) {
    GTEST_SKIP() << "the Docker SDK for Python (python3-docker) is not installed";
  }
  const fs::path script = dir / "client.py";
  std::ofstream(script) << R"(import sys, docker
url = "unix://" + sys.argv[1]
c = docker.DockerClient(base_url=url, version="1.43")
print("version", c.version()["Version"])
print("info", c.info()["Swarm"]["NodeID"])
print("containers", " ".join(x.name for x in c.containers.list(all=True)))
print("networks", " ".join(n.name for n in c.networks.list()))
print("services", " ".join(s.name for s in c.services.list()))
print("secrets", " ".join(s.name for s in c.secrets.list()))
print("nodes", " ".join(n.id[:4] for n in c.nodes.list()))
try:
    docker.DockerClient(base_url=url, version="1.44").version()
except docker.errors.APIError as e:
    print("error", e.response.status_code, e.explanation)
)";
  int status = -1;
  const auto out =
      run("/usr/bin/python3 " + script.string() + " " + path.string() + " 2>&1", status);
  EXPECT_EQ(status, 0) << out;
  EXPECT_EQ(out,
            "version 0.1.0\n"
            "info mgr1mgr1mgr1mgr1mgr1mgr1m\n"
            "containers web-1 web-2 db migrate crashed\n"
            "networks ingress bridge backend\n"
            "services api backup monitor web\n"
            "secrets db-password tls-key\n"
            "nodes mgr1 mgr2 wrk1\n"
            "error 400 client version 1.44 is too new. Maximum supported API version is 1.43\n");
  // Every container of the list was inspected by its id.
  std::size_t inspected = 0;
  for (const auto& call : backend->calls()) inspected += call.operation == "inspect_container";
  EXPECT_EQ(inspected, 5u);
}

}  // namespace
}  // namespace vorn::api::routes
