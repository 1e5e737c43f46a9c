// The layer store, the task root file systems and the volumes through the real wrapper against
// the hostsim zfs stand-in (real child processes, real directories).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <future>
#include <sstream>
#include <thread>

#include "vorn-base/log/log_capture.hpp"
#include "vorn-base/testing/async_run.hpp"
#include "vorn-platform/platform.hpp"
#include "vorn-storage/container_fs.hpp"
#include "vorn-storage/layers.hpp"
#include "vorn-storage/testing/tar_writer.hpp"
#include "vorn-storage/volumes.hpp"

namespace vorn::storage {
namespace {

namespace fs = std::filesystem;
using logging::Level;
using testing::run_until_done;

// Both paths are macros that the build has to define for this test.
const std::string kSimBin = VORN_TEST_HOSTSIM_BIN;
const std::string kSimPrefix = VORN_TEST_TOOL_PREFIX;
const std::string kLayers = "zroot/vorn/layers";

boost::asio::awaitable<std::string> top_hex_of(const LayerStore& store,
                                               std::vector<LayerSource> layers) {
  co_return (co_await store.apply_image(std::move(layers))).hex();
}

// Gives each test its own simulated zfs state below a temporary directory, with the parent
// datasets the stores expect already created.
struct SimStoresFixture : ::testing::Test {
  tar_testing::TempDir dir;
  fs::path sim = dir / "sim";
  boost::asio::io_context io;
  logging::ScopedCapture capture;
  std::vector<LayerSource> image;
  std::vector<std::string> chains;
  std::vector<std::string> streams;

  void SetUp() override {
    ::setenv(platform::kHostsimRootEnv, sim.c_str(), 1);
    ::setenv(platform::kToolPrefixEnv, kSimPrefix.c_str(), 1);
    // The environment must be set before this first child process, since children inherit it and
    // find the simulated state through it.
    ASSERT_EQ(ctl({"init"}).exit_code, 0);
    // Parents come before their children, because a plain zfs create does not make missing
    // parents.
    for (const char* ds :
         {"zroot/vorn", "zroot/vorn/layers", "zroot/vorn/containers", "zroot/vorn/volumes"}) {
      ASSERT_EQ(zfs_tool({"create", ds}).exit_code, 0) << ds;
    }
  }
  void TearDown() override {
    ::unsetenv(platform::kHostsimRootEnv);
    ::unsetenv(platform::kToolPrefixEnv);
  }
  CommandOutput ctl(std::vector<std::string> args) {
    args.insert(args.begin(), "ctl");
    return SystemRunner().run_sync(CommandSpec(kSimBin, std::move(args)));
  }
  CommandOutput zfs_tool(std::vector<std::string> args) {
    return SystemRunner().run_sync(CommandSpec(kSimPrefix + "/sbin/zfs", std::move(args)));
  }
  // Counts whole log lines that equal the command, so a probe of a dataset is not mixed up with
  // the probe of its "@final" snapshot. The log names the tool without the test's path prefix.
  std::size_t logged(const std::string& command) {
    std::istringstream in(ctl({"log"}).out);
    std::size_t n = 0;
    for (std::string line; std::getline(in, line);) n += line == "/sbin/zfs " + command;
    return n;
  }
  std::string mountpoint(const std::string& ds) {
    auto out = zfs_tool({"get", "-H", "-p", "-o", "value", "mountpoint", ds}).out;
    // Removes the trailing newline; a failed lookup with no output stays an empty string.
    if (!out.empty()) out.pop_back();
    return out;
  }

  // Layer 1: f0, d/x; layer 2: f1; layer 3 removes f0 (whiteout), makes d opaque, adds d/new.
  // `bad`: that layer's diff id does not match its blob.
  void make_image(std::optional<std::size_t> bad = std::nullopt) {
    tar_testing::TarWriter l1, l2, l3;
    l1.file("f0", "zero").dir("d/").file("d/x", "x");
    l2.file("f1", "one");
    l3.file(".wh.f0", "").dir("d/").file("d/.wh..wh..opq", "").file("d/new", "new");
    std::optional<ChainId> previous;
    std::size_t i = 0;
    for (auto* tar : {&l1, &l2, &l3}) {
      // The uncompressed streams are kept because diff ids are computed from them and one test
      // compresses a stream again to feed a pipe.
      streams.push_back(tar->finish());
      const auto blob = dir / ("blob" + std::to_string(i));
      tar_testing::write_file(blob, tar_testing::gzip_compress(streams.back()));
      const auto diff =
          tar_testing::sha256_digest(bad == i ? streams.back() + "!" : streams.back());
      auto chain = chain_id(previous, diff);
      ASSERT_TRUE(chain.has_value());
      chains.push_back(chain->hex());
      previous = *chain;
      image.push_back(LayerSource{diff, blob, LayerCompression::gzip});
      ++i;
    }
  }
  std::string layer(std::size_t i) const { return kLayers + "/" + chains[i]; }
};

TEST_F(SimStoresFixture, LayersClonesAndRootFileSystemsStayApart) {
  make_image();
  const LayerStore store(Zfs::system(), kLayers);
  const ContainerFsStore rootfs(Zfs::system(), "zroot/vorn/containers");
  ASSERT_EQ(run_until_done(io, top_hex_of(store, image)), chains[2]);
  const std::string top = mountpoint(layer(2));
  const std::vector<std::string> top_tree = tar_testing::list_tree(top);
  // The whiteout removed f0 and the opaque marker removed d/x, while neither marker appears as a
  // file. f1 is inherited from the middle layer through the clone.
  EXPECT_EQ(top_tree,
            (std::vector<std::string>{"d dir 0755", "d/new file 0644 =new", "f1 file 0644 =one"}));
  const std::vector<std::string> bottom_tree = tar_testing::list_tree(mountpoint(layer(0)));

  const auto a = run_until_done(io, rootfs.create("a", kLayers, chains[2]));
  const auto b = run_until_done(io, rootfs.create("b", kLayers, chains[2]));
  // A write into one root file system must show up neither in its sibling nor in the layers that
  // both were cloned from.
  tar_testing::write_file(fs::path(a) / "written", "by a");
  EXPECT_EQ(tar_testing::list_tree(b), top_tree);
  EXPECT_EQ(tar_testing::list_tree(top), top_tree);
  EXPECT_EQ(tar_testing::list_tree(mountpoint(layer(0))), bottom_tree);
  EXPECT_EQ(run_until_done(io, rootfs.list()), (std::vector<std::string>{"a", "b"}));

  const auto layers = run_until_done(io, store.list());
  ASSERT_EQ(layers.size(), 3U);
  for (const auto& l : layers) {
    EXPECT_TRUE(l.sealed) << l.chain;
    EXPECT_GT(l.used, 0U) << l.chain;
    // A chain that is not found gives the index chains.size(), which the next line stops before it
    // is used to look up the parent.
    const auto at = std::find(chains.begin(), chains.end(), l.chain) - chains.begin();
    ASSERT_LT(static_cast<std::size_t>(at), chains.size());
    EXPECT_EQ(l.parent, at == 0 ? std::nullopt : std::optional<std::string>(chains[at - 1]));
  }
  try {
    // A recursive destroy takes the dataset's snapshots along but not clones made from them, so it
    // is refused while a and b exist.
    run_until_done(io, store.destroy(chains[2]));
    ADD_FAILURE() << "a layer with clones was destroyed";
  } catch (const LayerStoreError& e) {
    EXPECT_NE(
        e.message().find("cannot destroy '" + layer(2) + "': filesystem has dependent clones"),
        std::string::npos)
        << e.message();
  }
  // With both clones gone the same destroy succeeds and the mountpoint directory disappears.
  run_until_done(io, rootfs.destroy("a"));
  run_until_done(io, rootfs.destroy("b"));
  run_until_done(io, store.destroy(chains[2]));
  EXPECT_FALSE(fs::exists(top));
}

TEST_F(SimStoresFixture, TenConcurrentAppliesUnpackEachLayerOnce) {
  make_image();
  const LayerStore store(Zfs::system(), kLayers);
  std::vector<std::future<std::string>> applies;
  for (int i = 0; i < 10; ++i) {
    // Spawning only queues the applies; all ten start once io.run() is called and then compete for
    // the same gates.
    applies.push_back(boost::asio::co_spawn(io, top_hex_of(store, image), boost::asio::use_future));
  }
  io.run();
  for (auto& f : applies) EXPECT_EQ(f.get(), chains[2]);
  EXPECT_EQ(logged("create " + layer(0)), 1U);
  EXPECT_EQ(logged("clone " + layer(0) + "@final " + layer(1)), 1U);
  EXPECT_EQ(logged("clone " + layer(1) + "@final " + layer(2)), 1U);
  for (const auto& chain : chains) {
    // For each layer, one apply does the work and the other nine find it sealed once they get the
    // gate: 10 - 1 = 9 adoptions.
    EXPECT_EQ(capture.count({.level = Level::info,
                             .message = "layer already applied, adopting existing dataset",
                             .fields = {{"chain_id", "sha256:" + chain}}}),
              9U);
  }
}

TEST_F(SimStoresFixture, AFailingLayerLeavesNoDatasetAndTheLowerOnesSealed) {
  // Only the middle layer's diff id is wrong, so layer 0 is sealed before the failure.
  make_image(1);
  const LayerStore store(Zfs::system(), kLayers);
  try {
    run_until_done(io, top_hex_of(store, image));
    ADD_FAILURE();
  } catch (const LayerStoreError& e) {
    EXPECT_EQ(e.kind(), LayerStoreError::Kind::unpack);
  }
  EXPECT_EQ(zfs_tool({"list", "-H", "-o", "name", layer(0) + "@final"}).exit_code, 0);
  // Exit code 1 means the dataset is gone: the failed apply destroyed it again instead of leaving
  // it unsealed.
  EXPECT_EQ(zfs_tool({"list", "-H", "-o", "name", layer(1)}).exit_code, 1);
}

TEST_F(SimStoresFixture, TheNextApplyWaitsForAnAbandonedUnpackToEnd) {
  make_image();
  const LayerStore store(Zfs::system(), kLayers);
  // The first apply reads its bottom blob from a pipe, so its unpack runs until the test writes.
  const fs::path pipe = dir / "pipe";
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
  std::vector<LayerSource> first = {image[0]};
  first[0].blob = pipe;
  // The guard keeps io.run() from returning when the queue is momentarily empty. The loop runs on
  // its own thread because the test thread blocks on the pipe and on futures.
  auto work = boost::asio::make_work_guard(io);
  std::thread runner([&] { io.run(); });
  boost::asio::cancellation_signal abandon;
  auto first_done = boost::asio::co_spawn(
      io, top_hex_of(store, first),
      boost::asio::bind_cancellation_slot(abandon.slot(), boost::asio::use_future));
  const int writer = ::open(pipe.c_str(), O_WRONLY);  // returns once the unpack opened the pipe
  ASSERT_GE(writer, 0);
  // A cancellation signal is not thread-safe, so it is emitted on the thread that runs the loop.
  // Terminal is the type that a spawned coroutine reacts to by default.
  boost::asio::post(io, [&] { abandon.emit(boost::asio::cancellation_type::terminal); });
  EXPECT_ANY_THROW(first_done.get());
  // The apply has already ended with an error, but its unpack still reads from the pipe and keeps
  // a share of the gate.
  EXPECT_EQ(store.applying_now(), std::set<std::string>{chains[0]});

  const std::size_t before = logged("list -H -o name " + layer(0));
  // Same chain, but read from the ordinary blob file, so only the gate can hold this apply back.
  auto second_done =
      boost::asio::co_spawn(io, top_hex_of(store, {image[0]}), boost::asio::use_future);
  // Once everything queued before this marker ran, the second apply waits at the gate.
  std::promise<void> marker;
  boost::asio::post(io, [&] { marker.set_value(); });
  marker.get_future().wait();
  // An unchanged count shows that the second apply has not probed the dataset yet, as it would do
  // right after getting the gate.
  EXPECT_EQ(logged("list -H -o name " + layer(0)), before);

  const std::string blob = tar_testing::gzip_compress(streams[0]);
  // The unpack sees the end of its input only when the write end is closed below; then it finishes
  // and the gate becomes free.
  ASSERT_EQ(::write(writer, blob.data(), blob.size()), static_cast<ssize_t>(blob.size()));
  ::close(writer);
  EXPECT_EQ(second_done.get(), chains[0]);
  EXPECT_EQ(logged("list -H -o name " + layer(0)), before + 1);
  EXPECT_EQ(logged("destroy -r " + layer(0)), 1U);  // the abandoned apply left it unsealed
  // The guard must go first, otherwise io.run() would not return and the join would wait forever.
  work.reset();
  runner.join();
}

TEST_F(SimStoresFixture, AVolumeBoundElsewhereIsInUseUntilUnmounted) {
  const VolumeStore volumes(Zfs::system(), "zroot/vorn/volumes");
  const std::string mp = run_until_done(io, volumes.ensure("v1"));
  EXPECT_EQ(mp, (sim / "zroot/vorn/volumes/v1").string());
  EXPECT_EQ(run_until_done(io, volumes.list()), (std::vector<VolumeInfo>{{"v1", mp, {}}}));
  const fs::path elsewhere = dir / "elsewhere";
  fs::create_directories(elsewhere);
  // The second mount keeps the volume's file system in use, which makes the destroy fail as busy.
  // Without the privilege to mount, the test is skipped rather than failed.
  if (::mount(mp.c_str(), elsewhere.c_str(), nullptr, MS_BIND, nullptr) != 0) {
    GTEST_SKIP() << "bind mounts need privileges here";
  }
  try {
    run_until_done(io, volumes.remove("v1"));
    ADD_FAILURE() << "a bound volume was removed";
  } catch (const VolumeStoreError& e) {
    EXPECT_EQ(e.kind(), VolumeStoreError::Kind::in_use);
  }
  // The refused removal must have left the volume in place, so that after the unmount the same
  // call can succeed and clear it from the simulated state.
  ASSERT_EQ(::umount(elsewhere.c_str()), 0);
  run_until_done(io, volumes.remove("v1"));
  EXPECT_EQ(ctl({"dump", "zfs"}).out.find("zroot/vorn/volumes/v1"), std::string::npos);
}

}  // namespace
}  // namespace vorn::storage
