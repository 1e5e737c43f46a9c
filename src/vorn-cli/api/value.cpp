/*
 * Reads the two members that from_value treats apart from its generic rules, and builds the
 * ValueError texts for JSON values that do not fit. Both readers report a wrong kind through
 * invalid_type, which takes its wording from describe. The redacted flag is passed down all the
 * way, so a secret's content stays out of the message.
 */
#include "vorn-cli/api/value.hpp"

#include "vorn-base/codec/json.hpp"
#include "vorn-base/text/text.hpp"

namespace vorn::cli::api::value_detail {

std::string describe(const nlohmann::json& value, bool redacted) {
  using Kind = json::Number::Kind;
  switch (value.type()) {
    case nlohmann::json::value_t::null:
      return "null";
    case nlohmann::json::value_t::boolean:
      if (redacted) return "boolean";
      return value.get<bool>() ? "boolean `true`" : "boolean `false`";
    case nlohmann::json::value_t::number_unsigned:
      // Just the slot that matches the kind carries the number; the other two stay zero.
      return json::describe({Kind::Unsigned, value.get<std::uint64_t>(), 0, 0}, redacted);
    case nlohmann::json::value_t::number_integer:
      return json::describe({Kind::Signed, 0, value.get<std::int64_t>(), 0}, redacted);
    case nlohmann::json::value_t::number_float:
      return json::describe({Kind::Float, 0, 0, value.get<double>()}, redacted);
    case nlohmann::json::value_t::string:
      return redacted ? "string" : "string " + vorn::quoted(value.get_ref<const std::string&>());
    case nlohmann::json::value_t::array:
      return "sequence";
    // Objects land here, as does a kind without its own case, such as binary.
    default:
      return "map";
  }
}

void invalid_type(const nlohmann::json& value, std::string_view expected, bool redacted) {
  throw ValueError(
      fmt::format("invalid type: {}, expected {}", describe(value, redacted), expected));
}

void invalid_length(std::size_t length) {
  throw ValueError(fmt::format("invalid length {}, expected fewer elements in array", length));
}

cluster::GlobalMode global_mode(const nlohmann::json& value, bool redacted) {
  // The object's keys are not looked at, so {"x":1} reads like {}. As an array just [] passes; [1]
  // fails with length 1.
  if (value.is_object()) return {};
  if (value.is_array()) {
    if (!value.empty()) invalid_length(value.size());
    return {};
  }
  invalid_type(value, "struct GlobalMode", redacted);
}

cluster::FailureRatio failure_ratio(const nlohmann::json& value, bool redacted) {
  if (!value.is_number()) invalid_type(value, "f32", redacted);
  constexpr double kMax = std::numeric_limits<float>::max();
  const double number = value.get<double>();
  // Clamping comes before the cast, which could otherwise give infinity: 1e39 reads as the largest
  // float, about 3.4e38.
  if (number > kMax) return {std::numeric_limits<float>::max()};
  if (number < -kMax) return {-std::numeric_limits<float>::max()};
  return {static_cast<float>(number)};
}

}  // namespace vorn::cli::api::value_detail
