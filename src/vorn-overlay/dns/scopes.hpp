// The scope table: for each source address of a task on this node, the networks that task may
// resolve names on. A cheap, copyable handle to one shared table whose content is published
// whole: an update swaps a new map in under a blocking lock held only for the swap, and a reader
// copies the map in force (a snapshot) under it and reads it without any for as long as it holds
// it.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "vorn-core/id.hpp"
#include "vorn-core/task.hpp"
#include "vorn-overlay/dns/address.hpp"

namespace vorn::overlay::dns {

struct TaskScope {
  core::Id task_id;
  std::vector<IpAddress> addresses;  // the task's own, in attachment order
  std::vector<core::Id> networks;    // in the order of the task's attachments
  bool operator==(const TaskScope&) const = default;
};

class ScopeTable {
 public:
  // The scopes by the addresses they claim, at one moment.
  using Snapshot = std::unordered_map<IpAddress, std::shared_ptr<const TaskScope>>;

  ScopeTable();

  // Replaces the whole content. When two tasks claim one address the smaller task id keeps it;
  // the other keeps its remaining addresses. A pair of tasks in conflict is reported with one
  // WARN when the conflict arises, not at every update while it lasts.
  void update(std::vector<TaskScope> scopes);
  // The scope that claims exactly this address (an IPv4 address and its IPv6 mapping differ).
  std::shared_ptr<const TaskScope> scope_for(const IpAddress& address) const;
  // The number of addresses in the table.
  std::size_t len() const;
  // The content in force now; it stays as it is while held, whatever updates follow.
  std::shared_ptr<const Snapshot> snapshot() const;
  // The scope that claims exactly this address in `snapshot`; null when none does.
  static const TaskScope* find(const Snapshot& snapshot, const IpAddress& address);

  std::unique_lock<std::shared_mutex> write() const;

 private:
  struct Content;
  std::shared_ptr<Content> content_;
};

// The scope of a task on this node whose latest state (as this node's agent recorded it, which
// may be newer than the one the task record carries) is `state`; none for a task past running or
// without a network and a parsable address.
std::optional<TaskScope> scope_for_task(const core::Task& task, core::TaskState state);

// The address of an attachment text such as "10.0.1.5/24" (the text before the first "/").
std::optional<IpAddress> parse_cidr_address(std::string_view text);

}  // namespace vorn::overlay::dns
