// The endpoint feed: the responder's name table follows the endpoints the assignments ship, and
// its scope table this node's local tasks. A rebuild comes 500 ms after a notification (every
// notification meanwhile adds at most one more) and otherwise every 10 s.
#include "vornd-overlay/feed.hpp"

#include <boost/asio/ip/address_v4.hpp>
#include <chrono>

#include "vorn-base/log.hpp"
#include "vorn-base/race.hpp"

namespace vorn::daemon::overlay {

namespace {

constexpr std::chrono::milliseconds kFeedDelay{500};
constexpr std::chrono::seconds kFeedRefresh{10};

boost::asio::awaitable<void> run_dns_feed(std::shared_ptr<OverlayManager> manager, agent::TaskDb db,
                                          CancellationToken token) {
  Notify& trigger = manager->feed();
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
    co_await manager->rebuild_dns_tables(db);
  }
}

}  // namespace

vorn::overlay::EndpointRecord record_of(const core::Id& network_id,
                                        const dispatcher::NetworkEndpoint& endpoint) {
  return vorn::overlay::EndpointRecord{
      network_id,
      endpoint.service_name,
      endpoint.task_name,
      {vorn::overlay::IpAddress(boost::asio::ip::address_v4(endpoint.addr.to_u32()))},
      endpoint.aliases,
      endpoint.state};
}

boost::asio::awaitable<std::optional<std::vector<vorn::overlay::TaskScope>>> local_scopes(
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
  std::vector<vorn::overlay::TaskScope> scopes;
  for (const auto& record : records) {
    if (auto scope = vorn::overlay::scope_for_task(record.task))
      scopes.push_back(std::move(*scope));
  }
  co_return scopes;
}

boost::asio::awaitable<void> OverlayManager::rebuild_dns_tables(const agent::TaskDb& db) {
  std::vector<vorn::overlay::EndpointRecord> records;
  {
    auto held = co_await mutex_.lock();
    for (const auto& [network_id, state] : inner_.networks) {
      for (const auto& [task_id, endpoint] : state.endpoints) {
        records.push_back(record_of(network_id, endpoint));
      }
    }
  }
  auto scopes = co_await local_scopes(db);
  // Both tables keep their contents when the local tasks cannot be read.
  if (!scopes) co_return;
  const std::size_t count = records.size(), local = scopes->size();
  endpoints_.update(std::move(records));
  scopes_.update(std::move(*scopes));
  VORN_DEBUG(kOverlayTarget)
      .field("records", static_cast<std::uint64_t>(count))
      .field("local_tasks", static_cast<std::uint64_t>(local))
      .message("DNS endpoint and scope tables rebuilt");
}

JoinHandle<void> spawn_dns_feed(std::shared_ptr<OverlayManager> manager, agent::TaskDb db,
                                CancellationToken token) {
  auto executor = manager->executor();
  return vorn::spawn(executor, run_dns_feed(std::move(manager), std::move(db), std::move(token)));
}

}  // namespace vorn::daemon::overlay
