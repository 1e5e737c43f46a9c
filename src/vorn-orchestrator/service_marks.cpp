/*
 * Turns store events into marks that a loop can act on once a transaction has ended. Created and
 * updated objects share one helper, while removals are told apart by kind. Marks pile up over
 * calls until an Applied event makes fold return true; fold does not reset them then, so that is
 * left to its caller.
 */
#include "vorn-orchestrator/service_marks.hpp"

#include <variant>

#include "vorn-base/overloaded.hpp"

namespace vorn::orchestrator {

bool ServiceMarks::fold(const core::StoreEvent& event) {
  auto mark_object = [&](const core::StoreObject& object) {
    if (const auto* service = std::get_if<core::Service>(&object.value)) {
      dirty.insert(service->id);
    } else if (const auto* task = std::get_if<core::Task>(&object.value)) {
      if (!task->service_id) return;
      task_service.insert_or_assign(task->id.str(), *task->service_id);
      dirty.insert(*task->service_id);
    } else if (std::holds_alternative<core::Node>(object.value)) {
      nodes_changed = true;
    }
  };
  bool applied = false;
  std::visit(Overloaded{
                 [&](const core::StoreEvent::Created& e) { mark_object(e.object); },
                 [&](const core::StoreEvent::Updated& e) { mark_object(e.object); },
                 [&](const core::StoreEvent::Removed& e) {
                   if (e.kind == core::ObjectKind::Service) {
                     // A task removal folded after this marks the service again through
                     // task_service, so dirty can name a service that is gone.
                     dirty.erase(e.id);
                   } else if (e.kind == core::ObjectKind::Node) {
                     nodes_changed = true;
                   } else if (e.kind == core::ObjectKind::Task) {
                     auto it = task_service.find(e.id.str());
                     if (it != task_service.end()) {
                       dirty.insert(it->second);
                       task_service.erase(it);
                     }
                   }
                 },
                 [&](const core::StoreEvent::Applied&) { applied = true; },
             },
             event.value);
  return applied;
}

}  // namespace vorn::orchestrator
