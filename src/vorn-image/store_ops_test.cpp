/*
 * Checks that an ImageStore keeps names and content apart: tag, remove, resolve and list work on
 * the repositories index, while the audit and content removal work on the files beside it. The
 * tests lay down files and records through the fixture, drive the store's coroutines with run(),
 * then look at the index, the disk and the captured log. An unchanged inode of the index stands
 * for "nothing was written".
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "vorn-base/async/runtime.hpp"
#include "vorn-base/log/log_capture.hpp"
#include "vorn-base/testing/async_run.hpp"
#include "vorn-image/image_store.hpp"
#include "vorn-image/testing/files.hpp"
#include "vorn-image/testing/mini_registry.hpp"
#include "vorn-image/testing/outcome.hpp"
#include "vorn-image/testing/temp_dir.hpp"

namespace vorn::image {
namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;
using testing::FixtureImage;

// The inode of a file: a rewrite through a renamed temporary file changes it.
ino_t ops_inode(const fs::path& path) {
  struct stat st {};
  // 0 stands for a file that cannot be examined, so two calls on an absent file compare equal and
  // its creation shows as a change.
  return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

// Members are destroyed in reverse order, so the store goes before the runtime that ran its work,
// and both before the scratch directory.
class StoreOpsTest : public ::testing::Test {
 protected:
  template <class T>
  T run(asio::awaitable<T> work) {
    return vorn::testing::run_on(rt_, std::move(work));
  }
  void SetUp() override { store = run(ImageStore::open(dir_.path() / "images")); }

  // Files the image's documents and blobs and records it under `key`.
  FixtureImage stored(const std::string& key, const std::string& salt, std::size_t layers = 1) {
    const FixtureImage image = make_fixture_image({.layers = layers, .salt = salt});
    // Files go in before the record that names them, since a record whose manifest is missing
    // counts as corruption (see the last test).
    testing::put_image_files(*store, image);
    RepositoryEntry entry{std::nullopt, image.manifest_digest(),
                          Platform::make("freebsd", "amd64")};
    run(store->record_repository(key, std::move(entry)));
    return image;
  }

  testing::ScratchDir dir_;
  Runtime rt_{Runtime::Options{.worker_threads = 2, .blocking_threads = 2}};
  std::shared_ptr<ImageStore> store;
  logging::ScopedCapture capture{"vorn_image::store=debug"};
};

TEST_F(StoreOpsTest, TagAddsANameForTheSameImageAndChecksItsSource) {
  const FixtureImage alpine = stored("docker.io/library/alpine:latest", "alpine");
  const FixtureImage other = stored("docker.io/team/app:1", "other");
  const fs::path index = store->repositories_path();

  struct Case {
    std::string source;
    std::string target;
    std::string outcome;
    bool rewrites;
  };
  // The rows share one store and run in order. Row one names the source itself, since
  // library/alpine:latest expands to docker.io/library/alpine:latest, so there is nothing to
  // write. Row two fails without a write and reports the expanded name. Row three points an
  // existing name at another image, and row four adds a name under another registry.
  const std::vector<Case> cases = {
      {"alpine", "library/alpine:latest", "ok", false},
      {"nope", "copy:1", "no such image in the local store: docker.io/library/nope:latest", false},
      {"alpine", "team/app:1", "ok", true},
      {"alpine", "127.0.0.1:5000/t/copy:1", "ok", true},
  };
  for (const Case& c : cases) {
    const ino_t before = ops_inode(index);
    EXPECT_EQ(testing::image_error_text([&] {
                run(store->tag(ImageReference::parse(c.source), ImageReference::parse(c.target)));
              }),
              c.outcome)
        << c.source << " -> " << c.target;
    EXPECT_EQ(ops_inode(index) != before, c.rewrites) << c.source << " -> " << c.target;
  }
  // Two of the four rows log, the ones that rewrote the index; the tag that changes nothing
  // succeeds silently.
  EXPECT_EQ(capture.count({.message = "image tagged"}), 2u);
  EXPECT_EQ(capture.count({.message = "image tagged",
                           .fields = {{"source", "docker.io/library/alpine:latest"},
                                      {"target", "docker.io/team/app:1"}}}),
            1u);
  const RepositoriesFile file = run(store->read_repositories());
  EXPECT_EQ(file.repositories.at("docker.io/team/app:1").manifest_digest, alpine.manifest_digest());
  EXPECT_EQ(file.repositories.at("127.0.0.1:5000/t/copy:1"),
            file.repositories.at("docker.io/library/alpine:latest"));
  // The replaced target's files stay.
  EXPECT_TRUE(fs::exists(store->manifest_meta_path(other.manifest_digest())));

  const auto resolved = run(store->resolve(ImageReference::parse("127.0.0.1:5000/t/copy:1")));
  ASSERT_TRUE(resolved.has_value());
  EXPECT_EQ(resolved->reference, "127.0.0.1:5000/t/copy:1");
  EXPECT_EQ(resolved->manifest_digest, alpine.manifest_digest());
  // An unknown name gives an empty result here, whereas tag() throws for the same name.
  EXPECT_FALSE(run(store->resolve(ImageReference::parse("nope"))).has_value());
}

TEST_F(StoreOpsTest, RemoveForgetsOnlyTheNameAndWritesNothingForAnAbsentOne) {
  const FixtureImage image = stored("docker.io/team/app:1", "rm");
  const fs::path index = store->repositories_path();
  const ino_t before = ops_inode(index);
  EXPECT_FALSE(run(store->remove("docker.io/team/app:2")));
  EXPECT_EQ(ops_inode(index), before);
  EXPECT_EQ(capture.count({.message = "image record removed"}), 0u);

  EXPECT_TRUE(run(store->remove("docker.io/team/app:1")));
  EXPECT_TRUE(run(store->read_repositories()).repositories.empty());
  EXPECT_EQ(capture.count({.message = "image record removed",
                           .fields = {{"reference", "docker.io/team/app:1"}}}),
            1u);
  // The manifest stays on disk although no record names it any more; finding such files is left to
  // audit_content().
  EXPECT_TRUE(fs::exists(store->manifest_meta_path(image.manifest_digest())));
}

TEST_F(StoreOpsTest, AnAuditListsUnreferencedFilesLargestFirstThenByHex) {
  const FixtureImage kept = stored("docker.io/team/app:1", "kept", 2);
  const fs::path root = store->root();
  testing::put_file(root / "blobs" / "sha256" / "bbbb", "12345");
  testing::put_file(root / "blobs" / "sha256" / "aaaa", "54321");
  testing::put_file(root / "blobs" / "sha256" / "cccc", "123456789");
  // This directory and notes.txt below are decoys: the expected list holds neither, though both
  // lie where the audit looks.
  fs::create_directory(root / "blobs" / "sha256" / "dddd");
  testing::put_file(root / "meta" / "manifests" / "notes.txt", "not considered");
  testing::put_file(root / "meta" / "manifests" / "x.json", "{}");
  testing::put_file(root / "meta" / "configs" / "y.json", "{}!");

  const ContentAudit audit = run(store->audit_content());
  // One manifest, one config and two layers of the kept image make 4; the planted files do not
  // count.
  EXPECT_EQ(audit.referenced, 1u + 1u + 2u);
  EXPECT_EQ(audit.pulls_in_flight, 0u);
  std::vector<std::string> seen;
  for (const ContentFile& f : audit.files) {
    seen.push_back(fmt::format("{}:sha256:{} {}", content_kind_name(f.kind), f.hex, f.size));
    EXPECT_EQ(f.path.parent_path().parent_path().filename() == "blobs",
              f.kind == ContentKind::Blob);
  }
  // Sizes fall 9, 5, 5, 3, 2 across all kinds. The tie at 5 is broken by hex, so aaaa precedes
  // bbbb although it was created later. A document's hex is its file name without .json.
  EXPECT_EQ(seen, (std::vector<std::string>{"blob:sha256:cccc 9", "blob:sha256:aaaa 5",
                                            "blob:sha256:bbbb 5", "config:sha256:y 3",
                                            "manifest:sha256:x 2"}));

  // Removing a file twice is no failure; a directory given as content is one.
  run(store->remove_content(audit.files[0]));
  run(store->remove_content(audit.files[0]));
  EXPECT_FALSE(fs::exists(audit.files[0].path));
  ContentFile directory{root / "blobs" / "sha256" / "dddd", "dddd", 0, ContentKind::Blob};
  EXPECT_TRUE(testing::image_error_text([&] {
                run(store->remove_content(directory));
              }).starts_with("image store I/O at "));

  // Without a blob directory the other two are still walked.
  fs::remove_all(root / "blobs");
  // The kept image's blobs are gone too, but its manifest and config are still referenced, so just
  // y and x remain to be listed.
  const ContentAudit without = run(store->audit_content());
  ASSERT_EQ(without.files.size(), 2u);
  EXPECT_EQ(without.files[0].hex, "y");
  (void)kept;
}

TEST_F(StoreOpsTest, AMissingManifestFailsTheListingAndEmptiesTheAudit) {
  const FixtureImage image = stored("docker.io/team/app:1", "gone");
  testing::put_file(store->root() / "blobs" / "sha256" / "eeee", "unreferenced");
  fs::remove(store->manifest_meta_path(image.manifest_digest()));
  EXPECT_EQ(testing::image_error_text([&] { (void)run(store->list()); }),
            "image store corrupt: repositories.json entry docker.io/team/app:1 points at missing "
            "manifest " +
                image.manifest_digest().text());
  const ContentAudit audit = run(store->audit_content());
  // Nothing references eeee, yet it is not listed: without the manifest the audit cannot know
  // which blobs the record needs, so it offers none for removal.
  EXPECT_TRUE(audit.files.empty());
  EXPECT_EQ(capture.count({.level = logging::Level::warn,
                           .fields = {{"reference", "docker.io/team/app:1"},
                                      {"manifest", image.manifest_digest().text()}}}),
            1u);
}

}  // namespace
}  // namespace vorn::image
