// `vorn secret` and `vorn config`: create, list, inspect and remove the cluster's secrets and
// configs. The two groups share one implementation and differ only in their paths, words,
// payload limits and list columns.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <string>
#include <vector>

#include "vorn-cli/api/client.hpp"
#include "vorn-cli/api/secret.hpp"
#include "vorn-cli/cmd/tree.hpp"
#include "vorn-cli/output.hpp"

namespace vorn::cli::cmd::secret {

// Runs one verb: 0, or 1 when an item of `inspect` or `rm` failed; `create` and `ls` throw.
boost::asio::awaitable<std::uint8_t> execute(const Host& host, Streams& streams,
                                             const SecretCommand& command);
boost::asio::awaitable<void> create(const Host& host, Streams& streams, const CreateArgs& args);
boost::asio::awaitable<std::uint8_t> inspect(const Host& host, Streams& streams,
                                             const InspectArgs& args);
boost::asio::awaitable<std::uint8_t> remove(const Host& host, Streams& streams, const RmArgs& args);

// The payload named by `file` ("-" is standard input), read with blocking reads. A regular file
// at or over the limit is refused from its size without being read; other input is read only up
// to the limit.
std::string read_payload(const std::string& file);
// The body of the create request; refuses a payload at or over the limit before the labels.
api::cluster::SecretSpec create_body(const CreateArgs& args, const std::string& payload);
// The whole `ls` output.
std::string render(const std::vector<api::cluster::Secret>& secrets, const LsArgs& args,
                   std::int64_t now);

}  // namespace vorn::cli::cmd::secret

namespace vorn::cli::cmd::config {

boost::asio::awaitable<std::uint8_t> execute(const Host& host, Streams& streams,
                                             const ConfigCommand& command);
boost::asio::awaitable<void> create(const Host& host, Streams& streams, const CreateArgs& args);
boost::asio::awaitable<std::uint8_t> inspect(const Host& host, Streams& streams,
                                             const InspectArgs& args);
boost::asio::awaitable<std::uint8_t> remove(const Host& host, Streams& streams, const RmArgs& args);

std::string read_payload(const std::string& file);
api::cluster::ConfigSpec create_body(const CreateArgs& args, const std::string& payload);
std::string render(const std::vector<api::cluster::Config>& configs, const LsArgs& args,
                   std::int64_t now);

}  // namespace vorn::cli::cmd::config
