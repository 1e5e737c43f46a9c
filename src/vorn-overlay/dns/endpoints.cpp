/*
 * Keeps endpoint records and, derived from them, an index from network and folded name to
 * addresses. Changes take the write lock, alter the records, rebuild the index from scratch and
 * replace the pointer to it. Lookups copy that pointer under a shared lock and then search without
 * one, because a published index is not modified again.
 */
#include "vorn-overlay/dns/endpoints.hpp"

#include <algorithm>
#include <random>

#include "vorn-base/log/log.hpp"

namespace vorn::overlay::dns {

namespace {

constexpr std::string_view kEndpointsTarget = "vorn_overlay::endpoints";

using RecordKey = std::pair<std::string, std::string>;  // network id, task name (byte order)

// Records that fail this stay in the table and its counts but put no name in the index, so a
// stopped task's name is unknown rather than empty.
bool resolves(const EndpointRecord& record) {
  return record.state == core::TaskState::Running && !record.addresses.empty();
}

// One engine per thread, seeded on first use, so concurrent lookups shuffle without sharing state
// or a lock.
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

// Searches by string view without building a string. The returned pointer lives inside this
// snapshot and is valid only while the snapshot is held.
const EndpointSnapshot::Entry* EndpointSnapshot::find(const core::Id& network_id,
                                                      std::string_view key) const {
  const auto network = networks_.find(std::string_view(network_id.str()));
  if (network == networks_.end()) return nullptr;
  const auto entry = network->second.find(key);
  return entry == network->second.end() ? nullptr : &entry->second;
}

struct EndpointTable::Content {
  // Guards both members; a reader holds it only to copy the index pointer.
  mutable std::shared_mutex mutex;
  // Sorted by network and task name, so reindexing meets addresses in the same order however the
  // feed ordered its records.
  std::map<RecordKey, EndpointRecord> records;
  // Starts as an empty index, so a reader that comes before the first update gets a usable
  // snapshot, not null.
  std::shared_ptr<const EndpointSnapshot> index = std::make_shared<const EndpointSnapshot>();

  // The caller must hold the write lock.
  void reindex() {
    auto fresh = std::make_shared<EndpointSnapshot>();
    for (const auto& [key, record] : records) {
      if (!resolves(record)) continue;
      auto& names = fresh->networks_[record.network_id.str()];
      const auto add = [&](const std::string& name) {
        if (name.empty()) return;
        auto& entry = names[name_key(name)];
        for (const auto& address : record.addresses) {
          auto& list = address.is_v6() ? entry.v6 : entry.v4;
          if (std::find(list.begin(), list.end(), address) == list.end()) list.push_back(address);
        }
      };
      // `tasks.<name>` is the name clients ask for every task of a service; a service name
      // resolves to its running tasks already, so it answers the same.
      const auto add_with_tasks = [&](const std::string& name) {
        add(name);
        if (!name.empty()) add("tasks." + name);
      };
      // Service `web`, task `web.1` and alias `Shop` yield `web`, `tasks.web`, `web.1`, `shop` and
      // `tasks.shop`.
      add_with_tasks(record.service_name);
      add(record.task_name);
      for (const auto& alias : record.aliases) add_with_tasks(alias);
    }
    // Snapshots handed out earlier keep the old index alive through their own pointers.
    index = std::move(fresh);
  }

  // Takes no lock itself: it reads both members under the caller's, after reindexing so that the
  // counts agree.
  void log_state(std::string_view message) const {
    VORN_DEBUG(kEndpointsTarget)
        .field("endpoints", records.size())
        .field("networks", index->networks())
        .field("live", static_cast<std::size_t>(
                           std::count_if(records.begin(), records.end(),
                                         [](const auto& entry) { return resolves(entry.second); })))
        .message("{}", message);
  }
};

EndpointTable::EndpointTable() : content_(std::make_shared<Content>()) {}

// The mutex is not recursive, so a thread holding this lock must not call this table's other
// methods, which lock it again.
std::unique_lock<std::shared_mutex> EndpointTable::write() const {
  return std::unique_lock(content_->mutex);
}

void EndpointTable::update(std::vector<EndpointRecord> records) {
  auto lock = write();
  std::map<RecordKey, EndpointRecord> fresh;
  for (auto& record : records) {
    // The key copies its strings before the record is moved from on the next line.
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
  // When nothing matched, the index in force is kept and no rebuild is done.
  if (removed > 0) {
    content_->reindex();
    content_->log_state("network removed from the endpoint table");
  }
  return removed;
}

// An absent result means an unknown name, an empty list a known name without that family. The list
// is copied because the snapshot is shared and must not be shuffled in place.
std::optional<std::vector<IpAddress>> EndpointTable::lookup(const core::Id& network_id,
                                                            std::string_view name,
                                                            bool want_v6) const {
  const auto index = snapshot();
  const auto* entry = index->find(network_id, name_key(name));
  if (entry == nullptr) return std::nullopt;
  std::vector<IpAddress> found = entry->family(want_v6);
  if (found.size() > 1) std::shuffle(found.begin(), found.end(), shuffle_engine());
  return found;
}

bool EndpointTable::contains(const core::Id& network_id, std::string_view name) const {
  // The temporary snapshot lasts until the comparison is done. A name counts even if it has
  // addresses of one family only.
  return snapshot()->find(network_id, name_key(name)) != nullptr;
}

std::shared_ptr<const EndpointSnapshot> EndpointTable::snapshot() const {
  std::shared_lock lock(content_->mutex);
  return content_->index;
}

}  // namespace vorn::overlay::dns
