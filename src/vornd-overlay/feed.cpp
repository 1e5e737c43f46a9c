// The endpoint feed: the responder's name table follows the endpoints the assignments ship, and
// its scope table this node's local tasks. A rebuild comes 500 ms after a notification (every
// notification meanwhile adds at most one more) and otherwise every 10 s.
#include "vornd-overlay/feed.hpp"

#include <algorithm>
#include <boost/asio/ip/address_v4.hpp>
#include <chrono>

#include "vorn-base/async/race.hpp"
#include "vorn-base/log/log.hpp"

namespace vorn::daemon::overlay_manager {

namespace {

constexpr std::chrono::milliseconds kFeedDelay{500};
constexpr std::chrono::seconds kFeedRefresh{10};

boost::asio::awaitable<void> run_dns_feed(std::shared_ptr<OverlayManager> manager, agent::TaskDb db,
                                          CancellationToken token) {
  Notify& trigger = manager->dns().feed();
  const std::shared_ptr<Clock> clock = manager->clock();
  for (;;) {
    if (token.is_cancelled()) co_return;
    // ready() takes nothing, so a notification that loses the race is not lost with it.
    const auto woken =
        co_await race(token.cancelled(), trigger.ready(), clock->sleep(kFeedRefresh));
    if (token.is_cancelled() || woken.index() == 0) co_return;
    if (woken.index() == 1) {
      (void)trigger.try_take();
      const auto delayed = co_await race(token.cancelled(), clock->sleep(kFeedDelay));
      if (token.is_cancelled() || delayed.index() == 0) co_return;
    }
    co_await manager->dns().rebuild_dns_tables(db);
  }
}

}  // namespace

vorn::overlay::dns::EndpointRecord record_of(const core::Id& network_id,
                                             const dispatcher::NetworkEndpoint& endpoint) {
  return vorn::overlay::dns::EndpointRecord{
      network_id,
      endpoint.service_name,
      endpoint.task_name,
      {vorn::overlay::dns::IpAddress(boost::asio::ip::address_v4(endpoint.addr.to_u32()))},
      endpoint.aliases,
      endpoint.state};
}

namespace {

// The local task records, or none (and a WARN) when the database cannot be read.
boost::asio::awaitable<std::optional<std::vector<agent::TaskRecord>>> local_records(
    const agent::TaskDb& db) {
  std::vector<agent::TaskRecord> records;
  std::optional<std::string> failed;
  try {
    records = co_await db.list();
  } catch (const agent::DbError& e) {
    failed = e.message();
  }
  if (failed) {
    VORN_WARN(kOverlayTarget)
        .field("error", *failed)
        .message("cannot read the local task db for the DNS scope table");
    co_return std::nullopt;
  }
  co_return records;
}

std::vector<vorn::overlay::dns::TaskScope> scopes_of(
    const std::vector<agent::TaskRecord>& records) {
  std::vector<vorn::overlay::dns::TaskScope> scopes;
  for (const auto& record : records) {
    if (auto scope = vorn::overlay::dns::scope_for_task(record.task, record.status.state))
      scopes.push_back(std::move(*scope));
  }
  return scopes;
}

}  // namespace

boost::asio::awaitable<std::optional<std::vector<vorn::overlay::dns::TaskScope>>> local_scopes(
    const agent::TaskDb& db) {
  auto records = co_await local_records(db);
  if (!records) co_return std::nullopt;
  co_return scopes_of(*records);
}

std::vector<vorn::overlay::dns::EndpointRecord> DnsService::endpoint_records(
    const Inner& inner, const std::map<core::Id, const agent::TaskRecord*>& local) {
  std::vector<vorn::overlay::dns::EndpointRecord> records;
  for (const auto& [network_id, state] : inner.networks) {
    for (const auto& [task_id, endpoint] : state.endpoints) {
      records.push_back(record_of(network_id, endpoint));
      // This node's agent knows its own tasks' states before the assignments bring them back.
      const auto here = local.find(task_id);
      if (here != local.end() &&
          core::code(here->second->status.state) > core::code(records.back().state)) {
        records.back().state = here->second->status.state;
      }
    }
    // A local task running on the network before any assignment listed it.
    for (const auto& [task_id, record] : local) {
      if (record->status.state != core::TaskState::Running || state.endpoints.contains(task_id))
        continue;
      const core::Task& task = record->task;
      for (const auto& attachment : task.networks) {
        if (attachment.network_id != network_id) continue;
        std::vector<vorn::overlay::dns::IpAddress> addresses;
        for (const auto& text : attachment.addresses) {
          if (auto cidr = core::Ipv4Cidr::parse(text)) {
            addresses.emplace_back(boost::asio::ip::address_v4(cidr->addr().to_u32()));
            break;
          }
        }
        if (addresses.empty()) continue;
        records.push_back(vorn::overlay::dns::EndpointRecord{
            network_id, task.service_annotations.name, task.annotations.name, std::move(addresses),
            attachment.aliases, core::TaskState::Running});
      }
    }
  }
  return records;
}

boost::asio::awaitable<void> DnsService::rebuild_dns_tables(const agent::TaskDb& db) {
  // The local tasks are read first: their states, written before they are reported, are at
  // least as new as the endpoints the assignments carry.
  auto local = co_await local_records(db);
  // Both tables keep their contents when the local tasks cannot be read.
  if (!local) co_return;
  {
    const std::lock_guard lock(local_mutex_);
    local_ = std::move(*local);
  }
  co_await publish_tables();
}

boost::asio::awaitable<void> DnsService::note_local_task(const agent::TaskDb& db,
                                                         const core::Id& task_id) {
  std::optional<agent::TaskRecord> record;
  bool unreadable = false;
  try {
    record = co_await db.get(task_id);
  } catch (const agent::DbError&) {
    unreadable = true;
  }
  if (unreadable) {
    co_await rebuild_dns_tables(db);
    co_return;
  }
  {
    const std::lock_guard lock(local_mutex_);
    const auto it = std::find_if(local_.begin(), local_.end(),
                                 [&](const agent::TaskRecord& r) { return r.task.id == task_id; });
    if (!record) {
      if (it != local_.end()) local_.erase(it);
    } else if (it != local_.end()) {
      *it = std::move(*record);
    } else {
      local_.push_back(std::move(*record));
    }
  }
  co_await publish_tables();
}

boost::asio::awaitable<void> DnsService::publish_tables() {
  // Built and put in place under the records' lock, so that two publishers cannot leave the
  // older content last.
  auto held = co_await records_.lock();
  Inner& inner = records_.get(held);
  const std::lock_guard lock(local_mutex_);
  std::map<core::Id, const agent::TaskRecord*> by_id;
  for (const auto& record : local_) by_id.emplace(record.task.id, &record);
  std::vector<vorn::overlay::dns::EndpointRecord> records = endpoint_records(inner, by_id);
  auto scopes = scopes_of(local_);
  const std::size_t count = records.size(), tasks = scopes.size();
  endpoints_.update(std::move(records));
  scopes_.update(std::move(scopes));
  VORN_DEBUG(kOverlayTarget)
      .field("records", static_cast<std::uint64_t>(count))
      .field("local_tasks", static_cast<std::uint64_t>(tasks))
      .message("DNS endpoint and scope tables rebuilt");
}

JoinHandle<void> spawn_dns_feed(std::shared_ptr<OverlayManager> manager, agent::TaskDb db,
                                CancellationToken token) {
  auto executor = manager->executor();
  return vorn::spawn(executor, run_dns_feed(std::move(manager), std::move(db), std::move(token)));
}

}  // namespace vorn::daemon::overlay_manager
