/*
 * Runs HttpClient against a scripted fake registry on a local io_context and checks what callers
 * see: answers, failure kinds and chunk sizes. Each test builds its own client from the fixture's
 * executor and clock, wraps the calls in a coroutine and drives the io_context until that
 * coroutine ends. Replies have to be scripted before the request is sent. Time limits run on a
 * manual clock, so the stall test decides itself how fast its minute passes.
 */
#include "vorn-image/http.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <cstdlib>

#include "vorn-base/testing/async_run.hpp"
#include "vorn-base/testing/free_ports.hpp"
#include "vorn-image/testing/fake_registry.hpp"

namespace vorn::image::http {
namespace {

namespace asio = boost::asio;
using testing::FakeRegistry;
using testing::make_reply;
using testing::Reply;

Request get(std::string url, std::vector<Header> headers = {}) {
  Request request;
  request.url = std::move(url);
  request.headers = std::move(headers);
  return request;
}

class HttpTest : public ::testing::Test {
 protected:
  // libcurl takes proxies from these variables. With one set on the build machine, requests meant
  // for the fake registry or the closed port would go to the proxy instead.
  void SetUp() override {
    for (const char* name :
         {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) {
      ::unsetenv(name);
    }
  }
  asio::io_context io;
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  FakeRegistry fake;
};

TEST_F(HttpTest, GetReturnsStatusHeadersAndBodyWithTheUserAgent) {
  fake.script({make_reply(200, "hello", {{"X-Thing", "one"}})});
  HttpClient client(io.get_executor(), clock);
  // The coroutine returns plain values because the Response lives in its frame and is gone once it
  // ends.
  auto [status, thing, body] = vorn::testing::run_until_done(
      io, [&]() -> asio::awaitable<std::tuple<unsigned, std::string, std::string>> {
        Response r = co_await client.send(get(fake.url("/v2/")));
        std::string b = co_await r.read_all(1024);
        co_return std::make_tuple(r.status(), r.header("x-thing").value_or(""), b);
      }());
  EXPECT_EQ(status, 200U);
  EXPECT_EQ(thing, "one");
  EXPECT_EQ(body, "hello");
  ASSERT_EQ(fake.requests().size(), 1U);
  EXPECT_EQ(fake.requests()[0].header("User-Agent"), "vorn/0.1.0");
}

TEST_F(HttpTest, AControlCharacterInAHeaderValueIsRefusedBeforeSending) {
  HttpClient client(io.get_executor(), clock);
  // The explicit length 3 keeps the NUL inside the string; built from the bare literal, the value
  // would stop at "a" and be acceptable.
  for (const std::string& bad :
       std::vector<std::string>{"a\nb", "a\rb", std::string("a\0b", 3), "a\x7f"}) {
    try {
      vorn::testing::run_until_done(io, [&]() -> asio::awaitable<void> {
        std::vector<Header> headers{Header{"Accept", bad}};
        Request request = get(fake.url("/v2/"), std::move(headers));
        co_await client.send(std::move(request));
      }());
      ADD_FAILURE() << "sent";
    } catch (const TransportError& e) {
      EXPECT_EQ(e.kind(), FailureKind::BadRequest);
      EXPECT_FALSE(e.transient());
    }
  }
  // Checked after the loop, so it covers all four values: none of them reached the registry.
  EXPECT_TRUE(fake.requests().empty());
}

TEST_F(HttpTest, ABodyCutMidwayFailsAsATransientReceiveError) {
  fake.script({make_reply(200, std::string(1000, 'x'), {}, Reply::Mode::Cut)});
  HttpClient client(io.get_executor(), clock);
  try {
    vorn::testing::run_until_done(io, [&]() -> asio::awaitable<void> {
      Response r = co_await client.send(get(fake.url("/v2/")));
      // The limit is well above the 1000 scripted bytes, because a body over the limit also throws
      // Receive and would hide what is tested here.
      co_await r.read_all(4096);
    }());
    ADD_FAILURE() << "no failure";
  } catch (const TransportError& e) {
    EXPECT_EQ(e.kind(), FailureKind::Receive) << e.what();
    EXPECT_TRUE(e.transient());
  }
}

TEST_F(HttpTest, ARefusedConnectionIsATransientConnectFailure) {
  const std::uint16_t closed = vorn::testing::reserve_ports(1);
  HttpClient client(io.get_executor(), clock);
  try {
    vorn::testing::run_until_done(io, [&]() -> asio::awaitable<void> {
      co_await client.send(get("http://127.0.0.1:" + std::to_string(closed) + "/v2/"));
    }());
    ADD_FAILURE() << "no failure";
  } catch (const TransportError& e) {
    EXPECT_EQ(e.kind(), FailureKind::Connect) << e.what();
    EXPECT_TRUE(e.transient());
  }
}

TEST_F(HttpTest, ABodyStalledPastTheReadLimitEndsAsATimeOut) {
  fake.script({make_reply(200, "never", {}, Reply::Mode::Stall)});
  HttpClient client(io.get_executor(), clock);
  auto read = [&]() -> asio::awaitable<std::string> {
    Response r = co_await client.send(get(fake.url("/v2/")));
    try {
      co_await r.read_all(4096);
    } catch (const TransportError& e) {
      co_return e.kind() == FailureKind::Timeout ? "timeout" : e.what();
    }
    co_return "read";
  };
  // Spawned with a future rather than run to completion, since the test has to move the clock
  // while the transfer is waiting.
  auto task = asio::co_spawn(io, read(), asio::use_future);
  // Time moves a second at a time once the body is being waited for: nothing ends before a
  // full minute without a byte.
  while (fake.stalled() == 0 || clock->pending_sleeps() == 0) {
    io.run_one_for(std::chrono::milliseconds(5));
  }
  int seconds = 0;
  while (task.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
    clock->advance(std::chrono::seconds(1));
    ++seconds;
    // Gives woken handlers up to 20 turns before the next second is added, so that the count stays
    // close to the time the transfer really needed.
    for (int i = 0; i < 20; ++i) io.run_one_for(std::chrono::milliseconds(1));
  }
  EXPECT_GE(seconds, 60);
  EXPECT_EQ(task.get(), "timeout");
}

TEST_F(HttpTest, ABodyLargerThanTheChunkSizeArrivesInBoundedChunks) {
  // 3 MiB + 17 bytes is 3145745, so with chunks of at most 1 MiB at least four are needed, and the
  // last cannot be full if the others are.
  const std::string big(3 * 1024 * 1024 + 17, 'b');
  fake.script({make_reply(200, big)});
  HttpClient client(io.get_executor(), clock);
  auto [total, largest] = vorn::testing::run_until_done(
      io, [&]() -> asio::awaitable<std::pair<std::size_t, std::size_t>> {
        Response r = co_await client.send(get(fake.url("/v2/")));
        std::size_t sum = 0;
        std::size_t max = 0;
        while (auto chunk = co_await r.next_chunk()) {
          sum += chunk->size();
          max = std::max(max, chunk->size());
        }
        co_return std::make_pair(sum, max);
      }());
  EXPECT_EQ(total, big.size());
  // The bound is the default Settings::chunk_size, which this client uses unchanged.
  EXPECT_LE(largest, 1024U * 1024U);
}

}  // namespace
}  // namespace vorn::image::http
