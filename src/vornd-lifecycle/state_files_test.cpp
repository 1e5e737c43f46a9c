// The cluster state a join sets aside: put back whole after a failed or interrupted join, and
// dropped once the join completed.
#include "vornd-lifecycle/state_files.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <sstream>

#include "vorn-base/testing/temp_dir.hpp"
#include "vornd-identity/identity_store.hpp"

namespace vorn::daemon {
namespace {

namespace fs = std::filesystem;

struct SetAsideStateDir {
  vorn::testing::TempDir dir{"vornd-set-aside"};
  fs::path path = dir.path();
};

void put_file(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << text;
}

// Every regular file under `dir` (the set-aside directory excluded) with its contents.
std::map<std::string, std::string> files_under(const fs::path& dir) {
  std::map<std::string, std::string> out;
  for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator();
       ++it) {
    if (it->path() == set_aside_dir(dir)) {
      it.disable_recursion_pending();
      continue;
    }
    if (!it->is_regular_file()) continue;
    std::ifstream in(it->path());
    std::ostringstream text;
    text << in.rdbuf();
    out[fs::relative(it->path(), dir).string()] = text.str();
  }
  return out;
}

// A single-node cluster's state: identity and consensus state, no manager list.
void previous_state(const fs::path& state) {
  put_file(identity::certs_dir(state) / "node.crt", "old certificate");
  put_file(raft_dir(state) / "raft-id", "7");
  put_file(raft_dir(state) / "dek", "old key");
}

// What a join writes after setting the old state aside.
void joined_state(const fs::path& state) {
  put_file(identity::certs_dir(state) / "node.crt", "new certificate");
  put_file(identity::certs_dir(state) / "root.crt", "new root");
  save_managers(state, {"10.0.0.1:2377"});
  put_file(raft_dir(state) / "dek", "new key");
}

TEST(JoinSetAside, AFailedJoinPutsThePreviousStateBackWhole) {
  SetAsideStateDir dir;
  previous_state(dir.path);
  const auto before = files_under(dir.path);
  set_aside_cluster_state(dir.path);
  EXPECT_TRUE(files_under(dir.path).empty()) << "the old state is out of the join's way";
  joined_state(dir.path);
  ASSERT_TRUE(restore_set_aside_state(dir.path));
  EXPECT_EQ(files_under(dir.path), before);
  EXPECT_FALSE(fs::exists(set_aside_dir(dir.path)));
  EXPECT_TRUE(load_managers(dir.path).empty()) << "no manager list for a later start to resume";
  EXPECT_FALSE(raft_state_is_empty(dir.path));
  // Nothing is left to restore a second time.
  EXPECT_FALSE(restore_set_aside_state(dir.path));
  EXPECT_EQ(files_under(dir.path), before);
}

TEST(JoinSetAside, ASetAsideCutShortPutsBackOnlyWhatWasMoved) {
  SetAsideStateDir dir;
  previous_state(dir.path);
  const auto before = files_under(dir.path);
  // Stopped after moving the certificates, before the consensus state and the marker.
  fs::create_directories(set_aside_dir(dir.path));
  fs::rename(identity::certs_dir(dir.path), set_aside_dir(dir.path) / "certs");
  ASSERT_TRUE(restore_set_aside_state(dir.path));
  EXPECT_EQ(files_under(dir.path), before);
}

TEST(JoinSetAside, ACompletedJoinDropsThePreviousState) {
  SetAsideStateDir dir;
  previous_state(dir.path);
  set_aside_cluster_state(dir.path);
  joined_state(dir.path);
  const auto joined = files_under(dir.path);
  drop_set_aside_state(dir.path);
  EXPECT_FALSE(fs::exists(set_aside_dir(dir.path)));
  EXPECT_FALSE(restore_set_aside_state(dir.path));
  EXPECT_EQ(files_under(dir.path), joined);
}

// The join counts as complete from the moment its dropping of the previous state begins: a stop
// while that state is being removed (part of it gone, the completion marker perhaps among it)
// leaves the node joined, and the next start removes the rest instead of putting a mixture of
// the old state back.
TEST(JoinSetAside, ACompletedJoinStoppedWhileDroppingStaysJoined) {
  SetAsideStateDir dir;
  previous_state(dir.path);
  set_aside_cluster_state(dir.path);
  joined_state(dir.path);
  const auto joined = files_under(dir.path);
  // What dropping leaves when it is stopped halfway through removing the set-aside state.
  const fs::path dropping = dir.path / "join-previous.dropped";
  fs::rename(set_aside_dir(dir.path), dropping);
  fs::remove_all(dropping / "certs");
  for (const auto& entry : fs::directory_iterator(dropping)) {
    if (entry.is_regular_file()) fs::remove(entry.path());
  }
  ASSERT_TRUE(fs::exists(dropping / "raft"));
  EXPECT_FALSE(restore_set_aside_state(dir.path));
  EXPECT_FALSE(fs::exists(dropping));
  EXPECT_EQ(files_under(dir.path), joined);
  // A whole drop leaves nothing behind either.
  SetAsideStateDir whole;
  previous_state(whole.path);
  set_aside_cluster_state(whole.path);
  drop_set_aside_state(whole.path);
  EXPECT_FALSE(fs::exists(set_aside_dir(whole.path)));
  EXPECT_FALSE(fs::exists(whole.path / "join-previous.dropped"));
}

TEST(JoinSetAside, AnEarlierSetAsideIsNeverOverwritten) {
  SetAsideStateDir dir;
  previous_state(dir.path);
  set_aside_cluster_state(dir.path);
  joined_state(dir.path);
  EXPECT_THROW(set_aside_cluster_state(dir.path), Error);
  ASSERT_TRUE(restore_set_aside_state(dir.path));
  EXPECT_EQ(files_under(dir.path).at("certs/node.crt"), "old certificate");
}

}  // namespace
}  // namespace vorn::daemon
