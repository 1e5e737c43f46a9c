// End to end: the stock docker CLI against a vornd started the way `make run` starts it (the host
// stand-ins, a root dataset mounted at the state directory, the engine API on a Unix socket).
// Skipped when no docker CLI is installed.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "vorn-base/process/runner.hpp"
#include "vorn-base/testing/temp_dir.hpp"
#include "vornd-lifecycle/testing/free_port.hpp"
#include "vornd/testing/unix_http.hpp"

namespace vorn::daemon::docker_cli_test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Json = nlohmann::json;

const std::string kVornd = VORN_TEST_VORND_BIN;
const std::string kHostsim = VORN_TEST_HOSTSIM_BIN;
const std::string kPrefix = VORN_TEST_TOOL_PREFIX;

// The secret's payload and its Base64: neither may reach the daemon's log.
const std::string kPayload = "vorn-e2e-payload-7f3a9c";
const std::string kPayloadBase64 = "dm9ybi1lMmUtcGF5bG9hZC03ZjNhOWM=";

std::optional<std::string> docker_cli() {
  for (const char* dir : {"/usr/local/bin", "/usr/bin", "/bin"}) {
    const fs::path candidate = fs::path(dir) / "docker";
    if (::access(candidate.c_str(), X_OK) == 0) return candidate.string();
  }
  return std::nullopt;
}

using daemon::testing::http;
using daemon::testing::HttpAnswer;

std::string message_of(const HttpAnswer& answer) {
  try {
    return Json::parse(answer.body).value("message", "");
  } catch (const std::exception&) {
    return answer.body;
  }
}

class DockerCli : public ::testing::Test {
 protected:
  void SetUp() override {
    docker_ = docker_cli();
    if (!docker_) GTEST_SKIP() << "no docker CLI installed (looked in /usr/local/bin, /usr/bin)";
    fs::create_directories(base_ / "docker-config");
    ::setenv("VORN_HOSTSIM_ROOT", (base_ / "sim").c_str(), 1);
    ::setenv("VORN_TOOL_PREFIX", kPrefix.c_str(), 1);
    ASSERT_TRUE(tool(kHostsim, {"ctl", "init"}).success());
    ASSERT_TRUE(tool(kPrefix + "/sbin/zfs",
                     {"create", "-o", "mountpoint=" + (base_ / "state").string(), "zroot/vorn"})
                    .success());
    std::ofstream(base_ / "vornd.toml")
        << "socket_path = \"" << socket_.string() << "\"\nstate_dir = \""
        << (base_ / "state").string() << "\"\nlisten_addr = \"127.0.0.1:" << port_ << "\"\n";
    before_start();
    start_daemon();
    ASSERT_TRUE(wait_for_socket()) << slurp(base_ / "err");
  }

  // For fixtures that prepare the stand-ins or the command line before the daemon starts.
  virtual void before_start() {}

  void TearDown() override {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int status = 0;
      for (int i = 0; i < 500 && ::waitpid(pid_, &status, WNOHANG) == 0; ++i) {
        std::this_thread::sleep_for(20ms);
      }
      if (::waitpid(pid_, &status, WNOHANG) == 0) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &status, 0);
      }
    }
  }

  static std::string slurp(const fs::path& path) {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  CommandOutput tool(const std::string& program, std::vector<std::string> args) {
    return SystemRunner().run_sync(CommandSpec(program, std::move(args)));
  }

  // docker against this daemon, with a configuration directory of its own.
  CommandOutput docker(std::vector<std::string> args) {
    args.insert(args.begin(), {"--config", (base_ / "docker-config").string(), "-H",
                               "unix://" + socket_.string()});
    CommandSpec spec(*docker_, std::move(args));
    spec.time_limit = std::chrono::seconds(60);
    return SystemRunner().run_sync(spec);
  }

  void start_daemon() {
    const std::string out = (base_ / "out").string();
    const std::string err = (base_ / "err").string();
    std::vector<std::string> args{kVornd, "--config", (base_ / "vornd.toml").string(),
                                  "--log-format", "json"};
    args.insert(args.end(), extra_args_.begin(), extra_args_.end());
    std::vector<std::string> env{"PATH=/usr/bin:/bin", "VORN_TOOL_PREFIX=" + kPrefix,
                                 "VORN_HOSTSIM_ROOT=" + (base_ / "sim").string()};
    pid_ = ::fork();
    if (pid_ == 0) {
      ::setpgid(0, 0);
      const int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      const int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      ::dup2(o, 1);
      ::dup2(e, 2);
      std::vector<char*> argv;
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      std::vector<char*> envp;
      for (auto& v : env) envp.push_back(v.data());
      envp.push_back(nullptr);
      ::execve(kVornd.c_str(), argv.data(), envp.data());
      ::_exit(127);
    }
  }

  bool wait_for_socket() {
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < deadline) {
      struct stat st {};
      if (::lstat(socket_.c_str(), &st) == 0 && S_ISSOCK(st.st_mode) &&
          http(socket_, "GET", "/_ping").status == 200) {
        return true;
      }
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) != 0) {
        pid_ = -1;
        return false;
      }
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }

  std::string create_service_json(const std::string& name, const Json& extra_container,
                                  const Json& networks = Json::array()) {
    Json container = {{"Image", "busybox"}, {"Command", {"sleep", "1d"}}};
    for (auto& [k, v] : extra_container.items()) container[k] = v;
    Json body = {{"Name", name},
                 {"TaskTemplate", {{"ContainerSpec", container}}},
                 {"Mode", {{"Replicated", {{"Replicas", 1}}}}}};
    if (!networks.empty()) body["TaskTemplate"]["Networks"] = networks;
    return body.dump();
  }

  // The tasks of `service` the leader wants running that are in `state` (any state when empty;
  // GET /tasks filtered by service, read as JSON), polled until `want` show or `within` has
  // passed.
  std::vector<Json> running_tasks(const std::string& service, std::size_t want,
                                  std::chrono::milliseconds within, std::string_view state) {
    const auto deadline = std::chrono::steady_clock::now() + within;
    const std::string target =
        "/tasks?filters=%7B%22service%22%3A%7B%22" + service + "%22%3Atrue%7D%7D";
    std::vector<Json> tasks;
    for (;;) {
      const auto answer = http(socket_, "GET", target);
      tasks.clear();
      if (answer.status == 200) {
        for (const auto& t : Json::parse(answer.body)) {
          if (t.value("DesiredState", "") == "running" &&
              (state.empty() || t["Status"].value("State", "") == state)) {
            tasks.push_back(t);
          }
        }
      }
      if (tasks.size() == want || std::chrono::steady_clock::now() >= deadline) return tasks;
      std::this_thread::sleep_for(100ms);
    }
  }

  // GET /tasks, polled until it answers no task or `within` has passed.
  Json tasks_once_none_left(std::chrono::milliseconds within) {
    const auto deadline = std::chrono::steady_clock::now() + within;
    for (;;) {
      Json tasks = Json::parse(http(socket_, "GET", "/tasks").body);
      if (tasks.empty() || std::chrono::steady_clock::now() >= deadline) return tasks;
      std::this_thread::sleep_for(100ms);
    }
  }

  // Below /tmp: the daemon's socket is in it.
  vorn::testing::TempDir dir_{"vornd-docker-cli", "/tmp"};
  fs::path base_ = dir_.path();
  fs::path socket_ = base_ / "vorn.sock";
  std::uint16_t port_ = testing::free_port_pair();
  std::optional<std::string> docker_;
  pid_t pid_ = -1;
  std::vector<std::string> extra_args_;
};

std::string trimmed(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

TEST_F(DockerCli, AContainerIsCreatedListedAndRemoved) {
  // A container is a one-task service: its create returns once the leader has made the task.
  auto out = docker({"create", "--name", "c1", "busybox", "true"});
  ASSERT_TRUE(out.success()) << out.err;
  const std::string id = trimmed(out.out);
  EXPECT_FALSE(id.empty());
  out = docker({"ps", "-a", "--format", "{{.Names}} {{.Status}}"});
  ASSERT_TRUE(out.success()) << out.err;
  EXPECT_EQ(trimmed(out.out), "c1 Created");
  out = docker({"rm", "c1"});
  ASSERT_TRUE(out.success()) << out.err;
  out = docker({"ps", "-a", "-q"});
  ASSERT_TRUE(out.success()) << out.err;
  EXPECT_EQ(trimmed(out.out), "");
}

TEST_F(DockerCli, ReplicatedServiceTasksFollowTheReplicaCount) {
  // The leader's orchestration loops make one task per replica and the allocator readies it; the
  // scheduler places it (the image cannot be pulled here, so the node rejects it and the restart
  // supervisor replaces it in its slot), and it goes once its service does.
  auto out = docker({"service", "create", "-d", "--endpoint-mode", "dnsrr", "--replicas", "3",
                     "--name", "web", "busybox", "sleep", "1d"});
  ASSERT_TRUE(out.success()) << out.err;
  auto tasks = running_tasks("web", 3, 10s, "");
  ASSERT_EQ(tasks.size(), 3U) << Json(tasks).dump();
  std::vector<std::uint64_t> slots;
  for (const auto& t : tasks) {
    slots.push_back(t.value("Slot", std::uint64_t{0}));
  }
  std::sort(slots.begin(), slots.end());
  EXPECT_EQ(slots, (std::vector<std::uint64_t>{1, 2, 3}));

  // The CLI reads the service and writes it back at the version it read; the leader's loops may
  // write the service in between, which the daemon refuses as a version conflict, and a user
  // runs the command again.
  for (int attempt = 0; attempt < 5; ++attempt) {
    out = docker({"service", "scale", "-d", "web=1"});
    if (out.success() || out.err.find("has moved on") == std::string::npos) break;
  }
  ASSERT_TRUE(out.success()) << out.err;
  tasks = running_tasks("web", 1, 5s, "");
  EXPECT_EQ(tasks.size(), 1U) << Json(tasks).dump();

  out = docker({"service", "rm", "web"});
  ASSERT_TRUE(out.success()) << out.err;
  const Json left = tasks_once_none_left(10s);
  EXPECT_EQ(left, Json::array()) << left.dump();
  EXPECT_NE((slurp(base_ / "out") + slurp(base_ / "err")).find("starting orchestration loops"),
            std::string::npos);
}

TEST_F(DockerCli, SecretsConfigsNodesServicesNetworksAndJoinTokens) {
  const fs::path payload_file = base_ / "payload";
  std::ofstream(payload_file) << kPayload;

  // Secrets.
  auto out = docker({"secret", "create", "s1", payload_file.string()});
  ASSERT_TRUE(out.success()) << out.err;
  const std::string secret_id = trimmed(out.out);
  EXPECT_EQ(secret_id.size(), 25U) << out.out;
  out = docker({"secret", "create", "s1", payload_file.string()});
  EXPECT_FALSE(out.success());
  EXPECT_EQ(trimmed(out.err), "Error response from daemon: a secret named s1 already exists");
  out = docker({"secret", "ls"});
  ASSERT_TRUE(out.success()) << out.err;
  EXPECT_NE(out.out.find("s1"), std::string::npos) << out.out;

  // A service that uses the secret, made over the API (the CLI's --secret lookup sends filters).
  auto created =
      http(socket_, "POST", "/services/create",
           create_service_json(
               "uses-s1",
               {{"Secrets",
                 {{{"SecretID", secret_id},
                   {"SecretName", "s1"},
                   {"File", {{"Name", "s1"}, {"UID", "0"}, {"GID", "0"}, {"Mode", 292}}}}}}}));
  ASSERT_EQ(created.status, 201) << created.body;
  out = docker({"secret", "rm", "s1"});
  EXPECT_FALSE(out.success());
  EXPECT_NE(out.err.find("secret s1 is in use by the following service(s): uses-s1. Update or "
                         "remove them first"),
            std::string::npos)
      << out.err;
  out = docker({"service", "rm", "uses-s1"});
  ASSERT_TRUE(out.success()) << out.err;
  // The service's task holds the secret until the leader has removed it.
  ASSERT_EQ(tasks_once_none_left(10s), Json::array());
  out = docker({"secret", "rm", "s1"});
  ASSERT_TRUE(out.success()) << out.err;
  EXPECT_EQ(trimmed(out.out), "s1");

  // Configs.
  out = docker({"config", "create", "c1", payload_file.string()});
  ASSERT_TRUE(out.success()) << out.err;
  EXPECT_EQ(trimmed(out.out).size(), 25U);
  out = docker({"config", "ls"});
  ASSERT_TRUE(out.success()) << out.err;
  EXPECT_NE(out.out.find("c1"), std::string::npos) << out.out;

  // Nodes.
  out = docker({"node", "ls"});
  ASSERT_TRUE(out.success()) << out.err;
  std::istringstream rows(out.out);
  std::vector<std::string> lines;
  for (std::string line; std::getline(rows, line);) lines.push_back(line);
  ASSERT_EQ(lines.size(), 2U) << out.out;
  EXPECT_NE(lines[1].find(" * "), std::string::npos) << lines[1];
  EXPECT_NE(lines[1].find("Ready"), std::string::npos) << lines[1];
  EXPECT_NE(lines[1].find("Leader"), std::string::npos) << lines[1];
  out = docker({"node", "inspect", "self"});
  ASSERT_TRUE(out.success()) << out.err;
  const Json self = Json::parse(out.out);
  ASSERT_EQ(self.size(), 1U);
  const std::string node_id = self[0]["ID"];
  EXPECT_EQ(self[0]["ManagerStatus"]["Leader"], true);

  // Services.
  out = docker({"service", "create", "-d", "--endpoint-mode", "dnsrr", "--name", "web", "busybox",
                "sleep", "1d"});
  ASSERT_TRUE(out.success()) << out.err;
  EXPECT_EQ(trimmed(out.out).size(), 25U) << out.out;
  out = docker({"service", "ls"});
  ASSERT_TRUE(out.success()) << out.err;
  EXPECT_NE(out.out.find("web"), std::string::npos) << out.out;
  EXPECT_NE(out.out.find("0/1"), std::string::npos) << out.out;
  out = docker({"service", "inspect", "web"});
  ASSERT_TRUE(out.success()) << out.err;
  EXPECT_NE(out.out.find("dnsrr"), std::string::npos) << out.out;
  out = docker({"service", "rm", "web"});
  ASSERT_TRUE(out.success()) << out.err;
  out = docker({"service", "inspect", "web"});
  EXPECT_FALSE(out.success());
  EXPECT_NE(out.err.find("no such service"), std::string::npos) << out.err;

  // Networks.
  out = docker({"network", "create", "-d", "overlay", "n1"});
  ASSERT_TRUE(out.success()) << out.err;
  out = docker({"network", "ls"});
  ASSERT_TRUE(out.success()) << out.err;
  EXPECT_NE(out.out.find("n1"), std::string::npos) << out.out;
  out = docker({"network", "rm", "n1"});
  ASSERT_TRUE(out.success()) << out.err;
  EXPECT_EQ(trimmed(out.out), "n1");

  // Join tokens.
  out = docker({"swarm", "join-token", "worker"});
  ASSERT_TRUE(out.success()) << out.err;
  EXPECT_NE(out.out.find("docker swarm join --token VORN-1-"), std::string::npos) << out.out;
  // The address the node advertises (the stand-in host's), on the listen port.
  const std::string node_addr =
      Json::parse(http(socket_, "GET", "/info").body)["Swarm"]["NodeAddr"];
  EXPECT_TRUE(node_addr.ends_with(":" + std::to_string(port_))) << node_addr;
  EXPECT_NE(out.out.find(node_addr), std::string::npos) << out.out;

  // Stale versions over the API.
  created = http(socket_, "POST", "/services/create", create_service_json("upd", Json::object()));
  ASSERT_EQ(created.status, 201) << created.body;
  const std::string service_id = Json::parse(created.body)["ID"];
  const auto inspected = http(socket_, "GET", "/services/" + service_id);
  ASSERT_EQ(inspected.status, 200);
  const Json service = Json::parse(inspected.body);
  const std::uint64_t version = service["Version"]["Index"];
  const std::string spec = service["Spec"].dump();
  auto stale = http(socket_, "POST", "/services/" + service_id + "/update?version=1", spec);
  EXPECT_EQ(stale.status, 409);
  EXPECT_EQ(message_of(stale),
            fmt::format("service {} has moved on (version {}, you sent 1); re-read it and retry",
                        service_id, version));
  const Json node = Json::parse(http(socket_, "GET", "/nodes/" + node_id).body);
  stale = http(socket_, "POST", "/nodes/" + node_id + "/update?version=1", node["Spec"].dump());
  EXPECT_EQ(stale.status, 409);
  EXPECT_EQ(message_of(stale),
            fmt::format("node {} has moved on (version {}, you sent 1); re-read it and retry",
                        node_id, node["Version"]["Index"].get<std::uint64_t>()));
  // Two updates from one version: one commits.
  HttpAnswer first;
  HttpAnswer second;
  const std::string target = fmt::format("/services/{}/update?version={}", service_id, version);
  std::thread a([&] { first = http(socket_, "POST", target, spec); });
  std::thread b([&] { second = http(socket_, "POST", target, spec); });
  a.join();
  b.join();
  EXPECT_EQ((first.status == 200) + (second.status == 200), 1)
      << first.status << " " << first.body << " / " << second.status << " " << second.body;
  EXPECT_EQ((first.status == 409) + (second.status == 409), 1);

  // A network a service uses is not removed.
  created = http(socket_, "POST", "/networks/create", R"({"Name":"n2","Driver":"overlay"})");
  ASSERT_EQ(created.status, 201) << created.body;
  created = http(socket_, "POST", "/services/create",
                 create_service_json("on-n2", Json::object(), Json::array({{{"Target", "n2"}}})));
  ASSERT_EQ(created.status, 201) << created.body;
  // Once the allocator has attached the service's task, that is the first reason given (the
  // scheduler may have placed it by then, whatever becomes of it on the node).
  ASSERT_EQ(running_tasks("on-n2", 1, 10s, "").size(), 1U);
  const auto refused = http(socket_, "DELETE", "/networks/n2");
  EXPECT_EQ(refused.status, 409);
  EXPECT_EQ(message_of(refused),
            "network n2 has active endpoints: 1 task(s) are still attached, starting with on-n2. "
            "Remove the container or the service first");

  // The log holds neither the payload nor its Base64.
  const std::string log = slurp(base_ / "out") + slurp(base_ / "err");
  EXPECT_NE(log.find("secret created"), std::string::npos);
  EXPECT_EQ(log.find(kPayload), std::string::npos);
  EXPECT_EQ(log.find(kPayloadBase64), std::string::npos);
}

TEST_F(DockerCli, NamedVolumesAreDatasetsUnderTheVolumesRoot) {
  auto out = docker({"volume", "create", "v1"});
  ASSERT_TRUE(out.success()) << out.err;
  EXPECT_EQ(trimmed(out.out), "v1");
  out = docker({"volume", "ls", "--format", "{{.Driver}} {{.Name}}"});
  ASSERT_TRUE(out.success()) << out.err;
  EXPECT_EQ(trimmed(out.out), "local v1");
  const fs::path mountpoint = base_ / "state" / "volumes" / "v1";
  out = docker({"volume", "inspect", "--format", "{{.Mountpoint}}", "v1"});
  ASSERT_TRUE(out.success()) << out.err;
  EXPECT_EQ(trimmed(out.out), mountpoint.string());
  EXPECT_TRUE(fs::is_directory(mountpoint));

  out = docker({"volume", "create", "bad name"});
  EXPECT_FALSE(out.success());
  EXPECT_NE(out.err.find("invalid volume name \"bad name\": may only contain ASCII letters, "
                         "digits, '-', '_', and '.'"),
            std::string::npos)
      << out.err;

  // While the volume's directory is mounted elsewhere the stand-in reports it busy.
  const fs::path elsewhere = base_ / "elsewhere";
  fs::create_directories(elsewhere);
  if (::mount(mountpoint.c_str(), elsewhere.c_str(), nullptr, MS_BIND, nullptr) != 0) {
    GTEST_SKIP() << "bind mounts need privileges here";
  }
  const std::string in_use =
      "volume 'v1' is in use (zfs reported dataset 'zroot/vorn/volumes/v1' busy); remove the "
      "tasks mounting it first";
  out = docker({"volume", "rm", "v1"});
  EXPECT_FALSE(out.success());
  EXPECT_NE(out.err.find(in_use), std::string::npos) << out.err;
  const auto refused = http(socket_, "DELETE", "/volumes/v1");
  EXPECT_EQ(refused.status, 409) << refused.body;
  EXPECT_NE(message_of(refused).find(in_use), std::string::npos) << refused.body;
  ASSERT_EQ(::umount(elsewhere.c_str()), 0);

  out = docker({"volume", "rm", "v1"});
  ASSERT_TRUE(out.success()) << out.err;
  out = docker({"volume", "ls", "-q"});
  ASSERT_TRUE(out.success()) << out.err;
  EXPECT_EQ(trimmed(out.out), "");
  const auto dump = tool(kHostsim, {"ctl", "dump", "zfs"});
  ASSERT_TRUE(dump.success()) << dump.err;
  EXPECT_EQ(dump.out.find("zroot/vorn/volumes/v1"), std::string::npos) << dump.out;
}

// The metrics endpoint of a daemon started with --metrics-addr, read by curl and by the
// Prometheus client library's own text parser.
class DockerCliMetrics : public DockerCli {
 protected:
  void before_start() override {
    metrics_port_ = vorn::testing::reserve_ports();
    extra_args_ = {"--metrics-addr", "127.0.0.1:" + std::to_string(metrics_port_)};
    // The first route run fails: it must show in the failed-command counter.
    ASSERT_TRUE(
        tool(kHostsim, {"ctl", "fault", "add", "route", "--exit", "1", "--times", "1"}).success());
  }

  CommandOutput curl(std::vector<std::string> args) {
    args.insert(args.begin(), {"-s", "--max-time", "20"});
    return tool("/usr/bin/curl", std::move(args));
  }

  std::string metrics_url() const {
    return "http://127.0.0.1:" + std::to_string(metrics_port_) + "/metrics";
  }

  std::uint16_t metrics_port_ = 0;
};

TEST_F(DockerCliMetrics, TheEndpointServesTheRegistryToPrometheusClients) {
  // Two engine API requests, counted under their method and code.
  ASSERT_EQ(http(socket_, "GET", "/_ping").status, 200);
  ASSERT_EQ(http(socket_, "GET", "/_ping").status, 200);
  // The collector's first pass runs at once after start; poll until the role shows.
  std::string body;
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  for (;;) {
    const auto out = curl({metrics_url()});
    body = out.out;
    if (body.find("vorn_raft_role{role=\"leader\"} 1") != std::string::npos ||
        std::chrono::steady_clock::now() >= deadline) {
      break;
    }
    std::this_thread::sleep_for(200ms);
  }
  ASSERT_TRUE(body.ends_with("# EOF\n")) << body;

  const auto head = curl({"-i", metrics_url()});
  EXPECT_NE(head.out.find("HTTP/1.1 200 OK"), std::string::npos) << head.out;
  EXPECT_NE(head.out.find("text/plain; version=0.0.4; charset=utf-8"), std::string::npos);
  EXPECT_EQ(trimmed(curl({"-o", "/dev/null", "-w", "%{http_code}",
                          "http://127.0.0.1:" + std::to_string(metrics_port_) + "/x"})
                        .out),
            "404");
  EXPECT_EQ(
      trimmed(curl({"-o", "/dev/null", "-w", "%{http_code}", "-X", "POST", metrics_url()}).out),
      "405");

  const auto info = docker({"info", "--format", "{{.ID}}"});
  ASSERT_TRUE(info.success()) << info.err;
  const std::string node_id = trimmed(info.out);

  // The Prometheus client's parser reads the whole text; the script prints the samples it finds.
  const std::string script = R"py(
import sys
from prometheus_client.parser import text_string_to_metric_families
text = sys.stdin.read()
for family in text_string_to_metric_families(text):
    for s in family.samples:
        labels = ",".join(f"{k}={v}" for k, v in sorted(s.labels.items()))
        print(f"{s.name}|{labels}|{s.value}")
)py";
  std::ofstream(base_ / "parse.py") << script;
  std::ofstream(base_ / "metrics.txt") << body;
  const auto parsed = tool("/bin/sh", {"-c", "/usr/bin/python3 " + (base_ / "parse.py").string() +
                                                 " < " + (base_ / "metrics.txt").string()});
  ASSERT_TRUE(parsed.success()) << parsed.err;
  const auto has = [&](const std::string& line) {
    return parsed.out.find(line + "\n") != std::string::npos;
  };
  EXPECT_NE(parsed.out.find("engine_daemon_engine_info|architecture=amd64,commit="),
            std::string::npos)
      << parsed.out;
  EXPECT_NE(parsed.out.find("daemon_id=" + node_id + ","), std::string::npos) << node_id;
  EXPECT_TRUE(has("vorn_raft_role|role=leader|1.0")) << parsed.out;
  EXPECT_TRUE(has("vorn_external_command_failures_total|tool=route|1.0")) << parsed.out;
  // The requests made above (the scrapes themselves are not counted).
  bool two_pings = false;
  for (std::istringstream lines(parsed.out); std::getline(lines, body);) {
    if (body.rfind("http_requests_total_count|code=200,method=get|", 0) == 0) {
      two_pings = std::stod(body.substr(body.rfind('|') + 1)) >= 2.0;
    }
  }
  EXPECT_TRUE(two_pings) << parsed.out;
}

// The metrics address is held by another socket: the endpoint fails once, the daemon goes on.
class DockerCliMetricsPortTaken : public DockerCliMetrics {
 protected:
  void before_start() override {
    DockerCliMetrics::before_start();
    holder_ = ::socket(AF_INET, SOCK_STREAM, 0);
    // Takes the reserved port over as any server does (the reservation holds it for such a bind).
    const int on = 1;
    ::setsockopt(holder_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(metrics_port_);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(holder_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(holder_, 1), 0);
  }
  void TearDown() override {
    DockerCliMetrics::TearDown();
    if (holder_ >= 0) ::close(holder_);
  }
  int holder_ = -1;
};

TEST_F(DockerCliMetricsPortTaken, TheEndpointFailsOnceAndTheDaemonGoesOn) {
  const auto info = docker({"info", "--format", "{{.ID}}"});
  ASSERT_TRUE(info.success()) << info.err;
  std::string log;
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (log.find("metrics endpoint failed") == std::string::npos &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(100ms);
    log = slurp(base_ / "out") + slurp(base_ / "err");
  }
  std::size_t failures = 0;
  for (std::istringstream lines(log); std::getline(lines, log);) {
    if (log.find("\"metrics endpoint failed\"") == std::string::npos) continue;
    ++failures;
    EXPECT_NE(log.find("\"addr\":\"127.0.0.1:" + std::to_string(metrics_port_) + "\""),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("\"error\""), std::string::npos) << log;
  }
  EXPECT_EQ(failures, 1U);
  EXPECT_EQ(http(socket_, "GET", "/_ping").status, 200);
}

}  // namespace
}  // namespace vorn::daemon::docker_cli_test
