// `vorn compose`: one compose file deployed as cluster services. `up` applies the plan (networks,
// the secret and config lookup, services created or updated, orphans), `down` removes what
// carries the project's label, `ps` lists its tasks and `config` prints the plan. Nothing is
// stored outside the cluster: the label is the only record of a project.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <string>
#include <vector>

#include "vorn-base/async/clock.hpp"
#include "vorn-cli/api/client.hpp"
#include "vorn-cli/api/image.hpp"
#include "vorn-cli/api/task.hpp"
#include "vorn-cli/cmd/tree.hpp"
#include "vorn-cli/compose/locate.hpp"
#include "vorn-cli/output.hpp"

namespace vorn::cli::cmd::compose {

inline constexpr const char* kProjectLabel = "com.docker.compose.project";

boost::asio::awaitable<std::uint8_t> execute(const Host& host, Streams& streams,
                                             const ComposeArgs& args, const Surroundings& around,
                                             Clock& clock);

boost::asio::awaitable<std::uint8_t> up(const Host& host, const Located& located,
                                        const UpArgs& args, Streams& streams,
                                        const Surroundings& around);
boost::asio::awaitable<void> up_networks(const Host& host, const cli::compose::plan::Plan& plan,
                                         Streams& streams);
boost::asio::awaitable<std::uint8_t> up_services(const Host& host,
                                                 const cli::compose::plan::Plan& plan,
                                                 const Located& located, const UpArgs& args,
                                                 Streams& streams);

boost::asio::awaitable<std::uint8_t> down(const Host& host, const Located& located,
                                          const DownArgs& args, Streams& streams, Clock& clock);
// Removes one network, waiting out the 409 of tasks still attached for at most 90 s.
boost::asio::awaitable<void> remove_network(const Host& host, const api::Network& network,
                                            Streams& streams, Clock& clock);

boost::asio::awaitable<std::uint8_t> ps(const Host& host, const Located& located,
                                        const PsArgs& args, Streams& streams, Clock& clock);

// The tasks of one service, by the daemon's service filter.
boost::asio::awaitable<std::vector<api::cluster::Task>> service_tasks(const Host& host,
                                                                      const std::string& service);
// The task table of `service ps` with the node names of GET /nodes (none when that fails).
boost::asio::awaitable<std::string> task_table(const Host& host,
                                               const std::vector<api::cluster::Task>& tasks,
                                               bool no_trunc, bool quiet, Clock& clock);

std::uint8_t config(const Located& located, const ConfigArgs& args, Streams& streams,
                    const Surroundings& around);

}  // namespace vorn::cli::cmd::compose
