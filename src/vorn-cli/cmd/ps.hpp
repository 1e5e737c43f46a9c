// `vorn ps`: the container table.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <string>
#include <vector>

#include "vorn-cli/api/client.hpp"
#include "vorn-cli/api/container.hpp"
#include "vorn-cli/cmd/tree.hpp"
#include "vorn-cli/output.hpp"

namespace vorn::cli::cmd::ps {

boost::asio::awaitable<std::uint8_t> execute(const Host& host, Streams& streams,
                                             const PsArgs& args);
// The whole output: the table, or the ID cells alone with `quiet`.
std::string render(const std::vector<api::ContainerSummary>& containers, const PsArgs& args,
                   std::int64_t now);

}  // namespace vorn::cli::cmd::ps
