// Faults met by real vornd processes: a raft directory whose file system fills up and frees
// again, a manager killed right after autolock was turned on, and a stop while hundreds of tasks
// retry an image pull that cannot succeed.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <sys/mount.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "harness.hpp"
#include "vorn-image/testing/docker_registry.hpp"

namespace vorn::e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

// A config of about 300 KB: each new one needs fresh pages at the end of the log database.
std::string fault_config_body(const std::string& name) {
  static const std::string data = [] {
    std::string bytes(300 * 1024 / 4 * 3, 'x');
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>('a' + i % 23);
    // Base64 of a text of a length divisible by three, without padding.
    static const char* alphabet =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    for (std::size_t i = 0; i + 2 < bytes.size(); i += 3) {
      const unsigned v = (static_cast<unsigned char>(bytes[i]) << 16) |
                         (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                         static_cast<unsigned char>(bytes[i + 2]);
      out += alphabet[(v >> 18) & 63];
      out += alphabet[(v >> 12) & 63];
      out += alphabet[(v >> 6) & 63];
      out += alphabet[v & 63];
    }
    return out;
  }();
  return json{{"Name", name}, {"Data", data}}.dump();
}

std::set<std::string> fault_config_names(const fs::path& socket) {
  std::set<std::string> names;
  const auto [status, body] = http(socket, "GET", "/v1.43/configs");
  if (status != 200) return names;
  for (const auto& c : json::parse(body, nullptr, false)) {
    names.insert(c["Spec"].value("Name", ""));
  }
  return names;
}

bool fault_leads(const fs::path& socket) {
  const auto [status, body] = http(socket, "GET", "/v1.43/nodes");
  if (status != 200) return false;
  for (const auto& n : json::parse(body, nullptr, false)) {
    if (n.contains("ManagerStatus") && n["ManagerStatus"].value("Leader", false)) return true;
  }
  return false;
}

// The raft directory lives on a small tmpfs that the test fills: writes that meet the full disk
// wait for it, later ones are refused with 503 naming the failure while the node still leads,
// and once the space is freed the node writes again without a restart, having lost nothing it
// acknowledged.
TEST(FaultsProcess, AFullRaftDirectoryRefusesWritesWithTheCauseAndHealsWithoutARestart) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to mount a tmpfs";
  ProcessCluster pc;
  NodeDir& dir = pc.add("n1");
  const fs::path raft = dir.state / "raft";
  fs::create_directories(raft);
  ASSERT_EQ(::mount("vorn-full-raft", raft.c_str(), "tmpfs", 0, "size=8m,mode=0700"), 0)
      << std::strerror(errno);
  struct Unmount {
    fs::path path;
    ~Unmount() { ::umount2(path.c_str(), MNT_DETACH); }
  } unmount{raft};
  pc.start("n1");
  ASSERT_TRUE(pc.wait_serving("n1", 60s)) << pc.current("n1").stderr_text();
  ASSERT_TRUE(pc.wait_for("n1", "cluster state ready", {}, 60s));

  std::set<std::string> acknowledged;
  int next = 0;
  const auto write = [&](const std::string& name) {
    return http(dir.socket, "POST", "/v1.43/configs/create", fault_config_body(name));
  };
  for (; next < 3; ++next) {
    const std::string name = fmt::format("before-{}", next);
    const auto [status, body] = write(name);
    ASSERT_EQ(status, 201) << body;
    acknowledged.insert(name);
  }

  // Fill the file system.
  const fs::path filler = raft / "filler";
  {
    std::ofstream out(filler, std::ios::binary);
    const std::string block(1 << 16, '\0');
    while (out.write(block.data(), static_cast<std::streamsize>(block.size()))) {
    }
  }
  // Writes go on until one meets the full disk: it waits for space (or, when a write of the
  // node's own met it first, is refused at once).
  std::vector<std::future<std::pair<int, std::string>>> waiting;
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (std::chrono::steady_clock::now() < deadline && waiting.empty()) {
    const std::string name = fmt::format("during-{}", next++);
    auto answer = std::async(std::launch::async, [&, name] { return write(name); });
    if (answer.wait_for(3s) != std::future_status::ready) {
      waiting.push_back(std::move(answer));
      break;
    }
    const auto [status, body] = answer.get();
    if (status != 201) {
      EXPECT_EQ(status, 503) << body;
      break;
    }
    acknowledged.insert(name);
  }
  const auto refused_now = write("refused");
  EXPECT_EQ(refused_now.first, 503) << refused_now.second;
  EXPECT_NE(refused_now.second.find("No space left on device"), std::string::npos)
      << refused_now.second;
  EXPECT_NE(refused_now.second.find("raft log cannot be written"), std::string::npos)
      << refused_now.second;
  EXPECT_EQ(refused_now.second.find("no raft leader"), std::string::npos) << refused_now.second;
  EXPECT_TRUE(fault_leads(dir.socket)) << "the node should still lead while its disk is full";
  EXPECT_TRUE(pc.wait_for("n1", "the raft log cannot be written; retrying until it can", {}, 5s));

  // Space is back: the waiting writes complete, new ones succeed, all without a restart.
  fs::remove(filler);
  for (std::size_t i = 0; i < waiting.size(); ++i) {
    ASSERT_EQ(waiting[i].wait_for(60s), std::future_status::ready) << "write " << i;
    const auto [status, body] = waiting[i].get();
    EXPECT_EQ(status, 201) << body;
  }
  EXPECT_TRUE(pc.wait_for("n1", "the raft log is written again", {}, 10s));
  for (int i = 0; i < 3; ++i) {
    const std::string name = fmt::format("after-{}", i);
    const auto [status, body] = write(name);
    EXPECT_EQ(status, 201) << body;
    if (status == 201) acknowledged.insert(name);
  }
  EXPECT_TRUE(fault_leads(dir.socket));
  const std::set<std::string> stored = fault_config_names(dir.socket);
  for (const auto& name : acknowledged) EXPECT_TRUE(stored.contains(name)) << name;
  EXPECT_EQ(pc.run_count("n1"), 1U);
  pc.sigterm("n1");
  EXPECT_EQ(pc.wait_exit("n1", 60s), 0) << pc.current("n1").stderr_text();
}

// Two writes within a heartbeat, the second turning autolock on, and the leader killed as soon
// as it has sealed its key: it restarts with its commit index saved before the second write, so
// until it has applied the rest of its log it sees autolock off. Through the kill, the locked
// restart and the unlock, the raft directory never holds the key in the clear.
TEST(FaultsProcess, AManagerKilledRightAfterAutolockNeverWritesItsKeyInTheClear) {
  if (!docker_clients_present()) GTEST_SKIP() << kNeedsDockerClients;
  ProcessCluster pc;
  const std::vector<std::string> names{"m1", "m2", "m3"};
  for (const auto& name : names) {
    pc.add(name);
    pc.start(name);
    ASSERT_TRUE(pc.wait_serving(name, 120s)) << pc.current(name).stderr_text();
  }
  const auto docker = [&](const std::string& name, const std::string& args) {
    return sh("timeout 120 env DOCKER_HOST=unix://" + pc.dir(name).socket.string() + " docker " +
              args + " 2>&1");
  };
  auto [got_token, token] = docker("m1", "swarm join-token -q manager");
  ASSERT_EQ(got_token, 0) << token;
  while (!token.empty() && std::isspace(static_cast<unsigned char>(token.back()))) token.pop_back();
  for (const char* name : {"m2", "m3"}) {
    const NodeDir& d = pc.dir(name);
    const auto [joined, out] =
        docker(name, "swarm join --token " + token + " --listen-addr " + d.addr() +
                         " --advertise-addr " + d.addr() + " " + pc.dir("m1").addr());
    ASSERT_EQ(joined, 0) << out;
  }
  const fs::path m1_socket = pc.dir("m1").socket;
  const auto managers_ready = [&] {
    const auto [status, body] = http(m1_socket, "GET", "/v1.43/nodes");
    if (status != 200) return false;
    int ready = 0;
    for (const auto& n : json::parse(body, nullptr, false)) {
      if (n["Status"].value("State", "") == "ready" && n.contains("ManagerStatus")) ++ready;
    }
    return ready == 3;
  };
  const auto until = [](const std::function<bool()>& done, std::chrono::seconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      if (done()) return true;
      std::this_thread::sleep_for(100ms);
    }
    return done();
  };
  ASSERT_TRUE(until(managers_ready, 120s));
  ASSERT_TRUE(fault_leads(m1_socket));
  // Settle: the first write below is then saved as committed at once, the second is not.
  std::this_thread::sleep_for(2s);

  const fs::path raft = pc.dir("m1").state / "raft";
  const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ASSERT_GE(watch, 0);
  ASSERT_GE(::inotify_add_watch(watch, raft.c_str(), IN_CREATE | IN_MOVED_TO), 0);
  std::atomic<bool> watching{true};
  std::atomic<int> clear_keys{0};
  std::thread watcher([&] {
    alignas(inotify_event) char buffer[4096];
    while (watching) {
      const ssize_t n = ::read(watch, buffer, sizeof buffer);
      if (n <= 0) {
        std::this_thread::sleep_for(1ms);
        continue;
      }
      for (ssize_t at = 0; at < n;) {
        const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
        if (event->len > 0 && std::string(event->name) == "dek") ++clear_keys;
        at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
      }
    }
  });
  struct Stop {
    std::atomic<bool>& watching;
    std::thread& watcher;
    int fd;
    ~Stop() {
      watching = false;
      if (watcher.joinable()) watcher.join();
      ::close(fd);
    }
  } stop{watching, watcher, watch};

  const auto update = [&](const std::function<void(json&)>& change) {
    const auto [status, body] = http(m1_socket, "GET", "/v1.43/swarm");
    if (status != 200) return std::make_pair(status, body);
    const json swarm = json::parse(body);
    json spec = swarm["Spec"];
    change(spec);
    return http(m1_socket, "POST",
                fmt::format("/v1.43/swarm/update?version={}",
                            swarm["Version"]["Index"].get<std::uint64_t>()),
                spec.dump());
  };
  const auto first = http(m1_socket, "POST", "/v1.43/configs/create",
                          json{{"Name", "before-autolock"}, {"Data", "aGk="}}.dump());
  ASSERT_EQ(first.first, 201) << first.second;
  const auto second =
      update([](json& spec) { spec["EncryptionConfig"]["AutoLockManagers"] = true; });
  ASSERT_EQ(second.first, 200) << second.second;
  ASSERT_TRUE(pc.wait_for("m1", "autolock: this manager's DEK now matches the cluster",
                          {{"action", "sealed"}}, 10s));
  pc.sigkill("m1");
  (void)pc.wait_exit("m1", 10s);
  const auto [key_status, key_body] = http(pc.dir("m2").socket, "GET", "/v1.43/swarm/unlockkey");
  ASSERT_EQ(key_status, 200) << key_body;
  const std::string key = json::parse(key_body).value("UnlockKey", "");
  ASSERT_FALSE(key.empty()) << key_body;

  pc.start("m1");
  ASSERT_TRUE(pc.wait_for("m1",
                          "this manager's raft store is locked (autolock); serving only POST "
                          "/swarm/unlock until the unlock key is presented (`vorn swarm unlock`)",
                          {}, 120s))
      << pc.current("m1").stderr_text();
  ASSERT_TRUE(until(
      [&] {
        return http(m1_socket, "POST", "/swarm/unlock", json{{"UnlockKey", key}}.dump()).first ==
               200;
      },
      30s));
  ASSERT_TRUE(pc.wait_for("m1", "cluster state ready", {}, 120s)) << pc.current("m1").stderr_text();
  // Caught up: the leader's view reaches the restarted manager.
  ASSERT_TRUE(until(
      [&] {
        const auto [status, body] = http(m1_socket, "GET", "/v1.43/swarm");
        return status == 200 &&
               json::parse(body)["Spec"]["EncryptionConfig"].value("AutoLockManagers", false);
      },
      60s));
  std::this_thread::sleep_for(2s);
  EXPECT_EQ(clear_keys.load(), 0) << "the key was written in the clear";
  EXPECT_FALSE(fs::exists(raft / "dek"));
  EXPECT_TRUE(fs::exists(raft / "dek.sealed"));
  EXPECT_EQ(pc.count("m1", "autolock: this manager's DEK now matches the cluster",
                     {{"action", "unsealed"}}),
            0U);
  for (const auto& name : names) pc.sigterm(name);
  for (const auto& name : names) EXPECT_EQ(pc.wait_exit(name, 60s), 0) << name;
}

// The stop lines of one run, in the order they must come, and whether the run ended with the
// last of them.
void fault_expect_stop_lines(const Run& run) {
  std::vector<std::string> messages;
  for (const auto& e : run.events()) messages.push_back(e["fields"].value("message", ""));
  const auto at = [&](const std::string& m) {
    return std::find(messages.begin(), messages.end(), m) - messages.begin();
  };
  const auto n = static_cast<long>(messages.size());
  EXPECT_LT(at("shutdown signal received"), n);
  EXPECT_LT(at("shutdown signal received"), at("docker api server shut down"));
  EXPECT_LT(at("docker api server shut down"),
            at("task managers stopped; running containers were left in place"));
  EXPECT_LT(at("task managers stopped; running containers were left in place"), n);
  EXPECT_EQ(at("vornd stopped"), n - 1);
}

// Hundreds of tasks retry a pull that the registry answers 404: a SIGTERM then stops the
// daemon cleanly, every stop line in order.
TEST(FaultsProcess, ASigtermWhileHundredsOfTasksRetryAPullStopsCleanly) {
  if (const auto why = containers_unavailable(); !why.empty()) GTEST_SKIP() << why;
  vorn::image::testing::DockerRegistry registry;  // holds no image: every manifest is a 404
  ClientNode node;
  ASSERT_TRUE(node.start()) << node.pc.current("n1").stderr_text();
  const auto [status, out] = sh(
      "timeout 120 env " + node.docker +
      " service create -d --no-resolve-image --endpoint-mode dnsrr --replicas 300 --name pulls " +
      registry.host() + "/t/missing:1 2>&1");
  ASSERT_EQ(status, 0) << out;
  // Every task has reached the node and has failed its pull, most of them more than once.
  const auto deadline = std::chrono::steady_clock::now() + 240s;
  std::size_t pulling = 0;
  while (std::chrono::steady_clock::now() < deadline) {
    pulling = registry.logged("GET", "/v2/t/missing/manifests/") +
              registry.logged("HEAD", "/v2/t/missing/manifests/");
    if (pulling >= 900) break;
    std::this_thread::sleep_for(500ms);
  }
  ASSERT_GE(pulling, 900U) << "the tasks did not retry their pulls";
  node.pc.sigterm("n1");
  EXPECT_EQ(node.pc.wait_exit("n1", 120s), 0) << node.pc.current("n1").stderr_text();
  fault_expect_stop_lines(node.pc.current("n1"));
  reset_simulated_host(*node.dir);
}

// A tmpfs of `size` over `at`, unmounted (lazily) when it goes.
struct SmallFileSystem {
  fs::path at;
  bool mounted = false;
  SmallFileSystem(fs::path where, const std::string& size) : at(std::move(where)) {
    fs::create_directories(at);
    mounted = ::mount("vorn-small-fs", at.c_str(), "tmpfs", 0,
                      ("size=" + size + ",mode=0755").c_str()) == 0;
  }
  ~SmallFileSystem() {
    if (mounted) ::umount2(at.c_str(), MNT_DETACH);
  }
  SmallFileSystem(const SmallFileSystem&) = delete;
  SmallFileSystem& operator=(const SmallFileSystem&) = delete;
};

std::uint64_t free_bytes(const fs::path& at) {
  struct statvfs st {};
  if (::statvfs(at.c_str(), &st) != 0) return 0;
  return static_cast<std::uint64_t>(st.f_bavail) * st.f_frsize;
}

// Fills the file system of `at` with one file there.
void fill(const fs::path& file) {
  std::ofstream out(file, std::ios::binary);
  const std::string block(1 << 16, '\0');
  while (out.write(block.data(), static_cast<std::streamsize>(block.size()))) {
  }
}

bool leads_within(const fs::path& socket, std::chrono::seconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (fault_leads(socket)) return true;
    std::this_thread::sleep_for(100ms);
  }
  return false;
}

constexpr std::string_view kUnrecordedTask =
    "cannot record the assigned task; it is driven all the same and its manager records it once "
    "the disk takes the write";
constexpr std::string_view kSetAside =
    "set aside a corrupt task record; the task is taken from what the manager assigns";
constexpr std::string_view kEngineStopped =
    "this manager's raft engine has stopped and nothing will restart it: this node cannot lead, "
    "replicate or commit any cluster write until vornd is restarted ('service vornd restart'), "
    "and reads it still answers are frozen at the last state it applied. The reason is the raft "
    "error logged just above this line";
constexpr std::string_view kSnapshotFailed =
    "the store snapshot could not be written; the log it would replace is kept and the snapshot "
    "is built again later";

// The store snapshot that a quiet moment after a burst of large writes asks for meets a full
// disk: it is tried again, the engine never stops, and within 10 s of the space coming back the
// node leads, writes the snapshot and takes writes, both in the run that met the full disk and
// in a run started while the disk was still full. Nothing acknowledged is lost.
TEST(FaultsProcess, ASnapshotOnAFullDiskIsTriedAgainAndTheNodeLeadsOnceSpaceIsBack) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to mount a tmpfs";
  ProcessCluster pc;
  NodeDir& dir = pc.add("n1");
  const fs::path raft = dir.state / "raft";
  SmallFileSystem disk(raft, "48m");
  ASSERT_TRUE(disk.mounted) << std::strerror(errno);
  pc.start("n1");
  ASSERT_TRUE(pc.wait_serving("n1", 60s)) << pc.current("n1").stderr_text();
  ASSERT_TRUE(pc.wait_for("n1", "cluster state ready", {}, 60s));

  std::set<std::string> acknowledged;
  const auto write = [&](const std::string& name) {
    const auto [status, body] =
        http(dir.socket, "POST", "/v1.43/configs/create", fault_config_body(name));
    if (status == 201) acknowledged.insert(name);
    return std::pair{status, body};
  };
  for (const bool restart : {false, true}) {
    SCOPED_TRACE(restart ? "with a restart" : "without a restart");
    const std::size_t failed_before = pc.count("n1", std::string(kSnapshotFailed));
    const std::size_t written_before = pc.count("n1", "store snapshot written");
    // 16 writes of 300 KB: more than the 4 MiB after which a quiet moment of 5 s asks for a
    // snapshot. The disk is filled right after them.
    for (int i = 0; i < 16; ++i) {
      const auto [status, body] = write(fmt::format("round-{}-{}", restart, i));
      ASSERT_EQ(status, 201) << body;
    }
    fill(raft / "filler");
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (pc.count("n1", std::string(kSnapshotFailed)) == failed_before &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(100ms);
    }
    ASSERT_GT(pc.count("n1", std::string(kSnapshotFailed)), failed_before)
        << "no snapshot met the full disk";
    if (restart) {
      pc.sigterm("n1");
      ASSERT_EQ(pc.wait_exit("n1", 60s), 0) << pc.current("n1").stderr_text();
      pc.start("n1");
      ASSERT_TRUE(pc.wait_serving("n1", 60s)) << pc.current("n1").stderr_text();
      // The new run replays the log and asks for the snapshot again: it meets the full disk too.
      EXPECT_TRUE(pc.wait_for("n1", std::string(kSnapshotFailed), {}, 60s));
    }
    // A few retries against the full disk stop nothing.
    std::this_thread::sleep_for(7s);
    EXPECT_EQ(pc.count("n1", std::string(kEngineStopped)), 0u);
    ASSERT_TRUE(pc.running("n1"));

    fs::remove(raft / "filler");
    EXPECT_TRUE(leads_within(dir.socket, 10s)) << "no leader within 10 s of the space returning";
    const auto written = std::chrono::steady_clock::now() + 10s;
    while (pc.count("n1", "store snapshot written") == (restart ? 0 : written_before) &&
           std::chrono::steady_clock::now() < written) {
      std::this_thread::sleep_for(100ms);
    }
    EXPECT_GT(pc.count("n1", "store snapshot written"), restart ? 0 : written_before);
    const auto [status, body] = write(fmt::format("after-{}", restart));
    EXPECT_EQ(status, 201) << body;
  }
  const std::set<std::string> stored = fault_config_names(dir.socket);
  for (const auto& name : acknowledged) EXPECT_TRUE(stored.contains(name)) << name;
  EXPECT_EQ(pc.count("n1", std::string(kEngineStopped)), 0u);
  pc.sigterm("n1");
  EXPECT_EQ(pc.wait_exit("n1", 60s), 0) << pc.current("n1").stderr_text();
}

// A consensus log database cut short (a copy or a restore gone wrong) would be read past its end
// through its map, which the kernel answers with SIGBUS: vornd refuses it at start instead,
// exiting 1 with the file's name and what to do.
TEST(FaultsProcess, ATruncatedLogDatabaseMakesVorndExitNamingTheFileAndWhatToDo) {
  ProcessCluster pc;
  NodeDir& dir = pc.add("n1");
  pc.start("n1");
  ASSERT_TRUE(pc.wait_serving("n1", 60s)) << pc.current("n1").stderr_text();
  ASSERT_TRUE(pc.wait_for("n1", "cluster state ready", {}, 60s));
  for (int i = 0; i < 8; ++i) {
    const auto [status, body] = http(dir.socket, "POST", "/v1.43/configs/create",
                                     fault_config_body(fmt::format("c-{}", i)));
    ASSERT_EQ(status, 201) << body;
  }
  pc.sigterm("n1");
  ASSERT_EQ(pc.wait_exit("n1", 60s), 0) << pc.current("n1").stderr_text();
  const fs::path db = dir.state / "raft" / "raft.mdb";
  const auto length = fs::file_size(db);
  ASSERT_GT(length, 1'000'000u);
  fs::resize_file(db, 1'000'000);

  pc.start("n1");
  EXPECT_EQ(pc.wait_exit("n1", 60s), 1);
  const std::string err = pc.current("n1").stderr_text();
  EXPECT_NE(err.find("raft log database " + db.string() + " is damaged ("), std::string::npos)
      << err;
  EXPECT_NE(err.find("restore the raft directory " + db.parent_path().string() +
                     " from a backup of this node"),
            std::string::npos)
      << err;
}

// A manager's log database emptied or deleted (a failed disk, a bad restore) is never taken for
// a new node: with or without a store snapshot beside it, vornd exits 1 naming the file and what
// to do, and makes nothing in its place; with the file put back, the store is all there.
TEST(FaultsProcess, AnEmptyOrMissingLogDatabaseMakesVorndExitNamingTheFileAndWhatToDo) {
  for (const bool snapshot : {false, true}) {
    SCOPED_TRACE(snapshot ? "with a snapshot" : "without a snapshot");
    ProcessCluster pc;
    NodeDir& dir = pc.add("n1");
    pc.start("n1");
    ASSERT_TRUE(pc.wait_serving("n1", 60s)) << pc.current("n1").stderr_text();
    ASSERT_TRUE(pc.wait_for("n1", "cluster state ready", {}, 60s));
    std::set<std::string> written;
    // Three configs; or 16 of 300 KB, after which a quiet moment of 5 s writes a snapshot.
    for (int i = 0; i < (snapshot ? 16 : 3); ++i) {
      const std::string name = fmt::format("c-{}", i);
      const auto [status, body] =
          http(dir.socket, "POST", "/v1.43/configs/create",
               snapshot ? fault_config_body(name) : json{{"Name", name}, {"Data", "eA=="}}.dump());
      ASSERT_EQ(status, 201) << body;
      written.insert(name);
    }
    if (snapshot) {
      ASSERT_TRUE(pc.wait_for("n1", "store snapshot written", {}, 60s));
    }
    pc.sigterm("n1");
    ASSERT_EQ(pc.wait_exit("n1", 60s), 0) << pc.current("n1").stderr_text();
    const fs::path raft = dir.state / "raft";
    const fs::path db = raft / "raft.mdb";
    ASSERT_EQ(fs::exists(raft / "snapshot"), snapshot);
    const fs::path kept = dir.base / "raft.mdb.kept";
    fs::copy_file(db, kept);

    for (const std::string state : {"empty", "missing"}) {
      SCOPED_TRACE(state);
      fs::remove(db);
      if (state == "empty") std::ofstream(db, std::ios::binary).flush();
      pc.start("n1");
      EXPECT_EQ(pc.wait_exit("n1", 60s), 1);
      const std::string err = pc.current("n1").stderr_text();
      EXPECT_NE(err.find("raft log database " + db.string() + " is " + state +
                         ", but this node has been a manager of its cluster ("),
                std::string::npos)
          << err;
      EXPECT_NE(
          err.find("Restore the raft directory " + raft.string() + " from a backup of this node"),
          std::string::npos)
          << err;
      EXPECT_EQ(fs::exists(db), state == "empty");
      if (state == "empty") {
        EXPECT_EQ(fs::file_size(db), 0u);
      }
    }

    fs::remove(db);
    fs::copy_file(kept, db);
    pc.start("n1");
    ASSERT_TRUE(pc.wait_serving("n1", 60s)) << pc.current("n1").stderr_text();
    ASSERT_TRUE(pc.wait_for("n1", "cluster state ready", {}, 60s));
    EXPECT_EQ(fault_config_names(dir.socket), written);
    pc.sigterm("n1");
    EXPECT_EQ(pc.wait_exit("n1", 60s), 0) << pc.current("n1").stderr_text();
  }
}

// A container whose root lies on the store's file system fills it, and goes on taking whatever
// room appears there (as a log or a database that retries would). Killing, stopping and removing
// it still work: the store gives up the room it keeps for such writes, which the container takes
// back at once, so the node's agent meets the full disk when it records the stop, and acts all
// the same, without ending its session. Other writes are refused naming the full disk meanwhile,
// and once the container's files are gone the node takes every write again.
TEST(FaultsProcess, AContainerThatFillsTheStoresFileSystemIsKilledStoppedAndRemoved) {
  if (const auto why = containers_unavailable(); !why.empty()) GTEST_SKIP() << why;
  ProcessCluster pc;
  NodeDir& dir = pc.add("n1");
  SmallFileSystem disk(dir.state, "96m");
  ASSERT_TRUE(disk.mounted) << std::strerror(errno);
  pc.start("n1");
  ASSERT_TRUE(pc.wait_serving("n1", 60s)) << pc.current("n1").stderr_text();
  ASSERT_TRUE(pc.wait_for("n1", "cluster state ready", {}, 60s));
  image::testing::DockerRegistry registry;
  push_test_image(registry.host(), dir.base / "layout");
  const std::string image = registry.host() + "/t/wo:1";
  const auto docker = [&](const std::string& args) {
    return sh("timeout 120 env DOCKER_HOST=unix://" + dir.socket.string() + " docker " + args +
              " 2>&1");
  };
  ASSERT_EQ(docker("pull " + image).first, 0);
  const std::uint64_t room = free_bytes(dir.state);

  for (const std::string verb : {"kill", "stop", "rm -f"}) {
    SCOPED_TRACE(verb);
    const std::string name = "filler-" + verb.substr(0, 2);
    const auto [ran, id] = docker("run -d --name " + name + " " + image +
                                  " sh -c 'while :; do cat /dev/zero >> /big; sleep 0.05; done'");
    ASSERT_EQ(ran, 0) << id;
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (free_bytes(dir.state) > (1u << 20) && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(100ms);
    }
    ASSERT_LE(free_bytes(dir.state), 1u << 20) << "the container did not fill the disk";
    // An ordinary write meets the full disk: refused, naming it, once the reserve went.
    const auto refused = http(dir.socket, "POST", "/v1.43/configs/create",
                              fault_config_body("while-full-" + verb.substr(0, 2)));
    EXPECT_EQ(refused.first, 503) << refused.second;
    EXPECT_NE(refused.second.find("No space left on device"), std::string::npos) << refused.second;

    const auto [acted, out] = docker(verb + " " + name);
    EXPECT_EQ(acted, 0) << out;
    if (verb != "rm -f") {
      const auto ended = std::chrono::steady_clock::now() + 30s;
      std::string running = "?";
      while (!running.empty() && std::chrono::steady_clock::now() < ended) {
        running = docker("ps -q --filter name=" + name).second;
        if (!running.empty()) std::this_thread::sleep_for(200ms);
      }
      EXPECT_EQ(running, "") << "still running 30 s after docker " << verb;
      const auto [removed, text] = docker("rm " + name);
      EXPECT_EQ(removed, 0) << text;
    }
    const auto freed = std::chrono::steady_clock::now() + 60s;
    while (free_bytes(dir.state) < room - (32u << 20) && std::chrono::steady_clock::now() < freed) {
      std::this_thread::sleep_for(100ms);
    }
    EXPECT_GE(free_bytes(dir.state), room - (32u << 20)) << "the container's files stayed";
    const auto after = http(dir.socket, "POST", "/v1.43/configs/create",
                            fault_config_body("after-" + verb.substr(0, 2)));
    EXPECT_EQ(after.first, 201) << after.second;
  }
  EXPECT_EQ(pc.count("n1", std::string(kEngineStopped)), 0u);
  EXPECT_EQ(pc.count("n1", "agent session ended"), 0u);
  // The agent did meet the full disk, and went on.
  EXPECT_GE(pc.count("n1", std::string(kUnrecordedTask)), 1u);
  pc.sigterm("n1");
  EXPECT_EQ(pc.wait_exit("n1", 60s), 0) << pc.current("n1").stderr_text();
  reset_simulated_host(dir);
}

// One task record overwritten with random bytes while vornd was down (a damaged disk, a stray
// write): at the next start it is set aside, named in one ERROR line, and the task is taken from
// what the manager assigns; the node's session never ends on it, a new container starts within
// 10 s, and the task of the damaged record can still be stopped and removed.
TEST(FaultsProcess, ACorruptTaskRecordIsSetAsideAndStopsNoOtherTask) {
  if (const auto why = containers_unavailable(); !why.empty()) GTEST_SKIP() << why;
  ProcessCluster pc;
  NodeDir& dir = pc.add("n1");
  pc.start("n1");
  ASSERT_TRUE(pc.wait_serving("n1", 60s)) << pc.current("n1").stderr_text();
  ASSERT_TRUE(pc.wait_for("n1", "cluster state ready", {}, 60s));
  image::testing::DockerRegistry registry;
  push_test_image(registry.host(), dir.base / "layout");
  const std::string image = registry.host() + "/t/wo:1";
  const auto docker = [&](const std::string& args) {
    return sh("timeout 120 env DOCKER_HOST=unix://" + dir.socket.string() + " docker " + args +
              " 2>&1");
  };
  const auto [ran, out] = docker("run -d --name damaged " + image + " sleep 1000");
  ASSERT_EQ(ran, 0) << out;
  // The node's one task record is the container's.
  std::vector<fs::path> records;
  for (const auto& entry : fs::directory_iterator(dir.state / "worker" / "tasks")) {
    records.push_back(entry.path());
  }
  ASSERT_EQ(records.size(), 1u);
  const fs::path record = records[0];
  const std::string task_id = record.filename().string();
  pc.sigterm("n1");
  ASSERT_EQ(pc.wait_exit("n1", 60s), 0) << pc.current("n1").stderr_text();

  {
    std::string noise(300, '\0');
    std::ifstream random("/dev/urandom", std::ios::binary);
    random.read(noise.data(), static_cast<std::streamsize>(noise.size()));
    std::ofstream(record, std::ios::binary | std::ios::trunc) << noise;
  }
  pc.start("n1");
  ASSERT_TRUE(pc.wait_serving("n1", 60s)) << pc.current("n1").stderr_text();
  ASSERT_TRUE(pc.wait_for("n1", "rebuilt the task set from the local db", {}, 60s));

  const auto started = std::chrono::steady_clock::now();
  const auto [fresh, fresh_out] = docker("run -d --name fresh " + image + " sleep 1000");
  ASSERT_EQ(fresh, 0) << fresh_out;
  std::string running;
  while (std::chrono::steady_clock::now() < started + 10s) {
    running = docker("inspect -f '{{.State.Running}}' fresh").second;
    running.erase(running.find_last_not_of(" \n") + 1);
    if (running == "true") break;
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(running, "true") << "the new container did not run within 10 s";

  const fs::path aside = dir.state / "worker" / "tasks-set-aside";
  std::vector<fs::path> moved;
  std::error_code listing;
  for (fs::directory_iterator it(aside, listing), end; !listing && it != end;
       it.increment(listing)) {
    moved.push_back(it->path());
  }
  ASSERT_EQ(moved.size(), 1u);
  EXPECT_TRUE(moved[0].filename().string().starts_with(task_id + ".")) << moved[0];
  EXPECT_EQ(fs::file_size(moved[0]), 300u);
  EXPECT_EQ(pc.count("n1", std::string(kSetAside), {{"path", record.string()}}), 1u);
  EXPECT_EQ(pc.count("n1", "agent session ended"), 0u);

  // The damaged record's task is the manager's to end as any other.
  const auto [removed, removed_out] = docker("rm -f damaged");
  EXPECT_EQ(removed, 0) << removed_out;
  const auto gone = std::chrono::steady_clock::now() + 30s;
  while (fs::exists(record) && std::chrono::steady_clock::now() < gone) {
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_FALSE(fs::exists(record)) << "the removed task's record stayed";
  EXPECT_EQ(docker("rm -f fresh").first, 0);
  pc.sigterm("n1");
  EXPECT_EQ(pc.wait_exit("n1", 60s), 0) << pc.current("n1").stderr_text();
  reset_simulated_host(dir);
}

}  // namespace
}  // namespace vorn::e2e
