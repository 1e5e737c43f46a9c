/*
 * Drives the daemon client against a scripted FakeDaemon on a Unix socket and checks both sides:
 * the exact request bytes the daemon received, and the values or error text the caller gets. A
 * test pushes its exchanges first, then runs client coroutines through run_io, or through an
 * io_context of its own where a second exchange must run alongside. Replies are used up in the
 * order they were pushed, so the order of the calls must match. Failures are turned into text by
 * failure_of, which makes one comparison cover a whole chain of causes. Hold steps paired with
 * release calls prove that data reaches the caller before the reply has ended.
 */
#include "vorn-cli/api/client.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <functional>
#include <string>

#include "vorn-cli/api/frames.hpp"
#include "vorn-cli/cmd/dispatch.hpp"
#include "vorn-cli/testing/fake_daemon.hpp"

namespace vorn::cli {
namespace {

namespace asio = boost::asio;
using testing::Exchange;
using testing::FakeDaemon;
using testing::Step;

// Runs one coroutine to its end on a private io_context and gives back its result, or rethrows
// what it threw, since the future carries either. `io.run()` returns once no work is left, so the
// final `get()` does not block. It works for void too. Temporaries in the caller's argument
// expression live until this returns, which is what lets tests pass coroutines that hold
// references to them.
template <class T>
T run_io(asio::awaitable<T> task) {
  asio::io_context io;
  auto result = asio::co_spawn(io, std::move(task), asio::use_future);
  io.run();
  return result.get();
}

// The one-line text of what `fn` throws.
template <class Fn>
std::string failure_of(Fn fn) {
  try {
    fn();
  } catch (...) {
    return one_line(std::current_exception());
  }
  // A sentinel rather than an empty text, so that a call which wrongly succeeds shows up plainly
  // in a comparison, and so that tests can also assert success with it.
  return "<no error>";
}

// The reply type for calls that are expected to fail on their status: ensure_success throws before
// the body is ever decoded, so no fields are needed.
struct Empty {};
constexpr auto fields(rec::tag<Empty>) { return rec::empty_record<Empty>("Empty"); }

struct Name {
  std::string name;
};
// Maps the member to the JSON key "Name", with a capital N. The record {"Name":"x"} is 12 bytes
// long, the content-length that the request tests expect.
constexpr auto fields(rec::tag<Name>) {
  return rec::record("Name", rec::field("Name", &Name::name));
}

TEST(HostParse, UnixSocketsOnly) {
  EXPECT_EQ(Host::parse("unix:///var/run/vorn.sock").path, "/var/run/vorn.sock");
  EXPECT_EQ(Host::parse("unix://relative.sock").path, "relative.sock");
  EXPECT_EQ(Host::parse("unix:///s").url(), "unix:///s");
  EXPECT_EQ(failure_of([] { Host::parse("UNIX:///s"); }),
            R"(unsupported host "UNIX:///s": only unix:// sockets are supported)");
  EXPECT_EQ(failure_of([] { Host::parse("tcp://x"); }),
            R"(unsupported host "tcp://x": only unix:// sockets are supported)");
  EXPECT_EQ(failure_of([] { Host::parse("unix://"); }),
            R"(invalid host "unix://": empty unix socket path)");
}

TEST(DaemonErrors, MessageFromTheEnvelopeTheTextOrTheStatus) {
  struct Case {
    unsigned status;
    std::string body;
    std::string text;
  };
  // The rows follow the order of fallbacks. A readable "message" is taken untrimmed, and the
  // envelope may also be an array holding it by position. An empty message goes straight to the
  // status text, not to the body. A null, missing or repeated "message" makes the body count as
  // plain text, which is trimmed and shown whole. Blank text falls back to the status with its
  // reason, or to a placeholder for a code without one, such as 590.
  const Case cases[] = {
      {404, R"({"message":"x"})", "Error response from daemon: x"},
      {404, R"(["x"])", "Error response from daemon: x"},
      {404, R"({"message":" kept as sent "})", "Error response from daemon:  kept as sent "},
      {500, " boom \n", "Error response from daemon: boom"},
      {409, R"({"message":""})", "Error response from daemon: unexpected status 409 Conflict"},
      {409, "", "Error response from daemon: unexpected status 409 Conflict"},
      {409, " \n ", "Error response from daemon: unexpected status 409 Conflict"},
      {400, "{}", "Error response from daemon: {}"},
      {400, R"({"message":null})", R"(Error response from daemon: {"message":null})"},
      {400, R"({"message":"a","message":"b"})",
       R"(Error response from daemon: {"message":"a","message":"b"})"},
      {599, "", "Error response from daemon: unexpected status 599 Network Connect Timeout Error"},
      {590, "", "Error response from daemon: unexpected status 590 <unknown status code>"},
  };
  for (const auto& c : cases) {
    FakeDaemon daemon;
    daemon.push(testing::reply(c.status, c.body));
    const Host host{daemon.path()};
    EXPECT_EQ(failure_of([&] { run_io(get_json<Empty>(host, "/version")); }), c.text) << c.body;
  }
  const DaemonError e = daemon_error(404, R"({"message":"no such container"})");
  EXPECT_EQ(e.status(), 404);
  EXPECT_EQ(e.daemon_message(), "no such container");
  // The error is built from the reply alone, so it ends a chain of causes and wraps nothing.
  EXPECT_EQ(e.cause(), nullptr);
}

TEST(DaemonErrors, FoundInAnErrorChain) {
  // The chain is a named variable because the pointer found below refers to an exception that this
  // exception_ptr keeps alive; with a temporary it could dangle.
  const auto chain = std::make_exception_ptr(
      Error("creating the container failed", std::make_exception_ptr(daemon_error(404, "gone"))));
  const DaemonError* found = find_daemon_error(chain);
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(found->status(), 404);
  EXPECT_EQ(find_daemon_error(std::make_exception_ptr(Error("plain"))), nullptr);
}

// Pins the head byte for byte, including header order and lower-case names. A request without a
// body carries neither content-type nor content-length.
TEST(Request, BytesOnTheWireAndStatusPassedThrough) {
  FakeDaemon daemon;
  daemon.push(testing::reply(200, R"({"Name":"web"})"));
  daemon.push(testing::reply(201, ""));
  daemon.push(testing::reply(204, ""));
  const Host host{daemon.path()};
  EXPECT_EQ(run_io(get_json<Name>(host, "/info")).name, "web");
  const Name body{"x"};
  run_io(post_ok(host, "/volumes/create", &body));
  run_io(delete_ok(host, "/volumes/x?force=1"));
  const auto requests = daemon.requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0], "GET /info HTTP/1.1\r\nhost: localhost\r\n\r\n");
  EXPECT_EQ(requests[1],
            "POST /volumes/create HTTP/1.1\r\nhost: localhost\r\ncontent-type: "
            "application/json\r\ncontent-length: 12\r\n\r\n{\"Name\":\"x\"}");
  EXPECT_EQ(requests[2], "DELETE /volumes/x?force=1 HTTP/1.1\r\nhost: localhost\r\n\r\n");

  daemon.push(testing::reply(404, "nope"));
  // An engaged but empty body differs from nullopt: it still sends content-type and
  // "content-length: 0". The 404 comes back as a value because `request` itself does not judge the
  // status; the typed helpers do that through ensure_success.
  const HttpResponse raw = run_io(request(host, Method::Get, "/x", std::string()));
  EXPECT_EQ(raw.status, 404);
  EXPECT_EQ(raw.body, "nope");
  // Index 3 because the daemon keeps the requests of the three earlier exchanges as well.
  EXPECT_EQ(
      daemon.requests()[3],
      "GET /x HTTP/1.1\r\nhost: localhost\r\ncontent-type: application/json\r\ncontent-length: "
      "0\r\n\r\n");
}

// A body of announced length comes whole however it is cut: part of it with the head, the rest
// in writes of their own, a long one in many reads; anything after it is not part of it. A
// chunked body still goes through the parser.
TEST(Request, SizedBodiesWholeHoweverTheyArrive) {
  FakeDaemon daemon;
  const std::string long_body(3 * 1024 * 1024 + 7, 'x');
  Exchange split;
  // Nine bytes are announced and arrive as 2 + 4 + 3: "ab" with the head, "cdef", then "ghi". The
  // "EXTRA" in the last write lies past the announced length and must not show up in the body.
  split.steps.push_back(
      {Step::Kind::Write, testing::head(200, {{"content-length", "9"}}) + "ab", 0});
  split.steps.push_back({Step::Kind::Write, "cdef", 0});
  split.steps.push_back({Step::Kind::Write, "ghiEXTRA", 0});
  daemon.push(split);
  Exchange repeated;
  repeated.steps.push_back(
      {Step::Kind::Write,
       testing::head(200, {{"content-length", std::to_string(long_body.size())}}), 0});
  // The body of 3 MiB + 7 bytes is cut into 1 MiB and the remaining 2 MiB + 7, so neither write
  // matches a whole body.
  repeated.steps.push_back({Step::Kind::Write, long_body.substr(0, 1024 * 1024), 0});
  repeated.steps.push_back({Step::Kind::Write, long_body.substr(1024 * 1024), 0});
  daemon.push(repeated);
  daemon.push(testing::chunked(200, {"chu", "nked"}));
  const Host host{daemon.path()};
  EXPECT_EQ(run_io(request(host, Method::Get, "/a", std::nullopt)).body, "abcdefghi");
  const HttpResponse big = run_io(request(host, Method::Get, "/b", std::nullopt));
  EXPECT_EQ(big.body.size(), long_body.size());
  // Compared inside EXPECT_TRUE so that a mismatch does not print two texts of 3 MiB; the size
  // check before it already tells a short body from a wrong one.
  EXPECT_TRUE(big.body == long_body);
  EXPECT_EQ(run_io(request(host, Method::Get, "/c", std::nullopt)).body, "chunked");
}

// Each stage of an exchange has its own message: connecting, building the request, sending it and
// awaiting the head, reading the body, and decoding. Where only the prefix is checked, the rest is
// the text of the underlying cause.
TEST(Request, TransportFailuresKeepTheirContext) {
  {
    FakeDaemon daemon;
    // A 204 is a success, so ensure_success lets it through and the empty body fails only in
    // decode_json, at column 0.
    daemon.push(testing::reply(204, ""));
    const Host host{daemon.path()};
    EXPECT_EQ(
        failure_of([&] { run_io(get_json<Name>(host, "/version")); }),
        "failed to decode the daemon's response to /version: EOF while parsing a value at line 1 "
        "column 0");
  }
  {
    FakeDaemon daemon;
    // With no steps the daemon never answers, so the failure comes before any response head and
    // names the request, not the body.
    daemon.push(Exchange{{}, true});
    const Host host{daemon.path()};
    const std::string text = failure_of([&] { run_io(get_json<Name>(host, "/version")); });
    EXPECT_TRUE(text.starts_with("request GET /version to the daemon failed: ")) << text;
  }
  {
    FakeDaemon daemon;
    Exchange cut;
    // The head is complete and 3 of the 10 announced bytes follow, so the status is already known
    // when the failure comes and the message speaks of the body.
    cut.steps.push_back(
        {Step::Kind::Write, testing::head(200, {{"content-length", "10"}}) + "abc", 0});
    daemon.push(cut);
    const Host host{daemon.path()};
    const std::string text = failure_of([&] { run_io(get_json<Name>(host, "/version")); });
    EXPECT_TRUE(text.starts_with("failed to read response body of GET /version: ")) << text;
  }
  const Host missing{"/nonexistent/vorn.sock"};
  EXPECT_EQ(
      failure_of([&] { run_io(get_json<Name>(missing, "/version")); }),
      "Cannot connect to the Vorn daemon at unix:///nonexistent/vorn.sock. Is vornd running?");
  // At 201 characters this path does not fit a Unix socket address (108 bytes on Linux), so it
  // fails before any connect is possible. The user still gets the same message as for a missing
  // socket.
  const Host long_path{"/" + std::string(200, 'a')};
  EXPECT_EQ(failure_of([&] { run_io(get_json<Name>(long_path, "/version")); }),
            fmt::format("Cannot connect to the Vorn daemon at unix://{}. Is vornd running?",
                        long_path.path));
  FakeDaemon daemon;
  const Host host{daemon.path()};
  // A space would split the request line, so the path is refused while the request is being built.
  // Callers must encode names with path_segment or image_path first.
  const std::string text = failure_of([&] { run_io(get_json<Name>(host, "/a b")); });
  EXPECT_TRUE(text.starts_with("failed to build HTTP request: ")) << text;
}

// A JSON array answer is read as it arrives: cut anywhere, in pieces of its own or with the head,
// long or chunked, its elements come in order; a body cut short fails after the elements it
// held in full, and a failure status is the daemon's error.
TEST(JsonEach, ElementsAsTheAnswerArrives) {
  FakeDaemon daemon;
  Exchange split;
  // The announced 40 bytes are "[" and "]", three elements of 12 bytes and two commas. The first
  // cut falls inside the key "Name", the second between an element and its comma, and "EXTRA" lies
  // beyond the 40.
  split.steps.push_back(
      {Step::Kind::Write, testing::head(200, {{"content-length", "40"}}) + R"([{"Na)", 0});
  split.steps.push_back({Step::Kind::Write, R"(me":"a"},{"Name":"b"})", 0});
  split.steps.push_back({Step::Kind::Write, R"(,{"Name":"c"}]EXTRA)", 0});
  daemon.push(split);
  std::string many = "[";
  for (int i = 0; i < 50000; ++i) many += fmt::format(R"({}{{"Name":"n{}"}})", i ? "," : "", i);
  many += "]";
  daemon.push(testing::reply(200, many));
  daemon.push(testing::chunked(200, {R"([{"Name")", R"(:"x"}])"}));
  Exchange cut;
  // Only 18 of the 40 bytes come: the first element in full and the start of the second one's key.
  cut.steps.push_back({Step::Kind::Write,
                       testing::head(200, {{"content-length", "40"}}) + R"([{"Name":"a"},{"Na)",
                       0});
  daemon.push(cut);
  daemon.push(testing::reply(404, R"({"message":"no such thing"})"));
  const Host host{daemon.path()};
  // Collects the names handed over and then appends the failure text or "<no error>", so one list
  // shows both which elements came and how the reading ended. Its size is therefore one more than
  // the number of elements.
  const auto names_of = [&](std::string path, std::size_t* sized = nullptr) {
    std::vector<std::string> names;
    const std::string failure = failure_of([&] {
      run_io(get_json_each<Name>(
          host, path, [&](const Name& n) { names.push_back(n.name); },
          [&](std::size_t bytes) {
            if (sized != nullptr) *sized = bytes;
          }));
    });
    names.push_back(failure);
    return names;
  };
  std::size_t sized = 0;
  EXPECT_EQ(names_of("/a", &sized), (std::vector<std::string>{"a", "b", "c", "<no error>"}));
  // The announced length is reported, not the number of bytes the daemon wrote, which includes
  // "EXTRA".
  EXPECT_EQ(sized, 40u);
  const auto long_list = names_of("/b", &sized);
  EXPECT_EQ(sized, many.size());
  ASSERT_EQ(long_list.size(), 50001u);
  EXPECT_EQ(long_list[0], "n0");
  EXPECT_EQ(long_list[49999], "n49999");
  EXPECT_EQ(long_list.back(), "<no error>");
  EXPECT_EQ(names_of("/c"), (std::vector<std::string>{"x", "<no error>"}));
  const auto short_body = names_of("/d");
  // One element and one failure. The error is that of reading the body, not of decoding JSON,
  // although the text also stops in the middle of an element.
  ASSERT_EQ(short_body.size(), 2u);
  EXPECT_EQ(short_body[0], "a");
  EXPECT_TRUE(short_body[1].starts_with("failed to read response body of GET /d: "))
      << short_body[1];
  // No element comes before the error, since a body with a failure status is never fed to the
  // array reader.
  EXPECT_EQ(names_of("/e"),
            (std::vector<std::string>{"Error response from daemon: no such thing"}));
}

// A long list answer is received aside while its elements are read: they all come in order, the
// program's other exchanges go on while it waits for more bytes (here one must end before the
// daemon sends the rest), and a long answer cut short fails after the elements it held in full.
TEST(JsonEach, LongAnswersReceivedAsideAsTheyArrive) {
  FakeDaemon daemon;
  constexpr std::size_t kElements = 150'000;  // about 2 MB
  const std::string element = R"({"Name":"a"},)";
  const std::string last = R"({"Name":"z"}])";
  // "[" plus 150,000 elements of 13 bytes (comma included) plus the last 13 bytes with the closing
  // bracket: 1,950,014 in all.
  const std::size_t length = 1 + element.size() * kElements + last.size();
  Exchange held;
  held.steps.push_back({Step::Kind::Write,
                        testing::head(200, {{"content-length", std::to_string(length)}}) + "[", 0});
  // The last field repeats the write, here 75,000 times. The hold after it keeps back the second
  // half until release(1).
  held.steps.push_back({Step::Kind::Write, element, 0, kElements / 2});
  held.steps.push_back({Step::Kind::Hold, "", 1});
  held.steps.push_back({Step::Kind::Write, element, 0, kElements - kElements / 2});
  held.steps.push_back({Step::Kind::Write, last, 0});
  daemon.push(held);
  daemon.push(testing::reply(200, R"({"Name":"other"})"));
  Exchange cut;
  cut.steps.push_back({Step::Kind::Write,
                       testing::head(200, {{"content-length", std::to_string(length)}}) + "[", 0});
  cut.steps.push_back({Step::Kind::Write, element, 0, kElements / 2});
  daemon.push(cut);
  const Host host{daemon.path()};
  std::size_t count = 0;
  std::string names;
  std::string other;
  asio::io_context io;
  // Named, not temporaries inside the co_await (GCC 12 frees such a temporary twice).
  const auto each = [&](const Name& n) {
    ++count;
    // Adds a name only when its last letter differs from the one before, so 150,001 elements in
    // the right order shrink to "az"; a "z" arriving early would give a longer text.
    if (names.empty() || names.back() != n.name.back()) names += n.name;
  };
  // Called with the length before the first element, so the second exchange starts while the long
  // answer is still coming. Its end releases the held half: if reading the list blocked this
  // io_context, "/other" could not finish and the test would hang.
  const std::function<void(std::size_t)> ask_other = [&](std::size_t) {
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          other = (co_await get_json<Name>(host, "/other")).name;
          daemon.release(1);
        },
        asio::detached);
  };
  // Kept in a variable because the coroutine reaches its captures through the closure, which
  // therefore has to outlive `io.run()`.
  const auto both = [&]() -> asio::awaitable<void> {
    co_await get_json_each<Name>(host, "/long", each, ask_other);
  };
  auto done = asio::co_spawn(io, both(), asio::use_future);
  io.run();
  done.get();
  EXPECT_EQ(count, kElements + 1);
  EXPECT_EQ(names, "az");
  EXPECT_EQ(other, "other");
  count = 0;
  const std::string failure =
      failure_of([&] { run_io(get_json_each<Name>(host, "/cut", [&](const Name&) { ++count; })); });
  // All 75,000 elements received were complete, so each was handed over before the failure; the
  // comma after the last one does not hold it back.
  EXPECT_EQ(count, kElements / 2);
  EXPECT_TRUE(failure.starts_with("failed to read response body of GET /cut: ")) << failure;
}

// If `stream` or next_chunk waited for the whole body, the release after the first chunk would
// never be reached and the test would hang. The trailer must not appear as a chunk.
TEST(Stream, ChunksArriveAsSentThenTheEndAfterTrailers) {
  FakeDaemon daemon;
  Exchange e = testing::chunked(200, {"one", "two"}, {{"x-checksum", "abc"}});
  // Hold back the second chunk until the first has been read.
  e.steps.insert(e.steps.begin() + 2, Step{Step::Kind::Hold, "", 1});
  daemon.push(e);
  const Host host{daemon.path()};
  // The closure is a temporary whose captures the coroutine uses; it lives until the end of this
  // full expression, and run_io finishes the coroutine within it.
  auto chunks = run_io([&]() -> asio::awaitable<std::vector<std::string>> {
    BodyStream body = co_await stream(host, Method::Get, "/containers/c/logs", std::nullopt);
    std::vector<std::string> got;
    auto first = co_await body.next_chunk();
    got.push_back(first.value_or("<end>"));
    daemon.release(1);
    while (auto chunk = co_await body.next_chunk()) got.push_back(*chunk);
    got.push_back("<end>");
    co_return got;
  }());
  EXPECT_EQ(chunks, (std::vector<std::string>{"one", "two", "<end>"}));
}

TEST(Stream, FailureStatusIsADaemonError) {
  FakeDaemon daemon;
  // The message is split across two chunks, so it can only be right if the whole body is collected
  // before the error is made.
  daemon.push(testing::chunked(404, {R"({"message":)", R"("no such container"})"}));
  const Host host{daemon.path()};
  EXPECT_EQ(failure_of([&] {
              run_io([&]() -> asio::awaitable<int> {
                co_await stream(host, Method::Get, "/containers/c/logs", std::nullopt);
                co_return 0;
              }());
            }),
            "Error response from daemon: no such container");
}

// The daemon's script reads to the end of input before it closes its own side, so shutdown_write
// is what lets the loop end: without it both sides would wait for each other. Frames remain
// readable after the half-close.
TEST(Hijack, FirstFrameInTheHeadPacketThenBothDirections) {
  FakeDaemon daemon;
  Exchange e;
  // The head and the first frame leave in one write, so the client may read frame bytes along with
  // the head. Those must come out of read_some first and not be lost.
  e.steps.push_back({Step::Kind::Write,
                     testing::head(101, {{"connection", "Upgrade"}, {"upgrade", "tcp"}}) +
                         testing::frame(1, "first"),
                     0});
  e.steps.push_back({Step::Kind::Write, testing::frame(2, "second"), 0});
  e.steps.push_back({Step::Kind::ReadToEnd, "", 0});
  e.steps.push_back({Step::Kind::ShutdownWrite, "", 0});
  daemon.push(e);
  const Host host{daemon.path()};
  const Name start{"s"};
  auto frames = run_io([&]() -> asio::awaitable<std::vector<std::string>> {
    UpgradedStream up = co_await hijack(host, "/exec/e1/start", start);
    co_await up.write_all("typed input");
    up.shutdown_write();
    FrameDecoder decoder;
    std::vector<std::string> got;
    for (;;) {
      std::string bytes = co_await up.read_some();
      if (bytes.empty()) break;
      decoder.push(bytes);
      while (auto f = decoder.next_frame()) got.emplace_back(f->payload);
    }
    co_return got;
  }());
  EXPECT_EQ(frames, (std::vector<std::string>{"first", "second"}));
  // The daemon finishes its exchange independently of the client, so its recorded input is read
  // only once it reports the exchange as served.
  ASSERT_TRUE(daemon.wait_served(1));
  EXPECT_EQ(daemon.inputs(), std::vector<std::string>{"typed input"});
  EXPECT_EQ(daemon.requests().at(0),
            "POST /exec/e1/start HTTP/1.1\r\nhost: localhost\r\ncontent-type: "
            "application/json\r\nupgrade: tcp\r\nconnection: Upgrade\r\ncontent-length: "
            "12\r\n\r\n{\"Name\":\"s\"}");
}

// A 200 is a success elsewhere, but here only 101 is: without the switch there is no raw
// connection to hand back, so the body's message becomes the error.
TEST(Hijack, OkInsteadOfSwitchingIsADaemonError) {
  FakeDaemon daemon;
  daemon.push(testing::reply(200, R"({"message":"exec e1 is not running"})"));
  const Host host{daemon.path()};
  const Name start{"s"};
  EXPECT_EQ(failure_of([&] {
              run_io([&]() -> asio::awaitable<int> {
                co_await hijack(host, "/exec/e1/start", start);
                co_return 0;
              }());
            }),
            "Error response from daemon: exec e1 is not running");
}

TEST(Query, ValuesPercentEncodedByteByByte) {
  using Pairs = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(query(Pairs{}), "");
  // The separators "/", "=" and the space inside a value are encoded, so the "&" and "=" left in
  // the text are those that query wrote itself.
  EXPECT_EQ(query(Pairs{{"all", "1"}, {"name", "a b/c=d"}}), "?all=1&name=a%20b%2Fc%3Dd");
  // The accented letter is two bytes in UTF-8, C3 A9, and each is encoded on its own. An empty
  // value keeps its key and "=".
  EXPECT_EQ(query(Pairs{{"v", "\u00e9"}, {"e", ""}}), "?v=%C3%A9&e=");
  EXPECT_EQ(query(Pairs{{"filters", R"({"label":["a"]})"}}),
            "?filters=%7B%22label%22%3A%5B%22a%22%5D%7D");
  // A "+" has to become %2B, since form decoding would read a bare one as a space.
  EXPECT_EQ(query(Pairs{{"k", "-._~+&%"}}), "?k=-._~%2B%26%25");
}

TEST(PathSegment, EverythingButUnreservedBytesIsEncoded) {
  EXPECT_EQ(path_segment("web-1_a.b~c"), "web-1_a.b~c");
  EXPECT_EQ(path_segment("app@sha256:abc"), "app%40sha256%3Aabc");
  // Dots are unreserved and stay, but the slash after them is encoded, so ".." followed by a slash
  // cannot climb to another path.
  EXPECT_EQ(path_segment("../x?y#z"), "..%2Fx%3Fy%23z");
  EXPECT_EQ(path_segment("a b%\u00e9"), "a%20b%25%C3%A9");
  // A name cannot add query keys of its own.
  EXPECT_EQ(path_segment("n1?force=true&"), "n1%3Fforce%3Dtrue%26");
  EXPECT_EQ(image_path("reg:5000/lib/app@sha256:ab"), "reg:5000/lib/app@sha256:ab");
  // Only the separators of a reference are spared; "?", "&" and "=" are still encoded, so a
  // reference cannot start a query either.
  EXPECT_EQ(image_path("a b?c&d=e/f"), "a%20b%3Fc%26d%3De/f");
}

}  // namespace
}  // namespace vorn::cli
