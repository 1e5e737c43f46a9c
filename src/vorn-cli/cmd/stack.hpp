// `vorn stack`: the swarm stack verbs on the compose machinery. `deploy`, `rm` and `config` run
// the compose verbs under a stack name; `ls`, `services` and `ps` read the services labelled
// with it.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <string>
#include <vector>

#include "vorn-base/async/clock.hpp"
#include "vorn-cli/api/client.hpp"
#include "vorn-cli/api/service.hpp"
#include "vorn-cli/cmd/tree.hpp"
#include "vorn-cli/compose/locate.hpp"
#include "vorn-cli/output.hpp"

namespace vorn::cli::cmd::stack {

boost::asio::awaitable<std::uint8_t> execute(const Host& host, Streams& streams,
                                             const StackCommand& command,
                                             const compose::Surroundings& around, Clock& clock);

boost::asio::awaitable<std::uint8_t> ls(const Host& host, Streams& streams);
boost::asio::awaitable<std::uint8_t> services(const Host& host, Streams& streams,
                                              const ServicesArgs& args);
boost::asio::awaitable<std::uint8_t> ps(const Host& host, Streams& streams, const PsArgs& args,
                                        Clock& clock);
boost::asio::awaitable<std::uint8_t> rm(const Host& host, Streams& streams, const RmArgs& args,
                                        const compose::Surroundings& around, Clock& clock);
boost::asio::awaitable<std::uint8_t> config(const Host& host, Streams& streams,
                                            const ConfigArgs& args,
                                            const compose::Surroundings& around, Clock& clock);

// The services whose project label is exactly `stack`, in the daemon's order.
boost::asio::awaitable<std::vector<api::cluster::Service>> stack_services(const Host& host,
                                                                          const std::string& stack);

}  // namespace vorn::cli::cmd::stack
