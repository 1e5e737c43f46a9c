// The `filters` of the event stream: each key the engine API names for /events is applied to the
// events as they pass, any other key is refused as not supported. A filter is never ignored: a
// watcher that asked for one container's events and got every event would act on the others.
#pragma once

#include <optional>
#include <string>

#include "vorn-api/backend/model.hpp"
#include "vorn-api/filters/list.hpp"

namespace vorn::api {

// Values of one key match when any of them does; every key given must match:
// - `type`, `scope`: the event's type or scope, exactly;
// - `event`: the action, exactly or as the part before ": " ("exec_start: sh" is `exec_start`);
// - `container`, `network`, `volume`, `service`, `node`, `daemon`: an event of that type whose
//   actor has that id (or an id starting with the value) or that name;
// - `image`: an image event of that reference, or a container event of that image (with or
//   without its tag);
// - `label`: every value, "key" or "key=value", among the actor's attributes.
struct EventFilters {
  FilterValues values;
  bool matches(const EventMessage& event) const;
};

// Throws BackendError: invalid for malformed JSON or values, not implemented for another key.
EventFilters event_filters(const std::optional<std::string>& text);

}  // namespace vorn::api
