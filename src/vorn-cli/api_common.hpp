// Shared pieces of the program's API records: the field helpers that give the model's reading
// kinds and writing rules, and the records every family uses.
//
// Reading kinds: a lenient field (absent or null reads as the empty value) is `lenient(...)`; an
// optional field (std::optional member: absent or null reads as no value) is `optional(...)`
// and is left out when it holds none; a strict field (absent reads as the empty value, null is
// refused) is plain `rec::field(...)`.
#pragma once

#include <bitset>
#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "vorn-base/json_record.hpp"
#include "vorn-base/record.hpp"

namespace vorn::cli::api {

template <class T, class M>
constexpr auto lenient(std::string_view key, M T::*member) {
  return rec::field(key, member).null_as_default();
}

template <class T, class M>
constexpr auto optional(std::string_view key, M T::*member) {
  return rec::field(key, member).write_rule(rec::WriteRule::OmitWhenAbsent);
}

// Writing rules of the written records.
template <class T, class M>
constexpr auto when_not_empty(std::string_view key, M T::*member) {
  return rec::field(key, member).write_rule(rec::WriteRule::OmitWhenEmpty);
}

template <class T, class M>
constexpr auto when_not_zero(std::string_view key, M T::*member) {
  return rec::field(key, member).write_rule(rec::WriteRule::OmitWhenZero);
}

// The empty JSON object, as the values of an exposed-ports map.
struct EmptyObject {
  bool operator==(const EmptyObject&) const = default;
};

constexpr auto fields(rec::tag<EmptyObject>) {
  return rec::empty_record<EmptyObject>("EmptyObject");
}

// The version of a cluster object, sent back as the `version` query of its update.
struct ObjectVersion {
  std::uint64_t index = 0;
  bool operator==(const ObjectVersion&) const = default;
};

constexpr auto fields(rec::tag<ObjectVersion>) {
  return rec::record("ObjectVersion", lenient("Index", &ObjectVersion::index));
}

// The JSON body of a daemon error: {"message": "..."}, the key required (also read from the
// one-element array form).
struct Envelope {
  std::string message;
  bool operator==(const Envelope&) const = default;
};

// Records that keep the keys they do not name declare their extra map here, by specialising
// `extra_member` with a pointer to a `std::map<std::string, nlohmann::json>` member that is not
// in their field table. They are read only from a JSON object; unknown keys are collected in
// arrival order (a repeated one keeps its last value) and written back after the named keys in
// ascending byte order.
template <class T>
inline constexpr auto extra_member = nullptr;

template <class T>
concept KeepsExtra =
    !std::is_same_v<std::remove_cvref_t<decltype(extra_member<T>)>, std::nullptr_t>;

template <KeepsExtra T>
T read_with_extra(json::JsonReader& r, bool redacted) {
  static constexpr auto table = rec::table_of<T>();
  constexpr std::size_t n = decltype(table)::size;
  T value{};
  if (r.peek_value() != '{') json::detail::fail_not_record(r, table.name, redacted);
  r.begin_object();
  std::bitset<n> seen;
  bool first = true;
  std::string_view key;
  while (r.next_key(first, key)) {
    bool matched = false;
    rec::for_each_field(table, [&](const auto& f, auto index) {
      if (matched || !json::detail::key_matches(f, key)) return;
      matched = true;
      if (seen[index]) json::detail::fail_duplicate(r, f.key);
      seen[index] = true;
      r.read_colon();
      using M = typename std::decay_t<decltype(f)>::Member;
      if (f.null_default && r.consume_null()) return;
      f.get(value) = json::read<M>(r, redacted || f.is_redacted);
    });
    if (!matched) {
      std::string unknown(key);
      r.read_colon();
      (value.*extra_member<T>).insert_or_assign(std::move(unknown), r.read_any());
    }
  }
  r.end_object();
  return value;
}

template <KeepsExtra T>
void write_with_extra(json::JsonWriter& w, const T& value) {
  static constexpr auto table = rec::table_of<T>();
  w.begin_object();
  rec::for_each_field(table, [&](const auto& f, auto) {
    const auto& m = f.get(value);
    if (json::detail::omitted(f.rule, m)) return;
    w.key(f.key);
    json::write(w, m);
  });
  for (const auto& [key, held] : value.*extra_member<T>) {
    w.key(key);
    w.any_value(held);
  }
  w.end_object();
}

}  // namespace vorn::cli::api

namespace vorn::json {

template <>
struct Codec<cli::api::Envelope> {
  static constexpr bool custom = true;
  static void write(JsonWriter& w, const cli::api::Envelope& value);
  static cli::api::Envelope read(JsonReader& r, bool redacted);
};

template <cli::api::KeepsExtra T>
struct Codec<T> {
  static constexpr bool custom = true;
  static void write(JsonWriter& w, const T& value) { cli::api::write_with_extra(w, value); }
  static T read(JsonReader& r, bool redacted) { return cli::api::read_with_extra<T>(r, redacted); }
};

}  // namespace vorn::json
