// Builds expected CBOR bytes item by item in tests, independently of the field tables.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vorn-base/codec/cbor.hpp"
#include "vorn-base/codec/cbor_record.hpp"
#include "vorn-base/codec/record.hpp"
#include "vorn-base/testing/cbor_hex.hpp"

namespace vorn::core::testing {

// Each call appends to one byte vector and returns the builder, so calls chain in wire order.
// map(n) and arr(n) write only the head: the caller must follow with exactly n pairs or n items,
// as nothing here counts them.
class B {
 public:
  B& map(std::uint64_t n) { return w_.write_map(n), *this; }
  B& arr(std::uint64_t n) { return w_.write_array(n), *this; }
  B& text(std::string_view s) { return w_.write_text(s), *this; }
  B& u(std::uint64_t v) { return w_.write_unsigned(v), *this; }
  B& i(std::int64_t v) { return w_.write_signed(v), *this; }
  B& null() { return w_.write_null(), *this; }
  B& boolean(bool b) { return w_.write_bool(b), *this; }
  B& f(double v) { return w_.write_float(v), *this; }
  // Goes past the writer, so a test can spell out forms that the writer's own calls would not
  // produce.
  B& hex(std::string_view h) {
    const auto bytes = cbor::testing::from_hex(h);
    out_.insert(out_.end(), bytes.begin(), bytes.end());
    return *this;
  }
  B& raw(const std::vector<std::uint8_t>& bytes) {
    out_.insert(out_.end(), bytes.begin(), bytes.end());
    return *this;
  }
  B& duration(std::uint64_t s, std::uint32_t ns) {
    return map(2).text("secs").u(s).text("nanos").u(ns);
  }
  B& ts(std::uint64_t s, std::uint32_t ns) {
    return map(2).text("secs_since_epoch").u(s).text("nanos_since_epoch").u(ns);
  }
  // Writes an array of unsigned integers, not a byte string: {1, 2} becomes 82 01 02.
  B& byte_data(const std::vector<std::uint8_t>& data) {
    arr(data.size());
    for (auto b : data) u(b);
    return *this;
  }
  B& empty_labels() { return map(0); }
  B& annotations(std::string_view name) {
    return map(2).text("name").text(name).text("labels").map(0);
  }

  const std::vector<std::uint8_t>& bytes() const { return out_; }
  // The conversions let a finished chain stand where bytes are expected. They refer to the
  // builder's own vector, so the result must not outlive the builder.
  operator const std::vector<std::uint8_t>&() const { return out_; }
  operator std::span<const std::uint8_t>() const { return out_; }

 private:
  std::vector<std::uint8_t> out_;
  // Declared after out_, which it writes to, because members are initialised in declaration order.
  cbor::Writer w_{out_};
};

// A record's map as (key, value bytes) pairs, in the order its writer writes them, to drop,
// replace, repeat or reorder keys; and such pairs written back as one map.
using MapEntries = std::vector<std::pair<std::string, std::vector<std::uint8_t>>>;

template <rec::Described T>
MapEntries entries_of(const T& value) {
  MapEntries out;
  rec::for_each_field(rec::table_of<T>(), [&](const auto& f, auto) {
    out.emplace_back(std::string(f.key), cbor::encode(f.get(value)));
  });
  return out;
}

// The head counts the pairs as given, so a repeated key is counted and written twice. Values are
// already encoded and go in unchanged.
inline std::vector<std::uint8_t> map_from(const MapEntries& entries) {
  B b;
  b.map(entries.size());
  for (const auto& [k, v] : entries) b.text(k).raw(v);
  return b.bytes();
}

}  // namespace vorn::core::testing
