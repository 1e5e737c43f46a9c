// Field tables: every record is a plain struct plus one table, found by argument-dependent lookup,
// that lists its fields in declaration (and write) order:
//
//   constexpr auto fields(rec::tag<Platform>) {
//     using T = Platform;
//     return rec::record("Platform", rec::field("os", &T::os), rec::field("arch", &T::arch));
//   }
//
// Generic readers and writers (CBOR in cbor_record.hpp, JSON elsewhere) and the diagnostic printer
// (record_debug.hpp) walk the table. Nothing here knows a wire format.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

namespace vorn::rec {

template <class T>
struct tag {
  using type = T;
};

template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};
template <class T>
inline constexpr bool is_optional_v = is_optional<T>::value;

// What a reader does when a field's key is missing.
enum class Missing : std::uint8_t {
  Required,  // the read fails with "missing field `{}`"
  Absent,    // an optional value: empty
  Default,   // the struct's default member initialiser stands
};

// How a writer treats a field (policies that cannot omit keys write every field regardless).
enum class WriteRule : std::uint8_t {
  Always,          // written whatever the value (an absent optional value as null)
  NullWhenAbsent,  // an optional value, always written, null when absent (says so in the table)
  OmitWhenAbsent,  // an absent optional value leaves the key out
  OmitWhenEmpty,   // an empty text, list or map leaves the key out
  OmitWhenZero,    // an integer equal to zero leaves the key out
};

template <class T, class M>
struct Field {
  using Owner = T;
  using Member = M;

  std::string_view key;
  M T::*member;
  Missing missing = Missing::Required;
  bool is_redacted = false;
  std::string_view alias_key{};
  WriteRule rule = WriteRule::Always;
  bool null_default = false;
  bool null_refused = false;
  bool key_required = false;
  bool array_required = false;
  bool is_extra = false;

  // Missing reads as empty (the default for std::optional members).
  constexpr Field optional() const {
    Field f = *this;
    f.missing = Missing::Absent;
    return f;
  }
  // Missing reads as the struct's default member initialiser.
  constexpr Field default_when_missing() const {
    Field f = *this;
    f.missing = Missing::Default;
    return f;
  }
  // A secret: diagnostic output shows "<redacted>", error texts never show the value.
  constexpr Field redacted() const {
    Field f = *this;
    f.is_redacted = true;
    return f;
  }
  // A second key that reads into the same field.
  constexpr Field alias(std::string_view other) const {
    Field f = *this;
    f.alias_key = other;
    return f;
  }
  // JSON null in place of the value reads as the struct's default member initialiser.
  constexpr Field null_as_default() const {
    Field f = *this;
    f.null_default = true;
    return f;
  }
  // Under policies that read null as the default: null is refused.
  constexpr Field strict() const {
    Field f = *this;
    f.null_refused = true;
    return f;
  }
  // Under policies whose keys may otherwise be left out: the key must appear (and null is
  // refused); a shorter array form fails with the length it has.
  constexpr Field required() const {
    Field f = *this;
    f.missing = Missing::Required;
    f.key_required = true;
    f.null_refused = true;
    return f;
  }
  // The key may be missing from the object form, but the array form must carry a value here
  // (null allowed); an array that stops before it fails with the length it has.
  constexpr Field carried_in_array() const {
    Field f = *this;
    f.array_required = true;
    return f;
  }
  // The member, a map of text to held JSON values, collects every key the table does not name
  // (its own key is never matched) and is written after the named ones. A record with such a
  // field has only the object form.
  constexpr Field extra() const {
    Field f = *this;
    f.is_extra = true;
    return f;
  }
  // How policies that may leave keys out write the field (CBOR always writes every field).
  constexpr Field write_rule(WriteRule r) const {
    Field f = *this;
    f.rule = r;
    return f;
  }

  const M& get(const T& owner) const { return owner.*member; }
  M& get(T& owner) const { return owner.*member; }
};

template <class T, class M>
constexpr Field<T, M> field(std::string_view key, M T::*member) {
  return Field<T, M>{key, member, is_optional_v<M> ? Missing::Absent : Missing::Required};
}

template <class T, class... Fs>
struct Record {
  using Type = T;
  static constexpr std::size_t size = sizeof...(Fs);

  std::string_view name;
  std::tuple<Fs...> fields;
};

template <class F, class... Fs>
constexpr auto record(std::string_view name, F first, Fs... rest) {
  using T = typename F::Owner;
  static_assert((std::is_same_v<T, typename Fs::Owner> && ...), "fields of different records");
  return Record<T, F, Fs...>{name, std::tuple<F, Fs...>{first, rest...}};
}

// A record without fields.
template <class T>
constexpr auto empty_record(std::string_view name) {
  return Record<T>{name, std::tuple<>{}};
}

template <class T>
concept Described = requires {
  fields(tag<T>{});
};

template <Described T>
constexpr auto table_of() {
  return fields(tag<T>{});
}

// Calls f(field, index) for every field in order.
template <class Rec, class F>
constexpr void for_each_field(const Rec& rec, F&& f) {
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    (f(std::get<I>(rec.fields), std::integral_constant<std::size_t, I>{}), ...);
  }
  (std::make_index_sequence<Rec::size>{});
}

// Whether every key (and alias) of a table differs from every other.
template <Described T>
constexpr bool keys_unique() {
  constexpr auto rec = table_of<T>();
  std::array<std::string_view, 2 * decltype(rec)::size + 1> keys{};
  std::size_t n = 0;
  for_each_field(rec, [&](const auto& f, auto) {
    if (f.is_extra) return;
    keys[n++] = f.key;
    if (!f.alias_key.empty()) keys[n++] = f.alias_key;
  });
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t j = i + 1; j < n; ++j) {
      if (keys[i] == keys[j]) return false;
    }
  }
  return true;
}

// ---------------------------------------------------------------------------------------------
// Enumerations: one name table per enum, found by argument-dependent lookup:
//
//   constexpr auto enum_table(rec::tag<NodeRole>) {
//     return rec::enum_names<NodeRole>("NodeRole", {{NodeRole::Worker, "worker", "Worker"},
//                                                   {NodeRole::Manager, "manager", "Manager"}});
//   }

template <class E>
struct EnumEntry {
  E value;
  std::string_view name;   // wire and display text
  std::string_view debug;  // diagnostic form (the variant's name)
};

template <class E, std::size_t N>
struct EnumTable {
  std::string_view type_name;
  std::array<EnumEntry<E>, N> entries;

  constexpr std::array<std::string_view, N> names() const {
    std::array<std::string_view, N> out{};
    for (std::size_t i = 0; i < N; ++i) out[i] = entries[i].name;
    return out;
  }
};

template <class E, std::size_t N>
constexpr EnumTable<E, N> enum_names(std::string_view type_name, const EnumEntry<E> (&entries)[N]) {
  EnumTable<E, N> table{type_name, {}};
  for (std::size_t i = 0; i < N; ++i) table.entries[i] = entries[i];
  return table;
}

template <class E>
concept NamedEnum = std::is_enum_v<E> && requires {
  enum_table(tag<E>{});
};

template <NamedEnum E>
constexpr auto enum_table_of() {
  return enum_table(tag<E>{});
}

template <NamedEnum E>
constexpr std::string_view enum_name(E value) {
  for (const auto& e : enum_table_of<E>().entries) {
    if (e.value == value) return e.name;
  }
  return "?";
}

template <NamedEnum E>
constexpr std::string_view enum_debug(E value) {
  for (const auto& e : enum_table_of<E>().entries) {
    if (e.value == value) return e.debug;
  }
  return "?";
}

template <NamedEnum E>
constexpr std::optional<E> enum_from_name(std::string_view name) {
  for (const auto& e : enum_table_of<E>().entries) {
    if (e.name == name) return e.value;
  }
  return std::nullopt;
}

}  // namespace vorn::rec
