/*
 * Forwards the agent's per-task overlay calls to the manager's attachments and hands the agent a
 * pointer to those hooks that shares the manager's ownership.
 */
#include "vornd-overlay/task_overlay.hpp"

#include "vornd-overlay/manager.hpp"

namespace vorn::daemon::overlay_manager {

boost::asio::awaitable<std::optional<std::string>> OverlayTaskHooks::resolv_conf(
    const core::Task& task) const {
  co_return co_await attachments_.resolv_conf(task);
}

boost::asio::awaitable<void> OverlayTaskHooks::attach(const core::Task& task,
                                                      std::string jail) const {
  co_await attachments_.attach(task, std::move(jail));
}

boost::asio::awaitable<void> OverlayTaskHooks::detach(std::string task_id) const {
  const auto id = core::Id::parse(task_id);
  if (!id) co_return;
  co_await attachments_.detach(*id);
}

std::shared_ptr<const agent::TaskOverlay> task_overlay_of(
    const std::shared_ptr<OverlayManager>& manager) {
  // Without a manager there are no hooks.
  if (!manager) return nullptr;
  // The aliasing constructor: it points at the hooks but counts references on the manager.
  return std::shared_ptr<const agent::TaskOverlay>(manager, &manager->task_hooks());
}

}  // namespace vorn::daemon::overlay_manager
