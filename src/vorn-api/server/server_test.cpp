/*
 * Runs serve_unix on a real socket in a temporary directory and checks how the socket file is
 * created, replaced and removed, how a stop treats open connections, and how the connection and
 * silence limits act. In the fixture tests the server runs on one background thread while the test
 * thread connects with blocking calls. A test waits until the socket accepts, talks to it, cancels
 * `stop` and takes the server's future before the fixture stops the io_context. Log records are
 * checked as well, so a capture is opened before the server it observes. The last tests need no
 * socket and call the limit, the header and the locked router directly.
 */
#include "vorn-api/server/server.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "vorn-api/routes/locked.hpp"
#include "vorn-api/server/api_state.hpp"
#include "vorn-api/testing/raw_socket.hpp"
#include "vorn-base/async/cancel.hpp"
#include "vorn-base/log/log_capture.hpp"
#include "vorn-base/testing/async_run.hpp"
#include "vorn-base/testing/temp_dir.hpp"

namespace vorn::api {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::connect_to;

// Sends one request and reads until the peer closes: the raw answer.
std::string exchange(int fd, const std::string& target) {
  // "Connection: close" makes the server end the connection after the answer, which is what ends
  // the read loop below. The function closes `fd` itself, so a caller can pass the result of
  // connect_to directly and must not use it again.
  const std::string request = "GET " + target + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  [[maybe_unused]] auto n = ::write(fd, request.data(), request.size());
  std::string raw;
  char buffer[4096];
  // Stops at 0 (the peer closed) and at -1 (an error) alike, and returns what had arrived by then.
  for (ssize_t r; (r = ::read(fd, buffer, sizeof buffer)) > 0;) raw.append(buffer, r);
  ::close(fd);
  return raw;
}

// The io_context and the guard are declared before the thread, which starts in its initializer:
// without the guard, run() could return before a test has spawned anything.
struct ServerFixture : ::testing::Test {
  // The socket's folder is below /tmp, where a socket's path fits its address.
  const vorn::testing::TempDir temp{"vorn-api-test", "/tmp"};
  const fs::path dir = temp.path();
  fs::path path = dir / "api.sock";
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
  std::thread thread{[this] { io.run(); }};
  CancellationToken stop;

  void SetUp() override {}
  // Does not cancel `stop`: a test ends its own server and waits for its future first. What is
  // still suspended when the io_context stops is not resumed.
  void TearDown() override {
    work.reset();
    io.stop();
    thread.join();
  }
  // The path is a parameter so that a test can aim at places where binding must fail. An ApiError
  // thrown by the server is stored in the future and comes out of get() on the test thread.
  std::future<void> serve(HttpService router, fs::path at) {
    return asio::co_spawn(io, serve_unix(std::move(at), std::move(router), stop.cancelled()),
                          asio::use_future);
  }
  // A handler that gives the same body to each request, after `delay` if there is one. `body` and
  // `delay` are captures and live in the lambda, not in the coroutine's frame, so the handler
  // object has to stay alive while a call waits on the timer.
  static HttpService answering(std::string body, std::chrono::milliseconds delay = 0ms) {
    return [body, delay](Request) -> asio::awaitable<Answer> {
      if (delay.count() > 0) {
        asio::steady_timer timer(co_await asio::this_coro::executor, delay);
        co_await timer.async_wait(asio::use_awaitable);
      }
      Answer r;
      r.body = body;
      co_return r;
    };
  }
  bool wait_for(const fs::path& p) {
    // 500 attempts with 10 ms between them: gives up after about 5 s and returns false.
    for (int i = 0; i < 500; ++i) {
      // Listening, not merely present: a stale socket refuses connections.
      if (const int fd = connect_to(p); fd >= 0) {
        ::close(fd);
        return true;
      }
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }
};

TEST_F(ServerFixture, ServesWithMode0660UnderAnOpenUmaskAndRemovesTheSocket) {
  logging::ScopedCapture capture;
  // An empty umask would let the widest mode through, so the 0660 below is the server's own doing.
  // It is a setting of the whole process and is restored as soon as the socket accepts
  // connections.
  const mode_t old = ::umask(0);
  auto done = serve(answering("hello"), path);
  ASSERT_TRUE(wait_for(path));
  ::umask(old);
  struct stat st {};
  // lstat looks at the entry itself, so a symbolic link to a socket elsewhere would not pass as
  // the socket. The mask 07777 also covers the set-id and sticky bits.
  ASSERT_EQ(::lstat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0660U);
  // Nothing was left beside it by the private set-up directory.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1);
  const auto raw = exchange(connect_to(path), "/x");
  EXPECT_EQ(raw.rfind("HTTP/1.1 200 OK\r\n", 0), 0U) << raw;
  EXPECT_EQ(raw.substr(raw.size() - 5), "hello");
  stop.cancel();
  done.get();
  EXPECT_FALSE(fs::exists(path));
  EXPECT_TRUE(capture.contains({.level = logging::Level::info,
                                .message = "docker api listening on unix socket",
                                .fields = {{"socket", path.string()}}}));
  EXPECT_TRUE(
      capture.contains({.level = logging::Level::info, .message = "docker api server shut down"}));
}

TEST_F(ServerFixture, ARequestInFlightIsAnsweredAndAnIdleConnectionDoesNotHoldTheStop) {
  // The handler takes 300 ms and the stop comes about 100 ms after the client has started, so it
  // falls in the middle of the request.
  auto done = serve(answering("slow", 300ms), path);
  ASSERT_TRUE(wait_for(path));
  const int idle = connect_to(path);
  ASSERT_GE(idle, 0);
  std::string raw;
  std::thread client([&] { raw = exchange(connect_to(path), "/slow"); });
  std::this_thread::sleep_for(100ms);
  stop.cancel();
  // The client thread writes `raw` through a reference, so it is joined before the answer is read.
  client.join();
  EXPECT_EQ(raw.rfind("HTTP/1.1 200 OK\r\n", 0), 0U) << raw;
  // 5 s is half the default drain limit of 10 s. A server that waited for the idle connection
  // would still be draining and fail here.
  EXPECT_EQ(done.wait_for(5s), std::future_status::ready);
  done.get();
  // The socket file is gone, so there is nothing left to connect to.
  EXPECT_EQ(connect_to(path), -1);
  ::close(idle);
}

TEST_F(ServerFixture, ReplacesOnlyAStaleSocket) {
  // A socket left behind by an earlier run.
  {
    // Closing a bound Unix socket does not remove its file. Bind and close therefore leave just
    // what a run that ended without cleaning up would leave.
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // Copies at most one byte less than the field holds. The structure was zeroed before, so the
    // path stays terminated.
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ::close(fd);
  }
  logging::ScopedCapture capture;
  auto done = serve(answering("ok"), path);
  ASSERT_TRUE(wait_for(path));
  // The debug record shows that the old file was recognized and removed, and not that the bind
  // happened to succeed for another reason.
  EXPECT_TRUE(
      capture.contains({.level = logging::Level::debug, .message = "removing stale unix socket"}));
  stop.cancel();
  done.get();

  struct Case {
    std::string name;
    std::function<void(const fs::path&)> make;
  };
  // The symbolic link points to a name that is not created. A check that followed the link would
  // find nothing there and take the path as free, so this case needs the link itself to be
  // examined.
  const Case cases[] = {
      {"regular file", [](const fs::path& p) { std::ofstream(p) << "data"; }},
      {"directory", [](const fs::path& p) { fs::create_directory(p); }},
      {"symlink", [this](const fs::path& p) { fs::create_symlink(dir / "elsewhere", p); }},
  };
  for (const auto& c : cases) {
    const fs::path target = dir / c.name;
    c.make(target);
    try {
      // The server fails before it serves, so get() returns by throwing. Reaching the next line
      // means that the path was taken.
      serve(answering("x"), target).get();
      ADD_FAILURE() << c.name << " was replaced";
    } catch (const ApiError& e) {
      EXPECT_EQ(e.kind(), ApiError::Kind::NotASocket);
      EXPECT_EQ(e.message(), "refusing to replace " + target.string() +
                                 ": path exists and is not a unix socket");
    }
    // The refused entry must still be there. symlink_status does not follow links, whereas a plain
    // exists() would report the dangling link as missing.
    EXPECT_TRUE(fs::exists(fs::symlink_status(target))) << c.name;
  }
  // The name alone has 105 characters, and with the directory in front the path no longer fits the
  // address field, which has 108 bytes on Linux.
  const fs::path long_path = dir / (std::string(100, 'a') + ".sock");
  try {
    serve(answering("x"), long_path).get();
    ADD_FAILURE() << "bound a path beyond sun_path";
  } catch (const ApiError& e) {
    // The error names the path the caller gave and carries the system's text for ENAMETOOLONG, so
    // a shortened path must not be bound silently.
    EXPECT_EQ(e.kind(), ApiError::Kind::Bind);
    EXPECT_EQ(e.message(), "failed to bind unix socket " + long_path.string() + ": " +
                               std::generic_category().message(ENAMETOOLONG));
  }
  // Three entries: the file, the directory and the link from the cases. The first server's socket
  // is gone, and the failed bind has left neither a socket nor a set-up directory behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 3);
  try {
    serve(answering("x"), dir / "missing" / "api.sock").get();
    ADD_FAILURE() << "bound without a parent directory";
  } catch (const ApiError& e) {
    EXPECT_EQ(e.kind(), ApiError::Kind::Bind);
    // Compares the beginning alone: the system's reason after the colon is left open.
    EXPECT_EQ(
        e.message().rfind(
            "failed to bind unix socket " + (dir / "missing" / "api.sock").string() + ": ", 0),
        0U);
  }
}

// Reads one keep-alive answer of a request that was sent, up to the end of its body "ok".
std::string read_answer(int fd) {
  std::string raw;
  char buffer[4096];
  // The connection stays open after the answer, so the end of the stream cannot mark its end. The
  // blank line followed by the body "ok" does.
  while (raw.find("\r\n\r\nok") == std::string::npos) {
    const ssize_t r = ::read(fd, buffer, sizeof buffer);
    // On a close or an error the incomplete text is returned, and the caller's search for "200 OK"
    // then decides.
    if (r <= 0) break;
    raw.append(buffer, static_cast<std::size_t>(r));
  }
  return raw;
}

// Whether the server ends the connection (with nothing more to read) within 10 s.
bool closed_without_answer(int fd) {
  // Bounds the read below: after 10 s it fails with an error other than ECONNRESET, and the result
  // is false, not a test that hangs.
  timeval timeout{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  char byte;
  const ssize_t r = ::read(fd, &byte, 1);
  // One byte of an answer would make r 1 and the result false. A reset counts as closed too, as a
  // Unix socket reports it when the peer closes with unread data.
  return r == 0 || (r < 0 && errno == ECONNRESET);
}

TEST_F(ServerFixture, AtTheLimitTheOldestIdleConnectionMakesRoomAndBusyOnesAreRefused) {
  logging::ScopedCapture capture;
  std::atomic<int> holding{0};
  CancellationToken release;
  // Captures by reference, so `holding` and `release` must outlive the server: the test takes
  // done.get() before it returns.
  HttpService router = [&](Request request) -> asio::awaitable<Answer> {
    // Counts the request before it waits, so the test can tell when the handler has really been
    // entered and its connection is busy.
    if (request.target == "/hold") {
      ++holding;
      co_await release.cancelled();
    }
    Answer r;
    r.body = "ok";
    co_return r;
  };
  // Spawned directly, as the fixture's serve() passes no options.
  auto done = asio::co_spawn(
      io, serve_unix(path, router, stop.cancelled(), ServeOptions{.max_connections = 3}),
      asio::use_future);
  ASSERT_TRUE(wait_for(path));
  const std::string keep_alive = "GET /x HTTP/1.1\r\nHost: x\r\n\r\n";
  // Three connections that were served once and now wait for their next request.
  std::vector<int> idle;
  // Each answer is read before the next connection is opened, so the order of age is certain:
  // idle[0] has waited longest.
  for (int i = 0; i < 3; ++i) {
    idle.push_back(connect_to(path));
    testing::send_all(idle.back(), keep_alive);
    ASSERT_NE(read_answer(idle.back()).find("200 OK"), std::string::npos);
  }
  // A fourth is served: the oldest waiting one is closed for it.
  const std::string ping = exchange(connect_to(path), "/_ping");
  EXPECT_EQ(ping.rfind("HTTP/1.1 200 OK\r\n", 0), 0U) << ping;
  EXPECT_TRUE(closed_without_answer(idle[0]));

  // Three busy connections take the places of the two left waiting and the one that ended.
  const auto hold = [&](int expected) {
    // Returns after the handler has been entered, so that the connection counts as busy and not as
    // idle when the next one arrives. The wait is bounded to about 5 s.
    const int fd = connect_to(path);
    testing::send_all(fd, "GET /hold HTTP/1.1\r\nHost: x\r\n\r\n");
    for (int i = 0; i < 500 && holding.load() < expected; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(holding.load(), expected);
    return fd;
  };
  std::vector<int> busy;
  // The first takes the free place, the second pushes out idle[1] and the third idle[2]. From then
  // on no idle connection is left to close.
  for (int i = 1; i <= 3; ++i) busy.push_back(hold(i));
  EXPECT_TRUE(closed_without_answer(idle[1]));
  EXPECT_TRUE(closed_without_answer(idle[2]));
  // With every connection busy, a new one is closed at once, and the busy ones are answered.
  const int refused = connect_to(path);
  ASSERT_GE(refused, 0);
  EXPECT_TRUE(closed_without_answer(refused));
  // One cancel releases all three waiting handlers, and each then sends its answer on the
  // connection that was kept.
  release.cancel();
  for (const int fd : busy) {
    EXPECT_NE(read_answer(fd).find("200 OK"), std::string::npos);
    ::close(fd);
  }
  for (const int fd : idle) ::close(fd);
  ::close(refused);
  stop.cancel();
  done.get();
  // One WARN for the first closing; the later ones of the same minute are only counted.
  const auto warned = capture.matching({.level = logging::Level::warn,
                                        .target = "vorn_api::server",
                                        .message_contains = "docker api connection limit reached"});
  // Four connections were closed at the limit: three idle ones and the refused one. The record was
  // written at the first of them, so it shows closed_idle 1 and refused 0. The limit is given as
  // text, like the other fields.
  ASSERT_EQ(warned.size(), 1U);
  EXPECT_EQ(warned.front().field_text("limit"), "3");
  EXPECT_EQ(warned.front().field_text("closed_idle"), "1");
  EXPECT_EQ(warned.front().field_text("refused"), "0");
}

TEST_F(ServerFixture, AConnectionSilentInTheMiddleOfAHeadOrABodyIsClosed) {
  logging::ScopedCapture capture("debug");
  auto done = asio::co_spawn(io,
                             serve_unix(path, answering("ok"), stop.cancelled(),
                                        ServeOptions{.read_silence_limit = 400ms}),
                             asio::use_future);
  ASSERT_TRUE(wait_for(path));
  const int head = connect_to(path);
  // Stops inside a header name. The blank line that would end the head never comes.
  testing::send_all(head, "GET /x HTTP/1.1\r\nHo");
  const int body = connect_to(path);
  // Announces 10 bytes of body and sends 3, so the server goes on waiting for the other 7.
  testing::send_all(body, "POST /x HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\nabc");
  // A client that is slow but never silent for that long is served.
  const int slow = connect_to(path);
  const std::string request = "GET /x HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  // 47 bytes with 20 ms after each take about 940 ms, more than twice the limit, but no single gap
  // comes near 400 ms. This shows that the limit counts from the last byte received and not from
  // the start of the request.
  for (const char byte : request) {
    testing::send_all(slow, std::string_view(&byte, 1));
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(closed_without_answer(head));
  EXPECT_TRUE(closed_without_answer(body));
  const std::string answer = testing::read_to_end(slow);
  EXPECT_EQ(answer.rfind("HTTP/1.1 200 OK\r\n", 0), 0U) << answer;
  for (const int fd : {head, body, slow}) ::close(fd);
  stop.cancel();
  done.get();
  // Two records, for the head and for the body. The slow connection must not add a third.
  EXPECT_EQ(capture.count({.level = logging::Level::debug,
                           .message = "closing a connection that sent nothing in the middle of a "
                                      "request",
                           .fields = {{"limit", "400ms"}}}),
            2U);
}

TEST(ServeOptions, TheConnectionLimitIsAQuarterOfTheDescriptorsWithinBounds) {
  // 40 / 4 = 10 is raised to 16; 1024 / 4 = 256 is within the bounds; 20000 / 4 = 5000 and 1048576
  // / 4 = 262144 are both lowered to 4096.
  const std::pair<std::uint64_t, std::size_t> cases[] = {
      {40, 16}, {1024, 256}, {20000, 4096}, {1048576, 4096}};
  for (const auto& [descriptors, limit] : cases) {
    EXPECT_EQ(default_connection_limit(descriptors), limit) << descriptors;
  }
}

TEST(ApiState, ServerHeader) {
  EXPECT_EQ(server_header_for("0.1.0"), "Vorn/0.1.0");
  // A tab may stand in a header value and is kept. A line feed would end the header line, so the
  // version is left out as a whole and the name is sent alone; the same goes for the DEL
  // character.
  EXPECT_EQ(server_header_for("0.1\t0"), "Vorn/0.1\t0");
  EXPECT_EQ(server_header_for("0.1\n0"), "Vorn");
  EXPECT_EQ(server_header_for("0.1\x7f"), "Vorn");
  VersionInfo version;
  version.version = "0.1.0";
  ApiState state(version, SystemInfo{}, SwarmInfo{});
  // A copy of the state must carry the same header, as handlers work with copies.
  ApiState copy = state;
  EXPECT_EQ(copy.server_header(), "Vorn/0.1.0");
}

TEST(LockedRouter, AnswersPingUnlockAndLockedForTheRest) {
  // No thread runs this io_context in the background: each call drives it until the answer is
  // there, so `checked` needs no lock.
  asio::io_context io;
  std::vector<std::string> checked;
  auto check = std::make_shared<const UnlockCheck>([&checked](const std::string& key) {
    checked.push_back(key);
    // The accepted key begins with a space, which shows that keys reach the check untrimmed. A key
    // made of spaces alone is refused before that, as missing.
    return key == " right";
  });
  SystemInfo system;
  system.name = "m1";
  SwarmInfo swarm;
  swarm.local_node_state = "locked";
  HttpService router = locked_router(check, ApiState(VersionInfo{}, system, swarm));
  // Sends one request straight into the router and waits for the answer. The request is built in a
  // lambda called on the spot, because just three of its fields are set.
  const auto ask = [&](std::string method, std::string target, std::string body = "") {
    return vorn::testing::run_until_done(io, router([&] {
                                           Request r;
                                           r.method = std::move(method);
                                           r.target = std::move(target);
                                           r.body = std::move(body);
                                           return r;
                                         }()));
  };
  const std::string locked =
      "{\"message\":\"this swarm manager is locked and needs to be unlocked with its unlock "
      "key\"}";
  struct Case {
    std::string method, target, body;
    unsigned status;
    std::string answer;
  };
  // The cases run in order, and the list of checked keys below depends on it. POST on /info is
  // answered as locked, while the GET further down is served.
  const Case cases[] = {
      {"GET", "/_ping", "", 200, "OK"},
      {"GET", "/v1.43/_ping", "", 200, "OK"},
      {"GET", "/containers/json", "", 503, locked},
      {"GET", "/v1.43/services", "", 503, locked},
      {"POST", "/v1.43/info", "", 503, locked},
      {"POST", "/v1.43/swarm/unlock", "{\"UnlockKey\":\" right\"}", 200, ""},
      {"POST", "/swarm/unlock", "", 400,
       "{\"message\":\"invalid parameter: UnlockKey is required\"}"},
      {"POST", "/swarm/unlock", "{\"UnlockKey\":\"   \"}", 400,
       "{\"message\":\"invalid parameter: UnlockKey is required\"}"},
      {"POST", "/swarm/unlock", "{\"UnlockKey\":\"wrong\"}", 401,
       "{\"message\":\"invalid unlock key: it does not open this manager's sealed store\"}"},
      {"POST", "/swarm/unlock", "{\"UnlockKey\":\" right\"}", 200, ""},
  };
  logging::ScopedCapture capture;
  for (const auto& c : cases) {
    const auto r = ask(c.method, c.target, c.body);
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.target << " " << c.body;
    EXPECT_EQ(r.body, c.answer) << c.target;
  }
  // Three keys from the five unlock requests: the empty body and the key of three spaces are
  // refused without asking the check.
  EXPECT_EQ(checked, (std::vector<std::string>{" right", "wrong", " right"}));
  // The system information says the node is locked, so that a client asks for the key.
  for (const std::string target : {"/info", "/v1.43/info", "/v1.24/info"}) {
    // Served in the locked state with 200, with and without a version prefix.
    const auto info = ask("GET", target);
    EXPECT_EQ(info.status, 200U) << target;
    const auto body = nlohmann::json::parse(info.body);
    EXPECT_EQ(body["Name"], "m1") << info.body;
    EXPECT_EQ(body["Swarm"]["LocalNodeState"], "locked") << info.body;
    EXPECT_EQ(body["Containers"], 0) << info.body;
  }
  // The version is still checked while locked: a version that is too new gets 400, not the 503 of
  // a locked route.
  EXPECT_EQ(ask("GET", "/v1.99/info").status, 400U);

  // Bodies the reader refuses never reach the check.
  const auto too_large = ask("POST", "/swarm/unlock", std::string(1048577, ' '));
  EXPECT_EQ(too_large.status, 400);
  EXPECT_EQ(too_large.body,
            "{\"message\":\"request body is too large (1048577 bytes, maximum 1048576)\"}");
  // A key of the wrong type, a key given twice, an array in place of an object, and text that is
  // not JSON. The doubled key is refused outright, so neither of its two values is picked.
  for (std::string body : {"{\"UnlockKey\":5}", "{\"UnlockKey\":\"a\",\"UnlockKey\":\"b\"}", "[1]",
                           "{\"UnlockKey\":x}"}) {
    const auto r = ask("POST", "/swarm/unlock", body);
    EXPECT_EQ(r.status, 400) << body;
    EXPECT_EQ(r.body.rfind("{\"message\":\"invalid JSON in request body: ", 0), 0U) << r.body;
  }
  // Still the three from the cases above: none of the five refused bodies got through.
  EXPECT_EQ(checked.size(), 3U);
  // " right" was accepted twice, once with a version prefix and once without. The wrong key leaves
  // no such record.
  EXPECT_EQ(capture.count({.level = logging::Level::info,
                           .target = "vorn_api::locked",
                           .message = "unlock key accepted; the manager is unsealing its store"}),
            2U);
}

}  // namespace
}  // namespace vorn::api
