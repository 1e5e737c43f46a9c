// Generic CBOR writing and reading of values described by field tables (record.hpp).
//
// Records are maps with one entry per field in table order, every key written, an absent optional
// value as null. Readers take keys in any order as text or byte strings, skip unknown keys with
// their values, refuse a repeated key at its second occurrence before reading its value, and after
// the map name the first missing required field in table order.
//
// Types with an irregular form specialise cbor::Codec<T> (static write/read, custom = true).
#pragma once

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <bitset>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "vorn-base/codec/cbor.hpp"
#include "vorn-base/codec/record.hpp"

namespace vorn::cbor {

// Specialise with `static constexpr bool custom = true;`, `static void write(Writer&, const T&)`,
// `static T read(Reader&)` and optionally `static std::string expecting()`.
template <class T>
struct Codec {
  static constexpr bool custom = false;
};

template <class T>
inline constexpr bool has_codec = Codec<T>::custom;

template <class T>
struct is_vector : std::false_type {};
template <class T, class A>
struct is_vector<std::vector<T, A>> : std::true_type {};
template <class T>
struct is_set : std::false_type {};
template <class T, class C, class A>
struct is_set<std::set<T, C, A>> : std::true_type {};
template <class T>
struct is_map : std::false_type {};
template <class K, class V, class C, class A>
struct is_map<std::map<K, V, C, A>> : std::true_type {};
template <class T>
struct is_byte_array : std::false_type {};
template <std::size_t N>
struct is_byte_array<std::array<std::uint8_t, N>> : std::true_type {};

template <class T>
void write(Writer& w, const T& value);
template <class T>
T read(Reader& r);

// What an element reader expects, for the message of a byte string offered byte by byte.
template <class T>
std::string expecting() {
  if constexpr (has_codec<T>) {
    if constexpr (requires { Codec<T>::expecting(); }) {
      return Codec<T>::expecting();
    } else {
      return "enum";
    }
  } else if constexpr (rec::Described<T>) {
    return fmt::format("struct {}", rec::table_of<T>().name);
  } else if constexpr (std::is_same_v<T, std::string>) {
    return "string";
  } else if constexpr (rec::NamedEnum<T>) {
    return fmt::format("enum {}", rec::enum_table_of<T>().type_name);
  } else if constexpr (std::is_same_v<T, bool>) {
    return "bool";
  } else if constexpr (std::is_floating_point_v<T>) {
    return "float";
  } else if constexpr (rec::is_optional_v<T>) {
    return "option";
  } else if constexpr (is_map<T>::value) {
    return "map";
  } else {
    return "array";
  }
}

// ---------------------------------------------------------------------------------------------
// Unsigned integers of any width, with the narrowing message of the field's type.

template <class T>
constexpr std::string_view int_type_name() {
  if constexpr (std::is_same_v<T, std::uint8_t>) return "u8";
  if constexpr (std::is_same_v<T, std::uint16_t>) return "u16";
  if constexpr (std::is_same_v<T, std::uint32_t>) return "u32";
  if constexpr (std::is_same_v<T, std::uint64_t>) return "u64";
  if constexpr (std::is_same_v<T, std::int8_t>) return "i8";
  if constexpr (std::is_same_v<T, std::int16_t>) return "i16";
  if constexpr (std::is_same_v<T, std::int32_t>) return "i32";
  if constexpr (std::is_same_v<T, std::int64_t>) return "i64";
  return "integer";
}

template <class T>
T narrow_unsigned(std::uint64_t v) {
  return static_cast<T>(check_unsigned(v, std::numeric_limits<T>::max(), int_type_name<T>()));
}

template <class T>
T narrow_signed(std::int64_t v) {
  if (v < std::numeric_limits<T>::min() || v > std::numeric_limits<T>::max()) {
    Reader::fail(fmt::format("invalid value: integer `{}`, expected {}", v, int_type_name<T>()));
  }
  return static_cast<T>(v);
}

// ---------------------------------------------------------------------------------------------
// Enumerations

// The name of an enumeration value and the form it came in.
struct EnumHead {
  std::size_t index = 0;
  bool map_form = false;  // a one-entry map: the variant's data follows
};

// Reads an enumeration's variant name: tags skipped; a text string names a variant without
// data; a map of definite length one names a variant by its key (text or byte string). A bare
// byte string is a name only where `accept_bytes` says so. Anything else fails with
// "invalid type: {}, expected enum"; an unknown name with "unknown variant `{}`, expected {}".
// Takes one nesting level, which the caller gives back with leave().
EnumHead read_enum_head(Reader& r, std::span<const std::string_view> names,
                        bool accept_bytes = false);

// Enumerations whose bare name may also come as a byte string (specialise to true).
template <class E>
inline constexpr bool enum_accepts_bytes = false;

// After read_enum_head gave a variant without data in map form: the value must be null (it is
// consumed, so it is never taken for the item after the map).
void finish_unit_variant(Reader& r, const EnumHead& head);

// A variant that carries data given without it: refused.
[[noreturn]] void fail_missing_variant_data(std::string_view expected);

template <rec::NamedEnum E>
void write_enum(Writer& w, E value) {
  w.write_text(rec::enum_name(value));
}

template <rec::NamedEnum E>
E read_enum(Reader& r) {
  static constexpr auto table = rec::enum_table_of<E>();
  static constexpr auto names = table.names();
  const EnumHead head = read_enum_head(r, names, enum_accepts_bytes<E>);
  finish_unit_variant(r, head);
  r.leave();
  return table.entries[head.index].value;
}

// ---------------------------------------------------------------------------------------------
// Records

namespace detail {

template <class F>
bool key_matches(const F& f, std::string_view key) {
  return f.key == key || (!f.alias_key.empty() && f.alias_key == key);
}

}  // namespace detail

template <rec::Described T>
void write_record(Writer& w, const T& value) {
  static_assert(rec::keys_unique<T>(), "a record table names one key twice");
  static constexpr auto table = rec::table_of<T>();
  w.write_map(decltype(table)::size);
  rec::for_each_field(table, [&](const auto& f, auto) {
    w.write_text(f.key);
    write(w, f.get(value));
  });
}

// Reads the entries of a record map whose head was consumed (and whose level was entered) into
// `value`; the caller settles missing fields with finish_record.
template <rec::Described T, std::size_t N = decltype(rec::table_of<T>())::size>
void read_record_entries(Reader& r, const Head& head, T& value, std::bitset<N>& seen) {
  static constexpr auto table = rec::table_of<T>();
  Seq seq(r, head);
  while (seq.next()) {
    const std::string_view key = r.read_identifier();
    bool matched = false;
    rec::for_each_field(table, [&](const auto& f, auto index) {
      if (matched || !detail::key_matches(f, key)) return;
      matched = true;
      if (seen[index]) Reader::fail(fmt::format("duplicate field `{}`", f.key));
      seen[index] = true;
      f.get(value) = read<typename std::decay_t<decltype(f)>::Member>(r);
    });
    if (!matched) r.skip();
  }
}

template <rec::Described T, std::size_t N>
void finish_record(const std::bitset<N>& seen) {
  static constexpr auto table = rec::table_of<T>();
  rec::for_each_field(table, [&](const auto& f, auto index) {
    if (!seen[index] && f.missing == rec::Missing::Required) {
      // Fields are visited in table order, so the first missing one is named.
      Reader::fail(fmt::format("missing field `{}`", f.key));
    }
  });
}

template <rec::Described T>
T read_record(Reader& r) {
  static_assert(rec::keys_unique<T>(), "a record table names one key twice");
  r.skip_tags();
  const Head head = r.peek();
  if (head.major != Major::Map) r.fail_invalid_type(head, "map");
  r.next();
  r.enter();
  T value{};
  constexpr std::size_t n = decltype(rec::table_of<T>())::size;
  std::bitset<n == 0 ? 1 : n> seen;
  read_record_entries<T, n == 0 ? 1 : n>(r, head, value, seen);
  finish_record<T>(seen);
  r.leave();
  return value;
}

// Data made of named fields inside an enumeration value: a record map, or an array holding the
// fields' values in table order. `expected` names the variant ("struct variant X::Y"),
// `length_expected` its length ("struct variant X::Y with 2 elements").
template <rec::Described T>
T read_variant_fields(Reader& r, std::string_view expected, std::string_view length_expected) {
  // Tags in front of the content are skipped like in front of any record.
  r.skip_tags();
  const Head head = r.peek();
  if (head.major == Major::Map) return read_record<T>(r);
  if (head.major == Major::Bytes) Reader::fail_invalid_type_text("byte array", expected);
  if (head.major != Major::Array) r.fail_invalid_type(head, expected);
  r.next();
  r.enter();
  static constexpr auto table = rec::table_of<T>();
  T value{};
  Seq seq(r, head);
  std::size_t count = 0;
  rec::for_each_field(table, [&](const auto& f, auto) {
    if (!seq.next()) {
      Reader::fail(fmt::format("invalid length {}, expected {}", count, length_expected));
    }
    f.get(value) = read<typename std::decay_t<decltype(f)>::Member>(r);
    ++count;
  });
  if (seq.next()) {
    // More elements than fields: no writer produces it, and the extra items would be left unread.
    std::size_t total = count + 1;
    if (!seq.indefinite()) {
      total += static_cast<std::size_t>(seq.left());
    } else {
      r.skip();
      while (seq.next()) {
        r.skip();
        ++total;
      }
    }
    Reader::fail(fmt::format("invalid length {}, expected {}", total, length_expected));
  }
  r.leave();
  return value;
}

// ---------------------------------------------------------------------------------------------
// The generic dispatch.

template <class T>
void write(Writer& w, const T& value) {
  if constexpr (has_codec<T>) {
    Codec<T>::write(w, value);
  } else if constexpr (std::is_same_v<T, bool>) {
    w.write_bool(value);
  } else if constexpr (std::is_integral_v<T> && std::is_unsigned_v<T>) {
    w.write_unsigned(value);
  } else if constexpr (std::is_integral_v<T>) {
    w.write_signed(value);
  } else if constexpr (std::is_floating_point_v<T>) {
    w.write_float(static_cast<double>(value));
  } else if constexpr (std::is_same_v<T, std::string>) {
    w.write_text(value);
  } else if constexpr (std::is_same_v<T, std::vector<std::uint8_t>> || is_byte_array<T>::value) {
    // Byte data: an array of integers, never a byte string.
    w.write_byte_array(value);
  } else if constexpr (rec::is_optional_v<T>) {
    if (value) {
      write(w, *value);
    } else {
      w.write_null();
    }
  } else if constexpr (is_vector<T>::value || is_set<T>::value) {
    w.write_array(value.size());
    for (const auto& e : value) write(w, e);
  } else if constexpr (is_map<T>::value) {
    // std::map keeps keys ordered (std::string by bytes), so the written order is ascending.
    w.write_map(value.size());
    for (const auto& [k, v] : value) {
      write(w, k);
      write(w, v);
    }
  } else if constexpr (rec::NamedEnum<T>) {
    write_enum(w, value);
  } else if constexpr (rec::Described<T>) {
    write_record(w, value);
  } else {
    static_assert(sizeof(T) == 0, "no CBOR codec for this type");
  }
}

namespace detail {

// The list reader: an array (definite or indefinite), or a byte string offered byte by byte.
template <class Container, class Add>
Container read_list(Reader& r, Add add) {
  using E = typename Container::value_type;
  r.skip_tags();
  const Head head = r.peek();
  Container out;
  if (head.major == Major::Bytes) {
    r.next();
    std::vector<std::uint8_t> bytes;
    r.bytes_body(head, bytes);
    for (std::uint8_t b : bytes) {
      if constexpr (std::is_integral_v<E> && std::is_unsigned_v<E> && !std::is_same_v<E, bool>) {
        add(out, static_cast<E>(b));
      } else {
        Reader::fail_invalid_type_text(describe_integer(Integer{false, b}), expecting<E>());
      }
    }
    return out;
  }
  if (head.major != Major::Array) r.fail_invalid_type(head, "array");
  r.next();
  r.enter();
  if constexpr (is_vector<Container>::value) {
    // Never reserve more elements than the remaining bytes could hold, nor more than 1 MiB.
    if (!head.indefinite()) out.reserve(list_reservation(head.arg, r.remaining(), sizeof(E)));
  }
  Seq seq(r, head);
  while (seq.next()) add(out, read<E>(r));
  r.leave();
  return out;
}

}  // namespace detail

template <class T>
T read(Reader& r) {
  if constexpr (has_codec<T>) {
    return Codec<T>::read(r);
  } else if constexpr (std::is_same_v<T, bool>) {
    return read_bool(r);
  } else if constexpr (std::is_same_v<T, std::uint64_t>) {
    return read_u64(r);
  } else if constexpr (std::is_integral_v<T> && std::is_unsigned_v<T>) {
    return narrow_unsigned<T>(read_u64(r));
  } else if constexpr (std::is_same_v<T, std::int64_t>) {
    return read_i64(r);
  } else if constexpr (std::is_integral_v<T>) {
    return narrow_signed<T>(read_i64(r));
  } else if constexpr (std::is_floating_point_v<T>) {
    return static_cast<T>(read_float(r));
  } else if constexpr (std::is_same_v<T, std::string>) {
    return read_text(r);
  } else if constexpr (std::is_same_v<T, std::vector<std::uint8_t>>) {
    return read_byte_data(r);
  } else if constexpr (is_byte_array<T>::value) {
    const std::vector<std::uint8_t> bytes = read_byte_data(r);
    T out{};
    if (bytes.size() != out.size()) {
      Reader::fail(fmt::format("invalid length {}, expected an array of length {}", bytes.size(),
                               out.size()));
    }
    std::copy(bytes.begin(), bytes.end(), out.begin());
    return out;
  } else if constexpr (rec::is_optional_v<T>) {
    // Only an untagged null or undefined is "absent"; a tagged null is read as the value.
    const std::uint8_t b = r.peek_byte();
    if (b == 0xf6 || b == 0xf7) {
      r.next();
      return std::nullopt;
    }
    return T{read<typename T::value_type>(r)};
  } else if constexpr (is_vector<T>::value) {
    return detail::read_list<T>(r, [](T& c, auto&& e) { c.push_back(std::move(e)); });
  } else if constexpr (is_set<T>::value) {
    return detail::read_list<T>(r, [](T& c, auto&& e) { c.insert(std::move(e)); });
  } else if constexpr (is_map<T>::value) {
    r.skip_tags();
    const Head head = r.peek();
    if (head.major != Major::Map) r.fail_invalid_type(head, "map");
    r.next();
    r.enter();
    T out;
    Seq seq(r, head);
    while (seq.next()) {
      auto key = read<typename T::key_type>(r);
      auto value = read<typename T::mapped_type>(r);
      out.insert_or_assign(std::move(key), std::move(value));  // a later key wins
    }
    r.leave();
    return out;
  } else if constexpr (rec::NamedEnum<T>) {
    return read_enum<T>(r);
  } else if constexpr (rec::Described<T>) {
    return read_record<T>(r);
  } else {
    static_assert(sizeof(T) == 0, "no CBOR codec for this type");
  }
}

// Whole-buffer helpers. decode reads one item from the front and ignores what follows it.
template <class T>
std::vector<std::uint8_t> encode(const T& value) {
  std::vector<std::uint8_t> out;
  Writer w(out);
  write(w, value);
  return out;
}

// The length encode would give, counted without keeping the bytes.
template <class T>
std::uint64_t encoded_size(const T& value) {
  Writer w{Writer::CountOnly{}};
  write(w, value);
  return w.counted();
}

template <class T>
T decode(std::span<const std::uint8_t> bytes) {
  Reader r(bytes);
  return read<T>(r);
}

}  // namespace vorn::cbor

// A record's writer and reader compiled once. VORN_CBOR_EXTERN(T), at global scope after T's field
// table in T's header, tells every file that reads or writes T to call the compiled pair instead of
// instantiating T's whole codec again; VORN_CBOR_INSTANTIATE(T) in one .cpp of T's library compiles
// it. Take fully qualified names.
#define VORN_CBOR_EXTERN(...)                                                                   \
  extern template void vorn::cbor::write<__VA_ARGS__>(vorn::cbor::Writer&, const __VA_ARGS__&); \
  extern template __VA_ARGS__ vorn::cbor::read<__VA_ARGS__>(vorn::cbor::Reader&)
#define VORN_CBOR_INSTANTIATE(...)                                                       \
  template void vorn::cbor::write<__VA_ARGS__>(vorn::cbor::Writer&, const __VA_ARGS__&); \
  template __VA_ARGS__ vorn::cbor::read<__VA_ARGS__>(vorn::cbor::Reader&)
