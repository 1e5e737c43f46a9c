/*
 * Pins the exact command lines, the reading of stderr, the error texts and the log events of the
 * ifconfig wrapper without starting the real tool. The first two tests call the argument builders
 * and classifiers directly. The rest go through a fixture: a test queues an expected command with
 * its scripted answer, runs the operation to completion, then checks its result, its error or the
 * captured log. The runner and the capture are shared by the steps of one test, so queueing comes
 * before running, and tear-down fails a test with commands left over or not foreseen.
 */
#include "vorn-net/ifconfig.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "vorn-base/log/log_capture.hpp"
#include "vorn-base/testing/async_run.hpp"
#include "vorn-base/testing/scripted_runner.hpp"

namespace vorn::net {
namespace {

using logging::Level;

constexpr std::string_view kIfconfig = "/sbin/ifconfig";

// Builds the scripted result of one run. Both texts default to empty, so answer(0) stands for a
// silent success and a refusal needs its stderr spelled out.
CommandOutput answer(std::optional<int> code, std::string out = "", std::string err = "") {
  CommandOutput o;
  o.out = std::move(out);
  o.err = std::move(err);
  o.exit_code = code;
  return o;
}

// The builders return only the arguments, so the program path goes in front here to match the full
// argv that the runner is asked to start.
std::vector<std::string> ifconfig_argv(Args args) {
  args.insert(args.begin(), std::string(kIfconfig));
  return args;
}

TEST(IfconfigArgs, EveryBuilderGivesItsExactList) {
  struct Case {
    Args got;
    Args want;
  };
  const Case cases[] = {
      {args_show("em0"), {"em0"}},
      {args_up("em0"), {"em0", "up"}},
      {args_destroy("epair3a"), {"epair3a", "destroy"}},
      {args_create_bridge("vorn0"), {"bridge", "create", "name", "vorn0"}},
      {args_create_epair(), {"epair", "create"}},
      {args_bridge_addm("vorn0", "epair3a"), {"vorn0", "addm", "epair3a"}},
      {args_bridge_deletem("vorn0", "epair3a"), {"vorn0", "deletem", "epair3a"}},
      {args_add_inet("vorn0", "172.18.0.1/16"), {"vorn0", "inet", "172.18.0.1/16"}},
      {args_remove_inet("vorn0", "172.18.0.1"), {"vorn0", "inet", "172.18.0.1", "-alias"}},
      {args_set_mtu("vxlan7", 1450), {"vxlan7", "mtu", "1450"}},
      {args_set_mtu("vxlan7", 0), {"vxlan7", "mtu", "0"}},
      {args_set_descr("vorn0", "vorn \"net\" x"), {"vorn0", "description", "vorn \"net\" x"}},
      {args_set_ether("epair3b", "02:42:0a:00:00:05"), {"epair3b", "ether", "02:42:0a:00:00:05"}},
      {args_set_group("vorn0", "vorn"), {"vorn0", "group", "vorn"}},
      {args_list_group("vorn"), {"-g", "vorn"}},
      {args_move_to_jail("epair3b", "t1"), {"epair3b", "vnet", "t1"}},
      {args_jail_show("t1", "epair3b"), {"-j", "t1", "epair3b"}},
      {args_jail_up("t1", "epair3b"), {"-j", "t1", "epair3b", "up"}},
      {args_jail_add_inet("t1", "epair3b", "172.18.0.5/16"),
       {"-j", "t1", "epair3b", "inet", "172.18.0.5/16"}},
      {args_jail_set_mtu("t1", "epair3b", 1400), {"-j", "t1", "epair3b", "mtu", "1400"}},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

// Where a pair of texts is needed, the operation name alone or the reason alone must not match, so
// each such classifier has a near miss. "File exists" without SIOCSIFNAME is one: it could come
// from some other request. The order of the two texts does not matter, but their case does.
TEST(IfconfigClassifiers, NeedBothTextsAndMatchCase) {
  struct Case {
    bool (*classifier)(std::string_view);
    std::string err;
    bool want;
  };
  // For SIOCDIFADDR the text that follows is free, which is why "anything at all" is accepted. MTU
  // refusals are narrower: "Operation not supported" matches and "Invalid argument" does not.
  const Case cases[] = {
      {stderr_says_name_in_use, "ifconfig: SIOCSIFNAME (set name): File exists\n", true},
      {stderr_says_name_in_use, "File exists ... later SIOCSIFNAME", true},
      {stderr_says_name_in_use, "ifconfig: File exists\n", false},
      {stderr_says_iface_missing, "ifconfig: interface vorn9 does not exist\n", true},
      {stderr_says_iface_missing, "ifconfig: interface vorn9 Does not exist\n", false},
      {stderr_says_already_member, "ifconfig: BRDGADD epair0a: already a member\n", true},
      {stderr_says_already_member, "ifconfig: already a member\n", false},
      {stderr_says_not_a_member, "ifconfig: BRDGDEL epair0a: not a bridge member\n", true},
      {stderr_says_not_a_member, "ifconfig: BRDGDEL epair0a: Invalid argument\n", false},
      {stderr_says_address_absent, "ifconfig: ioctl (SIOCDIFADDR): anything at all\n", true},
      {stderr_says_address_absent, "ifconfig: siocdifaddr\n", false},
      {stderr_says_mtu_unsupported, "ifconfig: ioctl SIOCSIFMTU (set mtu): Operation not supported",
       true},
      {stderr_says_mtu_unsupported, "ifconfig: SIOCSIFMTU: Invalid argument", false},
  };
  // The streamed stderr text tells which row failed, since a function pointer says little in the
  // test output.
  for (const auto& c : cases) EXPECT_EQ(c.classifier(c.err), c.want) << c.err;
}

// Gives each test a fresh io context, scripted runner, wrapper and log capture, so neither queued
// answers nor events carry over from one test to the next.
class IfconfigOps : public ::testing::Test {
 protected:
  template <typename T>
  T run(boost::asio::awaitable<T> task) {
    return testing::run_until_done(io, std::move(task));
  }
  // The error text of an operation that must fail.
  template <typename T>
  IfconfigError error_of(boost::asio::awaitable<T> task) {
    // Only IfconfigError is caught. Another exception type passes through and fails the test by
    // itself instead of being taken for the expected error.
    try {
      (void)run(std::move(task));
    } catch (const IfconfigError& e) {
      return e;
    }
    // ADD_FAILURE records the failure without leaving the function, so a value must still be
    // returned. The placeholder Spawn error lets the caller's own checks go on.
    ADD_FAILURE() << "expected an IfconfigError";
    return IfconfigError::spawn("none", "none", {});
  }
  // Queues one run. Tests call this before the operation, because the wrapper asks the runner for
  // the command while the task is being driven.
  void expect(Args args, CommandOutput output) {
    scripted->expect(ifconfig_argv(std::move(args)), std::move(output));
  }
  // Looks in both directions: a queued command that was never run and a command that was run
  // without being queued both fail the test. This is how a test proves that an operation did not
  // start a second command.
  void TearDown() override {
    EXPECT_TRUE(scripted->unmet_expectations().empty());
    EXPECT_TRUE(scripted->unexpected_calls().empty());
  }

  boost::asio::io_context io;
  std::shared_ptr<ScriptedRunner> scripted = std::make_shared<ScriptedRunner>();
  // Must stay below scripted: members are initialised in declaration order, and this one is built
  // from that pointer.
  Ifconfig ifc{std::string(kIfconfig), scripted};
  // Records down to trace, since several tests assert debug events. Events pile up over a test
  // until clear() is called.
  logging::ScopedCapture capture{"trace"};
};

// Turns a task of any result type into one that yields 0, for steps that only need the operation
// to complete. An exception from the inner task still passes out through the co_await.
template <typename T>
boost::asio::awaitable<int> discard(boost::asio::awaitable<T> task) {
  co_await std::move(task);
  co_return 0;
}

// Missing-interface text counts as "nothing to destroy" only together with exit code 1. The three
// steps are success (true), exit 1 with that text (false) and exit 2 with the same text (an
// error).
TEST_F(IfconfigOps, DestroyIfExistsTellsAMissingInterfaceOnlyOnExitOne) {
  expect(args_destroy("epair3a"), answer(0));
  EXPECT_TRUE(run(ifc.destroy_if_exists("epair3a")));
  EXPECT_EQ(capture.count({.level = Level::info,
                           .message = "destroyed interface",
                           .fields = {{"iface", "epair3a"}}}),
            1u);
  EXPECT_EQ(capture.count({.level = Level::debug,
                           .message = "running ifconfig",
                           .fields = {{"command", "/sbin/ifconfig epair3a destroy"}}}),
            1u);

  // Drops the "destroyed interface" event of the first step, which would otherwise break the zero
  // count below.
  capture.clear();
  expect(args_destroy("epair3a"), answer(1, "", "ifconfig: interface epair3a does not exist\n"));
  EXPECT_FALSE(run(ifc.destroy_if_exists("epair3a")));
  EXPECT_EQ(capture.count({.level = Level::info}), 0u);

  expect(args_destroy("epair3a"), answer(2, "", "ifconfig: interface epair3a does not exist\n"));
  auto e = error_of(ifc.destroy_if_exists("epair3a"));
  EXPECT_EQ(e.kind(), IfconfigError::Kind::Failed);
  // The scripted stderr ends in a newline but the quoted text does not, so the message trims it.
  EXPECT_STREQ(e.what(),
               "ifconfig (destroy interface 'epair3a' (if it exists)): `/sbin/ifconfig epair3a "
               "destroy` failed with exit code 2; stderr: \"ifconfig: interface epair3a does not "
               "exist\"");
}

// When the rename step of a bridge creation fails, the interface already exists under an automatic
// name, which ifconfig printed on stdout. The operation is to destroy that interface and still
// report the name collision.
TEST_F(IfconfigOps, CreateBridgeCleansUpTheLeakedInterface) {
  const std::string collision = "ifconfig: ioctl SIOCSIFNAME (set name): File exists\n";
  struct Case {
    std::string out;
    std::optional<CommandOutput> destroy;  // none: no second run
    std::string leaked;
    bool cleaned;
  };
  // The rows are: leak found and destroyed; blank stdout, so there is no name to destroy and no
  // second run; leak found but the destroy refused. In the last row the error is still
  // BridgeNameInUse, with leak_cleaned false, rather than the destroy's own failure.
  const Case cases[] = {
      {"bridge7\n", answer(0), "bridge7", true},
      {"  \n", std::nullopt, "", false},
      {"bridge7\n", answer(1, "", "ifconfig: SIOCIFDESTROY: Device busy\n"), "bridge7", false},
  };
  for (const auto& c : cases) {
    // The warning count below is per row, so events of the previous row must go.
    capture.clear();
    expect(args_create_bridge("vorn0"), answer(1, c.out, collision));
    if (c.destroy) expect(args_destroy(c.leaked), *c.destroy);
    auto e = error_of(ifc.create_bridge("vorn0"));
    // ASSERT rather than EXPECT: the lines below read details that belong to this kind of error,
    // including through failure().
    ASSERT_EQ(e.kind(), IfconfigError::Kind::BridgeNameInUse) << e.what();
    EXPECT_EQ(e.bridge(), "vorn0");
    EXPECT_EQ(e.leaked(), c.leaked);
    EXPECT_EQ(e.leak_cleaned(), c.cleaned);
    EXPECT_EQ(e.failure()->argv, "/sbin/ifconfig bridge create name vorn0");
    EXPECT_EQ(std::string(e.what()),
              fmt::format("ifconfig (create bridge 'vorn0'): name already in use; kernel leaked "
                          "'{}' (cleaned up: {}); `/sbin/ifconfig bridge create name vorn0` "
                          "failed with exit code 1; stderr: \"ifconfig: ioctl SIOCSIFNAME (set "
                          "name): File exists\"",
                          c.leaked, c.cleaned));
    const std::size_t warns =
        capture.count({.level = Level::warn,
                       .message = "bridge name collision leaked an auto-named interface",
                       .fields = {{"bridge", "vorn0"},
                                  {"leaked", c.leaked},
                                  {"leak_cleaned", c.cleaned ? "true" : "false"}}});
    // A warning is due when a leaked name was known, whether or not the cleanup worked. The blank
    // stdout row gives none.
    EXPECT_EQ(warns, c.destroy ? 1u : 0u) << c.out;
  }
  // Without SIOCSIFNAME in stderr this is an ordinary failure. stdout still names bridge7, but no
  // destroy is queued, so an attempt to clean it up would be caught in TearDown.
  expect(args_create_bridge("vorn0"), answer(1, "bridge7\n", "ifconfig: File exists\n"));
  EXPECT_EQ(error_of(ifc.create_bridge("vorn0")).kind(), IfconfigError::Kind::Failed);
}

// Each tolerant operation turns its own refusal into false or an empty optional, so repeating it
// is harmless to the caller.
TEST_F(IfconfigOps, IdempotentOperationsAnswerFalseOnTheirRefusal) {
  expect(args_bridge_addm("vorn0", "epair0a"),
         answer(1, "", "ifconfig: BRDGADD epair0a: already a member\n"));
  EXPECT_FALSE(run(ifc.bridge_addm_if_absent("vorn0", "epair0a")));
  // The same refusal through the plain bridge_addm is an error; only the _if_absent form forgives
  // it.
  expect(args_bridge_addm("vorn0", "epair0a"),
         answer(1, "", "ifconfig: BRDGADD epair0a: already a member\n"));
  EXPECT_EQ(error_of(ifc.bridge_addm("vorn0", "epair0a")).kind(), IfconfigError::Kind::Failed);
  expect(args_bridge_deletem("vorn0", "epair0a"),
         answer(1, "", "ifconfig: BRDGDEL epair0a: not a bridge member\n"));
  EXPECT_FALSE(run(ifc.bridge_deletem_if_member("vorn0", "epair0a")));
  // A bridge that is gone has no members, so this also answers false. Exit code 2 is accepted
  // here, unlike in destroy_if_exists.
  expect(args_bridge_deletem("vorn0", "epair0a"),
         answer(2, "", "ifconfig: interface vorn0 does not exist\n"));
  EXPECT_FALSE(run(ifc.bridge_deletem_if_member("vorn0", "epair0a")));
  expect(args_remove_inet("vorn0", "172.18.0.1"),
         answer(1, "", "ifconfig: ioctl (SIOCDIFADDR): Can't assign requested address\n"));
  EXPECT_FALSE(run(ifc.remove_inet("vorn0", *core::Ipv4Addr::parse("172.18.0.1"))));
  expect(args_show("vorn9"), answer(1, "", "ifconfig: interface vorn9 does not exist\n"));
  EXPECT_FALSE(run(ifc.exists("vorn9")));
  expect(args_show("vorn9"), answer(1, "", "ifconfig: interface vorn9 does not exist\n"));
  EXPECT_EQ(run(ifc.state_if_exists("vorn9")), std::nullopt);
  // None of the refusals above changed anything, so none may be logged at info.
  EXPECT_EQ(capture.count({.level = Level::info}), 0u);

  // Exit code 0 with unreadable output must not pass for a missing interface: state_if_exists
  // throws instead of returning an empty optional.
  expect(args_show("vorn9"), answer(0, "vorn9: mtu 1500\n"));
  auto e = error_of(ifc.state_if_exists("vorn9"));
  ASSERT_EQ(e.kind(), IfconfigError::Kind::UnexpectedOutput);
  EXPECT_EQ(e.reason(), "no flags= field in \"vorn9: mtu 1500\"");
}

// In the jail form the argv starts with -j t1, so the interface must come from the caller's
// argument and not from the first word of the command. The summary names epair3b while the quoted
// command keeps the jail.
TEST_F(IfconfigOps, MtuRefusalNamesTheInterfaceNotTheJail) {
  const std::string refusal = "ifconfig: ioctl SIOCSIFMTU (set mtu): Operation not supported\n";
  expect(args_jail_set_mtu("t1", "epair3b", 1400), answer(1, "", refusal));
  auto e = error_of(ifc.jail_set_mtu("t1", "epair3b", 1400));
  ASSERT_EQ(e.kind(), IfconfigError::Kind::MtuLockedByBridge);
  EXPECT_EQ(e.iface(), "epair3b");
  EXPECT_EQ(e.mtu(), 1400u);
  EXPECT_EQ(std::string(e.what()),
            "ifconfig (set mtu 1400 on 'epair3b'): the kernel refused with `Operation not "
            "supported`, which means 'epair3b' is a bridge member; a member's MTU is its "
            "bridge's and can only be changed by setting the MTU on the bridge (which "
            "propagates to every member). Set an interface's MTU before `addm`. "
            "`/sbin/ifconfig -j t1 epair3b mtu 1400` failed with exit code 1; stderr: "
            "\"ifconfig: ioctl SIOCSIFMTU (set mtu): Operation not supported\"");
  expect(args_set_mtu("epair3a", 1400), answer(1, "", refusal));
  EXPECT_EQ(error_of(ifc.set_mtu("epair3a", 1400)).kind(), IfconfigError::Kind::MtuLockedByBridge);
  // SIOCSIFMTU alone is not enough for MtuLockedByBridge. With "Invalid argument" the advice about
  // bridge members would mislead, so the kind stays Failed.
  expect(args_set_mtu("epair3a", 1400), answer(1, "", "ifconfig: SIOCSIFMTU: Invalid argument"));
  EXPECT_EQ(error_of(ifc.set_mtu("epair3a", 1400)).kind(), IfconfigError::Kind::Failed);
  expect(args_set_mtu("vorn0", 9000), answer(0));
  run(discard(ifc.set_mtu("vorn0", 9000)));
  EXPECT_EQ(capture.count({.level = Level::debug,
                           .message = "set mtu",
                           .fields = {{"iface", "vorn0"}, {"mtu", "9000"}}}),
            1u);
}

// The prefix checked on the full message stops just before the description argument, so this test
// does not fix how that argument is printed.
TEST_F(IfconfigOps, SetDescrFailureLeavesTheDescriptionOut) {
  expect(args_set_descr("vorn0", "vorn:net=frontend"), answer(1, "", "ifconfig: bad\n"));
  auto e = error_of(ifc.set_descr("vorn0", "vorn:net=frontend"));
  EXPECT_EQ(e.context(), "set description on interface 'vorn0'");
  // The command line still shows the argument; the context (the operator's summary) does not.
  EXPECT_TRUE(std::string(e.what()).starts_with(
      "ifconfig (set description on interface 'vorn0'): `/sbin/ifconfig vorn0 description "));
}

TEST_F(IfconfigOps, SuccessfulOperationsLogTheirEventsAndReadTheirOutput) {
  // ifconfig prints only the a side. The b side is derived from it: "epair3a" gives the pair
  // epair3a and epair3b.
  expect(args_create_epair(), answer(0, "epair3a\n"));
  EXPECT_EQ(run(ifc.create_epair()), (EpairPair{"epair3a", "epair3b"}));
  EXPECT_EQ(capture.count({.level = Level::info,
                           .message = "created epair",
                           .fields = {{"epair_a", "epair3a"}, {"epair_b", "epair3b"}}}),
            1u);
  // A second line is refused even though it names the matching b side, since the output is then
  // not in the expected form.
  expect(args_create_epair(), answer(0, "epair3a\nepair3b\n"));
  auto e = error_of(ifc.create_epair());
  EXPECT_EQ(e.reason(), "expected exactly one line of output, got more");
  EXPECT_EQ(std::string(e.what()),
            "ifconfig (create epair): unexpected output from `/sbin/ifconfig epair create`: "
            "expected exactly one line of output, got more; raw stdout: \"epair3a\\nepair3b\\n\"; "
            "raw stderr: \"\"");

  capture.clear();
  // Text on stderr with exit code 0 is not a failure.
  expect(args_up("vorn0"), answer(0, "", "ifconfig: a warning\n"));
  run(discard(ifc.up("vorn0")));
  expect(args_jail_up("t1", "epair3b"), answer(0));
  run(discard(ifc.jail_up("t1", "epair3b")));
  // Bringing an interface up, on the host or in a jail, is not an info event. The clear() above
  // removed the one from create_epair.
  EXPECT_EQ(capture.count({.level = Level::info}), 0u);
  expect(args_move_to_jail("epair3b", "t1"), answer(0));
  run(discard(ifc.move_to_jail("epair3b", "t1")));
  EXPECT_EQ(capture.count({.level = Level::info,
                           .message = "moved interface into jail",
                           .fields = {{"iface", "epair3b"}, {"jail", "t1"}}}),
            1u);
  expect(args_set_ether("epair3b", "02:42:0a:00:00:05"), answer(0));
  // The address is parsed from upper-case hex, yet the command and the log field carry lower case,
  // so the text comes from the parsed value and not from the input.
  run(discard(ifc.set_ether("epair3b", *core::MacAddr::parse("02:42:0A:00:00:05"))));
  EXPECT_EQ(capture.count({.message = "set derived link-layer address",
                           .fields = {{"mac", "02:42:0a:00:00:05"}}}),
            1u);

  expect(args_list_group("vorn"), answer(0, "vorn0\nvxlan7\n"));
  EXPECT_EQ(run(ifc.list_group("vorn")), (std::vector<std::string>{"vorn0", "vxlan7"}));
  expect(args_show("vorn0"), answer(0, "vorn0: flags=1<UP> mtu 1500\n\tdescription: vorn\n"));
  EXPECT_EQ(run(ifc.get_descr("vorn0")), std::optional<std::string>("vorn"));
  // The output has no header line with flags=, and get_inet still reads the address from it.
  expect(args_show("vorn0"), answer(0, "\tinet 10.0.0.1 netmask 0xff000000\n"));
  EXPECT_EQ(run(ifc.get_inet("vorn0")).size(), 1u);
  expect(args_jail_show("t1", "epair3b"), answer(0, "epair3b: flags=8843<UP> mtu 1400\n"));
  EXPECT_EQ(run(ifc.jail_state("t1", "epair3b")).mtu, 1400u);
}

// A tool that cannot be started has no exit code or stderr, so it has its own kind, and the
// message ends with the system's text for ENOENT. The "running ifconfig" event is still expected
// once, even though nothing ran.
TEST_F(IfconfigOps, AToolThatDoesNotStartIsSpawn) {
  scripted->expect_spawn_error(ifconfig_argv(args_show("em0")),
                               std::error_code(ENOENT, std::system_category()));
  auto e = error_of(ifc.state("em0"));
  EXPECT_EQ(e.kind(), IfconfigError::Kind::Spawn);
  EXPECT_EQ(std::string(e.what()),
            "ifconfig (read state of interface 'em0'): failed to spawn `/sbin/ifconfig em0`: No "
            "such file or directory");
  EXPECT_EQ(capture.count({.message = "running ifconfig"}), 1u);
}

}  // namespace
}  // namespace vorn::net
