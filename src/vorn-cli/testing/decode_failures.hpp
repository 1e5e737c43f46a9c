// The one-line texts the client prints when a daemon's answer does not read as the record the
// caller expects.
#pragma once

#include <exception>
#include <string>
#include <string_view>

#include "vorn-cli/client.hpp"
#include "vorn-cli/dispatch.hpp"

namespace vorn::cli::api::decoding {

// The one-line text of reading `body` as T the way the client reads an answer to "/x", or
// "<no error>".
template <class T>
std::string read_failure(std::string_view body) {
  try {
    decode_json<T>(body, "/x");
  } catch (...) {
    return one_line(std::current_exception());
  }
  return "<no error>";
}

// The text of an answer to "/x" refused for `reason`.
inline std::string failed(std::string_view reason) {
  return "failed to decode the daemon's response to /x: " + std::string(reason);
}

}  // namespace vorn::cli::api::decoding
