// Engine events: container events derived from the cluster store's task changes, image events
// published by this node's image operations on the backend's own broadcast channel. Nothing is
// kept: a subscriber sees what happens after it subscribed.
#pragma once

#include <optional>
#include <string_view>

#include "vorn-api/backend_model.hpp"
#include "vorn-core/store.hpp"
#include "vorn-core/task.hpp"

namespace vorn::daemon::backend::events {

inline constexpr std::string_view kScope = "local";

api::EventMessage image_event(std::string_view action, std::string_view reference);
api::EventMessage container_event(const core::Task& task, std::string_view action);
// create, start, die (with exitCode) and destroy; nothing for any other change.
std::optional<api::EventMessage> from_store_event(const core::StoreEvent& event);

}  // namespace vorn::daemon::backend::events
