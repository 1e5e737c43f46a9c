// The server on a real socket: chunked streams, the client going away, upgrades with a
// half-closed client, shutdown with open exchanges, body limits, and real clients (curl and the
// Docker SDK for Python) against the layered service.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>

#include "vorn-api/routes/extract.hpp"
#include "vorn-api/routes/locked.hpp"
#include "vorn-api/server/api_state.hpp"
#include "vorn-api/server/framing.hpp"
#include "vorn-api/server/middleware.hpp"
#include "vorn-api/server/server.hpp"
#include "vorn-api/testing/attach.hpp"
#include "vorn-api/testing/raw_socket.hpp"
#include "vorn-api/types/container.hpp"
#include "vorn-base/async/cancel.hpp"
#include "vorn-base/testing/temp_dir.hpp"

namespace vorn::api {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::body_of;
using testing::connect_to;
using testing::count_of;
using testing::eventually;
using testing::read_to_end;
using testing::read_until;
using testing::run;
using testing::send_all;
using testing::unchunk;
using Clock = std::chrono::steady_clock;
using namespace asio::experimental::awaitable_operators;

// Counts what is alive: handlers still running and streams not yet dropped.
struct Live {
  // Counts this object through a pointer, not a reference, so that a move can null it and leave
  // the count with exactly one owner.
  explicit Live(std::atomic<int>& n) : count(&n) { ++*count; }
  // Takes over the other object's count without adding to it: the source is left with null, and
  // its destructor then subtracts nothing. One handler or stream therefore stays at 1 however
  // often its Live is moved.
  Live(Live&& other) noexcept : count(std::exchange(other.count, nullptr)) {}
  // A copy is counted on its own. The source must still hold its count, since the pointer is used
  // without a null check.
  Live(const Live& other) : count(other.count) { ++*count; }
  ~Live() {
    if (count != nullptr) --*count;
  }
  std::atomic<int>* count;
};

// The service the tests serve: a few routes, each showing one kind of answer.
struct TestService {
  // Atomic because handlers change it on the fixture's io threads while the test thread polls it.
  std::atomic<int> live{0};

  // The paths compared here carry no version prefix: a request for /v1.43/frames arrives as
  // /frames once the layers have handled it. Requests run in parallel on two threads, so `live`
  // and `state` are shared between them.
  asio::awaitable<Answer> operator()(Request r) {
    const std::string path(r.path());
    if (path == "/_ping") co_return Answer::text(200, "OK");
    if (path == "/frames") {
      co_return Answer::streamed(
          "application/vnd.docker.multiplexed-stream",
          AsyncStream<std::string>::of({framing::encode(1, "hello"), framing::encode(2, "oops")}));
    }
    // The Live is a local of the coroutine, so it is released when the coroutine is unwound or
    // destroyed. With a 24 h timer, cancellation is what ends this handler within a test, and a
    // count back at 0 proves that it happened.
    if (path == "/wait") {  // never answers, and ignores the server's stop
      Live alive(live);
      asio::steady_timer forever(co_await asio::this_coro::executor, 24h);
      co_await forever.async_wait(asio::use_awaitable);
      co_return Answer::empty(200);
    }
    // Unlike /wait, this one ends through the request's own token, so a shutdown gets a complete
    // answer from it instead of having to cut it off.
    if (path == "/polite-wait") {  // stops waiting when the server stops
      Live alive(live);
      co_await r.stopping.cancelled();
      co_return Answer::json(200, R"({"StatusCode":0})");
    }
    if (path == "/idle-stream") {  // a stream that never yields
      // (The executor is taken first: docs/conventions.md.)
      const auto executor = co_await asio::this_coro::executor;
      // The Live is captured by the producer's closure, not held by the handler, which returns at
      // once. The count therefore follows the stream: it drops when the stream and its producer
      // are dropped, not when the answer's head has been sent.
      auto stream = AsyncStream<std::string>::spawn(
          executor, 1,
          [alive = Live(live)](AsyncStream<std::string>::Sink) -> asio::awaitable<void> {
            asio::steady_timer forever(co_await asio::this_coro::executor, 24h);
            co_await forever.async_wait(asio::use_awaitable);
          });
      co_return Answer::streamed("application/json", std::move(stream));
    }
    if (path == "/containers/json") {
      // With the state built below, this call throws, and the layers turn the exception into the
      // 501 answer "daemon wiring pending" that the tests expect. The 200 after it is not reached
      // there.
      co_await state.backend().list_containers(true);
      co_return Answer::json(200, "[]");
    }
    if (path.starts_with("/exec/") && r.method == "POST") {
      // This is the route that reads its body, so a body over the buffer limit is reported from
      // here as a 413, while /_ping answers the same request normally.
      const auto body = json_body<types::ExecStartBody>(r);
      if (body.tty) throw BackendError::invalid("tty not supported yet");
      co_return Answer::upgraded(
          "tcp", [](std::shared_ptr<RawConnection> raw, std::string) -> asio::awaitable<void> {
            // The client's input is drained on the side; the output starts a little later (after
            // the client has half-closed its end) and goes on regardless.
            auto drain = [](std::shared_ptr<RawConnection> in) -> asio::awaitable<void> {
              // The connection comes in as a parameter, which is stored in the coroutine's own
              // frame, so the shared pointer keeps it alive across each suspension.
              std::array<char, 256> input;
              // A read of 0 bytes is the client's end of input, here its half-close. It ends the
              // draining but not the connection, which can still be written to.
              while (co_await in->read_some(input) > 0) {
              }
            };
            auto output = [](std::shared_ptr<RawConnection> out) -> asio::awaitable<void> {
              asio::steady_timer pause(co_await asio::this_coro::executor, 100ms);
              co_await pause.async_wait(asio::use_awaitable);
              co_await out->write(framing::encode(1, "hello"));
              co_await out->write(framing::encode(2, "oops"));
              co_await out->write(framing::encode(1, "bye"));
              // Ends the sending side after the last frame. The client reads until this end, so
              // without it the attached client would keep waiting for more output.
              out->shutdown_send();
            };
            // Completes when both parts have: the draining at the client's end of input, the
            // output after its last frame. Each part gets its own copy of the shared pointer. If
            // one throws, the other is cancelled.
            co_await (drain(raw) && output(raw));
          });
    }
    co_return Answer::json_error(404, "page not found");
  }

  // The version given here is what the layers send as "Server: Vorn/0.1.0". The lambda is called
  // on the spot, since the member needs a VersionInfo with one field changed.
  ApiState state{[] {
                   VersionInfo v;
                   v.version = "0.1.0";
                   return v;
                 }(),
                 SystemInfo{}, SwarmInfo{}};
};

// Runs the server on two background threads while the test thread plays the client with blocking
// calls. The order of the members matters: the io_context and its work guard have to exist before
// the threads start, or run() would find no work and return.
struct SocketFixture : ::testing::Test {
  // The socket's folder is below /tmp, where a socket's path fits its address.
  const vorn::testing::TempDir temp{"vorn-api-stream", "/tmp"};
  const fs::path dir = temp.path();
  fs::path path = dir / "api.sock";
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
  std::thread threads[2] = {std::thread([this] { io.run(); }), std::thread([this] { io.run(); })};
  CancellationToken stop;
  // Shared, because the handler made by layered() holds it too and may outlive the call that made
  // it.
  std::shared_ptr<TestService> service = std::make_shared<TestService>();
  std::future<void> done;

  void SetUp() override {}
  // Stops in order: the server is told to shut down and given time to drain while the io threads
  // still run, then the threads are released and joined. Joining is required, as destroying a
  // joinable std::thread terminates the program.
  void TearDown() override {
    stop.cancel();
    // 15 s is more than the default drain limit of 10 s, so a regular shutdown can finish first.
    // The future is no longer valid when the test has already called get(), or when nothing was
    // served.
    if (done.valid()) done.wait_for(15s);
    work.reset();
    io.stop();
    for (auto& t : threads) t.join();
  }
  // The service wrapped in the layers, which add the Server header, handle version prefixes and
  // turn exceptions into answers. The lambda holds its own shared pointer, so the service lives as
  // long as the handler.
  HttpService layered() {
    auto s = service;
    return with_layers(s->state, [s](Request r) { return (*s)(std::move(r)); });
  }
  void serve(HttpService http, ServeOptions options = {}) {
    done = asio::co_spawn(io, serve_unix(path, std::move(http), stop.cancelled(), options),
                          asio::use_future);
    // Returns once a connection is accepted, since the socket file appears some time after
    // co_spawn. The probing connection is closed without a request, which the server has to take
    // as an ordinary end.
    ASSERT_TRUE(eventually(
        [this] {
          const int fd = connect_to(path);
          if (fd >= 0) ::close(fd);
          return fd >= 0;
        },
        5s));
  }
  // Returns when the server closes the connection, so the request must lead to a close: either it
  // says "Connection: close", as get() does, or the server is expected to end the connection by
  // itself.
  std::string ask(const std::string& request) {
    const int fd = connect_to(path);
    send_all(fd, request);
    auto raw = read_to_end(fd);
    ::close(fd);
    return raw;
  }
};

// `extra` holds complete header lines, each with its own \r\n, because the blank line that ends
// the head follows it directly.
std::string get(std::string_view target, std::string_view extra = "") {
  return fmt::format("GET {} HTTP/1.1\r\nHost: x\r\nConnection: close\r\n{}\r\n", target, extra);
}

TEST_F(SocketFixture, StreamsAreChunkedFrames) {
  serve(layered());
  const auto raw = ask(get("/v1.43/frames"));
  // rfind with position 0 can match at the start alone, so this is a prefix test that does not
  // search the whole answer.
  EXPECT_EQ(raw.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << raw;
  EXPECT_NE(raw.find("Transfer-Encoding: chunked\r\n"), std::string::npos) << raw;
  EXPECT_NE(raw.find("Content-Type: application/vnd.docker.multiplexed-stream\r\n"),
            std::string::npos);
  // A frame is an 8-byte header (stream number, three zero bytes, the length as four bytes,
  // highest first) and the payload: 8 + 5 = 13 bytes for "hello", 8 + 4 = 12 for "oops". The
  // lengths are given because the literals contain zero bytes, at which a plain conversion would
  // stop.
  EXPECT_EQ(unchunk(body_of(raw)), std::string("\x01\0\0\0\0\0\0\x05hello", 13) +
                                       std::string("\x02\0\0\0\0\0\0\x04oops", 12));
  EXPECT_EQ(count_of(raw, "Server: Vorn/0.1.0\r\n"), 1u);
}

TEST_F(SocketFixture, EveryAnswerCarriesOneServerHeader) {
  serve(layered());
  // The targets cover answers made in different places: by a handler, for an unknown path, for
  // other version prefixes, as a stream and from an exception. The header must be neither missing
  // nor doubled in any of them.
  for (const char* target :
       {"/_ping", "/nowhere", "/v1.23/_ping", "/v1.44/_ping", "/frames", "/containers/json"}) {
    const auto raw = ask(get(target));
    EXPECT_EQ(count_of(raw, "\r\nServer:"), 1u) << target << "\n" << raw;
    EXPECT_NE(raw.find("\r\nServer: Vorn/0.1.0\r\n"), std::string::npos) << target;
  }
  const auto unwired = ask(get("/containers/json"));
  EXPECT_EQ(unwired.rfind("HTTP/1.1 501 ", 0), 0u) << unwired;
  EXPECT_EQ(body_of(unwired), R"({"message":"daemon wiring pending"})");
}

TEST_F(SocketFixture, HeadAnswersCarryTheLengthButNoBody) {
  serve(layered());
  const int fd = connect_to(path);
  // Both requests go out in one write. The HEAD request keeps the connection open for the GET, and
  // the GET's "Connection: close" lets read_to_end finish.
  send_all(fd, "HEAD /_ping HTTP/1.1\r\nHost: x\r\n\r\n" + get("/_ping"));
  const auto raw = read_to_end(fd);
  ::close(fd);
  // The HEAD answer's head, then the GET answer: no body in between.
  const auto second = raw.find("HTTP/1.1 200 OK\r\n", 1);
  ASSERT_NE(second, std::string::npos) << raw;
  const auto first = raw.substr(0, second);
  // The length is that of the "OK" a GET would return, while the next check shows that nothing
  // follows the blank line.
  EXPECT_NE(first.find("Content-Length: 2\r\n"), std::string::npos) << first;
  EXPECT_EQ(first.substr(first.size() - 4), "\r\n\r\n");
  EXPECT_EQ(raw.substr(raw.size() - 2), "OK");
}

TEST_F(SocketFixture, AClientGoingAwayCancelsAWaitAndDropsAnIdleStream) {
  serve(layered());
  for (const char* target : {"/wait", "/idle-stream"}) {
    const int fd = connect_to(path);
    send_all(fd, get(target));
    // The handler has to be running before the client closes. Otherwise the count could still be 0
    // from the start, and the check below would pass without anything having been cancelled.
    ASSERT_TRUE(eventually([this] { return service->live.load() == 1; }, 2s))
        << target << " " << service->live.load();
    ::close(fd);
    // Both routes wait on 24 h timers, so a drop to 0 within a second has to come from the closed
    // connection.
    EXPECT_TRUE(eventually([this] { return service->live.load() == 0; }, 1s)) << target;
  }
}

TEST_F(SocketFixture, BytesArrivingWhileAHandlerRunsAreTheNextRequest) {
  serve(layered());
  const int fd = connect_to(path);
  // The second request is already on the socket while the first is being answered. The server must
  // keep those bytes for the next round and not take them as a sign that the client left.
  send_all(fd, "GET /frames HTTP/1.1\r\nHost: x\r\n\r\n" + get("/_ping"));
  const auto raw = read_to_end(fd);
  ::close(fd);
  EXPECT_EQ(count_of(raw, "HTTP/1.1 200 OK\r\n"), 2u) << raw;
  EXPECT_EQ(raw.substr(raw.size() - 2), "OK");
}

TEST_F(SocketFixture, UpgradedClientHalfClosesAndStillGetsEveryFrame) {
  serve(layered());
  const testing::Attached attached = testing::attach_exec(path, "abc");
  EXPECT_EQ(attached.head.rfind("HTTP/1.1 101 Switching Protocols\r\n", 0), 0u) << attached.head;
  EXPECT_NE(attached.head.find("Upgrade: tcp\r\n"), std::string::npos);
  // The stream ends at the server's EOF.
  EXPECT_EQ(attached.stream,
            framing::encode(1, "hello") + framing::encode(2, "oops") + framing::encode(1, "bye"));
}

TEST_F(SocketFixture, ShutdownEndsStreamsWaitsAndIdleConnectionsWithinTheLimit) {
  // Four connections in different states meet one shutdown: idle, streaming, waiting politely and
  // ignoring the stop. The last one makes the server use up the 500 ms.
  serve(layered(), ServeOptions{.drain_limit = 500ms});
  const int idle = connect_to(path);
  const int stream = connect_to(path);
  send_all(stream, get("/idle-stream"));
  const int polite = connect_to(path);
  send_all(polite, get("/polite-wait"));
  const int stubborn = connect_to(path);
  send_all(stubborn, get("/wait"));
  // Three, not four: the idle connection has no handler. Waiting here makes sure that each of the
  // other three is in progress when the stop comes.
  ASSERT_TRUE(eventually([this] { return service->live.load() == 3; }, 2s));
  // The head is read before the stop, so that what remains to be read from the stream afterwards
  // is just its ending.
  const auto stream_head = read_until(stream, "\r\n\r\n");
  ASSERT_EQ(stream_head.rfind("HTTP/1.1 200 OK\r\n", 0), 0u);

  const auto started = Clock::now();
  stop.cancel();
  ASSERT_EQ(done.wait_for(5s), std::future_status::ready);
  // Rethrows an error of the server, which a ready future alone would not show.
  done.get();
  const auto took = Clock::now() - started;
  EXPECT_GE(took, 450ms);  // the stubborn wait held it until the limit
  EXPECT_LT(took, 3s);
  EXPECT_FALSE(fs::exists(path));
  // An idle connection is closed without a byte, as there is no request to answer.
  EXPECT_EQ(read_to_end(idle), "");
  EXPECT_EQ(read_to_end(stream), "0\r\n\r\n");  // the last chunk ended the stream
  const auto answered = read_to_end(polite);
  EXPECT_EQ(answered.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << answered;
  EXPECT_NE(answered.find("Connection: close\r\n"), std::string::npos);
  // The handler that ignored the stop never produced an answer, so its client sees a bare close
  // and no partial head.
  EXPECT_EQ(read_to_end(stubborn), "");
  for (int fd : {idle, stream, polite, stubborn}) ::close(fd);
  // Closing the connection is not enough: the coroutine that was cut off and the stream's producer
  // must have been released as well.
  EXPECT_TRUE(eventually([this] { return service->live.load() == 0; }, 1s));
}

TEST_F(SocketFixture, OversizedBodyIsNotReadAndAnswered413ByItsReader) {
  serve(layered());
  // One byte over the limit: 2,097,153 bytes against the 2,097,152 named in the expected message.
  const std::string body(kMaxBufferedBody + 1, ' ');
  const auto raw = ask(fmt::format(
      "POST /exec/x/start HTTP/1.1\r\nHost: x\r\nContent-Length: {}\r\n\r\n{}", body.size(), body));
  EXPECT_EQ(raw.rfind("HTTP/1.1 413 ", 0), 0u) << raw.substr(0, 200);
  EXPECT_EQ(body_of(raw),
            "failed to buffer the request body: length limit of 2097152 bytes exceeded");
  EXPECT_EQ(count_of(raw, "\r\nServer: Vorn/0.1.0\r\n"), 1u);
  // A route that takes no body answers as usual.
  const auto ping = ask(
      fmt::format("POST /_ping HTTP/1.1\r\nHost: x\r\nContent-Length: {}\r\n\r\n", body.size()));
  EXPECT_EQ(ping.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << ping.substr(0, 200);
}

TEST_F(SocketFixture, OversizedHeadIsRefused) {
  serve(layered());
  // The header's value alone is as long as the whole head may be (65,536 bytes), so the head is
  // over the limit whatever else it contains.
  const auto raw = ask(get("/_ping", "X-Big: " + std::string(kMaxRequestHead, 'a') + "\r\n"));
  EXPECT_EQ(raw.rfind("HTTP/1.1 431 ", 0), 0u) << raw.substr(0, 200);
}

TEST_F(SocketFixture, CurlAgainstTheLockedRouter) {
  if (!fs::exists("/usr/bin/curl")) GTEST_SKIP() << "curl is not installed";
  // Atomic because the check runs on an io thread and the test thread reads the result.
  std::atomic<int> checks{0};
  auto check = std::make_shared<const UnlockCheck>([&checks](const std::string& key) {
    ++checks;
    return key == "SWMKEY-1-right";
  });
  // With an empty umask the process masks no permission bits, so a mode of 0660 must come from the
  // server itself. The umask belongs to the whole process and is put back once serve() has seen
  // the socket accept connections.
  const mode_t old = ::umask(0);
  SwarmInfo swarm;
  swarm.local_node_state = "locked";
  // The locked router is served without with_layers, which is why the loop below expects no Server
  // header.
  serve(locked_router(check, ApiState(VersionInfo{}, SystemInfo{}, swarm)));
  ::umask(old);
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0660u);

  // One byte over the 1,048,576 that the unlock route accepts. It is passed as a file, since a
  // megabyte does not fit well on a command line.
  const fs::path big = dir / "big.json";
  std::ofstream(big) << std::string(1048577, ' ');
  struct Case {
    std::string args;
    std::string expected;  // status line, then the body
  };
  // -i puts the answer's head in front of the body, which is how the status gets into the output.
  // In the cases, -d and --data-binary make curl send a POST.
  const std::string curl = "/usr/bin/curl -s -i --unix-socket " + path.string() + " ";
  const Case cases[] = {
      {"http://x/_ping", "200\nOK"},
      {"http://x/v1.43/_ping", "200\nOK"},
      {"http://x/v1.43/containers/json",
       "503\n{\"message\":\"this swarm manager is locked and needs to be unlocked with its unlock "
       "key\"}"},
      {"-d '{}' http://x/swarm/unlock",
       "400\n{\"message\":\"invalid parameter: UnlockKey is required\"}"},
      {"-d '{\"UnlockKey\":\"   \"}' http://x/swarm/unlock",
       "400\n{\"message\":\"invalid parameter: UnlockKey is required\"}"},
      {"-d '{\"UnlockKey\":5}' http://x/swarm/unlock",
       "400\n{\"message\":\"invalid JSON in request body: invalid type: integer, expected a string "
       "at line 1 column 14\"}"},
      {"--data-binary @" + big.string() + " http://x/swarm/unlock",
       "400\n{\"message\":\"request body is too large (1048577 bytes, maximum 1048576)\"}"},
      {"-d '{\"UnlockKey\":\"SWMKEY-1-wrong\"}' http://x/swarm/unlock",
       "401\n{\"message\":\"invalid unlock key: it does not open this manager's sealed store\"}"},
      {"-d '{\"UnlockKey\":\"SWMKEY-1-right\"}' http://x/swarm/unlock", "200\n"},
  };
  for (const auto& c : cases) {
    int status = -1;
    const auto raw = run(curl + c.args, status);
    ASSERT_EQ(status, 0) << c.args;
    std::string_view final_answer = raw;
    // For a larger body curl may first ask for permission to send it, and -i then prints the
    // interim 100 answer too. Each one is cut off up to and including its blank line, 4 bytes
    // long, until the final answer is in front.
    while (final_answer.starts_with("HTTP/1.1 100 ")) {
      final_answer.remove_prefix(final_answer.find("\r\n\r\n") + 4);
    }
    const std::string rest(final_answer);
    // "HTTP/1.1 " is 9 characters long, so the three from position 9 are the status: "HTTP/1.1 200
    // OK" with the body "OK" becomes "200\nOK".
    const auto answer = rest.substr(9, 3) + "\n" + body_of(rest);
    EXPECT_EQ(answer, c.expected) << c.args;
    EXPECT_EQ(raw.find("\r\nServer:"), std::string::npos) << c.args;
  }
  EXPECT_EQ(checks.load(), 2);  // only the wrong and the right key reached the check
}

TEST_F(SocketFixture, DockerSdkForPythonAgainstTheLayers) {
  // Skips unless both the interpreter and the module are there: the import is tried in a process
  // of its own, whose exit status is not 0 when it fails.
  if (!fs::exists("/usr/bin/python3") ||
      std::system("/usr/bin/python3 -c 'import docker' 2>/dev/null") != 0) {
    GTEST_SKIP() << "the Docker SDK for Python (python3-docker) is not installed";
  }
  serve(layered());
  const fs::path script = dir / "client.py";
  // The client is pinned to 1.43 and so sends versioned paths. demux=True returns the two streams
  // apart: the frames "hello" and "bye" of stream 1 are joined to b'hellobye', and stream 2 gives
  // b'oops'. The last client asks for 1.44 to be refused.
  std::ofstream(script) << R"(import sys, docker
c = docker.APIClient(base_url="unix://" + sys.argv[1], version="1.43")
print("ping", c.ping())
print("exec", c.exec_start("abc", demux=True))
try:
    c.containers()
except docker.errors.APIError as e:
    print("error", e.response.status_code, e.explanation)
try:
    docker.APIClient(base_url="unix://" + sys.argv[1], version="1.44").ping()
except docker.errors.APIError as e:
    print("error", e.response.status_code, e.explanation)
)";
  int status = -1;
  const auto out = run("/usr/bin/python3 " + script.string() + " " + path.string(), status);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(out,
            "ping True\n"
            "exec (b'hellobye', b'oops')\n"
            "error 501 daemon wiring pending\n"
            "error 400 client version 1.44 is too new. Maximum supported API version is 1.43\n");
}

}  // namespace
}  // namespace vorn::api
