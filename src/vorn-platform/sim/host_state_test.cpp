#include "vorn-platform/sim/host_state.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <random>
#include <thread>

#include "vorn-base/testing/temp_dir.hpp"

namespace vorn::platform::sim {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

// A writer killed at any point of its changes of two files: the next lock finds both files at
// one value (the change whole or not at all), whether or not the kill came after its journal.
TEST(StateChangeCrash, AWriterKilledAnywhereLeavesEveryChangeWholeOrAbsent) {
  const vorn::testing::TempDir tmp("vorn-statecrash");
  const fs::path root = tmp.path();
  std::mt19937 rng(7);
  int journals_left = 0;
  long last_seen = -1;
  for (int round = 0; round < 60; ++round) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // Each change takes the pair one further and moves the marker file along with it.
      for (;;) {
        RootLock lock(root);
        const auto now = read_root_file_strict(root / "pair", "a", nullptr);
        const long v = now.is_object() ? now["v"].get<long>() + 1 : 0;
        StateChange change(root);
        change.write("pair/a.json", Json{{"v", v}});
        change.write("pair/b.json", Json{{"v", v}});
        change.remove("pair/old-" + std::to_string(v - 1) + ".json");
        change.write("pair/old-" + std::to_string(v) + ".json", Json{{"v", v}});
        change.commit();
      }
    }
    std::this_thread::sleep_for(std::chrono::microseconds(3000 + rng() % 12000));
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (fs::exists(root / ".journal.json")) ++journals_left;
    { RootLock lock(root); }
    const auto a = read_root_file_strict(root / "pair", "a", nullptr);
    const auto b = read_root_file_strict(root / "pair", "b", nullptr);
    ASSERT_TRUE(a.is_object()) << round;
    ASSERT_EQ(a, b) << "round " << round;
    const long v = a["v"].get<long>();
    EXPECT_GE(v, last_seen);
    last_seen = v;
    std::size_t olds = 0;
    for (const auto& entry : fs::directory_iterator(root / "pair"))
      if (entry.path().filename().string().rfind("old-", 0) == 0) ++olds;
    EXPECT_EQ(olds, 1U) << "round " << round;
    EXPECT_TRUE(fs::exists(root / "pair" / ("old-" + std::to_string(v) + ".json")));
  }
  EXPECT_GT(last_seen, 60) << "the writers made changes";
  std::printf("kills after a journal was in place: %d of 60\n", journals_left);
}

}  // namespace
}  // namespace vorn::platform::sim
