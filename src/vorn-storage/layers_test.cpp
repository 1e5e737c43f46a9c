/*
 * Runs the layer store against a scripted zfs and checks the commands it issues, the errors it
 * raises and the records it logs. The fixture builds a three-layer image from real gzip tar blobs,
 * and its expect helpers queue the zfs answers for probing, making and sealing one layer.
 * Unpacking really writes files, into temporary directories that the scripted mountpoint answers
 * name. The image has to be built before answers are queued, because the dataset names come from
 * its chains. After each fixture test, TearDown fails on a command that was not scripted as well
 * as on a scripted one that never ran.
 */
#include "vorn-storage/layers.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <functional>

#include "vorn-base/log/log_capture.hpp"
#include "vorn-base/testing/async_run.hpp"
#include "vorn-base/testing/scripted_runner.hpp"
#include "vorn-base/text/text.hpp"
#include "vorn-storage/testing/tar_writer.hpp"
#include "vorn-storage/testing/zfs_script.hpp"

namespace vorn::storage {
namespace {

using logging::Level;
using testing::run_until_done;
using Argv = std::vector<std::string>;

const std::string kRoot = "zroot/vorn/layers";

// The top chain's hex (ChainId has no empty state for a future to hold).
boost::asio::awaitable<std::string> apply_hex(const LayerStore& store,
                                              std::vector<LayerSource> layers) {
  co_return (co_await store.apply_image(std::move(layers))).hex();
}

// Runs a hook before each command, then answers from the script.
class HookedRunner final : public CommandRunner {
 public:
  explicit HookedRunner(std::shared_ptr<ScriptedRunner> script) : script_(std::move(script)) {}
  std::function<void(const CommandSpec&)> hook;
  CommandOutput run_sync(const CommandSpec& spec) override { return script_->run_sync(spec); }
  boost::asio::awaitable<CommandOutput> run(CommandSpec spec) override {
    // The hook sees the spec before it is moved into the script, and it runs while the store is
    // still waiting for the command, so it can observe state such as held gates.
    if (hook) hook(spec);
    co_return co_await script_->run(std::move(spec));
  }

 private:
  std::shared_ptr<ScriptedRunner> script_;
};

struct LayerStoreFixture : ::testing::Test {
  boost::asio::io_context io;
  // Declaration order matters here: the runner is built from the script and the store from the
  // runner, so each must be declared after what it uses.
  std::shared_ptr<ScriptedRunner> script = std::make_shared<ScriptedRunner>();
  std::shared_ptr<HookedRunner> runner = std::make_shared<HookedRunner>(script);
  LayerStore store{Zfs("/sbin/zfs", runner), kRoot};
  tar_testing::TempDir dir;
  logging::ScopedCapture capture;
  std::vector<LayerSource> image;
  std::vector<std::string> chains;  // hex, bottom first

  // Three gzip layers; `bad` gives the layer at that index a diff id its blob does not have.
  void make_image(std::optional<std::size_t> bad = std::nullopt) {
    // Appends to image and chains without clearing them, so a second call in one test would leave
    // six entries and shift no index of the first three.
    std::optional<ChainId> previous;
    for (std::size_t i = 0; i < 3; ++i) {
      tar_testing::TarWriter tar;
      tar.file("f" + std::to_string(i), "layer " + std::to_string(i));
      const std::string stream = tar.finish();
      const auto blob = dir / ("blob" + std::to_string(i));
      tar_testing::write_file(blob, tar_testing::gzip_compress(stream));
      // The diff id is the digest of the uncompressed tar stream, not of the gzip blob. An empty
      // `bad` equals no index, so by default every id matches; with bad = 1 only the second id is
      // taken from a stream with one extra byte.
      std::string diff = tar_testing::sha256_digest(bad == i ? stream + "x" : stream);
      // Each chain builds on the previous one, so a wrong diff id at index 1 also changes the
      // chain of layer 2, while layer 0 keeps its own.
      auto chain = chain_id(previous, diff);
      ASSERT_TRUE(chain.has_value());
      chains.push_back(chain->hex());
      previous = *chain;
      image.push_back(LayerSource{diff, blob, LayerCompression::gzip});
    }
  }
  std::string dataset(std::size_t i) const { return kRoot + "/" + chains[i]; }
  std::string mount(std::size_t i) const { return (dir / ("mnt" + std::to_string(i))).string(); }

  // The commands of applying layer i anew (its parent sealed).
  void expect_fresh(std::size_t i) {
    // Two probes come first: the sealed snapshot, then the bare dataset. Both have to be missing
    // for the store to go straight to making the layer without a destroy.
    script->expect(zfs_testing::zfs_argv({"list", "-H", "-o", "name", dataset(i) + "@final"}),
                   zfs_testing::missing(dataset(i) + "@final"));
    script->expect(zfs_testing::zfs_argv({"list", "-H", "-o", "name", dataset(i)}),
                   zfs_testing::missing(dataset(i)));
    expect_make(i);
  }
  // Queues the commands from creation up to the mountpoint lookup, without the probes, so it also
  // serves a layer that is remade after a destroy. The seal is left out because a failing unpack
  // must never reach it.
  void expect_make(std::size_t i) {
    if (i == 0) {
      script->expect(zfs_testing::zfs_argv({"create", dataset(0)}), zfs_testing::exited(0));
    } else {
      // A layer above the bottom checks its parent's snapshot again just before cloning, even when
      // the same apply has just sealed that parent.
      script->expect(zfs_testing::zfs_argv({"list", "-H", "-o", "name", dataset(i - 1) + "@final"}),
                     zfs_testing::exited(0, dataset(i - 1) + "@final\n"));
      script->expect(zfs_testing::zfs_argv({"clone", dataset(i - 1) + "@final", dataset(i)}),
                     zfs_testing::exited(0));
    }
    // The scripted create and clone make nothing on disk, so the directory that the unpack writes
    // into has to exist beforehand.
    std::filesystem::create_directories(mount(i));
    script->expect(
        zfs_testing::zfs_argv({"get", "-H", "-p", "-o", "value", "mountpoint", dataset(i)}),
        zfs_testing::exited(0, mount(i) + "\n"));
  }
  void expect_seal(std::size_t i) {
    script->expect(zfs_testing::zfs_argv({"snapshot", dataset(i) + "@final"}),
                   zfs_testing::exited(0));
  }
  // A sealed layer is known by its snapshot alone.
  void expect_sealed(std::size_t i) {
    script->expect(zfs_testing::zfs_argv({"list", "-H", "-o", "name", dataset(i) + "@final"}),
                   zfs_testing::exited(0, dataset(i) + "@final\n"));
  }
  template <typename T>
  T run(boost::asio::awaitable<T> task) {
    return run_until_done(io, std::move(task));
  }
  // Returns the error of applying the fixture's current image. Errors of other types are not
  // caught here and fail the test by themselves.
  LayerStoreError apply_error() {
    try {
      run(apply_hex(store, image));
    } catch (const LayerStoreError& e) {
      return e;
    }
    ADD_FAILURE() << "the apply succeeded";
    // Only a filler after the recorded failure: the error class has no public constructor, so a
    // factory must supply the return value.
    return LayerStoreError::empty_image();
  }
  void TearDown() override {
    // The two checks together make the script exact. A test can thus prove that a step was skipped
    // simply by not scripting it.
    EXPECT_TRUE(script->unexpected_calls().empty());
    EXPECT_TRUE(script->unmet_expectations().empty());
  }
};

TEST_F(LayerStoreFixture, AThreeLayerApplyCreatesClonesUnpacksAndSealsInOrder) {
  make_image();
  for (std::size_t i = 0; i < 3; ++i) {
    expect_fresh(i);
    expect_seal(i);
  }
  std::vector<std::set<std::string>> applying;
  // The held gates are sampled at each snapshot command, the last step of a layer. Three samples
  // with one chain each show that a gate lasts through the seal and is released before the next
  // layer starts.
  runner->hook = [&](const CommandSpec& spec) {
    if (spec.args.front() == "snapshot") applying.push_back(store.applying_now());
  };
  // Registers a gate without locking it, so the samples below also prove that applying_now reports
  // held gates and not merely known ones.
  store.gate_for(std::string(64, 'f'));  // a known chain whose gate is free
  EXPECT_EQ(run(apply_hex(store, image)), chains[2]);
  const Argv expected[] = {
      {"list", "-H", "-o", "name", dataset(0) + "@final"},
      {"list", "-H", "-o", "name", dataset(0)},
      {"create", dataset(0)},
      {"get", "-H", "-p", "-o", "value", "mountpoint", dataset(0)},
      {"snapshot", dataset(0) + "@final"},
      {"list", "-H", "-o", "name", dataset(1) + "@final"},
      {"list", "-H", "-o", "name", dataset(1)},
      {"list", "-H", "-o", "name", dataset(0) + "@final"},
      {"clone", dataset(0) + "@final", dataset(1)},
      {"get", "-H", "-p", "-o", "value", "mountpoint", dataset(1)},
      {"snapshot", dataset(1) + "@final"},
  };
  const auto calls = script->calls();
  // The bottom layer takes 5 commands and each of the two others 6, as they also probe the parent:
  // 5 + 6 + 6 = 17. The list above spells out the first 11; the remaining 6 are covered by the
  // script's own expectations.
  ASSERT_EQ(calls.size(), 17U);
  for (std::size_t i = 0; i < std::size(expected); ++i) {
    EXPECT_EQ(calls[i].argv, zfs_testing::zfs_argv(expected[i])) << i;
  }
  EXPECT_EQ(tar_testing::read_file(std::filesystem::path(mount(2)) / "f2"), "layer 2");
  ASSERT_EQ(applying.size(), 3U);
  for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(applying[i], std::set<std::string>{chains[i]});
  EXPECT_TRUE(store.applying_now().empty());
  EXPECT_EQ(capture.count({.level = Level::info,
                           .message = "layer blob unpacked into dataset",
                           .fields = {{"entries", "1"}, {"dataset", dataset(1)}}}),
            1U);
}

TEST_F(LayerStoreFixture, SealedLayersAreAdoptedAndUnsealedOnesAppliedAgain) {
  make_image();
  // One positive snapshot probe is all that an adopted layer costs; no mountpoint is read and no
  // blob unpacked.
  expect_sealed(0);
  script->expect(zfs_testing::zfs_argv({"list", "-H", "-o", "name", dataset(1) + "@final"}),
                 zfs_testing::missing(dataset(1) + "@final"));
  // The dataset exists but its snapshot does not, which is how an interrupted apply looks. It is
  // destroyed and made anew, since its content may be partial, and the two probes are not repeated
  // afterwards.
  script->expect(zfs_testing::zfs_argv({"list", "-H", "-o", "name", dataset(1)}),
                 zfs_testing::exited(0, dataset(1) + "\n"));
  script->expect(zfs_testing::zfs_argv({"destroy", "-r", dataset(1)}), zfs_testing::exited(0));
  expect_make(1);
  expect_seal(1);
  expect_fresh(2);
  expect_seal(2);
  run(apply_hex(store, image));
  EXPECT_EQ(capture.count({.level = Level::info,
                           .message = "layer already applied, adopting existing dataset",
                           .fields = {{"chain_id", "sha256:" + chains[0]}}}),
            1U);
  EXPECT_EQ(capture.count({.level = Level::warn,
                           .message = "layer dataset exists without @final snapshot (interrupted "
                                      "apply), destroying and re-applying"}),
            1U);
}

TEST_F(LayerStoreFixture, AnUnsealedParentStopsTheChildBeforeAnythingIsCreated) {
  make_image();
  // The same snapshot probe is scripted twice with different answers: layer 0 is found sealed on
  // its own turn, then its snapshot is gone when layer 1 checks its parent. No clone is scripted,
  // so an attempt at one would fail TearDown.
  expect_sealed(0);
  script->expect(zfs_testing::zfs_argv({"list", "-H", "-o", "name", dataset(1) + "@final"}),
                 zfs_testing::missing(dataset(1) + "@final"));
  script->expect(zfs_testing::zfs_argv({"list", "-H", "-o", "name", dataset(1)}),
                 zfs_testing::missing(dataset(1)));
  script->expect(zfs_testing::zfs_argv({"list", "-H", "-o", "name", dataset(0) + "@final"}),
                 zfs_testing::missing(dataset(0) + "@final"));
  const auto e = apply_error();
  EXPECT_EQ(e.kind(), LayerStoreError::Kind::parent_not_sealed);
  EXPECT_EQ(e.message(), "parent layer dataset '" + dataset(0) +
                             "' is missing its @final snapshot; the parent layer was never fully "
                             "applied");
}

TEST_F(LayerStoreFixture, AMismatchingBlobDestroysItsDatasetAndKeepsTheLowerLayers) {
  make_image(1);
  expect_fresh(0);
  expect_seal(0);
  expect_fresh(1);
  // The cleanup itself is made to fail. The caller must still get the unpack error, with the
  // failed destroy showing up only as a warning. No seal is scripted for layer 1 and nothing for
  // layer 2.
  script->expect(zfs_testing::zfs_argv({"destroy", "-r", dataset(1)}),
                 zfs_testing::exited(1, "", "cannot destroy: busy\n"));
  const auto e = apply_error();
  EXPECT_EQ(e.kind(), LayerStoreError::Kind::unpack);
  const std::string prefix =
      "failed to unpack layer (diff id " + image[1].diff_id + ") into dataset '" + dataset(1) +
      "': layer diff id mismatch: manifest says " + image[1].diff_id + ", blob content is sha256:";
  // Finding the prefix at position 0 means the message starts with it; the digest computed from
  // the blob follows and is not compared.
  EXPECT_EQ(e.message().rfind(prefix, 0), 0U) << e.message();
  EXPECT_EQ(capture.count({.level = Level::warn,
                           .message = "best-effort cleanup of half-applied layer dataset failed"}),
            1U);
}

TEST_F(LayerStoreFixture, RefusalsRunNoCommand) {
  // The image is still empty at this point, as make_image was not called.
  EXPECT_EQ(apply_error().message(), "cannot apply an image with zero layers");
  // The blob path does not exist, yet the malformed digest is what gets reported, so digests are
  // checked before a blob is opened.
  image.push_back(LayerSource{"sha256:abc", "/nonexistent", LayerCompression::gzip});
  const auto digest = apply_error();
  EXPECT_EQ(digest.kind(), LayerStoreError::Kind::invalid_digest);
  try {
    run(store.destroy("abc"));
    ADD_FAILURE();
  } catch (const LayerStoreError& e) {
    EXPECT_EQ(e.message(), "invalid layer chain id \"abc\": expected 64 hex characters");
  }
  EXPECT_TRUE(script->calls().empty());
}

TEST(LayerChains, ValidateAndParentOf) {
  // An empty reason marks a text that must be accepted; if a bad text were accepted, the
  // comparison after the call would fail.
  const struct {
    std::string text;
    std::string reason;
  } cases[] = {
      {std::string(64, 'a'), ""},
      {std::string(63, 'a'), "expected 64 hex characters"},
      {std::string(65, '0'), "expected 64 hex characters"},
      {std::string(63, 'a') + "A", "expected lowercase hexadecimal characters"},
      {std::string(62, 'a') + "\xc3\xa9", "expected lowercase hexadecimal characters"},
  };
  for (const auto& c : cases) {
    try {
      validate_chain_hex(c.text);
      EXPECT_EQ(c.reason, "") << c.text;
    } catch (const LayerStoreError& e) {
      EXPECT_EQ(e.kind(), LayerStoreError::Kind::invalid_chain_hex);
      EXPECT_EQ(e.message(), "invalid layer chain id " + vorn::quoted(c.text) + ": " + c.reason);
    }
  }
  const std::string hex(64, 'b');
  // A parent is recognised only if the origin lies below the given prefix and names the "final"
  // snapshot; the next two lines break one condition each.
  EXPECT_EQ(parent_chain_of(kRoot + "/", kRoot + "/" + hex + "@final"), hex);
  EXPECT_EQ(parent_chain_of(kRoot + "/", "zroot/other/" + hex + "@final"), std::nullopt);
  EXPECT_EQ(parent_chain_of(kRoot + "/", kRoot + "/" + hex + "@base"), std::nullopt);
}

TEST_F(LayerStoreFixture, ListGivesParentsSealsAndSpace) {
  const std::string a(64, 'a'), b(64, 'b'), c(64, 'c');
  // Rows hold name, origin and used bytes. Chain a counts 10 plus 5 for its snapshot, giving 15
  // and sealed. Chain b is a clone of a but has no snapshot, so it is unsealed. Chain c has an
  // origin outside the root and therefore no parent. The root's own row yields no layer.
  script->expect(
      zfs_testing::zfs_argv(args_list_space(kRoot)),
      zfs_testing::exited(0, kRoot + "\t-\t100\n" + kRoot + "/" + a + "\t-\t10\n" + kRoot + "/" +
                                 a + "@final\t-\t5\n" + kRoot + "/" + b + "\t" + kRoot + "/" + a +
                                 "@final\t20\n" + kRoot + "/" + c + "\tzroot/x@y\t1\n"));
  script->expect(zfs_testing::zfs_argv(args_list_space(kRoot)), zfs_testing::missing(kRoot));
  EXPECT_EQ(run(store.list()),
            (std::vector<LayerOnDisk>{
                {a, std::nullopt, 15, true}, {b, a, 20, false}, {c, std::nullopt, 1, false}}));
  EXPECT_TRUE(run(store.list()).empty());
}

}  // namespace
}  // namespace vorn::storage
