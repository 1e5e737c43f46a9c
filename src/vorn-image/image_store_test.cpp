/*
 * Drives the image store against real files in a scratch directory and compares paths, file bytes,
 * error texts and log records with exact expected values. The fixture supplies a fresh directory
 * and a runtime, and its helper turns a store coroutine into a blocking call whose result or
 * exception reaches the test body. Tests that list images write the configuration and manifest
 * first and the index entry after them, since the entry leads to the manifest and the manifest to
 * the configuration. Two tests start this same program again as a child process, steered by an
 * environment variable, because the temporary name counter and the index's lock file concern whole
 * processes.
 */
#include "vorn-image/image_store.hpp"

#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstdlib>

#include "vorn-base/async/runtime.hpp"
#include "vorn-base/log/log_capture.hpp"
#include "vorn-base/testing/async_run.hpp"
#include "vorn-image/testing/files.hpp"
#include "vorn-image/testing/outcome.hpp"
#include "vorn-image/testing/temp_dir.hpp"

namespace vorn::image {
namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;

// Repeats one character 64 times, so 'c' gives "sha256:ccc...". The character must be a lowercase
// hex digit. The result is well formed but is not the hash of any content used here, so a test can
// file arbitrary bytes under it.
Digest digest_of(char c) { return Digest::from_str("sha256:" + std::string(64, c)); }

// A layer type that zip_layers accepts and that reports gzip compression.
const std::string kGzip = "application/vnd.oci.image.layer.v1.tar+gzip";

// gtest builds a new fixture object for each test, so no store, index or directory is carried from
// one test to the next.
class ImageStoreTest : public ::testing::Test {
 protected:
  template <class T>
  T run(asio::awaitable<T> work) {
    // An exception thrown by the coroutine comes out of this call; the error text checks below
    // depend on that.
    return vorn::testing::run_on(rt_, std::move(work));
  }
  std::shared_ptr<ImageStore> open_store() { return run(ImageStore::open(root())); }
  // One level below the scratch directory, so the root does not exist until a store is opened, and
  // tests can put their own files beside it on the same file system.
  fs::path root() const { return dir_.path() / "images"; }

  // Stores documents for an image of the given layers and records it under `key`.
  void store_image(ImageStore& store, const std::string& key, const std::vector<Digest>& layers,
                   std::size_t diff_ids) {
    // The configuration is built first because the manifest embeds its digest. The number of diff
    // ids is a separate argument from the layers, so a caller can store an image whose two lists
    // disagree.
    std::string config = R"({"architecture":"amd64","os":"freebsd","rootfs":{"type":"layers",)"
                         R"("diff_ids":[)";
    for (std::size_t i = 0; i < diff_ids; ++i) {
      // Diff ids run from 'a' upwards: two of them are "sha256:aaa..." and "sha256:bbb...". Past
      // six the letters leave the hex range and no longer form a digest.
      config += (i ? ",\"" : "\"") + digest_of(static_cast<char>('a' + i)).text() + "\"";
    }
    config += R"(]},"config":{"Cmd":["sh"]},"created":"2024-05-06T07:08:09Z"})";
    const Digest config_digest = Digest::sha256_of(config);
    std::string manifest = R"({"schemaVersion":2,"config":{"mediaType":"c","digest":")" +
                           config_digest.text() + R"(","size":1},"layers":[)";
    for (std::size_t i = 0; i < layers.size(); ++i) {
      // Sizes count up from 10 so that layers can be told apart: the second layer of an image
      // declares 11.
      manifest += (i ? "," : "") + std::string(R"({"mediaType":")") + kGzip + R"(","digest":")" +
                  layers[i].text() + R"(","size":)" + std::to_string(10 + i) + "}";
    }
    manifest += "]}";
    // Taken over the finished text, because the file name must be the digest of the exact bytes
    // stored.
    const Digest manifest_digest = Digest::sha256_of(manifest);
    testing::put_file(store.config_meta_path(config_digest), config);
    testing::put_file(store.manifest_meta_path(manifest_digest), manifest);
    // Recorded once both documents are in place, so the index does not point at a manifest that is
    // not there yet. The entry has no list digest, as for an image fetched without an index.
    run(store.record_repository(
        key, RepositoryEntry{std::nullopt, manifest_digest, Platform::make("freebsd", "amd64")}));
  }

  // Declared before the runtime and therefore destroyed after it: the directory outlives the
  // runtime that works in it.
  testing::ScratchDir dir_;
  Runtime rt_{Runtime::Options{.worker_threads = 2, .blocking_threads = 4}};
};

TEST_F(ImageStoreTest, OpenMakesTheFourDirectoriesAndChangesNothingTheSecondTime) {
  auto store = open_store();
  for (const char* sub : {"blobs/sha256", "tmp", "meta/manifests", "meta/configs"}) {
    EXPECT_TRUE(fs::is_directory(root() / sub)) << sub;
  }
  // Stands for a write that was in progress earlier; opening the store again must leave it alone.
  testing::put_file(root() / "tmp" / "left-over", "x");
  // Gathers every path below the root, relative to it. Sorting is needed because directory
  // iteration has no defined order, and the two results are compared as sequences.
  const auto listing = [&] {
    std::vector<std::string> names;
    for (const auto& e : fs::recursive_directory_iterator(root())) {
      names.push_back(fs::relative(e.path(), root()).string());
    }
    std::sort(names.begin(), names.end());
    return names;
  };
  const auto before = listing();
  auto again = open_store();
  EXPECT_EQ(listing(), before);
  EXPECT_EQ(testing::file_bytes(root() / "tmp" / "left-over"), "x");
  // Opening does not create the index, and reading an absent index gives an empty one instead of
  // an error.
  EXPECT_FALSE(fs::exists(again->repositories_path()));
  EXPECT_TRUE(run(again->read_repositories()).repositories.empty());
}

TEST_F(ImageStoreTest, OpenNamesTheDirectoryItCouldNotMake) {
  // A regular file where a parent directory is needed makes directory creation fail with "Not a
  // directory". The expected message names blobs/sha256 in full, not the ancestor that caused the
  // failure.
  const fs::path file = dir_.path() / "plain";
  testing::put_file(file, "");
  EXPECT_EQ(testing::image_error_text([&] { (void)run(ImageStore::open(file / "images")); }),
            "image store I/O at " + (file / "images" / "blobs" / "sha256").string() +
                ": Not a directory");
}

TEST_F(ImageStoreTest, NamesFilesByTheirDigests) {
  auto store = open_store();
  const Digest d = digest_of('c');
  EXPECT_EQ(store->blob_path(d), root() / "blobs" / "sha256" / std::string(64, 'c'));
  // Both kinds of metadata add ".json" to the hex digits, while a blob is named by the digits
  // alone.
  EXPECT_EQ(store->manifest_meta_path(d),
            root() / "meta" / "manifests" / (std::string(64, 'c') + ".json"));
  EXPECT_EQ(store->config_meta_path(d),
            root() / "meta" / "configs" / (std::string(64, 'c') + ".json"));
  EXPECT_EQ(store->repositories_path(), root() / "meta" / "repositories.json");
}

TEST_F(ImageStoreTest, TheIndexFileHasItsExactBytes) {
  auto store = open_store();
  // An empty map is written as {} on one line, with no line break inside it.
  EXPECT_EQ(render_repositories(RepositoriesFile{}), "{\n  \"repositories\": {}\n}");
  run(store->record_repository(
      "docker.io/library/alpine:3.19",
      RepositoryEntry{digest_of('1'), digest_of('2'), Platform::make("freebsd", "amd64")}));
  // Sets the two optional platform fields, which the first entry leaves out, and puts a quotation
  // mark in the last one so that the text has to escape it.
  Platform arm{"linux", "arm64", "v8", "x\"y"};
  run(store->record_repository("localhost:5000/app:dev",
                               RepositoryEntry{std::nullopt, digest_of('3'), arm}));
  EXPECT_EQ(testing::file_bytes(store->repositories_path()),
            "{\n"
            "  \"repositories\": {\n"
            "    \"docker.io/library/alpine:3.19\": {\n"
            "      \"manifest_list_digest\": \"" +
                digest_of('1').text() +
                "\",\n"
                "      \"manifest_digest\": \"" +
                digest_of('2').text() +
                "\",\n"
                "      \"platform\": {\n"
                "        \"os\": \"freebsd\",\n"
                "        \"architecture\": \"amd64\"\n"
                "      }\n"
                "    },\n"
                "    \"localhost:5000/app:dev\": {\n"
                "      \"manifest_digest\": \"" +
                digest_of('3').text() +
                "\",\n"
                "      \"platform\": {\n"
                "        \"os\": \"linux\",\n"
                "        \"architecture\": \"arm64\",\n"
                "        \"variant\": \"v8\",\n"
                "        \"os.version\": \"x\\\"y\"\n"
                "      }\n"
                "    }\n"
                "  }\n"
                "}");
  // Reading the file back must undo the escaping: x\"y in the file is x"y in the platform again.
  const RepositoriesFile back = run(store->read_repositories());
  ASSERT_EQ(back.repositories.size(), 2u);
  EXPECT_EQ(back.repositories.at("localhost:5000/app:dev").platform, arm);
}

TEST_F(ImageStoreTest, KeysKeepByteOrderAndALaterRecordReplacesTheEntry) {
  auto store = open_store();
  const Platform p = Platform::make("freebsd", "amd64");
  // The keys go in as 9, then 10, then 9 again. Byte order compares '1' with '9' at the first
  // differing position, so a:10 comes before a:9 although the number is larger. The third call
  // replaces the digest of the first and adds no entry, leaving two keys.
  run(store->record_repository("docker.io/library/a:9",
                               RepositoryEntry{std::nullopt, digest_of('9'), p}));
  run(store->record_repository("docker.io/library/a:10",
                               RepositoryEntry{std::nullopt, digest_of('1'), p}));
  run(store->record_repository("docker.io/library/a:9",
                               RepositoryEntry{std::nullopt, digest_of('8'), p}));
  const RepositoriesFile file = run(store->read_repositories());
  std::vector<std::string> keys;
  for (const auto& [key, entry] : file.repositories) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"docker.io/library/a:10", "docker.io/library/a:9"}));
  EXPECT_EQ(file.repositories.at("docker.io/library/a:9").manifest_digest, digest_of('8'));
  const std::string text = testing::file_bytes(store->repositories_path());
  // The order holds in the file's text too, not just in the map that was read from it.
  EXPECT_LT(text.find("a:10"), text.find("a:9"));
}

TEST_F(ImageStoreTest, AMalformedIndexFileFailsToRead) {
  auto store = open_store();
  const std::string upper = "sha256:" + std::string(64, 'A');
  const std::string path = store->repositories_path().string();
  // Columns count from 1 and point at the last character of the offending part. In the first case
  // 40 characters precede the digest, whose 71 characters and two quotes end at column 113. A
  // missing field is reported at the closing brace of its object: column 2 for {} and 63 for the
  // entry without manifest_digest. The last case must be accepted: null counts as an absent list
  // digest, and the unknown fields x and y are ignored.
  const std::pair<std::string, std::string> cases[] = {
      {R"({"repositories":{"k":{"manifest_digest":")" + upper +
           R"(","platform":{"os":"a","architecture":"b"}}}})",
       "failed to parse repositories.json " + path + ": invalid digest \"" + upper +
           "\": digest hex must be lowercase [0-9a-f] at line 1 column 113"},
      {R"({})", "failed to parse repositories.json " + path +
                    ": missing field `repositories` at line 1 column 2"},
      {R"({"repositories":{"k":{"platform":{"os":"a","architecture":"b"}}}})",
       "failed to parse repositories.json " + path +
           ": missing field `manifest_digest` at line 1 column 63"},
      {R"({"repositories":{"k":5}})", "failed to parse repositories.json " + path +
                                          ": invalid type: integer `5`, expected struct "
                                          "RepositoryEntry at line 1 column 22"},
      {R"({"repositories":{"k":{"manifest_list_digest":null,"manifest_digest":")" +
           digest_of('a').text() + R"(","platform":{"os":"a","architecture":"b"},"x":1}},"y":2})",
       "ok"},
  };
  for (const auto& [bytes, expected] : cases) {
    // Written straight to the path, past the store's own writer, which could not produce such
    // content. The store keeps no copy of the index, so the next read sees these bytes.
    testing::put_file(store->repositories_path(), bytes);
    EXPECT_EQ(testing::image_error_text([&] { (void)run(store->read_repositories()); }), expected);
  }
}

TEST_F(ImageStoreTest, TemporaryNamesCountUpByOne) {
  auto store = open_store();
  // Takes the digits after the last hyphen, so "meta-4711-5" gives 5 whatever the label and
  // process id are.
  const auto counter_of = [](const fs::path& p) {
    const std::string name = p.filename().string();
    return std::stoull(name.substr(name.rfind('-') + 1));
  };
  const fs::path first = store->tmp_path("meta");
  const fs::path second = store->tmp_path("meta");
  EXPECT_EQ(first.parent_path(), root() / "tmp");
  EXPECT_TRUE(first.filename().string().starts_with("meta-" + std::to_string(::getpid()) + "-"));
  EXPECT_EQ(counter_of(second), counter_of(first) + 1);
  // The counter is the process's, not the store's.
  auto other = run(ImageStore::open(dir_.path() / "other"));
  // This is the third name drawn, hence first + 2, though both the store and the label differ. The
  // exact sum also shows that opening a store draws no temporary name.
  EXPECT_EQ(counter_of(other->tmp_path("blob")), counter_of(first) + 2);
}

// Run alone in a fresh process by the test below, with VORN_IMAGE_TMP_PROBE naming the file that
// receives the process's first temporary name.
TEST(ImageStoreProcess, TheFirstTemporaryNameOfANewProcessEndsInZero) {
  // The child process runs this same test body. With the variable set it writes its first name and
  // returns before the part that forks, so the child does not start a further one.
  if (const char* probe = std::getenv("VORN_IMAGE_TMP_PROBE")) {
    // Built with the constructor instead of open, so no directory is created; tmp_path merely
    // composes a name.
    const ImageStore store(fs::path(probe).parent_path());
    testing::put_file(probe, store.tmp_path("meta").filename().string());
    return;
  }
  testing::ScratchDir dir;
  const fs::path probe = dir.path() / "name";
  // The fork alone would not do: the child would inherit the counter's present value. Replacing
  // its program image with exec starts the counter afresh while the process id stays the same.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::setenv("VORN_IMAGE_TMP_PROBE", probe.c_str(), 1);
    // Selects this one test, so that no other test in the new process draws a name before it.
    std::string filter =
        "--gtest_filter=ImageStoreProcess.TheFirstTemporaryNameOfANewProcessEndsInZero";
    // The first element is just the name shown to the program; what runs is the path given to
    // execv. If execv fails, the child leaves with status 127, which the parent's check of the
    // exit status reports.
    char* argv[] = {const_cast<char*>("vorn-image-tests"), filter.data(), nullptr};
    ::freopen("/dev/null", "w", stdout);
    ::execv("/proc/self/exe", argv);
    ::_exit(127);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  // The process id in the name is the value fork returned, because exec does not change it.
  EXPECT_EQ(testing::file_bytes(probe), "meta-" + std::to_string(child) + "-0");
  (void)this;
}

TEST_F(ImageStoreTest, WritesMetadataWholeOrReportsThePathThatFailed) {
  auto store = open_store();
  const fs::path target = root() / "meta" / "configs" / "x.json";
  run(store->write_meta_atomic(target, "first"));
  // The second write goes over an existing file and must leave its content alone, with nothing of
  // the first.
  run(store->write_meta_atomic(target, "second"));
  EXPECT_EQ(testing::file_bytes(target), "second");

  // The temporary file can be written but the rename fails, as the target's folder does not exist.
  // The error therefore names the target.
  const fs::path nowhere = root() / "missing" / "x.json";
  EXPECT_EQ(testing::image_error_text([&] { run(store->write_meta_atomic(nowhere, "b")); }),
            "image store I/O at " + nowhere.string() + ": No such file or directory");
  // The staging file of the failed rename is removed with the failure.
  bool kept = false;
  // Looks for the content "b", which nothing else in this test writes, so the check needs no
  // knowledge of the temporary file's name.
  for (const auto& e : fs::directory_iterator(root() / "tmp"))
    kept = kept || testing::file_bytes(e.path()) == "b";
  EXPECT_FALSE(kept);

  // With tmp gone the failure comes one step earlier, and the error names the temporary file
  // instead. Its process id and counter vary, so the text is compared at its start and end.
  fs::remove_all(root() / "tmp");
  const std::string text =
      testing::image_error_text([&] { run(store->write_meta_atomic(target, "third")); });
  EXPECT_TRUE(text.starts_with("image store I/O at " + (root() / "tmp" / "meta-").string()))
      << text;
  EXPECT_TRUE(text.ends_with(": No such file or directory")) << text;
  // A write that fails before the rename leaves the target's earlier content untouched.
  EXPECT_EQ(testing::file_bytes(target), "second");
}

TEST_F(ImageStoreTest, PairsLayersWithDiffIds) {
  ImageManifest manifest;
  manifest.layers = {
      Descriptor{kGzip, digest_of('1'), 10},
      Descriptor{"application/vnd.docker.image.rootfs.diff.tar", digest_of('2'), 20}};
  const auto layers = zip_layers(manifest, {digest_of('a'), digest_of('b')}, "app:1");
  ASSERT_EQ(layers.size(), 2u);
  // A pair joins the blob digest, type and size from the manifest with the diff id at the same
  // position in the configuration.
  EXPECT_EQ(layers[1], (LayerDescriptor{digest_of('2'), digest_of('b'),
                                        "application/vnd.docker.image.rootfs.diff.tar", 20}));
  EXPECT_EQ(layers[0].compression(), LayerCompression::Gzip);
  EXPECT_EQ(layers[1].compression(), LayerCompression::None);

  EXPECT_EQ(testing::image_error_text([&] {
              (void)zip_layers(manifest, {digest_of('a'), digest_of('b'), digest_of('c')}, "R");
            }),
            "image R: manifest has 2 layers but config lists 3 diff_ids");
  // The counts agree again in the call below, so the layer type is what gets refused.
  manifest.layers[1].media_type = "application/x-tar";
  EXPECT_EQ(testing::image_error_text([&] {
              (void)zip_layers(manifest, {digest_of('a'), digest_of('b')}, "R");
            }),
            "unsupported media type \"application/x-tar\" for image layer");
}

TEST_F(ImageStoreTest, AStoredIndexIsNoManifest) {
  // Has no media type of its own. With an empty hint, the manifests field is what marks it as an
  // index.
  const std::string index = R"({"manifests":[]})";
  EXPECT_EQ(testing::image_error_text([&] { (void)parse_image_manifest(index, "", "app:1"); }),
            "unsupported media type \"\" for nested image index for app:1 (expected an image "
            "manifest)");
  // The parameter after the semicolon must not hide the index type, and the message repeats the
  // hint in full.
  EXPECT_EQ(testing::image_error_text([&] {
              (void)parse_image_manifest(index, "application/vnd.oci.image.index.v1+json; x=1",
                                         "app:1");
            }),
            "unsupported media type \"application/vnd.oci.image.index.v1+json; x=1\" for nested "
            "image index for app:1 (expected an image manifest)");
  // Names no type either, and is taken for an image manifest by its content.
  const std::string manifest =
      R"({"config":{"digest":")" + digest_of('c').text() + R"(","size":2},"layers":[]})";
  EXPECT_EQ(parse_image_manifest(manifest, "", "app:1").config.size, 2u);
}

TEST_F(ImageStoreTest, StagingMovesWithinAFileSystemAndCopiesAcrossThem) {
  auto store = open_store();
  // Lies in the same scratch directory as the store, so staging can rename it and the source is
  // gone afterwards.
  const fs::path near = dir_.path() / "near.tar";
  testing::put_file(near, "near");
  const fs::path staged = run(store->stage_blob(near));
  EXPECT_EQ(staged.parent_path(), root() / "tmp");
  EXPECT_TRUE(staged.filename().string().starts_with("blob-"));
  EXPECT_EQ(testing::file_bytes(staged), "near");
  EXPECT_FALSE(fs::exists(near));

  // /dev/shm is a memory file system, apart from the one the temporary directory is on.
  struct stat shm {
  }, store_fs{};
  ASSERT_EQ(::stat("/dev/shm", &shm), 0);
  ASSERT_EQ(::stat(root().c_str(), &store_fs), 0);
  // Stops the test if both directories are on one device, since staging would then move the file
  // and the copying path would not run.
  ASSERT_NE(shm.st_dev, store_fs.st_dev) << "the test needs two file systems";
  testing::ScratchDir far_dir("vorn-image", "/dev/shm");
  const fs::path far = far_dir.path() / "far.tar";
  testing::put_file(far, "far");
  const fs::path copied = run(store->stage_blob(far));
  EXPECT_EQ(testing::file_bytes(copied), "far");
  // Copying leaves the source in place, unlike the move above; whoever supplied the file still has
  // it.
  EXPECT_EQ(testing::file_bytes(far), "far");

  // Caught by hand because staging reports the operating system's error as std::system_error, not
  // as an image error with a store path in its text.
  try {
    (void)run(store->stage_blob(dir_.path() / "absent"));
    FAIL() << "staged a missing file";
  } catch (const std::system_error& e) {
    EXPECT_EQ(e.code(), std::errc::no_such_file_or_directory);
  }
}

TEST_F(ImageStoreTest, RegisteringALocalImageFilesItsPartsAndKeepsStoredBlobs) {
  auto store = open_store();
  const Digest kept = digest_of('1');
  const Digest fresh = digest_of('2');
  // The stored and the rebuilt bytes differ under one digest, so the checks below can tell which
  // of them was kept.
  testing::put_file(store->blob_path(kept), "original");
  const fs::path staged_kept = store->tmp_path("blob");
  const fs::path staged_fresh = store->tmp_path("blob");
  testing::put_file(staged_kept, "rebuilt");
  testing::put_file(staged_fresh, "new layer");
  LocalImage image{"{\"manifest\":1}",
                   "{\"config\":1}",
                   {{kept, staged_kept}, {fresh, staged_fresh}},
                   Platform::make("freebsd", "amd64")};
  // Has to exist before the registration, whose log record is counted at the end.
  logging::ScopedCapture capture;
  run(store->register_local(ImageReference::parse("app:dev"), std::move(image)));

  EXPECT_EQ(testing::file_bytes(store->blob_path(kept)), "original");
  // A layer whose blob is already stored is not taken over: its staged file stays in tmp with its
  // bytes, while the staged file of the new layer is moved away.
  EXPECT_EQ(testing::file_bytes(staged_kept), "rebuilt");
  EXPECT_EQ(testing::file_bytes(store->blob_path(fresh)), "new layer");
  EXPECT_FALSE(fs::exists(staged_fresh));
  const Digest manifest_digest = Digest::sha256_of("{\"manifest\":1}");
  EXPECT_EQ(testing::file_bytes(store->config_meta_path(Digest::sha256_of("{\"config\":1}"))),
            "{\"config\":1}");
  EXPECT_EQ(testing::file_bytes(store->manifest_meta_path(manifest_digest)), "{\"manifest\":1}");
  const RepositoriesFile file = run(store->read_repositories());
  // The short name app:dev is recorded under its canonical text, with the default registry and
  // library prefix filled in. There is no list digest, as the image was not chosen from an index.
  EXPECT_EQ(file.repositories.at("docker.io/library/app:dev"),
            (RepositoryEntry{std::nullopt, manifest_digest, Platform::make("freebsd", "amd64")}));
  EXPECT_EQ(capture.count({.level = logging::Level::info,
                           .target = std::string(kStoreTarget),
                           .message = "locally built image registered",
                           .fields = {{"reference", "docker.io/library/app:dev"},
                                      {"manifest_digest", manifest_digest.text()}}}),
            1u);
}

TEST_F(ImageStoreTest, ListsStoredImagesInKeyOrder) {
  auto store = open_store();
  // Stored before a:1, so the order of the listing cannot come from the order of recording.
  store_image(*store, "docker.io/library/b:1", {digest_of('1'), digest_of('2')}, 2);
  store_image(*store, "docker.io/library/a:1", {digest_of('3')}, 1);
  const std::vector<PulledImage> images = run(store->list());
  ASSERT_EQ(images.size(), 2u);
  EXPECT_EQ(images[0].reference, "docker.io/library/a:1");
  EXPECT_EQ(images[1].reference, "docker.io/library/b:1");
  ASSERT_EQ(images[1].layers.size(), 2u);
  // The second layer pairs blob digest '2' with the second diff id 'b', and its size is 10 + 1 =
  // 11.
  EXPECT_EQ(images[1].layers[1], (LayerDescriptor{digest_of('2'), digest_of('b'), kGzip, 11}));
  EXPECT_EQ(images[1].config.cmd, std::vector<std::string>{"sh"});
  EXPECT_EQ(format_rfc3339(*images[1].created), "2024-05-06T07:08:09Z");

  // One layer against two diff ids. This single image makes the whole listing fail, although the
  // other two are intact. It also shows that the earlier listing is not handed out again once the
  // index has changed.
  store_image(*store, "docker.io/library/c:1", {digest_of('4')}, 2);
  EXPECT_EQ(testing::image_error_text([&] { (void)run(store->list()); }),
            "image docker.io/library/c:1: manifest has 1 layers but config lists 2 diff_ids");

  // The entry is passed in directly and never recorded, so the key k serves only to name it in the
  // message.
  const RepositoryEntry gone{std::nullopt, digest_of('f'), Platform::make("freebsd", "amd64")};
  EXPECT_EQ(testing::image_error_text([&] { (void)run(store->load_image("k", gone)); }),
            "image store corrupt: repositories.json entry k points at missing manifest " +
                digest_of('f').text());
}

TEST_F(ImageStoreTest, APullLockExcludesOneReferenceOnly) {
  auto store = open_store();
  auto scenario = [&]() -> asio::awaitable<std::vector<std::string>> {
    std::vector<std::string> order;
    AsyncMutex::Guard a = co_await store->pull_lock("docker.io/library/a:1");
    // Works on the scenario's own variables by reference, so the scenario has to await it before
    // returning.
    auto second_a = [&]() -> asio::awaitable<void> {
      AsyncMutex::Guard again = co_await store->pull_lock("docker.io/library/a:1");
      order.push_back("second a");
    };
    auto waiting =
        asio::co_spawn(co_await asio::this_coro::executor, second_a(), asio::use_awaitable);
    (void)waiting;
    // Asked for while the lock of a:1 is still held by this same coroutine. If both references
    // shared one lock, this would wait forever.
    AsyncMutex::Guard b = co_await store->pull_lock("docker.io/library/b:1");
    order.push_back("b while a held");
    // Must come before the await below: the other coroutine needs this lock to finish, and the
    // scenario waits for it to finish.
    a.reset();
    co_await std::move(waiting);
    co_return order;
  };
  EXPECT_EQ(run(scenario()), (std::vector<std::string>{"b while a held", "second a"}));
}

// Two processes recording into one store at once: each process's own lock cannot see the other,
// so only the lock on the index's lock file keeps every record.
asio::awaitable<void> record_many(fs::path root, std::string who, int count) {
  // Opens a store object of its own, as separate programs sharing one root would. Keys contain the
  // writer's name and the number, so no two records replace each other.
  auto store = co_await ImageStore::open(root);
  for (int i = 0; i < count; ++i) {
    // Named first, not built inside the co_await (docs/conventions.md).
    RepositoryEntry entry{std::nullopt, Digest::sha256_of(fmt::format("{}{}", who, i)),
                          Platform::make("freebsd", "amd64")};
    co_await store->record_repository(fmt::format("docker.io/{}/app:{}", who, i), std::move(entry));
  }
}

// The other process of the test below, started by it as a fresh run of this program: a child
// forked from a process whose threads run may inherit a lock another thread held (the sanitizer's
// allocator lock, say) and hang on its first allocation.
constexpr const char* kRecordChildRoot = "VORN_TEST_RECORD_CHILD_ROOT";

TEST(ImageStoreChild, RecordsForTheTwoProcessTest) {
  const char* root = std::getenv(kRecordChildRoot);
  // In an ordinary run of all tests the variable is not set and there is no store to write to, so
  // the test is skipped.
  if (root == nullptr) GTEST_SKIP() << "run by TwoProcessesRecordingAtOnceLoseNothing";
  Runtime child_rt(Runtime::Options{.worker_threads = 1, .blocking_threads = 2});
  vorn::testing::run_on(child_rt, record_many(root, "child", 500));
}

TEST_F(ImageStoreTest, TwoProcessesRecordingAtOnceLoseNothing) {
  // Creates the directories before the two processes start. The returned store is dropped, since
  // each side opens its own.
  open_store();
  std::string exe = fs::read_symlink("/proc/self/exe").string();
  std::string filter = "--gtest_filter=ImageStoreChild.RecordsForTheTwoProcessTest";
  std::string root_env = std::string(kRecordChildRoot) + "=" + root().string();
  // Holds bare pointers into the present environment and into root_env, which must stay alive and
  // unchanged until the spawn. Building a separate list keeps the variable out of this process's
  // environment, where later tests would see it. The closing null pointer marks the end.
  std::vector<char*> env;
  for (char** e = environ; *e != nullptr; ++e) env.push_back(*e);
  env.push_back(root_env.data());
  env.push_back(nullptr);
  char* argv[] = {exe.data(), filter.data(), nullptr};
  pid_t child = -1;
  // posix_spawn returns an error number directly, zero meaning that the child was started.
  ASSERT_EQ(::posix_spawn(&child, exe.c_str(), nullptr, nullptr, argv, env.data()), 0);
  // Runs before waiting for the child, so that both processes write during the same period;
  // waiting first would put one after the other.
  run(record_many(root(), "parent", 500));
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // A child that skipped its test would also exit with zero; the count of entries below catches
  // that case.
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;

  auto store = open_store();
  const RepositoriesFile file = run(store->read_repositories());
  // 500 from each side. A writer that replaced the index from an outdated reading would drop the
  // other's records and lower the count.
  EXPECT_EQ(file.repositories.size(), 1000u);
  for (const char* who : {"parent", "child"}) {
    for (int i : {0, 250, 499}) {
      EXPECT_TRUE(file.repositories.contains(fmt::format("docker.io/{}/app:{}", who, i)));
    }
  }
  // Reads the index with a JSON parser other than the program's own, so an agreement between the
  // store's writer and reader on malformed text would show up. print ends its output with a line
  // feed, hence "1000\n".
  const std::string command =
      "python3 -c 'import json,sys; print(len(json.load(open(sys.argv[1]))"
      "[\"repositories\"]))' " +
      store->repositories_path().string() + " > " + (dir_.path() / "count").string();
  ASSERT_EQ(std::system(command.c_str()), 0);
  EXPECT_EQ(testing::file_bytes(dir_.path() / "count"), "1000\n");
}

}  // namespace
}  // namespace vorn::image
