// Engine API wire records shared by every family: the string-or-list request value, the error
// body, the identifier answer and the object version.
//
// Every wire record is a plain struct with default member initialisers and one field table
// (record.hpp); vorn-base's JSON engine reads and writes it (json_record.hpp) with the policy
// `Strict`. Request records read every key as optional, keeping the initialiser when a key is
// missing; answer records are written with each member under its WriteRule.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <variant>
#include <vector>

#include "vorn-base/codec/json_record.hpp"
#include "vorn-base/codec/record.hpp"

namespace vorn::api::types {

using rec::field;
using rec::record;
using Rule = rec::WriteRule;

// A request value that is one text or a list of texts (`Cmd`, `Entrypoint`).
struct StringOrList {
  std::variant<std::string, std::vector<std::string>> value;

  // The list form unchanged; the one-text form as a list of that one text.
  std::vector<std::string> into_vec() &&;
  bool operator==(const StringOrList&) const = default;
};

// The body of every failed request.
struct ErrorBody {
  std::string message;
};
constexpr auto fields(rec::tag<ErrorBody>) {
  return record("ErrorBody", field("message", &ErrorBody::message));
}

struct IdResponse {
  std::string id;
};
constexpr auto fields(rec::tag<IdResponse>) {
  return record("IdResponse", field("ID", &IdResponse::id));
}

struct ObjectVersionWire {
  std::uint64_t index = 0;
};
constexpr auto fields(rec::tag<ObjectVersionWire>) {
  return record("ObjectVersionWire", field("Index", &ObjectVersionWire::index));
}

// A record without members, written {}: `TaskDefaults` of the swarm specification.
struct EmptyObjectWire {
  bool operator==(const EmptyObjectWire&) const = default;
};
constexpr auto fields(rec::tag<EmptyObjectWire>) {
  return rec::empty_record<EmptyObjectWire>("EmptyObjectWire");
}

}  // namespace vorn::api::types

namespace vorn::json {

// Read: the whole value first (depth counted), then a string, else an array of strings; anything
// else fails with "data did not match any variant of untagged enum StringOrList". Written as the
// text or the array.
template <>
struct Codec<api::types::StringOrList> {
  static constexpr bool custom = true;
  static void write(JsonWriter& w, const api::types::StringOrList& value);
  static api::types::StringOrList read(JsonReader& r, bool redacted);
};

}  // namespace vorn::json

// Reading and writing of the records that routes read and answer are instantiated once, in the
// family's .cpp; other translation units link to those.
#define VORN_API_JSON_RECORD(T)                                                             \
  extern template T vorn::json::read<T, vorn::json::Engine>(vorn::json::JsonReader&, bool); \
  extern template void vorn::json::write<T>(vorn::json::JsonWriter&, const T&)
#define VORN_API_JSON_INSTANTIATE(T)                                                 \
  template T vorn::json::read<T, vorn::json::Engine>(vorn::json::JsonReader&, bool); \
  template void vorn::json::write<T>(vorn::json::JsonWriter&, const T&)

VORN_API_JSON_RECORD(vorn::api::types::ErrorBody);
VORN_API_JSON_RECORD(vorn::api::types::IdResponse);
