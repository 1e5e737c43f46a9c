// What `make run` starts, as root on a fresh state directory: scripts/run-dev gives the simulated
// host a network of its own, so a container has an interface and an address, two containers
// reach each other and their gateway, a published port answers at the address the banner names,
// a service name resolves from a task on an overlay network, and this machine's own interfaces
// and routes are as they were before.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "harness.hpp"
#include "netns_host.hpp"
#include "vorn-base/testing/eventually.hpp"
#include "vorn-image/testing/docker_registry.hpp"
#include "vorn-image/testing/oci_fixture.hpp"

extern char** environ;

namespace vorn::e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string kRunDevScript = std::string(VORN_TEST_SOURCE_DIR) + "/scripts/run-dev";
const std::string kRunDevHostAddress = "192.0.2.11";

bool run_dev_eventually(const std::function<bool()>& done, std::chrono::seconds limit) {
  return vorn::testing::eventually(done, limit, 300ms);
}

// Whether `pid` still runs (a zombie has ended).
bool alive(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  std::getline(in, stat);
  const auto close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

// Whether `pid` is the first process of its pid namespace (the last number of its NSpid line is
// 1): a jail's init.
bool first_of_its_namespace(const fs::path& proc) {
  std::ifstream in(proc / "status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("NSpid:", 0) != 0) continue;
    const auto last = line.find_last_of(" \t");
    return last != std::string::npos && line.substr(last + 1) == "1";
  }
  return false;
}

// The processes of the simulated host at `root`: those started with the root in their
// environment (the daemon, the relays, the jails' shims and inits), and every process of the pid
// namespace of a jail's init among them. Never this process, nor any of another pid namespace.
std::vector<pid_t> simulated_host_processes(const fs::path& root) {
  const std::string entry = "VORN_HOSTSIM_ROOT=" + root.string();
  const auto own_namespace = fs::read_symlink("/proc/self/ns/pid");
  std::set<fs::path> jail_namespaces;
  std::vector<std::pair<pid_t, fs::path>> all;
  std::set<pid_t> found;
  std::error_code ec;
  for (const auto& dir : fs::directory_iterator("/proc", ec)) {
    const std::string name = dir.path().filename();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    const pid_t pid = std::stoi(name);
    if (pid <= 1 || pid == ::getpid()) continue;
    std::error_code gone;
    const auto pid_namespace = fs::read_symlink(dir.path() / "ns/pid", gone);
    if (gone) continue;
    all.emplace_back(pid, pid_namespace);
    std::ifstream in(dir.path() / "environ");
    for (std::string variable; std::getline(in, variable, '\0');) {
      if (variable != entry) continue;
      found.insert(pid);
      if (pid_namespace != own_namespace && first_of_its_namespace(dir.path())) {
        jail_namespaces.insert(pid_namespace);
      }
    }
  }
  for (const auto& [pid, pid_namespace] : all) {
    if (jail_namespaces.contains(pid_namespace)) found.insert(pid);
  }
  return {found.begin(), found.end()};
}

// This machine's interfaces and routes, without what changes on its own (the remaining lifetime
// of a route learned from a router advertisement or a lease).
std::string machine_network() {
  return sh("{ ip -br addr; ip route; ip -6 route; } | sed -E 's/ expires [0-9]+sec//'").second;
}

struct RunDev : ::testing::Test {
  fs::path base, run;
  std::optional<image::testing::DockerRegistry> registry;
  std::string image;
  pid_t script = -1;

  void SetUp() override {
    if (!can_make_netns()) GTEST_SKIP() << "needs root (CAP_NET_ADMIN, CAP_SYS_ADMIN)";
    if (const auto why = containers_unavailable(); !why.empty()) GTEST_SKIP() << why;
    if (sh("command -v socat curl nsenter").first != 0) GTEST_SKIP() << "needs socat and curl";
    base = netns_test_base("vorn-run-dev");
    run = base / "run";
    registry.emplace();
    push_test_image(registry->host(), base / "layout");
    image = registry->host() + "/t/wo:1";
  }

  void TearDown() override {
    if (script > 0) {
      // The script and the daemon it started share the script's process group.
      ::kill(-script, SIGKILL);
      ::waitpid(script, nullptr, 0);
    }
    if (!run.empty() && fs::exists(run / "hostsim")) {
      sh("VORN_HOSTSIM_ROOT=" + (run / "hostsim").string() +
         " " VORN_TEST_HOSTSIM_BIN " ctl reset");
      // The relays the script started, then the namespace pins and datasets, deepest first.
      for (const char* pid_file : {"relay.pid", "forwarder.pid"}) {
        sh("[ -f " + (run / pid_file).string() + " ] && kill -9 $(cat " +
           (run / pid_file).string() + ")");
      }
      sh("awk -v p=" + run.string() +
         "/ 'index($5, p) == 1 { print length($5), $5 }' /proc/self/mountinfo | sort -rn | "
         "cut -d' ' -f2- | while read -r m; do umount -l \"$m\"; done");
    }
    registry.reset();
    if (!HasFailure() && !base.empty()) {
      std::error_code ec;
      fs::remove_all(base, ec);
    }
  }

  // Starts the script the way `make run` does, on the test tree's programs.
  void start() {
    const fs::path log = base / "run-dev.log";
    std::vector<std::string> args{"/usr/bin/env", "VORN_RUN_DIR=" + run.string(),
                                  "VORN_RUN_REGISTRY_PORT=" + std::to_string(registry->port()),
                                  kRunDevScript, VORN_TEST_BUILD_DIR};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawnattr_t attributes;
    ::posix_spawnattr_init(&attributes);
    ::posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
    ::posix_spawnattr_setpgroup(&attributes, 0);
    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    ::posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                       0644);
    ::posix_spawn_file_actions_adddup2(&actions, 1, 2);
    const int rc = ::posix_spawn(&script, argv[0], &actions, &attributes, argv.data(), environ);
    ::posix_spawn_file_actions_destroy(&actions);
    ::posix_spawnattr_destroy(&attributes);
    ASSERT_EQ(rc, 0) << "spawn run-dev";
  }

  std::string output() const {
    std::ifstream in(base / "run-dev.log");
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
  }

  std::pair<int, std::string> docker(const std::string& args) const {
    return sh("timeout 120 env DOCKER_HOST=unix://" + (run / "vorn.sock").string() + " docker " +
              args + " 2>&1");
  }
  // A shell script run through the script's own `shell` (the switch) or `host` verb.
  std::pair<int, std::string> through(const std::string& verb, const std::string& script) const {
    return sh("env VORN_RUN_DIR=" + run.string() + " " + kRunDevScript + " " + verb + " sh -c '" +
              script + "' 2>&1");
  }
  // What a restart of this machine leaves of the run directory: its files, as they were. Every
  // process of the simulated host ends at once (the script and the daemon, the relays, each
  // jail's shim and init and the processes of its pid namespace), so none of them writes a last
  // record, and every mount below the directory goes (the namespace pins among them). Nothing
  // of the simulated host's own state is rewritten: what the kernel forgets in a reboot (jails,
  // rctl rules, links) is forgotten by the next start, as a booting machine starts without it.
  void restart_machine() {
    std::vector<pid_t> ended = simulated_host_processes(run / "hostsim");
    if (script > 0) ended.push_back(script);
    // Each by its own number: never 0 or -1, which would signal this process group or every
    // process of the machine.
    for (const pid_t pid : ended) ASSERT_GT(pid, 1);
    for (const pid_t pid : ended) ::kill(pid, SIGSTOP);
    for (const pid_t pid : ended) ::kill(pid, SIGKILL);
    if (script > 0) ::waitpid(script, nullptr, 0);
    script = -1;
    EXPECT_TRUE(run_dev_eventually(
        [&] {
          return std::none_of(ended.begin(), ended.end(), [](pid_t pid) { return alive(pid); });
        },
        30s));
    sh("awk -v p=" + run.string() +
       "/ 'index($5, p) == 1 { print length($5), $5 }' /proc/self/mountinfo | sort -rn | "
       "cut -d' ' -f2- | while read -r m; do umount -l \"$m\"; done");
  }

  bool serving() const {
    return run_dev_eventually([&] { return http(run / "vorn.sock", "GET", "/_ping").first == 200; },
                              120s);
  }

  std::string inspect(const std::string& name, const std::string& format) const {
    auto [status, out] = docker("inspect -f '" + format + "' " + name);
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return status == 0 ? out : "";
  }
};

TEST_F(RunDev, AsRootContainersHaveANetworkAndTheMachineIsUntouched) {
  const std::string before = machine_network();
  start();
  ASSERT_TRUE(run_dev_eventually(
      [&] { return http(run / "vorn.sock", "GET", "/_ping").first == 200; }, 120s))
      << output();
  // The banner names the host's address and how to reach it; never an address of this machine.
  const std::string banner = output();
  EXPECT_NE(banner.find("published ports answer at " + kRunDevHostAddress + ":PORT"),
            std::string::npos)
      << banner;
  EXPECT_NE(banner.find("scripts/run-dev shell"), std::string::npos) << banner;
  EXPECT_EQ(banner.find("NO NETWORK"), std::string::npos) << banner;

  const std::string file = image::testing::kWhiteoutUpper;
  auto [status, out] = docker("run -d --name a " + image + " /bin/busybox httpd -f -p 80 -h /");
  ASSERT_EQ(status, 0) << out << output();
  std::tie(status, out) =
      docker("run -d --name b -p 8080:80 " + image + " /bin/busybox httpd -f -p 80 -h /");
  ASSERT_EQ(status, 0) << out << output();
  for (const char* name : {"a", "b"}) {
    EXPECT_TRUE(
        run_dev_eventually([&] { return inspect(name, "{{.State.Running}}") == "true"; }, 120s))
        << name << "\n"
        << docker("ps -a").second << output();
  }
  const std::string a = inspect("a", "{{.NetworkSettings.IPAddress}}");
  const std::string b = inspect("b", "{{.NetworkSettings.IPAddress}}");
  const std::string gateway = inspect("a", "{{.NetworkSettings.Gateway}}");
  ASSERT_FALSE(a.empty());
  ASSERT_FALSE(b.empty());
  ASSERT_FALSE(gateway.empty());

  // The container's interface carries the address inspect shows (an exec is taken once the node
  // runs the task, a moment after the store says so).
  std::string addresses;
  run_dev_eventually(
      [&] {
        const auto [listed, text] = docker("exec a /bin/busybox ip -4 -o addr");
        addresses = text;
        return listed == 0;
      },
      30s);
  EXPECT_NE(addresses.find("inet " + a + "/"), std::string::npos) << addresses;
  // Its gateway, and the other container by address.
  std::string pinged;
  EXPECT_TRUE(run_dev_eventually(
      [&] {
        const auto [answered, text] = docker("exec a /bin/busybox ping -c 1 -W 3 " + gateway);
        pinged = text;
        return answered == 0;
      },
      30s))
      << pinged;
  std::string fetched;
  run_dev_eventually(
      [&] {
        fetched = docker("exec a /bin/busybox wget -q -O - http://" + b + "/" + file).second;
        return fetched == image::testing::kWhiteoutUpperText;
      },
      30s);
  EXPECT_EQ(fetched, image::testing::kWhiteoutUpperText);

  // The published port, from the switch (the host's outside) at the address the banner names.
  std::string served;
  run_dev_eventually(
      [&] {
        served =
            through("shell", "curl -s -m 2 http://" + kRunDevHostAddress + ":8080/" + file).second;
        return served == image::testing::kWhiteoutUpperText;
      },
      60s);
  EXPECT_EQ(served, image::testing::kWhiteoutUpperText) << docker("ps -a").second;
  // And a container's own address from inside the host.
  std::string inside;
  run_dev_eventually(
      [&] {
        inside = through("host", "curl -s -m 2 http://" + a + "/" + file).second;
        return inside == image::testing::kWhiteoutUpperText;
      },
      30s);
  EXPECT_EQ(inside, image::testing::kWhiteoutUpperText);

  // A service name on an overlay network, from another task of that network.
  std::tie(status, out) = docker("network create -d overlay app");
  ASSERT_EQ(status, 0) << out;
  std::tie(status, out) =
      docker("service create -d --endpoint-mode dnsrr --network app --name web " + image +
             " /bin/busybox httpd -f -p 80 -h /");
  ASSERT_EQ(status, 0) << out;
  std::tie(status, out) =
      docker("service create -d --endpoint-mode dnsrr --network app --name cli " + image +
             " /bin/busybox sleep 600");
  ASSERT_EQ(status, 0) << out;
  std::string looked_up;
  const bool resolved = run_dev_eventually(
      [&] {
        // The service's task container: its name starts with the service's.
        std::string cli;
        std::istringstream rows(docker("ps --format '{{.ID}} {{.Names}}'").second);
        for (std::string id, name; rows >> id >> name;) {
          if (name.rfind("cli", 0) == 0) cli = id;
        }
        if (cli.empty()) return false;
        const auto [found, text] = docker("exec " + cli + " /bin/busybox nslookup web");
        looked_up = text;
        return found == 0 && text.find("Name:") != std::string::npos;
      },
      120s);
  EXPECT_TRUE(resolved) << looked_up << docker("service ps web cli").second;

  // Ctrl-C's signal stops the daemon; the script's relays go with it.
  ::kill(script, SIGINT);
  int wait_status = 0;
  ASSERT_TRUE(
      run_dev_eventually([&] { return ::waitpid(script, &wait_status, WNOHANG) == script; }, 90s))
      << output();
  script = -1;
  EXPECT_TRUE(WIFEXITED(wait_status) && WEXITSTATUS(wait_status) == 0) << output();
  EXPECT_NE(output().find("vornd stopped"), std::string::npos) << output();
  EXPECT_FALSE(fs::exists(run / "relay.pid"));
  EXPECT_EQ(machine_network(), before);
}

// This machine's /var/db/vorn as a listing of its paths, or "absent".
std::string machine_vorn_state() {
  return sh("[ -e /var/db/vorn ] && find /var/db/vorn | sort || echo absent").second;
}

// The example of docs/vornfile.md that has a RUN step, as the page shows it.
std::string docs_example_with_run() {
  std::ifstream in(std::string(VORN_TEST_SOURCE_DIR) + "/docs/vornfile.md");
  std::ostringstream page;
  page << in.rdbuf();
  const std::string text = page.str();
  for (std::size_t open = text.find("```\n"); open != std::string::npos;) {
    const std::size_t body = open + 4, close = text.find("```\n", body);
    if (close == std::string::npos) break;
    const std::string block = text.substr(body, close - body);
    if (block.find("\nRUN ") != std::string::npos) return block;
    open = text.find("```\n", close + 4);
  }
  return "";
}

// A newcomer's second day: the machine restarted since `make run` made `.run/`, so the namespace
// pins are plain files; `make run` on the same directory makes the namespaces again and the
// containers run as on the first day.
TEST_F(RunDev, StartsAgainOnARunDirectoryWhoseNamespacePinsAreGone) {
  start();
  ASSERT_TRUE(serving()) << output();
  auto [status, out] = docker("run -d --name day1 " + image + " sleep 1d");
  ASSERT_EQ(status, 0) << out << output();
  ASSERT_TRUE(
      run_dev_eventually([&] { return inspect("day1", "{{.State.Running}}") == "true"; }, 120s))
      << docker("ps -a").second << output();
  restart_machine();
  ASSERT_TRUE(fs::exists(run / "switch"));
  ASSERT_NE(sh("mountpoint -q " + (run / "switch").string()).first, 0);

  start();
  ASSERT_TRUE(serving()) << output();
  std::tie(status, out) = docker("run --name day2 " + image + " /bin/busybox ip -4 -o addr");
  EXPECT_EQ(status, 0) << out << output();
  EXPECT_NE(out.find("inet 10."), std::string::npos) << out;
  const auto [shelled, text] = through("shell", "ip -4 -o addr");
  EXPECT_EQ(shelled, 0) << text;
}

// The rctl rules the simulated host holds, as `rctl` lists them.
std::string rctl_rules(const fs::path& run) {
  return sh("VORN_HOSTSIM_ROOT=" + (run / "hostsim").string() +
            " " VORN_TEST_TOOL_PREFIX "/usr/bin/rctl 2>&1")
      .second;
}

// The command the banner names for ending the containers when the daemon is stopped.
std::string banners_end_command(const std::string& banner) {
  std::istringstream lines(banner);
  for (std::string line; std::getline(lines, line);) {
    const auto end = line.find(" ends them");
    if (end == std::string::npos) continue;
    const auto start = line.find_first_not_of(' ');
    return line.substr(start, end - start);
  }
  return "";
}

// A day's volumes and limits outlast the daemon's stop with its containers ended as the banner
// says, and then a restart of the machine: every named volume is listed again with its labels
// and its files, none of the daemon's datasets is made anew, and a memory limit is enforced
// after the restart (its rctl rule is installed), whatever the simulated host's accounting was
// when the machine went down: the host turns it on at every start, as loader.conf does.
TEST_F(RunDev, VolumesLabelsAndLimitsOutlastTheBannersStopAndAMachineRestart) {
  start();
  ASSERT_TRUE(serving()) << output();
  auto [status, out] = docker("volume create --label keep=yes --label owner=me labelled");
  ASSERT_EQ(status, 0) << out;
  std::tie(status, out) = docker("volume create plain");
  ASSERT_EQ(status, 0) << out;
  std::tie(status, out) = docker("run --name writer -v labelled:/d -v made-by-run:/e " + image +
                                 " sh -c 'echo kept > /d/f'");
  ASSERT_EQ(status, 0) << out << output();
  std::tie(status, out) = docker("run -d --name limited --memory 64m " + image + " sleep 1d");
  ASSERT_EQ(status, 0) << out << output();
  const std::string limited = inspect("limited", "{{.Id}}");
  ASSERT_TRUE(
      run_dev_eventually([&] { return inspect("limited", "{{.State.Running}}") == "true"; }, 120s))
      << docker("ps -a").second << output();
  EXPECT_NE(rctl_rules(run).find("jail:" + limited + ":memoryuse:sigkill=67108864"),
            std::string::npos)
      << rctl_rules(run) << output();
  const std::string volumes = docker("volume ls -q").second;
  for (const char* name : {"labelled", "plain", "made-by-run"}) {
    ASSERT_NE(volumes.find(name), std::string::npos) << name << "\n" << volumes;
  }
  const std::string labels = inspect("labelled", "{{json .Labels}}");
  ASSERT_EQ(labels, R"({"keep":"yes","owner":"me"})");
  const auto kept = [&](const std::string& when) {
    EXPECT_EQ(output().find("dataset missing, creating"), std::string::npos) << when << output();
    EXPECT_EQ(docker("volume ls -q").second, volumes) << when;
    EXPECT_EQ(inspect("labelled", "{{json .Labels}}"), labels) << when;
    const auto [read, text] = docker("run --rm -v labelled:/d " + image + " cat /d/f");
    EXPECT_EQ(read, 0) << when << text;
    EXPECT_EQ(text, "kept\n") << when;
  };

  // Ctrl-C, then the banner's way of ending the containers, then make run again.
  const std::string end_containers = banners_end_command(output());
  ASSERT_FALSE(end_containers.empty()) << output();
  ::kill(script, SIGINT);
  ASSERT_TRUE(
      run_dev_eventually([&] { return ::waitpid(script, nullptr, WNOHANG) == script; }, 90s))
      << output();
  script = -1;
  std::tie(status, out) = sh(end_containers + " 2>&1");
  ASSERT_EQ(status, 0) << end_containers << "\n" << out;
  start();
  ASSERT_TRUE(serving()) << output();
  kept("after " + end_containers);
  EXPECT_NE(inspect("limited", "{{.State.Running}}"), "true");

  // The machine restarts with the stand-in's accounting switched off.
  ASSERT_EQ(sh("VORN_HOSTSIM_ROOT=" + (run / "hostsim").string() +
               " " VORN_TEST_HOSTSIM_BIN " ctl sysctl kern.racct.enable=0")
                .first,
            0);
  restart_machine();
  ASSERT_NE(sh("mountpoint -q " + (run / "hostsim/netns").string()).first, 0);
  start();
  ASSERT_TRUE(serving()) << output();
  kept("after the machine's restart");
  EXPECT_EQ(output().find("kern.racct.enable=0"), std::string::npos) << output();
  std::tie(status, out) = docker("run -d --name limited2 --memory 64m " + image + " sleep 1d");
  ASSERT_EQ(status, 0) << out << output();
  const std::string limited2 = inspect("limited2", "{{.Id}}");
  ASSERT_TRUE(
      run_dev_eventually([&] { return inspect("limited2", "{{.State.Running}}") == "true"; }, 120s))
      << docker("ps -a").second << output();
  EXPECT_NE(rctl_rules(run).find("jail:" + limited2 + ":memoryuse:sigkill=67108864"),
            std::string::npos)
      << rctl_rules(run) << output();
}

// A reset wipes the simulated host, its datasets and their properties with it, but not the files
// below the datasets' mountpoints: make run on such a directory refuses to start, saying why,
// and makes no dataset over the daemon's old state.
TEST_F(RunDev, ARunDirectoryWhoseHostWasResetIsRefusedAndNothingIsMadeOverIt) {
  start();
  ASSERT_TRUE(serving()) << output();
  auto [status, out] = docker("volume create --label keep=yes kept");
  ASSERT_EQ(status, 0) << out;
  ::kill(script, SIGINT);
  ASSERT_TRUE(
      run_dev_eventually([&] { return ::waitpid(script, nullptr, WNOHANG) == script; }, 90s))
      << output();
  script = -1;
  const std::string hostsim = "VORN_HOSTSIM_ROOT=" + (run / "hostsim").string() + " ";
  ASSERT_EQ(sh(hostsim + VORN_TEST_HOSTSIM_BIN " ctl reset").first, 0);
  restart_machine();

  start();
  int wait_status = 0;
  ASSERT_TRUE(
      run_dev_eventually([&] { return ::waitpid(script, &wait_status, WNOHANG) == script; }, 60s))
      << output();
  script = -1;
  EXPECT_TRUE(WIFEXITED(wait_status) && WEXITSTATUS(wait_status) != 0) << output();
  EXPECT_NE(output().find("has no dataset zroot/vorn any more"), std::string::npos) << output();
  EXPECT_NE(output().find("Remove " + run.string() + " to start afresh"), std::string::npos)
      << output();
  EXPECT_NE(sh(hostsim + VORN_TEST_TOOL_PREFIX "/sbin/zfs list zroot/vorn").first, 0);
  EXPECT_TRUE(fs::is_directory(run / "state/volumes/kept"));
}

// The build command the banner prints, run from a terminal that has none of the simulated
// host's variables, builds the docs' example with its RUN step into this daemon's store (not
// this machine's), and the daemon runs the image.
TEST_F(RunDev, TheBannersBuildCommandBuildsTheDocsExampleIntoTheDaemonsStore) {
  const std::string machine_state = machine_vorn_state();
  start();
  ASSERT_TRUE(run_dev_eventually(
      [&] { return http(run / "vorn.sock", "GET", "/_ping").first == 200; }, 120s))
      << output();
  std::string command;
  std::istringstream banner(output());
  for (std::string line; std::getline(banner, line);) {
    if (line.find(" build -t NAME:TAG -f DIR/Vornfile") != std::string::npos) command = line;
  }
  ASSERT_FALSE(command.empty()) << output();
  const std::string example = docs_example_with_run();
  ASSERT_NE(example.find("COPY busybox /bin/sh"), std::string::npos) << example;

  const fs::path context = base / "docs-example";
  fs::create_directories(context);
  fs::create_directories(base / "tmp");
  fs::copy_file(image::testing::kBusybox, context / "busybox");
  std::ofstream(context / "Vornfile") << example;
  const std::string name = registry->host() + "/t/docs-example:1";
  const auto replace = [](std::string text, const std::string& from, const std::string& to) {
    return text.replace(text.find(from), from.size(), to);
  };
  command = replace(replace(command, "NAME:TAG", name), "DIR", context.string());
  const auto [built, out] =
      sh("env -u VORN_HOSTSIM_ROOT -u VORN_TOOL_PREFIX DOCKER_HOST=unix://" +
         (run / "vorn.sock").string() + " TMPDIR=" + (base / "tmp").string() + command + " 2>&1");
  ASSERT_EQ(built, 0) << command << "\n" << out;
  EXPECT_NE(out.find("Built and registered " + name), std::string::npos) << out;
  EXPECT_EQ(machine_vorn_state(), machine_state);
  EXPECT_TRUE(fs::is_directory(run / "state/images/blobs/sha256"));

  // The daemon has the image and runs it: the RUN step's file is served.
  auto [status, ran] = docker("run -d --name web -p 8081:80 " + name);
  ASSERT_EQ(status, 0) << ran << output();
  std::string served;
  run_dev_eventually(
      [&] {
        served = through("shell", "curl -s -m 2 http://" + kRunDevHostAddress + ":8081/index.html")
                     .second;
        return served == "hello\n";
      },
      90s);
  EXPECT_EQ(served, "hello\n") << docker("ps -a").second << output();
}

}  // namespace
}  // namespace vorn::e2e
