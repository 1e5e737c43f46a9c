// Engine events: container events derived from the cluster store's task changes, image events
// published by this node's image operations on the backend's own broadcast channel. Nothing is
// kept: a subscriber sees what happens after it subscribed.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "vorn-api/backend/model.hpp"
#include "vorn-base/async/async_stream.hpp"
#include "vorn-base/async/broadcast.hpp"
#include "vorn-cluster/store/cluster_store.hpp"
#include "vorn-core/store_types.hpp"
#include "vorn-core/task.hpp"

namespace vorn::backend::events {

inline constexpr std::string_view kScope = "local";

api::EventMessage image_event(std::string_view action, std::string_view reference);

// The store's task changes as container events: create, start, die (with exitCode) and destroy
// (with the attributes of the container's last event), nothing for any other change. A standalone
// container keeps one id for its whole life (its slot's first task, names::container_id): a run its
// restart policy starts is a task of its own, whose events carry the container's id, whose creation
// is no `create` and whose removal no `destroy`. A run that ended before its running state reached
// the store still shows its start.
class ContainerEvents {
 public:
  // Knows no container yet: each container is met at its first task's creation.
  ContainerEvents() = default;
  // Knows the containers of `view`, the store as the feed starts.
  explicit ContainerEvents(const cluster::StoreView& view);

  std::vector<api::EventMessage> from_store_event(const core::StoreEvent& event);

 private:
  // The container the task is a run of (its own id for any task but a standalone container's).
  std::string container_of(const core::Task& task);
  // The task's container's event, its attributes kept for the container's destroy.
  api::EventMessage event(const core::Task& task, std::string action);

  // Each standalone container's id by its service.
  std::unordered_map<std::string, std::string> by_service_;
  // The container of every task met, by task id.
  std::unordered_map<std::string, std::string> by_task_;
  // The attributes of each container's last event, by container id.
  std::unordered_map<std::string, api::Labels> attributes_;
};

// One subscriber's stream: the store feed's changes as container events (none on a worker) and
// this node's engine events, the two taken in turn so that neither starves the other, into
// `sink`. A store feed that fell behind logs a WARN with the number of events missed; the engine
// events lost by a lagging receiver go without a trace. Ends when both sources have ended, or
// when the stream is dropped (the subscriptions go with it). Run it on a strand of its own.
boost::asio::awaitable<void> merge(std::optional<cluster::StoreWatcher> store_feed,
                                   ContainerEvents containers,
                                   Broadcast<api::EventMessage>::Receiver local,
                                   AsyncStream<api::EventMessage>::Sink sink);

}  // namespace vorn::backend::events
