/*
 * Expands {{...}} actions in a container specification from the values of one task. context_of()
 * gathers those values, expand() replaces the actions of a single text, and expand_spec() applies
 * it to the hostname, the environment and the mount sources. An action must match a fixed set of
 * forms exactly; anything else is an error and not copied through. Errors are ready-made messages
 * that name the field. check_spec() runs the same path on a copy, so checking and expanding accept
 * the same templates.
 */
#include "vorn-core/templates.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <utility>

#include "vorn-base/text/text.hpp"
#include "vorn-core/naming.hpp"
#include "vorn-core/task.hpp"

namespace vorn::core::templates {

namespace {

constexpr std::string_view kOpen = "{{";
constexpr std::string_view kClose = "}}";
// Shown in error messages; keep it in step with the forms value_of() accepts.
constexpr std::string_view kExpanded =
    ".Service.ID, .Service.Name, .Service.Labels, index .Service.Labels \"key\", .Node.ID, "
    ".Node.Hostname, .Task.ID, .Task.Name and .Task.Slot";
constexpr std::string_view kLiteral = "{{\"{{\"}} writes a literal {{";

// The end of the quoted text that begins at `at` (one past its closing quote), or npos. An
// interpreted string ("...") may hold an escaped quote; a raw one (`...`) ends at the next `.
std::size_t quoted_end(std::string_view text, std::size_t at) {
  // `at` must be a valid index. Whatever character stands there is taken as the quote, so callers
  // check which one it is.
  const char quote = text[at];
  for (std::size_t i = at + 1; i < text.size(); ++i) {
    if (text[i] == quote) return i + 1;
    // Steps over the character after a backslash, so in "a\"b" the middle quote does not end the
    // text. A raw text has no escapes.
    if (quote == '"' && text[i] == '\\') ++i;
  }
  return std::string_view::npos;
}

// Where the action opened at `from` closes: the first "}}" outside a quoted text, or npos.
std::size_t action_close(std::string_view text, std::size_t from) {
  for (std::size_t i = from; i < text.size();) {
    if (text[i] == '"' || text[i] == '`') {
      // Jumps past the whole quoted text, so the braces inside {{"}}"}} do not close the action.
      i = quoted_end(text, i);
      // A quote that never ends swallows the rest of the text, so the action counts as unclosed.
      if (i == std::string_view::npos) return i;
    } else if (text.substr(i).starts_with(kClose)) {
      return i;
    } else {
      ++i;
    }
  }
  return std::string_view::npos;
}

// A string constant, as the template language prints one: a raw `...` as written, an
// interpreted "..." with its escapes of one character. Anything else is no constant here.
std::optional<std::string> constant_of(std::string_view action) {
  // The quoted text must span the whole action: in "a" "b" the first one ends at 3 of 7
  // characters, so it is no constant.
  if (action.size() < 2 || quoted_end(action, 0) != action.size()) return std::nullopt;
  const std::string_view inner = action.substr(1, action.size() - 2);
  if (action.front() == '`') return std::string(inner);
  // Needed because quoted_end() accepts any first character as a quote: abca passes the test above
  // with `a` as its quote.
  if (action.front() != '"') return std::nullopt;
  static constexpr std::pair<char, char> kEscapes[] = {{'\\', '\\'}, {'"', '"'},  {'n', '\n'},
                                                       {'t', '\t'},  {'r', '\r'}, {'a', '\a'},
                                                       {'b', '\b'},  {'f', '\f'}, {'v', '\v'}};
  std::string out;
  for (std::size_t i = 0; i < inner.size(); ++i) {
    // An interpreted constant may not run over a line break; a raw one, returned above, may.
    if (inner[i] == '\n') return std::nullopt;
    if (inner[i] != '\\') {
      out += inner[i];
      continue;
    }
    // Cannot run past the end: had a lone backslash stood last, quoted_end() would have skipped
    // the closing quote and the first test would have failed.
    const char escaped = inner[++i];
    const auto* found = std::find_if(std::begin(kEscapes), std::end(kEscapes),
                                     [&](const auto& e) { return e.first == escaped; });
    if (found == std::end(kEscapes)) return std::nullopt;
    out += found->second;
  }
  return out;
}

// The labels as the template language prints a map: "map[a:1 b:2]", keys in order.
std::string labels_text(const Labels& labels) {
  std::string out = "map[";
  bool first = true;
  for (const auto& [key, value] : labels) {
    if (!first) out += ' ';
    first = false;
    out += key;
    out += ':';
    out += value;
  }
  out += ']';
  return out;
}

// `index .Service.Labels "key"`: the key, when the action is that.
std::optional<std::string> label_index(std::string_view action) {
  constexpr std::string_view kIndex = "index";
  if (!action.starts_with(kIndex)) return std::nullopt;
  std::string_view rest = trim_whitespace(action.substr(kIndex.size()));
  constexpr std::string_view kLabels = ".Service.Labels";
  // The action comes in trimmed, so an unchanged size means no whitespace followed `index`, and
  // index.Service.Labels is refused.
  if (rest.size() == action.size() - kIndex.size() || !rest.starts_with(kLabels)) {
    return std::nullopt;
  }
  rest = rest.substr(kLabels.size());
  const std::string_view key = trim_whitespace(rest);
  // The same size test requires whitespace before the key; the minimum of 2 stops a lone quote
  // from serving as both opening and closing one.
  if (key.size() == rest.size() || key.size() < 2 || key.front() != '"' || key.back() != '"') {
    return std::nullopt;
  }
  const std::string_view inner = key.substr(1, key.size() - 2);
  // Refuses escapes, and also a second argument: "a" "b" begins and ends with a quote but has
  // others inside.
  if (inner.find_first_of("\"\\") != std::string_view::npos) return std::nullopt;
  return std::string(inner);
}

// What one action (the text between the braces, trimmed) stands for.
std::optional<std::string> value_of(std::string_view action, const Context& c) {
  // An empty value is still a result and expands to nothing; nullopt is kept for an action that is
  // not recognised.
  if (action == ".Service.ID") return c.service_id;
  if (action == ".Service.Name") return c.service_name;
  if (action == ".Service.Labels") return labels_text(c.service_labels);
  if (action == ".Node.ID") return c.node_id;
  if (action == ".Node.Hostname") return c.node_hostname;
  if (action == ".Task.ID") return c.task_id;
  if (action == ".Task.Name") return c.task_name;
  if (action == ".Task.Slot") return c.task_slot;
  if (auto constant = constant_of(action)) return constant;
  if (const auto key = label_index(action)) {
    const auto it = c.service_labels.find(*key);
    // A missing key prints as the language prints a missing map entry.
    return it == c.service_labels.end() ? std::string("<no value>") : it->second;
  }
  return std::nullopt;
}

}  // namespace

Context context_of(const Task& task, std::string_view node_hostname) {
  Context c;
  // A missing service or node leaves its id empty, so templates that use it expand to an empty
  // text and do not fail.
  c.service_id = task.service_id ? task.service_id->str() : "";
  c.service_name = task.service_annotations.name;
  c.service_labels = task.service_annotations.labels;
  c.node_id = task.node_id ? task.node_id->str() : "";
  c.node_hostname = std::string(node_hostname);
  c.task_id = task.id.str();
  c.task_slot = naming::shown_slot_part(task);
  // Uses service_name and task_slot, so both must be set first. Without a service name the task's
  // own name is taken.
  c.task_name = c.service_name.empty() ? task.annotations.name
                                       : naming::task_name(c.service_name, c.task_slot, task.id);
  return c;
}

// Works from left to right and never scans inserted values again, so a label value that contains
// {{ comes out as it is. A text without actions is returned unchanged.
tl::expected<std::string, std::string> expand(std::string_view text, std::string_view field,
                                              const Context& context) {
  std::string out;
  std::size_t at = 0;
  for (;;) {
    const std::size_t open = text.find(kOpen, at);
    if (open == std::string_view::npos) break;
    const std::size_t close = action_close(text, open + kOpen.size());
    if (close == std::string_view::npos) {
      // The doubled braces are fmt's escape: {{{{ prints as {{.
      return tl::unexpected(fmt::format("{} {}: a template opened with {{{{ is never closed ({})",
                                        field, vorn::quoted(text), kLiteral));
    }
    const std::string_view action =
        trim_whitespace(text.substr(open + kOpen.size(), close - open - kOpen.size()));
    const auto value = value_of(action, context);
    if (!value) {
      return tl::unexpected(fmt::format(
          "{} {}: {} is not a template vorn expands (it expands {}; {})", field, vorn::quoted(text),
          text.substr(open, close + kClose.size() - open), kExpanded, kLiteral));
    }
    // With slot 3, "web-{{.Task.Slot}}-x" has open = 4 and close = 16: "web-" and "3" are
    // appended, `at` becomes 18, and "-x" follows after the loop, giving "web-3-x".
    out.append(text.substr(at, open - at));
    out += *value;
    at = close + kClose.size();
  }
  out.append(text.substr(at));
  return out;
}

// Rewrites the specification in place and stops at the first error; fields before the failing one
// are already expanded then, so a caller should not go on using the result.
tl::expected<void, std::string> expand_spec(ContainerSpec& spec, const Context& context) {
  const auto expanded = [&](std::string& text,
                            std::string_view field) -> tl::expected<void, std::string> {
    auto result = expand(text, field, context);
    if (!result) return tl::unexpected(std::move(result.error()));
    text = std::move(*result);
    return {};
  };
  if (spec.hostname) {
    if (auto r = expanded(*spec.hostname, "the hostname"); !r) return r;
  }
  for (auto& entry : spec.env) {
    // The name is the part before '='; an entry without one is used whole, as find() then gives
    // npos.
    const std::string field =
        fmt::format("the environment variable {}", entry.substr(0, entry.find('=')));
    if (auto r = expanded(entry, field); !r) return r;
  }
  for (auto& mount : spec.mounts) {
    // A mount without a source has nothing to expand. The target is used for the message and is
    // not expanded itself.
    if (!mount.source) continue;
    const std::string field = fmt::format("the source of the mount at {}", mount.target);
    if (auto r = expanded(*mount.source, field); !r) return r;
  }
  return {};
}

tl::expected<void, std::string> check_spec(const ContainerSpec& spec) {
  ContainerSpec copy = spec;
  // An empty context is enough, because acceptance depends on the action's form and not on the
  // values; even an unknown label expands, to "<no value>".
  return expand_spec(copy, Context{});
}

}  // namespace vorn::core::templates
