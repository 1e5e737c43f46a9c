// Containers end to end on one real vornd (run as root), driven by the stock docker CLI against
// an image the bench builds from the host's busybox and pushes to a local docker-registry:
//
// - BM_RunTrue: the stock `docker run --rm IMG true` (the daemon removes the ended container and
//   the CLI waits for the removal), `docker run --name N IMG true` followed by `docker rm N`
//   (asked again while refused) timed together, and `vorn run --rm IMG true`, which removes its
//   container itself; 50 of each, median and p99, beside the same root file system (copied from
//   a container the daemon made) run by bare_run.sh (unshare --pid --mount --uts --ipc --fork,
//   chroot) in the same run, interleaved. Aim: `docker run --rm` within 5x the floor.
// - BM_RunDetached: the stock `docker run -d IMG sleep 100` until the CLI returns, and until
//   the engine API reports the container running (asked every 5 ms), 50 runs, median and p99;
//   each container is removed (untimed) before the next run. The answer waits for the start:
//   aim within 1.5x of the time until running of a daemon that answers before it.
//   VORN_BENCH_E2E_LOG=FILE keeps the daemon's JSON log of the run.
// - BM_Service100: `docker service create -d --endpoint-mode dnsrr --replicas 100` until the
//   daemon reports 100 tasks running, beside 100 sequential create+start of the same root file
//   system through the daemon's jail runtime on the ocijail stand-in. Aim: within 10 s. Where
//   the time went is printed from the daemon's JSON log: for each message that 50 or more of the
//   tasks logged, how many and when (from the create command's start) the first and last came.
// - BM_ScaleToZero100: the same service at 100 running tasks, then `docker service scale -d
//   bench=0`: when the last task's stop was reported (its status's time), when the host's last
//   jail of the service was gone (not listed, or listed dying), and the longest time from a
//   task's reported stop to its jail's end. Aim: every jail gone within 2 s of its task's stop.
//   VORN_BENCH_E2E_LOG=FILE keeps the daemon's JSON log of the run.
// - BM_ScaleUp500: a service of `sleep 1d` brought up 50 tasks at a time to 500 (created with 50,
//   then `service scale -d`), each step timed until all its tasks run (the service's status
//   counts them: a look at every task would cost the daemon more the more it runs), on a daemon
//   whose simulated host is made as `make run` makes it (its own network namespace, resource
//   accounting on): the time per container of each step with the CPU that vornd and the tools it
//   ran spent on it, and where the time of the first and the last step went (the tool runs, and
//   the daemon's log as for BM_Service100).
//   Aim: containers 451-500 within 1.5x the time of 1-50 each.
// - BM_RemoveService: a service of `sleep 1d` brought up 50 tasks at a time to 500
//   (VORN_BENCH_REMOVE_REPLICAS) on a daemon whose simulated host is made as `make run` makes it,
//   then `docker service rm`: when the host's last jail of the service was gone (not listed, or
//   listed dying) and when the last container root file system was destroyed (no dataset left
//   under the containers' dataset), the tool runs and the CPU of vornd and of those tools
//   meanwhile, and where the time went (the daemon's log as for BM_Service100). Once the last
//   root file system is gone it checks that nothing of the tasks is left: no jail, mount record,
//   task epair or task record. Aim: 500 replicas gone within 30 s.
// - BM_RemoveHugeService: a service of 100,000 replicas (VORN_BENCH_HUGE_REPLICAS) whose
//   placement no node meets, so that only its task records are made; once they are all in the
//   store, `docker service rm` until the store holds none: how long the removal took, the lines
//   the daemon logged meanwhile, and vornd's resident memory before the service, with all its
//   tasks, and 10 s after they are gone. Aims: fewer than 1,000 lines, the memory after within 2x
//   of the memory before.
//
// Everything the bench starts runs on two CPUs (VORN_BENCH_CPUS="a,b" picks them; by default
// the first two the bench may use), as the aim says "on 2 cores"; VORN_BENCH_CPUS=all runs it on
// every CPU, unpinned.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "vorn-base/async/runtime.hpp"
#include "vorn-base/testing/free_ports.hpp"
#include "vorn-image/testing/docker_registry.hpp"
#include "vorn-image/testing/oci_fixture.hpp"
#include "vorn-platform/platform.hpp"
#include "vorn-platform/sim/host_state.hpp"
#include "vorn-platform/sim/jail_table.hpp"
#include "vorn-platform/sim/mount_records.hpp"
#include "vorn-runtime/runtime.hpp"

extern char** environ;

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace fixture = vorn::image::testing;
using Clock = std::chrono::steady_clock;
using Json = nlohmann::json;
using namespace std::chrono_literals;
using vorn::UniqueFd;

// The programs under measurement: the build's own, or (to run another build's side by side
// with this one) those VORN_BENCH_VORND, VORN_BENCH_VORN, VORN_BENCH_HOSTSIM and
// VORN_BENCH_TOOL_PREFIX name.
std::string program(const char* env, const char* built) {
  const char* chosen = std::getenv(env);
  return chosen != nullptr && *chosen != '\0' ? chosen : built;
}
const std::string kVornd = program("VORN_BENCH_VORND", VORN_VORND_BINARY);
const std::string kVorn = program("VORN_BENCH_VORN", VORN_BINARY);
const std::string kHostsim = program("VORN_BENCH_HOSTSIM", VORN_HOSTSIM_BINARY);
const std::string kPrefix = program("VORN_BENCH_TOOL_PREFIX", VORN_TOOL_PREFIX);
const std::string kBareRun = VORN_BARE_RUN_SCRIPT;
const std::string kRunDev = VORN_RUN_DEV_SCRIPT;

constexpr int kDefaultRuns = 50;

// VORN_BENCH_E2E_RUNS lowers the number of runs on a machine too busy for fifty.
int runs_wanted() {
  const char* text = std::getenv("VORN_BENCH_E2E_RUNS");
  return text != nullptr && std::atoi(text) > 0 ? std::atoi(text) : kDefaultRuns;
}
constexpr int kReplicas = 100;

struct Outcome {
  int status = -1;
  std::string out;
};

Outcome run(const std::string& command) {
  Outcome o;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return o;
  std::array<char, 4096> chunk{};
  for (std::size_t n; (n = std::fread(chunk.data(), 1, chunk.size(), pipe)) > 0;)
    o.out.append(chunk.data(), n);
  const int status = ::pclose(pipe);
  o.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return o;
}

Outcome must(const std::string& command) {
  Outcome o = run(command);
  if (o.status != 0) throw std::runtime_error(command + " failed: " + o.out);
  return o;
}

std::string first_line(std::string text) {
  if (const auto end = text.find('\n'); end != std::string::npos) text.resize(end);
  return text;
}

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

double percentile(std::vector<double> values, double p) {
  std::sort(values.begin(), values.end());
  const auto rank = static_cast<std::size_t>(std::ceil(p * static_cast<double>(values.size())));
  return values[std::clamp<std::size_t>(rank, 1, values.size()) - 1];
}

// Keeps the bench and everything it starts on two CPUs; VORN_BENCH_CPUS=all leaves it on every
// CPU it may use.
std::string pin_to_two_cpus() {
  std::vector<int> cpus;
  const char* chosen = std::getenv("VORN_BENCH_CPUS");
  if (chosen != nullptr && std::string_view(chosen) == "all") {
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    if (::sched_getaffinity(0, sizeof allowed, &allowed) != 0) throw std::runtime_error("affinity");
    return "all " + std::to_string(CPU_COUNT(&allowed)) + " (not pinned)";
  }
  if (chosen != nullptr) {
    std::stringstream in(chosen);
    for (std::string item; std::getline(in, item, ',');) cpus.push_back(std::stoi(item));
  } else {
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    if (::sched_getaffinity(0, sizeof allowed, &allowed) != 0) throw std::runtime_error("affinity");
    for (int c = 0; c < CPU_SETSIZE && cpus.size() < 2; ++c) {
      if (CPU_ISSET(c, &allowed)) cpus.push_back(c);
    }
  }
  cpu_set_t set;
  CPU_ZERO(&set);
  std::string names;
  for (int c : cpus) {
    CPU_SET(c, &set);
    names += (names.empty() ? "" : ",") + std::to_string(c);
  }
  if (::sched_setaffinity(0, sizeof set, &set) != 0) throw std::runtime_error("cannot pin");
  return names;
}

// Seconds since the epoch of an RFC 3339 UTC time with a fraction ("2026-12-19T19:10:00.123456Z").
double epoch_seconds(const std::string& text) {
  std::tm tm{};
  const char* rest = ::strptime(text.c_str(), "%Y-%m-%dT%H:%M:%S", &tm);
  if (rest == nullptr) return 0;
  double fraction = 0;
  if (*rest == '.') fraction = std::strtod(rest, nullptr);
  return static_cast<double>(::timegm(&tm)) + fraction;
}

double epoch_now() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// The registry with the test image, made once for the whole run.
struct Image {
  fs::path dir;
  fixture::DockerRegistry registry;
  std::string ref;
  explicit Image(const fs::path& scratch) : dir(scratch) {
    fixture::build_whiteout_layout(dir / "layout");
    ref = registry.host() + "/t/wo:1";
    fixture::copy_oci_layout(dir / "layout", "1", ref);
  }
  std::uint16_t registry_port() const {
    const std::string host = registry.host();
    return static_cast<std::uint16_t>(std::stoi(host.substr(host.rfind(':') + 1)));
  }
};

// How a daemon's simulated host is made: its network and resource accounting in state files only
// (plain `ctl init`), or as `make run` makes it (scripts/run-dev as root on a fresh directory:
// the host's own network namespace on a private switch, whose links the network stand-ins
// really make, resource accounting on, the image registry relayed into that namespace).
enum class Host { state_files, like_make_run };

// One vornd on its own simulated host, serving on a Unix socket and logging JSON, killed with
// its directory.
class Daemon {
 public:
  Daemon(const fs::path& dir, Host host = Host::state_files, std::uint16_t registry_port = 0)
      : dir_(dir), host_(host), socket_(dir / "vorn.sock") {
    fs::create_directories(dir_);
    if (host_ == Host::like_make_run) {
      start_like_make_run(registry_port);
    } else {
      start_on_state_files();
    }
    const auto deadline = Clock::now() + 60s;
    while (run(curl("/_ping")).status != 0) {
      if (Clock::now() > deadline)
        throw std::runtime_error("vornd did not serve: see " + log_path().string());
      std::this_thread::sleep_for(50ms);
    }
    // Services need a swarm; a daemon that already keeps one is left as it is.
    if (run(docker("info --format '{{.Swarm.LocalNodeState}}'")).out.find("active") != 0) {
      must(docker("swarm init"));
    }
  }
  Daemon(const Daemon&) = delete;
  Daemon& operator=(const Daemon&) = delete;
  ~Daemon() {
    if (pid_ > 0) {
      if (host_ == Host::like_make_run) {
        // run-dev passes the signal on to the daemon, then stops its relays.
        ::kill(pid_, SIGTERM);
        for (int i = 0; i < 100 && ::waitpid(pid_, nullptr, WNOHANG) == 0; ++i) {
          std::this_thread::sleep_for(100ms);
        }
      }
      ::kill(-pid_, SIGKILL);
      ::kill(pid_, SIGKILL);
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
    // The daemon leaves its containers running: the simulated host's reset ends their jails.
    run(sim_env() + kHostsim + " ctl reset >/dev/null 2>&1");
    if (host_ == Host::like_make_run) {
      for (const char* relay : {"relay.pid", "forwarder.pid"}) {
        std::ifstream in(dir_ / relay);
        if (pid_t pid = 0; in >> pid && pid > 0) ::kill(pid, SIGKILL);
      }
      unmount_below(dir_);
    }
  }

  std::string docker(const std::string& args) const {
    return "DOCKER_HOST=unix://" + socket_.string() + " docker " + args + " 2>&1";
  }
  std::string vorn(const std::string& args) const {
    return kVorn + " --host unix://" + socket_.string() + " " + args + " 2>&1";
  }
  std::string curl(const std::string& path) const {
    return "curl -sf --max-time 30 --unix-socket " + socket_.string() + " http://localhost" + path;
  }
  std::string sim(const std::string& args) const {
    return run(sim_env() + kHostsim + " " + args + " 2>&1").out;
  }
  fs::path state() const { return dir_ / "state"; }
  fs::path sim_root() const { return dir_ / (host_ == Host::like_make_run ? "hostsim" : "sim"); }
  fs::path log_path() const { return dir_ / "vornd.log"; }
  // The process the bench started: vornd itself, or run-dev around it.
  pid_t pid() const { return pid_; }
  // vornd itself, found by its configuration; -1 when it is not running.
  pid_t daemon_pid() const {
    if (host_ == Host::state_files) return pid_;
    const std::string config = (dir_ / "vornd.toml").string();
    for (const auto& entry : fs::directory_iterator("/proc")) {
      const std::string name = entry.path().filename();
      if (name.find_first_not_of("0123456789") != std::string::npos) continue;
      std::ifstream in(entry.path() / "cmdline");
      std::string cmdline((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      std::error_code ec;
      if (fs::read_symlink(entry.path() / "exe", ec) == fs::weakly_canonical(kVornd) &&
          cmdline.find(config) != std::string::npos) {
        return std::stoi(name);
      }
    }
    return -1;
  }
  std::string metrics() const {
    return run("curl -sf --max-time 30 http://127.0.0.1:" + std::to_string(metrics_port_) +
               "/metrics")
        .out;
  }

 private:
  std::string sim_env() const {
    return "VORN_HOSTSIM_ROOT=" + sim_root().string() + " VORN_TOOL_PREFIX=" + kPrefix + " ";
  }

  void start_on_state_files() {
    must(sim_env() + kHostsim + " ctl init 2>&1");
    must(sim_env() + kPrefix + "/sbin/zfs create -o mountpoint=" + state().string() +
         " zroot/vorn 2>&1");
    const std::uint16_t port = vorn::testing::reserve_ports(3);
    const std::string addr = "127.0.0.1:" + std::to_string(port);
    std::ofstream(dir_ / "vornd.toml")
        << "socket_path = \"" << socket_.string() << "\"\nstate_dir = \"" << state().string()
        << "\"\nnode_name = \"bench\"\nlisten_addr = \"" << addr << "\"\nadvertise_addr = \""
        << addr << "\"\nmetrics_addr = \"127.0.0.1:" << port + 2 << "\"\n";
    metrics_port_ = static_cast<std::uint16_t>(port + 2);
    spawn_logged({{vorn::platform::kHostsimRootEnv, sim_root().string()},
                  {vorn::platform::kToolPrefixEnv, kPrefix}},
                 {kVornd, "--config", (dir_ / "vornd.toml").string(), "--log-format", "json"});
  }

  // scripts/run-dev on this directory, with the configuration it writes for a networked host
  // (written first, with the bench's node name), over a tree of links that puts the programs under
  // measurement where run-dev looks, vornd behind a line that adds JSON logging.
  void start_like_make_run(std::uint16_t registry_port) {
    const fs::path tree = dir_ / "build";
    fs::create_directories(tree / "src/vornd");
    fs::create_directories(tree / "tools/hostsim");
    std::ofstream(tree / "src/vornd/vornd")
        << "#!/bin/sh\nexec '" << kVornd << "' --log-format json \"$@\"\n";
    fs::permissions(tree / "src/vornd/vornd", fs::perms::owner_all, fs::perm_options::add);
    fs::create_symlink(kHostsim, tree / "tools/hostsim/vorn-hostsim");
    fs::create_symlink(fs::path(kPrefix).parent_path(), tree / "hostsim");
    std::ofstream(dir_ / "vornd.toml")
        << "socket_path = \"" << socket_.string() << "\"\nstate_dir = \"" << state().string()
        << "\"\nnode_name = \"bench\"\nlisten_addr = \"192.0.2.11:2377\"\n"
        << "advertise_addr = \"192.0.2.11:2377\"\npf_mode = \"enforce\"\negress_if = \"em0\"\n";
    spawn_logged({{"VORN_RUN_DIR", dir_.string()},
                  {"VORN_RUN_REGISTRY_PORT", std::to_string(registry_port)}},
                 {kRunDev, tree.string()});
  }

  // Starts `argv` in a process group of its own with `env` set, its output going to the log.
  void spawn_logged(const std::vector<std::pair<std::string, std::string>>& env,
                    const std::vector<std::string>& argv) {
    std::vector<char*> args;
    for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    pid_ = ::fork();
    if (pid_ != 0) return;
    ::setpgid(0, 0);
    const int log = ::open(log_path().c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ::dup2(log, 1);
    ::dup2(log, 2);
    for (const auto& [name, value] : env) ::setenv(name.c_str(), value.c_str(), 1);
    ::execv(args[0], args.data());
    ::_exit(127);
  }

  // Detaches every mount at or below `dir` (the namespaces run-dev pinned there), deepest first.
  static void unmount_below(const fs::path& dir) {
    std::vector<std::string> points;
    std::ifstream in("/proc/self/mountinfo");
    for (std::string line; std::getline(in, line);) {
      std::istringstream fields(line);
      std::string id, parent, devices, root, point;
      fields >> id >> parent >> devices >> root >> point;
      if (point == dir.string() || point.starts_with(dir.string() + "/")) points.push_back(point);
    }
    std::sort(points.begin(), points.end(),
              [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
    for (const auto& point : points) ::umount2(point.c_str(), MNT_DETACH);
  }

  fs::path dir_;
  Host host_;
  fs::path socket_;
  pid_t pid_ = -1;
  std::uint16_t metrics_port_ = 0;
};

// A copy of the root file system the daemon made for a created (never started) container.
void copy_container_rootfs(const Daemon& d, const std::string& image, const fs::path& to) {
  const std::string id = first_line(must(d.docker("create " + image + " true")).out);
  const fs::path rootfs = d.state() / "containers" / id;
  const auto deadline = Clock::now() + 60s;
  // The jail is made after the root file system is complete.
  while (d.sim("ctl dump jails").find(id) == std::string::npos) {
    if (Clock::now() > deadline)
      throw std::runtime_error("no root file system at " + rootfs.string());
    std::this_thread::sleep_for(50ms);
  }
  must("cp -a " + rootfs.string() + " " + to.string());
  must(d.docker("rm -f " + id));
}

// `docker rm` of an exited container. The daemon may still report the container running for a
// moment after the attached `docker run` returned (its exit reaches the container's record
// after the wait answer), and refuses the removal until then: the removal is asked again every
// 10 ms, the waiting counted in the run's time. Answers how many refusals came first.
int remove_exited(const Daemon& d, const std::string& name) {
  const auto deadline = Clock::now() + 30s;
  for (int refused = 0;; ++refused) {
    const Outcome o = run(d.docker("rm " + name));
    if (o.status == 0) return refused;
    if (o.out.find("cannot remove a running container") == std::string::npos ||
        Clock::now() > deadline) {
      throw std::runtime_error("docker rm " + name + " failed: " + o.out);
    }
    std::this_thread::sleep_for(10ms);
  }
}

double timed_ms(const std::string& command) {
  const auto t0 = Clock::now();
  must(command);
  return ms_since(t0);
}

// The frame of a benchmark on one daemon: root needed, a fresh directory of its own under the
// temporary directory (removed after), two CPUs, the image on its loopback registry and a daemon
// that has pulled it; `body(cpus, image, daemon, dir)` runs inside, and a failure skips the
// benchmark with its reason.
template <class Body>
void on_one_node(benchmark::State& state, const std::string& name, Body&& body,
                 Host host = Host::state_files) {
  if (::geteuid() != 0) {
    state.SkipWithError("needs root: real namespaces and mounts");
    return;
  }
  const fs::path dir =
      fs::temp_directory_path() / ("bench-e2e-" + name + "-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  try {
    const std::string cpus = pin_to_two_cpus();
    Image image(dir);
    Daemon d(dir / "node", host, image.registry_port());
    must(d.docker("pull " + image.ref));
    body(cpus, image, d, dir);
  } catch (const std::exception& e) {
    state.SkipWithError(e.what());
  }
  fs::remove_all(dir);
}

// VORN_BENCH_E2E_LOG keeps the daemon's log of the run (for a task-by-task look).
void keep_daemon_log(const Daemon& d) {
  if (const char* keep = std::getenv("VORN_BENCH_E2E_LOG")) {
    fs::copy_file(d.log_path(), keep, fs::copy_options::overwrite_existing);
  }
}

void BM_RunTrue(benchmark::State& state) {
  on_one_node(
      state, "run",
      [&](const std::string& cpus, const Image& image, Daemon& d, const fs::path& dir) {
        const fs::path floor_root = dir / "floor-rootfs";
        copy_container_rootfs(d, image.ref, floor_root);
        const std::string floor = kBareRun + " " + floor_root.string() + " /bin/true";
        // One of each before the clock, so first-use costs stay out of the figures.
        must(d.docker("run --name warm " + image.ref + " true"));
        remove_exited(d, "warm");
        must(d.vorn("run --rm " + image.ref + " true"));
        must(d.docker("run --rm " + image.ref + " true"));
        must(floor);
        for (auto _ : state) {
          std::vector<double> docker_rm_ms, docker_ms, vorn_ms, floor_ms;
          int refused_runs = 0;
          const int runs = runs_wanted();
          for (int i = 0; i < runs; ++i) {
            const std::string name = "r" + std::to_string(i);
            docker_rm_ms.push_back(timed_ms(d.docker("run --rm " + image.ref + " true")));
            const auto t0 = Clock::now();
            must(d.docker("run --name " + name + " " + image.ref + " true"));
            refused_runs += remove_exited(d, name) > 0 ? 1 : 0;
            docker_ms.push_back(ms_since(t0));
            vorn_ms.push_back(timed_ms(d.vorn("run --rm " + image.ref + " true")));
            floor_ms.push_back(timed_ms(floor));
            std::fprintf(
                stderr,
                "run %d: docker --rm %.1f ms, docker + rm %.1f ms, vorn %.1f ms, floor %.1f "
                "ms\n",
                i, docker_rm_ms.back(), docker_ms.back(), vorn_ms.back(), floor_ms.back());
          }
          const double floor_median = percentile(floor_ms, 0.5);
          state.counters["docker_run_rm_median_ms"] = percentile(docker_rm_ms, 0.5);
          state.counters["docker_run_rm_p99_ms"] = percentile(docker_rm_ms, 0.99);
          state.counters["docker_run_then_rm_median_ms"] = percentile(docker_ms, 0.5);
          state.counters["docker_run_then_rm_p99_ms"] = percentile(docker_ms, 0.99);
          state.counters["vorn_run_rm_median_ms"] = percentile(vorn_ms, 0.5);
          state.counters["vorn_run_rm_p99_ms"] = percentile(vorn_ms, 0.99);
          state.counters["docker_rm_refused_runs"] = refused_runs;
          state.counters["floor_median_ms"] = floor_median;
          state.counters["floor_p99_ms"] = percentile(floor_ms, 0.99);
          state.counters["docker_rm_ratio"] = percentile(docker_rm_ms, 0.5) / floor_median;
          state.counters["docker_ratio"] = percentile(docker_ms, 0.5) / floor_median;
          state.counters["vorn_ratio"] = percentile(vorn_ms, 0.5) / floor_median;
          std::printf(
              "run IMG true on CPUs %s, %d runs each: `docker run --rm` median %.1f ms p99 %.1f ms "
              "(%.1fx the floor); `docker run` + `docker rm` median %.1f ms p99 "
              "%.1f ms (%.1fx); `vorn run --rm` median %.1f ms p99 %.1f ms (%.1fx); floor "
              "(unshare + chroot) median %.1f ms p99 %.1f ms; aim 5x; in %d runs `docker rm` was "
              "first "
              "refused (still running)\n",
              cpus.c_str(), runs, percentile(docker_rm_ms, 0.5), percentile(docker_rm_ms, 0.99),
              percentile(docker_rm_ms, 0.5) / floor_median, percentile(docker_ms, 0.5),
              percentile(docker_ms, 0.99), percentile(docker_ms, 0.5) / floor_median,
              percentile(vorn_ms, 0.5), percentile(vorn_ms, 0.99),
              percentile(vorn_ms, 0.5) / floor_median, floor_median, percentile(floor_ms, 0.99),
              refused_runs);
        }
      });
}
BENCHMARK(BM_RunTrue)->Iterations(1)->Unit(benchmark::kMillisecond);

// Whether the engine API reports container `name` running.
bool reported_running(const Daemon& d, const std::string& name) {
  const Outcome o = run(d.curl("/containers/" + name + "/json"));
  return o.status == 0 && o.out.find("\"Running\":true") != std::string::npos;
}

void BM_RunDetached(benchmark::State& state) {
  on_one_node(
      state, "run-d", [&](const std::string& cpus, const Image& image, Daemon& d, const fs::path&) {
        must(d.docker("run -d --name warm " + image.ref + " sleep 100"));
        must(d.docker("rm -f warm"));
        for (auto _ : state) {
          std::vector<double> returned_ms, up_ms;
          const int runs = runs_wanted();
          for (int i = 0; i < runs; ++i) {
            const std::string name = "d" + std::to_string(i);
            const auto t0 = Clock::now();
            must(d.docker("run -d --name " + name + " " + image.ref + " sleep 100"));
            returned_ms.push_back(ms_since(t0));
            const auto deadline = Clock::now() + 60s;
            while (!reported_running(d, name)) {
              if (Clock::now() > deadline) throw std::runtime_error(name + " never ran");
              std::this_thread::sleep_for(5ms);
            }
            up_ms.push_back(ms_since(t0));
            std::fprintf(stderr, "run -d %d: returned %.1f ms, running %.1f ms\n", i,
                         returned_ms.back(), up_ms.back());
            must(d.docker("rm -f " + name));
          }
          keep_daemon_log(d);
          state.counters["run_d_returned_median_ms"] = percentile(returned_ms, 0.5);
          state.counters["run_d_returned_p99_ms"] = percentile(returned_ms, 0.99);
          state.counters["run_d_running_median_ms"] = percentile(up_ms, 0.5);
          state.counters["run_d_running_p99_ms"] = percentile(up_ms, 0.99);
          std::printf(
              "`docker run -d IMG sleep 100` on CPUs %s, %d runs: the CLI returned after median "
              "%.1f "
              "ms p99 %.1f ms; the engine API reported it running after median %.1f ms p99 %.1f "
              "ms\n",
              cpus.c_str(), runs, percentile(returned_ms, 0.5), percentile(returned_ms, 0.99),
              percentile(up_ms, 0.5), percentile(up_ms, 0.99));
        }
      });
}
BENCHMARK(BM_RunDetached)->Iterations(1)->Unit(benchmark::kMillisecond);

// A simulated host of its own with the daemon's jail runtime over the ocijail stand-in, for the
// sequential create+start beside the service.
class JailHost {
 public:
  JailHost(const fs::path& base, const fs::path& rootfs_template) : base_(base) {
    fs::create_directories(base_);
    ::setenv(vorn::platform::kHostsimRootEnv, (base_ / "sim").c_str(), 1);
    ::setenv(vorn::platform::kToolPrefixEnv, kPrefix.c_str(), 1);
    must(kHostsim + " ctl init 2>&1");
    must(kPrefix + "/sbin/devfs rule -s 5000 add include 1 2>&1");
    for (int n = 0; n < kReplicas; ++n) {
      must("cp -a " + rootfs_template.string() + " " + rootfs(n).string());
      fs::create_directories(rootfs(n) / "dev");
      fs::create_directories(rootfs(n) / "proc");
      fs::create_directories(rootfs(n) / "tmp");
    }
    runtime_.emplace(vorn::runtime::OcijailRuntime::system(base_ / "ocijail", base_ / "scratch"));
  }
  ~JailHost() {
    run(kHostsim + " ctl reset >/dev/null 2>&1");
    ::unsetenv(vorn::platform::kHostsimRootEnv);
  }
  JailHost(const JailHost&) = delete;
  JailHost& operator=(const JailHost&) = delete;

  fs::path rootfs(int n) const { return base_ / ("rootfs-" + std::to_string(n)); }

  // Creates and starts slot `n`'s container running `sleep 1d`; returns once start returned.
  void create_and_start(int n) {
    asio::co_spawn(rt_.executor(), launch(n), asio::use_future).get();
  }

 private:
  asio::awaitable<void> launch(int n) {
    const std::string id = "seq-" + std::to_string(n);
    const fs::path bundle = base_ / ("bundle-" + id);
    fs::create_directories(bundle);
    vorn::runtime::BundleSpec spec;
    spec.rootfs = rootfs(n);
    spec.args = {"sleep", "1d"};
    spec.env = {"PATH=/bin"};
    spec.cwd = "/";
    spec.platform = vorn::runtime::JailPlatform::Freebsd;
    vorn::runtime::CreateStdio stdio;
    stdio.stdin_fd = UniqueFd(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    stdio.stdout_fd = UniqueFd(::open("/dev/null", O_WRONLY | O_CLOEXEC));
    stdio.stderr_fd = UniqueFd(::open("/dev/null", O_WRONLY | O_CLOEXEC));
    co_await runtime_->create(id, bundle, std::move(spec), std::nullopt, std::move(stdio));
    co_await runtime_->start(id);
  }

  fs::path base_;
  vorn::Runtime rt_{vorn::Runtime::Options{.worker_threads = 2, .blocking_threads = 4}};
  std::optional<vorn::runtime::OcijailRuntime> runtime_;
};

// Tasks of the service that are running, as the daemon reports them.
int running_tasks(const Daemon& d) {
  const auto tasks = Json::parse(run(d.curl("/tasks")).out, nullptr, false);
  if (!tasks.is_array()) return 0;
  int n = 0;
  for (const auto& t : tasks) {
    if (t.value("DesiredState", "") == "running" && t.contains("Status") &&
        t["Status"].value("State", "") == "running") {
      ++n;
    }
  }
  return n;
}

// For each message of the daemon's log after `since` (epoch seconds) that came 50 or more
// times: the count and the first and last time, in seconds after `since`, latest last.
void print_phases(const fs::path& log, double since) {
  struct Seen {
    int count = 0;
    double first = 1e18;
    double last = 0;
  };
  std::map<std::string, Seen> by_message;
  std::ifstream in(log);
  for (std::string line; std::getline(in, line);) {
    const auto event = Json::parse(line, nullptr, false);
    if (!event.is_object() || !event.contains("timestamp")) continue;
    const double at = epoch_seconds(event.value("timestamp", "")) - since;
    if (at < 0) continue;
    std::string message = event.value("target", "") + ": ";
    if (event.contains("fields") && event["fields"].contains("message") &&
        event["fields"]["message"].is_string()) {
      message += event["fields"]["message"].get<std::string>();
    }
    // A task's state changes say which state they reached.
    if (event.contains("fields") && event["fields"].contains("to") &&
        event["fields"]["to"].is_string()) {
      message += " (to " + event["fields"]["to"].get<std::string>() + ")";
    }
    // Messages that name their task or container differ only by that name.
    for (std::size_t i = 0; i < message.size(); ++i) {
      if (std::isdigit(static_cast<unsigned char>(message[i]))) message[i] = '#';
    }
    Seen& s = by_message[message];
    ++s.count;
    s.first = std::min(s.first, at);
    s.last = std::max(s.last, at);
  }
  std::vector<std::pair<std::string, Seen>> phases;
  for (const auto& [message, seen] : by_message) {
    if (seen.count >= kReplicas / 2) phases.emplace_back(message, seen);
  }
  std::sort(phases.begin(), phases.end(),
            [](const auto& a, const auto& b) { return a.second.last < b.second.last; });
  std::printf("daemon log after `service create` (count, first s, last s, message):\n");
  for (const auto& [message, seen] : phases) {
    std::printf("  %5d %7.2f %7.2f  %s\n", seen.count, seen.first, seen.last,
                message.substr(0, 140).c_str());
  }
}

void BM_Service100(benchmark::State& state) {
  if (::geteuid() != 0) {
    state.SkipWithError("needs root: real namespaces and mounts");
    return;
  }
  const fs::path dir = fs::temp_directory_path() / ("bench-e2e-svc-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  try {
    const std::string cpus = pin_to_two_cpus();
    Image image(dir);
    const fs::path template_root = dir / "template-rootfs";
    double service_s = 0;
    double first_running_s = 0;
    {
      Daemon d(dir / "node");
      must(d.docker("pull " + image.ref));
      copy_container_rootfs(d, image.ref, template_root);
      for (auto _ : state) {
        const double since = epoch_now();
        const auto t0 = Clock::now();
        must(d.docker("service create -d --endpoint-mode dnsrr --replicas " +
                      std::to_string(kReplicas) + " --name bench " + image.ref + " sleep 1d"));
        const auto deadline = t0 + 300s;
        for (int n = 0; n < kReplicas;) {
          if (Clock::now() > deadline) {
            throw std::runtime_error(std::to_string(n) + " of the tasks running after 300 s");
          }
          std::this_thread::sleep_for(100ms);
          n = running_tasks(d);
          if (n > 0 && first_running_s == 0) first_running_s = ms_since(t0) / 1000;
        }
        service_s = ms_since(t0) / 1000;
        print_phases(d.log_path(), since);
      }
    }
    JailHost host(dir / "jails", template_root);
    const auto t0 = Clock::now();
    for (int n = 0; n < kReplicas; ++n) host.create_and_start(n);
    const double ocijail_s = ms_since(t0) / 1000;
    state.counters["service_100_running_s"] = service_s;
    state.counters["service_first_running_s"] = first_running_s;
    state.counters["ocijail_100_sequential_s"] = ocijail_s;
    state.counters["service_ratio"] = service_s / ocijail_s;
    std::printf(
        "on CPUs %s: `service create --replicas %d` to %d running %.2f s (first at %.2f s); %d "
        "sequential ocijail create+start %.2f s; ratio %.2f; aim 10 s\n",
        cpus.c_str(), kReplicas, kReplicas, service_s, first_running_s, kReplicas, ocijail_s,
        service_s / ocijail_s);
  } catch (const std::exception& e) {
    state.SkipWithError(e.what());
  }
  fs::remove_all(dir);
}
BENCHMARK(BM_Service100)->Iterations(1)->Unit(benchmark::kMillisecond);

constexpr int kScaleStep = 50;
constexpr int kScaleTop = 500;

// The running tasks of the service `name` as the service list counts them: an answer of one
// service, not of every task, so that the look costs the daemon the same whatever it runs.
int service_running(const Daemon& d, const std::string& name) {
  const auto services = Json::parse(
      run(d.curl("/services?status=true&filters=%7B%22name%22%3A%5B%22" + name + "%22%5D%7D")).out,
      nullptr, false);
  if (!services.is_array()) return 0;
  for (const auto& s : services) {
    if (s.contains("Spec") && s["Spec"].value("Name", "") == name && s.contains("ServiceStatus"))
      return s["ServiceStatus"].value("RunningTasks", 0);
  }
  return 0;
}

// Until `n` of the service's tasks run; throws after `limit`.
void await_running(const Daemon& d, int n, std::chrono::seconds limit) {
  const auto deadline = Clock::now() + limit;
  for (int running = 0; (running = service_running(d, "bench")) < n;) {
    if (Clock::now() > deadline) {
      throw std::runtime_error(std::to_string(running) + " of " + std::to_string(n) +
                               " tasks running after " + std::to_string(limit.count()) + " s");
    }
    std::this_thread::sleep_for(100ms);
  }
}

// CPU seconds of a process: its own (utime + stime) and its reaped children's (cutime + cstime),
// the tools it ran.
struct ProcessCpu {
  double own = 0;
  double children = 0;
};
ProcessCpu process_cpu(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  const std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto paren = stat.rfind(')');
  if (paren == std::string::npos) return {};
  std::istringstream fields(stat.substr(paren + 2));
  std::string skip;
  for (int field = 3; field < 14; ++field) fields >> skip;
  double utime = 0, stime = 0, cutime = 0, cstime = 0;
  fields >> utime >> stime >> cutime >> cstime;
  const double tick = static_cast<double>(::sysconf(_SC_CLK_TCK));
  return {(utime + stime) / tick, (cutime + cstime) / tick};
}

// The stand-in runs the simulated host logged after byte `from` of its command log, by tool.
std::map<std::string, int> tool_runs(const fs::path& log, std::uintmax_t from) {
  std::map<std::string, int> runs;
  std::ifstream in(log);
  in.seekg(static_cast<std::streamoff>(from));
  for (std::string line; std::getline(in, line);) {
    const auto entry = Json::parse(line, nullptr, false);
    if (entry.is_object()) ++runs[fs::path(entry.value("tool", "")).filename().string()];
  }
  return runs;
}

// What the stand-in runs logged after byte `from` of the command log cost, by tool and verb
// ("zfs destroy"): how many, their time together and the longest (each run's time as it logged
// it), and how long they waited for the state lock and held it, together.
struct ToolCost {
  int runs = 0;
  double total_ms = 0;
  double longest_ms = 0;
  double lock_wait_ms = 0;
  double lock_held_ms = 0;
};
std::map<std::string, ToolCost> tool_costs(const fs::path& log, std::uintmax_t from) {
  std::map<std::string, ToolCost> costs;
  std::ifstream in(log);
  in.seekg(static_cast<std::streamoff>(from));
  for (std::string line; std::getline(in, line);) {
    const auto entry = Json::parse(line, nullptr, false);
    if (!entry.is_object()) continue;
    std::string name = fs::path(entry.value("tool", "")).filename().string();
    // A first argument that is a word says which form ran; names and options do not.
    if (entry.contains("args") && entry["args"].is_array() && !entry["args"].empty() &&
        entry["args"][0].is_string()) {
      const std::string verb = entry["args"][0].get<std::string>();
      if (!verb.empty() && std::all_of(verb.begin(), verb.end(), [](char c) {
            return std::islower(static_cast<unsigned char>(c));
          })) {
        name += " " + verb;
      }
    }
    ToolCost& cost = costs[name];
    const double ms = entry.value("ms", 0.0);
    ++cost.runs;
    cost.total_ms += ms;
    cost.longest_ms = std::max(cost.longest_ms, ms);
    cost.lock_wait_ms += entry.value("lock_wait_ms", 0.0);
    cost.lock_held_ms += entry.value("lock_held_ms", 0.0);
  }
  return costs;
}

std::uintmax_t size_of(const fs::path& file) {
  std::error_code ec;
  const auto size = fs::file_size(file, ec);
  return ec ? 0 : size;
}

void BM_ScaleUp500(benchmark::State& state) {
  on_one_node(
      state, "scale500",
      [&](const std::string& cpus, const Image& image, Daemon& d, const fs::path&) {
        const pid_t daemon = d.daemon_pid();
        if (daemon <= 0) throw std::runtime_error("vornd is not running");
        const fs::path log = d.sim_root() / "commands.log";
        for (auto _ : state) {
          std::vector<double> per_container_ms;
          for (int n = kScaleStep; n <= kScaleTop; n += kScaleStep) {
            const double since = epoch_now();
            const ProcessCpu cpu_before = process_cpu(daemon);
            const std::uintmax_t log_from = size_of(log);
            const auto t0 = Clock::now();
            if (n == kScaleStep) {
              must(d.docker("service create -d --endpoint-mode dnsrr --replicas " +
                            std::to_string(n) + " --name bench " + image.ref + " sleep 1d"));
            } else {
              must(d.docker("service scale -d bench=" + std::to_string(n)));
            }
            await_running(d, n, 600s);
            per_container_ms.push_back(ms_since(t0) / kScaleStep);
            const ProcessCpu cpu_after = process_cpu(daemon);
            std::printf(
                "containers %3d-%3d: %7.1f ms per container; CPU per container: vornd %.1f ms, "
                "the tools it ran %.1f ms\n",
                n - kScaleStep + 1, n, per_container_ms.back(),
                (cpu_after.own - cpu_before.own) * 1000 / kScaleStep,
                (cpu_after.children - cpu_before.children) * 1000 / kScaleStep);
            std::fflush(stdout);
            // Where the time of the first and the last step went.
            if (n == kScaleStep || n == kScaleTop) {
              std::string runs;
              for (const auto& [tool, count] : tool_runs(log, log_from)) {
                runs += (runs.empty() ? "" : ", ") + std::to_string(count) + " " + tool;
              }
              std::printf("  tool runs for these %d starts: %s\n", kScaleStep, runs.c_str());
              print_phases(d.log_path(), since);
            }
          }
          const double first = per_container_ms.front();
          const double last = per_container_ms.back();
          state.counters["first_50_ms_per_container"] = first;
          state.counters["last_50_ms_per_container"] = last;
          state.counters["last_to_first"] = last / first;
          std::printf(
              "on CPUs %s: containers 1-%d %.1f ms each, %d-%d %.1f ms each: %.2f times; aim 1.5\n",
              cpus.c_str(), kScaleStep, first, kScaleTop - kScaleStep + 1, kScaleTop, last,
              last / first);
          keep_daemon_log(d);
        }
      },
      Host::like_make_run);
}
BENCHMARK(BM_ScaleUp500)->Iterations(1)->Unit(benchmark::kMillisecond);

// Jails of the simulated host that are not dying, by name. Read from the stand-ins' jail table
// itself (a file they replace whole), not through a stand-in run: the look comes every 20 ms, and
// a run would take the CPU and the state lock the teardowns under measurement need.
std::set<std::string> live_jails(const Daemon& d) {
  std::set<std::string> out;
  const auto jails = vorn::platform::sim::read_jail_table(d.sim_root());
  if (!jails.is_object() || !jails.contains("jails")) return out;
  for (const auto& [name, jail] : jails["jails"].items()) {
    if (jail.value("state", "ACTIVE") != "DYING") out.insert(name);
  }
  return out;
}

void BM_ScaleToZero100(benchmark::State& state) {
  on_one_node(
      state, "scale0",
      [&](const std::string& cpus, const Image& image, Daemon& d, const fs::path&) {
        for (auto _ : state) {
          must(d.docker("service create -d --endpoint-mode dnsrr --replicas " +
                        std::to_string(kReplicas) + " --name bench " + image.ref + " sleep 1d"));
          await_running(d, kReplicas, 300s);
          // Every task's jail, by its task id, as the host holds them before the scale.
          std::set<std::string> waiting = live_jails(d);
          if (waiting.size() < static_cast<std::size_t>(kReplicas)) {
            throw std::runtime_error(std::to_string(waiting.size()) +
                                     " jails for the running tasks");
          }
          const double since = epoch_now();
          const auto t0 = Clock::now();
          must(d.docker("service scale -d bench=0"));
          const double command_s = ms_since(t0) / 1000;
          // Epoch seconds of each task's reported end (its status's time) and of the first look
          // that found its jail gone. A removed task may leave the task list before a look saw its
          // end.
          std::map<std::string, double> stopped_at;
          std::map<std::string, double> gone_at;
          std::set<std::string> unseen_stops = waiting;
          const auto deadline = t0 + 120s;
          while (!waiting.empty() || !unseen_stops.empty()) {
            if (Clock::now() > deadline) {
              throw std::runtime_error(std::to_string(waiting.size()) + " jails left after 120 s");
            }
            const auto tasks = Json::parse(run(d.curl("/tasks")).out, nullptr, false);
            std::set<std::string> listed;
            if (tasks.is_array()) {
              for (const auto& t : tasks) {
                const std::string id = t.value("ID", "");
                listed.insert(id);
                if (!unseen_stops.contains(id) || !t.contains("Status")) continue;
                const std::string s = t["Status"].value("State", "");
                if (s == "shutdown" || s == "complete" || s == "failed" || s == "rejected") {
                  stopped_at[id] = epoch_seconds(t["Status"].value("Timestamp", ""));
                  unseen_stops.erase(id);
                }
              }
            }
            for (auto it = unseen_stops.begin(); it != unseen_stops.end();) {
              it = listed.contains(*it) ? std::next(it) : unseen_stops.erase(it);
            }
            const std::set<std::string> live = live_jails(d);
            const double now = epoch_now();
            for (auto it = waiting.begin(); it != waiting.end();) {
              if (live.contains(*it)) {
                ++it;
                continue;
              }
              gone_at[*it] = now;
              it = waiting.erase(it);
            }
            std::this_thread::sleep_for(20ms);
          }
          // Each task's reported stop beside its jail's end.
          double worst_after_stop = 0;
          double last_stop = 0;
          double last_gone = 0;
          for (const auto& [id, gone] : gone_at) last_gone = std::max(last_gone, gone - since);
          for (const auto& [id, stopped] : stopped_at) {
            last_stop = std::max(last_stop, stopped - since);
            worst_after_stop = std::max(worst_after_stop, gone_at[id] - stopped);
          }
          const double stops_reported_s = last_stop;
          print_phases(d.log_path(), since);
          keep_daemon_log(d);
          state.counters["scale_command_s"] = command_s;
          state.counters["last_stop_reported_s"] = stops_reported_s;
          state.counters["stops_seen"] = static_cast<double>(stopped_at.size());
          state.counters["last_jail_gone_s"] = last_gone;
          state.counters["worst_jail_gone_after_stop_s"] = worst_after_stop;
          std::printf(
              "on CPUs %s: `service scale bench=0` of %d running tasks: command %.2f s, last stop "
              "reported at %.2f s (%zu of the stops seen), last jail gone at %.2f s, worst jail "
              "gone "
              "%.2f s after its task's stop; aim 2 s\n",
              cpus.c_str(), kReplicas, command_s, stops_reported_s, stopped_at.size(), last_gone,
              worst_after_stop);
          must(d.docker("service rm bench"));
        }
      });
}
BENCHMARK(BM_ScaleToZero100)->Iterations(1)->Unit(benchmark::kMillisecond);

// The container root file systems of the simulated host: the datasets under the containers'
// dataset, read from the zfs stand-in's records (a look every 50 ms through a stand-in run would
// take the state lock the removals under measurement need).
std::size_t container_datasets(const Daemon& d) {
  std::size_t n = 0;
  for (const auto& key :
       vorn::platform::sim::record_keys(d.sim_root(), "zfs.d/zroot.d/vorn.d/containers.d")) {
    if (key.find('@') == std::string::npos) ++n;
  }
  return n;
}

// What a removed service may leave behind on the host: jails (dying ones too), recorded mounts,
// container datasets, task epairs and the daemon's task records. Empty when nothing is left.
std::string leftovers(const Daemon& d) {
  std::string out;
  // A dying jail is gone once its dying time is over, whether or not a jls run has dropped its
  // record since.
  const auto jails = vorn::platform::sim::read_jail_table(d.sim_root());
  const double now_ms = epoch_now() * 1000;
  std::size_t held_jails = 0;
  const Json jails_held = jails.is_object() ? jails.value("jails", Json::object()) : Json::object();
  for (const auto& [name, jail] : jails_held.items()) {
    const bool over = jail.value("state", "ACTIVE") == "DYING" &&
                      now_ms - jail.value("dying_since_ms", 0.0) >= jails.value("dying_ms", 500.0);
    if (!over) ++held_jails;
  }
  if (held_jails > 0) out += std::to_string(held_jails) + " jails; ";
  const std::size_t mounts = vorn::platform::sim::read_mount_records(d.sim_root()).size();
  if (mounts > 0) out += std::to_string(mounts) + " mount records; ";
  if (const std::size_t rootfs = container_datasets(d); rootfs > 0) {
    out += std::to_string(rootfs) + " container datasets; ";
  }
  // A task's epair named anywhere in the network stand-ins' state (an interface, a bridge
  // member), or an anchor of pf that still holds rules or tables and names one (a port filter;
  // an emptied anchor is no more than pf's own empty ruleset).
  const auto net = Json::parse(d.sim("ctl dump net"), nullptr, false);
  const auto pf = Json::parse(d.sim("ctl dump pf"), nullptr, false);
  if (net.is_discarded() || pf.is_discarded()) {
    out += "the network state cannot be read; ";
  } else {
    const std::string text = net.dump();
    std::size_t epairs = 0;
    for (auto at = text.find("epair"); at != std::string::npos; at = text.find("epair", at + 1)) {
      ++epairs;
    }
    if (epairs > 0) out += std::to_string(epairs) + " mentions of an epair in the network; ";
    std::size_t anchors = 0;
    const Json anchors_held = pf.is_object() ? pf.value("anchors", Json::object()) : Json::object();
    for (const auto& [name, anchor] : anchors_held.items()) {
      const bool holds = !anchor.value("lines", Json::array()).empty() ||
                         !anchor.value("tables", Json::object()).empty();
      if (holds && name.find("epair") != std::string::npos) ++anchors;
    }
    if (anchors > 0) out += std::to_string(anchors) + " port filters in pf; ";
  }
  const auto tasks = Json::parse(run(d.curl("/tasks")).out, nullptr, false);
  if (!tasks.is_array()) {
    out += "the task list cannot be read; ";
  } else if (!tasks.empty()) {
    out += std::to_string(tasks.size()) + " task records; ";
  }
  return out;
}

std::string fmt_cost(const std::string& tool, const ToolCost& cost) {
  std::array<char, 256> line{};
  std::snprintf(line.data(), line.size(), "    %5d %-18s %8.2f s %8.1f ms %8.2f s %8.2f s\n",
                cost.runs, tool.c_str(), cost.total_ms / 1000, cost.longest_ms,
                cost.lock_wait_ms / 1000, cost.lock_held_ms / 1000);
  return line.data();
}

void BM_RemoveService(benchmark::State& state) {
  const char* wanted = std::getenv("VORN_BENCH_REMOVE_REPLICAS");
  const int replicas = wanted != nullptr && std::atoi(wanted) > 0 ? std::atoi(wanted) : kScaleTop;
  on_one_node(
      state, "remove",
      [&](const std::string& cpus, const Image& image, Daemon& d, const fs::path&) {
        const pid_t daemon = d.daemon_pid();
        if (daemon <= 0) throw std::runtime_error("vornd is not running");
        const fs::path log = d.sim_root() / "commands.log";
        for (auto _ : state) {
          // What the host holds before the service (its own bridge, say) is no leftover.
          const std::string held_before = leftovers(d);
          for (int n = std::min(kScaleStep, replicas); n <= replicas;
               n = n == replicas ? n + 1 : std::min(n + kScaleStep, replicas)) {
            if (n <= kScaleStep) {
              must(d.docker("service create -d --endpoint-mode dnsrr --replicas " +
                            std::to_string(n) + " --name bench " + image.ref + " sleep 1d"));
            } else {
              must(d.docker("service scale -d bench=" + std::to_string(n)));
            }
            await_running(d, n, 600s);
          }
          const std::size_t jails_before = live_jails(d).size();
          const std::size_t rootfs_before = container_datasets(d);
          if (rootfs_before < static_cast<std::size_t>(replicas)) {
            throw std::runtime_error(std::to_string(rootfs_before) + " root file systems for " +
                                     std::to_string(replicas) + " running tasks");
          }
          const double since = epoch_now();
          const ProcessCpu cpu_before = process_cpu(daemon);
          const std::uintmax_t log_from = size_of(log);
          const auto t0 = Clock::now();
          must(d.docker("service rm bench"));
          const double command_s = ms_since(t0) / 1000;
          double jails_gone_s = -1;
          const auto deadline = t0 + 600s;
          for (;;) {
            if (jails_gone_s < 0 && live_jails(d).empty()) jails_gone_s = ms_since(t0) / 1000;
            if (container_datasets(d) == 0) break;
            if (Clock::now() > deadline) {
              throw std::runtime_error(std::to_string(container_datasets(d)) +
                                       " root file systems left after 600 s");
            }
            std::this_thread::sleep_for(50ms);
          }
          const double rootfs_gone_s = ms_since(t0) / 1000;
          if (jails_gone_s < 0) jails_gone_s = rootfs_gone_s;
          const ProcessCpu cpu_after = process_cpu(daemon);
          std::string runs;
          for (const auto& [tool, cost] : tool_costs(log, log_from)) {
            runs += fmt_cost(tool, cost);
          }
          print_phases(d.log_path(), since);
          keep_daemon_log(d);
          // The rest of the teardown (task records, dying jails) may end just after the last
          // root file system: a while is given to it, untimed.
          std::string left = leftovers(d);
          for (int i = 0; i < 60 && left != held_before; ++i) {
            std::this_thread::sleep_for(500ms);
            left = leftovers(d);
          }
          state.counters["replicas"] = replicas;
          state.counters["remove_command_s"] = command_s;
          state.counters["last_jail_gone_s"] = jails_gone_s;
          state.counters["last_rootfs_gone_s"] = rootfs_gone_s;
          state.counters["vornd_cpu_s"] = cpu_after.own - cpu_before.own;
          state.counters["tools_cpu_s"] = cpu_after.children - cpu_before.children;
          std::printf(
              "on CPUs %s: `service rm` of %d running tasks (%zu jails, %zu root file systems): "
              "command %.2f s, last jail gone at %.2f s, last root file system gone at %.2f s "
              "(aim 30 s for 500); CPU meanwhile: vornd %.1f s, the tools it ran %.1f s\n"
              "  tool runs (count, time together, longest, state lock waited, held):\n%s  held "
              "after: %s (before: %s)\n",
              cpus.c_str(), replicas, jails_before, rootfs_before, command_s, jails_gone_s,
              rootfs_gone_s, cpu_after.own - cpu_before.own,
              cpu_after.children - cpu_before.children, runs.c_str(),
              left.empty() ? "nothing" : left.c_str(),
              held_before.empty() ? "nothing" : held_before.c_str());
          if (left != held_before) throw std::runtime_error("the removed service left " + left);
        }
      },
      Host::like_make_run);
}
BENCHMARK(BM_RemoveService)->Iterations(1)->Unit(benchmark::kMillisecond);

// The tasks in the daemon's store, all states together, from its `vorn_tasks` gauge (a listing of
// 100,000 tasks through the engine API would be the biggest thing measured).
long stored_tasks(const Daemon& d) {
  long total = 0;
  std::istringstream in(d.metrics());
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("vorn_tasks{", 0) != 0) continue;
    if (const auto space = line.rfind(' '); space != std::string::npos) {
      total += std::atol(line.c_str() + space + 1);
    }
  }
  return total;
}

// Resident memory of a process, in MiB.
double rss_mib(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("VmRSS:", 0) == 0) return std::atof(line.c_str() + 6) / 1024;
  }
  return 0;
}

long lines_in(const fs::path& file) {
  std::ifstream in(file);
  long n = 0;
  for (std::string line; std::getline(in, line);) ++n;
  return n;
}

// Until the store's task count satisfies `done`, asked every second; throws after `limit`.
template <class Done>
long await_stored(const Daemon& d, Done&& done, std::chrono::seconds limit, const char* what) {
  const auto deadline = Clock::now() + limit;
  for (long n = stored_tasks(d);; n = stored_tasks(d)) {
    if (done(n)) return n;
    if (Clock::now() > deadline) {
      throw std::runtime_error(std::to_string(n) + " tasks stored after " +
                               std::to_string(limit.count()) + " s " + what);
    }
    std::this_thread::sleep_for(1s);
  }
}

void BM_RemoveHugeService(benchmark::State& state) {
  const char* wanted = std::getenv("VORN_BENCH_HUGE_REPLICAS");
  const long replicas = wanted != nullptr && std::atol(wanted) > 0 ? std::atol(wanted) : 100000;
  on_one_node(
      state, "huge", [&](const std::string& cpus, const Image& image, Daemon& d, const fs::path&) {
        for (auto _ : state) {
          std::this_thread::sleep_for(5s);
          const double rss_before = rss_mib(d.pid());
          const auto t_create = Clock::now();
          must(
              d.docker("service create -d --endpoint-mode dnsrr --constraint "
                       "node.labels.bench.nowhere==1 --replicas " +
                       std::to_string(replicas) + " --name huge " + image.ref + " sleep 1d"));
          await_stored(
              d, [&](long n) { return n >= replicas; }, 1800s, "after the create");
          const double create_s = ms_since(t_create) / 1000;
          const double rss_full = rss_mib(d.pid());
          const long lines_before = lines_in(d.log_path());
          const auto t_remove = Clock::now();
          must(d.docker("service rm huge"));
          await_stored(
              d, [](long n) { return n == 0; }, 1800s, "after the removal");
          const double remove_s = ms_since(t_remove) / 1000;
          const long lines = lines_in(d.log_path()) - lines_before;
          std::this_thread::sleep_for(10s);
          const double rss_after = rss_mib(d.pid());
          state.counters["create_s"] = create_s;
          state.counters["remove_s"] = remove_s;
          state.counters["log_lines_of_removal"] = static_cast<double>(lines);
          state.counters["rss_before_mib"] = rss_before;
          state.counters["rss_full_mib"] = rss_full;
          state.counters["rss_after_mib"] = rss_after;
          std::printf(
              "on CPUs %s: %ld unplaceable tasks stored in %.1f s; `service rm` until none in "
              "%.1f s with %ld log lines (aim under 1,000); vornd RSS %.1f MiB before, %.1f MiB "
              "with the tasks, %.1f MiB after (%.2f times before; aim 2)\n",
              cpus.c_str(), replicas, create_s, remove_s, lines, rss_before, rss_full, rss_after,
              rss_after / rss_before);
          keep_daemon_log(d);
        }
      });
}
BENCHMARK(BM_RemoveHugeService)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
