#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "vorn-base/log/log_capture.hpp"
#include "vorn-base/testing/async_run.hpp"
#include "vorn-cluster/testing/memory_store.hpp"
#include "vorn-cluster/testing/store_fixtures.hpp"
#include "vornd-lifecycle/supervisor.hpp"

namespace vorn::daemon {
namespace {

namespace testutil = cluster::testutil;
using logging::Level;

struct NodeNameCase {
  const char* label;
  std::optional<std::string> stored;  // none: no node object yet
  bool refused;                       // the store's consensus is not the leader
  std::size_t writes;
  std::optional<std::string> name_after;
  std::size_t published;  // INFO "node name published"
  std::size_t warned;     // WARN "cannot publish the node name"
};

// The configured name reaches the node object once; an equal name, a node not recorded yet and
// a refused write change nothing.
TEST(NodeName, IsPublishedOnlyWhenItDiffers) {
  const NodeNameCase cases[] = {
      {"different", "old", false, 1, "n1", 1, 0},
      {"equal", "n1", false, 0, "n1", 0, 0},
      {"no node yet", std::nullopt, false, 0, std::nullopt, 0, 0},
      {"not the leader", "old", true, 1, "old", 0, 1},
  };
  for (const auto& c : cases) {
    testutil::MemoryStore memory;
    if (c.stored) memory.write({testutil::create(testutil::make_node(1, *c.stored))});
    if (c.refused) memory.consensus->fail_next(raft::ClientWriteError{raft::ForwardToLeader{}});
    const std::size_t before = memory.consensus->writes();
    logging::ScopedCapture capture("trace");
    boost::asio::io_context io;
    vorn::testing::run_until_done(io, publish_node_name(memory.store, testutil::id_n(1), "n1"));
    EXPECT_EQ(memory.consensus->writes() - before, c.writes) << c.label;
    const auto node = memory.store.view().node(testutil::id_n(1));
    EXPECT_EQ(node ? node->spec.name : std::nullopt, c.name_after) << c.label;
    EXPECT_EQ(capture.count({.level = Level::info,
                             .message = "node name published",
                             .fields = {{"node_name", "n1"}}}),
              c.published)
        << c.label;
    EXPECT_EQ(capture.count({.level = Level::warn, .message = "cannot publish the node name"}),
              c.warned)
        << c.label;
    if (!c.stored) {
      EXPECT_EQ(capture.count({.level = Level::debug, .message = "no Node object to name yet"}),
                1U);
    }
  }
}

}  // namespace
}  // namespace vorn::daemon
