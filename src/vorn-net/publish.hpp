// The records of published ports: each task's publications and what was last handed to pf for
// the redirect anchor.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "vorn-core/net.hpp"
#include "vorn-net/pf_rules.hpp"

namespace vorn::net {

inline constexpr std::string_view kRdrAnchor = "vorn/rdr";

// One task's publications: as the node agent last gave them, and as the port sweep last set them.
struct TaskRedirects {
  std::vector<PortPublish> agent;
  std::vector<PortPublish> sweep;
  bool empty() const noexcept { return agent.empty() && sweep.empty(); }
};

// Task id -> its publications.
using PublicationMap = std::map<std::string, TaskRedirects, std::less<>>;

// Table name -> members in ascending order.
using TableMap = std::map<std::string, std::vector<core::Ipv4Addr>>;

// The redirect anchor as last handed to pf (in any pf mode).
struct RdrApplied {
  std::string rules;
  TableMap tables;
};

// Every publication in force: task-id order, agent list before sweep list.
std::vector<PortPublish> publications_in_force(const PublicationMap& map);
// Each pool's table name and its members.
TableMap tables_of(const PoolSet& pools);
// The ruleset as it is loaded: each declaration of a table with members lists them
// ("table <T> persist { a, b }"), so that one load sets every pool, as a push per table would.
std::string rules_with_members(std::string_view rules, const TableMap& tables);

}  // namespace vorn::net
