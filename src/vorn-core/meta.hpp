// Version metadata of stored objects, and the name and labels (annotations) objects carry.
#pragma once

#include <compare>
#include <cstdint>
#include <map>
#include <string>

#include "vorn-base/codec/cbor_record.hpp"
#include "vorn-base/codec/cbor_time.hpp"
#include "vorn-base/codec/record_debug.hpp"
#include "vorn-base/text/time.hpp"

namespace vorn::core {

using Labels = std::map<std::string, std::string>;

// The version of a stored object: the consensus log index of the entry that last created or
// updated it; 0 for an object not yet stored. Written as a plain unsigned integer.
struct Version {
  std::uint64_t value = 0;
  friend auto operator<=>(const Version&, const Version&) = default;
  friend bool operator==(const Version&, const Version&) = default;
};

struct Meta {
  Version version;
  Timestamp created_at;
  Timestamp updated_at;

  // Version 0, both time stamps one reading of the system clock.
  static Meta create();
  // The same with a given instant (tests, and callers that read the clock themselves).
  static Meta at(Timestamp now) { return Meta{Version{0}, now, now}; }

  bool operator==(const Meta&) const = default;
};

constexpr auto fields(rec::tag<Meta>) {
  using T = Meta;
  return rec::record("Meta", rec::field("version", &T::version),
                     rec::field("created_at", &T::created_at),
                     rec::field("updated_at", &T::updated_at));
}

struct Annotations {
  std::string name;
  Labels labels;
  bool operator==(const Annotations&) const = default;
};

constexpr auto fields(rec::tag<Annotations>) {
  using T = Annotations;
  return rec::record("Annotations", rec::field("name", &T::name), rec::field("labels", &T::labels));
}

}  // namespace vorn::core

namespace vorn::cbor {
template <>
struct Codec<core::Version> {
  static constexpr bool custom = true;
  static void write(Writer& w, const core::Version& v) { w.write_unsigned(v.value); }
  static core::Version read(Reader& r) { return core::Version{read_u64(r)}; }
  static std::string expecting() { return "integer"; }
};
}  // namespace vorn::cbor

namespace vorn::rec {
template <>
struct Debug<core::Version> {
  static constexpr bool custom = true;
  static void append(std::string& out, const core::Version& v) {
    out += fmt::format("Version({})", v.value);
  }
};
}  // namespace vorn::rec

VORN_CBOR_EXTERN(vorn::core::Meta);
VORN_CBOR_EXTERN(vorn::core::Annotations);
