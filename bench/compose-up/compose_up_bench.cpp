// `vorn compose up` of the generated 200-service file on a fresh vornd, beside python3-docker
// sending the same requests to a second fresh vornd in the same run: the network list and the
// network bodies, the secret list, the service list and the 200 specifications, all taken from
// `vorn compose config` (with the secret IDs filled in as `up` fills them). Then a second `up`,
// which updates every service with the version it read, beside the same updates from Python.
// Counters: vorn's wall time (the whole process), Python's (timed inside the script, after its
// imports), and their ratio; the goal is at most 1.1.
//
// The daemons run on hostsim stand-ins in a scratch directory; the file names no config (this
// daemon keeps none) and its secret target is relative; both daemons get the two external
// secrets before the timing.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "../compose/generated_file.hpp"
#include "vorn-base/testing/free_ports.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

const std::string kVornd = VORN_VORND_BINARY;
const std::string kVorn = VORN_BINARY;
const std::string kHostsim = VORN_HOSTSIM_BINARY;
const std::string kPrefix = VORN_TOOL_PREFIX;

// Sends the requests of one `up` round: POST bodies from the config document, in its order.
constexpr const char* kPythonScript = R"(import json, sys, time, docker
sock, plan, mode = sys.argv[1], json.load(open(sys.argv[2])), sys.argv[3]
api = docker.APIClient(base_url='unix://' + sock, version='1.43')
def get(path):
    return api._result(api._get(api._url(path)), json=True)
def post(path, body, params=None):
    api._raise_for_status(api._post_json(api._url(path), data=body, params=params))
start = time.perf_counter()
get('/networks')
for n in plan['Networks']:
    if mode == 'create' and n['Create'] is not None:
        post('/networks/create', n['Create'])
ids = {s['Spec']['Name']: s['ID'] for s in get('/secrets')}
listed = {s['Spec']['Name']: s for s in get('/services')}
for s in plan['Services']:
    spec = s['Spec']
    for ref in spec['TaskTemplate']['ContainerSpec'].get('Secrets', []):
        ref['SecretID'] = ids[ref['SecretName']]
    if mode == 'create':
        post('/services/create', spec)
    else:
        old = listed[s['Name']]
        post('/services/{}/update'.format(old['ID']), spec,
             params={'version': old['Version']['Index']})
print(time.perf_counter() - start)
)";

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

// One vornd on its own simulated host, serving on a Unix socket, killed with its directory.
class Daemon {
 public:
  explicit Daemon(const fs::path& dir) : dir_(dir), socket_(dir / "vorn.sock") {
    fs::create_directories(dir_);
    const std::string sim =
        "VORN_HOSTSIM_ROOT=" + (dir_ / "sim").string() + " VORN_TOOL_PREFIX=" + kPrefix + " ";
    must(sim + kHostsim + " ctl init 2>&1");
    must(sim + kPrefix + "/sbin/zfs create -o mountpoint=" + (dir_ / "state").string() +
         " zroot/vorn 2>&1");
    const std::uint16_t port = vorn::testing::reserve_ports(2);
    const std::string addr = "127.0.0.1:" + std::to_string(port);
    std::ofstream(dir_ / "vornd.toml")
        << "socket_path = \"" << socket_.string() << "\"\nstate_dir = \""
        << (dir_ / "state").string() << "\"\nnode_name = \"bench\"\nlisten_addr = \"" << addr
        << "\"\nadvertise_addr = \"" << addr << "\"\n";
    pid_ = ::fork();
    if (pid_ == 0) {
      ::setpgid(0, 0);
      const int log = ::open((dir_ / "vornd.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      ::dup2(log, 1);
      ::dup2(log, 2);
      ::setenv("VORN_HOSTSIM_ROOT", (dir_ / "sim").c_str(), 1);
      ::setenv("VORN_TOOL_PREFIX", kPrefix.c_str(), 1);
      ::execl(kVornd.c_str(), kVornd.c_str(), "--config", (dir_ / "vornd.toml").c_str(),
              static_cast<char*>(nullptr));
      ::_exit(127);
    }
    const auto deadline = Clock::now() + 60s;
    while (run("curl -sf --unix-socket " + socket_.string() + " http://localhost/_ping").status !=
           0) {
      if (Clock::now() > deadline) throw std::runtime_error("vornd did not serve: see " + log());
      std::this_thread::sleep_for(50ms);
    }
    must(vorn("swarm init"));
    must("printf k1 | " + vorn("secret create shared_key -"));
    must("printf k2 | " + vorn("secret create key -"));
  }
  Daemon(const Daemon&) = delete;
  Daemon& operator=(const Daemon&) = delete;
  ~Daemon() {
    if (pid_ > 0) {
      ::kill(-pid_, SIGKILL);
      ::kill(pid_, SIGKILL);
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
    // Whatever the daemon left on the simulated host goes with it.
    run("VORN_HOSTSIM_ROOT=" + (dir_ / "sim").string() + " VORN_TOOL_PREFIX=" + kPrefix + " " +
        kHostsim + " ctl reset >/dev/null 2>&1");
  }

  // A vorn command line against this daemon, both streams kept.
  std::string vorn(const std::string& args) const {
    return kVorn + " --host unix://" + socket_.string() + " " + args + " 2>&1";
  }
  const fs::path& socket() const { return socket_; }
  std::string log() const { return (dir_ / "vornd.log").string(); }

 private:
  fs::path dir_;
  fs::path socket_;
  pid_t pid_ = -1;
};

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

void BM_ComposeUp200(benchmark::State& state) {
  const fs::path dir =
      fs::temp_directory_path() / ("bench-compose-up-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir / "project");
  const fs::path file = dir / "project/compose.yaml";
  std::ofstream(file) << vorn::cli::bench::generated_file(true);
  std::ofstream(dir / "project/common.env") << "LOG_LEVEL=info\nREGION=eu\n";
  const fs::path script = dir / "up.py";
  std::ofstream(script) << kPythonScript;
  try {
    Daemon with_vorn(dir / "vorn");
    Daemon with_python(dir / "python");
    const fs::path plan = dir / "plan.json";
    std::ofstream(plan)
        << must(kVorn + " compose -p bench -f " + file.string() + " config 2>/dev/null").out;
    const std::string up = with_vorn.vorn("compose -p bench -f " + file.string() + " up");
    const auto python = [&](const char* mode) {
      return std::stod(must("/usr/bin/python3 " + script.string() + " " +
                            with_python.socket().string() + " " + plan.string() + " " + mode)
                           .out);
    };
    for (auto _ : state) {
      auto start = Clock::now();
      must(up);
      const double vorn_create = seconds_since(start);
      const double python_create = python("create");
      start = Clock::now();
      const Outcome second = must(up);
      const double vorn_update = seconds_since(start);
      if (second.out.find("service bench_svc199 updated") == std::string::npos)
        throw std::runtime_error("the second up did not update: " + second.out);
      const double python_update = python("update");
      state.counters["vorn_create_ms"] = vorn_create * 1000;
      state.counters["python_create_ms"] = python_create * 1000;
      state.counters["create_ratio"] = vorn_create / python_create;
      state.counters["vorn_update_ms"] = vorn_update * 1000;
      state.counters["python_update_ms"] = python_update * 1000;
      state.counters["update_ratio"] = vorn_update / python_update;
    }
  } catch (const std::exception& e) {
    state.SkipWithError(e.what());
  }
  fs::remove_all(dir);
}
BENCHMARK(BM_ComposeUp200)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
