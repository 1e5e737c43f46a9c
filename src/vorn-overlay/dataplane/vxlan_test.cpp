#include "vorn-overlay/dataplane/vxlan.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <mutex>

#include "vorn-base/process/command_failures.hpp"
#include "vorn-base/process/counting_runner.hpp"
#include "vorn-base/testing/async_run.hpp"
#include "vorn-base/testing/scripted_runner.hpp"
#include "vorn-base/testing/temp_dir.hpp"
#include "vorn-platform/platform.hpp"

namespace vorn::overlay {
namespace {

core::Ipv4Addr vx_ip(const char* text) { return *core::Ipv4Addr::parse(text); }

VtepSpec vx_spec() {
  return VtepSpec{std::nullopt, 4096, vx_ip("10.0.0.5"), vx_ip("10.0.0.254"), 1450};
}

CommandOutput vx_out(int code, std::string out = {}, std::string err = {}) {
  return CommandOutput{std::move(out), std::move(err), code, std::nullopt};
}

std::string spec_error(const VtepSpec& spec) {
  try {
    spec.validate();
  } catch (const VxlanError& e) {
    return e.message();
  }
  return "ok";
}

TEST(VxlanNames, BuildersAndNames) {
  EXPECT_EQ(args_create(vx_spec()), (Args{"vxlan", "create", "vxlanid", "4096", "vxlanlocal",
                                          "10.0.0.5", "vxlanremote", "10.0.0.254", "-vxlanlearn"}));
  VtepSpec ported = vx_spec();
  ported.port = 4790;
  EXPECT_EQ(args_create(ported), (Args{"vxlan", "create", "vxlanid", "4096", "vxlanlocal",
                                       "10.0.0.5", "vxlanremote", "10.0.0.254", "vxlanlocalport",
                                       "4790", "vxlanremoteport", "4790", "-vxlanlearn"}));
  EXPECT_EQ(args_rename("vxlan0", "vorn-vx1"), (Args{"vxlan0", "name", "vorn-vx1"}));
  EXPECT_EQ(args_kldload("if_vxlan"), (Args{"-n", "if_vxlan"}));
  EXPECT_EQ(args_set_descr("v", "a b c"), (Args{"v", "description", "a b c"}));
  EXPECT_EQ(args_list_group("vxlan"), (Args{"-g", "vxlan"}));
  EXPECT_EQ(vtep_iface_name(4096), "vorn-vx4096");
  EXPECT_EQ(vtep_iface_name(16777215).size(), 15U);
  EXPECT_EQ(vtep_descr("vorn", "blue"), "vorn:vxlan:blue");
}

TEST(VxlanSpec, RulesInOrder) {
  VtepSpec both = vx_spec();
  both.vni = 16777216;
  both.local = vx_ip("239.1.2.3");
  EXPECT_EQ(spec_error(both),
            "vxlan: invalid VTEP spec: vni 16777216 exceeds the 24-bit maximum 16777215");
  VtepSpec multicast = vx_spec();
  multicast.local = vx_ip("239.1.2.3");
  EXPECT_EQ(spec_error(multicast),
            "vxlan: invalid VTEP spec: vxlanlocal 239.1.2.3 must be a concrete unicast underlay "
            "address");
  VtepSpec remote = vx_spec();
  remote.default_remote = vx_ip("0.0.0.0");
  EXPECT_NE(spec_error(remote).find("vxlanremote 0.0.0.0 must be a concrete unicast address"),
            std::string::npos);
  VtepSpec same = vx_spec();
  same.default_remote = same.local;
  EXPECT_EQ(spec_error(same),
            "vxlan: invalid VTEP spec: vxlanremote equals vxlanlocal: the default remote must be "
            "an unroutable address, not this node");
  VtepSpec small = vx_spec();
  small.mtu = 45;
  EXPECT_EQ(spec_error(small),
            "vxlan: invalid VTEP spec: mtu 45 is below ETHERMIN (46); did the underlay "
            "measurement fail?");
  small.mtu = 46;
  EXPECT_EQ(spec_error(small), "ok");
}

TEST(VxlanParse, CloneNames) {
  EXPECT_EQ(parse_clone_name("vxlan0\n"), (std::pair<std::string, std::uint32_t>{"vxlan0", 0}));
  EXPECT_EQ(parse_clone_name("\n vxlan+12 \r\n"),
            (std::pair<std::string, std::uint32_t>{"vxlan+12", 12}));
  const std::pair<const char*, const char*> refusals[] = {
      {"", "expected the new interface name on stdout, got nothing"},
      {"vxlan0\nvxlan1\n", "expected exactly one line of output, got more"},
      {"vxlan\n", "expected a numeric clone unit, got \"vxlan\""},
      {"vxlan-1\n", "expected a numeric clone unit, got \"vxlan-1\""},
      {"epair0a\n", "expected a 'vxlanN' clone name, got \"epair0a\""},
  };
  for (const auto& [out, why] : refusals) EXPECT_EQ(parse_clone_name(out).error(), why) << out;
}

TEST(VxlanParse, FlagLines) {
  const auto flags = parse_iface_flags(
      "vorn-vx42: flags=8843<UP,BROADCAST,RUNNING,SIMPLEX,MULTICAST> metric 0 mtu 1450\n");
  ASSERT_TRUE(flags);
  EXPECT_EQ(flags->iface, "vorn-vx42");
  EXPECT_EQ(flags->word, 0x8843U);
  EXPECT_EQ(flags->mtu, 1450U);
  EXPECT_TRUE(flags->is_running());
  EXPECT_EQ(flags->rendered(), "8843<UP,BROADCAST,RUNNING,SIMPLEX,MULTICAST>");
  const auto empty = parse_iface_flags("x: flags=0<> mtu 9\n");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->names.empty());
  const std::pair<const char*, const char*> refusals[] = {
      {"", "expected at least one line of `ifconfig` output"},
      {"garbage", "expected '<iface>: flags=...' , got \"garbage\""},
      {"x: mtu 9", "no flags= field in \"x: mtu 9\""},
      {"x: flags=8843 mtu 9", "expected 'flags=<hex><NAMES>', got \"8843\""},
      {"x: flags=8843<UP,RUNNING mtu 9", "unterminated flag name list in \"8843<UP,RUNNING\""},
      {"x: flags=<UP> mtu 9", "flag word \"\" is not hexadecimal"},
      {"x: flags=1<UP> mtu", "no mtu field in \"x: flags=1<UP> mtu\""},
  };
  for (const auto& [out, why] : refusals) EXPECT_EQ(parse_iface_flags(out).error(), why) << out;
}

TEST(VxlanParse, ConfigAddressesDescriptionsAndOwners) {
  const auto config = parse_vtep_config(
      "vorn-vx4096: flags=8843<UP> mtu 1450\n\tgroups: vxlan\n"
      "\tvxlan vni 4096 local 10.0.0.5:4790 remote 10.0.0.254:4790\n");
  ASSERT_TRUE(config);
  EXPECT_EQ(config->vni, 4096U);
  EXPECT_EQ(config->local, (AddrPort{vx_ip("10.0.0.5"), 4790}));
  EXPECT_EQ(config->remote, (AddrPort{vx_ip("10.0.0.254"), 4790}));
  EXPECT_FALSE(parse_vtep_config("x: flags=1<UP> mtu 1\n"));
  EXPECT_EQ(parse_addr_port("10.0.0.1:"), (AddrPort{vx_ip("10.0.0.1"), 4789}));
  EXPECT_EQ(parse_addr_port("10.0.0.1:x"), (AddrPort{vx_ip("10.0.0.1"), 4789}));
  EXPECT_FALSE(parse_addr_port("10.0.0.1"));
  EXPECT_FALSE(parse_addr_port("host:4789"));
  EXPECT_EQ(parse_description("x: flags=1<UP> mtu 1\n\tdescription: vorn:vxlan:a b\n"),
            "vorn:vxlan:a b");
  EXPECT_EQ(parse_owned("v", "vorn:vxlan:blue", "vorn"),
            (OwnedVtep{"v", "vorn:vxlan:blue", "blue"}));
  EXPECT_EQ(parse_owned("v", "vorn:overlay:blue", "vorn"),
            (OwnedVtep{"v", "vorn:overlay:blue", std::nullopt}));
  EXPECT_FALSE(parse_owned("v", "other:vxlan:blue", "vorn"));
  EXPECT_TRUE(stderr_says_name_in_use("ifconfig: ioctl SIOCSIFNAME (set name): File exists"));
  EXPECT_FALSE(stderr_says_name_in_use("File exists"));
}

struct VxlanScripted : ::testing::Test {
  boost::asio::io_context io;
  std::shared_ptr<vorn::ScriptedRunner> script = std::make_shared<vorn::ScriptedRunner>();
  Vxlan vx{std::make_shared<vorn::FailureCountingRunner>(script), "/sbin/ifconfig", "/sbin/kldload",
           "vorn"};
  template <typename T>
  T run(boost::asio::awaitable<T> task) {
    return vorn::testing::run_until_done(io, std::move(task));
  }
  template <typename T>
  VxlanError error_of(boost::asio::awaitable<T> task) {
    try {
      run(std::move(task));
    } catch (const VxlanError& e) {
      return e;
    }
    throw std::runtime_error("no VxlanError");
  }
  void TearDown() override {
    EXPECT_TRUE(script->unexpected_calls().empty());
    EXPECT_TRUE(script->unmet_expectations().empty());
  }
};

TEST_F(VxlanScripted, DestroyOfAMissingInterfaceIsFalseAndOtherFailuresAreFailed) {
  script->expect({"/sbin/ifconfig", "gone", "destroy"},
                 vx_out(1, "", "ifconfig: interface gone does not exist\n"));
  EXPECT_FALSE(run(vx.destroy_if_exists("gone")));
  script->expect({"/sbin/ifconfig", "odd", "destroy"}, vx_out(2, "", "boom\n"));
  const auto e = error_of(vx.destroy_if_exists("odd"));
  EXPECT_EQ(e.kind(), VxlanError::Kind::Failed);
  EXPECT_EQ(e.message(),
            "vxlan (destroy interface 'odd' (if it exists)): `/sbin/ifconfig odd destroy` failed "
            "with exit code 2; stderr: \"boom\"");
}

TEST_F(VxlanScripted, ATooLongNameFailsBeforeAnyCommand) {
  const auto e = error_of(vx.create_vtep(vx_spec(), "vorn-vx123456789"));
  EXPECT_EQ(e.kind(), VxlanError::Kind::NameTooLong);
  EXPECT_EQ(e.message(),
            "vxlan: interface name 'vorn-vx123456789' is 16 characters; the kernel accepts at most "
            "15 (SIOCSIFNAME: File name too long)");
  EXPECT_TRUE(script->calls().empty());
}

TEST_F(VxlanScripted, CreateClonesThenRenames) {
  script->expect({"/sbin/ifconfig", "vxlan", "create", "vxlanid", "4096", "vxlanlocal", "10.0.0.5",
                  "vxlanremote", "10.0.0.254", "-vxlanlearn"},
                 vx_out(0, "vxlan3\n"));
  script->expect({"/sbin/ifconfig", "vxlan3", "name", "vorn-vx4096"}, vx_out(0, "vorn-vx4096\n"));
  EXPECT_EQ(run(vx.create_vtep(vx_spec(), "vorn-vx4096")),
            (std::pair<std::string, std::uint32_t>{"vorn-vx4096", 3}));
}

TEST_F(VxlanScripted, ARenameIntoATakenNameDestroysTheClone) {
  script->expect({"/sbin/ifconfig", "vxlan", "create", "vxlanid", "4096", "vxlanlocal", "10.0.0.5",
                  "vxlanremote", "10.0.0.254", "-vxlanlearn"},
                 vx_out(0, "vxlan1\n"));
  script->expect({"/sbin/ifconfig", "vxlan1", "name", "vorn-vx4096"},
                 vx_out(1, "", "ifconfig: ioctl SIOCSIFNAME (set name): File exists\n"));
  script->expect({"/sbin/ifconfig", "vxlan1", "destroy"}, vx_out(0));
  const auto e = error_of(vx.create_vtep(vx_spec(), "vorn-vx4096"));
  EXPECT_EQ(e.kind(), VxlanError::Kind::NameInUse);
  EXPECT_TRUE(e.cleaned());
  EXPECT_EQ(e.message(),
            "vxlan (create VTEP 'vorn-vx4096'): name already in use; the clone 'vxlan1' created "
            "for it was destroyed (cleaned up: true); `/sbin/ifconfig vxlan1 name vorn-vx4096` "
            "failed with exit code 1; stderr: \"ifconfig: ioctl SIOCSIFNAME (set name): File "
            "exists\"");
}

TEST_F(VxlanScripted, AnInterfaceThatIsUpButNotRunningIsNotRunning) {
  script->expect({"/sbin/ifconfig", "vorn-vx7"},
                 vx_out(0, "vorn-vx7: flags=8803<UP,BROADCAST,SIMPLEX,MULTICAST> mtu 1450\n"));
  const auto e = error_of(vx.verify_running("vorn-vx7"));
  EXPECT_EQ(e.kind(), VxlanError::Kind::NotRunning);
  EXPECT_NE(e.message().find("interface 'vorn-vx7' is UP but not RUNNING "
                             "(flags=8803<UP,BROADCAST,SIMPLEX,MULTICAST>)"),
            std::string::npos);
  EXPECT_NE(e.message().find("`vorn-vx7: network identifier <vni> already exists"),
            std::string::npos);
}

TEST_F(VxlanScripted, ListOwnedKeepsMarkedInterfacesOnly) {
  script->expect({"/sbin/ifconfig", "-g", "vxlan"}, vx_out(0, "vorn-vx1\nvxlan9\nother\ngone\n"));
  script->expect({"/sbin/ifconfig", "vorn-vx1"},
                 vx_out(0, "vorn-vx1: flags=1<UP> mtu 1\n\tdescription: vorn:vxlan:blue\n"));
  script->expect({"/sbin/ifconfig", "vxlan9"}, vx_out(0, "vxlan9: flags=1<UP> mtu 1\n"));
  script->expect({"/sbin/ifconfig", "other"},
                 vx_out(0, "other: flags=1<UP> mtu 1\n\tdescription: theirs\n"));
  script->expect({"/sbin/ifconfig", "gone"},
                 vx_out(1, "", "ifconfig: interface gone does not exist\n"));
  EXPECT_EQ(run(vx.list_owned()),
            (std::vector<OwnedVtep>{{"vorn-vx1", "vorn:vxlan:blue", "blue"}}));
}

std::mutex g_vx_failures_mutex;
std::vector<std::string> g_vx_failures;

void count_vx_failure(std::string_view tool) noexcept {
  std::lock_guard lock(g_vx_failures_mutex);
  g_vx_failures.emplace_back(tool);
}

// The production wrapper (Vxlan::system) over an ifconfig that refuses: the failed run reaches the
// failed-command count once, under "ifconfig", as the same tool's failures do everywhere else.
TEST(VxlanSystem, AFailedIfconfigCountsOnceInTheFailedCommands) {
  namespace fs = std::filesystem;
  const vorn::testing::TempDir tmp("vorn-vx-count");
  const fs::path dir = tmp.path();
  fs::create_directories(dir / "sbin");
  {
    std::ofstream script(dir / "sbin" / "ifconfig");
    script << "#!/bin/sh\necho 'ifconfig: interface vorn-vx42 does not exist' >&2\nexit 1\n";
  }
  fs::permissions(dir / "sbin" / "ifconfig", fs::perms::owner_all);
  const char* prefix = std::getenv(platform::kToolPrefixEnv);
  const std::optional<std::string> saved =
      prefix != nullptr ? std::optional<std::string>(prefix) : std::nullopt;
  ::setenv(platform::kToolPrefixEnv, dir.c_str(), 1);
  const Vxlan vx = Vxlan::system("vorn");
  if (saved) {
    ::setenv(platform::kToolPrefixEnv, saved->c_str(), 1);
  } else {
    ::unsetenv(platform::kToolPrefixEnv);
  }

  g_vx_failures.clear();
  install_command_failure_recorder(&count_vx_failure);
  boost::asio::io_context io;
  std::string message;
  try {
    vorn::testing::run_until_done(io, vx.up("vorn-vx42"));
  } catch (const VxlanError& e) {
    message = e.message();
  }
  install_command_failure_recorder(nullptr);

  EXPECT_NE(message.find("does not exist"), std::string::npos) << message;
  EXPECT_EQ(g_vx_failures, std::vector<std::string>{"ifconfig"});
}

}  // namespace
}  // namespace vorn::overlay
