/*
 * Checks that taking the lock of a root in the older layout splits its one mounts.json into a file
 * an owner, and that clearing records afterwards removes the files and the folder they leave
 * empty.
 */
#include "vorn-platform/sim/mount_records.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

#include "vorn-base/testing/temp_dir.hpp"
#include "vorn-platform/sim/host_state.hpp"

namespace vorn::platform::sim {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

Json record(const std::string& owner, const std::string& path) {
  return Json{{"source", "tmpfs"}, {"path", path}, {"fstype", "tmpfs"}, {"owner", owner}};
}

TEST(MountRecords, OneDocumentOfAnOlderRootBecomesAFileAnOwner) {
  const vorn::testing::TempDir tmp("vorn-mountrec");
  const fs::path root = tmp.path();
  // The two records of "a" stand apart, so the checks below also show that an owner's records keep
  // their order; the fourth belongs to the empty owner.
  const Json old = Json::array({record("a", "/r/a/tmp"), record("b", "/r/b/tmp"),
                                record("a", "/r/a/dev"), record("", "/r/loose")});
  std::ofstream(root / "mounts.json") << old.dump();
  std::ofstream(root / ".layout") << "3\n";

  { RootLock lock(root); }
  // Nothing ran but taking and releasing the lock, so the upgrade is part of that.
  EXPECT_FALSE(fs::exists(root / "mounts.json"));
  EXPECT_EQ(read_owner_mounts(root, "a"), Json::array({old[0], old[2]}));
  EXPECT_EQ(read_owner_mounts(root, "b"), Json::array({old[1]}));
  EXPECT_EQ(read_owner_mounts(root, ""), Json::array({old[3]}));
  EXPECT_EQ(read_mount_records(root).size(), 4U);

  write_owner_mounts(root, "a", Json::array());
  EXPECT_FALSE(fs::exists(root / kMountsFolder / "a.json"));
  EXPECT_EQ(read_owner_mounts(root, "a"), Json::array());
  replace_mount_records(root, Json::array({old[1]}));
  EXPECT_EQ(read_mount_records(root), Json::array({old[1]}));
  replace_mount_records(root, Json::array());
  EXPECT_FALSE(fs::exists(root / kMountsFolder));
}

}  // namespace
}  // namespace vorn::platform::sim
