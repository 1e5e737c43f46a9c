/*
 * Words the errors for JSON that does not fit a struct; the fail functions hand their text to the
 * reader, while short_array_text returns it.
 */
#include "vorn-base/codec/json_record.hpp"

namespace vorn::json::detail {

void fail_duplicate(const JsonReader& r, std::string_view key) {
  r.fail(fmt::format("duplicate field `{}`", key));
}

void fail_missing(const JsonReader& r, std::string_view key) {
  r.fail(fmt::format("missing field `{}`", key));
}

// Length 0, name `P` and count 1 give "invalid length 0, expected struct P with 1 element"; a
// count of 0 takes the plural.
std::string short_array_text(std::size_t length, std::string_view name, std::size_t count) {
  return fmt::format("invalid length {}, expected struct {} with {} element{}", length, name, count,
                     count == 1 ? "" : "s");
}

void fail_not_record(JsonReader& r, std::string_view name, bool redacted) {
  r.fail_invalid_type(fmt::format("struct {}", name), redacted);
}

}  // namespace vorn::json::detail
