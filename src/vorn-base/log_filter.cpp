/*
 * Turns a filter text into level thresholds and decides from them whether an event passes.
 * Filter::parse does the work up front: it splits and checks the text, merges repeated targets and
 * sorts the directives longest first. level_for relies on that order to stop at its first match,
 * and enabled compares the answer with the event's level. The first malformed directive ends
 * parsing with an error, so a partly read filter is never returned.
 */
#include "vorn-base/log/log_filter.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <optional>

#include "vorn-base/text/text.hpp"

namespace vorn::logging {
namespace {

// Folds ASCII capitals in `a` only, so `b` must already be lower case, as the names in parse_level
// are.
bool equals_ignore_case(std::string_view a, std::string_view b) noexcept {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (x != b[i]) return false;
  }
  return true;
}

std::optional<LevelFilter> parse_level(std::string_view s) noexcept {
  static constexpr std::pair<std::string_view, LevelFilter> kNames[] = {
      {"off", LevelFilter::off},   {"error", LevelFilter::error}, {"warn", LevelFilter::warn},
      {"info", LevelFilter::info}, {"debug", LevelFilter::debug}, {"trace", LevelFilter::trace},
  };
  for (const auto& [name, level] : kNames) {
    if (equals_ignore_case(s, name)) return level;
  }
  return std::nullopt;
}

bool is_target_char(char c) noexcept {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         c == ':' || c == '.' || c == '-';
}

// Whether `directive` covers `target`: equal, or a prefix that ends at a path separator.
bool covers(std::string_view directive, std::string_view target) noexcept {
  if (target.size() < directive.size() || target.substr(0, directive.size()) != directive) {
    return false;
  }
  if (target.size() == directive.size()) return true;
  // A directive that itself ends in a separator needs none after it: "vornd::" covers
  // "vornd::api". back() needs a non-empty directive, which parse ensures.
  if (directive.back() == ':' || directive.back() == '.') return true;
  const std::string_view rest = target.substr(directive.size());
  // For "vornd::node", the target "vornd::node::agent" leaves "::agent" and matches, while
  // "vornd::nodes" leaves "s" and does not.
  return rest.front() == '.' || rest.substr(0, 2) == "::";
}

}  // namespace

tl::expected<Filter, std::string> Filter::parse(std::string_view text) {
  Filter filter;
  bool any = false;
  std::size_t start = 0;
  // With <=, an empty text or one ending in a comma yields a last empty piece, which is skipped;
  // start then passes the size and the loop ends.
  while (start <= text.size()) {
    std::size_t comma = text.find(',', start);
    if (comma == std::string_view::npos) comma = text.size();
    const std::string_view directive = trim_whitespace(text.substr(start, comma - start));
    start = comma + 1;
    if (directive.empty()) continue;
    any = true;
    // The first '=' splits, so "a=b=info" has the level text "b=info" and is refused.
    const std::size_t eq = directive.find('=');
    if (eq == std::string_view::npos) {
      const auto level = parse_level(directive);
      if (!level) {
        return tl::unexpected(fmt::format(
            "{} is not a level (off, error, warn, info, debug, trace)", quoted(directive)));
      }
      filter.default_ = *level;
      continue;
    }
    const std::string_view target = trim_whitespace(directive.substr(0, eq));
    const std::string_view level_text = trim_whitespace(directive.substr(eq + 1));
    if (target.empty()) {
      return tl::unexpected(
          fmt::format("directive {} has no target before '='", quoted(directive)));
    }
    if (!std::all_of(target.begin(), target.end(), is_target_char)) {
      return tl::unexpected(
          fmt::format("{} is not a target (a module path such as vornd::node)", quoted(target)));
    }
    const auto level = parse_level(level_text);
    if (!level) {
      return tl::unexpected(fmt::format("{} is not a level (off, error, warn, info, debug, trace)",
                                        quoted(level_text)));
    }
    // Replacing the level in place keeps each target unique in the list.
    auto same = std::find_if(filter.directives_.begin(), filter.directives_.end(),
                             [&](const Directive& d) { return d.target == target; });
    if (same != filter.directives_.end()) {
      same->level = *level;
    } else {
      filter.directives_.push_back(Directive{std::string(target), *level});
    }
  }
  if (!any) return tl::unexpected(std::string("the filter is empty"));
  // Ties do not matter: two different targets of equal length cannot both be a prefix of one
  // target.
  std::stable_sort(
      filter.directives_.begin(), filter.directives_.end(),
      [](const Directive& a, const Directive& b) { return a.target.size() > b.target.size(); });
  return filter;
}

LevelFilter Filter::level_for(std::string_view target) const noexcept {
  for (const Directive& d : directives_) {
    if (covers(d.target, target)) return d.level;
  }
  return default_;
}

bool Filter::enabled(Level level, std::string_view target) const noexcept {
  // The comparison needs Level to be numbered like LevelFilter; `off` is 5, one above error.
  return static_cast<std::uint8_t>(level) >= static_cast<std::uint8_t>(level_for(target));
}

LevelFilter Filter::most_verbose() const noexcept {
  LevelFilter best = default_;
  // Lower values are more verbose, so the minimum is the loosest threshold.
  for (const Directive& d : directives_) best = std::min(best, d.level);
  return best;
}

}  // namespace vorn::logging
