// The one-line texts the client prints when a daemon's answer does not read as the record the
// caller expects.
#pragma once

#include <algorithm>
#include <cstring>
#include <exception>
#include <string>
#include <string_view>
#include <vector>

#include "vorn-cli/api/client.hpp"
#include "vorn-cli/api/json_stream.hpp"
#include "vorn-cli/cmd/dispatch.hpp"

namespace vorn::cli::api::decoding {

// Reads `body` as one T the way decode_json does, handing it to `use` while the texts it views
// are alive (for the records read in place).
template <class T, class Use>
void decode_in_place(std::string_view body, std::string_view path, Use&& use) {
  try {
    json::JsonReader r(body);
    const T value = json::read<T, json::Cli>(r);
    r.finish();
    use(value);
  } catch (...) {
    throw Error(fmt::format("failed to decode the daemon's response to {}", path),
                std::current_exception());
  }
}

// The one-line text of reading `body` as T the way the client reads an answer to "/x", or
// "<no error>".
template <class T>
std::string read_failure(std::string_view body) {
  try {
    if constexpr (json::reads_in_place<T>) {
      decode_in_place<T>(body, "/x", [](const T&) {});
    } else {
      decode_json<T>(body, "/x");
    }
  } catch (...) {
    return one_line(std::current_exception());
  }
  return "<no error>";
}

// A list answer to "/x" whose bytes arrive `step` at a time handed to `each`; the one-line text
// of the failure, if reading failed, is added to `out`.
template <class T, class Each>
void read_in_pieces_to(std::string_view text, std::size_t step, Each& each,
                       std::vector<std::string>& out) {
  JsonArrayStream stream;
  try {
    for (std::size_t at = 0; at < text.size(); at += step) {
      const std::size_t n = std::min(step, text.size() - at);
      std::memcpy(stream.room(n).data(), text.data() + at, n);
      stream.added(n);
      stream.read<T>(each, false);
    }
    stream.read<T>(each, true);
  } catch (...) {
    out.push_back(one_line(std::make_exception_ptr(
        Error("failed to decode the daemon's response to /x", std::current_exception()))));
  }
}

// What a list answer to "/x" gives when its bytes arrive `step` at a time: `fields` of each T
// handed over, in order, then the one-line text of the failure if reading failed.
template <class T, class Fields>
std::vector<std::string> read_in_pieces(std::string_view text, std::size_t step, Fields fields) {
  std::vector<std::string> out;
  auto each = [&](const T& value) { out.push_back(fields(value)); };
  read_in_pieces_to<T>(text, step, each, out);
  return out;
}

// The text of an answer to "/x" refused for `reason`.
inline std::string failed(std::string_view reason) {
  return "failed to decode the daemon's response to /x: " + std::string(reason);
}

}  // namespace vorn::cli::api::decoding
