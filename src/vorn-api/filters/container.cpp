/*
 * Turns the query texts of a container list into a checked filter set and a row limit, and decides
 * for one row at a time whether it passes. Parsing validates everything up front and throws
 * BackendError, so the matching step can compile the stored name patterns again for each row. The
 * limit is only returned as a number; nothing here cuts the list.
 */
#include "vorn-api/filters/container.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <nlohmann/json.hpp>
#include <regex>
#include <string_view>

#include "vorn-api/backend/error.hpp"
#include "vorn-api/filters/list.hpp"
#include "vorn-api/render/render.hpp"
#include "vorn-base/text/text.hpp"

namespace vorn::api {

namespace {

// These must stay equal to the words render::state_word produces, since matches compares against
// them; an accepted word it never returns would match no row.
constexpr std::array<std::string_view, 7> kStatusWords{
    "created", "restarting", "running", "removing", "paused", "exited", "dead"};

// The literal comparison comes first, with or without the slash. The search is unanchored, so
// "web" also finds "/my-web-1", while "^/web$" finds only "web".
bool name_matches(const std::string& name, const std::string& pattern) {
  const std::string slashed = "/" + name;
  if (slashed == pattern || name == pattern) return true;
  return std::regex_search(slashed, std::regex(pattern, std::regex::ECMAScript));
}

template <class Pred>
bool any_or_none(const std::vector<std::string>& values, Pred pred) {
  return values.empty() || std::any_of(values.begin(), values.end(), pred);
}

}  // namespace

bool ContainerFilters::matches(const ContainerSummary& row) const {
  if (!any_or_none(ids, [&](const std::string& id) { return row.id.starts_with(id); })) {
    return false;
  }
  if (!any_or_none(names, [&](const std::string& p) { return name_matches(row.name, p); })) {
    return false;
  }
  // Labels use all_of: with two label values the row must satisfy both.
  if (!std::all_of(labels.begin(), labels.end(),
                   [&](const std::string& l) { return label_matches(row.labels, l); })) {
    return false;
  }
  const std::string word = render::state_word(row.state.state);
  return any_or_none(statuses, [&](const std::string& s) { return s == word; });
}

ContainerFilters container_filters(const std::optional<std::string>& text) {
  ContainerFilters out;
  const nlohmann::json filters = filters_object(text);
  for (const auto& [key, value] : filters.items()) {
    // Keys are checked in a pass of their own, so an unsupported key is reported even when another
    // key has a bad value.
    if (key != "id" && key != "name" && key != "label" && key != "status") {
      throw BackendError::not_implemented(
          fmt::format("filtering containers is not supported yet (got {})", vorn::quoted(*text)));
    }
  }
  for (const auto& [key, value] : filters.items()) {
    std::vector<std::string> values = filter_values(key, value);
    if (key == "id") {
      out.ids = std::move(values);
    } else if (key == "name") {
      for (const auto& pattern : values) {
        try {
          // Compiled only to test the pattern; the text is what gets stored.
          std::regex check(pattern, std::regex::ECMAScript);
        } catch (const std::regex_error&) {
          throw BackendError::invalid(
              fmt::format("invalid filter 'name={}': not a valid pattern", pattern));
        }
      }
      out.names = std::move(values);
    } else if (key == "label") {
      out.labels = std::move(values);
    } else {
      for (const auto& status : values) {
        if (std::find(kStatusWords.begin(), kStatusWords.end(), status) == kStatusWords.end()) {
          throw BackendError::invalid(fmt::format("invalid filter 'status={}': expected one of {}",
                                                  status, fmt::join(kStatusWords, ", ")));
        }
      }
      out.statuses = std::move(values);
    }
  }
  return out;
}

std::optional<std::size_t> container_limit(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  const std::string_view trimmed = trim_whitespace(*text);
  if (trimmed.empty()) return std::nullopt;
  long long value = 0;
  const auto [end, error] = std::from_chars(trimmed.data(), trimmed.data() + trimmed.size(), value);
  // from_chars stops at the first foreign character, so "10x" is caught only by the end check.
  if (error != std::errc() || end != trimmed.data() + trimmed.size()) {
    throw BackendError::invalid(
        fmt::format("invalid limit {}: expected a whole number", vorn::quoted(*text)));
  }
  // Must precede the cast, which would turn -1 into a huge count.
  if (value <= 0) return std::nullopt;
  return static_cast<std::size_t>(value);
}

}  // namespace vorn::api
