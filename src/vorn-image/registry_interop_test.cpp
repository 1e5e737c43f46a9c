// Against Debian's docker-registry, with images the test builds from busybox-static and puts in
// with skopeo: the client, pull and push read and write the very bytes an independent client
// sees.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fstream>
#include <iostream>

#include "vorn-base/log/log_capture.hpp"
#include "vorn-base/testing/async_run.hpp"
#include "vorn-image/client.hpp"
#include "vorn-image/image_store.hpp"
#include "vorn-image/testing/docker_registry.hpp"
#include "vorn-image/testing/fake_registry.hpp"
#include "vorn-image/testing/files.hpp"
#include "vorn-image/testing/oci_fixture.hpp"
#include "vorn-image/testing/outcome.hpp"
#include "vorn-image/testing/run_value.hpp"
#include "vorn-image/testing/temp_dir.hpp"

namespace vorn::image {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using testing::BusyboxLayout;
using testing::DockerRegistry;

// The type that the Docker manifest must still have after it has been pulled, tagged and pushed
// again.
const char* const kDockerManifest = "application/vnd.docker.distribution.manifest.v2+json";

// The peak resident set of this process, restarted from what it holds now.
void interop_reset_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }
// Reads one size from the process status, where the kernel gives it in kB. The key includes its
// colon; stoull skips the blanks after it and stops before the unit, so "VmRSS:  2048 kB" gives
// 2097152. A key that is not found gives 0.
std::size_t interop_status_bytes(std::string_view key) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with(key)) return std::stoull(line.substr(key.size())) * 1024;
  }
  return 0;
}

// An OCI manifest of one configuration and one layer, each with the size it declares.
std::string interop_manifest(const Digest& config, std::uint64_t config_size, const Digest& layer,
                             std::uint64_t layer_size) {
  // Doubled braces come out as single ones. The sizes are taken from the arguments and not from
  // any blob, so a caller can declare a size that the blob does not have.
  return fmt::format(
      R"({{"schemaVersion":2,"mediaType":"application/vnd.oci.image.manifest.v1+json",)"
      R"("config":{{"mediaType":"application/vnd.oci.image.config.v1+json","digest":"{}",)"
      R"("size":{}}},"layers":[{{"mediaType":"application/vnd.oci.image.layer.v1.tar+gzip",)"
      R"("digest":"{}","size":{}}}]}})",
      config.text(), config_size, layer.text(), layer_size);
}

// The layout and the plain registry are shared by the tests of the suite, while each test has its
// own directory and store. The shared registry's request log grows from test to test, so tests
// compare counts before and after, use a repository name of their own, or start their own
// registry.
class RegistryInterop : public ::testing::Test {
 protected:
  // Runs once, before the first test. The scratch directory must come first because the layout is
  // built inside it, and the layout must exist before it can be copied to the registry.
  static void SetUpTestSuite() {
    ASSERT_TRUE(testing::registry_tools_present())
        << "docker-registry and skopeo come with scripts/install-deps";
    scratch = new testing::ScratchDir();
    layout = new BusyboxLayout(testing::build_busybox_layout(scratch->path() / "layout"));
    plain = new DockerRegistry();
    testing::copy_layout_to(*layout, "1", plain->host() + "/t/bb:1");
    // The OCI layout cannot name a Docker manifest itself: it goes over from the index's copy.
    testing::skopeo({"copy", "--preserve-digests", "--src-tls-verify=false",
                     "--dest-tls-verify=false",
                     "docker://" + plain->host() + "/t/bb@" + layout->linux.digest().text(),
                     "docker://" + plain->host() + "/t/lin:1"});
  }
  // Goes backwards through the order of creation, so the directory outlives what was built in it.
  // If the tools were missing the pointers are still null, and deleting null does nothing.
  static void TearDownTestSuite() {
    delete plain;
    delete layout;
    delete scratch;
  }
  void SetUp() override {
    // Keeps a proxy set in the environment from coming between the tests and the registries they
    // start.
    for (const char* name : {"http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY"}) {
      ::unsetenv(name);
    }
    // Opened in a fresh directory, so no test finds blobs that another one pulled.
    store = vorn::testing::run_until_done(io, ImageStore::open(dir.path() / "images"));
  }

  // Credentials are optional; without them the client is anonymous.
  std::unique_ptr<RegistryClient> client(const std::string& reference,
                                         std::optional<RegistryAuth> auth = std::nullopt) {
    return RegistryClient::for_reference(io.get_executor(), ImageReference::parse(reference),
                                         std::move(auth));
  }

  // Pulls with progress reports and, when `events` is given, appends them to it in order. `linux`
  // is handed to the platform policy and decides whether a Linux image is accepted on this host.
  PulledImage pull(const std::string& reference, std::vector<PullProgress>* events = nullptr,
                   bool linux = false) {
    // Nobody reads the queue until the pull has ended, so it must take any number of events
    // without making the sender wait.
    auto [sender, receiver] = ProgressQueue::unbounded();
    PulledImage pulled = testing::run_value(
        io, store->pull_with_progress(ImageReference::parse(reference), std::nullopt,
                                      PlatformPolicy::for_host(linux), std::move(sender)));
    // The loop ends when recv gives nothing more, which needs the sender to be gone; it was moved
    // into the pull for that reason. The receiver lives in the lambda object, so `drain` must stay
    // alive until its coroutine has finished.
    auto drain = [&, rx = std::move(receiver)]() mutable -> asio::awaitable<void> {
      while (auto event = co_await rx.recv()) {
        if (events != nullptr) events->push_back(std::move(*event));
      }
    };
    vorn::testing::run_until_done(io, drain());
    return pulled;
  }

  static testing::ScratchDir* scratch;
  static BusyboxLayout* layout;
  static DockerRegistry* plain;

  // Members are destroyed from the last to the first, so the store is let go before its directory
  // and before the io context.
  asio::io_context io;
  testing::ScratchDir dir;
  std::shared_ptr<ImageStore> store;
  // Collects the debug log of the image code, in which the reuse test counts a message.
  logging::ScopedCapture capture{"vorn_image=debug"};
};

testing::ScratchDir* RegistryInterop::scratch = nullptr;
BusyboxLayout* RegistryInterop::layout = nullptr;
DockerRegistry* RegistryInterop::plain = nullptr;

// Compares each document with the bytes of the layout, and the index also with what skopeo reads,
// so an error shared by client and layout would show.
TEST_F(RegistryInterop, TheClientFetchesWhatSkopeoPutThere) {
  auto c = client(plain->host() + "/t/bb:1");
  const FetchedManifest index = testing::run_value(io, c->get_manifest("1"));
  EXPECT_EQ(index.content, layout->index.content);
  EXPECT_EQ(index.digest, layout->index.digest());
  EXPECT_EQ(index.content, testing::skopeo_raw(plain->host() + "/t/bb:1"));
  // The client was made for the tag "1", yet it can fetch any manifest of the repository by its
  // digest.
  const FetchedManifest bsd =
      testing::run_value(io, c->get_manifest(layout->freebsd.digest().text()));
  EXPECT_EQ(bsd.content, layout->freebsd.content);
  EXPECT_EQ(bsd.media_type, "application/vnd.oci.image.manifest.v1+json");
  for (const std::string& blob : layout->freebsd_layers) {
    const Digest digest = Digest::sha256_of(std::string_view(blob));
    const fs::path target = dir.path() / std::string(digest.hex());
    // The same "part" path is used for each layer in turn, so a finished download must leave
    // nothing there that disturbs the next.
    vorn::testing::run_until_done(io,
                                  c->get_blob(digest, blob.size(), dir.path() / "part", target));
    EXPECT_EQ(testing::file_bytes(target), blob);
  }
}

TEST_F(RegistryInterop, BasicAndBearerRegistriesLetTheRightClientsIn) {
  {
    // The block ends this registry before the bearer half begins.
    DockerRegistry basic(DockerRegistry::Auth::Htpasswd);
    testing::skopeo({"copy", "--preserve-digests", "--dest-tls-verify=false", "--dest-creds",
                     std::string(DockerRegistry::kTestUser) + ":" + DockerRegistry::kTestPassword,
                     "oci:" + layout->dir.string() + ":bsd",
                     "docker://" + basic.host() + "/t/b:1"});
    auto good = client(basic.host() + "/t/b:1",
                       RegistryAuth{DockerRegistry::kTestUser, DockerRegistry::kTestPassword});
    EXPECT_EQ(testing::run_value(io, good->get_manifest("1")).content, layout->freebsd.content);
    // The right user with a wrong password must give the error kind Unauthorized, not a general
    // registry error.
    auto wrong = client(basic.host() + "/t/b:1", RegistryAuth{DockerRegistry::kTestUser, "nope"});
    try {
      (void)testing::run_value(io, wrong->get_manifest("1"));
      // Records the failure without leaving the test, so the bearer half still runs.
      ADD_FAILURE() << "wrong credentials were let in";
    } catch (const ImageError& e) {
      EXPECT_EQ(e.kind(), ImageError::Kind::Unauthorized) << e.what();
    }
  }
  testing::FakeRegistry tokens;
  // Stands in for the token service and grants the same token to whoever asks.
  tokens.handle([](const testing::RecordedRequest&) {
    return testing::make_reply(200, R"({"token":"granted"})");
  });
  DockerRegistry bearer(DockerRegistry::Auth::Silly, tokens.url("/token"));
  testing::skopeo({"copy", "--preserve-digests", "--dest-tls-verify=false",
                   "oci:" + layout->dir.string() + ":bsd", "docker://" + bearer.host() + "/t/s:1"});
  // The upload by skopeo may have asked for tokens too, so only requests after this point are
  // counted.
  const std::size_t before = tokens.requests().size();
  auto anonymous = client(bearer.host() + "/t/s:1");
  EXPECT_EQ(testing::run_value(io, anonymous->get_manifest("1")).content, layout->freebsd.content);
  const auto requests = tokens.requests();
  ASSERT_EQ(requests.size(), before + 1);
  // The client asks for no more than the pull right, on this one repository.
  EXPECT_EQ(requests.back().target, "/token?scope=repository:t/s:pull&service=vorn-test");
}

// The tag names an index, and the image chosen from it is the FreeBSD one. The second pull must
// find the blobs and the configuration in the store.
TEST_F(RegistryInterop, PullingTheIndexTagStoresTheFreebsdImageAndThenReusesIt) {
  const std::string reference = plain->host() + "/t/bb:1";
  std::vector<PullProgress> events;
  const PulledImage pulled = pull(reference, &events);
  EXPECT_EQ(pulled.manifest_digest, layout->freebsd.digest());
  // The manifest is kept exactly as received; writing it out anew could change its bytes and so
  // its digest.
  EXPECT_EQ(testing::file_bytes(store->manifest_meta_path(pulled.manifest_digest)),
            testing::skopeo_raw(plain->host() + "/t/bb@" + layout->freebsd.digest().text()));
  // The index file is keyed by the canonical reference. `reference` already has host, repository
  // and tag, so it serves as the key unchanged.
  const RepositoryEntry entry =
      vorn::testing::run_until_done(io, store->read_repositories()).repositories.at(reference);
  // The entry remembers which index the image was chosen from, and that document is stored as
  // well.
  EXPECT_EQ(entry.manifest_list_digest, layout->index.digest());
  EXPECT_EQ(testing::file_bytes(store->manifest_meta_path(layout->index.digest())),
            layout->index.content);
  // Resolving and Resolved come first, then two events per layer, then Stored: two layers would
  // give 2 + 4 + 1 = 7.
  ASSERT_EQ(events.size(), 2u + 2 * layout->freebsd_layers.size() + 1);
  EXPECT_EQ(events[0], (PullProgress{PullProgress::Resolving{reference}}));
  EXPECT_EQ(events[1], (PullProgress{PullProgress::Resolved{layout->freebsd.digest(),
                                                            Platform::make("freebsd", "amd64")}}));
  // The first layer's end directly follows its start, with no event of another layer between them.
  EXPECT_TRUE(std::holds_alternative<PullProgress::LayerDownloading>(events[2].event));
  EXPECT_TRUE(std::holds_alternative<PullProgress::LayerDownloaded>(events[3].event));
  EXPECT_EQ(events.back(), (PullProgress{PullProgress::Stored{layout->freebsd.digest()}}));
  // The layers of the result are in the order of the manifest, so they can be compared by
  // position.
  for (std::size_t i = 0; i < layout->freebsd_layers.size(); ++i) {
    EXPECT_EQ(testing::file_bytes(store->blob_path(pulled.layers[i].digest)),
              layout->freebsd_layers[i]);
  }

  // Taken after the first pull; the second one must not raise it.
  const std::size_t blob_gets = plain->logged("GET", "/v2/t/bb/blobs/");
  events.clear();
  (void)pull(reference, &events);
  EXPECT_EQ(plain->logged("GET", "/v2/t/bb/blobs/"), blob_gets);
  EXPECT_TRUE(std::holds_alternative<PullProgress::LayerPresent>(events[2].event));
  // Exactly one such message for two pulls: the first fetched the configuration, the second found
  // it.
  EXPECT_EQ(capture.count({.message = "image config already present"}), 1u);

  // Without Linux emulation a plain linux/amd64 manifest is refused.
  try {
    (void)pull(plain->host() + "/t/lin:1");
    ADD_FAILURE() << "a linux image was taken without emulation";
  } catch (const ImageError& e) {
    // The message lists what the registry offers, so a user can see why nothing matched.
    EXPECT_EQ(std::string(e.what()), "no matching platform for freebsd/amd64 in " + plain->host() +
                                         "/t/lin:1; available: [linux/amd64]");
  }
}

// Each pull asks for the tag again, because a tag can be moved to another image, but content found
// by digest is not fetched twice. That makes eight manifest requests against one request per blob.
TEST_F(RegistryInterop, EightConcurrentPullsFetchEachBlobOnce) {
  // A registry of its own has a log that starts empty, so the totals can be compared without a
  // count taken beforehand.
  DockerRegistry own;
  testing::copy_layout_to(*layout, "bsd", own.host() + "/t/eight:1");
  const std::string reference = own.host() + "/t/eight:1";
  auto one = [&]() -> asio::awaitable<void> {
    (void)co_await store->pull(ImageReference::parse(reference), {},
                               PlatformPolicy::for_host(false));
  };
  auto all = [&]() -> asio::awaitable<void> {
    const auto ex = co_await asio::this_coro::executor;
    std::vector<decltype(asio::co_spawn(ex, one(), asio::use_awaitable))> pulls;
    for (int i = 0; i < 8; ++i) pulls.push_back(asio::co_spawn(ex, one(), asio::use_awaitable));
    for (auto& p : pulls) co_await std::move(p);
  };
  vorn::testing::run_until_done(io, all());
  // The config and each layer once, whatever the number of pulls.
  EXPECT_EQ(own.logged("GET", "/v2/t/eight/blobs/"), 1u + layout->freebsd_layers.size());
  EXPECT_EQ(own.logged("GET", "/v2/t/eight/manifests/1"), 8u);
}

// Covers the way from pull through tag to push, for an OCI image and for a Docker one. The log of
// the registry shows which requests a push makes.
TEST_F(RegistryInterop, APushedImageReadsBackByteForByte) {
  (void)pull(plain->host() + "/t/bb:1");
  (void)pull(plain->host() + "/t/lin:1", nullptr, true);
  const auto copy = ImageReference::parse(plain->host() + "/t/copy:1");
  // Gives the stored image a second name, under which the push then finds it.
  vorn::testing::run_until_done(io,
                                store->tag(ImageReference::parse(plain->host() + "/t/bb:1"), copy));
  // The tag bb:1 is an index in the registry, but what gets pushed is the one image chosen from
  // it, so copy:1 reads back as the FreeBSD manifest.
  const Digest pushed = testing::run_value(io, store->push(copy, std::nullopt));
  EXPECT_EQ(pushed, layout->freebsd.digest());
  EXPECT_EQ(testing::skopeo_raw(plain->host() + "/t/copy:1"), layout->freebsd.content);
  // One configuration plus the layers. In the first push each of these blobs costs a HEAD, a POST
  // to open the upload and a PUT to finish it.
  const std::size_t blobs = 1 + layout->freebsd_layers.size();
  EXPECT_EQ(plain->logged("HEAD", "/v2/t/copy/blobs/"), blobs);
  EXPECT_EQ(plain->logged("POST", "/v2/t/copy/blobs/uploads/"), blobs);
  EXPECT_EQ(plain->logged("PUT", "/v2/t/copy/blobs/uploads/"), blobs);
  EXPECT_EQ(plain->logged("PUT", "/v2/t/copy/manifests/1"), 1u);

  // Again: every blob is there, so only the HEADs and the manifest.
  (void)testing::run_value(io, store->push(copy, std::nullopt));
  // The log keeps the first push, so the HEADs double while the count of uploads stays as it was.
  EXPECT_EQ(plain->logged("HEAD", "/v2/t/copy/blobs/"), 2 * blobs);
  EXPECT_EQ(plain->logged("POST", "/v2/t/copy/blobs/uploads/"), blobs);
  EXPECT_EQ(plain->logged("PUT", "/v2/t/copy/manifests/1"), 2u);

  // The Docker v2s2 manifest keeps its media type.
  const auto lin_copy = ImageReference::parse(plain->host() + "/t/lincopy:1");
  // The Linux image is in the store only because the pull at the top of this test allowed Linux.
  vorn::testing::run_until_done(
      io, store->tag(ImageReference::parse(plain->host() + "/t/lin:1"), lin_copy));
  (void)testing::run_value(io, store->push(lin_copy, std::nullopt));
  const FetchedManifest back =
      testing::run_value(io, client(plain->host() + "/t/lincopy:1")->get_manifest("1"));
  // Content and media type must both survive: the same bytes sent under the OCI type would pass
  // the first check and fail the second.
  EXPECT_EQ(back.content, layout->linux.content);
  EXPECT_EQ(back.media_type, kDockerManifest);
}

// Both manifests are otherwise well formed, so the declared size is the only ground for refusal.
// The request log, the temporary directory and the peak memory together show that no body was
// taken in.
TEST_F(RegistryInterop, OutsizedBlobsAreRefusedBeforeTheirBodiesAreRead) {
  DockerRegistry own;
  // Has a single diff id to match the single layer; a different number would bring its own error.
  const std::string small_config =
      R"({"architecture":"amd64","os":"freebsd","rootfs":{"type":"layers","diff_ids":["sha256:)" +
      std::string(64, 'a') + R"("]}})";
  const std::string layer = "layer bytes";
  const Digest layer_digest = Digest::sha256_of(std::string_view(layer));
  // A configuration of 64 MiB, honestly declared: valid JSON the reader would take whole.
  const std::uint64_t big_size = std::uint64_t{64} << 20;
  // Needs a value here because it is set inside the block and used after it.
  Digest big_digest = Digest::of_empty();
  {
    // The block frees the 64 MiB text before any memory is measured.
    std::string big = small_config;
    // Takes off the closing brace so that one more member can follow. The filling stops two bytes
    // short, at 67108862, and the closing quote and brace bring the text to exactly 67108864.
    big.pop_back();
    big += R"(,"comment":")";
    big.append(big_size - big.size() - 2, 'x');
    big += "\"}";
    ASSERT_EQ(big.size(), big_size);
    big_digest = Digest::sha256_of(std::string_view(big));
    testing::put_file(dir.path() / "big", big);
  }
  testing::put_file(dir.path() / "small", small_config);
  testing::put_file(dir.path() / "layer", layer);
  const Digest small_digest = Digest::sha256_of(std::string_view(small_config));
  // The layer's declared size is far beyond any free space of this machine.
  const std::uint64_t huge = std::uint64_t{1} << 50;
  // `refused` is the blob that must never be requested, and `error` is a part of the expected
  // message, not all of it.
  struct Case {
    std::string repository;
    std::string manifest;
    Digest refused;
    std::string error;
  };
  // The limit for a configuration is fixed, 4194304 bytes or 4 MiB, and is checked in full. The
  // layer's message is cut off before its limit, which depends on the free space of the machine.
  const std::vector<Case> cases = {
      {"t/bigconfig", interop_manifest(big_digest, big_size, layer_digest, layer.size()),
       big_digest,
       fmt::format("blob {} is declared as {} bytes, more than the 4194304 bytes an image "
                   "configuration may have",
                   big_digest.text(), big_size)},
      {"t/hugelayer", interop_manifest(small_digest, small_config.size(), layer_digest, huge),
       layer_digest,
       fmt::format("blob {} is declared as {} bytes, more than the ", layer_digest.text(), huge)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.repository);
    auto pusher = RegistryClient::for_push(
        io.get_executor(), ImageReference::parse(own.host() + "/" + c.repository + ":1"), {});
    // The blobs go first, because the registry refuses a manifest that names blobs it does not
    // have.
    for (const auto& [digest, file] :
         {std::pair{big_digest, "big"}, {small_digest, "small"}, {layer_digest, "layer"}}) {
      vorn::testing::run_until_done(io, pusher->push_blob(digest, dir.path() / file));
    }
    vorn::testing::run_until_done(
        io, pusher->put_manifest("1", c.manifest, "application/vnd.oci.image.manifest.v1+json"));

    // Resetting must come before the pull and after the 64 MiB text was built, or that text would
    // still count in the peak.
    interop_reset_peak();
    const std::size_t before = interop_status_bytes("VmRSS:");
    // If the reset had no effect, the old peak would make the measurement meaningless, so the test
    // stops here. The 8 MiB leave room for small changes between the two readings.
    ASSERT_LT(interop_status_bytes("VmHWM:"), before + (8U << 20)) << "the peak was not reset";
    const std::string error = testing::image_error_text([&] {
      (void)testing::run_value(
          io, store->pull(ImageReference::parse(own.host() + "/" + c.repository + ":1"),
                          std::nullopt, PlatformPolicy::for_host(false)));
    });
    const std::size_t peak = interop_status_bytes("VmHWM:");
    // The message has to begin with the registry, the blob and the repository, hence position 0.
    EXPECT_EQ(error.find(fmt::format("registry {}: GET blob {} for {}: ", own.host(),
                                     c.refused.text(), c.repository)),
              0U)
        << error;
    EXPECT_NE(error.find(c.error), std::string::npos) << error;
    // Although the message speaks of a GET, none reached the registry: the size in the manifest
    // was enough.
    EXPECT_EQ(own.logged("GET", "/v2/" + c.repository + "/blobs/" + c.refused.text()), 0U);
    // A refused pull leaves no partial download behind.
    EXPECT_TRUE(fs::is_empty(dir.path() / "images" / "tmp"));
    // Taking the smaller of the two values keeps the unsigned subtraction from wrapping around
    // when the peak lies below the earlier reading.
    std::cout << "[ measured ] " << c.repository << ": peak resident set "
              << ((peak - std::min(peak, before)) >> 20) << " MiB above the " << (before >> 20)
              << " MiB before the pull\n";
    // Half of the 64 MiB that holding the configuration would take, with enough room for the
    // ordinary work of a pull.
    EXPECT_LT(peak, before + (32U << 20));
  }
}

}  // namespace
}  // namespace vorn::image
