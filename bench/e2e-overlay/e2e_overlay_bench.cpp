// Services across two namespaced hosts, run as root: a switch namespace and two simulated hosts
// ("h1" the manager, "h2" a worker, at 192.0.2.11 and .12) each with its own vornd, one cluster
// formed through the stock docker CLI and an overlay network "app" between them.
//
// - BM_TcpThroughput: iperf3 for 10 s from a task on h1 to a task on h2 over the overlay (the
//   client and server entered into the tasks' own network namespaces), beside iperf3 between
//   the two hosts' namespaces over their raw veth path, interleaved, three runs each; medians
//   and the ratio.
// - BM_DnsQueries: dnsperf for 5 s from a task against the node's embedded responder asking for
//   the name of the service with a task on each host, beside dnsmasq on the same address of the
//   same host (another port) answering that name with the same addresses, asked from the same
//   task; interleaved, three runs each; median queries/s and the ratio. The responder gives each
//   asking address its share (1,000 queries a second, bursts of 2,000), so this measures one
//   task's share against dnsmasq's whole capacity, not the responder's; bench/dns measures that.
// - BM_Reachable30: `docker service create -d --endpoint-mode dnsrr --replicas 30 --network app`
//   of a busybox httpd until a task of another service on the network resolves the name to 30
//   addresses and gets an HTTP answer from each (dig and curl run in that task's namespace);
//   beside the time until the manager reports all 30 running.
//
// The image comes from a docker-registry in the bench's own namespace, reached from each host as
// 127.0.0.1:<port> through a socat relay over a Unix socket.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "netns_host.hpp"
#include "vorn-image/testing/docker_registry.hpp"
#include "vorn-image/testing/oci_fixture.hpp"
#include "vorn-platform/sim/jail_table.hpp"

namespace {

namespace fs = std::filesystem;
namespace fixture = vorn::image::testing;
using Clock = std::chrono::steady_clock;
using Json = nlohmann::json;
using vorn::e2e::NetnsHost;
using vorn::e2e::NetnsSwitch;
using namespace std::chrono_literals;

const std::string kOverlayVornd = VORN_VORND_BINARY;

struct ShellOutcome {
  int status = -1;
  std::string out;
};

ShellOutcome shell(const std::string& command) {
  ShellOutcome o;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return o;
  std::array<char, 4096> chunk{};
  for (std::size_t n; (n = std::fread(chunk.data(), 1, chunk.size(), pipe)) > 0;) {
    o.out.append(chunk.data(), n);
  }
  const int status = ::pclose(pipe);
  o.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return o;
}

ShellOutcome shell_ok(const std::string& command) {
  ShellOutcome o = shell(command);
  if (o.status != 0) throw std::runtime_error(command + " failed: " + o.out);
  return o;
}

bool poll_until(const std::function<bool()>& done, std::chrono::seconds limit,
                std::chrono::milliseconds every = 250ms) {
  const auto until = Clock::now() + limit;
  while (!done()) {
    if (Clock::now() > until) return false;
    std::this_thread::sleep_for(every);
  }
  return true;
}

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values.empty() ? 0 : values[values.size() / 2];
}

// A task as the bench reaches it: its host, its network namespace's pin and overlay address.
struct TaskNet {
  std::string host;
  std::string container;
  fs::path pin;
  std::string address;
};

// The switch, the two hosts, their daemons and the registry, made once for the whole run and
// torn down at exit.
class OverlayHosts {
 public:
  OverlayHosts() {
    base_ = vorn::e2e::netns_test_base("vorn-bench-overlay");
    sw_.emplace(base_);
    for (const std::string name : {"h1", "h2"}) {
      const std::string address = "192.0.2.1" + name.substr(1);
      hosts_[name] = std::make_unique<NetnsHost>(base_, name, *sw_, address + "/24");
      const fs::path dir = node_dir(name);
      fs::create_directories(dir);
      const auto root = hosts_[name]->tool(
          "/sbin/zfs", {"create", "-o", "mountpoint=" + (dir / "state").string(), "zroot/vorn"});
      if (!root.success()) throw std::runtime_error("zfs create on " + name + ": " + root.err);
      std::ofstream(dir / "vornd.toml")
          << "socket_path = \"" << (dir / "vorn.sock").string() << "\"\nstate_dir = \""
          << (dir / "state").string() << "\"\nnode_name = \"" << name << "\"\nlisten_addr = \""
          << address << ":2377\"\nadvertise_addr = \"" << address
          << ":2377\"\npf_mode = \"enforce\"\negress_if = \"em0\"\n";
    }
    serve_image();
    for (const auto& [name, host] : hosts_) {
      daemons_[name] =
          host->spawn({kOverlayVornd, "--config", (node_dir(name) / "vornd.toml").string(),
                       "--log-format", "json"},
                      node_dir(name) / "out", node_dir(name) / "err");
      if (!poll_until([&] { return docker(name, "version").status == 0; }, 120s)) {
        throw std::runtime_error(name + "'s vornd did not serve: see " +
                                 (node_dir(name) / "err").string());
      }
    }
    // Each daemon starts as a one-node cluster of its own; h2 joins h1's.
    const std::string token =
        trim(shell_ok(docker_command("h1", "swarm join-token -q worker")).out);
    shell_ok(docker_command("h2", "swarm join --token " + token +
                                      " --listen-addr 192.0.2.12:2377 --advertise-addr "
                                      "192.0.2.12:2377 192.0.2.11:2377"));
    const bool ready = poll_until(
        [&] {
          const auto nodes = docker("h1", "node ls --format '{{.Status}}'").out;
          std::size_t n = 0;
          for (std::size_t at = 0; (at = nodes.find("Ready", at)) != std::string::npos; ++at) ++n;
          return n == 2;
        },
        180s);
    if (!ready) throw std::runtime_error("two nodes never ready: " + docker("h1", "node ls").out);
    app_id_ = trim(shell_ok(docker_command("h1", "network create -d overlay app")).out);
  }

  ~OverlayHosts() {
    for (const auto& [name, pid] : daemons_) ::kill(pid, SIGTERM);
    for (const auto& [name, pid] : daemons_) reap(pid, 60s);
    for (const pid_t pid : relays_) {
      ::kill(pid, SIGTERM);
      reap(pid, 10s);
    }
    // The containers outlive their daemons: each host's reset (in its destructor) ends their
    // jails and mounts, and unpinning the namespaces takes every link.
    hosts_.clear();
    sw_.reset();
    registry_.reset();
    std::error_code ec;
    fs::remove_all(base_, ec);
  }

  OverlayHosts(const OverlayHosts&) = delete;
  OverlayHosts& operator=(const OverlayHosts&) = delete;

  const std::string& image() const { return image_; }
  NetnsHost& host(const std::string& name) { return *hosts_.at(name); }
  fs::path node_dir(const std::string& name) const { return base_ / ("node-" + name); }

  std::string docker_command(const std::string& name, const std::string& args) const {
    return "timeout 300 env DOCKER_HOST=unix://" + (node_dir(name) / "vorn.sock").string() +
           " DOCKER_CONFIG=" + (node_dir(name) / "docker-config").string() + " docker " + args +
           " 2>&1";
  }
  ShellOutcome docker(const std::string& name, const std::string& args) const {
    return shell(docker_command(name, args));
  }

  // The service's tasks that run, each with its namespace and its address on "app".
  std::vector<TaskNet> running_tasks(const std::string& service) {
    std::map<std::string, std::string> host_of_node;
    for (const auto& [name, host] : hosts_) {
      host_of_node[trim(docker(name, "info --format '{{.Swarm.NodeID}}'").out)] = name;
    }
    const std::string filter =
        "{\"service\":[\"" + service + "\"],\"desired-state\":[\"running\"]}";
    const auto listed =
        shell("curl -s -m 20 --unix-socket " + (node_dir("h1") / "vorn.sock").string() +
              " -G http://x/v1.43/tasks --data-urlencode 'filters=" + filter + "'");
    const Json tasks = Json::parse(listed.out, nullptr, false);
    std::vector<TaskNet> out;
    if (!tasks.is_array()) return out;
    try {
      collect_tasks(tasks, host_of_node, app_id_, out);
    } catch (const Json::exception& e) {
      throw std::runtime_error(std::string("unexpected tasks: ") + e.what() + ": " + listed.out);
    }
    return out;
  }

  void collect_tasks(const Json& tasks, const std::map<std::string, std::string>& host_of_node,
                     const std::string& network_id, std::vector<TaskNet>& out) const {
    for (const auto& task : tasks) {
      if (task["Status"].value("State", "") != "running") continue;
      const auto host = host_of_node.find(task.value("NodeID", ""));
      const std::string container =
          task["Status"].value("ContainerStatus", Json::object()).value("ContainerID", "");
      if (host == host_of_node.end() || container.empty()) continue;
      const auto [jail, pin] = jail_of(host->second, task.value("ID", ""), container);
      TaskNet net{host->second, jail, pin, ""};
      for (const auto& attachment : task.value("NetworksAttachments", Json::array())) {
        if (attachment["Network"].value("ID", "") != network_id) continue;
        const auto addresses = attachment.value("Addresses", Json::array());
        if (!addresses.empty()) {
          const std::string cidr = addresses[0].get<std::string>();
          net.address = cidr.substr(0, cidr.find('/'));
        }
      }
      if (!net.pin.empty() && !net.address.empty()) out.push_back(std::move(net));
    }
  }

  // Until the service has `count` running tasks with their namespaces and addresses.
  std::vector<TaskNet> wait_tasks(const std::string& service, std::size_t count,
                                  std::chrono::seconds limit = 300s) {
    std::vector<TaskNet> tasks;
    if (!poll_until([&] { return (tasks = running_tasks(service)).size() == count; }, limit)) {
      throw std::runtime_error(service + ": " + std::to_string(tasks.size()) + " of " +
                               std::to_string(count) + " tasks running\n" +
                               docker("h1", "service ps " + service).out);
    }
    return tasks;
  }

  static std::string trim(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    return text;
  }

 private:
  void serve_image() {
    registry_.emplace();
    fixture::build_whiteout_layout(base_ / "layout");
    const std::string port = std::to_string(registry_->port());
    fixture::copy_oci_layout(base_ / "layout", "1", registry_->host() + "/t/wo:1");
    image_ = "127.0.0.1:" + port + "/t/wo:1";
    // A Unix socket crosses namespaces where a loopback address does not.
    const fs::path relay = base_ / "registry.sock";
    relays_.push_back(spawn_here(
        {"/usr/bin/socat", "UNIX-LISTEN:" + relay.string() + ",fork", "TCP:127.0.0.1:" + port}));
    if (!poll_until([&] { return fs::exists(relay); }, 30s)) {
      throw std::runtime_error("the registry relay did not listen");
    }
    for (const auto& [name, host] : hosts_) {
      relays_.push_back(
          host->spawn({"/usr/bin/socat", "TCP-LISTEN:" + port + ",bind=127.0.0.1,fork,reuseaddr",
                       "UNIX-CONNECT:" + relay.string()},
                      base_ / ("relay-" + name), base_ / ("relay-" + name + ".err")));
    }
  }

  pid_t spawn_here(const std::vector<std::string>& args) {
    const pid_t pid = ::fork();
    if (pid == 0) {
      std::vector<char*> argv;
      for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
    return pid;
  }

  static void reap(pid_t pid, std::chrono::seconds limit) {
    if (!poll_until([&] { return ::waitpid(pid, nullptr, WNOHANG) != 0; }, limit, 50ms)) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  }

  // The jail's id and network namespace pin from the simulated host's jail table, found by the
  // task's id (the jail's name) or by the jail number the task's status reports.
  std::pair<std::string, fs::path> jail_of(const std::string& name, const std::string& task_id,
                                           const std::string& jid) const {
    const Json table = vorn::platform::sim::read_jail_table(hosts_.at(name)->root());
    if (!table.is_object() || !table.contains("jails") || !table["jails"].is_object()) return {};
    for (const auto& [id, jail] : table["jails"].items()) {
      if (!jail.is_object()) continue;
      const auto number = jail.contains("jid") ? jail["jid"].dump() : "";
      if (id == task_id || number == jid) {
        return {id, jail.contains("net_pin") ? jail["net_pin"].get<std::string>() : ""};
      }
    }
    return {};
  }

  fs::path base_;
  std::optional<NetnsSwitch> sw_;
  std::map<std::string, std::unique_ptr<NetnsHost>> hosts_;
  std::map<std::string, pid_t> daemons_;
  std::vector<pid_t> relays_;
  std::optional<fixture::DockerRegistry> registry_;
  std::string image_;
  std::string app_id_;
};

OverlayHosts& overlay_hosts() {
  static const auto hosts = std::make_unique<OverlayHosts>();
  return *hosts;
}

std::string in_netns(const fs::path& pin, const std::string& command) {
  return "nsenter --net=" + pin.string() + " " + command;
}

// One service with a task on each host (global mode), for the two tasks the benches talk
// between.
std::vector<TaskNet> one_task_per_host(OverlayHosts& h, const std::string& service,
                                       const std::string& command) {
  if (h.running_tasks(service).size() != 2) {
    shell_ok(h.docker_command("h1",
                              "service create -d --endpoint-mode dnsrr --mode global "
                              "--network app --name " +
                                  service + " " + h.image() + " " + command));
  }
  auto tasks = h.wait_tasks(service, 2);
  std::sort(tasks.begin(), tasks.end(),
            [](const TaskNet& a, const TaskNet& b) { return a.host < b.host; });
  return tasks;
}

// The task's first nameserver: the responder on its node's gateway address of the network.
std::string task_nameserver(OverlayHosts& h, const TaskNet& task) {
  const auto conf =
      shell_ok(h.docker_command(task.host, "exec " + task.container + " cat /etc/resolv.conf"));
  const auto at = conf.out.find("nameserver ");
  if (at == std::string::npos) throw std::runtime_error("resolv.conf: " + conf.out);
  const auto from = at + std::strlen("nameserver ");
  return conf.out.substr(from, conf.out.find('\n', from) - from);
}

// iperf3's received bits per second, 10 s from `client_ns` (an nsenter prefix) to the server.
double iperf3_bits(const std::string& client_ns, const std::string& server, int port) {
  const auto run = shell_ok(client_ns + " /usr/bin/iperf3 -J -t 10 -p " + std::to_string(port) +
                            " -c " + server + " 2>&1");
  const Json report = Json::parse(run.out, nullptr, false);
  if (!report.is_object() || !report.contains("end")) {
    throw std::runtime_error("iperf3 report: " + run.out);
  }
  return report["end"]["sum_received"].value("bits_per_second", 0.0);
}

// A daemon started by the bench that writes its pid to a file; ended by that pid.
struct PidFileDaemon {
  fs::path pid_file;
  ~PidFileDaemon() {
    std::ifstream in(pid_file);
    pid_t pid = 0;
    if (in >> pid && pid > 0) ::kill(pid, SIGTERM);
  }
};

void BM_TcpThroughput_run(benchmark::State& state) {
  auto& h = overlay_hosts();
  const auto tasks = one_task_per_host(h, "peer", "sleep 1d");
  const TaskNet& sender = tasks.at(0);
  const TaskNet& receiver = tasks.at(1);
  if (sender.host != "h1" || receiver.host != "h2") throw std::runtime_error("placement");
  // Both servers run on h2: one in the receiving task's namespace, one in the host's own.
  const std::string h1_ns = in_netns(h.host("h1").root() / "netns", "");
  const std::string h2_ns = in_netns(h.host("h2").root() / "netns", "");
  const PidFileDaemon task_server{h.node_dir("h2") / "iperf3-task.pid"};
  const PidFileDaemon raw_server{h.node_dir("h2") / "iperf3-raw.pid"};
  shell_ok(
      in_netns(receiver.pin, "/usr/bin/iperf3 -s -D -p 5201 -I " + task_server.pid_file.string()));
  shell_ok(h2_ns + " /usr/bin/iperf3 -s -D -p 5202 -I " + raw_server.pid_file.string());
  std::this_thread::sleep_for(1s);
  std::vector<double> overlay, raw;
  for (auto _ : state) {
    for (int i = 0; i < 3; ++i) {
      overlay.push_back(iperf3_bits(in_netns(sender.pin, ""), receiver.address, 5201));
      raw.push_back(iperf3_bits(h1_ns, h.host("h2").address(), 5202));
    }
  }
  const double o = median(overlay) / 1e9;
  const double r = median(raw) / 1e9;
  state.counters["overlay_gbit_s"] = o;
  state.counters["raw_veth_gbit_s"] = r;
  state.counters["overlay_to_raw"] = r > 0 ? o / r : 0;
  std::printf("TCP h1 -> h2: overlay %.2f Gbit/s, raw veth %.2f Gbit/s, overlay/raw %.2f\n", o, r,
              r > 0 ? o / r : 0.0);
}
void BM_TcpThroughput(benchmark::State& state) {
  try {
    BM_TcpThroughput_run(state);
  } catch (const std::exception& e) {
    state.SkipWithError(e.what());
  }
}
BENCHMARK(BM_TcpThroughput)->Iterations(1)->Unit(benchmark::kSecond);

// dnsperf's queries per second, 5 s from `client_ns` against `server`.
double dnsperf_qps(const std::string& client_ns, const std::string& server, int port,
                   const fs::path& queries) {
  const auto run = shell_ok(client_ns + " /usr/bin/dnsperf -q 100 -l 5 -s " + server + " -p " +
                            std::to_string(port) + " -d " + queries.string() + " 2>&1");
  const auto at = run.out.find("Queries per second:");
  const auto lost = run.out.find("Queries lost:");
  if (at == std::string::npos) throw std::runtime_error("dnsperf: " + run.out);
  if (lost != std::string::npos) {
    std::printf("  %s:%d %s", server.c_str(), port,
                run.out.substr(lost, run.out.find('\n', lost) - lost + 1).c_str());
  }
  return std::stod(run.out.substr(at + std::strlen("Queries per second:")));
}

void BM_DnsQueries_run(benchmark::State& state) {
  auto& h = overlay_hosts();
  const auto tasks = one_task_per_host(h, "peer", "sleep 1d");
  const TaskNet& asker = tasks.at(0);
  const std::string nameserver = task_nameserver(h, asker);
  // The same name with the same addresses from dnsmasq, on the same address of the same host.
  const fs::path hosts_file = h.node_dir("h1") / "dnsmasq.hosts";
  {
    std::ofstream out(hosts_file);
    for (const auto& task : tasks) out << task.address << " peer\n";
  }
  const fs::path queries = h.node_dir("h1") / "dnsperf.queries";
  std::ofstream(queries) << "peer A\n";
  const PidFileDaemon dnsmasq{h.node_dir("h1") / "dnsmasq.pid"};
  shell_ok(in_netns(h.host("h1").root() / "netns",
                    "/usr/sbin/dnsmasq --no-resolv --no-hosts --bind-interfaces --port=5353 "
                    "--listen-address=" +
                        nameserver + " --addn-hosts=" + hosts_file.string() +
                        " --pid-file=" + dnsmasq.pid_file.string() + " --cache-size=1000"));
  std::this_thread::sleep_for(1s);
  std::vector<double> vorn_qps, dnsmasq_qps;
  for (auto _ : state) {
    for (int i = 0; i < 3; ++i) {
      vorn_qps.push_back(dnsperf_qps(in_netns(asker.pin, ""), nameserver, 53, queries));
      dnsmasq_qps.push_back(dnsperf_qps(in_netns(asker.pin, ""), nameserver, 5353, queries));
    }
  }
  const double v = median(vorn_qps);
  const double d = median(dnsmasq_qps);
  state.counters["responder_qps"] = v;
  state.counters["dnsmasq_qps"] = d;
  state.counters["responder_to_dnsmasq"] = d > 0 ? v / d : 0;
  std::printf("DNS from a task: responder %.0f q/s, dnsmasq %.0f q/s, responder/dnsmasq %.2f\n", v,
              d, d > 0 ? v / d : 0.0);
}
void BM_DnsQueries(benchmark::State& state) {
  try {
    BM_DnsQueries_run(state);
  } catch (const std::exception& e) {
    state.SkipWithError(e.what());
  }
}
BENCHMARK(BM_DnsQueries)->Iterations(1)->Unit(benchmark::kSecond);

// How many of the service's addresses, as the task's resolver gives them, answer over HTTP.
std::size_t reachable_by_name(const TaskNet& from, const std::string& nameserver,
                              const std::string& name) {
  const auto answered = shell(in_netns(from.pin, "sh -c 'for a in $(dig +short +time=2 +tries=1 @" +
                                                     nameserver + " " + name +
                                                     "); do curl -s -o /dev/null -m 2 -w "
                                                     "\"%{http_code}\\n\" http://$a/etc/upper; "
                                                     "done'"));
  std::size_t ok = 0;
  std::istringstream lines(answered.out);
  for (std::string line; std::getline(lines, line);) ok += line == "200" ? 1 : 0;
  return ok;
}

void BM_Reachable30_run(benchmark::State& state) {
  constexpr std::size_t kReplicas = 30;
  auto& h = overlay_hosts();
  const auto tasks = one_task_per_host(h, "peer", "sleep 1d");
  const TaskNet& asker = tasks.at(0);
  const std::string nameserver = task_nameserver(h, asker);
  double running_s = 0;
  double reachable_s = 0;
  for (auto _ : state) {
    const auto start = Clock::now();
    shell_ok(h.docker_command("h1",
                              "service create -d --endpoint-mode dnsrr --replicas 30 "
                              "--network app --name web30 " +
                                  h.image() + " /bin/busybox httpd -f -p 80 -h /"));
    std::optional<double> all_running;
    const bool reached = poll_until(
        [&] {
          if (!all_running && h.running_tasks("web30").size() == kReplicas) {
            all_running = seconds_since(start);
          }
          return reachable_by_name(asker, nameserver, "web30") == kReplicas;
        },
        600s, 100ms);
    reachable_s = seconds_since(start);
    if (!reached)
      throw std::runtime_error("web30 never reachable: " + h.docker("h1", "service ps web30").out);
    if (!all_running) all_running = reachable_s;
    running_s = *all_running;
    state.SetIterationTime(reachable_s);
  }
  shell(h.docker_command("h1", "service rm web30"));
  state.counters["running_s"] = running_s;
  state.counters["reachable_s"] = reachable_s;
  state.counters["reachable_to_running"] = running_s > 0 ? reachable_s / running_s : 0;
  std::printf("30 replicas: all running after %.1f s, all reachable by name after %.1f s (%.2f)\n",
              running_s, reachable_s, running_s > 0 ? reachable_s / running_s : 0.0);
}
void BM_Reachable30(benchmark::State& state) {
  try {
    BM_Reachable30_run(state);
  } catch (const std::exception& e) {
    state.SkipWithError(e.what());
  }
}
BENCHMARK(BM_Reachable30)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace
