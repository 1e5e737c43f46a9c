/*
 * Turns a BackendError into the client's answer: status() maps the kind to an HTTP code, and
 * to_answer() picks the log level from that code before building the JSON body.
 */
#include "vorn-api/backend/error.hpp"

#include "vorn-base/log/log.hpp"

namespace vorn::api {

BackendError BackendError::not_a_swarm_manager() {
  return {Kind::NotASwarmManager, std::string(kNotASwarmManagerMessage)};
}

unsigned BackendError::status() const noexcept {
  switch (kind_) {
    case Kind::NotFound:
      return 404;
    case Kind::Conflict:
      return 409;
    case Kind::Invalid:
      return 400;
    case Kind::NotImplemented:
      return 501;
    case Kind::NotASwarmManager:
    case Kind::Unavailable:
      return 503;
    case Kind::Internal:
      return 500;
  }
  // The switch has no default, so compilers can warn about a Kind left out; a value outside the
  // enumeration ends here.
  return 500;
}

Answer BackendError::to_answer() const {
  const unsigned code = status();
  // 503 takes the debug branch with the 4xx codes.
  if (code == 500 || code == 501) {
    VORN_ERROR(kErrorTarget)
        .field("status", static_cast<std::uint64_t>(code))
        .field("error", logging::display(message()))
        .message("docker api request failed");
  } else {
    VORN_DEBUG(kErrorTarget)
        .field("status", static_cast<std::uint64_t>(code))
        .field("error", logging::display(message()))
        .message("docker api request rejected");
  }
  return Answer::json_error(code, message());
}

}  // namespace vorn::api
