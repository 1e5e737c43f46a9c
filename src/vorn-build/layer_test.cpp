/*
 * Packs real trees from a temporary directory and checks the layers with system tools as well as
 * the project's own code. Tests fill a root, let pack_all walk, diff and build it, and compare the
 * layer's digests, its listing by /bin/tar or the tree unpacked from it. pack_all leaves the
 * walked inventory in the fixture, so a test can compare later trees with it.
 */
#include "vorn-build/layer.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "vorn-base/process/runner.hpp"
#include "vorn-base/testing/temp_dir.hpp"
#include "vorn-build/error.hpp"
#include "vorn-build/gzip.hpp"
#include "vorn-storage/unpack.hpp"

namespace vorn::build {
namespace {

namespace fs = std::filesystem;

class LayerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = tmp_.path();
    root = dir / "root";
    fs::create_directories(root);
  }
  void put(const std::string& rel, const std::string& text, mode_t mode = 0644) {
    fs::create_directories((root / rel).parent_path());
    std::ofstream(root / rel, std::ios::binary) << text;
    ::chmod((root / rel).c_str(), mode);
  }
  // The diff against an empty root and its layer.
  std::optional<LayerBlob> pack_all(const Inventory& before = {}) {
    after = walk(root);
    return build_layer(root.string(), diff(before, after), after);
  }
  std::string gunzip_list(const LayerBlob& blob) {
    const fs::path file = dir / "layer.tgz";
    std::ofstream(file, std::ios::binary) << blob.bytes;
    // Gives one name per line in archive order, as stored, so tests can check the order of the
    // entries.
    return SystemRunner().run_sync(CommandSpec("/bin/tar", {"-tzf", file.string()})).out;
  }
  vorn::testing::TempDir tmp_{"vorn-layer"};
  fs::path dir, root;
  Inventory after;
};

TEST(Gzip, HasAFixedHeaderAndIsDeterministic) {
  const std::string out = gzip(std::string(100000, 'x'));
  ASSERT_GE(out.size(), 18u);
  // The length 10 is given because the text holds NUL bytes, where the string would otherwise end.
  EXPECT_EQ(out.substr(0, 10), std::string("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\xff", 10));
  EXPECT_EQ(gzip(std::string(100000, 'x')), out);
  CommandSpec spec("/bin/gzip", {"-dc"});
  spec.stdin_data = out;
  EXPECT_EQ(SystemRunner().run_sync(spec).out, std::string(100000, 'x'));
}

TEST_F(LayerTest, NothingChangedGivesNoLayer) {
  EXPECT_FALSE(build_layer(root.string(), Diff{}, Inventory{}));
}

TEST_F(LayerTest, WhiteoutsComeFirstInPathOrderThenTheChanges) {
  put("d/gone/1", "1");
  put("d/gone/2", "2");
  put("b", "b");
  put("a-z", "x");
  const Inventory before = walk(root);
  fs::remove_all(root / "d/gone");
  fs::remove(root / "b");
  fs::remove(root / "a-z");
  put("c/new", "n");
  const auto blob = pack_all(before);
  ASSERT_TRUE(blob);
  // gone and its two files need a single whiteout. d is listed though nothing wrote to it
  // directly: removing gone changed its modification time, which makes it differ between the
  // inventories.
  EXPECT_EQ(gunzip_list(*blob), ".wh.a-z\n.wh.b\nd/.wh.gone\nc\nc/new\nd\n");
  EXPECT_EQ(blob->size, blob->bytes.size());
  EXPECT_EQ(blob->digest, "sha256:" + sha256_hex(blob->bytes));
}

TEST_F(LayerTest, TheSameTreeGivesTheSameLayer) {
  put("etc/conf", "a");
  put("bin/tool", std::string(70000, 'z'), 0755);
  const auto first = pack_all();
  const auto second = pack_all();
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->diff_id, second->diff_id);
  EXPECT_EQ(first->bytes, second->bytes);
}

TEST_F(LayerTest, DevicesAndSocketsAreNotPacked) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root: makes a device node";
  ASSERT_EQ(::mknod((root / "null").c_str(), S_IFCHR | 0666, makedev(1, 3)), 0);
  // The diff names the node, so there is a layer, though no entry in it.
  const auto blob = pack_all();
  ASSERT_TRUE(blob);
  // The end blocks only.
  EXPECT_EQ(blob->diff_id, "sha256:" + sha256_hex(std::string(1024, '\0')));
}

TEST_F(LayerTest, LinkNamesMustFitTheirField) {
  // A tar header holds 100 bytes of link target: 100 fit, 101 must fail rather than be cut.
  fs::create_symlink(std::string(100, 't'), root / "ok");
  EXPECT_TRUE(pack_all());
  fs::create_symlink(std::string(101, 't'), root / "long");
  try {
    pack_all();
    ADD_FAILURE();
  } catch (const LayerError& e) {
    EXPECT_EQ(e.kind(), LayerError::Kind::Packing);
    EXPECT_EQ(e.path(), "long");
    EXPECT_TRUE(std::string(e.what()).starts_with("packing \"long\": ")) << e.what();
  }
  try {
    // The same failure through pack_layer gains the prefix of BuildError's Layer kind and keeps
    // the packing message behind it.
    pack_layer(root.string(), diff({}, walk(root)), walk(root));
    ADD_FAILURE();
  } catch (const BuildError& e) {
    EXPECT_EQ(e.kind(), BuildError::Kind::Layer);
    EXPECT_TRUE(std::string(e.what()).starts_with("step layer: packing \"long\": "));
  }
}

TEST_F(LayerTest, AMissingInventoryEntryIsRefused) {
  Diff d;
  d.changed = {"ghost"};
  try {
    build_layer(root.string(), d, Inventory{});
    ADD_FAILURE();
  } catch (const LayerError& e) {
    EXPECT_STREQ(e.what(), "diff entry \"ghost\" is missing from the inventory");
  }
}

TEST_F(LayerTest, LongNamesHardLinksAndBothUnpackersRebuildTheTree) {
  // 60 + 1 + 89 bytes: too long for the 100-byte name field of a tar header, while each component
  // alone would fit.
  const std::string deep = std::string(60, 'a') + "/" + std::string(89, 'b');  // 150 bytes
  put(deep, "deep");
  put("big", std::string(1 << 20, 'h'));
  // Both names share one inode, but the inventory does not record that, so each is packed with its
  // own contents.
  ASSERT_EQ(::link((root / "big").c_str(), (root / "hard").c_str()), 0);
  fs::create_symlink("big", root / "soft");
  ::mkfifo((root / "fifo").c_str(), 0600);
  const auto blob = pack_all();
  ASSERT_TRUE(blob);
  const std::string listing = gunzip_list(*blob);
  EXPECT_NE(listing.find(deep + "\n"), std::string::npos) << listing;
  const fs::path file = dir / "layer.tgz";
  std::ofstream(file, std::ios::binary) << blob->bytes;
  // Two copies of the megabyte, not a hard-link entry.
  std::istringstream verbose(
      SystemRunner().run_sync(CommandSpec("/bin/tar", {"-tvzf", file.string()})).out);
  int megabytes = 0;
  for (std::string line; std::getline(verbose, line);) {
    // Adds 1 for each line of a regular file, marked by a leading dash, with a size of 1 << 20.
    // big and hard both count; a hard-link entry would not start with a dash.
    megabytes += line.starts_with("-") && line.find(" 1048576 ") != std::string::npos;
  }
  EXPECT_EQ(megabytes, 2);
  const fs::path by_tar = dir / "by-tar";
  const fs::path by_us = dir / "by-us";
  fs::create_directories(by_tar);
  fs::create_directories(by_us);
  // -p keeps tar from applying the umask, without which the modes compared below could differ.
  ASSERT_EQ(SystemRunner()
                .run_sync(CommandSpec("/bin/tar", {"-xpzf", file.string(), "-C", by_tar.string()}))
                .exit_code,
            0);
  storage::unpack_layer_sync(file, storage::LayerCompression::gzip, blob->diff_id, by_us);
  for (const fs::path& rebuilt : {by_tar, by_us}) {
    const Inventory again = walk(rebuilt.string());
    // Equal sizes, together with each path being found, mean that the two trees have the same
    // paths.
    ASSERT_EQ(again.size(), after.size()) << rebuilt;
    for (const auto& [path, entry] : after) {
      ASSERT_TRUE(again.contains(path)) << path;
      const Entry& e = again.at(path);
      // The node's layer unpacker writes a FIFO entry as an empty regular file.
      if (rebuilt == by_us && path == "fifo") continue;
      EXPECT_EQ(e.kind, entry.kind) << path;
      EXPECT_EQ(e.mode, entry.mode) << path;
      EXPECT_EQ(e.size, entry.size) << path;
      EXPECT_EQ(e.link, entry.link) << path;
      // The archive keeps whole seconds only, so the times are compared after dropping the
      // fraction.
      if (e.kind == EntryKind::File) {
        EXPECT_EQ(e.mtime_ns / 1'000'000'000, entry.mtime_ns / 1'000'000'000) << path;
      }
    }
    // After unpacking, the former hard links are two separate files.
    EXPECT_EQ(fs::hard_link_count(rebuilt / "hard"), 1u);
  }
}

}  // namespace
}  // namespace vorn::build
