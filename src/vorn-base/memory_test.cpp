#include "vorn-base/memory.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <thread>

namespace vorn {
namespace {

using namespace std::chrono_literals;

// An io_context running on a thread of its own, and a give-back that counts its calls.
class FreedMemoryTest : public ::testing::Test {
 protected:
  FreedMemoryTest() : work_(boost::asio::make_work_guard(io_)), thread_([this] { io_.run(); }) {}
  ~FreedMemoryTest() override {
    work_.reset();
    io_.stop();
    thread_.join();
  }
  std::unique_ptr<FreedMemory> make(std::chrono::milliseconds quiet) {
    return std::make_unique<FreedMemory>(io_.get_executor(), FreedMemory::Settings{1000, quiet},
                                         [this] { ++given_back_; });
  }
  bool eventually_given_back(int times) {
    for (int i = 0; i < 400 && given_back_ < times; ++i) std::this_thread::sleep_for(10ms);
    return given_back_ == times;
  }

  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  std::thread thread_;
  std::atomic<int> given_back_{0};
};

TEST_F(FreedMemoryTest, GivesBackOnceAfterABurstAndNothingForLittleWork) {
  auto freed = make(50ms);
  freed->note(600);
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(given_back_, 0) << "600 of the 1000 bytes a give-back waits for";
  freed->note(400);
  EXPECT_TRUE(eventually_given_back(1));
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(given_back_, 1) << "one give-back a burst";
  // The count starts again after it.
  freed->note(999);
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(given_back_, 1);
  freed->note(1);
  EXPECT_TRUE(eventually_given_back(2));
}

TEST_F(FreedMemoryTest, WorkThatNeverPausesStillGivesBackAtTheLatestBound) {
  // Quiet 100 ms, a note every 10 ms for 1.5 s: a give-back comes every 500 ms while the notes
  // still come.
  auto freed = make(100ms);
  for (int i = 0; i < 150; ++i) {
    freed->note(1000);
    std::this_thread::sleep_for(10ms);
  }
  const int while_working = given_back_;
  EXPECT_GE(while_working, 1);
  // And once more when it pauses, for what the rest of the work freed.
  EXPECT_TRUE(eventually_given_back(while_working + 1));
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(given_back_, while_working + 1);
}

TEST_F(FreedMemoryTest, AnAskerCountsAsABurstAndOutlivesItsOwner) {
  auto freed = make(50ms);
  const auto ask = freed->asker();
  ask();
  EXPECT_TRUE(eventually_given_back(1));
  freed.reset();
  ask();
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(given_back_, 1);
}

TEST_F(FreedMemoryTest, DestructionCancelsAPendingGiveBack) {
  auto freed = make(100ms);
  freed->note(5000);
  freed.reset();
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(given_back_, 0);
}

TEST(GiveBackTest, AnAddedActionRunsWithEachGiveBackUntilItsHandleGoes) {
  std::atomic<int> runs{0};
  auto handle = add_give_back([&] { ++runs; });
  give_back_free_memory();
  give_back_free_memory();
  EXPECT_EQ(runs.load(), 2);
  handle.reset();
  give_back_free_memory();
  EXPECT_EQ(runs.load(), 2);
}

}  // namespace
}  // namespace vorn
