// Filter directives of the event log.
//
// A filter text is a comma-separated list of directives. Each directive is either a level
// ("off", "error", "warn", "info", "debug", "trace", in any letter case), which sets the level
// for every target no other directive names, or a target, "=" and a level, which sets the
// level for that target and the targets below it. Below means one more path segment after
// "::" or "." ("vornd::node" covers "vornd::node::agent", "orchestrator" covers
// "orchestrator.replicated"), never a longer word ("vornd::node" does not cover
// "vornd::nodes"). When several directives cover a target, the longest target wins; for the
// same target the later directive wins. Without a bare level, targets that no directive covers
// are off. Blanks around directives, targets and levels are ignored; empty directives between
// commas are skipped, but a text without any directive is malformed.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <vector>

#include "vorn-base/log/log.hpp"

namespace vorn::logging {

// A level threshold: events at or above it pass. `off` lets nothing through.
enum class LevelFilter : std::uint8_t {
  trace = 0,
  debug = 1,
  info = 2,
  warn = 3,
  error = 4,
  off = 5
};

class Filter {
 public:
  // Everything off.
  Filter() = default;
  // One level for every target.
  explicit Filter(LevelFilter level) noexcept : default_(level) {}

  // Parses a filter text; the error says what is wrong with it.
  static tl::expected<Filter, std::string> parse(std::string_view text);

  bool enabled(Level level, std::string_view target) const noexcept;
  // The threshold that applies to `target`.
  LevelFilter level_for(std::string_view target) const noexcept;
  // The most verbose threshold of any directive: nothing below it can pass for any target.
  LevelFilter most_verbose() const noexcept;

 private:
  struct Directive {
    std::string target;
    LevelFilter level;
  };
  LevelFilter default_ = LevelFilter::off;
  std::vector<Directive> directives_;  // longest target first
};

}  // namespace vorn::logging
