// Engine events: container events derived from the cluster store's task changes, image events
// published by this node's image operations on the backend's own broadcast channel. Nothing is
// kept: a subscriber sees what happens after it subscribed.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <optional>
#include <string_view>

#include "vorn-api/backend_model.hpp"
#include "vorn-base/async/async_stream.hpp"
#include "vorn-base/async/broadcast.hpp"
#include "vorn-cluster/store.hpp"
#include "vorn-core/store.hpp"
#include "vorn-core/task.hpp"

namespace vorn::backend::events {

inline constexpr std::string_view kScope = "local";

api::EventMessage image_event(std::string_view action, std::string_view reference);
api::EventMessage container_event(const core::Task& task, std::string_view action);
// create, start, die (with exitCode) and destroy; nothing for any other change.
std::optional<api::EventMessage> from_store_event(const core::StoreEvent& event);

// One subscriber's stream: the store feed's changes as container events (none on a worker) and
// this node's engine events, the two taken in turn so that neither starves the other, into
// `sink`. A store feed that fell behind logs a WARN with the number of events missed; the engine
// events lost by a lagging receiver go without a trace. Ends when both sources have ended, or
// when the stream is dropped (the subscriptions go with it). Run it on a strand of its own.
boost::asio::awaitable<void> merge(std::optional<cluster::StoreWatcher> store_feed,
                                   Broadcast<api::EventMessage>::Receiver local,
                                   AsyncStream<api::EventMessage>::Sink sink);

}  // namespace vorn::backend::events
