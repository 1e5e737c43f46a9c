// The content gate: writers share it, the content collection takes it alone without waiting,
// and a writer arriving meanwhile waits for the collection's end.
#include <gtest/gtest.h>

#include <thread>

#include "vorn-base/async/runtime.hpp"
#include "vorn-base/async/task_group.hpp"
#include "vorn-base/testing/async_run.hpp"
#include "vorn-image/image_store.hpp"
#include "vorn-image/testing/files.hpp"
#include "vorn-image/testing/mini_registry.hpp"
#include "vorn-image/testing/temp_dir.hpp"

namespace vorn::image {
namespace {

using namespace std::chrono_literals;

// Whether the spawned work is still waiting after the others had every chance to run.
template <class T>
bool still_waiting(const JoinHandle<T>& handle) {
  std::this_thread::sleep_for(50ms);
  return !handle.is_finished();
}

// Takes a share and answers how many are held then.
boost::asio::awaitable<std::uint64_t> shares_once_in(ContentGate& gate) {
  ContentGate::Share share = co_await gate.share();
  co_return gate.shares();
}

TEST(ContentGate, SharesKeepTheCollectionOutAndTheCollectionHoldsNewWritersBack) {
  Runtime rt(Runtime::Options{.worker_threads = 1, .blocking_threads = 1});
  ContentGate gate;
  {
    auto share = vorn::testing::run_on(rt, gate.share());
    auto other = vorn::testing::run_on(rt, gate.share());
    EXPECT_EQ(gate.shares(), 2U);
    EXPECT_FALSE(gate.try_exclusive().has_value());
  }
  EXPECT_EQ(gate.shares(), 0U);
  std::optional<AsyncMutex::Guard> alone = gate.try_exclusive();
  ASSERT_TRUE(alone.has_value());
  EXPECT_FALSE(gate.try_exclusive().has_value());
  auto writer = vorn::spawn(rt.executor(), shares_once_in(gate));
  EXPECT_TRUE(still_waiting(writer));
  alone.reset();
  const auto shares = vorn::testing::run_on(rt, writer.join());
  ASSERT_TRUE(shares.has_value());
  EXPECT_EQ(*shares, 1U);
  EXPECT_EQ(gate.shares(), 0U);
}

TEST(ContentGate, ATagThatStartsWhileTheCollectionRunsWaitsAndItsRecordIsWrittenAfter) {
  testing::ScratchDir dir;
  Runtime rt(Runtime::Options{.worker_threads = 2, .blocking_threads = 2});
  auto store = vorn::testing::run_on(rt, ImageStore::open(dir.path() / "images"));
  const testing::FixtureImage image = testing::make_fixture_image({.layers = 1, .salt = "gate"});
  testing::put_image_files(*store, image);
  vorn::testing::run_on(
      rt, store->record_repository("docker.io/team/app:1",
                                   RepositoryEntry{std::nullopt, image.manifest_digest(),
                                                   Platform::make("freebsd", "amd64")}));
  std::optional<AsyncMutex::Guard> collecting = store->content_gate().try_exclusive();
  ASSERT_TRUE(collecting.has_value());
  auto tag = vorn::spawn(rt.executor(), store->tag(ImageReference::parse("team/app:1"),
                                                   ImageReference::parse("team/app:2")));
  EXPECT_TRUE(still_waiting(tag));
  // The collection sees the store as it was: one record, nothing of the tag yet.
  EXPECT_EQ(vorn::testing::run_on(rt, store->read_repositories()).repositories.size(), 1U);
  EXPECT_EQ(store->pulls_in_flight(), 0U);
  collecting.reset();
  EXPECT_TRUE(vorn::testing::run_on(rt, tag.join()).has_value());
  EXPECT_EQ(vorn::testing::run_on(rt, store->read_repositories()).repositories.size(), 2U);
  // A pull holding its share keeps the collection out.
  auto share = vorn::testing::run_on(rt, store->content_gate().share());
  EXPECT_FALSE(store->content_gate().try_exclusive().has_value());
}

}  // namespace
}  // namespace vorn::image
