/*
 * Serves the prune endpoints and reads their filters. Every handler checks the `filters` query
 * value before it calls the backend, so a misspelt or unsupported filter is refused and nothing is
 * deleted; ignoring it could remove more than the client meant. The filter reader flattens the
 * JSON shapes into a plain list of strings, from which the boolean reader takes the first.
 */
#include <fmt/format.h>

#include <array>
#include <nlohmann/json.hpp>

#include "vorn-api/render/render.hpp"
#include "vorn-api/routes/internal.hpp"
#include "vorn-api/types/container.hpp"
#include "vorn-api/types/image.hpp"
#include "vorn-api/types/network.hpp"
#include "vorn-base/text/text.hpp"

namespace vorn::api::routes::prune {

namespace {

constexpr std::string_view kPruneTarget = "vorn_api::routes::prune";

std::string joined_or_none(std::span<const std::string_view> names) {
  if (names.empty()) return "none";
  return fmt::format("{}", fmt::join(names, ", "));
}

}  // namespace

// Collects the values of all accepted names into one list without saying which name each came
// from, which is enough while callers accept at most one name. With `dangling` accepted,
// {"dangling":["false"]}, {"dangling":{"false":true}} and {"dangling":"false"} each yield the
// single value "false".
std::vector<std::string> reject_filters(const Query& query,
                                        std::span<const std::string_view> accepted) {
  std::vector<std::string> values;
  const auto text = param(query, "filters");
  if (!text) return values;
  nlohmann::json filters;
  try {
    filters = json::from_json<nlohmann::json>(*text);
  } catch (const json::JsonError& e) {
    throw BackendError::invalid(fmt::format("invalid filters JSON: {}", e.what()));
  }
  // Valid JSON such as [] or 3 parses without error but has no filter names, so it is refused
  // here.
  if (!filters.is_object()) throw BackendError::invalid("invalid filters: expected a JSON object");
  // nlohmann keeps the names in ascending order.
  for (const auto& [name, value] : filters.items()) {
    // The name is checked before its value is read, so an unsupported filter is refused even with
    // an empty value.
    if (std::find(accepted.begin(), accepted.end(), name) == accepted.end()) {
      throw BackendError::invalid(
          fmt::format("prune filter {} is not supported by Vorn; supported here: {}",
                      vorn::quoted(name), joined_or_none(accepted)));
    }
    if (value.is_array()) {
      for (const auto& element : value) {
        if (element.is_string()) values.push_back(element.get<std::string>());
      }
    } else if (value.is_object()) {
      for (const auto& [key, member] : value.items()) {
        // In the map form the key is the value and the boolean says whether it is set:
        // {"true":false} adds nothing.
        if (member.is_boolean() && member.get<bool>()) values.push_back(key);
      }
    } else if (value.is_string()) {
      values.push_back(value.get<std::string>());
    }
  }
  return values;
}

namespace {

// The one boolean filter a prune takes (`dangling`, `all`): its value, or `absent` without it.
bool boolean_filter(const Query& query, std::string_view key, bool absent) {
  const std::array<std::string_view, 1> accepted{key};
  const auto values = reject_filters(query, accepted);
  // An accepted filter with no usable value, such as {"all":[]}, counts as absent too. Of several
  // values only the first is read.
  if (values.empty()) return absent;
  const std::string& first = values.front();
  if (first == "1" || first == "true") return true;
  if (first == "0" || first == "false") return false;
  throw BackendError::invalid(
      fmt::format("invalid filter '{}={}': expected true or false", key, first));
}

}  // namespace

// Without the filter this is true, so images() prunes with `all` false; a `dangling` filter of
// "false" turns `all` on.
bool dangling_only(const Query& query) { return boolean_filter(query, "dangling", true); }

boost::asio::awaitable<Answer> containers(Call& call) {
  const Query query = call.query();
  // No name is accepted, so a blank value or {} passes and any named filter is refused.
  reject_filters(query, {});
  const PrunedVolumes pruned = co_await call.backend().prune_containers();
  VORN_INFO(kPruneTarget)
      .field("containers", static_cast<std::uint64_t>(pruned.removed.size()))
      .field("space_reclaimed", pruned.space_reclaimed)
      .message("stopped containers pruned");
  types::ContainersPruneResponse out;
  out.containers_deleted = pruned.removed;
  out.space_reclaimed = pruned.space_reclaimed;
  co_return json_answer(200, out);
}

boost::asio::awaitable<Answer> images(Call& call) {
  const Query query = call.query();
  const bool all = !dangling_only(query);
  const PrunedImages pruned = co_await call.backend().prune_images(all);
  VORN_INFO(kPruneTarget)
      .field("all", all)
      .field("items", static_cast<std::uint64_t>(pruned.entries.size()))
      .field("deferred", static_cast<std::uint64_t>(pruned.deferred.size()))
      .field("space_reclaimed", pruned.space_reclaimed)
      .message("images and layers pruned on this node");
  co_return json_answer(200, render::pruned_images(pruned));
}

boost::asio::awaitable<Answer> networks(Call& call) {
  const Query query = call.query();
  reject_filters(query, {});
  const PrunedNetworks pruned = co_await call.backend().prune_networks();
  VORN_INFO(kPruneTarget)
      .field("networks", static_cast<std::uint64_t>(pruned.removed.size()))
      .message("unused networks pruned");
  types::NetworksPruneResponse out;
  out.networks_deleted = pruned.removed;
  co_return json_answer(200, out);
}

boost::asio::awaitable<Answer> volumes(Call& call) {
  const Query query = call.query();
  // Up to API 1.41 a volume prune takes every unused volume; from 1.42 only the anonymous ones,
  // unless the client asks for all of them.
  const bool all = boolean_filter(query, "all", call.request.api_minor < 42);
  // Without an `all` filter, minor version 41 has given true here and 43 false; a filter value
  // overrides either.
  const PrunedVolumes pruned = co_await call.backend().prune_volumes(all);
  VORN_INFO(kPruneTarget)
      .field("all", all)
      .field("volumes", static_cast<std::uint64_t>(pruned.removed.size()))
      .field("space_reclaimed", pruned.space_reclaimed)
      .message("unused volumes pruned on this node");
  types::VolumesPruneResponse out;
  out.volumes_deleted = pruned.removed;
  out.space_reclaimed = pruned.space_reclaimed;
  co_return json_answer(200, out);
}

}  // namespace vorn::api::routes::prune
