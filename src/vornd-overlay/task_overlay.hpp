// The overlay manager as the node agent's task controller reaches it: the resolver file of a
// container, and a task's attach and detach. The agent holds it weakly, so a task that outlives
// the manager goes on without its overlay hooks.
#pragma once

#include <memory>

#include "vorn-agent/seams.hpp"

namespace vorn::daemon::overlay {

class OverlayManager;

class OverlayTaskHooks final : public agent::TaskOverlay {
 public:
  explicit OverlayTaskHooks(OverlayManager& manager) noexcept : manager_(manager) {}

  boost::asio::awaitable<std::optional<std::string>> resolv_conf(
      const core::Task& task) const override;
  // Throws the manager's OverlayError, whose text the controller shows unchanged.
  boost::asio::awaitable<void> attach(const core::Task& task, std::string jail) const override;
  // Never fails: a task id that is not an object id was never attached.
  boost::asio::awaitable<void> detach(std::string task_id) const override;

 private:
  OverlayManager& manager_;
};

// The manager's hooks sharing its lifetime: a weak reference to them expires with the manager.
std::shared_ptr<const agent::TaskOverlay> task_overlay_of(
    const std::shared_ptr<OverlayManager>& manager);

}  // namespace vorn::daemon::overlay
