// Reading a request body into a wire record: the size limit, the blank-body rule and the
// engine API's texts for refusals. The server layer turns a BodyError into a 400 answer.
#pragma once

#include <fmt/format.h>

#include <cstddef>
#include <string>
#include <string_view>
#include <tl/expected.hpp>

#include "vorn-base/codec/json_record.hpp"

namespace vorn::api {

// The largest body read for most routes, and for secret and config creation.
inline constexpr std::size_t kMaxBodyBytes = 1048576;
inline constexpr std::size_t kMaxObjectBodyBytes = 2097152;

struct BodyError {
  std::string message;
};

// True when the body holds only spaces, tabs, line feeds, form feeds and carriage returns.
bool is_blank_body(std::string_view bytes) noexcept;

BodyError body_too_large(std::size_t size, std::size_t max);
BodyError invalid_body(const json::JsonError& error);

// A body longer than `max` is refused before reading ("request body is too large ({} bytes,
// maximum {})"); a blank body gives the record's default without reading; anything else is read
// as one JSON document followed by nothing but white space ("invalid JSON in request body: {}"),
// under the engine's reading rules (json::Engine: null is "not set", keys match in any case).
template <class T>
tl::expected<T, BodyError> read_body(std::string_view bytes, std::size_t max = kMaxBodyBytes) {
  if (bytes.size() > max) return tl::unexpected(body_too_large(bytes.size(), max));
  if (is_blank_body(bytes)) return T{};
  try {
    return json::from_json<T, json::Engine>(bytes);
  } catch (const json::JsonError& e) {
    return tl::unexpected(invalid_body(e));
  }
}

}  // namespace vorn::api
