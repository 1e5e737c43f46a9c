// Generic JSON reading and writing of values described by field tables (record.hpp).
//
// Reading, policy `Strict` (vorn's own documents: exact keys, null only where allowed):
//   - a record is a JSON object read by keys, or a JSON array of its values in table order
//     (missing trailing values keep their defaults, one more fails with "trailing characters");
//     anything else fails with "invalid type: {}, expected struct {name}";
//   - keys match exactly after unescaping; every key is optional and a missing key keeps the
//     struct's default member initialiser; unknown keys are skipped (well-formed, any depth);
//   - a listed key given twice fails with "duplicate field `{}`" at the second key, before its
//     value is read; an alias shares its field's slot;
//   - null is a value only where the member is std::optional (null gives no value), a held JSON
//     value, or the field says `.null_as_default()`;
//   - a `.redacted()` field, and every field of a record marked with `redacted_record`, names
//     only the kind of a wrong value in messages, never the value.
//
// Reading, policy `Engine` (the engine API's request bodies, read as the engine's clients expect
// them to be read): as `Strict`, except that
//   - null in place of any member's value means the member was not set: it keeps its default (a
//     std::optional member: no value), unless the field says `.strict()` or `.required()`;
//   - a key that matches no key or alias of the table exactly is matched again without regard to
//     the case of ASCII letters (`cmd` and `CMD` read into `Cmd`); an exact match is preferred,
//     so a table may hold keys that differ only in case. A second key that reaches a field
//     already read, in any case, is a duplicate.
//
// Reading, policy `Cli` (the answers the command-line program reads): as `Strict`, except that
//   - null in place of any value reads as its default (a std::optional member: no value), unless
//     the field says `.strict()`;
//
// Under either policy:
//   - a `.required()` field fails with "missing field `{}`" when its key is absent, and with
//     "invalid length {}, expected struct {name} with {n} elements" when the array form stops
//     before it; null is refused there;
//   - a `.carried_in_array()` field may be missing from the object form, but the array form
//     must reach it (the same length failure);
//   - an `.extra()` field (a std::map<std::string, nlohmann::json> member) collects the keys the
//     table does not name, in arrival order (a repeated one keeps its last value); such a record
//     reads only from an object, and is written with its extra keys after the named ones, in
//     ascending byte order.
// The kind of a value comes from the member type: std::string, std::string_view (a view into the
// input, see reads_in_place), bool, sized integers, float, double, std::optional, std::vector,
// std::map<std::string, T> (a repeated key keeps the later value), nlohmann::json, records, and
// types with their own Codec.
//
// Writing: a record is an object of its fields in table order, each under its WriteRule; lists
// are arrays, maps objects in ascending byte order of their keys, an absent optional null.
#pragma once

#include <fmt/format.h>

#include <bitset>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "vorn-base/codec/json.hpp"
#include "vorn-base/codec/record.hpp"

namespace vorn::json {

// Exact keys, null only where a field allows it (see above).
struct Strict {};
// The engine API's request bodies (see above).
struct Engine {};
// The command-line program's reading policy (see above).
struct Cli {};

// Types with an irregular JSON form specialise Codec with `static constexpr bool custom = true;`,
// `static void write(JsonWriter&, const T&)` and `static T read(JsonReader&, bool redacted)`.
template <class T>
struct Codec {
  static constexpr bool custom = false;
};

// Records whose texts are std::string_view members, read as views into the input (see
// JsonReader::read_string_view): such a value is valid only while its input and the reader that
// read it live, so from_json, whose reader ends with it, refuses them.
template <class T>
inline constexpr bool reads_in_place = false;
template <class T, class A>
inline constexpr bool reads_in_place<std::vector<T, A>> = reads_in_place<T>;
template <class T>
inline constexpr bool reads_in_place<std::optional<T>> = reads_in_place<T>;

// Records that hold credentials as a whole: type errors at any of their values, and at the
// record itself, name the kind found and never the value.
template <class T>
inline constexpr bool redacted_record = false;

namespace detail {

template <class T>
struct is_vector : std::false_type {};
template <class T, class A>
struct is_vector<std::vector<T, A>> : std::true_type {};
template <class T>
struct is_text_map : std::false_type {};
template <class V, class C, class A>
struct is_text_map<std::map<std::string, V, C, A>> : std::true_type {};

// Byte by byte: table keys are a few bytes long, shorter than a call to memcmp takes.
inline bool same_key(std::string_view a, std::string_view b) noexcept {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (a[i] != b[i]) return false;
  }
  return true;
}

inline char ascii_lower(char c) noexcept {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// Equal but for the case of ASCII letters.
inline bool same_key_any_case(std::string_view a, std::string_view b) noexcept {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  }
  return true;
}

template <class F>
bool key_matches(const F& f, std::string_view key) {
  if (f.is_extra) return false;
  return same_key(f.key, key) || (!f.alias_key.empty() && same_key(f.alias_key, key));
}

template <class F>
bool key_matches_any_case(const F& f, std::string_view key) {
  if (f.is_extra) return false;
  return same_key_any_case(f.key, key) ||
         (!f.alias_key.empty() && same_key_any_case(f.alias_key, key));
}

// Whether null in place of the field's value reads as its default under policy P.
template <class P, class F>
bool null_reads_default(const F& f) {
  if constexpr (std::is_same_v<P, Cli> || std::is_same_v<P, Engine>) {
    return !f.null_refused;
  } else {
    return f.null_default;
  }
}

// Whether a record's table has an `.extra()` field.
template <rec::Described T>
constexpr bool keeps_extra() {
  constexpr auto table = rec::table_of<T>();
  bool found = false;
  rec::for_each_field(table, [&](const auto& f, auto) { found = found || f.is_extra; });
  return found;
}

// Calls `f(map)` with the record's extra map (there is at most one).
template <rec::Described T, class V, class F>
void with_extra(V& value, F&& f) {
  static constexpr auto table = rec::table_of<T>();
  rec::for_each_field(table, [&](const auto& field, auto) {
    if constexpr (std::is_same_v<typename std::decay_t<decltype(field)>::Member,
                                 std::map<std::string, nlohmann::json>>) {
      if (field.is_extra) f(field.get(value));
    }
  });
}

// "invalid length {length}, expected struct {name} with {count} element(s)".
std::string short_array_text(std::size_t length, std::string_view name, std::size_t count);

[[noreturn]] void fail_duplicate(const JsonReader& r, std::string_view key);
[[noreturn]] void fail_missing(const JsonReader& r, std::string_view key);
[[noreturn]] void fail_not_record(JsonReader& r, std::string_view name, bool redacted);

// Whether a field's rule leaves the member out.
template <class M>
bool omitted(rec::WriteRule rule, const M& m) {
  switch (rule) {
    case rec::WriteRule::Always:
    case rec::WriteRule::NullWhenAbsent:
      return false;
    case rec::WriteRule::OmitWhenAbsent:
      if constexpr (rec::is_optional_v<M>) return !m.has_value();
      break;
    case rec::WriteRule::OmitWhenEmpty:
      if constexpr (requires { m.empty(); }) return m.empty();
      break;
    case rec::WriteRule::OmitWhenZero:
      if constexpr (std::is_arithmetic_v<M>) return m == M{};
      break;
  }
  return false;
}

// A rule that cannot apply to its member's type is a mistake in the table.
template <class M>
constexpr bool rule_fits(rec::WriteRule rule) {
  switch (rule) {
    case rec::WriteRule::Always:
      return true;
    case rec::WriteRule::NullWhenAbsent:
    case rec::WriteRule::OmitWhenAbsent:
      return rec::is_optional_v<M>;
    case rec::WriteRule::OmitWhenEmpty:
      return requires(const M& m) { m.empty(); };
    case rec::WriteRule::OmitWhenZero:
      return std::is_arithmetic_v<M>;
  }
  return false;
}

template <rec::Described T>
constexpr bool rules_fit() {
  constexpr auto table = rec::table_of<T>();
  bool ok = true;
  rec::for_each_field(table, [&](const auto& f, auto) {
    using M = typename std::decay_t<decltype(f)>::Member;
    ok = ok && rule_fits<M>(f.rule) &&
         (!f.is_extra || std::is_same_v<M, std::map<std::string, nlohmann::json>>);
  });
  return ok;
}

}  // namespace detail

template <class T, class P = Strict>
T read(JsonReader& r, bool redacted = false);
template <class T>
void write(JsonWriter& w, const T& value);

template <rec::Described T, class P = Strict>
T read_record(JsonReader& r, bool redacted = false) {
  static_assert(rec::keys_unique<T>(), "a record table names one key twice");
  static constexpr auto table = rec::table_of<T>();
  constexpr std::size_t n = decltype(table)::size;
  constexpr bool extra = detail::keeps_extra<T>();
  const bool secret = redacted || redacted_record<T>;
  T value{};
  auto read_field = [&](const auto& f) {
    using M = typename std::decay_t<decltype(f)>::Member;
    // Each key is read at most once, so a null read as the default leaves the initialiser.
    if (detail::null_reads_default<P>(f) && r.consume_null()) return;
    f.get(value) = read<M, P>(r, secret || f.is_redacted);
  };
  const int c = r.peek_value();
  if (c == '{') {
    r.begin_object();
    std::bitset<n == 0 ? 1 : n> seen;
    bool first = true;
    std::string_view key;
    while (r.next_key(first, key)) {
      bool matched = false;
      rec::for_each_field(table, [&](const auto& f, auto index) {
        if (matched || !detail::key_matches(f, key)) return;
        matched = true;
        if (seen[index]) detail::fail_duplicate(r, f.key);
        seen[index] = true;
        r.read_colon();
        read_field(f);
      });
      if constexpr (std::is_same_v<P, Engine>) {
        rec::for_each_field(table, [&](const auto& f, auto index) {
          if (matched || !detail::key_matches_any_case(f, key)) return;
          matched = true;
          if (seen[index]) detail::fail_duplicate(r, f.key);
          seen[index] = true;
          r.read_colon();
          read_field(f);
        });
      }
      if (matched) continue;
      if constexpr (extra) {
        std::string unknown(key);
        r.read_colon();
        nlohmann::json held = r.read_any();
        detail::with_extra<T>(value,
                              [&](auto& map) { map.insert_or_assign(unknown, std::move(held)); });
      } else {
        r.read_colon();
        r.skip_value();
      }
    }
    r.end_object();
    rec::for_each_field(table, [&](const auto& f, auto index) {
      if (f.key_required && !seen[index]) detail::fail_missing(r, f.key);
    });
  } else if (c == '[' && !extra) {
    r.begin_array();
    bool first = true;
    bool more = true;
    std::size_t length = 0;
    rec::for_each_field(table, [&](const auto& f, auto) {
      more = more && r.next_element(first);
      if (more) {
        ++length;
        read_field(f);
      } else if (f.key_required || f.array_required) {
        r.fail(detail::short_array_text(length, table.name, n));
      }
    });
    r.end_array();
  } else {
    detail::fail_not_record(r, table.name, secret);
  }
  return value;
}

template <class T, class P>
T read(JsonReader& r, bool redacted) {
  if constexpr (Codec<T>::custom) {
    return Codec<T>::read(r, redacted);
  } else if constexpr (std::is_same_v<T, std::string>) {
    return r.read_string("a string", redacted);
  } else if constexpr (std::is_same_v<T, std::string_view>) {
    return r.read_string_view("a string", redacted);
  } else if constexpr (std::is_same_v<T, bool>) {
    return r.read_bool("a boolean", redacted);
  } else if constexpr (std::is_integral_v<T>) {
    return r.template read_integer<T>(redacted);
  } else if constexpr (std::is_same_v<T, float>) {
    return r.read_float(redacted);
  } else if constexpr (std::is_same_v<T, double>) {
    return r.read_double("f64", redacted);
  } else if constexpr (std::is_same_v<T, nlohmann::json>) {
    return r.read_any();
  } else if constexpr (rec::is_optional_v<T>) {
    if (r.consume_null()) return std::nullopt;
    return read<typename T::value_type, P>(r, redacted);
  } else if constexpr (detail::is_vector<T>::value) {
    if (r.peek_value() != '[') r.fail_invalid_type("a sequence", redacted);
    r.begin_array();
    T out;
    bool first = true;
    while (r.next_element(first)) out.push_back(read<typename T::value_type, P>(r, redacted));
    r.end_array();
    return out;
  } else if constexpr (detail::is_text_map<T>::value) {
    if (r.peek_value() != '{') r.fail_invalid_type("a map", redacted);
    r.begin_object();
    T out;
    bool first = true;
    std::string_view key;
    while (r.next_key(first, key)) {
      std::string k(key);
      r.read_colon();
      out.insert_or_assign(std::move(k), read<typename T::mapped_type, P>(r, redacted));
    }
    r.end_object();
    return out;
  } else {
    static_assert(rec::Described<T>, "no JSON form for this type");
    return read_record<T, P>(r, redacted);
  }
}

template <rec::Described T>
void write_record(JsonWriter& w, const T& value) {
  static_assert(rec::keys_unique<T>(), "a record table names one key twice");
  static_assert(detail::rules_fit<T>(),
                "a write rule or `.extra()` does not fit its member's type");
  static constexpr auto table = rec::table_of<T>();
  w.begin_object();
  rec::for_each_field(table, [&](const auto& f, auto) {
    const auto& m = f.get(value);
    if (f.is_extra || detail::omitted(f.rule, m)) return;
    w.key(f.key);
    write(w, m);
  });
  if constexpr (detail::keeps_extra<T>()) {
    detail::with_extra<T>(value, [&](const auto& map) {
      for (const auto& [key, held] : map) {
        w.key(key);
        w.any_value(held);
      }
    });
  }
  w.end_object();
}

template <class T>
void write(JsonWriter& w, const T& value) {
  if constexpr (Codec<T>::custom) {
    Codec<T>::write(w, value);
  } else if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, std::string_view>) {
    w.string_value(value);
  } else if constexpr (std::is_same_v<T, bool>) {
    w.bool_value(value);
  } else if constexpr (std::is_integral_v<T> && std::is_unsigned_v<T>) {
    w.uint_value(value);
  } else if constexpr (std::is_integral_v<T>) {
    w.int_value(value);
  } else if constexpr (std::is_same_v<T, float>) {
    w.float_value(value);
  } else if constexpr (std::is_same_v<T, double>) {
    w.double_value(value);
  } else if constexpr (std::is_same_v<T, nlohmann::json>) {
    w.any_value(value);
  } else if constexpr (rec::is_optional_v<T>) {
    if (value) {
      write(w, *value);
    } else {
      w.null_value();
    }
  } else if constexpr (detail::is_vector<T>::value) {
    w.begin_array();
    for (const auto& e : value) write(w, e);
    w.end_array();
  } else if constexpr (detail::is_text_map<T>::value) {
    w.begin_object();
    for (const auto& [k, v] : value) {
      w.key(k);
      write(w, v);
    }
    w.end_object();
  } else {
    static_assert(rec::Described<T>, "no JSON form for this type");
    write_record(w, value);
  }
}

// One whole document: the value, then nothing but white space.
template <class T, class P = Strict>
T from_json(std::string_view input) {
  static_assert(!reads_in_place<T>, "its texts would outlive the reader: read it with a reader");
  JsonReader r(input);
  T value = read<T, P>(r);
  r.finish();
  return value;
}

// The compact JSON text of a value.
template <class T>
std::string to_json(const T& value) {
  std::string out;
  out.reserve(128);
  JsonWriter w(out);
  write(w, value);
  return out;
}

}  // namespace vorn::json
