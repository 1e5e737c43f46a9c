// Writes any object-model record in one of the other forms its reader must accept: entries in
// another order, indefinite lengths and chunked texts, byte-string keys, tags in front of values,
// undefined for null, unknown keys with nested values, absent optional keys left out, byte
// vectors as byte strings. The walk follows the field tables, so a style only touches the places
// where the reading rules allow it (label-map keys stay text, enumeration maps stay definite).
// With no style set the bytes equal the record writer's.
#pragma once

#include <algorithm>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "vorn-base/codec/cbor.hpp"
#include "vorn-base/codec/cbor_record.hpp"
#include "vorn-base/testing/cbor_hex.hpp"
#include "vorn-core/objects.hpp"
#include "vorn-core/store_types.hpp"

namespace vorn::core::testing {

struct Style {
  bool reorder = false;       // record entries in reverse order
  bool indefinite = false;    // maps and arrays of indefinite length, texts in chunks
  bool byte_keys = false;     // record keys and variant keys as byte strings
  bool tagged = false;        // tags in front of every value whose reader skips them
  bool undefined = false;     // undefined in place of null
  bool unknown = false;       // an unknown key with a deeply mixed value in every record map
  bool omit_absent = false;   // absent optional and default-valued keys left out
  bool byte_strings = false;  // byte vectors as byte strings

  std::string name() const {
    std::string out;
    auto add = [&](bool on, const char* n) {
      if (!on) return;
      if (!out.empty()) out += "+";
      out += n;
    };
    add(reorder, "reorder");
    add(indefinite, "indefinite");
    add(byte_keys, "byte_keys");
    add(tagged, "tagged");
    add(undefined, "undefined");
    add(unknown, "unknown");
    add(omit_absent, "omit_absent");
    add(byte_strings, "byte_strings");
    return out.empty() ? "plain" : out;
  }
};

class StyledWriter {
 public:
  StyledWriter(std::vector<std::uint8_t>& out, Style style) : out_(out), w_(out), s_(style) {}

  template <class T>
  void value(const T& v) {
    if constexpr (std::is_same_v<T, Duration>) {
      pair("secs", v.seconds, "nanos", v.nanos);
    } else if constexpr (std::is_same_v<T, Timestamp>) {
      pair("secs_since_epoch", static_cast<std::uint64_t>(v.seconds), "nanos_since_epoch", v.nanos);
    } else if constexpr (std::is_same_v<T, Id>) {
      text(v.str());
    } else if constexpr (std::is_same_v<T, Version>) {
      tag();
      w_.write_unsigned(v.value);
    } else if constexpr (std::is_same_v<T, ServiceMode>) {
      service_mode(v);
    } else if constexpr (std::is_same_v<T, StoreObject>) {
      variant_head(to_string(v.kind()));
      std::visit([&](const auto& o) { record(o); }, v.value);
    } else if constexpr (std::is_same_v<T, StoreAction>) {
      store_action(v);
    } else if constexpr (std::is_same_v<T, Proposal>) {
      proposal(v);
    } else if constexpr (requires { write_styled(*this, v); }) {
      // A custom codec of a library above this one, which brings its styled form along
      // (found by argument-dependent lookup).
      write_styled(*this, v);
    } else if constexpr (cbor::has_codec<T>) {
      static_assert(sizeof(T) == 0, "a custom codec the styled writer does not know");
    } else if constexpr (std::is_same_v<T, bool>) {
      tag();
      w_.write_bool(v);
    } else if constexpr (std::is_integral_v<T> && std::is_unsigned_v<T>) {
      tag();
      w_.write_unsigned(v);
    } else if constexpr (std::is_integral_v<T>) {
      tag();
      w_.write_signed(v);
    } else if constexpr (std::is_floating_point_v<T>) {
      tag();
      w_.write_float(static_cast<double>(v));
    } else if constexpr (std::is_same_v<T, std::string>) {
      text(v);
    } else if constexpr (std::is_same_v<T, std::vector<std::uint8_t>> ||
                         cbor::is_byte_array<T>::value) {
      byte_data(std::vector<std::uint8_t>(v.begin(), v.end()));
    } else if constexpr (rec::is_optional_v<T>) {
      if (v) {
        value(*v);
      } else {
        null();
      }
    } else if constexpr (cbor::is_vector<T>::value || cbor::is_set<T>::value) {
      tag();
      open(0x80, v.size());
      for (const auto& e : v) value(e);
      close();
    } else if constexpr (cbor::is_map<T>::value) {
      tag();
      open(0xa0, v.size());
      for (const auto& [k, e] : v) {
        value(k);  // keys of data maps are values (text or integers), never byte strings
        value(e);
      }
      close();
    } else if constexpr (rec::NamedEnum<T>) {
      tag();
      w_.write_text(rec::enum_name(v));  // a bare name is always definite text
    } else if constexpr (rec::Described<T>) {
      record(v);
    } else {
      static_assert(sizeof(T) == 0, "no styled form for this type");
    }
  }

  template <rec::Described T>
  void record(const T& v) {
    tag();
    static constexpr auto table = rec::table_of<T>();
    std::vector<std::function<void()>> entries;
    rec::for_each_field(table, [&](const auto& f, auto) {
      using M = typename std::decay_t<decltype(f)>::Member;
      if (s_.omit_absent) {
        if constexpr (rec::is_optional_v<M>) {
          if (!f.get(v)) return;
        }
        if (f.missing == rec::Missing::Default && f.get(v) == f.get(T{})) return;
      }
      entries.push_back([this, &v, f] {
        key(f.key);
        value(f.get(v));
      });
    });
    if (s_.unknown) {
      entries.insert(entries.begin() + static_cast<std::ptrdiff_t>(entries.size() / 2), [this] {
        key("zz_not_a_field");
        unknown_value();
      });
    }
    if (s_.reorder) std::reverse(entries.begin(), entries.end());
    open(0xa0, entries.size());
    for (const auto& e : entries) e();
    close();
  }

  // The parts of an externally tagged enumeration, for the styled forms of custom codecs:
  // a variant without data (its name), and the head of one with data (the data follows).
  void unit_variant(std::string_view name) {
    tag();
    w_.write_text(name);
  }
  void data_variant(std::string_view name) { variant_head(name); }

 private:
  void tag() {
    if (!s_.tagged) return;
    static constexpr std::uint64_t kTags[] = {55799, 0, 1, 32, 24, 1000};
    w_.write_tag(kTags[tag_count_++ % std::size(kTags)]);
    if (tag_count_ % 4 == 0) w_.write_tag(55799);  // now and then two tags in a row
  }

  void key(std::string_view k) {
    tag();
    if (s_.byte_keys) {
      w_.write_bytes(std::span(reinterpret_cast<const std::uint8_t*>(k.data()), k.size()));
    } else {
      w_.write_text(k);
    }
  }

  void text(std::string_view t) {
    tag();
    if (!s_.indefinite) {
      w_.write_text(t);
      return;
    }
    // Chunks that split the text at a character boundary (each chunk is valid UTF-8 alone),
    // and an empty chunk for good measure.
    out_.push_back(0x7f);
    std::size_t cut = t.size() / 2;
    while (cut > 0 && cut < t.size() && (static_cast<unsigned char>(t[cut]) & 0xc0) == 0x80) {
      --cut;
    }
    w_.write_text(t.substr(0, cut));
    w_.write_text("");
    w_.write_text(t.substr(cut));
    out_.push_back(0xff);
  }

  void null() { out_.push_back(s_.undefined ? 0xf7 : 0xf6); }

  void byte_data(const std::vector<std::uint8_t>& bytes) {
    tag();
    if (s_.byte_strings) {
      if (s_.indefinite) {
        out_.push_back(0x5f);
        const std::size_t half = bytes.size() / 2;
        w_.write_bytes(std::span(bytes).first(half));
        w_.write_bytes(std::span(bytes).subspan(half));
        out_.push_back(0xff);
      } else {
        w_.write_bytes(bytes);
      }
      return;
    }
    open(0x80, bytes.size());
    for (std::uint8_t b : bytes) {
      tag();
      w_.write_unsigned(b);
    }
    close();
  }

  void open(std::uint8_t major_bits, std::size_t n) {
    if (s_.indefinite) {
      out_.push_back(static_cast<std::uint8_t>(major_bits | 31));
      open_.push_back(true);
    } else {
      if (major_bits == 0x80) {
        w_.write_array(n);
      } else {
        w_.write_map(n);
      }
      open_.push_back(false);
    }
  }

  void close() {
    if (open_.back()) out_.push_back(0xff);
    open_.pop_back();
  }

  void pair(std::string_view k1, std::uint64_t v1, std::string_view k2, std::uint64_t v2) {
    tag();
    open(0xa0, 2);
    auto one = [&](std::string_view k, std::uint64_t v) {
      key(k);
      tag();
      w_.write_unsigned(v);
    };
    if (s_.reorder) {
      one(k2, v2);
      one(k1, v1);
    } else {
      one(k1, v1);
      one(k2, v2);
    }
    close();
  }

  // The one-entry map of a variant with data: always definite, its key a text or byte string.
  void variant_head(std::string_view name) {
    tag();
    w_.write_map(1);
    key(name);
  }

  void service_mode(const ServiceMode& m) {
    if (const auto* r = std::get_if<ServiceMode::Replicated>(&m.value)) {
      variant_head("replicated");
      record(*r);
    } else if (std::holds_alternative<ServiceMode::Global>(m.value)) {
      tag();
      w_.write_text("global");
    } else if (const auto* j = std::get_if<ServiceMode::ReplicatedJob>(&m.value)) {
      variant_head("replicated_job");
      record(*j);
    } else {
      tag();
      w_.write_text("global_job");
    }
  }

  void store_action(const StoreAction& a) {
    if (const auto* c = std::get_if<StoreAction::Create>(&a.value)) {
      variant_head("create");
      value(c->object);
    } else if (const auto* u = std::get_if<StoreAction::Update>(&a.value)) {
      variant_head("update");
      value(u->object);
    } else {
      variant_head("remove");
      record(std::get<StoreAction::Remove>(a.value));
    }
  }

  // A proposal's record, its claims key left out when there are none (as its writer does).
  void proposal(const Proposal& p) {
    tag();
    std::vector<std::function<void()>> entries{[this, &p] {
      key("actions");
      value(p.actions);
    }};
    if (!p.claims.empty()) {
      entries.push_back([this, &p] {
        key("claims");
        value(p.claims);
      });
    }
    if (s_.unknown) {
      entries.insert(entries.begin() + static_cast<std::ptrdiff_t>(entries.size() / 2), [this] {
        key("zz_not_a_field");
        unknown_value();
      });
    }
    if (s_.reorder) std::reverse(entries.begin(), entries.end());
    open(0xa0, entries.size());
    for (const auto& e : entries) e();
    close();
  }

  // A value no record knows: nested maps and arrays of every kind, tags, floats, big numbers,
  // byte strings, null, undefined, booleans, indefinite lengths.
  void unknown_value() {
    static const std::vector<std::uint8_t> kValue = cbor::testing::from_hex(
        "a4"                                                            // map of 4
        "61 61 83 01 20 f9 3e00"                                        // "a": [1, -1, 1.5]
        "61 62 9f 81 81 a1 00 80 c2 49 010000000000000000 f6 f7 f5 ff"  // "b": [[[{0: []}]], ...]
        "61 63 bf 41 78 5f 41 00 ff 62 c3 a9 fb 3ff199999999999a ff"  // "c": {h'78': ..., "é": 1.1}
        "61 64 d9 d9f7 d8 20 a0");                                    // "d": tagged empty map
    out_.insert(out_.end(), kValue.begin(), kValue.end());
  }

  std::vector<std::uint8_t>& out_;
  cbor::Writer w_;
  Style s_;
  std::size_t tag_count_ = 0;
  std::vector<bool> open_;
};

template <class T>
std::vector<std::uint8_t> encode_styled(const T& value, Style style) {
  std::vector<std::uint8_t> out;
  StyledWriter w(out, style);
  w.value(value);
  return out;
}

}  // namespace vorn::core::testing
