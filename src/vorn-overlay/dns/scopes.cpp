#include "vorn-overlay/dns/scopes.hpp"

#include <set>

#include "vorn-base/log/log.hpp"

namespace vorn::overlay {

namespace {
constexpr std::string_view kScopesTarget = "vorn_overlay::scopes";
}  // namespace

struct ScopeTable::Content {
  mutable std::shared_mutex mutex;
  std::map<IpAddress, std::shared_ptr<const TaskScope>> by_address;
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
  for (const auto& [task, scope] : by_task) {
    for (const auto& address : scope->addresses) {
      const auto [held, added] = fresh.try_emplace(address, scope);
      if (!added && held->second != scope) {
        VORN_WARN(kScopesTarget)
            .field("address", logging::display(address.to_string()))
            .field("holder", held->second->task_id.str())
            .field("other", scope->task_id.str())
            .message(
                "two local tasks claim one address; DNS scoping keeps the first and ignores the "
                "second");
      }
    }
  }
  std::set<const TaskScope*> tasks;
  for (const auto& entry : fresh) tasks.insert(entry.second.get());
  auto lock = write();
  content_->by_address = std::move(fresh);
  VORN_DEBUG(kScopesTarget)
      .field("tasks", tasks.size())
      .field("addresses", content_->by_address.size())
      .message("DNS scope table rebuilt");
}

std::shared_ptr<const TaskScope> ScopeTable::scope_for(const IpAddress& address) const {
  std::shared_lock lock(content_->mutex);
  const auto found = content_->by_address.find(address);
  return found == content_->by_address.end() ? nullptr : found->second;
}

std::size_t ScopeTable::len() const {
  std::shared_lock lock(content_->mutex);
  return content_->by_address.size();
}

std::optional<IpAddress> parse_cidr_address(std::string_view text) {
  return parse_ip_address(text.substr(0, text.find('/')));
}

std::optional<TaskScope> scope_for_task(const core::Task& task) {
  if (core::is_terminal(task.status.state)) return std::nullopt;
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

}  // namespace vorn::overlay
