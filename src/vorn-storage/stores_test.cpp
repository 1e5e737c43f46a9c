// The task root file systems and the named volumes over the scripted runner.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "vorn-base/log/log_capture.hpp"
#include "vorn-base/testing/async_run.hpp"
#include "vorn-base/text/text.hpp"
#include "vorn-storage/container_fs.hpp"
#include "vorn-storage/testing/zfs_script.hpp"
#include "vorn-storage/volumes.hpp"

namespace vorn::storage {
namespace {

using logging::Level;
using testing::run_until_done;

// The stores take runner from the base class, which is built before these members, so one script
// serves both. GoogleTest builds a fresh fixture for each test, and captured log lines do not
// carry over from one test to the next.
struct StoresFixture : zfs_testing::ScriptedZfsTest {
  ContainerFsStore rootfs{Zfs("/sbin/zfs", runner), "zroot/vorn/containers"};
  VolumeStore volumes{Zfs("/sbin/zfs", runner), "zroot/vorn/volumes"};
  logging::ScopedCapture capture;
  // Stands in for a layer id of 64 characters; it names the layer dataset to clone and is expected
  // again in the log's image_top field.
  const std::string top = std::string(64, 'c');
};

// Checks the identifier rule shared by tasks and volumes, with the exact message for each refusal.
// No fixture is needed because the two validators run no command.
TEST(StoreIdentifiers, TheRuleAndItsReasons) {
  const struct {
    std::string id;
    // An empty reason marks an id that must be accepted.
    std::string reason;
  } cases[] = {
      {"", "task id is empty"},
      {"-a", "must start with an ASCII letter or digit"},
      {"\xc3\xa9t\xc3\xa9", "must start with an ASCII letter or digit"},
      {"a/b", "may only contain ASCII letters, digits, '-', '_', and '.'"},
      {"a b", "may only contain ASCII letters, digits, '-', '_', and '.'"},
      {"1._a-", ""},
      {"x", ""},
  };
  for (const auto& c : cases) {
    try {
      validate_task_id(c.id);
      // Reached when the id was accepted, so a row that carries a reason fails here. A row without
      // one that is refused fails in the handler instead, since the message would have to end in
      // ": " with nothing after it.
      EXPECT_EQ(c.reason, "") << c.id;
    } catch (const ContainerFsError& e) {
      EXPECT_EQ(e.message(), "invalid task id " + vorn::quoted(c.id) + ": " + c.reason);
    }
  }
  // Volume names follow the same character rule but report through VolumeStoreError, which also
  // carries a kind that callers can branch on.
  EXPECT_NO_THROW(validate_name("v"));
  try {
    validate_name("bad name");
    // Without this failure a validator that accepted the name would skip the handler and let the
    // test pass.
    ADD_FAILURE();
  } catch (const VolumeStoreError& e) {
    EXPECT_EQ(e.kind(), VolumeStoreError::Kind::invalid_name);
    EXPECT_EQ(e.message(),
              "invalid volume name \"bad name\": may only contain ASCII letters, digits, '-', "
              "'_', and '.'");
  }
  try {
    validate_name("");
    ADD_FAILURE();
  } catch (const VolumeStoreError& e) {
    EXPECT_EQ(e.message(), "invalid volume name \"\": volume name is empty");
  }
}

// Follows one root file system from clone to a second destroy. The four replies are scripted up
// front in the order the store asks for them.
TEST_F(StoresFixture, ARootFileSystemIsACloneOfTheTopLayerAndGoesWithDestroyR) {
  const std::string ds = "zroot/vorn/containers/t1";
  runner->expect(zfs_testing::zfs_argv({"clone", "zroot/vorn/layers/" + top + "@final", ds}),
                 zfs_testing::exited(0));
  runner->expect(zfs_testing::zfs_argv({"get", "-H", "-p", "-o", "value", "mountpoint", ds}),
                 zfs_testing::exited(0, "/var/db/vorn/containers/t1\n"));
  runner->expect(zfs_testing::zfs_argv({"destroy", "-r", ds}), zfs_testing::exited(0));
  // The same destroy is scripted a second time with zfs's complaint about an absent dataset, so
  // the second call below meets a different answer.
  runner->expect(zfs_testing::zfs_argv({"destroy", "-r", ds}),
                 zfs_testing::exited(1, "", "cannot open '" + ds + "': dataset does not exist\n"));
  // The returned path is the mountpoint zfs printed, without its newline; it is not built from the
  // task id.
  EXPECT_EQ(run(rootfs.create("t1", "zroot/vorn/layers", top)), "/var/db/vorn/containers/t1");
  // Two commands, clone and get: the store does not look for an existing dataset before it clones.
  EXPECT_EQ(runner->calls().size(), 2U);
  EXPECT_TRUE(capture.contains({.level = Level::info,
                                .message = "container rootfs created",
                                .fields = {{"task_id", "t1"}, {"image_top", top}}}));
  run(rootfs.destroy("t1"));
  try {
    run(rootfs.destroy("t1"));
    ADD_FAILURE();
  } catch (const ContainerFsError& e) {
    EXPECT_EQ(e.kind(), ContainerFsError::Kind::zfs);
    // The assertion must stop the test on null, because the next line dereferences the pointer.
    ASSERT_NE(e.zfs_error(), nullptr);
    // A second destroy is an error, but one the caller can recognise as "already gone" through the
    // wrapped zfs error.
    EXPECT_TRUE(e.zfs_error()->is_missing_dataset());
  }
  // The id breaks the naming rule at its first character. All four scripted replies are used up by
  // now, so no command is expected for it.
  EXPECT_THROW(run(rootfs.destroy("../x")), ContainerFsError);
}

TEST_F(StoresFixture, AVolumeWhoseDatasetNameWouldPassZfssLimitIsRefusedBeforeZfsRuns) {
  // "zroot/vorn/volumes/" is 19 bytes: a name of 236 fits the limit of 255, one more does not.
  const std::string longest(236, 'v');
  const std::string dataset = "zroot/vorn/volumes/" + longest;
  runner->expect(zfs_testing::zfs_argv({"list", "-H", "-o", "name", dataset}),
                 zfs_testing::exited(0, dataset + "\n"));
  runner->expect(zfs_testing::zfs_argv({"get", "-H", "-p", "-o", "value", "mountpoint", dataset}),
                 zfs_testing::exited(0, "/v/" + longest + "\n"));
  // At exactly 255 bytes the name goes through to zfs. The dataset is found, so ensure asks for
  // its mountpoint and creates nothing.
  EXPECT_EQ(run(volumes.ensure(longest)), "/v/" + longest);
  const std::size_t calls = runner->calls().size();
  try {
    // One more byte makes the dataset 19 + 237 = 256 bytes long, the number the message has to
    // report.
    run(volumes.ensure(longest + "w"));
    ADD_FAILURE();
  } catch (const VolumeStoreError& e) {
    EXPECT_EQ(e.kind(), VolumeStoreError::Kind::invalid_name);
    EXPECT_EQ(e.message(), "invalid volume name " + vorn::quoted(longest + "w") + ": its dataset " +
                               vorn::quoted(dataset + "w") + " would be 256 bytes, at most 255");
  }
  // The count is unchanged, so the refusal came before even the existence check.
  EXPECT_EQ(runner->calls().size(), calls);
}

// Feeds both listings rows that must be dropped as well as rows that must be kept. For the root
// file systems, the parent's own row and the row under zroot/other go, which leaves t1.
TEST_F(StoresFixture, ListingsTakeTheNamesBelowTheParent) {
  runner->expect(zfs_testing::zfs_argv(args_list_children("zroot/vorn/containers")),
                 zfs_testing::exited(0,
                                     "zroot/vorn/containers\t/c\nzroot/vorn/containers/t1\t/c/t1\n"
                                     "zroot/other/t2\t/o\n"));
  const auto volume_listing =
      zfs_testing::zfs_argv(args_list_children_with("zroot/vorn/volumes", "vorn:labels"));
  // The columns are name, labels and mountpoint. A "-" label means none is set, v2 has no
  // mountpoint, v3 carries valid labels including an empty value, and v4 holds a JSON array where
  // an object is required.
  runner->expect(volume_listing,
                 zfs_testing::exited(0,
                                     "zroot/vorn/volumes\t-\t/v\nzroot/vorn/volumes/v1\t-\t/v/v1\n"
                                     "zroot/vorn/volumes/v2\t-\tnone\n"
                                     "zroot/vorn/volumes/v3\t{\"a\":\"1\",\"b\":\"\"}\t/v/v3\n"
                                     "zroot/vorn/volumes/v4\t[1]\t/v/v4\n"));
  // The same command is scripted again with a failure, for the last list call of the test.
  runner->expect(
      volume_listing,
      zfs_testing::exited(1, "", "cannot open 'zroot/vorn/volumes': dataset does not exist\n"));
  EXPECT_EQ(run(rootfs.list()), std::vector<std::string>{"t1"});
  // Bad labels cost v4 its labels but not its place in the list, whereas v2 is left out because
  // there is no path to give for it.
  EXPECT_EQ(run(volumes.list()), (std::vector<VolumeInfo>{{"v1", "/v/v1", {}},
                                                          {"v3", "/v/v3", {{"a", "1"}, {"b", ""}}},
                                                          {"v4", "/v/v4", {}}}));
  EXPECT_EQ(capture.count({.level = Level::warn,
                           .message = "volume labels are not a JSON object of texts; listing none",
                           .fields = {{"volume", "v4"}}}),
            1U);
  EXPECT_EQ(capture.count({.level = Level::warn,
                           .message = "volume dataset has no mountpoint; skipping",
                           .fields = {{"volume", "v2"}, {"dataset", "zroot/vorn/volumes/v2"}}}),
            1U);
  // A missing parent dataset is reported as an error and not as an empty list.
  EXPECT_THROW(run(volumes.list()), VolumeStoreError);
}

// Replays ensure on a present and on a missing volume, then remove on a missing and on a busy one.
// The existence check is the same command all four times, so the order of the scripted replies
// decides which case each call meets.
TEST_F(StoresFixture, EnsureCreatesOnlyMissingVolumesAndRemoveNamesItsRefusals) {
  const std::string ds = "zroot/vorn/volumes/v1";
  const auto exists = zfs_testing::zfs_argv(args_dataset_exists(ds));
  const auto missing =
      zfs_testing::exited(1, "", "cannot open '" + ds + "': dataset does not exist\n");
  const auto mountpoint = zfs_testing::zfs_argv(args_get_property(ds, "mountpoint"));
  runner->expect(exists, zfs_testing::exited(0, ds + "\n"));
  runner->expect(mountpoint, zfs_testing::exited(0, "/v/v1\n"));
  runner->expect(exists, missing);
  runner->expect(zfs_testing::zfs_argv({"create", ds}), zfs_testing::exited(0));
  runner->expect(mountpoint, zfs_testing::exited(0, "/v/v1\n"));
  runner->expect(exists, missing);
  runner->expect(exists, zfs_testing::exited(0, ds + "\n"));
  runner->expect(zfs_testing::zfs_argv({"destroy", "-r", ds}),
                 zfs_testing::exited(1, "", "cannot unmount '/v/v1': pool or dataset is busy\n"));
  EXPECT_EQ(run(volumes.ensure("v1")), "/v/v1");
  // Must be checked before the second ensure, because the capture keeps the lines of the whole
  // test.
  EXPECT_FALSE(capture.contains({.message = "volume created"}));
  EXPECT_EQ(run(volumes.ensure("v1")), "/v/v1");
  EXPECT_EQ(capture.count({.level = Level::info, .message = "volume created"}), 1U);
  // Runs remove, checks the kind of the error and returns its message for the caller to compare.
  // If nothing is thrown, it records a failure and returns an empty text.
  const auto refusal = [&](VolumeStoreError::Kind kind) -> std::string {
    try {
      run(volumes.remove("v1"));
    } catch (const VolumeStoreError& e) {
      EXPECT_EQ(e.kind(), kind);
      return e.message();
    }
    ADD_FAILURE();
    return {};
  };
  // The existence check answers "missing", so remove stops there and the scripted destroy is left
  // for the next call.
  EXPECT_EQ(refusal(VolumeStoreError::Kind::not_found), "volume 'v1' does not exist");
  // Here the dataset exists and destroy reports it busy; the store turns that into in_use and
  // tells the user what to do about it.
  EXPECT_EQ(refusal(VolumeStoreError::Kind::in_use),
            "volume 'v1' is in use (zfs reported dataset 'zroot/vorn/volumes/v1' busy); remove "
            "the tasks mounting it first");
}

// A fresh volume named by two creators at once (two replicas, say): both find it missing, and the
// one whose create comes second uses the dataset the first made. Labels go in with the create.
TEST_F(StoresFixture, TheSecondCreatorOfAVolumeUsesTheOneTheFirstMade) {
  const std::string ds = "zroot/vorn/volumes/shared";
  const auto missing =
      zfs_testing::exited(1, "", "cannot open '" + ds + "': dataset does not exist\n");
  runner->expect(zfs_testing::zfs_argv(args_dataset_exists(ds)), missing);
  // The labels travel as one property argument of the create, so a volume never exists without
  // them in between.
  runner->expect(
      zfs_testing::zfs_argv({"create", "-o", "vorn:labels={\"k\":\"v\"}", ds}),
      zfs_testing::exited(1, "", "cannot create '" + ds + "': dataset already exists\n"));
  runner->expect(zfs_testing::zfs_argv(args_get_property(ds, "mountpoint")),
                 zfs_testing::exited(0, "/v/shared\n"));
  // The lost race counts as success: the store goes on to ask for the mountpoint of the dataset
  // that is there.
  EXPECT_EQ(run(volumes.ensure("shared", {{"k", "v"}})), "/v/shared");
  // This call did not create the volume, so it must not log that it did.
  EXPECT_FALSE(capture.contains({.message = "volume created"}));
  // Any other failure of the create is the ensure's.
  runner->expect(zfs_testing::zfs_argv(args_dataset_exists(ds)), missing);
  // With no labels given, the create carries no -o option.
  runner->expect(zfs_testing::zfs_argv({"create", ds}),
                 zfs_testing::exited(1, "", "cannot create '" + ds + "': out of space\n"));
  EXPECT_THROW(run(volumes.ensure("shared")), VolumeStoreError);
  // Labels too long for a property are refused before any command.
  const std::size_t calls = runner->calls().size();
  try {
    // The JSON around the value, {"k":""}, takes 8 bytes, so 8200 bytes of text make 8208.
    run(volumes.ensure("shared", {{"k", std::string(8200, 'x')}}));
    ADD_FAILURE();
  } catch (const VolumeStoreError& e) {
    // Oversized labels share the kind used for bad names; the message tells the two apart.
    EXPECT_EQ(e.kind(), VolumeStoreError::Kind::invalid_name);
    EXPECT_EQ(e.message(),
              "invalid labels for volume \"shared\": they take 8208 bytes, at most 8191");
  }
  EXPECT_EQ(runner->calls().size(), calls);
}

}  // namespace
}  // namespace vorn::storage
