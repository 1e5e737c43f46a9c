/*
 * Turns the filters query text into a map from key to values and tests volumes, images and names
 * against it. The shared entry is list_filters: filters_object parses the JSON, the keys are
 * checked against the caller's list, and filter_values flattens what each key holds. The volume,
 * image and name wrappers pass their own key lists and return an object to be applied row by row.
 * Bad input is refused with a BackendError while parsing, so the matching step reports only yes or
 * no.
 */
#include "vorn-api/filters/list.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <fnmatch.h>

#include <algorithm>
#include <array>
#include <nlohmann/json.hpp>

#include "vorn-api/backend/error.hpp"
#include "vorn-api/convert/convert.hpp"
#include "vorn-base/codec/json_record.hpp"
#include "vorn-base/text/text.hpp"

namespace vorn::api {

namespace {

// The order of these lists matters only for the refusal message; the lookup is a linear search.
constexpr std::array<std::string_view, 3> kVolumeKeys{"driver", "label", "name"};
constexpr std::array<std::string_view, 3> kImageKeys{"dangling", "label", "reference"};
constexpr std::array<std::string_view, 1> kNameKeys{"name"};

BackendError malformed_filters(std::string_view why) {
  return BackendError::invalid(fmt::format("invalid filters: {}", why));
}

template <class Pred>
bool any_value(const FilterValues& values, const std::string& key, Pred pred) {
  const auto it = values.find(key);
  // No entry means no restriction, while an entry with an empty list matches nothing.
  return it == values.end() || std::any_of(it->second.begin(), it->second.end(), pred);
}

// Labels narrow the result: a row has to carry each wanted label, and an empty list asks for none.
bool every_label(const FilterValues& values, const Labels& labels) {
  const auto it = values.find("label");
  return it == values.end() ||
         std::all_of(it->second.begin(), it->second.end(),
                     [&](const std::string& wanted) { return label_matches(labels, wanted); });
}

// A shell pattern over a reference: "*" and "?" stop at a "/", as a path pattern does.
bool pattern_matches(const std::string& pattern, const std::string& text) {
  // With this flag alp* matches alpine but not alpine/git. An error from fnmatch is non-zero too
  // and counts as no match.
  return ::fnmatch(pattern.c_str(), text.c_str(), FNM_PATHNAME) == 0;
}

// A name as the list shows it ("alpine:3.10", "me/site@sha256:...") matched whole or by its
// repository alone ("alpine", "me/site").
bool reference_matches(const std::string& pattern, const std::string& name) {
  if (pattern_matches(pattern, name)) return true;
  const auto at = name.find('@');
  // A digest name is cut at its "@", so me/site@sha256:... gives me/site; repository_of only sees
  // names without a digest.
  const std::string repository =
      at != std::string::npos ? name.substr(0, at) : convert::repository_of(name);
  return pattern_matches(pattern, repository);
}

bool is_dangling(const ImageSummary& image) {
  return std::all_of(image.repo_tags.begin(), image.repo_tags.end(),
                     [](const std::string& tag) { return tag == "<none>:<none>"; });
}

}  // namespace

std::vector<std::string> filter_values(const std::string& key, const nlohmann::json& value) {
  std::vector<std::string> out;
  if (value.is_array()) {
    for (const auto& element : value) {
      if (!element.is_string()) {
        throw malformed_filters(fmt::format("the values of {} must be texts", vorn::quoted(key)));
      }
      out.push_back(element.get<std::string>());
    }
  } else if (value.is_object()) {
    // The older set form. {"db":true,"web":false} gives just db: a false member is dropped, it
    // does not exclude web.
    for (const auto& [text, member] : value.items()) {
      if (!member.is_boolean()) {
        throw malformed_filters(fmt::format("the values of {} must be texts", vorn::quoted(key)));
      }
      if (member.get<bool>()) out.push_back(text);
    }
  } else {
    throw malformed_filters(
        fmt::format("the values of {} must be a list of texts", vorn::quoted(key)));
  }
  return out;
}

bool label_matches(const Labels& labels, const std::string& wanted) {
  // The first "=" splits the text, so a=b=c asks for the key a with the value b=c. A trailing "=",
  // as in tier=, asks for an empty value and not for mere presence.
  const auto equals = wanted.find('=');
  if (equals == std::string::npos) return labels.contains(wanted);
  const auto it = labels.find(wanted.substr(0, equals));
  return it != labels.end() && it->second == wanted.substr(equals + 1);
}

nlohmann::json filters_object(const std::optional<std::string>& text) {
  // Blank text has to be caught before parsing, because an empty document is not valid JSON and
  // would be refused.
  if (!text || trim_whitespace(*text).empty()) return nlohmann::json::object();
  nlohmann::json filters;
  try {
    filters = json::from_json<nlohmann::json>(*text);
  } catch (const json::JsonError& e) {
    // The codec's own error is turned into a BackendError, so callers have one error type to
    // handle for bad filters.
    throw BackendError::invalid(fmt::format("invalid filters JSON: {}", e.what()));
  }
  if (!filters.is_object()) throw malformed_filters("expected a JSON object");
  return filters;
}

FilterValues list_filters(const std::optional<std::string>& text,
                          std::span<const std::string_view> keys, std::string_view listing) {
  FilterValues out;
  const nlohmann::json filters = filters_object(text);
  // The keys are all checked before a value is read, so an unsupported key is reported ahead of a
  // malformed value wherever the two stand in the JSON.
  for (const auto& [key, value] : filters.items()) {
    if (std::find(keys.begin(), keys.end(), key) == keys.end()) {
      throw BackendError::not_implemented(
          fmt::format("filtering {} by {} is not supported (supported: {})", listing,
                      vorn::quoted(key), fmt::join(keys, ", ")));
    }
  }
  for (const auto& [key, value] : filters.items()) out.emplace(key, filter_values(key, value));
  return out;
}

bool VolumeFilters::matches(const VolumeInfo& volume) const {
  return any_value(values, "name",
                   [&](const std::string& part) {
                     // A substring test: db finds mydb-data, and an empty value finds every
                     // volume.
                     return volume.name.find(part) != std::string::npos;
                   }) &&
         any_value(values, "driver",
                   [&](const std::string& driver) { return volume.driver == driver; }) &&
         every_label(values, volume.labels);
}

bool NameFilters::matches(const std::string& name) const {
  return any_value(values, "name", [&](const std::string& wanted) { return name == wanted; });
}

NameFilters name_filters(const std::optional<std::string>& text, std::string_view listing) {
  return NameFilters{list_filters(text, kNameKeys, listing)};
}

VolumeFilters volume_filters(const std::optional<std::string>& text) {
  return VolumeFilters{list_filters(text, kVolumeKeys, "volumes")};
}

bool ImageFilters::apply(ImageSummary& image) const {
  if (const auto it = values.find("reference"); it != values.end()) {
    const std::vector<std::string>& patterns = it->second;
    const auto unmatched = [&](const std::string& name) {
      // One matching pattern keeps a name. With an empty pattern list every name counts as
      // unmatched, and the image is not listed.
      return std::none_of(patterns.begin(), patterns.end(), [&](const std::string& pattern) {
        return reference_matches(pattern, name);
      });
    };
    // The names are erased in place before the label check, so the caller's row may already be
    // trimmed when false is returned.
    std::erase_if(image.repo_tags, unmatched);
    std::erase_if(image.repo_digests, unmatched);
    if (image.repo_tags.empty() && image.repo_digests.empty()) return false;
  }
  // One comparison serves both settings: true hides tagged images, false hides dangling ones, and
  // an unset value skips the test.
  if (dangling && is_dangling(image) != *dangling) return false;
  return every_label(values, image.labels);
}

ImageFilters image_filters(const std::optional<std::string>& text) {
  ImageFilters out{list_filters(text, kImageKeys, "images"), std::nullopt};
  if (const auto it = out.values.find("dangling"); it != out.values.end()) {
    for (const auto& value : it->second) {
      // Only these four spellings are accepted, in lower case; they are checked here so that apply
      // can work with a plain bool.
      if (value != "true" && value != "false" && value != "1" && value != "0") {
        throw BackendError::invalid(
            fmt::format("invalid filter 'dangling={}': expected true or false", value));
      }
      const bool wanted = value == "true" || value == "1";
      // Values that agree may repeat, such as true with 1; true with 0 contradict each other and
      // are refused.
      if (out.dangling && *out.dangling != wanted) {
        throw BackendError::invalid("invalid filter 'dangling': both true and false given");
      }
      out.dangling = wanted;
    }
  }
  return out;
}

}  // namespace vorn::api
