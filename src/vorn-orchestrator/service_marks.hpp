// The marks the global and jobs loops keep between a transaction's events and its end: which
// services to decide again, and whether a node changed (which concerns every service of theirs).
#pragma once

#include <set>
#include <string>
#include <unordered_map>

#include "vorn-core/id.hpp"
#include "vorn-core/store_types.hpp"

namespace vorn::orchestrator {

struct ServiceMarks {
  // Task id to service id, learned from task events: a removal event carries only the id.
  std::unordered_map<std::string, core::Id> task_service;
  std::set<core::Id> dirty;
  bool nodes_changed = false;

  // Folds one event in; true at the transaction's end (its Applied event). A removed service is
  // unmarked: its tasks are the replicated orchestrator's to retire.
  bool fold(const core::StoreEvent& event);
};

}  // namespace vorn::orchestrator
