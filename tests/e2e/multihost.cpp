/*
 * Runs a three-host cluster in network namespaces for end-to-end tests. Construction goes bottom
 * up: the switch, then hosts with their dataset and configuration, then the resolver, registry and
 * relays, each step relying on the one before. Daemon processes are kept as a list of runs per
 * host, and the calls that signal, wait or read events look at the last run. Cluster state is read
 * by polling: HTTP over the daemon's Unix socket for JSON, the docker CLI for commands. The
 * destructor undoes the set-up in reverse, daemons first and the switch after the hosts.
 */
#include "multihost.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "vorn-base/testing/eventually.hpp"

// POSIX leaves this declaration to the program; it hands the test's own environment on to the
// helpers.
extern char** environ;

namespace vorn::e2e {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

const std::string kMhVornd = VORN_TEST_VORND_BIN;
const char* const kMhDnsmasq = "/usr/sbin/dnsmasq";

std::string mh_address(const std::string& name) { return "192.0.2.1" + name.substr(1); }

// Starts a helper with stdin from /dev/null and both output streams appended to `log`. The caller
// owns the returned pid and has to reap it; the class does so by keeping it in helpers_.
pid_t mh_spawn(const std::vector<std::string>& args, const fs::path& log) {
  std::vector<char*> argv;
  // The pointers borrow the strings of `args`, which outlive the spawn call. The cast only meets
  // the signature of posix_spawn.
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  // The actions run in the order they are added: stderr is duplicated from descriptor 1 after that
  // has become the log, so both streams share one file offset.
  posix_spawn_file_actions_t actions;
  ::posix_spawn_file_actions_init(&actions);
  ::posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  ::posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  ::posix_spawn_file_actions_adddup2(&actions, 1, 2);
  pid_t pid = -1;
  // The error comes back as the return value, not in errno. The program is taken as a path without
  // a PATH search, so callers pass full paths.
  const int rc = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  ::posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) throw std::system_error(rc, std::generic_category(), "spawn " + args.front());
  return pid;
}

// Gives the process `limit` to end by itself, then kills it and waits without a limit, so that no
// zombie stays behind.
void mh_reap(pid_t pid, std::chrono::seconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    // Zero means still running. Both the pid (just reaped) and -1 (no such child any more) end the
    // wait.
    if (::waitpid(pid, nullptr, WNOHANG) != 0) return;
    std::this_thread::sleep_for(50ms);
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
}

std::string mh_trimmed(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text;
}

}  // namespace

// The result refers into `value`, or to one shared null when a step is missing, so `value` must
// outlive it. Pass a named object here; a temporary suits json_text, which returns a copy.
const Json& json_at(const Json& value, std::initializer_list<const char*> path) {
  static const Json missing;
  const Json* at = &value;
  for (const char* key : path) {
    // The const lookup below cannot insert a missing key, so its presence has to be checked first.
    // A scalar or array met halfway also counts as missing.
    if (!at->is_object() || !at->contains(key)) return missing;
    at = &(*at)[key];
  }
  return *at;
}

std::string json_text(const Json& value, std::initializer_list<const char*> path) {
  const Json& at = json_at(value, path);
  return at.is_string() ? at.get<std::string>() : "";
}

bool multihost_eventually(const std::function<bool()>& done, std::chrono::seconds limit) {
  return vorn::testing::eventually(done, limit, 250ms);
}

std::string MultiHost::unavailable() {
  if (!can_make_netns()) return "needs root (CAP_NET_ADMIN, CAP_SYS_ADMIN)";
  if (auto why = containers_unavailable(); !why.empty()) return why;
  if (sh("command -v socat curl").first != 0 || !fs::exists(kMhDnsmasq)) {
    return "needs socat, curl and dnsmasq";
  }
  return "";
}

// Any failure throws out of the constructor, in which case the destructor does not run and only
// the members built so far are destroyed.
MultiHost::MultiHost(const std::string& prefix, const std::string& extra_config) {
  base_ = netns_test_base(prefix);
  switch_.emplace(base_);
  // The switch's loopback serves the stand-in outside services a test may start there.
  if (sh("nsenter --net=" + switch_->pin().string() + " ip link set lo up").first != 0) {
    throw std::runtime_error("cannot bring up the switch's loopback");
  }
  for (const auto& name : names_) {
    hosts_[name] = std::make_unique<NetnsHost>(base_, name, *switch_, mh_address(name) + "/24");
    fs::create_directories(node_dir(name));
    const auto root = hosts_[name]->tool(
        "/sbin/zfs", {"create", "-o", "mountpoint=" + state(name).string(), "zroot/vorn"});
    if (!root.success()) throw std::runtime_error("zfs create on " + name + ": " + root.err);
    std::ofstream(host(name).root() / "etc" / "resolv.conf", std::ios::trunc)
        << "nameserver " << kOutsideAddress << "\n";
    // `extra_config` goes last, so a TOML table it opens cannot take in the keys written above it.
    std::ofstream(config(name)) << "socket_path = \"" << socket(name).string()
                                << "\"\nstate_dir = \"" << state(name).string()
                                << "\"\nnode_name = \"" << name << "\"\nlisten_addr = \""
                                << swarm_addr(name) << "\"\nadvertise_addr = \"" << swarm_addr(name)
                                << "\"\npf_mode = \"enforce\"\negress_if = \"em0\"\n"
                                << extra_config;
  }

  // The resolver stays in the foreground and nsenter execs it in place, so the pid kept in
  // helpers_ is dnsmasq's own. With no upstream servers it has nothing to ask about names outside
  // its domain.
  helpers_.push_back(mh_spawn(
      {"/usr/bin/nsenter", "--net=" + switch_->pin().string(), kMhDnsmasq, "--keep-in-foreground",
       "--no-resolv", "--no-hosts", "--bind-interfaces",
       std::string("--listen-address=") + kOutsideAddress, "--port=53", "--pid-file=",
       "--log-facility=-", "--address=/" + std::string(kOutsideDomain) + "/" + kOutsideAddress},
      base_ / "dnsmasq.log"));

  registry_.emplace();
  push_test_image(registry_->host(), base_ / "layout");
  // The registry's port is reused as the listening port inside each host, which is what makes one
  // image name valid everywhere.
  const std::string port = std::to_string(registry_->port());
  image_ = "127.0.0.1:" + port + "/t/wo:1";
  // A Unix socket crosses namespaces where a loopback address does not.
  const fs::path relay = base_ / "registry.sock";
  // First half of the relay: a Unix socket whose connections go to the registry's loopback port.
  // `fork` serves each connection in a child, so several hosts can pull at once.
  helpers_.push_back(mh_spawn(
      {"/usr/bin/socat", "UNIX-LISTEN:" + relay.string() + ",fork", "TCP:127.0.0.1:" + port},
      base_ / "forwarder.log"));
  // The hosts' forwarders connect to this path, so it has to exist before they are put to use.
  if (!multihost_eventually([&] { return fs::exists(relay); }, 30s)) {
    throw std::runtime_error("the registry relay did not listen");
  }
  // Second half of the relay, inside each host: loopback port to Unix socket. The same port can be
  // bound three times because each host has its own network stack.
  for (const auto& name : names_) {
    helpers_.push_back(hosts_[name]->spawn(
        {"/usr/bin/socat", "TCP-LISTEN:" + port + ",bind=127.0.0.1,fork,reuseaddr",
         "UNIX-CONNECT:" + relay.string()},
        base_ / ("forwarder-" + name + ".log"), base_ / ("forwarder-" + name + ".err")));
  }
  // A 200 for /v2/ shows the whole chain works: host loopback, Unix socket, registry. Checking
  // here makes a broken relay fail the set-up and not a later image pull.
  for (const auto& name : names_) {
    const bool reached = multihost_eventually(
        [&] {
          return hosts_[name]
                     ->exec({"/usr/bin/curl", "-s", "-m", "5", "-o", "/dev/null", "-w",
                             "%{http_code}", "http://127.0.0.1:" + port + "/v2/"})
                     .out == "200";
        },
        60s);
    if (!reached) throw std::runtime_error("the registry is not reachable from " + name);
  }
}

// All daemons get SIGTERM before any is waited for, so their shutdowns overlap. One that is still
// running after its 60 s is killed.
MultiHost::~MultiHost() {
  for (const auto& name : names_) {
    if (running(name)) signal(name, SIGTERM);
  }
  for (const auto& name : names_) {
    if (running(name) && !wait_exit(name, 60s)) {
      signal(name, SIGKILL);
      (void)wait_exit(name, 30s);
    }
  }
  for (const pid_t pid : helpers_) {
    ::kill(pid, SIGTERM);
    mh_reap(pid, 10s);
  }
  // The containers outlive their daemons: each host's reset ends their jails and mounts, and
  // unpinning the host's namespace takes its links.
  hosts_.clear();
  // Each host was built on a reference to the switch, so the switch goes after them.
  switch_.reset();
  registry_.reset();
  if (base_.empty()) return;
  // A mount the tear-down missed would stay in the way of every later run: it fails the test.
  const auto left = mounts_below(base_);
  for (const auto& point : left) ::umount2(point.c_str(), MNT_DETACH);
  if (!left.empty()) {
    ADD_FAILURE() << "mounts left below " << base_.string()
                  << " after the hosts' tear-down: " << ::testing::PrintToString(left);
  }
  // The error code overload keeps a failed removal from throwing out of the destructor.
  std::error_code ec;
  fs::remove_all(base_, ec);
}

std::string MultiHost::swarm_addr(const std::string& name) const {
  return mh_address(name) + ":" + std::to_string(kSwarmPort);
}

// Replaces what was set for the host before, and does not touch a daemon already running: launch
// reads the options.
void MultiHost::set_daemon_options(const std::string& name, std::vector<std::string> env,
                                   std::vector<std::string> args) {
  options_[name] = {std::move(env), std::move(args)};
}

bool MultiHost::start(const std::string& name, std::chrono::seconds limit) {
  launch(name);
  return wait_serving(name, limit);
}

// Adds a run without waiting for it. Output files are numbered by the runs before it: the first
// writes out0 and err0, a restart out1 and err1, so earlier output is kept.
void MultiHost::launch(const std::string& name) {
  auto& runs = runs_[name];
  Run run;
  run.out = node_dir(name) / ("out" + std::to_string(runs.size()));
  run.err = node_dir(name) / ("err" + std::to_string(runs.size()));
  std::vector<std::string> argv{kMhVornd, "--config", config(name).string(), "--log-format",
                                "json"};
  if (const auto options = options_.find(name); options != options_.end()) {
    const auto& [env, args] = options->second;
    if (!env.empty()) {
      // Both inserts go to the front, so the second lands before the first: "/usr/bin/env A=1
      // vornd --config ...". env execs the daemon, so the pid recorded is still the daemon's.
      argv.insert(argv.begin(), env.begin(), env.end());
      argv.insert(argv.begin(), "/usr/bin/env");
    }
    argv.insert(argv.end(), args.begin(), args.end());
  }
  run.pid = hosts_.at(name)->spawn(std::move(argv), run.out, run.err);
  runs.push_back(run);
}

// Gives up at once when the daemon exits, so a crash at start does not use up the whole limit.
bool MultiHost::wait_serving(const std::string& name, std::chrono::seconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until && running(name)) {
    if (http(socket(name), "GET", "/_ping").first == 200) return true;
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

void MultiHost::signal(const std::string& name, int sig) {
  const auto it = runs_.find(name);
  if (it == runs_.end() || it->second.empty()) return;
  const Run& run = it->second.back();
  // A recorded status means the pid has been reaped and the system may have given it to another
  // process, so it must not be signalled.
  if (run.pid > 0 && !run.status) ::kill(run.pid, sig);
}

// Not a pure query: it reaps a daemon that has ended and records its status, which signal and
// wait_exit rely on.
bool MultiHost::running(const std::string& name) {
  const auto it = runs_.find(name);
  if (it == runs_.end() || it->second.empty()) return false;
  Run& run = it->second.back();
  if (run.status) return false;
  int status = 0;
  if (::waitpid(run.pid, &status, WNOHANG) == run.pid) {
    // Follows the shell's convention: exit code 3 is stored as 3, death by SIGKILL (9) as 137.
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return false;
  }
  return true;
}

// running does the reaping, so once the loop ends the status is already stored. A host that was
// never launched gives none, the same as a timeout.
std::optional<int> MultiHost::wait_exit(const std::string& name, std::chrono::seconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (running(name)) {
    if (std::chrono::steady_clock::now() > until) return std::nullopt;
    std::this_thread::sleep_for(50ms);
  }
  const auto it = runs_.find(name);
  if (it == runs_.end() || it->second.empty()) return std::nullopt;
  return it->second.back().status;
}

std::string MultiHost::form_cluster(Join join, std::chrono::seconds limit) {
  for (const auto& name : names_) {
    if (!start(name)) return name + " did not serve its engine API\n" + diagnostics();
  }
  // h1 founded a cluster of its own at its first start (the stock CLI's `swarm init` always
  // sends a listen address, which a founded node refuses): it only has to be a manager.
  if (const Json info = api("h1", "/info"); json_at(info, {"Swarm", "ControlAvailable"}) != true) {
    return "h1 is not a manager: " + (info.is_null() ? std::string("no /info") : info.dump()) +
           diagnostics();
  }
  auto [status, token] = docker(
      "h1", std::string("swarm join-token -q ") + (join == Join::managers ? "manager" : "worker"));
  if (status != 0) return "join-token: " + token + diagnostics();
  // The token is spliced into a shell command line, where its trailing newline would end the
  // command before the addresses.
  token = mh_trimmed(token);
  for (const auto& name : {"h2", "h3"}) {
    const auto [joined, out] =
        docker(name, "swarm join --token " + token + " --listen-addr " + swarm_addr(name) +
                         " --advertise-addr " + swarm_addr(name) + " " + swarm_addr("h1"));
    if (joined != 0) return std::string("swarm join of ") + name + ": " + out + diagnostics();
  }
  const bool ready = multihost_eventually(
      [&] {
        int n = 0;
        const Json nodes = api("h1", "/nodes");
        // A failed or malformed answer counts as no nodes, so the round is simply repeated.
        for (const auto& node : nodes.is_array() ? nodes : Json::array()) {
          if (json_text(node, {"Status", "State"}) == "ready") ++n;
        }
        return n == 3;
      },
      limit);
  if (!ready) return "not three ready nodes: " + docker("h1", "node ls").second + diagnostics();
  return "";
}

std::optional<Json> MultiHost::wait_for(const std::string& name, const std::string& message,
                                        const Fields& fields, std::chrono::seconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (true) {
    // Liveness is sampled before the events are read. The other way round, an event written just
    // before the daemon exits could be missed; this way a dead daemon's output still gets one full
    // reading.
    const bool alive = running(name);
    for (const auto& event : events(name)) {
      if (event_matches(event, message, fields)) return event;
    }
    if (!alive || std::chrono::steady_clock::now() > until) return std::nullopt;
    std::this_thread::sleep_for(100ms);
  }
}

// `args` reaches the shell as it stands, so callers do their own quoting. Stderr is merged into
// the output, and each node has its own client configuration directory.
std::pair<int, std::string> MultiHost::docker(const std::string& name,
                                              const std::string& args) const {
  return sh("timeout 120 env DOCKER_HOST=unix://" + socket(name).string() + " DOCKER_CONFIG=" +
            (node_dir(name) / "docker-config").string() + " docker " + args + " 2>&1");
}

std::pair<int, std::string> MultiHost::python(const std::string& name,
                                              const std::string& script) const {
  // Shared by all instances in the process, so each call writes a new file and earlier scripts
  // stay for inspection until tear-down.
  static int counter = 0;
  const fs::path file = node_dir(name) / ("script" + std::to_string(counter++) + ".py");
  // The stream is a temporary: it is flushed and closed at the end of this statement, before
  // python opens the file.
  std::ofstream(file) << "import docker\nclient = docker.DockerClient(base_url='unix://"
                      << socket(name).string() << "', version='1.43', timeout=120)\n"
                      << script;
  return sh("timeout 180 /usr/bin/python3 " + file.string() + " 2>&1");
}

// The script is passed inside single quotes, so each quote in it is closed, escaped and reopened:
// it's becomes it'\''s. The outer shell then expands nothing, and the inner one sees the script
// unchanged.
std::pair<int, std::string> MultiHost::from_switch(const std::string& script) const {
  std::ostringstream quoted;
  for (const char c : script) {
    if (c == '\'') {
      quoted << "'\\''";
    } else {
      quoted << c;
    }
  }
  return sh("timeout 120 nsenter --net=" + switch_->pin().string() + " sh -c '" + quoted.str() +
            "' 2>&1");
}

// Traffic between hosts is bridged, not routed, hence the bridge family. Adding a table or chain
// that exists is no error, so cuts add up: one for h2 and one for h3 hold together until a single
// heal_switch.
std::pair<int, std::string> MultiHost::cut_at_switch(const std::string& address) const {
  return from_switch(
      "nft add table bridge vorn_cut && "
      "nft add chain bridge vorn_cut forward '{ type filter hook forward priority 0; }' && "
      "nft add rule bridge vorn_cut forward ip saddr " +
      address +
      " drop && "
      "nft add rule bridge vorn_cut forward ip daddr " +
      address + " drop");
}

// Matching the port on the side of `address` makes the cut one-way. With h1's address, h2:40000 to
// h1:2377 and its answers are dropped, while h1:40000 to h2:2377 passes.
std::pair<int, std::string> MultiHost::cut_manager_port_at_switch(
    const std::string& address) const {
  const std::string port = std::to_string(kSwarmPort);
  return from_switch(
      "nft add table bridge vorn_cut && "
      "nft add chain bridge vorn_cut forward '{ type filter hook forward priority 0; }' && "
      "nft add rule bridge vorn_cut forward ip daddr " +
      address + " tcp dport " + port +
      " drop && "
      "nft add rule bridge vorn_cut forward ip saddr " +
      address + " tcp sport " + port + " drop");
}

// Both kinds of cut use this table, so deleting it lifts them all. Without a cut in place nft
// reports an error.
std::pair<int, std::string> MultiHost::heal_switch() const {
  return from_switch("nft delete table bridge vorn_cut");
}

// Polls until a round finds exactly `count` matching tasks. On a timeout the caller gets the last
// round's list, so it must check the size itself.
std::vector<MultiHost::Task> MultiHost::running_tasks(const std::string& service,
                                                      const std::string& network, std::size_t count,
                                                      std::chrono::seconds limit) {
  // The node and network lookups are retried with the tasks': one answer missed while a daemon
  // is busy must not leave every later round without a host or an address.
  std::map<std::string, std::string> host_of;
  std::string network_id;
  std::vector<Task> out;
  multihost_eventually(
      [&] {
        out.clear();
        if (host_of.size() < names_.size()) {
          host_of.clear();
          for (const auto& [name, id] : node_ids()) {
            if (!id.empty()) host_of[id] = name;
          }
        }
        if (!network.empty() && network_id.empty()) {
          network_id = json_text(api("h1", "/networks/" + network), {"Id"});
          if (network_id.empty()) return false;
        }
        const Json tasks = api("h1", "/tasks");
        for (const auto& task : tasks.is_array() ? tasks : Json::array()) {
          // A task being replaced can still run while its desired state is already shutdown;
          // asking for both leaves it out.
          if (json_text(task, {"Status", "State"}) != "running" ||
              json_text(task, {"DesiredState"}) != "running") {
            continue;
          }
          // The task carries its service's id but not the name, so the name takes a request per
          // running task.
          const Json svc = api("h1", "/services/" + json_text(task, {"ServiceID"}));
          if (json_text(svc, {"Spec", "Name"}) != service) continue;
          Task t;
          t.node = host_of[json_text(task, {"NodeID"})];
          t.container = container_of(t.node, json_text(task, {"ID"}));
          const Json& attachments = json_at(task, {"NetworksAttachments"});
          for (const auto& attachment : attachments.is_array() ? attachments : Json::array()) {
            // Without a network asked for, the id is empty and the address stays empty too.
            if (network_id.empty() || json_text(attachment, {"Network", "ID"}) != network_id) {
              continue;
            }
            const Json& addresses = json_at(attachment, {"Addresses"});
            for (const auto& a : addresses.is_array() ? addresses : Json::array()) {
              const std::string text = a.is_string() ? a.get<std::string>() : "";
              t.address = text.substr(0, text.find('/'));
            }
          }
          // A task whose host, container or address is not known yet is left out, which keeps the
          // count short and brings another round.
          if (t.node.empty() || t.container.empty()) continue;
          if (!network.empty() && t.address.empty()) continue;
          out.push_back(t);
        }
        // Equality, not at least: while surplus tasks are still running, the wait goes on.
        return out.size() == count;
      },
      limit);
  return out;
}

// Swarm puts the task id into the container's name, so the line that holds it is the right one.
// The listing shows running containers only, and the id is what comes before the first space.
std::string MultiHost::container_of(const std::string& name, const std::string& task_id) const {
  if (name.empty() || task_id.empty()) return "";
  const auto [status, out] = docker(name, "ps --no-trunc --format '{{.ID}} {{.Names}}'");
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    if (line.find(task_id) != std::string::npos) return line.substr(0, line.find(' '));
  }
  return "";
}

std::pair<int, std::string> MultiHost::in_task(const Task& task, const std::string& args) const {
  return docker(task.node, "exec " + task.container + " /bin/busybox " + args);
}

std::string MultiHost::http_get_in_task(const Task& task, const std::string& host,
                                        const std::string& path) const {
  const auto [status, out] =
      in_task(task, "timeout 10 /bin/busybox wget -q -O - http://" + host + path);
  // A failed or timed-out wget may have printed part of the body, which is dropped so that it
  // can't pass for an answer.
  if (status != 0) return "";
  return out;
}

// The pid also goes into helpers_, and the destructor ends and reaps it, so the caller should not
// wait for it.
pid_t MultiHost::spawn_on_switch(const std::vector<std::string>& args, const fs::path& log) {
  std::vector<std::string> argv{"/usr/bin/nsenter", "--net=" + switch_->pin().string()};
  argv.insert(argv.end(), args.begin(), args.end());
  helpers_.push_back(mh_spawn(argv, log));
  return helpers_.back();
}

Json MultiHost::api(const std::string& name, const std::string& target) const {
  const auto [status, body] = http(socket(name), "GET", target);
  if (status != 200) return Json();
  // Parsing does not throw: a malformed body gives a discarded value, which is neither object nor
  // array and so reads as missing in json_at.
  return Json::parse(body, nullptr, false);
}

// A daemon that does not answer still gets an entry, with an empty id.
std::map<std::string, std::string> MultiHost::node_ids() const {
  std::map<std::string, std::string> out;
  for (const auto& name : names_) {
    const Json info = api(name, "/info");
    out[name] = json_text(info, {"Swarm", "NodeID"});
  }
  return out;
}

// Covers each launched host's latest run: at most the last 2000 bytes of stderr and the last 12
// events, so of 30 events it prints from index 18.
std::string MultiHost::diagnostics() const {
  std::ostringstream out;
  for (const auto& [name, runs] : runs_) {
    if (runs.empty()) continue;
    const std::string err = runs.back().stderr_text();
    out << "---- " << name << " stderr:\n" << err.substr(err.size() > 2000 ? err.size() - 2000 : 0);
    const auto events = runs.back().events();
    const std::size_t from = events.size() > 12 ? events.size() - 12 : 0;
    out << "---- " << name << " last events:\n";
    for (std::size_t i = from; i < events.size(); ++i) out << events[i].dump() << '\n';
  }
  return out.str();
}

}  // namespace vorn::e2e
