// Taking a request apart in a handler: the buffered body and the JSON body readers. Failures are
// thrown: a BackendError (400) for a body that is too large for its route or not the record's
// JSON, a Rejection for a body the server did not buffer at all (413).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "vorn-api/backend/error.hpp"
#include "vorn-api/server/body.hpp"
#include "vorn-api/server/exchange.hpp"

namespace vorn::api {

// An answer given before the handler's own work: the server's plain-text refusals.
class Rejection : public Error {
 public:
  Rejection(unsigned status, std::string text) : Error(std::move(text)), status_(status) {}
  unsigned status() const noexcept { return status_; }
  Answer to_answer() const { return Answer::text(status_, message()); }

 private:
  unsigned status_;
};

// The request body as buffered by the server; throws Rejection 413 when it was longer than
// kMaxBufferedBody.
std::string_view body_bytes(const Request& request);

// Reads the body into `T`: above `max` bytes it fails with "request body is too large ({} bytes,
// maximum {})", a blank body gives T's default, anything else must be one JSON document of T
// ("invalid JSON in request body: {}").
template <typename T>
T json_body_sized(const Request& request, std::size_t max) {
  auto read = read_body<T>(body_bytes(request), max);
  if (!read) throw BackendError::invalid(std::move(read.error().message));
  return std::move(*read);
}

// The same with the limit of most routes, 1 MiB.
template <typename T>
T json_body(const Request& request) {
  return json_body_sized<T>(request, kMaxBodyBytes);
}

}  // namespace vorn::api
