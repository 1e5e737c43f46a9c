#include "vorn-net/publish.hpp"

#include <fmt/format.h>

#include <functional>

#include "vorn-base/log/log.hpp"
#include "vorn-net/manager.hpp"

namespace vorn::net {

std::vector<PortPublish> publications_in_force(const PublicationMap& map) {
  std::vector<PortPublish> all;
  for (const auto& [_, redirects] : map) {
    all.insert(all.end(), redirects.agent.begin(), redirects.agent.end());
    all.insert(all.end(), redirects.sweep.begin(), redirects.sweep.end());
  }
  return all;
}

TableMap tables_of(const PoolSet& pools) {
  TableMap tables;
  for (const auto& [key, members] : pools) {
    tables.emplace(table_name(key), std::vector<core::Ipv4Addr>(members.begin(), members.end()));
  }
  return tables;
}

std::string rules_with_members(std::string_view rules, const TableMap& tables) {
  std::string out;
  out.reserve(rules.size() + tables.size() * 24);
  while (!rules.empty()) {
    const auto end = rules.find('\n');
    const std::string_view line = rules.substr(0, end);
    out.append(line);
    constexpr std::string_view kOpen = "table <", kClose = "> persist";
    if (line.starts_with(kOpen) && line.ends_with(kClose)) {
      const std::string name(line.substr(kOpen.size(), line.size() - kOpen.size() - kClose.size()));
      const auto found = tables.find(name);
      if (found != tables.end() && !found->second.empty()) {
        out += " { ";
        for (std::size_t i = 0; i < found->second.size(); ++i) {
          if (i) out += ", ";
          out += found->second[i].to_string();
        }
        out += " }";
      }
    }
    if (end == std::string_view::npos) break;
    out += '\n';
    rules.remove_prefix(end + 1);
  }
  return out;
}

std::string NetworkManager::render_rules(const PoolSet& pools) {
  std::lock_guard lock(mesh_mutex_);
  std::string text = rdr_rules(pools, responders_);
  if (mesh_egress_) text += mesh_rules(*mesh_egress_, pools);
  return text;
}

void NetworkManager::set_mesh_egress(std::optional<MeshEgress> egress) {
  std::lock_guard lock(mesh_mutex_);
  mesh_egress_ = std::move(egress);
}

boost::asio::awaitable<std::optional<RdrApplied>> NetworkManager::rdr_applied() {
  auto guard = co_await rdr_mutex_.lock();
  co_return rdr_applied_;
}

boost::asio::awaitable<void> NetworkManager::apply_table(
    std::string_view anchor, std::string_view table, const std::vector<core::Ipv4Addr>& members) {
  switch (config_.pf_mode) {
    case PfMode::Enforce:
      try {
        co_await pf_.replace_table(anchor, table, members);
      } catch (...) {
        rethrow_as_net_error();
      }
      break;
    case PfMode::CheckOnly:
      VORN_DEBUG(kManagerTarget)
          .field("anchor", std::string(anchor))
          .field("table", std::string(table))
          .field("members", members.size())
          .message("pf check-only; table membership not pushed");
      break;
    case PfMode::Disabled:
      break;
  }
}

boost::asio::awaitable<void> NetworkManager::apply_kill_table(std::string_view anchor,
                                                              std::string_view table) {
  switch (config_.pf_mode) {
    case PfMode::Enforce:
      try {
        co_await pf_.kill_table(anchor, table);
      } catch (...) {
        rethrow_as_net_error();
      }
      break;
    case PfMode::CheckOnly:
      VORN_DEBUG(kManagerTarget)
          .field("anchor", std::string(anchor))
          .field("table", std::string(table))
          .message("pf check-only; table not killed");
      break;
    case PfMode::Disabled:
      break;
  }
}

boost::asio::awaitable<NetworkManager::RdrWrite> NetworkManager::write_rdr_tracked(
    bool force, const std::function<void(PublicationMap&)>& update) {
  auto guard = co_await rdr_mutex_.lock();
  TableMap tables;
  std::string rules;
  {
    std::lock_guard lock(publications_mutex_);
    update(publications_);
    std::erase_if(publications_, [](const auto& entry) { return entry.second.empty(); });
    const PoolSet pools = pool_publishes(publications_in_force(publications_));
    tables = tables_of(pools);
    rules = render_rules(pools);
  }
  const bool rules_changed = !rdr_applied_ || rdr_applied_->rules != rules;
  if (rules_changed || force) {
    std::vector<std::string> stale;
    if (rdr_applied_) {
      for (const auto& [name, _] : rdr_applied_->tables) {
        if (!tables.contains(name)) stale.push_back(name);
      }
    }
    if (config_.pf_mode == PfMode::Enforce) {
      // One load sets the rules and every pool's members: a run per pool made the first
      // publication of many pools take a pfctl run each.
      co_await apply_pf(kRdrAnchor, rules_with_members(rules, tables));
    } else {
      co_await apply_pf(kRdrAnchor, rules);
      for (const auto& [name, members] : tables) co_await apply_table(kRdrAnchor, name, members);
    }
    for (const auto& name : stale) co_await apply_kill_table(kRdrAnchor, name);
    rdr_applied_ = RdrApplied{std::move(rules), std::move(tables)};
    co_return RdrWrite{rules_changed, false};
  }
  bool pushed = false;
  for (const auto& [name, members] : tables) {
    const auto before = rdr_applied_->tables.find(name);
    if (before != rdr_applied_->tables.end() && before->second == members) continue;
    co_await apply_table(kRdrAnchor, name, members);
    pushed = true;
  }
  rdr_applied_->tables = std::move(tables);
  co_return RdrWrite{false, pushed};
}

boost::asio::awaitable<bool> NetworkManager::write_rdr(
    bool force, const std::function<void(PublicationMap&)>& update) {
  const RdrWrite done = co_await write_rdr_tracked(force, update);
  co_return done.rules_changed || done.tables_pushed;
}

boost::asio::awaitable<PortsConverged> NetworkManager::reconcile_published_ports(
    std::optional<MeshEgress> mesh, const std::set<std::string>& claims,
    const WantedRedirects& wanted, bool force) {
  set_mesh_egress(std::move(mesh));
  PortsConverged out;
  const std::function<void(PublicationMap&)> sweep = [&](PublicationMap& map) {
    std::erase_if(map, [&](const auto& entry) {
      return !wanted.contains(entry.first) && !claims.contains(entry.first);
    });
    // A claimed task the sweep no longer wants keeps only what its agent published: its
    // routing-mesh members belong to a task the cluster has given up (the agent still stops it).
    for (auto& [task_id, redirects] : map) redirects.sweep.clear();
    // A task the agent took off is not given its ports back by a store that has not yet heard
    // of its end (a manager catching up after a partition); the mark lasts while it is wanted.
    std::erase_if(withdrawn_,
                  [&](const std::string& task_id) { return !wanted.contains(task_id); });
    for (const auto& [task_id, publishes] : wanted) {
      if (withdrawn_.contains(task_id)) continue;
      auto it = map.find(task_id);
      if (it == map.end()) it = map.emplace(task_id, TaskRedirects{}).first;
      it->second.sweep = publishes;
    }
    out.tasks = map.size();
    for (const auto& [_, redirects] : map) {
      out.redirects += redirects.agent.size() + redirects.sweep.size();
    }
  };
  const RdrWrite done = co_await write_rdr_tracked(force, sweep);
  out.changed = done.rules_changed;
  co_return out;
}

boost::asio::awaitable<void> NetworkManager::publish_ports(std::string_view task_id,
                                                           std::vector<PortPublish> publishes) {
  const logging::Span span("publish_ports",
                           {{"task_id", std::string(task_id)}, {"ports", publishes.size()}});
  const std::function<void(PublicationMap&)> publish = [&](PublicationMap& map) {
    auto it = map.find(task_id);
    if (it == map.end()) it = map.emplace(std::string(task_id), TaskRedirects{}).first;
    it->second.agent = std::move(publishes);
    withdrawn_.erase(std::string(task_id));
  };
  const bool applied = co_await write_rdr(false, publish);
  if (applied) VORN_INFO(kManagerTarget).in(span).message("published ports reloaded");
}

boost::asio::awaitable<void> NetworkManager::unpublish_ports(std::string_view task_id) {
  const logging::Span span("unpublish_ports", {{"task_id", std::string(task_id)}});
  const std::function<void(PublicationMap&)> unpublish = [&](PublicationMap& map) {
    if (auto it = map.find(task_id); it != map.end()) map.erase(it);
    withdrawn_.emplace(task_id);
  };
  const bool applied = co_await write_rdr(false, unpublish);
  if (applied) VORN_INFO(kManagerTarget).in(span).message("published ports removed");
}

}  // namespace vorn::net
