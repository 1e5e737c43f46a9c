// The node's ZFS stores as the daemon builds them, and the image prune over the layer datasets
// the node runtime holds, on the zfs stand-in.
#include "vornd/containers_storage.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

#include "vorn-backend/testing/doubles.hpp"
#include "vorn-backend/testing/image_prune_run.hpp"
#include "vorn-base/async/runtime.hpp"
#include "vorn-base/process/runner.hpp"
#include "vorn-base/testing/async_run.hpp"
#include "vorn-platform/platform.hpp"
#include "vorn-storage/chain.hpp"
#include "vorn-storage/container_fs.hpp"
#include "vorn-storage/layers.hpp"
#include "vorn-storage/testing/tar_writer.hpp"

namespace vorn::daemon::containers_storage_test {
namespace {

TEST(DaemonContainers, BuildsTheStoresOverTheNodesDatasets) {
  node::NodeRuntime node(net::parse_subnet("10.0.0.0/16").value());
  // Set before the build, which reads the names from the runtime: the root, the layers, the
  // containers and the volumes, in that order.
  node.datasets = node::Datasets{"tank/v", "tank/v/layers", "tank/v/containers", "tank/v/volumes"};
  const ContainerStores stores = DaemonContainers::build(node);
  // Stops the test on a null pointer, since the lines below dereference four of these; the space
  // listing is checked for presence only.
  ASSERT_TRUE(stores.layers && stores.container_fs && node.volumes && node.space && node.layers);
  EXPECT_EQ(stores.layers->root(), "tank/v/layers");
  EXPECT_EQ(node.layers->root(), "tank/v/layers");
  EXPECT_EQ(stores.container_fs->parent(), "tank/v/containers");
  EXPECT_EQ(node.volumes->root(), "tank/v/volumes");
}

// The real layer store on the zfs stand-in, through the layer datasets the node runtime holds: a
// three-layer image applied and a container root cloned from its top layer.
TEST(LayerDatasetsAdapter, OnTheStandInAClonedImageKeepsItsLayersUntilTheCloneGoes) {
  namespace tt = storage::tar_testing;
  using api::PrunedImageKind;
  using vorn::testing::run_on;
  tt::TempDir dir;
  const auto sim = dir / "sim";
  ::setenv(platform::kHostsimRootEnv, sim.c_str(), 1);
  ::setenv(platform::kToolPrefixEnv, VORN_TEST_TOOL_PREFIX, 1);
  const auto tool = [](const std::string& program, std::vector<std::string> args) {
    return SystemRunner().run_sync(CommandSpec(program, std::move(args)));
  };
  ASSERT_EQ(tool(VORN_TEST_HOSTSIM_BIN, {"ctl", "init"}).exit_code, 0);
  const std::string zfs = std::string(VORN_TEST_TOOL_PREFIX) + "/sbin/zfs";
  // Parents come before children, as zfs create without -p requires. The volumes dataset named
  // further down is not created, because this test touches no volume.
  for (const char* ds : {"zroot/vorn", "zroot/vorn/layers", "zroot/vorn/containers"}) {
    ASSERT_EQ(tool(zfs, {"create", ds}).exit_code, 0) << ds;
  }
  std::vector<storage::LayerSource> sources;
  std::vector<std::string> diff_ids;
  for (int i = 0; i < 3; ++i) {
    tt::TarWriter tar;
    // The files f0, f1 and f2 hold 100, 101 and 102 bytes, so the three layers differ in content
    // and get different digests.
    tar.file("f" + std::to_string(i), std::string(100 + i, 'x'));
    const std::string stream = tar.finish();
    const auto blob = dir / ("blob" + std::to_string(i));
    tt::write_file(blob, tt::gzip_compress(stream));
    // The diff id is the digest of the uncompressed tar stream, while the blob on disk is its gzip
    // form; taking the digest of the blob would give a different id.
    diff_ids.push_back(tt::sha256_digest(stream));
    sources.push_back(storage::LayerSource{diff_ids.back(), blob, storage::LayerCompression::gzip});
  }
  // One chain per layer, base first. An id covers the layer and those below it, so (*chains)[2]
  // stands for the whole image and names the top layer's dataset.
  const auto chains = storage::chains_of(diff_ids);
  ASSERT_TRUE(chains);
  node::NodeRuntime node(net::parse_subnet("10.0.0.0/16").value());
  node.datasets = node::Datasets{"zroot/vorn", "zroot/vorn/layers", "zroot/vorn/containers",
                                 "zroot/vorn/volumes"};
  const ContainerStores stores = DaemonContainers::build(node);
  const auto& store = stores.layers;
  const storage::ContainerFsStore& roots = *stores.container_fs;
  Runtime rt{Runtime::Options{.worker_threads = 1, .blocking_threads = 1}};
  run_on(rt, store->apply_image(sources));
  // Cloning from the top layer is what holds the image's layers during the first prune; it needs
  // the layers applied just before.
  run_on(rt, roots.create("t1", "zroot/vorn/layers", (*chains)[2].hex()));
  EXPECT_EQ(node.layers->chains_of(diff_ids),
            (std::vector<std::string>{(*chains)[0].hex(), (*chains)[1].hex(), (*chains)[2].hex()}));
  auto images = std::make_shared<backend::testing::ImageStoreDouble>();
  // Stored with the diff ids of the applied layers, which is the link between the image's name and
  // the datasets.
  images->store(backend::testing::with_diff_ids(
      backend::testing::image_of("127.0.0.1:5000/t/three:1"), diff_ids));
  const auto clock = std::make_shared<ManualClock>();
  // No task names the image.
  const backend::image_prune::ImageClaimsSource no_claims =
      []() -> boost::asio::awaitable<std::vector<std::string>> {
    co_return std::vector<std::string>{};
  };
  const auto pruner = std::make_shared<const backend::image_prune::ImagePrune>(no_claims, images,
                                                                               node.layers, clock);
  bool waited = false;

  // The image is untagged, yet the clone keeps the top layer and the parent links keep the two
  // below.
  const auto untagged = backend::testing::run_image_prune(rt, *clock, pruner, true, &waited);
  EXPECT_EQ(untagged.entries, (std::vector<std::pair<PrunedImageKind, std::string>>{
                                  {PrunedImageKind::Untagged, "127.0.0.1:5000/t/three:1"}}));
  // All three datasets are still there: the first run removed the image's name and no layer.
  EXPECT_EQ(run_on(rt, store->list()).size(), 3U);
  EXPECT_TRUE(waited);

  run_on(rt, roots.destroy("t1"));
  // Reset so that the check after the second run cannot pass on the value left by the first.
  waited = false;
  // The image lost its name in the first run and the clone is gone, so nothing holds the layers
  // any longer and the result lists deletions only.
  const auto collected = backend::testing::run_image_prune(rt, *clock, pruner, false, &waited);
  // The order runs from the top layer to the base, because ZFS does not destroy a dataset while a
  // clone of its snapshot exists: layer 2 has to go before layer 1, and layer 1 before layer 0.
  EXPECT_EQ(collected.entries, (std::vector<std::pair<PrunedImageKind, std::string>>{
                                   {PrunedImageKind::Deleted, (*chains)[2].digest()},
                                   {PrunedImageKind::Deleted, (*chains)[1].digest()},
                                   {PrunedImageKind::Deleted, (*chains)[0].digest()}}));
  EXPECT_GT(collected.space_reclaimed, 0U);
  EXPECT_TRUE(waited);
  EXPECT_TRUE(run_on(rt, store->list()).empty());
  const auto listed = tool(zfs, storage::args_list_with_origin("zroot/vorn"));
  EXPECT_EQ(listed.exit_code, 0) << listed.err;
  for (const auto& chain : *chains) EXPECT_EQ(listed.out.find(chain.hex()), std::string::npos);
  ::unsetenv(platform::kHostsimRootEnv);
  ::unsetenv(platform::kToolPrefixEnv);
}

}  // namespace
}  // namespace vorn::daemon::containers_storage_test
