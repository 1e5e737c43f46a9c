/*
 * Checks step keys, stored entries and chain ids of the build cache inside a temporary directory.
 * The key tests fill a Stage, turn a PlannedStep into a payload through the fixture's context, and
 * compare digests or the payload's JSON text. The storage tests write through BuildCache::store or
 * put raw files at its paths, then look at what load and blob_matches return and at the warnings
 * captured from the log. Several expectations spell out the exact serialised text, because a
 * different text gives a different key and turns existing entries into misses.
 */
#include "vorn-build/cache.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "vorn-base/codec/json.hpp"
#include "vorn-base/log/log_capture.hpp"
#include "vorn-base/process/runner.hpp"
#include "vorn-base/testing/temp_dir.hpp"
#include "vorn-build/error.hpp"
#include "vorn-build/testing/files.hpp"

namespace vorn::build {
namespace {

namespace fs = std::filesystem;
using testing::python_sha256;

// The rootfs path handed out by ctx is only named here and not created; the context directory
// exists and starts empty.
class CacheTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = tmp_.path();
    fs::create_directories(dir / "context");
  }
  StepContext ctx(const Stage& stage) {
    // Built anew for each payload, so a test can change the stage between two calls and compare
    // the resulting keys.
    return StepContext{
        stage, (dir / "context").string(), (dir / "rootfs").string(), {}, kDefaultPkgAbi};
  }
  // The blob digest is the real digest of the ten bytes "blob bytes", so a test that stores
  // exactly those bytes gets a matching blob. The diff id is merely well formed and belongs to no
  // layer.
  CacheEntry entry_with_layer() {
    CacheEntry e;
    e.instruction = "RUN make";
    e.diff_id = "sha256:" + std::string(64, 'a');
    e.blob_digest = "sha256:" + sha256_hex("blob bytes");
    e.size = 10;
    // In order: kind, mode, uid, gid, size and mtime_ns. The two empty optionals at the end do not
    // appear in the entry's JSON.
    e.inventory["bin"] = Entry{EntryKind::Dir, 0755, 0, 0, 0, 5, std::nullopt, std::nullopt};
    return e;
  }
  vorn::testing::TempDir tmp_{"vorn-cache"};
  fs::path dir;
  // Captures from trace level up, so a check for no events also covers the quietest messages.
  logging::ScopedCapture capture{"trace"};
};

TEST_F(CacheTest, TheKeyIsTheDigestOfTheCompactParentAndStep) {
  Stage stage;
  // Out of order and with a duplicate on purpose: the payload sorts the names but keeps both
  // "zsh", while describe keeps the order written.
  stage.packages = {"zsh", "bash", "zsh"};
  const nlohmann::json payload = payload_of(ctx(stage), {PlannedStep::Pkg{}});
  const std::string text =
      R"({"parent":"","step":{"abi":"FreeBSD:15:amd64","kind":"pkg","packages":["bash","zsh","zsh"]}})";
  EXPECT_EQ(cache_key("", payload), python_sha256(text));
  // Reordered packages: the same key; the description follows the stage order.
  Stage reordered = stage;
  reordered.packages = {"bash", "zsh", "zsh"};
  EXPECT_EQ(cache_key("", payload_of(ctx(reordered), {PlannedStep::Pkg{}})),
            cache_key("", payload));
  EXPECT_EQ(PlannedStep{PlannedStep::Pkg{}}.describe(stage), "PKG zsh bash zsh");
  // The same payload on another parent gives another key, so a changed lower layer also
  // invalidates the steps above it.
  EXPECT_NE(cache_key("sha256:" + std::string(64, '1'), payload), cache_key("", payload));
}

TEST_F(CacheTest, AnEnvLineChangesOnlyRunKeys) {
  std::ofstream(dir / "context/f") << "x";
  Stage stage;
  stage.packages = {"a"};
  const std::vector<PlannedStep> steps{{PlannedStep::Pkg{}},
                                       {PlannedStep::Copy{std::nullopt, {"f"}, "/f"}},
                                       {PlannedStep::Run{"make", std::nullopt}}};
  std::vector<std::string> before;
  for (const auto& s : steps) before.push_back(cache_key("", payload_of(ctx(stage), s)));
  // Only the environment changes between the two rounds. The pkg and copy payloads do not carry
  // it, so those steps keep their cached layers; the run payload does.
  stage.env["A"] = "1";
  std::vector<std::string> after;
  for (const auto& s : steps) after.push_back(cache_key("", payload_of(ctx(stage), s)));
  EXPECT_EQ(before[0], after[0]);
  EXPECT_EQ(before[1], after[1]);
  EXPECT_NE(before[2], after[2]);
  const auto run = payload_of(ctx(stage), steps[2]);
  std::string text;
  json::JsonWriter(text).any_value(run);
  // The environment is a list of name and value pairs, and a missing workdir is written as null
  // instead of being left out. Both are part of the hashed text.
  EXPECT_EQ(text, R"({"command":"make","env":[["A","1"]],"kind":"run","workdir":null})");
}

TEST_F(CacheTest, ARunKeyTakesTheWorkdirOfItsOwnLine) {
  const auto parsed =
      Vornfile::parse("FROM scratch\nRUN make\nWORKDIR /app\nRUN make\nWORKDIR /srv\n");
  ASSERT_TRUE(parsed);
  const Stage& stage = parsed->last_stage();
  std::vector<std::string> texts;
  for (const auto& step : stage.steps) {
    std::string text;
    json::JsonWriter(text).any_value(payload_of(ctx(stage), PlannedStep::of(step)));
    texts.push_back(std::move(text));
  }
  // Two payloads from four lines after FROM: WORKDIR adds no step of its own. The first RUN comes
  // before any WORKDIR and gets null; the second gets /app, not the /srv that follows it.
  EXPECT_EQ(texts, (std::vector<std::string>{
                       R"({"command":"make","env":[],"kind":"run","workdir":null})",
                       R"({"command":"make","env":[],"kind":"run","workdir":"/app"})"}));
}

TEST_F(CacheTest, CopyKeysFollowContentModeAndOwnerButNotTime) {
  std::ofstream(dir / "context/f") << "x";
  Stage stage;
  const PlannedStep copy{PlannedStep::Copy{std::nullopt, {"f"}, "/f"}};
  const std::string first = cache_key("", payload_of(ctx(stage), copy));
  // Moves the modification time back five hours with the content untouched; the key must stay, or
  // a fresh checkout of the same files would miss.
  fs::last_write_time(dir / "context/f", fs::file_time_type::clock::now() - std::chrono::hours(5));
  EXPECT_EQ(cache_key("", payload_of(ctx(stage), copy)), first);
  // Giving a file to another owner needs root, so an unprivileged run leaves this check out.
  if (::geteuid() == 0) {
    ASSERT_EQ(::chown((dir / "context/f").c_str(), 4321, 4321), 0);
    EXPECT_NE(cache_key("", payload_of(ctx(stage), copy)), first);
  }
  // The link's absolute target lies outside the context, so making the payload must throw instead
  // of hashing a host file.
  fs::create_symlink("/etc/passwd", dir / "context/out");
  try {
    payload_of(ctx(stage), {PlannedStep::Copy{std::nullopt, {"out"}, "/x"}});
    ADD_FAILURE();
  } catch (const BuildError& e) {
    EXPECT_EQ(e.kind(), BuildError::Kind::CopyOutside);
  }
}

TEST_F(CacheTest, TheEntryFileIsIndentedInDeclaredOrder) {
  // The mode is written as a decimal number: 0755 is 7*64 + 5*8 + 5 = 493.
  CacheEntry e = entry_with_layer();
  e.blob_digest = "sha256:" + std::string(64, 'b');
  EXPECT_EQ(cache_entry_to_json(e),
            "{\n"
            "  \"instruction\": \"RUN make\",\n"
            "  \"diff_id\": \"sha256:" +
                std::string(64, 'a') +
                "\",\n"
                "  \"blob_digest\": \"sha256:" +
                std::string(64, 'b') +
                "\",\n"
                "  \"size\": 10,\n"
                "  \"inventory\": {\n"
                "    \"bin\": {\n"
                "      \"kind\": \"dir\",\n"
                "      \"mode\": 493,\n"
                "      \"uid\": 0,\n"
                "      \"gid\": 0,\n"
                "      \"size\": 0,\n"
                "      \"mtime_ns\": 5\n"
                "    }\n"
                "  }\n"
                "}");
  EXPECT_EQ(cache_entry_from_json(cache_entry_to_json(e)), e);
  // An unknown field such as "new" is ignored, and absent optional fields read back as empty. The
  // size is given because an entry without it does not parse.
  const CacheEntry bare =
      cache_entry_from_json(R"({"instruction":"RUN x","size":0,"inventory":{},"new":1})");
  EXPECT_FALSE(bare.diff_id);
  EXPECT_FALSE(bare.blob_digest);
}

TEST_F(CacheTest, BadEntriesAreMissesWithTheirWarnings) {
  const BuildCache cache(dir.string() + "/cache");
  EXPECT_FALSE(cache.load("none"));
  // A key that was never stored is an ordinary miss and must not log anything.
  EXPECT_TRUE(capture.events().empty());
  fs::create_directories(dir / "cache/entries");
  std::ofstream(cache.entry_path("broken")) << "{not json";
  // Valid JSON that lacks the required size, to show that it is handled like broken syntax.
  std::ofstream(cache.entry_path("nosize")) << R"({"instruction":"RUN x","inventory":{}})";
  for (const char* key : {"broken", "nosize"}) {
    EXPECT_FALSE(cache.load(key));
    EXPECT_TRUE(capture.contains({.level = logging::Level::warn,
                                  .message = "ignoring an unparseable build-cache entry",
                                  .fields = {{"key", key}}}))
        << key;
  }
  cache.store("k", entry_with_layer(), "blob bytes");
  EXPECT_EQ(cache.load("k"), entry_with_layer());
  EXPECT_TRUE(cache.blob_matches("k", entry_with_layer()));
  // A cut or flipped blob no longer matches its entry.
  std::ofstream(cache.blob_path("k"), std::ios::binary) << "blob bytez";
  // "blob bytez" is as long as the stored blob, so only the digest can tell them apart.
  EXPECT_FALSE(cache.blob_matches("k", entry_with_layer()));
  fs::remove(cache.blob_path("k"));
  EXPECT_FALSE(cache.load("k"));
  EXPECT_TRUE(capture.contains({.level = logging::Level::warn,
                                .message = "build-cache entry without its blob; treating as a miss",
                                .fields = {{"key", "k"}}}));
  // A step that changed nothing has no blob and still hits.
  CacheEntry empty;
  empty.instruction = "RUN true";
  cache.store("n", empty, std::nullopt);
  // Without a blob digest in the entry, load does not ask for a blob file.
  EXPECT_EQ(cache.load("n"), empty);
  for (const auto& f : fs::directory_iterator(dir / "cache/entries")) {
    EXPECT_FALSE(f.path().string().ends_with(".tmp")) << f.path();
  }
}

TEST_F(CacheTest, TwoProcessesStoringOneKeyLeaveAWholeEntryAndBlob) {
  const BuildCache cache(dir.string() + "/cache");
  auto entry_of = [&](char fill) {
    CacheEntry e = entry_with_layer();
    // Each writer's digest fits its own fill byte, so the two processes store differing entries as
    // well as differing blobs under the one key.
    e.blob_digest = "sha256:" + sha256_hex(std::string(1 << 20, fill));
    return e;
  };
  std::vector<pid_t> children;
  for (char fill : {'x', 'y'}) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      const std::string blob(1 << 20, fill);
      // Leaves through _exit, which runs no destructors or exit handlers, so the child neither
      // goes on with the test nor cleans up the directory the parent still uses.
      for (int i = 0; i < 20; ++i) cache.store("k", entry_of(fill), blob);
      ::_exit(0);
    }
    children.push_back(pid);
  }
  for (pid_t pid : children) {
    int status = 0;
    ::waitpid(pid, &status, 0);
    // Zero means a normal exit with code 0; a child killed by a signal gives another value.
    EXPECT_EQ(status, 0);
  }
  const auto loaded = cache.load("k");
  ASSERT_TRUE(loaded);
  // The blob is whole, one writer's bytes; the entry read last may be the other writer's.
  std::ifstream in(cache.blob_path("k"), std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  const std::string blob = s.str();
  ASSERT_EQ(blob.size(), 1u << 20);
  EXPECT_TRUE(blob == std::string(1 << 20, 'x') || blob == std::string(1 << 20, 'y'));
}

TEST(CacheChainIds, MoveOnFromTheBase) {
  const std::string d1 = "sha256:" + std::string(64, '1');
  const std::string d2 = "sha256:" + std::string(64, '2');
  EXPECT_EQ(base_chain_id({}), "");
  // A single layer's chain id is its diff id unchanged; hashing starts with the second layer.
  EXPECT_EQ(base_chain_id({d1}), d1);
  EXPECT_EQ(chain_id("", d1), d1);
  EXPECT_EQ(chain_id(d1, d2), base_chain_id({d1, d2}));
  // The hashed text joins the parent chain id and the new diff id with one space, both with their
  // "sha256:" prefix.
  EXPECT_EQ(chain_id(d1, d2), "sha256:" + sha256_hex(d1 + " " + d2));
  try {
    chain_id(d1, "sha256:nope");
    ADD_FAILURE();
  } catch (const BuildError& e) {
    EXPECT_EQ(e.kind(), BuildError::Kind::Command);
    EXPECT_EQ(e.status(), "invalid diff id");
  }
  try {
    base_chain_id({"bad"});
    ADD_FAILURE();
  } catch (const BuildError& e) {
    // No build command is at hand when the base image's layers are chained, so the error carries
    // this fixed label.
    EXPECT_EQ(e.command_text(), "base image chain");
  }
}

}  // namespace
}  // namespace vorn::build
