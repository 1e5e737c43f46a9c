// Shared pieces of the program's API records: the field helpers for writing rules, and the
// records every family uses.
//
// Every record is read under the `json::Cli` policy: a plain `rec::field(...)` reads absent or
// null as the empty value; `.strict()` refuses null; an optional field (std::optional member:
// absent or null reads as no value) is `optional(...)` and is left out when it holds none.
#pragma once

#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "vorn-base/codec/json_record.hpp"
#include "vorn-base/codec/record.hpp"

namespace vorn::cli::api {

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
  return rec::record("ObjectVersion", rec::field("Index", &ObjectVersion::index));
}

// The JSON body of a daemon error: {"message": "..."}, the key required (also read from the
// one-element array form).
struct Envelope {
  std::string message;
  bool operator==(const Envelope&) const = default;
};

constexpr auto fields(rec::tag<Envelope>) {
  return rec::record("Envelope", rec::field("message", &Envelope::message).required());
}

}  // namespace vorn::cli::api
