// A restarted vornd on the stand-ins finds what a crashed run left: a container with its
// dataset, a dataset still holding two mounts, the rctl rule of a jail that is gone, and a task
// of its own with a local record, container, dataset and mount. Before the engine API answers,
// the leftovers are gone and the task's things are still there.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "harness.hpp"
#include "vorn-agent/worker/task_db.hpp"
#include "vorn-base/process/runner.hpp"
#include "vorn-core/task.hpp"

namespace vorn::e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string kSimPrefix = VORN_TEST_TOOL_PREFIX;

class Reconcile : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "containers need root for their namespaces and mounts";
    if (!fs::exists("/bin/busybox")) GTEST_SKIP() << "needs busybox-static";
    ::setenv("VORN_HOSTSIM_ROOT", n1_.sim.c_str(), 1);
    ::setenv("VORN_TOOL_PREFIX", kSimPrefix.c_str(), 1);
  }
  void TearDown() override {
    if (pc_.running("n1")) {
      pc_.sigterm("n1");
      EXPECT_EQ(pc_.wait_exit("n1", 60s), 0) << pc_.current("n1").stderr_text();
    }
    // The planted jails and mounts end with the simulated host's reset.
    sim_tool(VORN_TEST_HOSTSIM_BIN, {"ctl", "reset"});
  }

  CommandOutput sim_tool(const std::string& program, std::vector<std::string> args) {
    return SystemRunner().run_sync(CommandSpec(program, std::move(args)));
  }
  void expect_ok(const std::string& tool, std::vector<std::string> args) {
    const auto out = sim_tool(kSimPrefix + tool, args);
    ASSERT_EQ(out.exit_code, 0) << tool << ": " << out.err;
  }
  fs::path dataset_dir(const std::string& id) const { return n1_.state / "containers" / id; }

  // A container of the jail runtime the daemon uses, on its own dataset holding a busybox root,
  // with tmpfs mounts at `mounts` (each inside the root).
  void plant_container(const std::string& id, const std::vector<std::string>& mounts) {
    expect_ok("/sbin/zfs", {"create", "zroot/vorn/containers/" + id});
    const auto laid = sim_tool(VORN_TEST_ROOTFS_SCRIPT, {dataset_dir(id).string()});
    ASSERT_EQ(laid.exit_code, 0) << laid.err;
    const fs::path bundle = n1_.base / ("bundle-" + id);
    fs::create_directories(bundle);
    Json config = {{"ociVersion", "1.0.2"},
                   {"process",
                    {{"terminal", false},
                     {"user", {{"uid", 0}, {"gid", 0}}},
                     {"args", {"/bin/sleep", "3600"}},
                     {"env", {"PATH=/bin"}},
                     {"cwd", "/"}}},
                   {"root", {{"path", dataset_dir(id).string()}}},
                   {"mounts", Json::array()}};
    for (const auto& point : mounts) {
      config["mounts"].push_back(
          {{"destination", point}, {"type", "tmpfs"}, {"source", "tmpfs"}, {"options", {"rw"}}});
    }
    std::ofstream(bundle / "config.json") << config.dump(2);
    // The jail's init keeps the streams it was given: they go to a file, not to this process.
    const fs::path log = n1_.base / ("create-" + id + ".log");
    const auto created =
        sim_tool("/bin/sh",
                 {"-c", "exec \"$0\" --root \"$1\" create -b \"$2\" \"$3\" </dev/null >\"$4\" 2>&1",
                  kSimPrefix + "/usr/local/bin/ocijail", (n1_.state / "ocijail").string(),
                  bundle.string(), id, log.string()});
    ASSERT_EQ(created.exit_code, 0) << std::ifstream(log).rdbuf();
  }

  std::string dump(const std::string& kind) {
    return sim_tool(VORN_TEST_HOSTSIM_BIN, {"ctl", "dump", kind}).out;
  }
  static bool mounted(const fs::path& point) {
    std::ifstream in("/proc/self/mountinfo");
    for (std::string line; std::getline(in, line);) {
      std::istringstream fields(line);
      std::string id, parent, dev, root, at;
      fields >> id >> parent >> dev >> root >> at;
      if (at == point.string()) return true;
    }
    return false;
  }

  ProcessCluster pc_;
  NodeDir& n1_ = pc_.add("n1");
  const std::string a_ = core::Id::generate().str();  // a leftover container and its dataset
  const std::string b_ = core::Id::generate().str();  // a leftover dataset with two mounts
  const std::string c_ = core::Id::generate().str();  // the rule of a gone jail
  const std::string k_ = core::Id::generate().str();  // this node's own task
};

TEST_F(Reconcile, ARestartRemovesWhatNoTaskClaimsAndKeepsTheTaskItFinds) {
  ASSERT_EQ(sim_tool(VORN_TEST_HOSTSIM_BIN, {"ctl", "sysctl", "kern.racct.enable=1"}).exit_code, 0);
  expect_ok("/sbin/zfs", {"create", "zroot/vorn/containers"});
  plant_container(a_, {});
  plant_container(k_, {"/tmp"});
  // B's container went with the crash; its mounts stayed behind.
  plant_container(b_, {"/tmp", "/tmp/inner"});
  ASSERT_EQ(sim_tool(VORN_TEST_HOSTSIM_BIN, {"ctl", "fault", "add", "ocijail", "--args", "delete",
                                             "--times", "1", "--leak-mounts"})
                .exit_code,
            0);
  expect_ok("/usr/local/bin/ocijail",
            {"--root", (n1_.state / "ocijail").string(), "delete", "--force", b_});
  ASSERT_TRUE(mounted(dataset_dir(b_) / "tmp/inner"));
  expect_ok("/usr/bin/rctl", {"-a", "jail:" + c_ + ":memoryuse:deny=1g"});
  {
    Runtime rt(Runtime::Options{1, 1});
    core::Task task;
    task.id = *core::Id::parse(k_);
    task.desired_state = core::DesiredState::Running;
    task.status.state = core::TaskState::Running;
    const auto db = agent::TaskDb::open(n1_.state);
    run_on(rt, db.put(agent::TaskRecord{task, task.status}));
  }

  pc_.start("n1");
  ASSERT_TRUE(pc_.wait_for("n1", "startup reconciliation started", {{"live", "1"}}, 120s))
      << pc_.current("n1").stderr_text();
  const auto complete = pc_.wait_for("n1", "startup reconciliation complete", {}, 120s);
  ASSERT_TRUE(complete) << pc_.current("n1").stderr_text();
  const Json& f = (*complete)["fields"];
  EXPECT_EQ(field_text(f["jails_destroyed"]), "1") << f.dump();
  EXPECT_EQ(field_text(f["rctl_rules_purged"]), "1") << f.dump();
  EXPECT_EQ(field_text(f["datasets_destroyed"]), "2") << f.dump();
  EXPECT_EQ(field_text(f["mounts_unmounted"]), "2") << f.dump();
  const auto report =
      pc_.wait_for("n1", "startup reconciliation destroyed leaked resources", {}, 5s);
  ASSERT_TRUE(report);
  EXPECT_NE(field_text((*report)["fields"]["jails"]).find(a_), std::string::npos);
  EXPECT_EQ(field_text((*report)["fields"]["jails"]).find(k_), std::string::npos);
  EXPECT_NE(field_text((*report)["fields"]["rctl_rules"]).find(c_), std::string::npos);

  // What the run removed is gone from the simulated host; the task's own things were never
  // touched by it.
  const std::string zfs = dump("zfs");
  EXPECT_EQ(zfs.find("containers/" + a_), std::string::npos) << zfs;
  EXPECT_EQ(zfs.find("containers/" + b_), std::string::npos) << zfs;
  // The jail runtime's state database no longer knows the container (the kernel's jail may still
  // be dying).
  const std::string containers =
      sim_tool(kSimPrefix + "/usr/local/bin/ocijail",
               {"--root", (n1_.state / "ocijail").string(), "list", "-f", "json"})
          .out;
  EXPECT_EQ(containers.find(a_), std::string::npos) << containers;
  EXPECT_FALSE(mounted(dataset_dir(b_) / "tmp/inner"));
  EXPECT_FALSE(mounted(dataset_dir(b_) / "tmp"));
  EXPECT_EQ(sim_tool(kSimPrefix + "/usr/bin/rctl", {}).out.find(c_), std::string::npos);
  for (const std::string message : {"destroying a container no live task claims",
                                    "destroying a container dataset no live task claims"}) {
    for (const auto& event : pc_.events("n1")) {
      if (!event_matches(event, message, {})) continue;
      EXPECT_EQ(event.dump().find(k_), std::string::npos) << event.dump();
    }
  }
  EXPECT_TRUE(pc_.wait_serving("n1", 60s));
  const auto [status, info] = http(n1_.socket, "GET", "/info");
  EXPECT_EQ(status, 200) << info;

  // A second start finds nothing left over.
  pc_.sigterm("n1");
  ASSERT_EQ(pc_.wait_exit("n1", 60s), 0);
  pc_.start("n1");
  ASSERT_TRUE(pc_.wait_for("n1", "startup reconciliation complete", {}, 120s))
      << pc_.current("n1").stderr_text();
  EXPECT_EQ(pc_.count("n1", "startup reconciliation destroyed leaked resources"), 0U);
  // Serving, its stop signals are handled: the tear-down's SIGTERM then stops it cleanly (one
  // sent while it still starts ends it by the signal's default action).
  EXPECT_TRUE(pc_.wait_serving("n1", 60s));
}

// While the daemon runs, a jail whose task it has no record of (its record gone, the process
// running on) is ended by the node's periodic reconciliation within one period: its processes,
// mounts and the runtime's state of it go.
TEST_F(Reconcile, ARunningNodeEndsAJailWhoseTaskIsGoneWithinItsPeriod) {
  pc_.start("n1");
  ASSERT_TRUE(pc_.wait_serving("n1", 60s)) << pc_.current("n1").stderr_text();
  plant_container(a_, {"/tmp"});
  expect_ok("/usr/local/bin/ocijail", {"--root", (n1_.state / "ocijail").string(), "start", a_});
  const auto state = sim_tool(kSimPrefix + "/usr/local/bin/ocijail",
                              {"--root", (n1_.state / "ocijail").string(), "state", a_});
  ASSERT_EQ(state.exit_code, 0) << state.err;
  const pid_t pid = Json::parse(state.out).value("pid", 0);
  ASSERT_GT(pid, 0) << state.out;
  ASSERT_EQ(::kill(pid, 0), 0);
  const auto planted = std::chrono::steady_clock::now();
  // One period of the sweep, and the time its pass takes.
  const bool ended = poll_until(
      [&] {
        const std::string listed =
            sim_tool(kSimPrefix + "/usr/local/bin/ocijail",
                     {"--root", (n1_.state / "ocijail").string(), "list", "-f", "json"})
                .out;
        return listed.find(a_) == std::string::npos;
      },
      30s);
  EXPECT_TRUE(ended) << "still listed " << (std::chrono::steady_clock::now() - planted) / 1s
                     << " s after its start";
  EXPECT_FALSE(mounted(dataset_dir(a_) / "tmp"));
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  const auto paren = text.rfind(')');
  EXPECT_TRUE(paren == std::string::npos || text[paren + 2] == 'Z') << text;
  EXPECT_TRUE(pc_.wait_for("n1", "the periodic sweep ended a container no live task claims",
                           {{"jail_id", a_}}, 5s));
}

// A mount that no stand-in made (an operator's, another tool's) under a container dataset that
// no task claims is found, unmounted, and its dataset destroyed, as on a FreeBSD host whose
// `mount -p` lists every mount.
TEST_F(Reconcile, AForeignMountUnderAContainerDatasetIsSwept) {
  expect_ok("/sbin/zfs", {"create", "zroot/vorn/containers"});
  expect_ok("/sbin/zfs", {"create", "zroot/vorn/containers/" + b_});
  const fs::path point = dataset_dir(b_) / "foreign";
  fs::create_directories(point);
  ASSERT_EQ(::mount("tmpfs", point.c_str(), "tmpfs", 0, "size=1m"), 0) << std::strerror(errno);
  struct Unmount {
    fs::path point;
    ~Unmount() { ::umount2(point.c_str(), MNT_DETACH); }
  } unmount{point};
  const std::string listed = sim_tool(kSimPrefix + "/sbin/mount", {"-p"}).out;
  EXPECT_NE(listed.find(point.string()), std::string::npos) << listed;

  pc_.start("n1");
  const auto complete = pc_.wait_for("n1", "startup reconciliation complete", {}, 120s);
  ASSERT_TRUE(complete) << pc_.current("n1").stderr_text();
  const Json& f = (*complete)["fields"];
  EXPECT_EQ(field_text(f["mounts_unmounted"]), "1") << f.dump();
  EXPECT_EQ(field_text(f["datasets_destroyed"]), "1") << f.dump();
  EXPECT_FALSE(mounted(point));
  EXPECT_EQ(dump("zfs").find("containers/" + b_), std::string::npos);
  EXPECT_EQ(pc_.count("n1", "destroying the orphaned dataset failed"), 0U);
}

}  // namespace
}  // namespace vorn::e2e
