// Three simulated hosts with real networking forming one cluster: a NetnsSwitch, three NetnsHosts
// ("h1", "h2", "h3" at 192.0.2.11-13) each with its own hostsim root and its own vornd started
// inside it, h1 the first manager and h2, h3 joined through the stock docker CLI. The
// test image is pushed once to a registry in the test's own namespace; each host reaches it as
// 127.0.0.1:<port> through a forwarder over a Unix socket (image names must be the same on every
// host, and the daemon pulls over plain HTTP from loopback only). The switch namespace stands for
// the outside: its 192.0.2.1 is every host's default gateway, and a resolver there (dnsmasq on
// 192.0.2.1:53, named by every host's resolv.conf) answers each name under kOutsideDomain with
// 192.0.2.1 and refuses the rest. Everything is torn down in the
// destructor whatever the test did: daemons killed, jails and mounts reset, namespaces unpinned.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "harness.hpp"
#include "netns_host.hpp"
#include "vorn-image/testing/docker_registry.hpp"

namespace vorn::e2e {

class MultiHost {
 public:
  // The port every vornd listens on, on its host's em0 address (each host has its own stack).
  static constexpr std::uint16_t kSwarmPort = 2377;  // fixed-port-ok: in the hosts' namespaces
  // The switch's own address, and the domain its resolver answers.
  static constexpr const char* kOutsideAddress = "192.0.2.1";
  static constexpr const char* kOutsideDomain = "outside.test";

  // Why the set-up cannot run here (root, the docker clients, the registry tools), or empty.
  static std::string unavailable();

  // Makes the switch, the hosts, their root datasets and configurations (`extra_config` appended
  // to each), the registry with the test image and the forwarders. Starts no daemon.
  explicit MultiHost(const std::string& prefix, const std::string& extra_config = "");
  ~MultiHost();
  MultiHost(const MultiHost&) = delete;
  MultiHost& operator=(const MultiHost&) = delete;

  // "h1", "h2", "h3".
  const std::vector<std::string>& names() const { return names_; }
  NetnsHost& host(const std::string& name) { return *hosts_.at(name); }
  const NetnsSwitch& network_switch() const { return *switch_; }
  const std::filesystem::path& base() const { return base_; }
  // The node's own directory (configuration, socket, state, run output), outside its root.
  std::filesystem::path node_dir(const std::string& name) const { return base_ / ("node-" + name); }
  std::filesystem::path socket(const std::string& name) const {
    return node_dir(name) / "vorn.sock";
  }
  std::filesystem::path config(const std::string& name) const {
    return node_dir(name) / "vornd.toml";
  }
  std::filesystem::path state(const std::string& name) const { return node_dir(name) / "state"; }
  // "192.0.2.1N:2377".
  std::string swarm_addr(const std::string& name) const;
  // The test image, "127.0.0.1:<port>/t/wo:1" on every host.
  const std::string& image() const { return image_; }

  // Environment assignments ("NAME=value") and arguments every later start of the host's vornd
  // adds.
  void set_daemon_options(const std::string& name, std::vector<std::string> env,
                          std::vector<std::string> args);
  // Starts vornd inside the host; every start is a new run. True once it serves its engine API
  // (within `limit`).
  bool start(const std::string& name, std::chrono::seconds limit = std::chrono::seconds(120));
  // The two halves of `start`: the new run begins, and whether it serves within `limit`.
  void launch(const std::string& name);
  bool wait_serving(const std::string& name,
                    std::chrono::seconds limit = std::chrono::seconds(120));
  void signal(const std::string& name, int sig);
  // Waits for the current run to end: its status, or none after `limit`.
  std::optional<int> wait_exit(const std::string& name, std::chrono::seconds limit);
  bool running(const std::string& name);
  // How h2 and h3 join h1's cluster.
  enum class Join { workers, managers };
  // Starts all three and forms the cluster: h1 founds it at its start, `docker swarm join` of h2
  // and h3 with h1's worker or manager token, until h1 lists three ready nodes. Empty on success,
  // else what went wrong with the daemons' output.
  std::string form_cluster(Join join = Join::workers,
                           std::chrono::seconds limit = std::chrono::seconds(180));

  const Run& current(const std::string& name) const { return runs_.at(name).back(); }
  std::vector<Json> events(const std::string& name) const { return current(name).events(); }
  // The first event of the current run with this message and fields, waiting until `limit`.
  std::optional<Json> wait_for(const std::string& name, const std::string& message,
                               const Fields& fields = {},
                               std::chrono::seconds limit = std::chrono::seconds(60));

  // One running task of a service as the managers see it.
  struct Task {
    std::string node;       // "h1".."h3"
    std::string container;  // the container's id on that host
    std::string address;    // its address on the network asked for, without the prefix length
  };
  // The running tasks of `service` (with their address on `network` unless that is empty), as
  // soon as there are `count` of them, waiting at most `limit`; what there was otherwise.
  std::vector<Task> running_tasks(const std::string& service, const std::string& network,
                                  std::size_t count,
                                  std::chrono::seconds limit = std::chrono::seconds(180));
  // The id of the container that runs the task `task_id` on `name`, or empty.
  std::string container_of(const std::string& name, const std::string& task_id) const;
  // `docker exec` of /bin/busybox ARGS (a shell string) in the task's container on its host.
  std::pair<int, std::string> in_task(const Task& task, const std::string& args) const;
  // The body of a GET of `path` from `host`:80 by busybox wget in the task's container, or empty
  // when no complete answer came (within 10 s; busybox's own `wget -T` crashes here).
  std::string http_get_in_task(const Task& task, const std::string& host,
                               const std::string& path) const;

  // The stock docker CLI against the host's daemon (at most 120 s): exit code and output.
  std::pair<int, std::string> docker(const std::string& name, const std::string& args) const;
  // A python3-docker script run with `client` bound to the host's daemon (API 1.43).
  std::pair<int, std::string> python(const std::string& name, const std::string& script) const;
  // A shell script run in the switch namespace, the stand-in for the outside (at most 120 s).
  std::pair<int, std::string> from_switch(const std::string& script) const;
  // The switch drops every IPv4 packet to or from `address` (a host is cut off, its daemon runs
  // on) until heal_switch.
  std::pair<int, std::string> cut_at_switch(const std::string& address) const;
  // The switch drops what reaches `address` at the swarm port, and its answers, until heal_switch:
  // no peer's connection to that host's manager gets through (its raft log stops), while the
  // host's own connections to the others (its agent's session with the leader) go on.
  std::pair<int, std::string> cut_manager_port_at_switch(const std::string& address) const;
  std::pair<int, std::string> heal_switch() const;
  // Starts a long-running program in the switch namespace (an outside service) with its output in
  // `log`; it is ended with the set-up.
  pid_t spawn_on_switch(const std::vector<std::string>& args, const std::filesystem::path& log);
  // GET of the engine API of the host's daemon: the parsed body, or null when not 200.
  Json api(const std::string& name, const std::string& target) const;
  // The node id each host's daemon reports for itself.
  std::map<std::string, std::string> node_ids() const;
  // Every daemon's stderr and the tail of its events, for failure messages.
  std::string diagnostics() const;

 private:
  std::filesystem::path base_;
  std::vector<std::string> names_{"h1", "h2", "h3"};
  std::optional<NetnsSwitch> switch_;
  std::map<std::string, std::unique_ptr<NetnsHost>> hosts_;
  std::map<std::string, std::vector<Run>> runs_;
  std::map<std::string, std::pair<std::vector<std::string>, std::vector<std::string>>> options_;
  std::optional<image::testing::DockerRegistry> registry_;
  std::vector<pid_t> helpers_;  // registry forwarders, the outside resolver
  std::string image_;
};

// The value at `path` below `value` (object keys), or null when a step is missing; and its text,
// empty unless it is a string. Engine API answers leave out empty fields.
const Json& json_at(const Json& value, std::initializer_list<const char*> path);
std::string json_text(const Json& value, std::initializer_list<const char*> path);

// Waits until `done` holds, checking every 250 ms, for at most `limit`.
bool multihost_eventually(const std::function<bool()>& done, std::chrono::seconds limit);

}  // namespace vorn::e2e
