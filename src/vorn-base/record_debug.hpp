// Diagnostic printing of values described by field tables: `Name { field: value, ... }`, texts
// in their quoted form, optional values as Some(..) / None, enumerations by their variant names.
// Fields marked redacted() print as <redacted>, so secrets never reach a log line or a debug print
// through this path.
#pragma once

#include <fmt/format.h>

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <type_traits>
#include <vector>

#include "vorn-base/codec/record.hpp"
#include "vorn-base/text/text.hpp"
#include "vorn-base/text/time.hpp"

namespace vorn::rec {

// Specialise with `static constexpr bool custom = true;` and
// `static void append(std::string& out, const T& value)`.
template <class T>
struct Debug {
  static constexpr bool custom = false;
};

inline constexpr std::string_view kRedacted = "<redacted>";

template <class T>
void debug_append(std::string& out, const T& value);

template <class T>
std::string debug_string(const T& value) {
  std::string out;
  debug_append(out, value);
  return out;
}

namespace detail {

template <class T>
struct is_seq : std::false_type {};
template <class T, class A>
struct is_seq<std::vector<T, A>> : std::true_type {};
template <class T, class C, class A>
struct is_seq<std::set<T, C, A>> : std::true_type {};
template <class T, std::size_t N>
struct is_seq<std::array<T, N>> : std::true_type {};
template <class T>
struct is_assoc : std::false_type {};
template <class K, class V, class C, class A>
struct is_assoc<std::map<K, V, C, A>> : std::true_type {};

}  // namespace detail

template <class T>
void debug_append(std::string& out, const T& value) {
  if constexpr (Debug<T>::custom) {
    Debug<T>::append(out, value);
  } else if constexpr (std::is_same_v<T, bool>) {
    out += value ? "true" : "false";
  } else if constexpr (std::is_integral_v<T>) {
    out += fmt::format("{}", value);
  } else if constexpr (std::is_floating_point_v<T>) {
    std::string text = fmt::format("{}", value);
    if (text.find_first_of(".eEn") == std::string::npos) text += ".0";
    out += text;
  } else if constexpr (std::is_same_v<T, std::string>) {
    append_quoted(out, value);
  } else if constexpr (std::is_same_v<T, Duration>) {
    out += format_short(value);
  } else if constexpr (std::is_same_v<T, Timestamp>) {
    out += format_rfc3339(value);
  } else if constexpr (is_optional_v<T>) {
    if (value) {
      out += "Some(";
      debug_append(out, *value);
      out += ")";
    } else {
      out += "None";
    }
  } else if constexpr (detail::is_seq<T>::value) {
    out += "[";
    bool first = true;
    for (const auto& e : value) {
      if (!first) out += ", ";
      first = false;
      debug_append(out, e);
    }
    out += "]";
  } else if constexpr (detail::is_assoc<T>::value) {
    out += "{";
    bool first = true;
    for (const auto& [k, v] : value) {
      if (!first) out += ", ";
      first = false;
      debug_append(out, k);
      out += ": ";
      debug_append(out, v);
    }
    out += "}";
  } else if constexpr (NamedEnum<T>) {
    out += enum_debug(value);
  } else if constexpr (Described<T>) {
    static constexpr auto table = table_of<T>();
    out += table.name;
    if constexpr (decltype(table)::size == 0) {
      return;
    } else {
      out += " { ";
      for_each_field(table, [&](const auto& f, auto index) {
        if (index > 0) out += ", ";
        out += f.key;
        out += ": ";
        if (f.is_redacted) {
          // Whether a secret is present is no secret; its value is.
          if constexpr (is_optional_v<typename std::decay_t<decltype(f)>::Member>) {
            out += f.get(value) ? "Some(<redacted>)" : "None";
          } else {
            out += kRedacted;
          }
        } else {
          debug_append(out, f.get(value));
        }
      });
      out += " }";
    }
  } else {
    static_assert(sizeof(T) == 0, "no diagnostic form for this type");
  }
}

}  // namespace vorn::rec

// Enumerations with a name table display as their wire text ("running", "on-failure").
template <vorn::rec::NamedEnum E>
struct fmt::formatter<E> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(E value, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(vorn::rec::enum_name(value), ctx);
  }
};
