#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "vorn-cluster/testing/store_fixtures.hpp"
#include "vorn-orchestrator/alloc_plan.hpp"
#include "vorn-orchestrator/alloc_test_fixtures.hpp"

namespace vorn::orchestrator::allocator {
namespace {

namespace ae = alloc_errors;
using cluster::testutil::id_n;
using testutil::overlay_network;

std::shared_ptr<core::Task> attached_task(std::uint64_t n, core::TaskState state,
                                          std::optional<std::uint64_t> node,
                                          std::vector<std::string> addresses) {
  auto task = std::make_shared<core::Task>();
  task->id = id_n(n);
  task->meta.created_at.seconds = static_cast<std::int64_t>(n);
  task->annotations.name = "t" + std::to_string(n);
  task->status.state = state;
  if (node) task->node_id = id_n(*node);
  task->networks.push_back(core::NetworkAttachment{id_n(10), std::move(addresses), {}});
  return task;
}

TEST(ClaimTaskAddressesTest, StoredAddressesAreClaimedOnceAndLiveTasksNeedGateways) {
  std::map<std::string, std::uint64_t> deferred;
  Pass pass(address_pools(nullptr), deferred);
  auto network = overlay_network(10, "n");
  network->subnet = "10.0.0.0/24";
  pass.restore_network(network);
  const std::vector<Shared<core::Task>> tasks = ordered_tasks({
      attached_task(23, core::TaskState::Running, 51, {"10.0.0.9/24"}),  // clashes with 20
      attached_task(20, core::TaskState::Running, 50, {"10.0.0.9/24"}),
      attached_task(21, core::TaskState::Complete, 52, {"10.0.0.10/24"}),
      attached_task(22, core::TaskState::New, std::nullopt, {"10.0.0.300/24", "10.0.0.11/24"}),
  });
  pass.claim_task_addresses(tasks);

  EXPECT_EQ(pass.gateway_nodes.at(id_n(10).str()),
            (std::set<std::string>{id_n(50).str(), id_n(51).str()}));
  const AddressSpace& space = pass.spaces.at(id_n(10).str());
  EXPECT_EQ(space.address_of(id_n(20).str()), core::Ipv4Addr::parse("10.0.0.9"));
  EXPECT_EQ(space.address_of(id_n(21).str()), core::Ipv4Addr::parse("10.0.0.10"));
  EXPECT_EQ(space.address_of(id_n(22).str()), std::nullopt) << "stops at the unreadable text";
  ASSERT_EQ(pass.failures.size(), 2U);
  EXPECT_EQ(pass.failures[0].error, AllocError(ae::AddressUnreclaimable{
                                        "10.0.0.300/24", id_n(22), "n",
                                        core::Ipv4Cidr::parse("10.0.0.300/24").error().message()}));
  EXPECT_EQ(pass.failures[1].error,
            AllocError(ae::AddressUnreclaimable{"10.0.0.9/24", id_n(23), "n",
                                                "already claimed by " + id_n(20).str()}));
  EXPECT_EQ(pass.failures[1].kind, core::ObjectKind::Task);
}

}  // namespace
}  // namespace vorn::orchestrator::allocator
