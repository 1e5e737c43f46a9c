#include "vorn-overlay/dns/endpoints.hpp"

#include <algorithm>
#include <random>

#include "vorn-base/log/log.hpp"

namespace vorn::overlay {

namespace {

constexpr std::string_view kEndpointsTarget = "vorn_overlay::endpoints";

using RecordKey = std::pair<std::string, std::string>;  // network id, task name (byte order)
using NameIndex = std::map<std::string, std::vector<IpAddress>>;

bool resolves(const EndpointRecord& record) {
  return record.state == core::TaskState::Running && !record.addresses.empty();
}

std::mt19937_64& shuffle_engine() {
  thread_local std::mt19937_64 engine{std::random_device{}()};
  return engine;
}

}  // namespace

std::string name_key(std::string_view name) {
  std::string key(name);
  for (char& c : key) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return key;
}

struct EndpointTable::Content {
  mutable std::shared_mutex mutex;
  std::map<RecordKey, EndpointRecord> records;
  std::map<std::string, NameIndex> index;

  void reindex() {
    index.clear();
    for (const auto& [key, record] : records) {
      if (!resolves(record)) continue;
      auto& names = index[record.network_id.str()];
      const auto add = [&](const std::string& name) {
        if (name.empty()) return;
        auto& list = names[name_key(name)];
        for (const auto& address : record.addresses) {
          if (std::find(list.begin(), list.end(), address) == list.end()) list.push_back(address);
        }
      };
      // `tasks.<name>` is the name clients ask for every task of a service; a service name
      // resolves to its running tasks already, so it answers the same.
      const auto add_with_tasks = [&](const std::string& name) {
        add(name);
        if (!name.empty()) add("tasks." + name);
      };
      add_with_tasks(record.service_name);
      add(record.task_name);
      for (const auto& alias : record.aliases) add_with_tasks(alias);
    }
  }

  void log_state(std::string_view message) const {
    VORN_DEBUG(kEndpointsTarget)
        .field("endpoints", records.size())
        .field("networks", index.size())
        .field("live", static_cast<std::size_t>(
                           std::count_if(records.begin(), records.end(),
                                         [](const auto& entry) { return resolves(entry.second); })))
        .message("{}", message);
  }
};

EndpointTable::EndpointTable() : content_(std::make_shared<Content>()) {}

std::unique_lock<std::shared_mutex> EndpointTable::write() const {
  return std::unique_lock(content_->mutex);
}

void EndpointTable::update(std::vector<EndpointRecord> records) {
  auto lock = write();
  std::map<RecordKey, EndpointRecord> fresh;
  for (auto& record : records) {
    RecordKey key{record.network_id.str(), record.task_name};
    fresh.insert_or_assign(std::move(key), std::move(record));
  }
  content_->records = std::move(fresh);
  content_->reindex();
  content_->log_state("endpoint table replaced");
}

std::size_t EndpointTable::remove_network(const core::Id& network_id) {
  auto lock = write();
  const std::size_t removed = std::erase_if(
      content_->records, [&](const auto& entry) { return entry.second.network_id == network_id; });
  if (removed > 0) {
    content_->reindex();
    content_->log_state("network removed from the endpoint table");
  }
  return removed;
}

std::optional<std::vector<IpAddress>> EndpointTable::lookup(const core::Id& network_id,
                                                            std::string_view name,
                                                            bool want_v6) const {
  const std::string key = name_key(name);
  std::vector<IpAddress> found;
  {
    std::shared_lock lock(content_->mutex);
    const auto network = content_->index.find(network_id.str());
    if (network == content_->index.end()) return std::nullopt;
    const auto entry = network->second.find(key);
    if (entry == network->second.end()) return std::nullopt;
    for (const auto& address : entry->second) {
      if (address.is_v6() == want_v6) found.push_back(address);
    }
  }
  if (found.size() > 1) std::shuffle(found.begin(), found.end(), shuffle_engine());
  return found;
}

bool EndpointTable::contains(const core::Id& network_id, std::string_view name) const {
  const std::string key = name_key(name);
  std::shared_lock lock(content_->mutex);
  const auto network = content_->index.find(network_id.str());
  return network != content_->index.end() && network->second.contains(key);
}

}  // namespace vorn::overlay
