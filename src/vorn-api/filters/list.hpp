// The `filters` of the volume, image, secret and config lists: the keys a script filters those
// lists by are applied to the rows, any other key is refused as not supported (never ignored: a
// filter that is ignored widens the list, and `docker volume ls -q --filter ... | xargs docker
// volume rm` then removes what it was not asked to), a malformed value as bad input.
#pragma once

#include <map>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vorn-api/backend/model.hpp"

namespace vorn::api {

// Each key given with its values: a list of texts, or the older set form ({"value": true}).
using FilterValues = std::map<std::string, std::vector<std::string>>;

// The `filters` query value of the `listing` ("volumes", "images"). Throws BackendError: invalid
// for malformed JSON or values, not implemented for a key outside `keys`.
FilterValues list_filters(const std::optional<std::string>& text,
                          std::span<const std::string_view> keys, std::string_view listing);

// The `filters` query value as a JSON object; an empty object when it is absent or blank.
// Throws BackendError invalid for malformed JSON or a value that is not an object.
nlohmann::json filters_object(const std::optional<std::string>& text);

// A key's values as texts. Throws BackendError invalid.
std::vector<std::string> filter_values(const std::string& key, const nlohmann::json& value);

// "key" (present) or "key=value".
bool label_matches(const Labels& labels, const std::string& wanted);

// Volumes by name (a part of the name), label and driver: values of one key match when any of
// them does, every key given must match.
struct VolumeFilters {
  FilterValues values;
  bool matches(const VolumeInfo& volume) const;
};
VolumeFilters volume_filters(const std::optional<std::string>& text);

// Images by reference (a shell pattern matched against each name the image is listed under,
// whole or by its repository, "*" stopping at a "/"), label and dangling (true: no tag; false:
// tagged).
struct ImageFilters {
  FilterValues values;
  std::optional<bool> dangling;
  // Whether the image is listed. A reference filter leaves it only the names it matches, as the
  // engine lists them, and lists no image none of whose names match.
  bool apply(ImageSummary& image) const;
};
ImageFilters image_filters(const std::optional<std::string>& text);

// Secrets and configs by name, matched whole (the stock CLI resolves the names a service create
// or update gives this way).
struct NameFilters {
  FilterValues values;
  bool matches(const std::string& name) const;
};
// `listing` is "secrets" or "configs".
NameFilters name_filters(const std::optional<std::string>& text, std::string_view listing);

}  // namespace vorn::api
