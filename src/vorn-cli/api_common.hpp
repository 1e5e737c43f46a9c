// Shared pieces of the program's API records: the field helpers that give the model's reading
// kinds and writing rules, and the records every family uses.
//
// Reading kinds: a lenient field (absent or null reads as the empty value) is `lenient(...)`; an
// optional field (std::optional member: absent or null reads as no value) is `optional(...)`
// and is left out when it holds none; a strict field (absent reads as the empty value, null is
// refused) is plain `rec::field(...)`.
#pragma once

#include <cstdint>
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

}  // namespace vorn::cli::api
