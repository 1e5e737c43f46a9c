// The running tasks of a service on the three-host set-up as the tests reach them: the host that
// runs each, its container, its address on one network and its jail's network namespace, and the
// host-side snapshots the fault tests compare.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "multihost.hpp"

namespace vorn::e2e {

struct HostTask {
  std::string id;                 // the task's id
  std::string node;               // "h1".."h3"
  std::string container;          // the container's id on that host
  std::string address;            // the task's address on the network asked for, without its prefix
  std::filesystem::path net_pin;  // the jail's network namespace, from the host's jail table
};

// The service's tasks that run now (desired and observed), in host order.
std::vector<HostTask> host_tasks(MultiHost& mh, const std::string& service,
                                 const std::string& network);
// Until exactly `count` run (and `done` holds of them); the last list seen otherwise.
std::vector<HostTask> wait_host_tasks(
    MultiHost& mh, const std::string& service, const std::string& network, std::size_t count,
    std::chrono::seconds limit = std::chrono::seconds(240),
    const std::function<bool(const std::vector<HostTask>&)>& done = {});

// A command run in the task's network namespace (the host's programs, the jail's links).
std::pair<int, std::string> in_task_net(const HostTask& task, const std::string& command);
// A busybox applet run in the task's container through its host's daemon.
std::pair<int, std::string> busybox_in(MultiHost& mh, const HostTask& task,
                                       const std::string& applet_args);

// What the overlay leaves on a host, one entry per line, sorted: links that are bridges, VXLAN
// devices or veth pairs (em0 excepted), programmed neighbour entries on any device but em0 and
// lo, the rules and tables of every pf anchor and the SAD and SPD (keys left out) as the
// stand-ins keep them, and the files of the address plan with their text.
std::map<std::string, std::vector<std::string>> overlay_footprint(MultiHost& mh,
                                                                  const std::string& name);

}  // namespace vorn::e2e
