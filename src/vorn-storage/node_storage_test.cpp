// The engine backend's volume store over a scripted zfs: answers pass through, errors keep their
// text and take the node's kinds.
#include "vorn-storage/node_storage.hpp"

#include <gtest/gtest.h>

#include "vorn-storage/testing/zfs_script.hpp"

namespace vorn::storage {
namespace {

using zfs_testing::exited;
using zfs_testing::zfs_argv;

// The runner comes from the base fixture and so exists before the volume store that is built on it
// here.
struct VolumeAdapterTest : zfs_testing::ScriptedZfsTest {
  const std::string ds = "zroot/vorn/volumes/v1";
  ZfsVolumeStore volumes{
      std::make_shared<const VolumeStore>(Zfs("/sbin/zfs", runner), "zroot/vorn/volumes")};

  // The kind and text of the backend error `op` throws.
  std::pair<node::VolumeStoreError::Kind, std::string> refusal(boost::asio::awaitable<void> op) {
    try {
      run(std::move(op));
    } catch (const node::VolumeStoreError& e) {
      return {e.kind(), e.message()};
    }
    ADD_FAILURE() << "no error";
    // Reached only after the recorded failure; the empty text then makes the caller's comparison
    // fail as well.
    return {};
  }
  // Drops the path so that the call fits refusal, which takes an awaitable without a result;
  // list_only does the same for the listing.
  boost::asio::awaitable<void> ensure_only(std::string name) {
    co_await volumes.ensure(std::move(name), {});
  }
  boost::asio::awaitable<void> list_only() { co_await volumes.list(); }
};

TEST_F(VolumeAdapterTest, AnswersPassThroughAndErrorsKeepTheirTextWithTheBackendsKinds) {
  // The dataset already exists, so ensure only reads its mountpoint; no create is scripted.
  const auto exists = zfs_argv(args_dataset_exists(ds));
  runner->expect(exists, exited(0, ds + "\n"));
  runner->expect(zfs_argv(args_get_property(ds, "mountpoint")), exited(0, "/state/volumes/v1\n"));
  EXPECT_EQ(run(volumes.ensure("v1", {})), std::filesystem::path("/state/volumes/v1"));
  // Two rows are answered but one volume is expected: the row of the parent dataset itself must be
  // left out.
  runner->expect(zfs_argv(args_list_children_with("zroot/vorn/volumes", "vorn:labels")),
                 exited(0, "zroot/vorn/volumes\t-\t/state/volumes\n" + ds +
                               "\t{\"a\":\"b\"}\t/state/volumes/v1\n"));
  const auto listed = run(volumes.list());
  ASSERT_EQ(listed.size(), 1U);
  EXPECT_EQ(listed[0].name, "v1");
  EXPECT_EQ(listed[0].mountpoint, std::filesystem::path("/state/volumes/v1"));
  EXPECT_EQ(listed[0].labels, (node::VolumeLabels{{"a", "b"}}));

  using Kind = node::VolumeStoreError::Kind;
  // A bad name runs no command.
  EXPECT_EQ(refusal(ensure_only("bad name")),
            std::pair(Kind::InvalidName,
                      std::string("invalid volume name \"bad name\": may only contain ASCII "
                                  "letters, digits, '-', '_', and '.'")));
  // A failed existence probe with this stderr text becomes NotFound, and no destroy is scripted
  // because none may follow.
  runner->expect(exists, exited(1, "", "cannot open '" + ds + "': dataset does not exist\n"));
  EXPECT_EQ(refusal(volumes.remove("v1")),
            std::pair(Kind::NotFound, std::string("volume 'v1' does not exist")));
  // Here the probe succeeds and the destroy fails. The word "busy" in a plain exit code 1 is what
  // separates InUse from a general zfs failure.
  runner->expect(exists, exited(0, ds + "\n"));
  runner->expect(zfs_argv({"destroy", "-r", ds}),
                 exited(1, "", "cannot unmount '/state/volumes/v1': pool or dataset is busy\n"));
  EXPECT_EQ(
      refusal(volumes.remove("v1")),
      std::pair(Kind::InUse, std::string("volume 'v1' is in use (zfs reported dataset '" + ds +
                                         "' busy); remove the tasks mounting it "
                                         "first")));
  // An error with no special meaning keeps the kind Zfs, and its text must still carry the exit
  // code and stderr.
  runner->expect(zfs_argv(args_list_children_with("zroot/vorn/volumes", "vorn:labels")),
                 exited(2, "", "internal error\n"));
  const auto [kind, text] = refusal(list_only());
  EXPECT_EQ(kind, Kind::Zfs);
  EXPECT_NE(text.find("failed with exit code 2; stderr: \"internal error\""), std::string::npos)
      << text;
}

}  // namespace
}  // namespace vorn::storage
