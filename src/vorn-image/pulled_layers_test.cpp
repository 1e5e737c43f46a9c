// A pulled image is what the layer store can run: its layers, applied on the zfs stand-in, give
// a root file system whose busybox is the host's, byte for byte.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <boost/asio/io_context.hpp>

#include "vorn-base/process/runner.hpp"
#include "vorn-base/testing/async_run.hpp"
#include "vorn-image/image_store.hpp"
#include "vorn-image/testing/docker_registry.hpp"
#include "vorn-image/testing/files.hpp"
#include "vorn-image/testing/oci_fixture.hpp"
#include "vorn-image/testing/run_value.hpp"
#include "vorn-image/testing/temp_dir.hpp"
#include "vorn-platform/platform.hpp"
#include "vorn-storage/layers.hpp"
#include "vorn-storage/zfs.hpp"

namespace vorn::image {
namespace {

namespace asio = boost::asio;

// The switch has no default case, so a new enumerator in the image enum needs its own case here;
// without one it falls through to the final return.
storage::LayerCompression layers_compression(LayerCompression c) {
  switch (c) {
    case LayerCompression::Gzip:
      return storage::LayerCompression::gzip;
    case LayerCompression::Zstd:
      return storage::LayerCompression::zstd;
    case LayerCompression::None:
      return storage::LayerCompression::none;
  }
  // Reached only by a value that matches none of the cases above; such a layer is taken as
  // uncompressed.
  return storage::LayerCompression::none;
}

// Waits for the program to finish and returns its output and exit code unchecked; SetUp asserts on
// the exit code, while apply reads the printed text.
CommandOutput layers_tool(const std::string& program, std::vector<std::string> args) {
  return SystemRunner().run_sync(CommandSpec(program, std::move(args)));
}

// The zfs stand-in with the layers dataset, a registry and a store; `apply` pulls a reference and
// applies its layers, answering the top layer's mountpoint.
class PulledLayers : public ::testing::Test {
 protected:
  // Both variables are set before the first tool runs. A failed ASSERT here makes GoogleTest skip
  // the test body but still call TearDown, so the variables are cleared either way.
  void SetUp() override {
    ASSERT_TRUE(testing::registry_tools_present());
    ::setenv(platform::kHostsimRootEnv, sim.c_str(), 1);
    ::setenv(platform::kToolPrefixEnv, VORN_TEST_TOOL_PREFIX, 1);
    ::unsetenv("http_proxy");
    ::unsetenv("HTTP_PROXY");
    ASSERT_EQ(layers_tool(VORN_TEST_HOSTSIM_BIN, {"ctl", "init"}).exit_code, 0);
    // The parent comes first, because zfs create without -p needs the parent dataset to exist.
    for (const char* ds : {"zroot/vorn", "zroot/vorn/layers"}) {
      ASSERT_EQ(layers_tool(zfs, {"create", ds}).exit_code, 0) << ds;
    }
    store = vorn::testing::run_until_done(io, ImageStore::open(dir.path() / "images"));
  }

  void TearDown() override {
    ::unsetenv(platform::kHostsimRootEnv);
    ::unsetenv(platform::kToolPrefixEnv);
  }

  // Turns the pulled layer list into sources for the layer store, applies them in the image's
  // order, and then asks zfs where the top dataset is mounted.
  std::pair<PulledImage, std::filesystem::path> apply(const std::string& reference) {
    PulledImage pulled =
        testing::run_value(io, store->pull(ImageReference::parse(reference), std::nullopt,
                                           PlatformPolicy::for_host(false)));
    std::vector<storage::LayerSource> sources;
    for (const LayerDescriptor& layer : pulled.layers) {
      // Two digests are needed per layer: the diff id is the hash of the uncompressed tar, while
      // the digest is that of the blob as stored, and it finds the file.
      sources.push_back(storage::LayerSource{layer.diff_id.text(), store->blob_path(layer.digest),
                                             layers_compression(layer.compression())});
    }
    const storage::LayerStore layers(storage::Zfs::system(), "zroot/vorn/layers");
    const storage::ChainId top = testing::run_value(io, layers.apply_image(sources));
    // The dataset's last component is the hex part of the top chain id, without the "sha256:"
    // prefix. With -H and -o value, zfs prints the bare value and a newline.
    std::string mountpoint = layers_tool(zfs, {"get", "-H", "-p", "-o", "value", "mountpoint",
                                               "zroot/vorn/layers/" + std::string(top.hex())})
                                 .out;
    // Drops the newline that ends the output; the check matters because pop_back on an empty
    // string is undefined behaviour.
    if (!mountpoint.empty()) mountpoint.pop_back();
    return {std::move(pulled), mountpoint};
  }

  testing::ScratchDir dir;
  // Members are initialised in declaration order, so dir must stay above this line, which reads
  // its path. Likewise store stays below io, so that it is released before the io_context is
  // destroyed.
  const std::string sim = (dir.path() / "sim").string();
  const std::string zfs = std::string(VORN_TEST_TOOL_PREFIX) + "/sbin/zfs";
  testing::DockerRegistry registry;
  asio::io_context io;
  std::shared_ptr<ImageStore> store;
};

TEST_F(PulledLayers, ApplyIntoARootFileSystemHoldingTheHostsBusybox) {
  const testing::BusyboxLayout layout = testing::build_busybox_layout(dir.path() / "layout");
  testing::copy_layout_to(layout, "1", registry.host() + "/t/bb:1");
  // The reference names the registry's own host, so the pull goes to the fixture that the line
  // above filled.
  const auto [pulled, root] = apply(registry.host() + "/t/bb:1");
  ASSERT_EQ(pulled.layers.size(), 2u);
  EXPECT_EQ(pulled.layers[1].compression(), LayerCompression::Zstd);
  EXPECT_EQ(testing::file_bytes(root / "bin" / "busybox"), testing::file_bytes(testing::kBusybox));
  EXPECT_EQ(testing::file_bytes(root / "etc" / "hostname"), "vorn-fixture\n");
}

TEST_F(PulledLayers, TheWhiteoutFixtureGivesTheUpperFileAndHidesTheRemovedOne) {
  const testing::WhiteoutLayout layout = testing::build_whiteout_layout(dir.path() / "layout");
  testing::copy_oci_layout(layout.dir, "1", registry.host() + "/t/wh:1");
  const auto [pulled, root] = apply(registry.host() + "/t/wh:1");
  ASSERT_EQ(pulled.layers.size(), 2u);
  // Equal digests show that the manifest came through the copy and the pull with its bytes
  // unchanged.
  EXPECT_EQ(pulled.manifest_digest, layout.manifest.digest());
  EXPECT_EQ(pulled.config.cmd, (std::vector<std::string>{"/bin/busybox", "sh"}));
  EXPECT_EQ(testing::file_bytes(root / testing::kWhiteoutUpper), testing::kWhiteoutUpperText);
  EXPECT_TRUE(std::filesystem::exists(root / testing::kWhiteoutKept));
  EXPECT_FALSE(std::filesystem::exists(root / testing::kWhiteoutRemoved));
  // In an OCI layer, ".wh.removed" is a marker that deletes "removed" from the layers below.
  // Applying the layer must act on it, not leave it behind as a file.
  EXPECT_FALSE(std::filesystem::exists(root / "etc" / ".wh.removed"));
  // read_symlink returns the link's own text without following it, so this checks that the target
  // stayed relative.
  EXPECT_EQ(std::filesystem::read_symlink(root / "bin" / "sh"), "busybox");
  EXPECT_EQ(testing::file_bytes(root / "bin" / "busybox"), testing::file_bytes(testing::kBusybox));
}

}  // namespace
}  // namespace vorn::image
