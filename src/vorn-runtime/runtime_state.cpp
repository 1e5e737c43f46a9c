#include "vorn-runtime/runtime_state.hpp"

#include <fmt/format.h>

#include <charconv>

#include "vorn-base/codec/json_record.hpp"

namespace vorn::json {

// A status is one of its three names; anything else names the three.
template <>
struct Codec<runtime::RuntimeStatus> {
  static constexpr bool custom = true;
  static void write(JsonWriter& w, runtime::RuntimeStatus value) {
    w.string_value(rec::enum_name(value));
  }
  static runtime::RuntimeStatus read(JsonReader& r, bool redacted) {
    if (r.peek_value() != '"') r.fail_invalid_type("variant identifier", redacted);
    const std::string name = r.read_string();
    for (const auto& e : rec::enum_table_of<runtime::RuntimeStatus>().entries) {
      if (e.name == name) return e.value;
    }
    r.fail(
        fmt::format("unknown variant `{}`, expected one of `created`, `running`, `stopped`", name));
  }
};

}  // namespace vorn::json

namespace vorn::runtime {

std::optional<std::int32_t> parse_i32(std::string_view text) {
  if (!text.empty() && text.front() == '+') {
    text.remove_prefix(1);
    // "+-5" is not a number.
    if (!text.empty() && text.front() == '-') return std::nullopt;
  }
  std::int32_t value = 0;
  const auto* end = text.data() + text.size();
  const auto [ptr, ec] = std::from_chars(text.data(), end, value);
  if (text.empty() || ec != std::errc() || ptr != end) return std::nullopt;
  return value;
}

std::optional<std::int32_t> RuntimeState::jid() const {
  const auto it = annotations.find(std::string(kJidAnnotation));
  if (it == annotations.end()) return std::nullopt;
  return parse_i32(it->second);
}

RuntimeState parse_state_json(std::string_view text) { return json::from_json<RuntimeState>(text); }

std::vector<ListEntry> parse_list_json(std::string_view text) {
  const auto raw = json::from_json<std::optional<std::vector<RawListEntry>>>(text);
  std::vector<ListEntry> out;
  if (!raw) return out;
  out.reserve(raw->size());
  for (const auto& e : *raw) {
    out.push_back(
        ListEntry{e.id, e.bundle, e.pid == 0 ? std::nullopt : std::optional(e.pid), e.status});
  }
  return out;
}

}  // namespace vorn::runtime
