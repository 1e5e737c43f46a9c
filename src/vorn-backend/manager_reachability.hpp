// The leader records each manager's reachability as it sees it: a manager that stops answering
// (cut off, or its raft log cannot be written) reads Unreachable in every manager's node list,
// not only in the leader's own. A follower hears from the leader alone, so what it shows of the
// other managers is this record; the leader and each manager's view of itself come from the
// consensus engine directly (swarm::membership_overlay).
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <chrono>
#include <memory>
#include <vector>

#include "vorn-base/async/clock.hpp"
#include "vorn-base/text/time.hpp"
#include "vorn-cluster/leader_component.hpp"
#include "vorn-cluster/store/cluster_store.hpp"
#include "vorn-core/store_types.hpp"

namespace vorn::backend {

// How often the leader compares its view with the record.
inline constexpr std::chrono::seconds kReachabilityPeriod{2};

// The node updates that make the record of each manager's reachability what `members` (the
// leader's live view) says; a member whose reachability the view does not know is left alone.
std::vector<core::StoreAction> reachability_updates(const cluster::StoreView& view,
                                                    const std::vector<cluster::RaftMember>& members,
                                                    Timestamp now);

class ReachabilityComponent final : public cluster::LeaderComponent {
 public:
  explicit ReachabilityComponent(boost::asio::any_io_executor executor,
                                 std::shared_ptr<Clock> clock = Clock::system());
  JoinHandle<void> start(cluster::ClusterStore store, CancellationToken token) const override;

 private:
  boost::asio::any_io_executor executor_;
  std::shared_ptr<Clock> clock_;
};

}  // namespace vorn::backend
