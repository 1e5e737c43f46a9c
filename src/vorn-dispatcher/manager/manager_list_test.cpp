/*
 * Writes nodes to an in-memory store and checks that ManagerLists shares one list at a store
 * position, builds another after the next write, and lists just the nodes with a manager address
 * in id order.
 */
#include "vorn-dispatcher/manager/manager_list.hpp"

#include <gtest/gtest.h>

#include "vorn-cluster/testing/memory_store.hpp"
#include "vorn-cluster/testing/store_fixtures.hpp"

namespace vorn::dispatcher {
namespace {

using cluster::testutil::id_n;

// With nullopt the node keeps whatever manager status make_node gives it; an empty string sets a
// status whose address is empty, which manager_list skips by a separate test.
core::Node listed_node(std::uint64_t n, std::optional<std::string> manager_addr) {
  core::Node node = cluster::testutil::make_node(n);
  if (manager_addr) node.manager_status = core::ManagerStatus{n, *manager_addr, false, {}};
  return node;
}

TEST(ManagerListsTest, OneListPerStorePositionWithOnlyAddressedManagersById) {
  cluster::testutil::MemoryStore memory;
  // Written as 3, 1, 2, 4, so the expected order 1, 3 differs from the order of writing.
  memory.write({cluster::testutil::create(listed_node(3, "10.0.0.3:2377")),
                cluster::testutil::create(listed_node(1, "10.0.0.1:2377")),
                cluster::testutil::create(listed_node(2, std::nullopt)),
                cluster::testutil::create(listed_node(4, ""))});
  ManagerLists lists;
  std::shared_ptr<const ManagerList> first;
  {
    const cluster::StoreView view = memory.store.view();
    first = lists.get(view);
    // Compares the pointers, not the contents, so an equal but rebuilt list would fail here.
    EXPECT_EQ(lists.get(view), first) << "every session at one position shares the list";
    EXPECT_EQ(*first, manager_list(view));
  }
  EXPECT_EQ(lists.builds(), 1U);
  const ManagerList expected = {{id_n(1), "10.0.0.1:2377"}, {id_n(3), "10.0.0.3:2377"}};
  EXPECT_EQ(*first, expected) << "workers and managers without an address are left out";

  // The next position is built again and sees the change; the list held before is unchanged.
  core::Node promoted = *memory.store.view().node(id_n(2));
  promoted.manager_status = core::ManagerStatus{2, "10.0.0.2:2377", false, {}};
  memory.write({cluster::testutil::update(promoted)});
  const auto second = lists.get(memory.store.view());
  EXPECT_NE(second, first);
  EXPECT_EQ(lists.builds(), 2U);
  ASSERT_EQ(second->size(), 3U);
  // Node 2 sorts between 1 and 3, hence index 1.
  EXPECT_EQ((*second)[1], (StreamedManager{id_n(2), "10.0.0.2:2377"}));
  EXPECT_EQ(*first, expected);
}

}  // namespace
}  // namespace vorn::dispatcher
