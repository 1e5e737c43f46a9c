// The helper child over the routing-socket stand-in of a simulated jail: in this process for the
// exact response, and as a real child process for what the parent makes of it.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <boost/asio/io_context.hpp>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <future>
#include <nlohmann/json.hpp>
#include <thread>

#include "vorn-base/process/counting_runner.hpp"
#include "vorn-base/testing/async_run.hpp"
#include "vorn-base/testing/error_text.hpp"
#include "vorn-base/testing/temp_dir.hpp"
#include "vorn-overlay/dataplane/arphelper.hpp"
#include "vorn-overlay/testing/addresses.hpp"
#include "vorn-platform/platform.hpp"
#include "vorn-platform/sim/jail_table.hpp"
#include "vorn-platform/sim/net_store.hpp"

namespace vorn::overlay::arphelper {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

using fixtures::ip;
using fixtures::mac;

// A hostsim root with one vnet jail "web" (jid 7) whose epair3b holds 10.0.0.2/24.
class StandInJail : public ::testing::Test {
 protected:
  void SetUp() override {
    write("jails", {{"next_jid", 8}, {"jails", {{"web", {{"jid", 7}, {"state", "ACTIVE"}}}}}});
    write("net", {{"stacks",
                   {{"7",
                     {{"ifaces",
                       {{"lo0",
                         {{"family", "lo"},
                          {"index", 1},
                          {"inet", Json::array({{{"addr", "127.0.0.1"}, {"len", 8}}})}}},
                        {"epair3b",
                         {{"family", "epair"},
                          {"index", 4},
                          {"up", true},
                          {"mac", "02:42:0a:00:00:02"},
                          {"inet", Json::array({{{"addr", "10.0.0.2"}, {"len", 24}}})}}}}},
                      {"neighbours", Json::object()},
                      {"default", "10.0.0.1"}}}}}});
    ::setenv(platform::kHostsimRootEnv, root_.c_str(), 1);
  }
  void TearDown() override { ::unsetenv(platform::kHostsimRootEnv); }
  // The network and the jail table are kept a file a record; the rest one file a kind.
  void write(const std::string& name, const Json& value) {
    if (name == "net") return platform::sim::write_net_document(root_, value);
    if (name == "jails") return platform::sim::replace_jail_table(root_, value);
    std::ofstream(root_ / (name + ".json")) << value.dump();
  }
  Json read(const std::string& name) {
    if (name == "net") return platform::sim::read_net_document(root_);
    if (name == "jails") return platform::sim::read_jail_table(root_);
    std::ifstream in(root_ / (name + ".json"));
    return Json::parse(in);
  }
  int child(const std::string& request, std::string& out, std::string& err) {
    return child_main_with(request, out, err, ChildOps::system());
  }
  ArpHelper helper(std::string program, std::vector<std::string> args,
                   std::chrono::nanoseconds limit = kTimeLimit) {
    return ArpHelper(std::move(program), std::move(args), limit, counted_system_runner());
  }
  template <typename T>
  T run(boost::asio::awaitable<T> task) {
    return vorn::testing::run_until_done(io_, std::move(task));
  }

  vorn::testing::TempDir tmp_{"vorn-arp"};
  fs::path root_ = tmp_.path();
  boost::asio::io_context io_;
};

TEST_F(StandInJail, AddsAndAnAbsentDelAnswerTheirExactLines) {
  std::string out, err;
  const int status = child(
      "vorn-arp-request 1\njail web\nadd 10.0.0.5 02:42:0a:00:00:05\n"
      "add 10.0.0.7 02:42:0a:00:00:07\ndel 10.0.0.9\n",
      out, err);
  EXPECT_EQ(status, 0) << err;
  EXPECT_EQ(out,
            "vorn-arp-response 1\n"
            "jid 7\n"
            "result add 10.0.0.5 02:42:0a:00:00:05 installed\n"
            "result add 10.0.0.7 02:42:0a:00:00:07 installed\n"
            "result del 10.0.0.9 - absent\n"
            "entry 10.0.0.2 02:42:0a:00:00:02 epair3b 4 0x100c05 0\n"
            "entry 10.0.0.5 02:42:0a:00:00:05 epair3b 4 0xc05 0\n"
            "entry 10.0.0.7 02:42:0a:00:00:07 epair3b 4 0xc05 0\n"
            "end\n");
  EXPECT_EQ(read("net")["stacks"]["7"]["neighbours"]["10.0.0.5"]["iface"], "epair3b");
  // The helper registered itself with the jail, so that deleting the jail ends it.
  EXPECT_EQ(read("jails")["jails"]["web"]["helpers"][0]["pid"], ::getpid());
}

TEST_F(StandInJail, ARemovedEntryIsGoneAndOwnOrUnroutedAddressesFail) {
  std::string out, err;
  ASSERT_EQ(child("vorn-arp-request 1\njail 7\nadd 10.0.0.5 02:42:0a:00:00:05\n", out, err), 0);
  out.clear();
  EXPECT_EQ(child("vorn-arp-request 1\njail 7\ndel 10.0.0.5\ndel 10.0.0.2\n"
                  "add 192.168.9.9 02:42:c0:a8:09:09\n",
                  out, err),
            1);
  EXPECT_NE(out.find("result del 10.0.0.5 - removed\n"), std::string::npos) << out;
  EXPECT_NE(out.find("result del 10.0.0.2 - failed 1 withdraw ARP entry 10.0.0.2"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("result add 192.168.9.9 02:42:c0:a8:09:09 failed - 192.168.9.9 is not "
                     "on-link in this network stack (the route to it has an address-family-2 "
                     "gateway"),
            std::string::npos)
      << out;
  EXPECT_EQ(out.find("entry 10.0.0.5 "), std::string::npos) << out;
}

TEST_F(StandInJail, AnEntryReadBackWithAnExpiryIsReportedFailed) {
  write("faults", Json::array({{{"tool", "route-socket"},
                                {"args", "RTM_ADD 10.0.0.7"},
                                {"times", 1},
                                {"expire", 1200}}}));
  std::string out, err;
  EXPECT_EQ(child("vorn-arp-request 1\njail web\nadd 10.0.0.7 02:42:0a:00:00:07\n", out, err), 1);
  EXPECT_NE(out.find("result add 10.0.0.7 02:42:0a:00:00:07 failed - add 10.0.0.7: read-back "
                     "disagrees: the entry is not permanent (rmx_expire = 1200), so an ARP reply "
                     "can replace it\n"),
            std::string::npos)
      << out;
}

TEST_F(StandInJail, ARequestTheChildCannotParseWritesOnlyItsReason) {
  std::string out, err;
  EXPECT_EQ(child("vorn-arp-request 1\n", out, err), 1);
  EXPECT_EQ(out, "");
  EXPECT_EQ(err,
            "__jail-arp: the request carries no `jail` line, so there is nothing to attach to\n");
}

TEST_F(StandInJail, TheRealChildProgramsTheJailAndAnUnknownJailIsGone) {
  auto arp = helper(VORN_TEST_ARP_CHILD, {std::string(kChildArg)});
  const auto applied = run(arp.apply(
      "web", arp::ArpBatch{{{ip("10.0.0.5"), mac("02:42:0a:00:00:05")}}, {ip("10.0.0.9")}}));
  EXPECT_EQ(applied, (arp::ArpApplied{
                         {{ip("10.0.0.5"), mac("02:42:0a:00:00:05")}}, {}, {ip("10.0.0.9")}, {}}));
  const auto owned = run(arp.list_owned("web", {ip("10.0.0.2")}));
  ASSERT_EQ(owned.size(), 1u);
  EXPECT_EQ(owned[0].addr, ip("10.0.0.5"));
  EXPECT_EQ(testing::error_of([&] { run(arp.list("nosuch")); }),
            "arp (program ARP entries in jail 'nosuch'): jail 'nosuch' does not exist");
  EXPECT_EQ(testing::error_of([&] { run(arp.list("99")); }),
            "arp (program ARP entries in jail '99'): jail '99' does not exist");
}

TEST_F(StandInJail, AChildKilledBeforeItAnswersMeansTheJailWentAway) {
  auto arp = helper("/bin/sh", {"-c", "echo 'vorn-arp-response 1'; kill -9 $$"});
  EXPECT_EQ(testing::error_of([&] { run(arp.list("web")); }),
            "arp (program ARP entries in jail 'web' (the helper was killed by a signal before it "
            "could answer, which is what jail removal does to a process attached to the jail)): "
            "jail 'web' does not exist");
}

TEST_F(StandInJail, ARemovedJailEndsTheWaitingHelper) {
  // The look-up stalls, as a kernel that has not answered yet; meanwhile the jail goes, which
  // ends every process registered with it.
  write("faults",
        Json::array({{{"tool", "route-socket"}, {"args", "RTM_GET"}, {"delay_ms", 20000}}}));
  auto remover = std::async(std::launch::async, [this] {
    for (int i = 0; i < 1000; ++i) {
      const Json helpers = read("jails")["jails"]["web"].value("helpers", Json::array());
      if (!helpers.empty()) return ::kill(helpers.back()["pid"].get<int>(), SIGKILL) == 0;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  });
  auto arp = helper(VORN_TEST_ARP_CHILD, {std::string(kChildArg)});
  const auto error = testing::error_of([&] {
    run(arp.apply("web", arp::ArpBatch{{{ip("10.0.0.5"), mac("02:42:0a:00:00:05")}}, {}}));
  });
  EXPECT_TRUE(remover.get());
  EXPECT_EQ(error,
            "arp (program ARP entries in jail 'web' (the helper was killed by a signal before it "
            "could answer, which is what jail removal does to a process attached to the jail)): "
            "jail 'web' does not exist");
}

TEST_F(StandInJail, AForeignBannerNamesDifferentBuilds) {
  auto arp = helper("/bin/sh", {"-c", "echo hello; echo oops >&2; exit 3"});
  EXPECT_EQ(testing::error_of([&] { run(arp.list("web")); }),
            "arp: the routing-socket helper for jail 'web' did not answer usefully (`/bin/sh -c "
            "\"echo hello; echo oops >&2; exit 3\"`, exit code 3): the response does not start "
            "with `vorn-arp-response 1` (first line was \"hello\"); the parent and the child are "
            "different builds of vornd; stderr: \"oops\"");
}

TEST_F(StandInJail, AHangingChildIsKilledAtTheLimit) {
  auto arp = helper("/bin/sleep", {"5"}, std::chrono::milliseconds(300));
  EXPECT_EQ(testing::error_of([&] { run(arp.list("web")); }),
            "arp (program 0 ARP entries in jail 'web'): failed to spawn `/bin/sleep 5`: the child "
            "did not finish within 300ms and was killed");
}

TEST_F(StandInJail, AListWhoseChildFailedFatallyIsAHelperError) {
  write("net", Json::object());
  write("faults", Json::array({{{"tool", "route-socket"}, {"args", "llinfo"}, {"enomem", true}}}));
  auto arp = helper(VORN_TEST_ARP_CHILD, {std::string(kChildArg)});
  // The empty stack dumps nothing: a size of 0 needs no read, so the fault never bites and
  // the list is empty.
  EXPECT_TRUE(run(arp.list("web")).empty());
  write("net",
        {{"stacks",
          {{"7",
            {{"neighbours", {{"10.0.0.5", {{"mac", "02:42:0a:00:00:05"}, {"iface", "x"}}}}}}}}}});
  EXPECT_EQ(testing::error_of([&] { run(arp.list("web")); }),
            "arp: the routing-socket helper for jail 'web' did not answer usefully (`" +
                std::string(VORN_TEST_ARP_CHILD) +
                " __jail-arp`, no child was run): table: could not read the link-layer table "
                "(sysctl net.route.0.inet.flags.llinfo): Cannot allocate memory (os error 12); "
                "stderr: (empty)");
}

}  // namespace
}  // namespace vorn::overlay::arphelper
