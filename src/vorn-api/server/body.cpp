/*
 * Tells blank bodies from others and words the refusals that read_body returns.
 */
#include "vorn-api/server/body.hpp"

namespace vorn::api {

// An empty body counts as blank; one byte outside the five listed ends the scan with false.
bool is_blank_body(std::string_view bytes) noexcept {
  for (char c : bytes) {
    if (c != ' ' && c != '\t' && c != '\n' && c != '\f' && c != '\r') return false;
  }
  return true;
}

BodyError body_too_large(std::size_t size, std::size_t max) {
  return {fmt::format("request body is too large ({} bytes, maximum {})", size, max)};
}

BodyError invalid_body(const json::JsonError& error) {
  return {fmt::format("invalid JSON in request body: {}", error.what())};
}

}  // namespace vorn::api
