// The per-argument loops of the inspect and remove verbs: one request per name, in order; a
// failure is reported on its own line on standard error and the loop goes on.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "vorn-cli/api/client.hpp"
#include "vorn-cli/cmd/dispatch.hpp"
#include "vorn-cli/output.hpp"

namespace vorn::cli::cmd::each {

// Awaits `act(name)` for each name in turn, writing the name as given on success and the error
// in its one-line form on failure: 1 when any failed, else 0.
template <class Act>
boost::asio::awaitable<std::uint8_t> for_each(Streams& streams,
                                              const std::vector<std::string>& names, Act act) {
  std::uint8_t status = 0;
  for (const auto& name : names) {
    try {
      co_await act(name);
      streams.out(name + "\n");
    } catch (...) {
      streams.error(one_line(std::current_exception()));
      status = 1;
    }
  }
  co_return status;
}

// "{collection}/{name}" with the name as one path segment.
std::string object_path(std::string_view collection, const std::string& name);

// GET "{collection}/{name}{suffix}" for each name as a JSON document, then the documents as one
// indented array and a line feed on standard output (also when none was fetched): 1 when any
// name failed, else 0.
boost::asio::awaitable<std::uint8_t> inspect(const Host& host, Streams& streams,
                                             std::string_view collection,
                                             const std::vector<std::string>& names,
                                             std::string_view suffix = {});

// DELETE "{collection}/{name}{suffix}" for each name, writing the name as given on success: 1
// when any removal failed, else 0.
boost::asio::awaitable<std::uint8_t> remove(const Host& host, Streams& streams,
                                            std::string_view collection,
                                            const std::vector<std::string>& names,
                                            std::string_view suffix = {});

}  // namespace vorn::cli::cmd::each
