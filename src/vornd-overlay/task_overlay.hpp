// The overlay manager as the node agent's task controller reaches it: the resolver file of a
// container, and a task's attach and detach. The agent holds it weakly, so a task that outlives
// the manager goes on without its overlay hooks.
#pragma once

#include <memory>

#include "vorn-agent/seams.hpp"

namespace vorn::daemon::overlay_manager {

class OverlayManager;
class TaskAttachments;

class OverlayTaskHooks final : public agent::TaskOverlay {
 public:
  explicit OverlayTaskHooks(TaskAttachments& attachments) noexcept : attachments_(attachments) {}

  boost::asio::awaitable<std::optional<std::string>> resolv_conf(
      const core::Task& task) const override;
  // Throws the manager's OverlayError, whose text the controller shows unchanged.
  boost::asio::awaitable<void> attach(const core::Task& task, std::string jail) const override;
  // Never fails: a task id that is not an object id was never attached.
  boost::asio::awaitable<void> detach(std::string task_id) const override;

 private:
  TaskAttachments& attachments_;
};

// The manager's hooks sharing its lifetime: a weak reference to them expires with the manager.
std::shared_ptr<const agent::TaskOverlay> task_overlay_of(
    const std::shared_ptr<OverlayManager>& manager);

}  // namespace vorn::daemon::overlay_manager
