// The engine event stream: the store's task changes as container events, merged round robin with
// this node's image events.
#include "vorn-backend/events.hpp"

#include <fmt/format.h>

#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>

#include "vorn-backend/containers.hpp"
#include "vorn-backend/names.hpp"
#include "vorn-backend/system_backend.hpp"
#include "vorn-base/async/select.hpp"

namespace vorn::backend {

namespace asio = boost::asio;

namespace events {

namespace {

api::Time now() { return api::Time(std::chrono::system_clock::now().time_since_epoch()); }

const core::Task* task_of(const core::StoreObject& object) {
  return std::get_if<core::Task>(&object.value);
}

}  // namespace

api::EventMessage image_event(std::string_view action, std::string_view reference) {
  api::EventMessage event;
  event.type = "image";
  event.action = std::string(action);
  event.actor.id = std::string(reference);
  event.actor.attributes.emplace("name", std::string(reference));
  event.scope = std::string(kScope);
  event.time = now();
  return event;
}

namespace {

// The attributes of a task's container events: its name, image and shown labels.
api::Labels container_attributes(const core::Task& task) {
  api::Labels out;
  out["name"] = containers::display_name(task);
  out["image"] = task.spec.container.image;
  for (auto& [key, value] : containers::shown_labels(task, nullptr)) {
    out.insert_or_assign(key, std::move(value));
  }
  return out;
}

api::EventMessage container_event_of(std::string action, std::string container_id,
                                     api::Labels attributes) {
  api::EventMessage event;
  event.type = "container";
  event.action = std::move(action);
  event.actor.id = std::move(container_id);
  event.actor.attributes = std::move(attributes);
  event.scope = std::string(kScope);
  event.time = now();
  return event;
}

}  // namespace

ContainerEvents::ContainerEvents(const cluster::StoreView& view) {
  for (const auto& task : view.tasks()) {
    std::string id = names::container_id(view, *task);
    if (names::is_container_task(*task)) by_service_.emplace(task->service_id->str(), id);
    attributes_.insert_or_assign(id, container_attributes(*task));
    by_task_.emplace(task->id.str(), std::move(id));
  }
}

std::string ContainerEvents::container_of(const core::Task& task) {
  if (const auto it = by_task_.find(task.id.str()); it != by_task_.end()) return it->second;
  std::string id = task.id.str();
  // A standalone container's further run: the container's id.
  if (names::is_container_task(task)) {
    id = by_service_.emplace(task.service_id->str(), id).first->second;
  }
  by_task_.emplace(task.id.str(), id);
  return id;
}

api::EventMessage ContainerEvents::event(const core::Task& task, std::string action) {
  std::string id = container_of(task);
  api::Labels attributes = container_attributes(task);
  // Kept for the container's destroy, whose store change names only the task.
  attributes_.insert_or_assign(id, attributes);
  return container_event_of(std::move(action), std::move(id), std::move(attributes));
}

std::vector<api::EventMessage> ContainerEvents::from_store_event(
    const core::StoreEvent& store_event) {
  std::vector<api::EventMessage> out;
  if (const auto* created = std::get_if<core::CreatedEvent>(&store_event.value)) {
    const core::Task* task = task_of(created->object);
    if (task == nullptr) return out;
    // A further run of a known container is no new container.
    const bool known =
        names::is_container_task(*task) && by_service_.contains(task->service_id->str());
    api::EventMessage event = this->event(*task, "create");
    if (!known) out.push_back(std::move(event));
    return out;
  }
  if (const auto* updated = std::get_if<core::UpdatedEvent>(&store_event.value)) {
    const core::Task* task = task_of(updated->object);
    const core::Task* previous = updated->previous ? task_of(*updated->previous) : nullptr;
    if (task == nullptr || previous == nullptr) return out;
    const core::TaskState state = task->status.state;
    const core::TaskState before = previous->status.state;
    if (state == before) return out;
    if (core::is_terminal(state) && !core::is_terminal(before)) {
      // A process that ran and ended between two reports: its start, then its end.
      const auto& container = task->status.container;
      const bool ran = container && (container->started_at || container->exit_code);
      if (ran && core::code(before) < core::code(core::TaskState::Running)) {
        out.push_back(event(*task, "start"));
      }
      api::EventMessage died = event(*task, "die");
      const std::int64_t code = containers::exit_code_of(*task).value_or(0);
      died.actor.attributes["exitCode"] = std::to_string(code);
      out.push_back(std::move(died));
      return out;
    }
    if (state == core::TaskState::Running) out.push_back(event(*task, "start"));
    return out;
  }
  if (const auto* removed = std::get_if<core::RemovedEvent>(&store_event.value)) {
    if (removed->kind != core::ObjectKind::Task) return out;
    std::string id = removed->id.str();
    api::Labels attributes;
    if (const auto it = by_task_.find(id); it != by_task_.end()) {
      // An earlier run's task goes with the container's history, not with the container.
      const bool container_goes = it->second == id;
      by_task_.erase(it);
      if (!container_goes) return out;
      std::erase_if(by_service_, [&](const auto& entry) { return entry.second == id; });
    }
    if (const auto it = attributes_.find(id); it != attributes_.end()) {
      attributes = std::move(it->second);
      attributes_.erase(it);
    }
    out.push_back(container_event_of("destroy", std::move(id), std::move(attributes)));
  }
  return out;
}

}  // namespace events

namespace {

using EventSink = AsyncStream<api::EventMessage>::Sink;
using LocalReceiver = Broadcast<api::EventMessage>::Receiver;

// What one turn of the merge took.
enum class Took { Event, Nothing, Ended };

// Takes from the store feed when something is there: a container event, nothing (a change that
// makes none, or a lag report), or the end of the feed.
Took take_store(std::vector<api::EventMessage>& out, events::ContainerEvents& containers,
                tl::expected<cluster::SharedEvent, RecvError> item) {
  if (!item) {
    if (item.error().is_closed()) return Took::Ended;
    VORN_WARN(kTarget)
        .field("missed", item.error().missed)
        .message("event stream lagged; some events were dropped");
    return Took::Nothing;
  }
  if (*item == nullptr) return Took::Nothing;
  out = containers.from_store_event(**item);
  return out.empty() ? Took::Nothing : Took::Event;
}

Took take_local(std::vector<api::EventMessage>& out,
                tl::expected<api::EventMessage, RecvError> item) {
  if (!item) return item.error().is_closed() ? Took::Ended : Took::Nothing;
  out.push_back(std::move(*item));
  return Took::Event;
}

}  // namespace

namespace events {

// The two sources are offered the first place in turn, a turn ending with an event taken or a
// source ended; store items that make no event (and lag reports) are passed over within the
// store's turn.
asio::awaitable<void> merge(std::optional<cluster::StoreWatcher> store_feed,
                            ContainerEvents containers,
                            Broadcast<api::EventMessage>::Receiver local,
                            AsyncStream<api::EventMessage>::Sink sink) {
  bool local_open = true;
  bool store_first = true;
  while (store_feed || local_open) {
    std::vector<api::EventMessage> out;
    Took took = Took::Nothing;
    bool from_store = false;
    if (store_feed && local_open) {
      if (store_first) {
        auto r = co_await select(on_recv(*store_feed), on_recv(local));
        from_store = r.index() == 0;
        took = from_store ? take_store(out, containers, std::move(std::get<0>(r)))
                          : take_local(out, std::move(std::get<1>(r)));
      } else {
        auto r = co_await select(on_recv(local), on_recv(*store_feed));
        from_store = r.index() == 1;
        took = from_store ? take_store(out, containers, std::move(std::get<1>(r)))
                          : take_local(out, std::move(std::get<0>(r)));
      }
      if (took != Took::Nothing) store_first = !from_store;
    } else if (store_feed) {
      from_store = true;
      auto item = co_await store_feed->recv();
      took = take_store(out, containers, std::move(item));
    } else {
      auto item = co_await local.recv();
      took = take_local(out, std::move(item));
    }
    if (took == Took::Ended) {
      if (from_store) {
        store_feed.reset();
      } else {
        local_open = false;
      }
      continue;
    }
    for (auto& event : out) {
      if (!co_await sink.send(std::move(event))) co_return;
    }
  }
}

}  // namespace events

SystemBackend::Op<AsyncStream<api::EventMessage>> SystemBackend::events(
    std::optional<api::Time> since) const {
  if (since) {
    VORN_DEBUG(kTarget).message("ignoring ?since= on /events: Vorn keeps no event history");
  }
  const auto cluster_now = access_.cluster();
  std::optional<cluster::StoreWatcher> store_feed;
  events::ContainerEvents containers;
  if (cluster_now->manager) {
    // Subscribed before the view is read: a change between the two is seen, not missed.
    store_feed.emplace(cluster_now->manager->store.watch());
    const cluster::StoreView view = cluster_now->manager->store.view();
    containers = events::ContainerEvents(view);
  }
  LocalReceiver local = access_.event_sender().subscribe();
  auto executor = co_await asio::this_coro::executor;
  // The merge's selects need their readiness waits serialised: it runs on a strand of its own.
  co_return AsyncStream<api::EventMessage>::spawn(
      asio::make_strand(executor), 64,
      [store_feed = std::move(store_feed), containers = std::move(containers),
       local = std::move(local)](EventSink sink) mutable -> asio::awaitable<void> {
        return events::merge(std::move(store_feed), std::move(containers), std::move(local),
                             std::move(sink));
      });
}

}  // namespace vorn::backend
