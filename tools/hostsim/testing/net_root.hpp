// Test fixture: a hostsim root in either network mode. State mode keeps everything in the state
// files; real mode (`ctl init --netns`) has the root's own namespace, entered for every tool run
// through `ctl exec`, and the tear-down unpins every namespace it made, which takes their links
// with them.
#pragma once

#include <sys/mount.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "tools/hostsim/testing/sim_root.hpp"
#include "vorn-base/process/counting_runner.hpp"
#include "vorn-net/runner.hpp"
#include "vorn-platform/sim/jail_table.hpp"

namespace hostsim::testing {

enum class NetMode { state, real };

inline std::string mode_name(const ::testing::TestParamInfo<NetMode>& info) {
  return info.param == NetMode::state ? "State" : "Real";
}

// Runs every command inside the root's namespace: `vorn-hostsim ctl exec -- PROG ARGS...`.
class CtlExecRunner final : public vorn::CommandRunner {
 public:
  vorn::CommandOutput run_sync(const vorn::CommandSpec& spec) override {
    return inner_.run_sync(wrapped(spec));
  }
  boost::asio::awaitable<vorn::CommandOutput> run(vorn::CommandSpec spec) override {
    co_return co_await inner_.run(wrapped(spec));
  }

 private:
  static vorn::CommandSpec wrapped(const vorn::CommandSpec& spec) {
    std::vector<std::string> args{"ctl", "exec", "--", spec.program};
    args.insert(args.end(), spec.args.begin(), spec.args.end());
    vorn::CommandSpec out(VORN_TEST_HOSTSIM_BIN, std::move(args));
    out.stdin_data = spec.stdin_data;
    out.decode_utf8 = spec.decode_utf8;
    return out;
  }
  vorn::FailureCountingRunner inner_{std::make_shared<vorn::SystemRunner>()};
};

struct NetRootFixture : SimRootFixture, ::testing::WithParamInterface<NetMode> {
  std::vector<std::filesystem::path> pins;

  bool real() const { return GetParam() == NetMode::real; }

  void SetUp() override {
    SimRootFixture::SetUp();
    if (real()) {
      ASSERT_EQ(ctl({"init", "--netns"}).exit_code, 0);
      pins.push_back(sim / "netns");
    }
  }
  void TearDown() override {
    for (auto it = pins.rbegin(); it != pins.rend(); ++it) ::umount2(it->c_str(), MNT_DETACH);
    SimRootFixture::TearDown();
  }

  std::shared_ptr<vorn::CommandRunner> runner() const {
    if (real()) return std::make_shared<CtlExecRunner>();
    return vorn::counted_system_runner();
  }
  // A stand-in run as the daemon would make it in this mode.
  vorn::CommandOutput net_tool(const std::string& path, std::vector<std::string> args) {
    if (!real()) return tool(path, std::move(args));
    args.insert(args.begin(), {"exec", "--", std::string(VORN_TEST_TOOL_PREFIX) + path});
    return ctl(std::move(args));
  }
  // A program run inside the root's namespace (real mode only).
  vorn::CommandOutput inside(std::vector<std::string> args) {
    args.insert(args.begin(), {"exec", "--"});
    return ctl(std::move(args));
  }

  // Registers an ACTIVE vnet jail as the jail stand-in does; in real mode its network namespace
  // is a fresh one pinned at jails/<jid>/net.
  std::filesystem::path add_jail(const std::string& name, int jid) {
    return register_jail(sim, name, jid, real());
  }
  std::filesystem::path register_jail(const std::filesystem::path& root, const std::string& name,
                                      int jid, bool pinned) {
    const auto pin = root / "jails" / std::to_string(jid) / "net";
    std::filesystem::create_directories(pin.parent_path());
    nlohmann::json jail{{"jid", jid}, {"state", "ACTIVE"}};
    if (pinned) {
      std::ofstream(pin).flush();
      EXPECT_EQ(run_program("/usr/bin/unshare", {"--net=" + pin.string(), "true"}).exit_code, 0);
      // A vnet jail's loopback is up, as the jail stand-in leaves it.
      EXPECT_EQ(run_program("/usr/bin/nsenter",
                            {"--net=" + pin.string(), "/usr/sbin/ip", "link", "set", "lo", "up"})
                    .exit_code,
                0);
      pins.push_back(pin);
      jail["net_pin"] = pin.string();
    }
    vorn::platform::sim::StateChange change(root);
    if (!std::filesystem::exists(root / "jails.json")) {
      vorn::platform::sim::stage_jail_settings(change, {{"next_jid", jid + 1}});
    }
    vorn::platform::sim::stage_jail(change, name, jail);
    change.commit();
    return pin;
  }
};

}  // namespace hostsim::testing
