// Reading records from an already parsed JSON value (the inspect verbs keep answers as values and
// read `Service` or `Node` from them), and writing records into one.
//
// The keys, reading kinds, defaults and expected texts are those of the text readers. An object's
// entries are visited in ascending byte order of their keys; an array may not hold more elements
// than the record has fields ("invalid length {}, expected fewer elements in array"); messages
// carry no position.
#pragma once

#include <fmt/format.h>

#include <bitset>
#include <limits>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "vorn-base/error.hpp"
#include "vorn-cli/api/client.hpp"
#include "vorn-cli/api/common.hpp"
#include "vorn-cli/api/service.hpp"

namespace vorn::cli::api {

// A value that does not read as the record asked for.
class ValueError : public Error {
 public:
  using Error::Error;
};

namespace value_detail {

// How messages name a value: null, boolean `true`, integer `5`, floating point `1.5`, string "a",
// sequence, map; a secret by its kind alone.
std::string describe(const nlohmann::json& value, bool redacted);
[[noreturn]] void invalid_type(const nlohmann::json& value, std::string_view expected,
                               bool redacted);
[[noreturn]] void invalid_length(std::size_t length);

template <class T>
T integer(const nlohmann::json& value, bool redacted) {
  constexpr std::string_view expected = json::integer_name<T>();
  const auto out_of_range = [&](auto n) -> T {
    throw ValueError(fmt::format("invalid value: {}, expected {}",
                                 redacted ? std::string("integer") : fmt::format("integer `{}`", n),
                                 expected));
  };
  if (value.is_number_unsigned()) {
    const auto n = value.get<std::uint64_t>();
    if (n > static_cast<std::uint64_t>(std::numeric_limits<T>::max())) return out_of_range(n);
    return static_cast<T>(n);
  }
  if (value.is_number_integer()) {
    const auto n = value.get<std::int64_t>();
    if constexpr (std::is_unsigned_v<T>) {
      if (n < 0) return out_of_range(n);
      if (static_cast<std::uint64_t>(n) > std::numeric_limits<T>::max()) return out_of_range(n);
    } else {
      if (n < std::numeric_limits<T>::min() || n > std::numeric_limits<T>::max())
        return out_of_range(n);
    }
    return static_cast<T>(n);
  }
  invalid_type(value, expected, redacted);
}

cluster::GlobalMode global_mode(const nlohmann::json& value, bool redacted);
cluster::FailureRatio failure_ratio(const nlohmann::json& value, bool redacted);

template <class T>
struct is_vector : std::false_type {};
template <class T, class A>
struct is_vector<std::vector<T, A>> : std::true_type {};
template <class T>
struct is_text_map : std::false_type {};
template <class V, class C, class A>
struct is_text_map<std::map<std::string, V, C, A>> : std::true_type {};

}  // namespace value_detail

template <class T>
T from_value(nlohmann::json&& value, bool redacted = false);

template <rec::Described T>
T record_from_value(nlohmann::json&& value, bool redacted) {
  static constexpr auto table = rec::table_of<T>();
  constexpr std::size_t n = decltype(table)::size;
  constexpr bool extra = json::detail::keeps_extra<T>();
  T out{};
  auto read_field = [&](const auto& f, nlohmann::json&& field_value) {
    using M = typename std::decay_t<decltype(f)>::Member;
    if (json::detail::null_reads_default<json::Cli>(f) && field_value.is_null()) return;
    f.get(out) = from_value<M>(std::move(field_value), redacted || f.is_redacted);
  };
  if (value.is_object()) {
    std::bitset<n == 0 ? 1 : n> seen;
    for (auto it = value.begin(); it != value.end(); ++it) {
      const std::string& key = it.key();
      nlohmann::json& field_value = it.value();
      bool matched = false;
      rec::for_each_field(table, [&](const auto& f, auto index) {
        if (matched || !json::detail::key_matches(f, key)) return;
        matched = true;
        if (seen[index]) throw ValueError(fmt::format("duplicate field `{}`", f.key));
        seen[index] = true;
        read_field(f, std::move(field_value));
      });
      if constexpr (extra) {
        if (!matched)
          json::detail::with_extra<T>(
              out, [&](auto& map) { map.insert_or_assign(key, std::move(field_value)); });
      }
    }
    rec::for_each_field(table, [&](const auto& f, auto index) {
      if (f.key_required && !seen[index])
        throw ValueError(fmt::format("missing field `{}`", f.key));
    });
    return out;
  }
  if (value.is_array() && !extra) {
    if (value.size() > n) value_detail::invalid_length(value.size());
    std::size_t i = 0;
    rec::for_each_field(table, [&](const auto& f, auto) {
      if (i < value.size()) {
        read_field(f, std::move(value[i]));
      } else if (f.key_required) {
        throw ValueError(json::detail::short_array_text(value.size(), table.name, n));
      }
      ++i;
    });
    return out;
  }
  value_detail::invalid_type(value, fmt::format("struct {}", table.name), redacted);
}

template <class T>
T from_value(nlohmann::json&& value, bool redacted) {
  namespace d = value_detail;
  if constexpr (std::is_same_v<T, cluster::GlobalMode>) {
    return d::global_mode(value, redacted);
  } else if constexpr (std::is_same_v<T, cluster::FailureRatio>) {
    return d::failure_ratio(value, redacted);
  } else if constexpr (std::is_same_v<T, std::string>) {
    if (!value.is_string()) d::invalid_type(value, "a string", redacted);
    return std::move(value.get_ref<std::string&>());
  } else if constexpr (std::is_same_v<T, bool>) {
    if (!value.is_boolean()) d::invalid_type(value, "a boolean", redacted);
    return value.get<bool>();
  } else if constexpr (std::is_integral_v<T>) {
    return d::integer<T>(value, redacted);
  } else if constexpr (std::is_floating_point_v<T>) {
    if (!value.is_number())
      d::invalid_type(value, std::is_same_v<T, float> ? "f32" : "f64", redacted);
    return static_cast<T>(value.get<double>());
  } else if constexpr (std::is_same_v<T, nlohmann::json>) {
    return std::move(value);
  } else if constexpr (rec::is_optional_v<T>) {
    if (value.is_null()) return std::nullopt;
    return from_value<typename T::value_type>(std::move(value), redacted);
  } else if constexpr (d::is_vector<T>::value) {
    if (!value.is_array()) d::invalid_type(value, "a sequence", redacted);
    T out;
    out.reserve(value.size());
    for (auto& element : value)
      out.push_back(from_value<typename T::value_type>(std::move(element), redacted));
    return out;
  } else if constexpr (d::is_text_map<T>::value) {
    if (!value.is_object()) d::invalid_type(value, "a map", redacted);
    T out;
    for (auto& [key, member] : value.items())
      out.insert_or_assign(key, from_value<typename T::mapped_type>(std::move(member), redacted));
    return out;
  } else {
    return record_from_value<T>(std::move(value), redacted);
  }
}

// The JSON value of a record: an object with exactly the keys and values its text form has
// (held objects keep their keys in ascending byte order).
template <class T>
nlohmann::json to_value(const T& record) {
  return nlohmann::json::parse(encode_json(record));
}

}  // namespace vorn::cli::api
