#include "vorn-overlay/dns/scopes.hpp"

#include <set>
#include <string>
#include <utility>

#include "vorn-base/log/log.hpp"

namespace vorn::overlay::dns {

namespace {
constexpr std::string_view kScopesTarget = "vorn_overlay::scopes";
}  // namespace

struct ScopeTable::Content {
  // Guards both members; a reader holds it only to copy the map pointer.
  mutable std::shared_mutex mutex;
  std::shared_ptr<const Snapshot> by_address = std::make_shared<const Snapshot>();
  // The pairs of tasks (holder, other) that contested an address at the last update: a conflict
  // is reported when it arises, not again at every rebuild while it lasts.
  std::set<std::pair<std::string, std::string>> contested;
};

ScopeTable::ScopeTable() : content_(std::make_shared<Content>()) {}

std::unique_lock<std::shared_mutex> ScopeTable::write() const {
  return std::unique_lock(content_->mutex);
}

void ScopeTable::update(std::vector<TaskScope> scopes) {
  std::map<std::string, std::shared_ptr<const TaskScope>> by_task;
  for (auto& scope : scopes) {
    std::string key = scope.task_id.str();
    by_task.insert_or_assign(std::move(key), std::make_shared<const TaskScope>(std::move(scope)));
  }
  std::map<IpAddress, std::shared_ptr<const TaskScope>> fresh;
  // Each contested pair with the first address it was met on.
  std::map<std::pair<std::string, std::string>, IpAddress> contested;
  for (const auto& [task, scope] : by_task) {
    for (const auto& address : scope->addresses) {
      const auto [held, added] = fresh.try_emplace(address, scope);
      if (!added && held->second != scope) {
        contested.try_emplace({held->second->task_id.str(), task}, address);
      }
    }
  }
  std::set<const TaskScope*> tasks;
  for (const auto& entry : fresh) tasks.insert(entry.second.get());
  std::set<std::pair<std::string, std::string>> pairs;
  for (const auto& entry : contested) pairs.insert(entry.first);
  std::set<std::pair<std::string, std::string>> reported;
  auto published = std::make_shared<const Snapshot>(fresh.begin(), fresh.end());
  {
    auto lock = write();
    content_->by_address = std::move(published);
    reported = std::exchange(content_->contested, std::move(pairs));
  }
  for (const auto& [pair, address] : contested) {
    if (reported.contains(pair)) continue;
    VORN_WARN(kScopesTarget)
        .field("address", logging::display(address.to_string()))
        .field("holder", pair.first)
        .field("other", pair.second)
        .message(
            "two local tasks claim one address; DNS scoping keeps the first and ignores the "
            "second");
  }
  VORN_DEBUG(kScopesTarget)
      .field("tasks", tasks.size())
      .field("addresses", len())
      .message("DNS scope table rebuilt");
}

std::shared_ptr<const TaskScope> ScopeTable::scope_for(const IpAddress& address) const {
  const auto held = snapshot();
  const auto found = held->find(address);
  return found == held->end() ? nullptr : found->second;
}

std::size_t ScopeTable::len() const { return snapshot()->size(); }

std::shared_ptr<const ScopeTable::Snapshot> ScopeTable::snapshot() const {
  std::shared_lock lock(content_->mutex);
  return content_->by_address;
}

const TaskScope* ScopeTable::find(const Snapshot& snapshot, const IpAddress& address) {
  const auto found = snapshot.find(address);
  return found == snapshot.end() ? nullptr : found->second.get();
}

std::optional<IpAddress> parse_cidr_address(std::string_view text) {
  return parse_ip_address(text.substr(0, text.find('/')));
}

std::optional<TaskScope> scope_for_task(const core::Task& task, core::TaskState state) {
  // A task past running no longer holds its address: the allocator may already have handed it
  // to the task that replaced it.
  if (core::code(state) > core::code(core::TaskState::Running)) return std::nullopt;
  TaskScope scope{task.id, {}, {}};
  for (const auto& attachment : task.networks) {
    scope.networks.push_back(attachment.network_id);
    for (const auto& text : attachment.addresses) {
      if (auto address = parse_cidr_address(text)) scope.addresses.push_back(*address);
    }
  }
  if (scope.addresses.empty() || scope.networks.empty()) return std::nullopt;
  return scope;
}

}  // namespace vorn::overlay::dns
