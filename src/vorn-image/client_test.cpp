#include "vorn-image/client.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "vorn-base/log/log_capture.hpp"
#include "vorn-base/testing/async_run.hpp"
#include "vorn-base/testing/free_ports.hpp"
#include "vorn-image/testing/fake_registry.hpp"
#include "vorn-image/testing/files.hpp"
#include "vorn-image/testing/temp_dir.hpp"

namespace vorn::image {
namespace {

namespace asio = boost::asio;
using testing::FakeRegistry;
using testing::make_reply;
using testing::Reply;

// A manual clock that moves itself to the end of every short sleep (the retry pauses) and
// records how long each was; long sleeps (the read limit) wait for the test to move it.
class PauseClock final : public Clock {
 public:
  time_point now() const override { return inner.now(); }
  std::chrono::system_clock::time_point wall_now() const override { return inner.wall_now(); }
  asio::awaitable<void> sleep_until(time_point deadline) override {
    const auto length = deadline - inner.now();
    if (length < std::chrono::seconds(10)) {
      {
        std::lock_guard lock(mutex);
        pauses.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(length));
      }
      inner.advance(length);
    }
    co_await inner.sleep_until(deadline);
  }
  std::vector<std::chrono::milliseconds> recorded() const {
    std::lock_guard lock(mutex);
    return pauses;
  }
  ManualClock inner;
  mutable std::mutex mutex;
  std::vector<std::chrono::milliseconds> pauses;
};

using Pauses = std::vector<std::chrono::milliseconds>;
const Pauses kTwoPauses{std::chrono::milliseconds(250), std::chrono::milliseconds(500)};

class ClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name :
         {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) {
      ::unsetenv(name);
    }
  }

  std::unique_ptr<RegistryClient> client_for(const std::string& host,
                                             std::optional<RegistryAuth> auth = std::nullopt) {
    ClientOptions options;
    options.clock = clock;
    return RegistryClient::for_reference(
        io.get_executor(), ImageReference::parse(host + "/team/app:1"), std::move(auth), options);
  }

  template <class T>
  T run(asio::awaitable<T> task) {
    return vorn::testing::run_until_done(io, std::move(task));
  }

  // The error a request to `path` ends with ("ok" when it succeeds).
  std::string get_error(RegistryClient& client, const std::string& path,
                        std::optional<std::string> accept = std::nullopt,
                        std::optional<ImageError>* kept = nullptr) {
    try {
      run([&]() -> asio::awaitable<void> {
        co_await client.get_authorized(client.base_url() + path, "GET thing", accept);
      }());
      return "ok";
    } catch (const ImageError& e) {
      if (kept != nullptr) kept->emplace(e);
      return e.what();
    }
  }

  asio::io_context io;
  std::shared_ptr<PauseClock> clock = std::make_shared<PauseClock>();
  FakeRegistry fake;
  logging::ScopedCapture capture{"vorn_image::client=debug"};
};

TEST(RegistryClientBuild, ChoosesPlainHttpOnlyForLoopbackNames) {
  asio::io_context io;
  struct Case {
    std::string registry;
    std::string base_url;
  };
  const std::vector<Case> cases = {
      {"localhost:5000", "http://localhost:5000/v2"},
      {"127.0.0.1:5000", "http://127.0.0.1:5000/v2"},
      {"[::1]:5000", "http://[::1]:5000/v2"},
      {"127.0.0.2:5000", "https://127.0.0.2:5000/v2"},
      {"registry.example", "https://registry.example/v2"},
  };
  for (const Case& c : cases) {
    auto client = RegistryClient::for_reference(io.get_executor(),
                                                ImageReference::parse(c.registry + "/a/b:1"), {});
    EXPECT_EQ(client->base_url(), c.base_url) << c.registry;
    EXPECT_EQ(client->registry(), c.registry);
  }
  auto hub = RegistryClient::for_push(io.get_executor(), ImageReference::parse("alpine"), {});
  EXPECT_EQ(hub->base_url(), "https://registry-1.docker.io/v2");
  EXPECT_EQ(hub->registry(), "docker.io");
  EXPECT_EQ(hub->scope(), "repository:library/alpine:pull,push");
  EXPECT_EQ(RegistryClient::for_reference(io.get_executor(), ImageReference::parse("alpine"), {})
                ->scope(),
            "repository:library/alpine:pull");
}

TEST_F(ClientTest, ThreeAnswersOf503AreSentThreeTimesWithTwoPauses) {
  fake.handle([](const auto&) { return make_reply(503, "busy"); });
  auto client = client_for(fake.host());
  std::optional<ImageError> error;
  get_error(*client, "/team/app/manifests/1", std::nullopt, &error);
  ASSERT_TRUE(error);
  ASSERT_NE(error->get<RegistryStatus>(), nullptr);
  EXPECT_EQ(error->get<RegistryStatus>()->status, 503);
  EXPECT_TRUE(is_transient_error(*error));
  EXPECT_EQ(fake.requests().size(), 3U);
  EXPECT_EQ(clock->recorded(), kTwoPauses);
  for (const char* attempt : {"1", "2"}) {
    EXPECT_EQ(capture.count({.level = logging::Level::warn,
                             .message = "retrying after 5xx",
                             .fields = {{"status", "503"}, {"attempt", attempt}}}),
              1U);
  }
}

TEST_F(ClientTest, A500ThenA200SucceedsAfterOnePause) {
  fake.script({make_reply(500), make_reply(200, "fine")});
  auto client = client_for(fake.host());
  EXPECT_EQ(get_error(*client, "/"), "ok");
  EXPECT_EQ(clock->recorded(), Pauses{std::chrono::milliseconds(250)});
}

TEST_F(ClientTest, RefusedConnectionsAreRetriedTwiceThenReported) {
  const std::uint16_t port = vorn::testing::reserve_ports(1);
  auto client = client_for("127.0.0.1:" + std::to_string(port));
  std::optional<ImageError> error;
  get_error(*client, "/", std::nullopt, &error);
  ASSERT_TRUE(error);
  EXPECT_EQ(error->kind(), ImageError::Kind::Http);
  EXPECT_TRUE(is_transient_error(*error));
  EXPECT_EQ(clock->recorded(), kTwoPauses);
  EXPECT_EQ(capture.count({.message = "retrying after connect error"}), 2U);
}

TEST_F(ClientTest, RefusedTwiceThenServedSucceeds) {
  const std::uint16_t port = vorn::testing::reserve_ports(1);
  auto client = client_for("127.0.0.1:" + std::to_string(port));
  std::unique_ptr<FakeRegistry> late;
  // The server starts listening once the second retry has been announced.
  auto task = [&]() -> asio::awaitable<void> {
    co_await client->get_authorized(client->base_url() + "/", "GET thing", std::nullopt);
  };
  auto future = asio::co_spawn(io, task(), asio::use_future);
  while (future.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
    io.run_one_for(std::chrono::milliseconds(1));
    if (!late && capture.count({.message = "retrying after connect error"}) == 2) {
      late = std::make_unique<FakeRegistry>(port);
      late->script({make_reply(200, "up")});
    }
  }
  EXPECT_NO_THROW(future.get());
  EXPECT_EQ(clock->recorded(), kTwoPauses);
  ASSERT_TRUE(late);
  EXPECT_EQ(late->requests().size(), 1U);
}

TEST_F(ClientTest, A5xxAnAnswered401AndA5xxLeaveOneMoreSend) {
  const std::string challenge = "Basic realm=\"r\"";
  fake.script({make_reply(502), make_reply(401, "", {{"WWW-Authenticate", challenge}}),
               make_reply(502), make_reply(200, "ok")});
  auto client = client_for(fake.host(), RegistryAuth{"alice", "s3cret"});
  EXPECT_EQ(get_error(*client, "/"), "ok");
  const auto requests = fake.requests();
  ASSERT_EQ(requests.size(), 4U);
  EXPECT_EQ(requests[0].header("Authorization"), std::nullopt);
  EXPECT_EQ(requests[2].header("Authorization"), "Basic YWxpY2U6czNjcmV0");
}

TEST_F(ClientTest, ABearerChallengeFetchesOneTokenThatLaterRequestsReuse) {
  const std::string realm = fake.url("/token?account=x");
  fake.handle([&](const testing::RecordedRequest& r) {
    if (r.target.starts_with("/token")) return make_reply(200, R"({"token":"tok-1"})");
    if (r.header("Authorization") == "Bearer tok-1") return make_reply(200, "ok");
    return make_reply(401, "",
                      {{"WWW-Authenticate", "Bearer realm=\"" + realm + "\",service=\"reg\""}});
  });
  auto client = client_for(fake.host(), RegistryAuth{"alice", "s3cret"});
  EXPECT_EQ(get_error(*client, "/one"), "ok");
  EXPECT_EQ(get_error(*client, "/two"), "ok");
  const auto requests = fake.requests();
  ASSERT_EQ(requests.size(), 4U);
  EXPECT_EQ(requests[1].target, "/token?account=x&scope=repository:team/app:pull&service=reg");
  EXPECT_EQ(requests[1].header("Authorization"), "Basic YWxpY2U6czNjcmV0");
  EXPECT_EQ(requests[3].target, "/v2/two");
  EXPECT_EQ(requests[3].header("Authorization"), "Bearer tok-1");
  for (const auto& event : capture.events()) {
    for (const auto& field : event.fields) {
      EXPECT_EQ(field.value.text().find("s3cret"), std::string::npos) << event.message;
      EXPECT_EQ(field.value.text().find("tok-1"), std::string::npos) << event.message;
    }
  }
}

TEST_F(ClientTest, TwoRefusalsInOneCallAreRejectedCredentialsAfterOneTokenRequest) {
  const std::string realm = fake.url("/token");
  fake.handle([&](const testing::RecordedRequest& r) {
    if (r.target.starts_with("/token")) return make_reply(200, R"({"access_token":"t"})");
    return make_reply(401, "", {{"WWW-Authenticate", "Bearer realm=\"" + realm + "\""}});
  });
  auto client = client_for(fake.host());
  std::optional<ImageError> error;
  get_error(*client, "/", std::nullopt, &error);
  ASSERT_TRUE(error);
  ASSERT_NE(error->get<Unauthorized>(), nullptr);
  EXPECT_EQ(error->get<Unauthorized>()->reason, "credentials rejected after auth challenge");
  const auto requests = fake.requests();
  ASSERT_EQ(requests.size(), 3U);
  EXPECT_EQ(requests[1].target, "/token?scope=repository:team/app:pull");
  EXPECT_EQ(requests[1].header("Authorization"), std::nullopt);
}

TEST_F(ClientTest, CredentialsGoToATokenRealmOnlyOverHttpsOrOnALoopbackAddress) {
  const std::string refusal =
      "credentials are sent to a token realm only over https or on a loopback address";
  FakeRegistry token;
  token.handle([](const auto&) { return make_reply(200, R"({"token":"t"})"); });
  const std::string port = std::to_string(token.port());
  struct Case {
    std::string realm;
    bool with_credentials;
    bool refused;
  };
  const std::vector<Case> cases = {
      // Plain http to an address that is not this machine's loopback by name or number.
      {"http://[::ffff:127.0.0.1]:" + port + "/token", true, true},
      {"ftp://127.0.0.1:" + port + "/token", true, true},
      {"/token", true, true},
      // Without credentials nothing secret travels: the realm is asked anonymously.
      {"http://[::ffff:127.0.0.1]:" + port + "/token", false, false},
      {"http://127.0.0.1:" + port + "/token", true, false},
      {"http://127.0.0.1:" + port + "/token", false, false},
      {"http://LocalHost:" + port + "/token", true, false},
      {"https://127.0.0.1:" + port + "/token", true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.realm + (c.with_credentials ? " with credentials" : " anonymous"));
    const std::size_t asked = token.requests().size();
    FakeRegistry registry;
    registry.handle([&](const auto&) {
      return make_reply(401, "", {{"WWW-Authenticate", "Bearer realm=\"" + c.realm + "\""}});
    });
    auto client = client_for(registry.host(), c.with_credentials
                                                  ? std::optional(RegistryAuth{"alice", "s3cret"})
                                                  : std::nullopt);
    std::optional<ImageError> error;
    get_error(*client, "/", std::nullopt, &error);
    ASSERT_TRUE(error);
    const auto* fetch = error->get<TokenFetch>();
    if (c.refused) {
      ASSERT_NE(fetch, nullptr) << error->what();
      EXPECT_EQ(fetch->reason, refusal);
      EXPECT_EQ(fetch->realm, c.realm);
      EXPECT_NE(std::string(error->what()).find("token fetch from " + c.realm), std::string::npos);
      EXPECT_EQ(token.requests().size(), asked);
    } else if (fetch != nullptr) {
      EXPECT_NE(fetch->reason, refusal);
    }
    for (std::size_t i = asked; i < token.requests().size(); ++i) {
      const auto authorization = token.requests()[i].header("Authorization");
      EXPECT_EQ(authorization.has_value(), c.with_credentials);
      if (c.realm.starts_with("http://[::ffff:")) {
        EXPECT_EQ(authorization, std::nullopt);
      }
    }
  }
}

TEST_F(ClientTest, TokenAnswersWithoutAUsableTokenFailTheFetch) {
  struct Case {
    Reply token_reply;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {make_reply(200, R"({"token":""})"), "token response had no usable token"},
      {make_reply(403, "no"), "HTTP 403"},
      {make_reply(200, "not json"), "invalid token response: "},
  };
  for (const Case& c : cases) {
    FakeRegistry registry;
    const std::string realm = registry.url("/token");
    registry.handle([&](const testing::RecordedRequest& r) {
      if (r.target.starts_with("/token")) return c.token_reply;
      return make_reply(401, "", {{"WWW-Authenticate", "Bearer realm=\"" + realm + "\""}});
    });
    auto client = client_for(registry.host());
    std::optional<ImageError> error;
    get_error(*client, "/", std::nullopt, &error);
    ASSERT_TRUE(error);
    ASSERT_NE(error->get<TokenFetch>(), nullptr) << error->what();
    EXPECT_TRUE(error->get<TokenFetch>()->reason.starts_with(c.reason))
        << error->get<TokenFetch>()->reason;
  }
}

TEST_F(ClientTest, AFailedAnswerKeepsTheFirst300CharactersOfItsBody) {
  std::string body;
  for (int i = 0; i < 500; ++i) body += "\xc3\xa9";  // é, two bytes each
  for (int i = 0; i < 500; ++i) body += "x";
  fake.script({make_reply(404, body)});
  auto client = client_for(fake.host());
  std::optional<ImageError> error;
  get_error(*client, "/", std::nullopt, &error);
  ASSERT_TRUE(error);
  const auto* status = error->get<RegistryStatus>();
  ASSERT_NE(status, nullptr);
  EXPECT_EQ(status->status, 404);
  EXPECT_EQ(status->body, body.substr(0, 600));
  EXPECT_FALSE(is_transient_error(*error));
  EXPECT_EQ(fake.requests().size(), 1U);
}

TEST_F(ClientTest, ALineFeedInTheAcceptValueIsRefusedBeforeSending) {
  auto client = client_for(fake.host());
  std::optional<ImageError> error;
  get_error(*client, "/", "text/plain\nX-Injected: 1", &error);
  ASSERT_TRUE(error);
  EXPECT_EQ(error->kind(), ImageError::Kind::Http);
  EXPECT_FALSE(is_transient_error(*error));
  EXPECT_TRUE(fake.requests().empty());
}

TEST_F(ClientTest, AuthorizationNeverLeavesTheRegistrysOrigin) {
  FakeRegistry other;
  other.handle([](const auto&) { return make_reply(200, "elsewhere"); });
  const std::string redirect = other.url("/storage/blob");
  fake.handle([&](const testing::RecordedRequest& r) {
    if (r.header("Authorization") != "Basic YWxpY2U6czNjcmV0") {
      return make_reply(401, "", {{"WWW-Authenticate", "Basic realm=\"r\""}});
    }
    return make_reply(307, "", {{"Location", redirect}});
  });
  auto client = client_for(fake.host(), RegistryAuth{"alice", "s3cret"});
  EXPECT_EQ(get_error(*client, "/redirected"), "ok");
  run([&]() -> asio::awaitable<void> {
    co_await client->get_authorized(other.url("/direct"), "GET other", std::nullopt);
  }());
  const auto seen = other.requests();
  ASSERT_EQ(seen.size(), 2U);
  for (const auto& request : seen) {
    EXPECT_EQ(request.header("Authorization"), std::nullopt) << request.target;
  }
  ASSERT_EQ(fake.requests().size(), 2U);
  EXPECT_EQ(fake.requests()[1].header("Authorization"), "Basic YWxpY2U6czNjcmV0");
}

class ManifestTest : public ClientTest {
 protected:
  FetchedManifest fetch(const std::string& ref) {
    auto fetched = run([&]() -> asio::awaitable<std::optional<FetchedManifest>> {
      co_return co_await client->get_manifest(ref);
    }());
    return std::move(*fetched);
  }
  std::string fetch_error(const std::string& ref) {
    try {
      fetch(ref);
      return "ok";
    } catch (const ImageError& e) {
      return e.what();
    }
  }
  std::unique_ptr<RegistryClient> client = client_for(fake.host());
  const std::string body = R"({"schemaVersion":2})";
  const Digest body_digest = Digest::sha256_of(std::string_view(body));
  const Digest other_digest = Digest::sha256_of(std::string_view("other"));
};

TEST_F(ManifestTest, ByTagWithoutADigestHeaderIsUnverifiedAndGetsTheComputedDigest) {
  fake.script({make_reply(200, body, {{"Content-Type", "application/json; charset=utf-8"}})});
  const FetchedManifest m = fetch("1");
  EXPECT_EQ(m.content, body);
  EXPECT_EQ(m.digest, body_digest);
  EXPECT_EQ(m.media_type, "application/json; charset=utf-8");
  ASSERT_EQ(fake.requests().size(), 1U);
  EXPECT_EQ(fake.requests()[0].target, "/v2/team/app/manifests/1");
  EXPECT_EQ(fake.requests()[0].header("Accept"), std::string(kManifestAccept));
  EXPECT_EQ(kManifestAccept.size(), 196U);
}

TEST_F(ManifestTest, DigestChecksNameTheirContext) {
  struct Case {
    std::string ref;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string error;
  };
  const std::string prefix = "registry " + fake.host() + ": digest mismatch for team/app ";
  const std::vector<Case> cases = {
      {other_digest.text(),
       {{"Docker-Content-Digest", body_digest.text()}},
       prefix + "manifest: expected " + other_digest.text() + ", got " + body_digest.text()},
      {body_digest.text(),
       {{"Docker-Content-Digest", other_digest.text()}},
       prefix + "manifest (Docker-Content-Digest): expected " + other_digest.text() + ", got " +
           body_digest.text()},
      {"1",
       {{"Docker-Content-Digest", other_digest.text()}},
       prefix + "manifest (Docker-Content-Digest): expected " + other_digest.text() + ", got " +
           body_digest.text()},
      {body_digest.text(), {{"Docker-Content-Digest", body_digest.text()}}, "ok"},
      {"1", {{"Docker-Content-Digest", "md5:abc"}}, "ok"},
      {"1", {{"Docker-Content-Digest", ""}}, "ok"},
      {body_digest.text(),
       {{"Docker-Content-Digest", "SHA256:" + other_digest.text().substr(7)}},
       "ok"},
  };
  for (const Case& c : cases) {
    fake.script({make_reply(200, body, c.headers)});
    EXPECT_EQ(fetch_error(c.ref), c.error) << c.ref;
  }
}

TEST_F(ManifestTest, AnEmptyBodyHasTheEmptyDigestAndAMissingContentTypeIsEmpty) {
  fake.script({make_reply(200, "")});
  const FetchedManifest m = fetch(Digest::of_empty().text());
  EXPECT_EQ(m.content, "");
  EXPECT_EQ(m.digest, Digest::of_empty());
  EXPECT_EQ(m.media_type, "");
}

TEST_F(ManifestTest, ABodyOverTheLimitEndsTheFetchWithoutRetrying) {
  fake.script({make_reply(200, std::string(kManifestBodyLimit + 1, ' '))});
  EXPECT_EQ(fetch_error("1"), "registry " + fake.host() +
                                  ": GET manifest 1 for team/app: manifest body exceeds 4194304 "
                                  "bytes");
  EXPECT_EQ(fake.requests().size(), 1U);
}

TEST_F(ManifestTest, PutSendsTheContentWithItsMediaType) {
  fake.script({make_reply(201, "", {{"Docker-Content-Digest", other_digest.text()}})});
  run([&]() -> asio::awaitable<void> {
    co_await client->put_manifest("v1", body, "application/vnd.oci.image.manifest.v1+json");
  }());
  const auto requests = fake.requests();
  ASSERT_EQ(requests.size(), 1U);
  const auto& put = requests[0];
  EXPECT_EQ(put.method, "PUT");
  EXPECT_EQ(put.target, "/v2/team/app/manifests/v1");
  EXPECT_EQ(put.body, body);
  EXPECT_EQ(put.header("Content-Type"), "application/vnd.oci.image.manifest.v1+json");
  EXPECT_EQ(put.header("Accept"), std::nullopt);
}

class BlobTest : public ClientTest {
 protected:
  // Downloads `digest` declared at `size` bytes (the content's length unless given).
  std::string download(const Digest& digest, std::optional<std::uint64_t> size = std::nullopt) {
    try {
      run([&]() -> asio::awaitable<void> {
        co_await client->get_blob(digest, size.value_or(content.size()), temporary, destination);
      }());
      return "ok";
    } catch (const ImageError& e) {
      last_kind = e.kind();
      return e.what();
    }
  }
  std::unique_ptr<RegistryClient> client = client_for(fake.host());
  testing::ScratchDir dir;
  std::filesystem::path temporary = dir.path() / "tmp-blob";
  std::filesystem::path destination = dir.path() / "blob";
  std::optional<ImageError::Kind> last_kind;
  const std::string content = std::string(3 * 1024 * 1024, 'z') + "tail";
  const Digest digest = Digest::sha256_of(std::string_view(content));
};

TEST_F(BlobTest, ABlobIsStreamedVerifiedAndRenamedOverAnOldFile) {
  testing::put_file(destination, "old");
  fake.script({make_reply(200, content)});
  EXPECT_EQ(download(digest), "ok");
  EXPECT_EQ(testing::file_bytes(destination), content);
  EXPECT_FALSE(std::filesystem::exists(temporary));
  EXPECT_EQ(fake.requests()[0].target, "/v2/team/app/blobs/" + digest.text());
  EXPECT_EQ(capture.count({.message = "blob stored"}), 1U);
  EXPECT_EQ(capture.count({.message = "retrying blob download"}), 0U);
}

TEST_F(BlobTest, AnEmptyBodyMatchesOnlyTheEmptyDigest) {
  fake.script({make_reply(200, "")});
  EXPECT_EQ(download(Digest::of_empty(), 0), "ok");
  EXPECT_EQ(testing::file_bytes(destination), "");
}

TEST_F(BlobTest, A404EndsAfterOneAttemptWithoutATemporaryFile) {
  fake.handle([](const auto&) { return make_reply(404, "unknown blob"); });
  EXPECT_NE(download(digest), "ok");
  EXPECT_EQ(last_kind, ImageError::Kind::RegistryStatus);
  EXPECT_EQ(fake.requests().size(), 1U);
  EXPECT_FALSE(std::filesystem::exists(temporary));
}

TEST_F(BlobTest, AlwaysUnavailableMeansNineRequestsAndTwoDownloadRetries) {
  fake.handle([](const auto&) { return make_reply(503, "busy"); });
  EXPECT_NE(download(digest), "ok");
  EXPECT_EQ(last_kind, ImageError::Kind::RegistryStatus);
  EXPECT_EQ(fake.requests().size(), 9U);
  for (const char* attempt : {"1", "2"}) {
    EXPECT_EQ(capture.count({.level = logging::Level::warn,
                             .message = "retrying blob download",
                             .fields = {{"attempt", attempt}, {"digest", digest.text()}}}),
              1U);
  }
}

TEST_F(BlobTest, ABodyCutMidwayIsFetchedAgainWhole) {
  fake.script({make_reply(200, content, {}, Reply::Mode::Cut), make_reply(200, content)});
  EXPECT_EQ(download(digest), "ok");
  EXPECT_EQ(testing::file_bytes(destination), content);
  EXPECT_EQ(fake.requests().size(), 2U);
  EXPECT_EQ(fake.requests()[1].header("Range"), std::nullopt);
  EXPECT_EQ(capture.count({.message = "retrying blob download", .fields = {{"attempt", "1"}}}), 1U);
}

TEST_F(BlobTest, AWrongBodyIsAMismatchThatLeavesTheDestinationAlone) {
  testing::put_file(destination, "old");
  fake.handle([](const auto&) { return make_reply(200, "wrong"); });
  EXPECT_EQ(download(digest), "registry " + fake.host() +
                                  ": digest mismatch for team/app blob: "
                                  "expected " +
                                  digest.text() + ", got " +
                                  Digest::sha256_of(std::string_view("wrong")).text());
  EXPECT_EQ(fake.requests().size(), 1U);
  EXPECT_EQ(testing::file_bytes(destination), "old");
  EXPECT_FALSE(std::filesystem::exists(temporary));
}

TEST_F(BlobTest, AMissingDestinationDirectoryIsAnIoErrorThatIsNotRetried) {
  destination = dir.path() / "absent" / "blob";
  fake.handle([&](const auto&) { return make_reply(200, content); });
  EXPECT_NE(download(digest), "ok");
  EXPECT_EQ(last_kind, ImageError::Kind::Io);
  EXPECT_EQ(fake.requests().size(), 1U);
  EXPECT_FALSE(std::filesystem::exists(temporary));
}

TEST_F(BlobTest, AWriteThatFailsMidwayIsAnIoErrorAndLeavesNoFileBehind) {
  // Files of this process may not grow past 1 MiB for the test: the second chunk's write fails
  // while the transfer goes on.
  testing::put_file(destination, "old");
  fake.handle([&](const auto&) { return make_reply(200, content); });
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  const auto previous = ::signal(SIGXFSZ, SIG_IGN);
  rlimit small = saved;
  small.rlim_cur = 1024 * 1024;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  const std::string outcome = download(digest);
  ::setrlimit(RLIMIT_FSIZE, &saved);
  ::signal(SIGXFSZ, previous);
  EXPECT_NE(outcome.find("image store I/O at " + temporary.string()), std::string::npos) << outcome;
  EXPECT_EQ(last_kind, ImageError::Kind::Io);
  EXPECT_EQ(fake.requests().size(), 1U);
  EXPECT_FALSE(std::filesystem::exists(temporary));
  EXPECT_EQ(testing::file_bytes(destination), "old");
}

TEST_F(BlobTest, ABodyStalledPastTheReadLimitIsRetried) {
  fake.script({make_reply(200, content, {}, Reply::Mode::Stall), make_reply(200, content)});
  auto task = [&]() -> asio::awaitable<void> {
    co_await client->get_blob(digest, content.size(), temporary, destination);
  };
  auto future = asio::co_spawn(io, task(), asio::use_future);
  while (fake.stalled() == 0) io.run_one_for(std::chrono::milliseconds(1));
  while (future.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
    if (fake.requests().size() < 2) clock->inner.advance(std::chrono::seconds(1));
    for (int i = 0; i < 20; ++i) io.run_one_for(std::chrono::milliseconds(1));
  }
  EXPECT_NO_THROW(future.get());
  EXPECT_EQ(testing::file_bytes(destination), content);
  const auto retried = capture.matching({.message = "retrying blob download"});
  ASSERT_EQ(retried.size(), 1U);
  EXPECT_NE(retried[0].field_text("error").value_or("").find("no data received"),
            std::string::npos);
}

// Counts what is written into a named pipe at `path`, so that no byte of a download escapes
// the count (a file would be removed with the evidence when the download fails).
class PipeCounter {
 public:
  explicit PipeCounter(const std::filesystem::path& path) {
    EXPECT_EQ(::mkfifo(path.c_str(), 0600), 0);
    fd_ = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    EXPECT_GE(fd_, 0);
    reader_ = std::thread([this] {
      char buffer[64 * 1024];
      for (;;) {
        const ssize_t n = ::read(fd_, buffer, sizeof buffer);
        if (n > 0) {
          bytes_ += static_cast<std::uint64_t>(n);
        } else if (stop_) {
          return;
        } else {
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
      }
    });
  }
  ~PipeCounter() {
    finish();
    ::close(fd_);
  }
  // Stops reading once nothing is left (the writer is gone); the bytes read.
  std::uint64_t finish() {
    stop_ = true;
    if (reader_.joinable()) reader_.join();
    return bytes_;
  }

 private:
  int fd_ = -1;
  std::atomic<bool> stop_{false};
  std::atomic<std::uint64_t> bytes_{0};
  std::thread reader_;
};

TEST_F(BlobTest, ABlobLongerThanDeclaredIsRefusedWithNothingPastItsSizeWritten) {
  const std::string longer = content + std::string(4 * 1024 * 1024, 'x');
  // Announced by its Content-Length, or only found while it streams (no length, read to the
  // connection's end).
  for (const Reply::Mode mode : {Reply::Mode::Normal, Reply::Mode::Unframed}) {
    SCOPED_TRACE(mode == Reply::Mode::Normal ? "announced" : "unframed");
    FakeRegistry registry;
    registry.handle([&](const auto&) { return make_reply(200, longer, {}, mode); });
    client = client_for(registry.host());
    std::filesystem::remove(temporary);
    PipeCounter written(temporary);
    const std::string outcome = download(digest);
    EXPECT_EQ(outcome, "registry " + registry.host() + ": GET blob " + digest.text() +
                           " for team/app: blob " + digest.text() +
                           " is longer than its declared " + std::to_string(content.size()) +
                           " bytes");
    EXPECT_LE(written.finish(), content.size());
    EXPECT_EQ(registry.requests().size(), 1U);  // not worth another attempt
    EXPECT_FALSE(std::filesystem::exists(temporary));
    EXPECT_FALSE(std::filesystem::exists(destination));
  }
}

TEST_F(BlobTest, ABlobWhoseRightBytesAreFewerThanDeclaredIsRefused) {
  fake.handle([&](const auto&) { return make_reply(200, content); });
  EXPECT_EQ(download(digest, content.size() + 1),
            "registry " + fake.host() + ": GET blob " + digest.text() + " for team/app: blob " +
                digest.text() + " is shorter than its declared " +
                std::to_string(content.size() + 1) + " bytes");
  EXPECT_EQ(fake.requests().size(), 1U);
  EXPECT_FALSE(std::filesystem::exists(destination));
}

TEST_F(BlobTest, ATricklingBodyIsGivenUpWithinTheLowSpeedWindowAndRetried) {
  // A byte every 10 ms of real time while the test moves the clock a second at a time: about a
  // byte a second, far under the floor of 1 KiB/s, and never 60 s without data.
  fake.script({make_reply(200, content, {}, Reply::Mode::Trickle), make_reply(200, content)});
  auto task = [&]() -> asio::awaitable<void> {
    co_await client->get_blob(digest, content.size(), temporary, destination);
  };
  auto future = asio::co_spawn(io, task(), asio::use_future);
  // The clock stands until the head is out and taken in: the window begins with the head.
  while (fake.stalled() == 0) io.run_one_for(std::chrono::milliseconds(1));
  for (int i = 0; i < 50; ++i) io.run_one_for(std::chrono::milliseconds(1));
  const auto started = clock->now();
  std::optional<Clock::duration> retried_after;
  while (future.wait_for(std::chrono::seconds(0)) != std::future_status::ready &&
         clock->now() - started < std::chrono::seconds(200)) {
    if (fake.requests().size() < 2) {
      clock->inner.advance(std::chrono::seconds(1));
    } else if (!retried_after) {
      retried_after = clock->now() - started;
    }
    for (int i = 0; i < 10; ++i) io.run_one_for(std::chrono::milliseconds(1));
  }
  ASSERT_EQ(future.wait_for(std::chrono::seconds(0)), std::future_status::ready)
      << "the trickle went on for 200 s";
  EXPECT_NO_THROW(future.get());
  EXPECT_EQ(testing::file_bytes(destination), content);
  ASSERT_TRUE(retried_after);
  // Given up when the window that began with the head ends; the retry waits 250 ms more. The
  // clock moves a second per turn of this loop, and on a loaded machine the retry's request may
  // take a few turns to arrive: a couple of seconds of slack, far under a second window.
  EXPECT_GE(*retried_after, std::chrono::seconds(60));
  EXPECT_LE(*retried_after, std::chrono::seconds(64));
  const auto retried = capture.matching({.message = "retrying blob download"});
  ASSERT_EQ(retried.size(), 1U);
  EXPECT_NE(retried[0].field_text("error").value_or("").find("fewer than 1024 bytes/s moved over "
                                                             "60000 ms"),
            std::string::npos)
      << retried[0].field_text("error").value_or("");
}

TEST(HttpFloor, ATrickleIsEndedAtTheEndOfAShortenedWindowAndASteadyTransferIsNot) {
  FakeRegistry fake;
  const std::string body(300, 't');
  fake.handle([&](const auto& request) {
    return make_reply(200, body, {},
                      request.target == "/trickle" ? Reply::Mode::Trickle : Reply::Mode::Normal);
  });
  asio::io_context io;
  http::Settings settings;
  settings.low_speed_window = std::chrono::milliseconds(500);
  http::HttpClient client(io.get_executor(), Clock::system(), settings);
  const auto fetch = [&](const std::string& path) -> std::string {
    try {
      return vorn::testing::run_until_done(io, [&]() -> asio::awaitable<std::string> {
        http::Request request;
        request.url = fake.url(path);
        http::Response answer = co_await client.send(std::move(request));
        co_return co_await answer.read_all(1024);
      }());
    } catch (const http::TransportError& e) {
      EXPECT_EQ(e.kind(), http::FailureKind::Timeout);
      return e.what();
    }
  };
  // 300 bytes at 100 bytes/s would take 3 s; the floor ends it when the first window does.
  const std::string trickled = fetch("/trickle");
  EXPECT_TRUE(trickled.starts_with("fewer than 1024 bytes/s moved over 500 ms")) << trickled;
  EXPECT_EQ(fetch("/steady"), body);
}

TEST(BlobDownloads, TwoHundredHeldDownloadsCompleteWithTwoBlockingThreads) {
  constexpr std::size_t kDownloads = 200;
  FakeRegistry fake;
  const std::string content(64 * 1024, 'q');
  fake.handle([&](const auto&) { return make_reply(200, content); });
  // No answer goes out before every request has arrived: each download must be waiting on its
  // socket, not on a thread.
  fake.hold_until(kDownloads);
  Runtime runtime(Runtime::Options{.worker_threads = 2, .blocking_threads = 2});
  testing::ScratchDir dir;
  auto client = RegistryClient::for_reference(
      runtime.executor(), ImageReference::parse(fake.host() + "/team/app:1"), {});
  const Digest digest = Digest::sha256_of(std::string_view(content));
  auto all = [&]() -> asio::awaitable<std::size_t> {
    std::vector<std::future<void>> downloads;
    for (std::size_t i = 0; i < kDownloads; ++i) {
      auto one = [&, i]() -> asio::awaitable<void> {
        co_await client->get_blob(digest, content.size(), dir.path() / ("tmp-" + std::to_string(i)),
                                  dir.path() / ("blob-" + std::to_string(i)));
      };
      downloads.push_back(asio::co_spawn(runtime.executor(), one(), asio::use_future));
    }
    std::size_t done = 0;
    for (auto& d : downloads) {
      while (d.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
        asio::steady_timer pause(co_await asio::this_coro::executor, std::chrono::milliseconds(5));
        co_await pause.async_wait(asio::use_awaitable);
      }
      d.get();
      ++done;
    }
    co_return done;
  };
  EXPECT_EQ(vorn::testing::run_on(runtime, all()), kDownloads);
  EXPECT_EQ(fake.requests().size(), kDownloads);
  EXPECT_EQ(testing::file_bytes(dir.path() / "blob-199"), content);
}

}  // namespace
}  // namespace vorn::image
