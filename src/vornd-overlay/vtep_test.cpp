// The network's VTEP by the command log of a scripted ifconfig and kldload.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "vorn-base/log/log_capture.hpp"
#include "vorn-base/process/counting_runner.hpp"
#include "vorn-base/testing/async_run.hpp"
#include "vorn-base/testing/scripted_runner.hpp"
#include "vorn-overlay/dataplane/runner.hpp"
#include "vornd-overlay/manager.hpp"
#include "vornd-overlay/segment.hpp"
#include "vornd-overlay/testing/overlay_state.hpp"

namespace vorn::daemon::overlay_manager {
namespace {

using logging::Level;
namespace ov = vorn::overlay;
namespace t = testing;
using Argv = std::vector<std::string>;

// A forwarding-table writer that must not be reached: every request is noted.
class VtepUntouchedOps final : public ov::FtableOps {
 public:
  void add(std::string_view, const ov::FtableEntry&) const override { ++requests; }
  void remove(std::string_view, core::MacAddr) const override { ++requests; }
  void flush(std::string_view, ov::FlushScope) const override { ++requests; }
  ov::VtepInfo config(std::string_view) const override {
    ++requests;
    return {};
  }
  mutable int requests = 0;
};

CommandOutput vtep_out(int code, std::string out = "", std::string err = "") {
  return CommandOutput{std::move(out), std::move(err), code, std::nullopt};
}

std::string vtep_show(const char* iface, const char* flags, int mtu, const char* vxlan_line) {
  return fmt::format("{}: flags={} metric 0 mtu {}\n\tgroups: vxlan\n\t{}\n", iface, flags, mtu,
                     vxlan_line);
}

class EnsureVtep : public ::testing::Test {
 protected:
  EnsureVtep() {
    auto tools = OverlayTools::system("vorn");
    tools.vxlan = ov::Vxlan(std::make_shared<vorn::FailureCountingRunner>(script), "/sbin/ifconfig",
                            "/sbin/kldload", "vorn");
    tools.ftable = ops;
    manager = t::test_manager(io.get_executor(), std::move(tools));
  }
  // Network `name` with VNI `vni`: plain, or encrypted on `port`.
  NetworkState network(const char* name, std::uint32_t vni,
                       std::optional<std::uint16_t> port = {}) {
    auto record = t::overlay_network('n', name, port.has_value(), port, {{1, {}, true}});
    record.vni = vni;
    record.subnet = "10.0.9.0/24";
    record.node_gateways.emplace(me, "10.0.9.2");
    return NetworkState(std::move(record));
  }
  void ensure(NetworkState& state, std::uint32_t mtu = 1450) {
    const auto segment = segment_of(state.network, me, mtu);
    ASSERT_TRUE(segment) << segment.error().message();
    vorn::testing::run_until_done(
        io, manager->programming().ensure_vtep(state, id, segment->segment, segment->vni, mtu));
  }
  OverlayError failure(NetworkState& state, std::uint32_t mtu = 1450) {
    try {
      ensure(state, mtu);
    } catch (const OverlayError& e) {
      return e;
    }
    ADD_FAILURE() << "ensure_vtep did not fail";
    throw std::runtime_error("no failure");
  }
  void missing(const std::string& iface) {
    script->expect({"/sbin/ifconfig", iface},
                   vtep_out(1, "", "ifconfig: interface " + iface + " does not exist\n"));
  }
  void ok(Argv argv, std::string out = "") { script->expect(std::move(argv), vtep_out(0, out)); }
  void marked_up_running(const std::string& iface, const std::string& network, int mtu,
                         const char* vxlan_line) {
    ok({"/sbin/ifconfig", iface, "description", "vorn:vxlan:" + network});
    ok({"/sbin/ifconfig", iface, "up"});
    ok({"/sbin/ifconfig", iface},
       vtep_show(iface.c_str(), "8843<UP,BROADCAST,RUNNING,SIMPLEX,MULTICAST>", mtu, vxlan_line));
  }
  std::vector<Argv> argvs() const {
    std::vector<Argv> out;
    for (const auto& call : script->calls()) out.push_back(call.argv);
    return out;
  }

  logging::ScopedCapture capture;
  boost::asio::io_context io;
  std::shared_ptr<ScriptedRunner> script = std::make_shared<ScriptedRunner>();
  std::shared_ptr<VtepUntouchedOps> ops = std::make_shared<VtepUntouchedOps>();
  std::shared_ptr<OverlayManager> manager;
  const core::Id me = t::id_of('m');
  const Identity id = t::identity(me, "192.0.2.10");  // blackhole 192.0.2.254
  const char* plain_line = "vxlan vni 4096 local 192.0.2.10:4789 remote 192.0.2.254:4789";
  const Argv kldload{"/sbin/kldload", "-n", "if_vxlan"};
  // The create command of net1's plain VTEP.
  const Argv create{"/sbin/ifconfig", "vxlan",      "create",      "vxlanid",     "4096",
                    "vxlanlocal",     "192.0.2.10", "vxlanremote", "192.0.2.254", "-vxlanlearn"};
};

TEST_F(EnsureVtep, AMissingPlainVtepIsCreatedInOrderAndTheModuleLoadedOnce) {
  auto state = network("net1", 4096);
  missing("vorn-vx4096");
  ok(kldload);
  ok(create, "vxlan3\n");
  ok({"/sbin/ifconfig", "vxlan3", "name", "vorn-vx4096"}, "vorn-vx4096\n");
  ok({"/sbin/ifconfig", "vorn-vx4096", "mtu", "1450"});
  marked_up_running("vorn-vx4096", "net1", 1450, plain_line);
  ensure(state);
  EXPECT_EQ(state.unit, 3U);
  EXPECT_EQ(argvs(),
            (std::vector<Argv>{{"/sbin/ifconfig", "vorn-vx4096"},
                               kldload,
                               create,
                               {"/sbin/ifconfig", "vxlan3", "name", "vorn-vx4096"},
                               {"/sbin/ifconfig", "vorn-vx4096", "mtu", "1450"},
                               {"/sbin/ifconfig", "vorn-vx4096", "description", "vorn:vxlan:net1"},
                               {"/sbin/ifconfig", "vorn-vx4096", "up"},
                               {"/sbin/ifconfig", "vorn-vx4096"}}));
  EXPECT_EQ(capture.count({.level = Level::info,
                           .target = "vornd::overlay",
                           .message = "created the network's VTEP",
                           .fields = {{"network", "net1"},
                                      {"vni", "4096"},
                                      {"iface", "vorn-vx4096"},
                                      {"unit", "3"},
                                      {"local", "192.0.2.10"},
                                      {"blackhole", "192.0.2.254"},
                                      {"vxlan_port", "4789"},
                                      {"mtu", "1450"}}}),
            1U);
  // The second network of this run loads nothing.
  auto second = network("net2", 4097);
  missing("vorn-vx4097");
  ok({"/sbin/ifconfig", "vxlan", "create", "vxlanid", "4097", "vxlanlocal", "192.0.2.10",
      "vxlanremote", "192.0.2.254", "-vxlanlearn"},
     "vxlan4\n");
  ok({"/sbin/ifconfig", "vxlan4", "name", "vorn-vx4097"});
  ok({"/sbin/ifconfig", "vorn-vx4097", "mtu", "1450"});
  marked_up_running("vorn-vx4097", "net2", 1450,
                    "vxlan vni 4097 local 192.0.2.10:4789 remote 192.0.2.254:4789");
  ensure(second);
  EXPECT_EQ(second.unit, 4U);
  const auto all = argvs();
  EXPECT_EQ(std::count(all.begin(), all.end(), kldload), 1);
  EXPECT_TRUE(script->unexpected_calls().empty());
  EXPECT_EQ(ops->requests, 0);
}

TEST_F(EnsureVtep, AFailedModuleLoadIsTriedAgainByTheNextCreation) {
  auto state = network("net1", 4096);
  missing("vorn-vx4096");
  script->expect(kldload, vtep_out(1, "", "kldload: can't load if_vxlan: No such file\n"));
  const auto e = failure(state);
  EXPECT_EQ(e.kind(), OverlayError::Kind::Vxlan);
  EXPECT_TRUE(e.message().starts_with("vxlan (load kernel module 'if_vxlan'): ")) << e.message();
  missing("vorn-vx4096");
  ok(kldload);
  ok(create, "vxlan0\n");
  ok({"/sbin/ifconfig", "vxlan0", "name", "vorn-vx4096"});
  ok({"/sbin/ifconfig", "vorn-vx4096", "mtu", "1450"});
  marked_up_running("vorn-vx4096", "net1", 1450, plain_line);
  ensure(state);
  EXPECT_EQ(state.unit, 0U);
  const auto all = argvs();
  EXPECT_EQ(std::count(all.begin(), all.end(), kldload), 2);
}

TEST_F(EnsureVtep, AnEncryptedNetworkUsesItsPortOnBothEndsAndAdoptsOnlyThatPort) {
  auto state = network("sec", 4096, 4790);
  missing("vorn-vx4096");
  ok(kldload);
  const Argv create4790{"/sbin/ifconfig", "vxlan",          "create",     "vxlanid",
                        "4096",           "vxlanlocal",     "192.0.2.10", "vxlanremote",
                        "192.0.2.254",    "vxlanlocalport", "4790",       "vxlanremoteport",
                        "4790",           "-vxlanlearn"};
  ok(create4790, "vxlan1\n");
  ok({"/sbin/ifconfig", "vxlan1", "name", "vorn-vx4096"});
  ok({"/sbin/ifconfig", "vorn-vx4096", "mtu", "1416"});
  const char* line4790 = "vxlan vni 4096 local 192.0.2.10:4790 remote 192.0.2.254:4790";
  marked_up_running("vorn-vx4096", "sec", 1416, line4790);
  ensure(state, 1416);
  EXPECT_EQ(capture.count({.message = "created the network's VTEP",
                           .fields = {{"vxlan_port", "4790"}, {"unit", "1"}}}),
            1U);
  // Found again with the same ports: adopted with its recorded unit, no probe.
  ok({"/sbin/ifconfig", "vorn-vx4096"},
     vtep_show("vorn-vx4096", "8843<UP,RUNNING>", 1416, line4790));
  ok({"/sbin/ifconfig", "vorn-vx4096"},
     vtep_show("vorn-vx4096", "8843<UP,RUNNING>", 1416, line4790));
  marked_up_running("vorn-vx4096", "sec", 1416, line4790);
  ensure(state, 1416);
  EXPECT_EQ(state.unit, 1U);
  EXPECT_EQ(ops->requests, 0);
  // Found with the default ports: both ports named, nothing else run.
  const char* line4789 = "vxlan vni 4096 local 192.0.2.10:4789 remote 192.0.2.254:4789";
  ok({"/sbin/ifconfig", "vorn-vx4096"},
     vtep_show("vorn-vx4096", "8843<UP,RUNNING>", 1416, line4789));
  ok({"/sbin/ifconfig", "vorn-vx4096"},
     vtep_show("vorn-vx4096", "8843<UP,RUNNING>", 1416, line4789));
  const std::size_t before = script->calls().size();
  const auto e = failure(state, 1416);
  EXPECT_EQ(e.kind(), OverlayError::Kind::NotReady);
  EXPECT_NE(e.message().find("cannot be adopted: vxlanlocal port 4789 is not the requested 4790; "
                             "vxlanremote port 4789 is not the requested 4790. Destroy it by hand"),
            std::string::npos)
      << e.message();
  EXPECT_EQ(script->calls().size(), before + 2);
  EXPECT_TRUE(script->unexpected_calls().empty());
}

// An adopted VTEP gets only the writes its output shows it lacks: a steady pass changes nothing,
// a drifted description or a down VTEP is set again.
TEST_F(EnsureVtep, AnAdoptedVtepIsWrittenOnlyWhereItDiffers) {
  struct Case {
    const char* flags;
    const char* descr;  // none: no description line
    std::vector<Argv> writes;
  } cases[] = {
      {"8843<UP,BROADCAST,RUNNING,SIMPLEX,MULTICAST>", "vorn:vxlan:net1", {}},
      {"8843<UP,BROADCAST,RUNNING,SIMPLEX,MULTICAST>",
       "vorn:vxlan:old",
       {{"/sbin/ifconfig", "vorn-vx4096", "description", "vorn:vxlan:net1"}}},
      {"8802<BROADCAST,SIMPLEX,MULTICAST>",
       "vorn:vxlan:net1",
       {{"/sbin/ifconfig", "vorn-vx4096", "up"}}},
      {"8802<BROADCAST,SIMPLEX,MULTICAST>",
       nullptr,
       {{"/sbin/ifconfig", "vorn-vx4096", "description", "vorn:vxlan:net1"},
        {"/sbin/ifconfig", "vorn-vx4096", "up"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} {}", c.flags, c.descr ? c.descr : "(none)"));
    script = std::make_shared<ScriptedRunner>();
    auto tools = OverlayTools::system("vorn");
    tools.vxlan = ov::Vxlan(std::make_shared<vorn::FailureCountingRunner>(script), "/sbin/ifconfig",
                            "/sbin/kldload", "vorn");
    tools.ftable = ops;
    manager = t::test_manager(io.get_executor(), std::move(tools));
    auto state = network("net1", 4096);
    state.unit = 7;
    std::string shown = vtep_show("vorn-vx4096", c.flags, 1450, plain_line);
    if (c.descr) shown += fmt::format("\tdescription: {}\n", c.descr);
    ok({"/sbin/ifconfig", "vorn-vx4096"}, shown);
    ok({"/sbin/ifconfig", "vorn-vx4096"}, shown);
    marked_up_running("vorn-vx4096", "net1", 1450, plain_line);
    ensure(state);
    std::vector<Argv> writes;
    for (auto& argv : argvs()) {
      if (argv.size() > 2) writes.push_back(std::move(argv));
    }
    EXPECT_EQ(writes, c.writes);
  }
}

TEST(AdoptionMismatches, EveryDifferenceInOrder) {
  const auto local = t::ip("192.0.2.10"), blackhole = t::ip("192.0.2.254");
  const auto at = [](const char* ip, std::uint16_t port) {
    return std::optional<ov::AddrPort>{{t::ip(ip), port}};
  };
  const std::string unset_remote =
      "vxlanremote is unset, so the driver never initialized this interface";
  struct Case {
    ov::VtepConfig found;
    std::vector<std::string> want;
  } cases[] = {
      {{4096, at("192.0.2.10", 4789), at("192.0.2.254", 4789)}, {}},
      {{4097, at("192.0.2.10", 4789), std::nullopt},
       {"vni 4097 is not the requested 4096", unset_remote}},
      {{4096, at("192.0.2.99", 4800), at("192.0.2.254", 4789)},
       {"vxlanlocal 192.0.2.99 is not this node's underlay address 192.0.2.10"}},
      {{4096, std::nullopt, at("192.0.2.1", 4800)},
       {"vxlanlocal is unset", "vxlanremote 192.0.2.1 is not the blackhole 192.0.2.254"}},
      {{4096, at("192.0.2.10", 4790), at("192.0.2.254", 4789)},
       {"vxlanlocal port 4790 is not the requested 4789"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(adoption_mismatches(c.found, 4096, local, blackhole, 4789), c.want);
  }
}

TEST_F(EnsureVtep, AMismatchedInterfaceIsLeftUntouched) {
  auto state = network("net1", 4096);
  const std::string shown =
      "vorn-vx4096: flags=8802<BROADCAST,SIMPLEX,MULTICAST> metric 0 mtu 1500\n"
      "\tvxlan vni 4097 local 192.0.2.10:4789\n";
  ok({"/sbin/ifconfig", "vorn-vx4096"}, shown);
  ok({"/sbin/ifconfig", "vorn-vx4096"}, shown);
  const auto e = failure(state);
  EXPECT_EQ(e.kind(), OverlayError::Kind::NotReady);
  EXPECT_EQ(e.message(),
            "overlay network 'net1' is not programmable on this node: its VTEP 'vorn-vx4096' "
            "cannot be adopted: vni 4097 is not the requested 4096; vxlanremote is unset, so the "
            "driver never initialized this interface. Destroy it by "
            "hand if it is a leftover; Vorn will not repoint a live tunnel");
  EXPECT_EQ(script->calls().size(), 2U);
  // An interface of that name that is no vxlan interface.
  ok({"/sbin/ifconfig", "vorn-vx4096"}, "vorn-vx4096: flags=8843<UP> mtu 1500\n");
  ok({"/sbin/ifconfig", "vorn-vx4096"}, "vorn-vx4096: flags=8843<UP> mtu 1500\n");
  EXPECT_NE(
      failure(state).message().find("interface 'vorn-vx4096' exists but is not a vxlan interface"),
      std::string::npos);
  EXPECT_EQ(state.unit, std::nullopt);
}

TEST_F(EnsureVtep, AnAdoptedVtepWithTheWrongMtuIsKeptAndReported) {
  auto state = network("net1", 4096);
  state.unit = 7;
  const auto shown = vtep_show("vorn-vx4096", "8843<UP,RUNNING>", 1500, plain_line);
  ok({"/sbin/ifconfig", "vorn-vx4096"}, shown);
  ok({"/sbin/ifconfig", "vorn-vx4096"}, shown);
  marked_up_running("vorn-vx4096", "net1", 1500, plain_line);
  ensure(state);
  EXPECT_EQ(state.unit, 7U);
  EXPECT_EQ(
      capture.count({.level = Level::info,
                     .message = "adopted VTEP has the wrong MTU; the bridge will propagate "
                                "the right one (a member's MTU cannot be set directly)",
                     .fields = {{"iface", "vorn-vx4096"}, {"found", "1500"}, {"want", "1450"}}}),
      1U);
  const auto all = argvs();
  EXPECT_EQ(
      std::count(all.begin(), all.end(), Argv{"/sbin/ifconfig", "vorn-vx4096", "mtu", "1450"}), 0);
  EXPECT_EQ(ops->requests, 0);
  // Without a recorded unit the adoption probes for one; a failed probe leaves it absent and
  // the VTEP is still ensured.
  state.unit.reset();
  ok({"/sbin/ifconfig", "vorn-vx4096"}, shown);
  ok({"/sbin/ifconfig", "vorn-vx4096"}, shown);
  marked_up_running("vorn-vx4096", "net1", 1450, plain_line);
  ensure(state);
  EXPECT_EQ(ops->requests, 1);  // the configuration read: no remote, so no probe entry
  EXPECT_EQ(state.unit, std::nullopt);
  EXPECT_EQ(capture.count({.level = Level::error,
                           .message_contains = "cannot resolve the adopted VTEP's clone unit"}),
            1U);
}

TEST_F(EnsureVtep, ATakenNameDestroysTheCloneAndARefusedVtepIsKept) {
  auto state = network("net1", 4096);
  missing("vorn-vx4096");
  ok(kldload);
  ok(create, "vxlan5\n");
  script->expect({"/sbin/ifconfig", "vxlan5", "name", "vorn-vx4096"},
                 vtep_out(1, "", "ifconfig: ioctl SIOCSIFNAME (set name): File exists\n"));
  ok({"/sbin/ifconfig", "vxlan5", "destroy"});
  const auto taken = failure(state);
  EXPECT_EQ(taken.kind(), OverlayError::Kind::Vxlan);
  EXPECT_TRUE(taken.message().starts_with(
      "vxlan (create VTEP 'vorn-vx4096'): name already in use; the clone 'vxlan5' created for it "
      "was destroyed (cleaned up: true); "))
      << taken.message();
  EXPECT_FALSE(capture.contains({.level = Level::warn}));

  // The VNI already in use on this address and port: up, but the driver keeps it down.
  missing("vorn-vx4096");
  ok(create, "vxlan6\n");
  ok({"/sbin/ifconfig", "vxlan6", "name", "vorn-vx4096"});
  ok({"/sbin/ifconfig", "vorn-vx4096", "mtu", "1450"});
  ok({"/sbin/ifconfig", "vorn-vx4096", "description", "vorn:vxlan:net1"});
  ok({"/sbin/ifconfig", "vorn-vx4096", "up"});
  ok({"/sbin/ifconfig", "vorn-vx4096"},
     vtep_show("vorn-vx4096", "8803<UP,BROADCAST,SIMPLEX,MULTICAST>", 1450, plain_line));
  const auto refused = failure(state);
  EXPECT_EQ(refused.kind(), OverlayError::Kind::Vxlan);
  EXPECT_TRUE(refused.message().starts_with(
      "vxlan: interface 'vorn-vx4096' is UP but not RUNNING (flags=8803<UP,BROADCAST,SIMPLEX,"
      "MULTICAST>)"))
      << refused.message();
  EXPECT_EQ(capture.count({.level = Level::error,
                           .message = "VTEP is UP but not RUNNING; the driver refused it, so read "
                                      "/var/log/messages"}),
            1U);
  const auto all = argvs();
  EXPECT_EQ(std::count(all.begin(), all.end(), Argv{"/sbin/ifconfig", "vorn-vx4096", "destroy"}),
            0);
  EXPECT_EQ(state.unit, 6U);
  EXPECT_TRUE(script->unexpected_calls().empty());
}

}  // namespace
}  // namespace vorn::daemon::overlay_manager
