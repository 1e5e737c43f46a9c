#include <memory>

#include "vorn-cluster/forward.hpp"
#include "vorn-cluster/membership.hpp"

namespace vorn::cluster {

namespace {

class SlotManagerAccess final : public ManagerAccess {
 public:
  explicit SlotManagerAccess(ManagerSlot slot) : slot_(slot), leader_(std::move(slot)) {}

  boost::asio::awaitable<ForwardResult> propose(Proposal proposal,
                                                CallerIdentity caller) const override {
    proto::v1::ForwardedIdentity identity;
    identity.set_cn(std::move(caller.cn));
    identity.set_ou(std::move(caller.ou));
    identity.set_org(std::move(caller.org));
    co_return co_await leader_.propose(std::move(proposal), std::move(identity));
  }

  bool consensus_running() const override { return slot_.get().has_value(); }

  boost::asio::awaitable<bool> demote_to_worker(core::Id node_id) const override {
    auto context = slot_.get();
    if (!context) co_return false;
    co_await cluster::demote_to_worker(std::move(*context), node_id);
    co_return true;
  }

  boost::asio::awaitable<bool> leave_consensus() const override {
    auto context = slot_.get();
    if (!context) co_return false;
    const std::uint64_t raft_id = context->raft_id;
    co_await remove_member(std::move(*context), raft_id);
    co_return true;
  }

 private:
  ManagerSlot slot_;
  LeaderClient leader_;
};

}  // namespace

std::shared_ptr<const ManagerAccess> manager_access(ManagerSlot slot) {
  return std::make_shared<SlotManagerAccess>(std::move(slot));
}

}  // namespace vorn::cluster
