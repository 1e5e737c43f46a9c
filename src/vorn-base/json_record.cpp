#include "vorn-base/json_record.hpp"

namespace vorn::json::detail {

void fail_duplicate(const JsonReader& r, std::string_view key) {
  r.fail(fmt::format("duplicate field `{}`", key));
}

void fail_not_record(JsonReader& r, std::string_view name, bool redacted) {
  r.fail_invalid_type(fmt::format("struct {}", name), redacted);
}

}  // namespace vorn::json::detail
