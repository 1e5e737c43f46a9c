// The per-argument loops of the inspect and remove verbs: one request per name, in order; a
// failure is reported on its own line on standard error and the loop goes on.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "vorn-cli/client.hpp"
#include "vorn-cli/output.hpp"

namespace vorn::cli::cmd::each {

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
