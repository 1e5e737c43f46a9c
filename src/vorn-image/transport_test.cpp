// Which failures the client repeats, the proxies taken from the environment, and TLS against a
// server whose certificate the system does not trust.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <boost/asio/io_context.hpp>
#include <chrono>
#include <thread>

#include "vorn-base/testing/async_run.hpp"
#include "vorn-base/testing/free_ports.hpp"
#include "vorn-image/client.hpp"
#include "vorn-image/http.hpp"
#include "vorn-image/testing/fake_registry.hpp"
#include "vorn-image/testing/temp_dir.hpp"

// Checks how the HTTP client reports failures: first a table of errors sorted into repeatable and
// final ones, then real requests against fake servers and an openssl child process. The request
// tests go through one fixture helper that sends a GET and turns a thrown transport failure into
// its kind, so a test prepares the environment or the servers' replies first and then compares
// kinds and recorded requests. Proxy variables belong to the whole process, which is why the
// fixture clears them around each test.
extern char** environ;

namespace vorn::image {
namespace {

namespace asio = boost::asio;
using http::FailureKind;
using http::TransportError;
using testing::FakeRegistry;
using testing::make_reply;

// Only the nested TransportError differs between the rows built here; the outer Http fields stay
// the same, so the verdict must come from the cause.
ImageError transport_http_error(FailureKind kind) {
  return ImageError(Http{"r", "p", "GET thing", "x"},
                    std::make_exception_ptr(TransportError(kind, "x")));
}

TEST(TransientErrors, OnlyServerStatusesAndPassingTransportFailuresAreRepeated) {
  struct Case {
    std::string name;
    ImageError error;
    bool transient;
  };
  auto status = [](std::uint16_t code) {
    return ImageError(RegistryStatus{"r", "p", "GET thing", code, ""});
  };
  // The status rows probe both ends of the server range, 500 and 599, and 429, which is final
  // here. The two Http rows without a TransportError inside pin that a missing or foreign cause
  // counts as final.
  const std::vector<Case> cases = {
      {"500", status(500), true},
      {"503", status(503), true},
      {"599", status(599), true},
      {"404", status(404), false},
      {"401", status(401), false},
      {"429", status(429), false},
      {"connect", transport_http_error(FailureKind::Connect), true},
      {"timeout", transport_http_error(FailureKind::Timeout), true},
      {"send", transport_http_error(FailureKind::Send), true},
      {"receive", transport_http_error(FailureKind::Receive), true},
      {"bad request", transport_http_error(FailureKind::BadRequest), false},
      {"redirect", transport_http_error(FailureKind::Redirect), false},
      {"decode", transport_http_error(FailureKind::Decode), false},
      {"other", transport_http_error(FailureKind::Other), false},
      {"http without a cause", ImageError(Http{"r", "p", "c", "s"}), false},
      {"http caused by something else",
       ImageError(Http{"r", "p", "c", "s"}, std::make_exception_ptr(std::runtime_error("x"))),
       false},
      {"io", ImageError::io("/x", std::make_error_code(std::errc::io_error)), false},
      {"unauthorized", ImageError(Unauthorized{"r", "p", "no", std::nullopt}), false},
      {"digest", ImageError(DigestMismatch{"r", "p", "blob", "a", "b"}), false},
  };
  for (const Case& c : cases) EXPECT_EQ(is_transient_error(c.error), c.transient) << c.name;
}

class TransportTest : public ::testing::Test {
 protected:
  // A proxy set in the shell that starts the tests would otherwise divert the loopback requests.
  void SetUp() override { clear_proxies(); }
  void TearDown() override { clear_proxies(); }
  static void clear_proxies() {
    for (const char* name : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy",
                             "ALL_PROXY", "no_proxy", "NO_PROXY"}) {
      ::unsetenv(name);
    }
  }

  // The kind of failure of a GET of `url`, or none when it was answered.
  std::optional<FailureKind> failure_of(const std::string& url) {
    // Built anew for each call, after the caller has set the variables, so no client carries over
    // proxy settings from an earlier case.
    http::HttpClient client(io.get_executor(), Clock::system());
    try {
      // The coroutine reaches its captures through the lambda object, a temporary that lives until
      // the end of this full expression, so the task has to finish inside it.
      vorn::testing::run_until_done(io, [&]() -> asio::awaitable<void> {
        http::Request request;
        request.url = url;
        // The body is read too, so a failure partway through it is reported like an earlier one.
        // The status is not looked at.
        http::Response answer = co_await client.send(std::move(request));
        (void)co_await answer.read_all(1 << 20);
      }());
      return std::nullopt;
    } catch (const TransportError& e) {
      // Stays set until the next failure, so it describes the latest call only when that call
      // returned a kind.
      last_error = e.what();
      return e.kind();
    }
  }

  asio::io_context io;
  FakeRegistry registry;
  FakeRegistry proxy;
  std::string last_error;
};

TEST_F(TransportTest, PlainHttpGoesThroughEitherSpellingOfTheProxyUnlessNoProxyNamesTheHost) {
  const std::string direct = registry.url("/v2/");
  struct Case {
    std::vector<std::pair<const char*, std::string>> env;
    bool proxied;
  };
  const std::vector<Case> cases = {
      {{}, false},
      {{{"HTTP_PROXY", proxy.url("")}}, true},
      {{{"http_proxy", proxy.url("")}}, true},
      {{{"ALL_PROXY", proxy.url("")}}, true},
      {{{"HTTP_PROXY", proxy.url("")}, {"NO_PROXY", "127.0.0.1"}}, false},
      {{{"http_proxy", proxy.url("")}, {"no_proxy", "127.0.0.1"}}, false},
  };
  for (const Case& c : cases) {
    clear_proxies();
    for (const auto& [name, value] : c.env) ::setenv(name, value.c_str(), 1);
    // Both fakes keep their requests across rows, so each row compares differences: a proxied row
    // must add 1 at the proxy and 0 at the registry, because the fake proxy answers by itself.
    const std::size_t via_proxy = proxy.requests().size();
    const std::size_t direct_before = registry.requests().size();
    EXPECT_EQ(failure_of(direct), std::nullopt) << last_error;
    EXPECT_EQ(proxy.requests().size() - via_proxy, c.proxied ? 1u : 0u);
    EXPECT_EQ(registry.requests().size() - direct_before, c.proxied ? 0u : 1u);
    if (c.proxied) {
      EXPECT_EQ(proxy.requests().back().target, direct);
    }
  }
}

TEST_F(TransportTest, HttpsAsksEitherSpellingOfItsProxyForATunnel) {
  // Nothing needs to listen here, because the proxy turns the tunnel down before the target
  // matters.
  const std::string target = "https://127.0.0.2:1/v2/";
  for (const char* name : {"HTTPS_PROXY", "https_proxy"}) {
    clear_proxies();
    ::setenv(name, proxy.url("").c_str(), 1);
    proxy.script({make_reply(403, "no tunnels")});
    const std::size_t before = proxy.requests().size();
    const auto kind = failure_of(target);
    ASSERT_TRUE(kind.has_value()) << name;
    // Fatal on a mismatch, because back() on an empty list below would be undefined.
    ASSERT_EQ(proxy.requests().size(), before + 1) << name;
    EXPECT_EQ(proxy.requests().back().method, "CONNECT") << name;
    EXPECT_EQ(proxy.requests().back().target, "127.0.0.2:1") << name;
  }
}

TEST_F(TransportTest, RedirectsAreCountedAndKeptToHttpAndHttps) {
  // Each answer points back at the same server, so the chain ends only when the client gives up.
  registry.handle([&](const testing::RecordedRequest&) {
    return make_reply(302, "", {{"Location", registry.url("/again")}});
  });
  EXPECT_EQ(failure_of(registry.url("/v2/")), FailureKind::Redirect) << last_error;
  EXPECT_EQ(registry.requests().size(), 11u);  // the request and ten redirects

  registry.handle([](const testing::RecordedRequest&) {
    return make_reply(302, "", {{"Location", "ftp://127.0.0.1/x"}});
  });
  const auto kind = failure_of(registry.url("/v2/"));
  ASSERT_TRUE(kind.has_value());
  EXPECT_FALSE(TransportError(*kind, "").transient()) << last_error;
  EXPECT_EQ(failure_of("http://[::1/v2/"), FailureKind::BadRequest) << last_error;
}

// openssl's test server with a certificate of its own, which no system store trusts.
class UntrustedTlsServer {
 public:
  UntrustedTlsServer() : port_(vorn::testing::reserve_ports(1)) {
    const std::string key = (dir_.path() / "key.pem").string();
    const std::string cert = (dir_.path() / "cert.pem").string();
    const std::string make =
        "openssl req -x509 -newkey rsa:2048 -nodes -subj /CN=127.0.0.1 "
        "-days 1 -keyout '" +
        key + "' -out '" + cert + "' >/dev/null 2>&1";
    // Throwing in the constructor skips the destructor, so kill() is not reached with pid_ still
    // -1, which would signal every process the user may signal.
    if (std::system(make.c_str()) != 0) throw std::runtime_error("openssl req failed");
    const std::string accept = "127.0.0.1:" + std::to_string(port_);
    std::vector<std::string> args{"/usr/bin/openssl",
                                  "s_server",
                                  "-quiet",
                                  "-accept",
                                  accept,
                                  "-cert",
                                  cert,
                                  "-key",
                                  key,
                                  "-www"};
    // Points into the strings of args, which must stay unchanged until the spawn; the list has to
    // end with a null pointer.
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    const int rc = posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) throw std::runtime_error("openssl s_server did not start");
    // Ready once it accepts a connection.
    for (int i = 0; i < 100 && vorn::testing::free_ports_detail::bindable(port_); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  ~UntrustedTlsServer() {
    ::kill(pid_, SIGTERM);
    // Reaping the child leaves no zombie and has the server gone before dir_ removes its key and
    // certificate.
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  std::string url() const { return "https://127.0.0.1:" + std::to_string(port_) + "/"; }

 private:
  testing::ScratchDir dir_;
  std::uint16_t port_;
  pid_t pid_ = -1;
};

TEST_F(TransportTest, AnUntrustedCertificateIsARepeatableConnectFailure) {
  UntrustedTlsServer server;
  EXPECT_EQ(failure_of(server.url()), FailureKind::Connect) << last_error;
  // A refused connection would be a Connect failure as well, so the text has to show that the
  // certificate was the reason.
  EXPECT_NE(last_error.find("certificate"), std::string::npos) << last_error;
  // A TLS handshake with a plain HTTP server fails the same way.
  EXPECT_EQ(failure_of("https://" + registry.host() + "/v2/"), FailureKind::Connect) << last_error;
}

}  // namespace
}  // namespace vorn::image
