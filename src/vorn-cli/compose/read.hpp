// Reading compose records from the YAML node tree, over the field tables of vorn-base:
//   - a record is a mapping (a null reads as the empty record); keys match the table byte for
//     byte through one string_view matcher, whether the key text is borrowed or a copy;
//   - one seen bit per field: a second value fails with "duplicate field `{}`", also after a
//     null; a null value leaves the field as the struct's initialiser has it (absent, empty,
//     false);
//   - every other key goes, with its value as a JSON value, to the `.extra()` field (`rest`);
//   - lists and named-entry maps read a null as empty; std::optional reads a null as absent;
//   - types with a form of their own provide `T read_value(rec::tag<T>, const yaml::Node&)`.
// Type and value errors use the JSON engine's vocabulary: "invalid type: {found}, expected {}".
#pragma once

#include <fmt/format.h>

#include <bitset>
#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "vorn-base/codec/record.hpp"
#include "vorn-cli/compose/yaml.hpp"

namespace vorn::cli::compose {

// What each reader names as expected in its type errors: one table for the code and its tests.
namespace expect {
inline constexpr std::string_view text = "a string";
inline constexpr std::string_view boolean = "a boolean";
inline constexpr std::string_view sequence = "a sequence";
inline constexpr std::string_view map = "a map";
inline constexpr std::string_view u64 = "u64";
inline constexpr std::string_view u32 = "u32";
inline constexpr std::string_view f32 = "f32";
inline constexpr std::string_view scalar = "a string, number or boolean";
inline constexpr std::string_view scalar_list = "a string or a list of strings";
inline constexpr std::string_view key_values =
    "a mapping of KEY: value, or a list of KEY=value strings";
inline constexpr std::string_view port = "a port string such as \"8080:80\", or a mapping";
inline constexpr std::string_view file_ref = "a secret/config name, or a mapping with a source";
inline constexpr std::string_view volume_mount =
    "a mount string such as \"data:/var/db\", or a mapping";
inline constexpr std::string_view external = "true, false, or a mapping with a name";
inline constexpr std::string_view depends_on = "a list of service names, or a mapping of them";
inline constexpr std::string_view attachments = "a list of network names, or a mapping of them";
inline constexpr std::string_view env_files = "a path, or a list of paths and mappings with a path";
inline constexpr std::string_view file_mode = "a file mode such as 0440";
}  // namespace expect

using Rest = std::map<std::string, nlohmann::json>;

bool is_null(const yaml::Node& node);
// The text of any scalar as written (plain scalars are accepted for text fields).
std::string read_text(const yaml::Node& node);
bool read_bool(const yaml::Node& node);
std::uint64_t read_u64(const yaml::Node& node);
std::uint32_t read_u32(const yaml::Node& node);
float read_f32(const yaml::Node& node);
// A key's text; a collection as a key is refused.
std::string key_text(const yaml::Node& key);
// The node as a JSON value: scalars by their kind, a byte array as an array of integers.
nlohmann::json to_json(const yaml::Node& node);
// The items of a sequence, or one integer node per byte of a binary scalar; anything else is
// refused with `expected`.
std::vector<yaml::NodePtr> sequence_items(const yaml::Node& node, std::string_view expected);
// A scalar's text by the rules of `Scalar`: strings as written, integers in decimal, floats in
// their shortest form, booleans as "true"/"false"; non-finite numbers are refused.
std::string scalar_text(const yaml::Node& node, std::string_view expected);

// What a type error says of a JSON value found in a long form.
std::string describe_json(const nlohmann::json& value);

template <class T>
T read_yaml(const yaml::Node& node);

namespace detail {

template <class T>
struct is_vector : std::false_type {};
template <class T>
struct is_vector<std::vector<T>> : std::true_type {};
template <class T>
struct is_text_map : std::false_type {};
template <class V>
struct is_text_map<std::map<std::string, V>> : std::true_type {};

template <class T>
concept HasReadValue = requires(const yaml::Node& n) {
  { read_value(rec::tag<T>{}, n) } -> std::same_as<T>;
};

// The index of the table's field named `key`, or the table's size.
template <rec::Described T>
std::size_t field_index(std::string_view key) {
  static constexpr auto table = rec::table_of<T>();
  std::size_t found = decltype(table)::size;
  rec::for_each_field(table, [&](const auto& f, auto i) {
    if (!f.is_extra && found == decltype(table)::size && f.key.size() == key.size() &&
        f.key == key) {
      found = i;
    }
  });
  return found;
}

template <rec::Described T>
Rest& rest_of(T& value) {
  static constexpr auto table = rec::table_of<T>();
  Rest* rest = nullptr;
  rec::for_each_field(table, [&](const auto& f, auto) {
    if constexpr (std::is_same_v<typename std::decay_t<decltype(f)>::Member, Rest>) {
      if (f.is_extra) rest = &f.get(value);
    }
  });
  return *rest;
}

[[noreturn]] void fail_duplicate(const yaml::Node& key, std::string_view name);

}  // namespace detail

template <rec::Described T>
T read_record(const yaml::Node& node) {
  static constexpr auto table = rec::table_of<T>();
  static_assert(rec::keys_unique<T>(), "a compose record names a key twice");
  T out{};
  if (is_null(node)) return out;
  if (node.kind != yaml::Kind::Mapping) yaml::fail_type(node, fmt::format("struct {}", table.name));
  std::bitset<decltype(table)::size> seen;
  Rest& rest = detail::rest_of(out);
  for (const yaml::Entry& e : node.entries) {
    const std::string key = key_text(*e.key);
    const std::size_t index = detail::field_index<T>(key);
    if (index == decltype(table)::size) {
      rest.insert_or_assign(key, to_json(*e.value));
      continue;
    }
    if (seen.test(index)) detail::fail_duplicate(*e.key, key);
    seen.set(index);
    if (is_null(*e.value)) continue;
    rec::for_each_field(table, [&](const auto& f, auto i) {
      if constexpr (!std::is_same_v<typename std::decay_t<decltype(f)>::Member, Rest>) {
        if (i == index) {
          using M = typename std::decay_t<decltype(f)>::Member;
          f.get(out) = read_yaml<M>(*e.value);
        }
      }
    });
  }
  return out;
}

template <class T>
T read_yaml(const yaml::Node& node) {
  if constexpr (rec::is_optional_v<T>) {
    if (is_null(node)) return std::nullopt;
    return T(read_yaml<typename T::value_type>(node));
  } else if constexpr (detail::is_vector<T>::value) {
    T out;
    if (is_null(node)) return out;
    for (const yaml::NodePtr& item : sequence_items(node, expect::sequence)) {
      out.push_back(read_yaml<typename T::value_type>(*item));
    }
    return out;
  } else if constexpr (detail::is_text_map<T>::value) {
    T out;
    if (is_null(node)) return out;
    if (node.kind != yaml::Kind::Mapping) yaml::fail_type(node, expect::map);
    for (const yaml::Entry& e : node.entries) {
      out.insert_or_assign(key_text(*e.key), read_yaml<typename T::mapped_type>(*e.value));
    }
    return out;
  } else if constexpr (std::is_same_v<T, std::string>) {
    return read_text(node);
  } else if constexpr (std::is_same_v<T, bool>) {
    return read_bool(node);
  } else if constexpr (std::is_same_v<T, std::uint64_t>) {
    return read_u64(node);
  } else if constexpr (std::is_same_v<T, std::uint32_t>) {
    return read_u32(node);
  } else if constexpr (std::is_same_v<T, float>) {
    return read_f32(node);
  } else if constexpr (std::is_same_v<T, nlohmann::json>) {
    return to_json(node);
  } else if constexpr (detail::HasReadValue<T>) {
    return read_value(rec::tag<T>{}, node);
  } else {
    static_assert(rec::Described<T>, "no YAML reader for this type");
    return read_record<T>(node);
  }
}

}  // namespace vorn::cli::compose
