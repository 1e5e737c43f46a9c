// The overlay manager's DNS part: the embedded responder's name and scope tables, the listeners on
// this node's gateways, and the trigger the DNS feed waits on.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <map>
#include <mutex>
#include <vector>

#include "vorn-base/async/cancel.hpp"
#include "vorn-base/async/notify.hpp"
#include "vorn-core/id.hpp"
#include "vorn-overlay/dns/endpoints.hpp"
#include "vorn-overlay/dns/scopes.hpp"
#include "vornd-overlay/dns_supervisor.hpp"
#include "vornd-overlay/overlay_records.hpp"

namespace vorn::agent {
class TaskDb;
struct TaskRecord;
}  // namespace vorn::agent

namespace vorn::daemon::overlay_manager {

class DnsService {
 public:
  DnsService(OverlayRecords& records, boost::asio::any_io_executor executor,
             CancellationToken shutdown, DnsSupervisor::Options options);
  ~DnsService();

  const vorn::overlay::dns::EndpointTable& endpoints() const noexcept { return endpoints_; }
  const vorn::overlay::dns::ScopeTable& scopes() const noexcept { return scopes_; }
  // Notified whenever the tables may be out of date; the DNS feed rebuilds them.
  Notify& feed() noexcept { return feed_; }

  // Listens on this node's gateway of every ready network; stops the responder without one.
  // Callers must not hold the state lock.
  boost::asio::awaitable<void> refresh_dns();
  // Both DNS tables from the recorded endpoints and the local tasks; unchanged when the task
  // database cannot be read. A local task's own state, when it is further on than its endpoint's,
  // is the one the name table follows, so a task reported running resolves at once.
  boost::asio::awaitable<void> rebuild_dns_tables(const agent::TaskDb& db);
  // Both tables again after one local task's record changed (its status is about to be reported):
  // that record read alone, the other local tasks as the last rebuild read them. A record that
  // cannot be read makes it a whole rebuild.
  boost::asio::awaitable<void> note_local_task(const agent::TaskDb& db, const core::Id& task_id);
  // Drops a network's records from the name table.
  void forget_network(const core::Id& network_id) { endpoints_.remove_network(network_id); }
  // The name table's records: every recorded endpoint, with the states of `local` (this node's
  // task records by id) where they are further on, and the local running tasks no endpoint
  // lists yet.
  static std::vector<vorn::overlay::dns::EndpointRecord> endpoint_records(
      const Inner& inner, const std::map<core::Id, const agent::TaskRecord*>& local);

 private:
  // Both tables from the recorded endpoints and local_.
  boost::asio::awaitable<void> publish_tables();

  OverlayRecords& records_;
  // This node's task records as the tables last took them.
  std::mutex local_mutex_;
  std::vector<agent::TaskRecord> local_;
  vorn::overlay::dns::EndpointTable endpoints_;
  vorn::overlay::dns::ScopeTable scopes_;
  DnsSupervisor supervisor_;
  Notify feed_;
};

}  // namespace vorn::daemon::overlay_manager
