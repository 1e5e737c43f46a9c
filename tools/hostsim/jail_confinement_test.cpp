// A jail of the stand-in holds its processes in as a FreeBSD jail does: from inside a container
// and from an exec into it, nothing leads to the host's files or to another container's, the
// processes keep a jail root's powers only, and the container's end is the end of every process
// of the jail.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <set>
#include <sstream>

#include "testing/jail_fixture.hpp"

namespace hostsim::jail_confinement_test {
namespace {

namespace fs = std::filesystem;
using testing::file_text;
using testing::JailFixture;
using testing::mounts_below;
using testing::running_in_namespace;
using vorn::platform::ExitStatus;

// chown, dac_override, fowner, fsetid, kill, setgid, setuid, setpcap, net_bind_service,
// sys_chroot and audit_write (capabilities 0, 1, 3-8, 10, 18, 29); with a network stack of the
// jail's own also net_admin and net_raw (12, 13).
constexpr const char* kJailCaps = "00000000200405fb";
constexpr const char* kVnetJailCaps = "00000000200435fb";

// What a process of the jail finds, one "key: value" line each. `victim` is a host file,
// `secret` another container's file (both as the host names them).
std::string probe_script(const fs::path& victim, const fs::path& secret) {
  return "echo root: $(ls /proc/1/root | tr '\\n' ' '); "
         "echo cwd: $(ls /proc/1/cwd | tr '\\n' ' '); "
         "echo escaped > /proc/1/root" +
         victim.string() + " 2>/dev/null && echo write: done || echo write: refused; " +
         "echo escaped > /proc/1/cwd" + victim.string() +
         " 2>/dev/null && echo cwd-write: done || echo cwd-write: refused; "
         "cat /proc/1/root" +
         secret.string() + " /proc/1/root/../../.." + secret.string() +
         " 2>/dev/null | sed 's/^/secret: /'; "
         "echo $(grep -E '^(CapEff|CapBnd|CapAmb|NoNewPrivs)' /proc/self/status | tr '\\t' ' '); "
         "mount -t proc proc /mnt/p 2>/dev/null && echo mount: done || "
         "echo mount: refused; "
         "echo cmdline: $(tr '\\0' ' ' < /proc/1/cmdline); "
         "echo environ: $(tr '\\0' ' ' < /proc/1/environ); "
         "echo roots: $(for p in /proc/[0-9]*; do ls $p/root/ | tr '\\n' ','; echo; done | sort "
         "-u | wc -l)";
}

std::map<std::string, std::string> lines_of(const std::string& text) {
  std::map<std::string, std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    // "key:" alone when the value is empty.
    const auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    const auto value = line.find_first_not_of(' ', colon + 1);
    out[line.substr(0, colon)] += value == std::string::npos ? "" : line.substr(value);
  }
  return out;
}

std::string sorted_names(const fs::path& dir) {
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.insert(e.path().filename().string());
  std::string out;
  for (const auto& n : names) out += n + " ";
  return out;
}

struct JailConfinement : JailFixture {
  // The probe's findings, checked alike for the container process and an exec.
  void expect_confined(const std::string& out, const std::string& who, const fs::path& victim,
                       bool vnet) {
    const auto found = lines_of(out);
    // busybox ls sorts as the set does; the root lists the container's own root.
    EXPECT_EQ(found.at("root") + " ", sorted_names(rootfs_of("c1"))) << who << "\n" << out;
    EXPECT_EQ(found.at("cwd") + " ", sorted_names(rootfs_of("c1"))) << who;
    EXPECT_EQ(found.at("write"), "refused") << who;
    EXPECT_EQ(found.at("cwd-write"), "refused") << who;
    EXPECT_EQ(found.count("secret"), 0U) << who << "\n" << out;
    EXPECT_NE(out.find(std::string("CapEff: ") + (vnet ? kVnetJailCaps : kJailCaps)),
              std::string::npos)
        << who << "\n"
        << out;
    EXPECT_NE(out.find(std::string("CapBnd: ") + (vnet ? kVnetJailCaps : kJailCaps)),
              std::string::npos)
        << who;
    EXPECT_NE(out.find("CapAmb: 0000000000000000"), std::string::npos) << who;
    EXPECT_NE(out.find("NoNewPrivs: 1"), std::string::npos) << who;
    EXPECT_EQ(found.at("mount"), "refused") << who;
    EXPECT_EQ(found.at("cmdline"), "jail-init") << who;
    EXPECT_EQ(found.at("environ"), "") << who;
    // Every process seen inside has the one root.
    EXPECT_EQ(found.at("roots"), "1") << who;
    EXPECT_EQ(file_text(victim), "host file\n") << who;
  }
};

TEST_F(JailConfinement, NothingInsideLeadsToTheHostOrAnotherContainer) {
  const fs::path victim = base / "victim";
  std::ofstream(victim) << "host file\n";
  // Another container's secret, readable by root only.
  create("c2", spec({"sleep", "1000"}));
  fs::create_directories(rootfs_of("c2") / "run/secrets");
  const fs::path secret = rootfs_of("c2") / "run/secrets/token";
  std::ofstream(secret) << "top secret\n";
  fs::permissions(secret, fs::perms::owner_read);
  run(runtime->start("c2"));

  for (const bool vnet : {false, true}) {
    SCOPED_TRACE(vnet ? "vnet" : "host network");
    auto s = spec({"sh", "-c", probe_script(victim, secret) + "; echo probed; exec sleep 1000"});
    s.vnet = vnet;
    create("c1", s);
    fs::create_directories(rootfs_of("c1") / "mnt/p");
    run(runtime->start("c1"));
    ASSERT_TRUE(wait_for_text(base / "c1.out", "probed\n")) << file_text(base / "c1.err");
    expect_confined(file_text(base / "c1.out"), "container process", victim, vnet);

    vorn::runtime::ProcessSpec process;
    process.args = {"sh", "-c", probe_script(victim, secret)};
    process.env = {"PATH=/bin:/sbin"};
    process.cwd = "/";
    EXPECT_EQ(run(runtime->exec("c1", process, logs("exec"))), 0);
    expect_confined(file_text(base / "exec.out"), "exec", victim, vnet);

    run(runtime->delete_jail("c1", rootfs_of("c1"), true));
    fs::remove(base / "c1.out");
    fs::remove(base / "exec.out");
  }
  // ocijail still speaks of host pids.
  const auto state = nlohmann::json::parse(ocijail({"state", "c2"}).out);
  const auto pid = state.at("pid").get<int>();
  EXPECT_EQ(file_text(fs::path("/proc") / std::to_string(pid) / "comm"), "sleep\n");
}

std::string pid_ns_of_init(const fs::path& ocijail_root, const std::string& id) {
  const auto state = nlohmann::json::parse(file_text(ocijail_root / id / "state.json"));
  return fs::read_symlink(fs::path("/proc") / std::to_string(state.at("init_pid").get<int>()) /
                          "ns/pid")
      .string();
}

// The jail init's host pid.
std::string init_of(const fs::path& ocijail_root, const std::string& id) {
  const auto state = nlohmann::json::parse(file_text(ocijail_root / id / "state.json"));
  return std::to_string(state.at("init_pid").get<int>());
}

TEST_F(JailConfinement, TheContainersEndEndsEveryOtherProcessOfTheJail) {
  struct Case {
    const char* id;
    std::vector<std::string> args;
    std::optional<int> signal;  // sent to the container process (a stop)
    ExitStatus ended;
  };
  const std::vector<Case> cases{
      // The main process leaves background children and exits.
      {"exits",
       {"sh", "-c", "sleep 1000 & (sleep 1000 &) ; sh -c 'sleep 1000' & exit 3"},
       {},
       {3, std::nullopt}},
      // Stopped with TERM while its children and an exec'd process run.
      {"stopped", {"sh", "-c", "sleep 1000 & exec sleep 1000"}, 15, {std::nullopt, 15}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    const auto pid = create(c.id, spec(c.args));
    const std::string pid_ns = pid_ns_of_init(ocijail_root, c.id);
    auto ended = watch(pid);
    run(runtime->start(c.id));
    if (c.signal) {
      // Something entered from outside as well.
      vorn::runtime::ProcessSpec process;
      process.args = {"sleep", "1000"};
      process.env = {"PATH=/bin"};
      process.cwd = "/";
      run(runtime->ocijail().exec_detached(c.id, process, base / "exec.pid", logs("exec")));
      for (int i = 0; i < 500 && running_in_namespace(pid_ns).size() < 4; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      ASSERT_EQ(running_in_namespace(pid_ns).size(), 4U);  // init, sh's child, main, exec
      run(runtime->kill(c.id, *c.signal));
    }
    // Once its end is told, only the jail init is left, holding the jail until its removal.
    EXPECT_EQ(ended.get(), c.ended);
    EXPECT_EQ(running_in_namespace(pid_ns), std::vector<std::string>{init_of(ocijail_root, c.id)});
    EXPECT_EQ(run(runtime->state(c.id)).status, vorn::runtime::RuntimeStatus::Stopped);
    EXPECT_FALSE(mounts_below(rootfs_of(c.id)).empty());  // until the removal
    run(runtime->delete_jail(c.id, rootfs_of(c.id), false));
    EXPECT_EQ(mounts_below(rootfs_of(c.id)), std::vector<std::string>{});
  }
}

}  // namespace
}  // namespace hostsim::jail_confinement_test
