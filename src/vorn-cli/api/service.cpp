/*
 * Converts two service values between JSON and C++ by hand: a mode that carries no settings, and a
 * ratio clamped to the float range in both directions.
 */
#include "vorn-cli/api/service.hpp"

#include <cmath>
#include <limits>

namespace vorn::json {

using cli::api::cluster::FailureRatio;
using cli::api::cluster::GlobalMode;

void Codec<GlobalMode>::write(JsonWriter& w, const GlobalMode&) {
  w.begin_object();
  w.end_object();
}

GlobalMode Codec<GlobalMode>::read(JsonReader& r, bool redacted) {
  const int c = r.peek_value();
  if (c == '{') {
    r.begin_object();
    bool first = true;
    std::string_view key;
    // Keys are passed over with their values, so {"a":1} reads like {} and is written back as {}.
    while (r.next_key(first, key)) {
      r.read_colon();
      r.skip_value();
    }
    r.end_object();
  } else if (c == '[') {
    r.begin_array();
    r.end_array();
  } else {
    detail::fail_not_record(r, "GlobalMode", redacted);
  }
  return {};
}

void Codec<FailureRatio>::write(JsonWriter& w, const FailureRatio& value) {
  // Never null: an infinity goes out as the largest finite float of its sign.
  constexpr float kMax = std::numeric_limits<float>::max();
  w.float_value(std::isinf(value.value) ? std::copysign(kMax, value.value) : value.value);
}

FailureRatio Codec<FailureRatio>::read(JsonReader& r, bool redacted) {
  constexpr double kMax = std::numeric_limits<float>::max();
  const double number = r.read_double("f32", redacted);
  // The range is checked on the double, before narrowing, because converting an out-of-range
  // double to float is undefined. 1e39 exceeds kMax, about 3.4e38, and returns here.
  if (number > kMax) return {std::numeric_limits<float>::max()};
  if (number < -kMax) return {-std::numeric_limits<float>::max()};
  return {static_cast<float>(number)};
}

}  // namespace vorn::json
