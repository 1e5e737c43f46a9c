// `vorn service`: create, list, inspect, scale, update and remove services, and list their
// tasks. Every request waits for the answer before the next; nothing waits for convergence.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vorn-cli/api/client.hpp"
#include "vorn-cli/api/service.hpp"
#include "vorn-cli/cmd/parse.hpp"
#include "vorn-cli/cmd/service_spec.hpp"
#include "vorn-cli/cmd/tree.hpp"
#include "vorn-cli/output.hpp"

namespace vorn::cli::cmd::service {

boost::asio::awaitable<std::uint8_t> execute(const Host& host, Streams& streams,
                                             const ServiceCommand& command);

// SERVICE=REPLICAS split at the first "=": the name as typed and the count.
std::pair<std::string, std::uint64_t> parse_scale(std::string_view text);

// Fetches the service by the name given, runs `change` on a copy of its specification and posts
// the copy to the fetched ID with the fetched version: the answer's warnings. A failing change
// sends nothing; a version conflict is reported, not retried.
boost::asio::awaitable<std::vector<std::string>> update(
    const Host& host, const std::string& name,
    const std::function<void(api::cluster::ServiceSpec&)>& change);

// The ID of the first listed object named exactly as each reference's source (`objects` holds
// name and ID pairs in reply order). Throws "{kind} not found: {name}" for a missing one.
IdMap resolve_ids(const std::vector<std::pair<std::string, std::string>>& objects,
                  const std::vector<FileRef>& references, std::string_view kind);

boost::asio::awaitable<std::uint8_t> create(const Host& host, Streams& streams,
                                            const CreateArgs& args);
boost::asio::awaitable<std::uint8_t> ps(const Host& host, Streams& streams, const PsArgs& args);
boost::asio::awaitable<std::uint8_t> inspect(const Host& host, Streams& streams,
                                             const InspectArgs& args);
boost::asio::awaitable<std::uint8_t> scale(const Host& host, Streams& streams,
                                           const ScaleArgs& args);

}  // namespace vorn::cli::cmd::service
