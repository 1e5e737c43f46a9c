// `vorn compose`: one compose file deployed as cluster services. `up` applies the plan (every
// object it needs checked first, then networks, services created or updated, orphans), `down`
// removes what carries the project's label, `ps` lists its tasks and `config` prints the plan.
// Nothing is stored outside the cluster: the label is the only record of a project.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "vorn-base/async/clock.hpp"
#include "vorn-cli/api/client.hpp"
#include "vorn-cli/api/image.hpp"
#include "vorn-cli/api/service.hpp"
#include "vorn-cli/api/task.hpp"
#include "vorn-cli/cmd/tree.hpp"
#include "vorn-cli/compose/locate.hpp"
#include "vorn-cli/output.hpp"

namespace vorn::cli::cmd::compose {

inline constexpr const char* kProjectLabel = "com.docker.compose.project";

boost::asio::awaitable<std::uint8_t> execute(const Host& host, Streams& streams,
                                             const ComposeArgs& args, const Surroundings& around,
                                             Clock& clock);

// `stack`: run for `vorn stack deploy` (see ComposeArgs::stack).
boost::asio::awaitable<std::uint8_t> up(const Host& host, const Located& located,
                                        const UpArgs& args, bool stack, Streams& streams,
                                        const Surroundings& around);
// What the cluster holds of the objects a plan names, read once before anything is changed.
struct Existing {
  std::vector<api::Network> networks;
  std::map<std::string, std::string> secrets;  // name to ID, only the names the plan needs
  std::map<std::string, std::string> configs;
  std::vector<api::cluster::Service> services;
};

// What one `up` has made so far: the networks it created (name, ID) and the networks the
// services it created or updated attach to.
struct UpProgress {
  std::vector<std::pair<std::string, std::string>> made_networks;
  std::set<std::string> in_use;
  void joined(const api::cluster::ServiceSpec& spec);
};

// Reads the networks, the needed secrets and configs and the services, and refuses before any
// change: an external network that is missing, a network or service of the plan's name that
// another owner holds, a secret or config that does not exist.
boost::asio::awaitable<Existing> look_around(const Host& host,
                                             const cli::compose::plan::Plan& plan);
boost::asio::awaitable<void> up_networks(const Host& host, const cli::compose::plan::Plan& plan,
                                         const Existing& existing, Streams& streams,
                                         UpProgress& progress);
boost::asio::awaitable<std::uint8_t> up_services(const Host& host,
                                                 const cli::compose::plan::Plan& plan,
                                                 const Existing& existing, const Located& located,
                                                 const UpArgs& args, Streams& streams,
                                                 UpProgress& progress);
// After a failed `up`: removes the networks it created that none of its services attach to.
boost::asio::awaitable<void> remove_unused_networks(const Host& host, const UpProgress& progress,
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

std::uint8_t config(const Located& located, const ConfigArgs& args, bool stack, Streams& streams,
                    const Surroundings& around);

}  // namespace vorn::cli::cmd::compose
