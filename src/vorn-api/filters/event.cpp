/*
 * Decides which engine events pass a watcher's filters. The query text is parsed once by
 * event_filters, which refuses a key outside kEventKeys, and matches then tests an event against
 * the parsed values without changing them. The actor keys are tried first in a loop, then type,
 * scope, event, image and label, and the first key that fails ends the test. The small helpers
 * compare one wanted value with one event, and any_passes applies them to all the values of a key.
 */
#include "vorn-api/filters/event.hpp"

#include <algorithm>
#include <array>
#include <string_view>

namespace vorn::api {

namespace {

// The order shows up in the refusal message of list_filters, which the test compares word for
// word.
constexpr std::array<std::string_view, 11> kEventKeys{"container", "daemon",  "event", "image",
                                                      "label",     "network", "node",  "scope",
                                                      "service",   "type",    "volume"};
// The keys that name an actor of their own type.
constexpr std::array<std::string_view, 6> kActorKeys{"container", "daemon",  "network",
                                                     "node",      "service", "volume"};

// The view points into the event's own attributes, so it is good only while the event lives
// unchanged. An absent attribute and an empty one both read as empty.
std::string_view attribute(const EventMessage& event, const std::string& key) {
  const auto it = event.actor.attributes.find(key);
  return it == event.actor.attributes.end() ? std::string_view() : std::string_view(it->second);
}

// The reference without its tag (a ":" after the last "/"), or the reference.
std::string_view untagged(std::string_view reference) {
  // In reg:5000/app the last colon (3) comes before the last slash (8), so it belongs to a port
  // and the text stays whole; in reg/app:v1 the colon (7) follows the slash (3) and reg/app is
  // returned.
  const auto colon = reference.rfind(':');
  const auto slash = reference.rfind('/');
  if (colon == std::string_view::npos || (slash != std::string_view::npos && colon < slash)) {
    return reference;
  }
  return reference.substr(0, colon);
}

bool names_actor(const EventMessage& event, std::string_view type, const std::string& wanted) {
  // Every id starts with the empty text, so without this check a blank value would match each
  // event of the type.
  if (event.type != type || wanted.empty()) return false;
  return event.actor.id.starts_with(wanted) || attribute(event, "name") == wanted;
}

bool names_image(const EventMessage& event, const std::string& wanted) {
  if (event.type == "image") {
    // No tag is dropped here: reg/app passes a container of reg/app:v1 but not the pull of
    // reg/app:v1.
    return event.actor.id == wanted || attribute(event, "name") == wanted;
  }
  if (event.type != "container") return false;
  const std::string_view image = attribute(event, "image");
  // An event without an image attribute must not match a blank value, hence the empty check.
  return !image.empty() && (image == wanted || untagged(image) == wanted);
}

bool names_action(const EventMessage& event, const std::string& wanted) {
  if (event.action == wanted) return true;
  const auto colon = event.action.find(": ");
  return colon != std::string::npos && std::string_view(event.action).substr(0, colon) == wanted;
}

template <class Pred>
bool any_passes(const FilterValues& values, std::string_view key, Pred pred) {
  const auto it = values.find(std::string(key));
  // A key that was not given passes. A key given with no values, as [] or {"web":false}, has
  // nothing to match and fails every event.
  return it == values.end() || std::any_of(it->second.begin(), it->second.end(), pred);
}

}  // namespace

bool EventFilters::matches(const EventMessage& event) const {
  for (const std::string_view key : kActorKeys) {
    if (!any_passes(values, key,
                    [&](const std::string& wanted) { return names_actor(event, key, wanted); })) {
      return false;
    }
  }
  // Labels are joined by all_of, so an empty label list passes every event, unlike an empty list
  // under another key.
  const auto labels = values.find("label");
  return any_passes(values, "type", [&](const std::string& t) { return event.type == t; }) &&
         any_passes(values, "scope", [&](const std::string& s) { return event.scope == s; }) &&
         any_passes(values, "event",
                    [&](const std::string& action) { return names_action(event, action); }) &&
         any_passes(values, "image",
                    [&](const std::string& image) { return names_image(event, image); }) &&
         (labels == values.end() ||
          std::all_of(labels->second.begin(), labels->second.end(), [&](const std::string& l) {
            return label_matches(event.actor.attributes, l);
          }));
}

EventFilters event_filters(const std::optional<std::string>& text) {
  return EventFilters{list_filters(text, kEventKeys, "events")};
}

}  // namespace vorn::api
