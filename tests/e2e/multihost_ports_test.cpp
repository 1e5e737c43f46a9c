// Published ports and the way out across three namespaced hosts, all three managers (each keeps
// the routing mesh): a client on the switch reaches a service's published port on every host,
// whether or not the host runs a task, a PROXY protocol v2 port tells the task the client's
// address, and tasks reach the outside from their own host's address.
#include <gtest/gtest.h>

#include <chrono>
#include <set>

#include "multihost.hpp"
#include "vorn-core/defaults.hpp"
#include "vorn-image/testing/oci_fixture.hpp"

namespace vorn::e2e {
namespace {

using namespace std::chrono_literals;

class MultiHostPorts : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const auto why = MultiHost::unavailable(); !why.empty()) GTEST_SKIP() << why;
    mh_.emplace("vorn-mh-ports");
    ASSERT_EQ(mh_->form_cluster(MultiHost::Join::managers), "");
  }
  void TearDown() override { mh_.reset(); }

  // Waits until `script`, run on the switch, prints `expected` (at most `limit`); its last output.
  std::string until_switch_prints(const std::string& script, const std::string& expected,
                                  std::chrono::seconds limit = 120s) {
    std::string last;
    multihost_eventually(
        [&] {
          last = mh_->from_switch(script).second;
          return last == expected;
        },
        limit);
    return last;
  }

  std::optional<MultiHost> mh_;
};

TEST_F(MultiHostPorts, APublishedPortAnswersOnEveryHostAndAProxiedOneNamesTheClient) {
  auto [status, out] = mh_->docker("h1",
                                   "service create -d --endpoint-mode dnsrr --replicas 1 --publish "
                                   "published=8080,target=80 --name pub " +
                                       mh_->image() + " /bin/busybox httpd -f -p 80 -h /");
  ASSERT_EQ(status, 0) << out;
  std::tie(status, out) =
      mh_->docker("h1", "service create -d --endpoint-mode dnsrr --replicas 1 --label " +
                            std::string(core::defaults::kProxyProtocolLabel) +
                            "=v2 --publish published=8081,target=80 --name echo " + mh_->image() +
                            " /bin/busybox nc -ll -p 80 -e /bin/cat");
  ASSERT_EQ(status, 0) << out;
  const auto pub = mh_->running_tasks("pub", "", 1);
  ASSERT_EQ(pub.size(), 1U) << mh_->diagnostics();
  ASSERT_EQ(mh_->running_tasks("echo", "", 1).size(), 1U) << mh_->diagnostics();

  for (const auto& name : mh_->names()) {
    const std::string address = mh_->host(name).address();
    const std::string served = until_switch_prints(
        "curl -s -m 3 http://" + address + ":8080/" + image::testing::kWhiteoutUpper,
        image::testing::kWhiteoutUpperText);
    EXPECT_EQ(served, image::testing::kWhiteoutUpperText)
        << name << (name == pub[0].node ? " runs the task" : " runs no task") << "\n"
        << mh_->host(name).exec({"/usr/sbin/nft", "list", "ruleset"}).out << mh_->diagnostics();

    // The member echoes what the proxy sends: the PROXY v2 header naming the switch as the
    // client (192.0.2.1), then the client's bytes.
    std::string header;
    multihost_eventually(
        [&] {
          header = mh_->from_switch("printf hello | socat -t 5 - TCP:" + address +
                                    ":8081 | od -An -tx1 | tr -d \" \\n\"")
                       .second;
          return header.ends_with("68656c6c6f");
        },
        120s);
    EXPECT_EQ(header.rfind("0d0a0d0a000d0a515549540a2111000cc0000201", 0), 0U)
        << name << ": " << header;
    EXPECT_TRUE(header.ends_with("68656c6c6f")) << name << ": " << header;
  }
}

// A task on an overlay network reaches a service on the switch, which sees the connection come
// from the address of the task's own host.
TEST_F(MultiHostPorts, TasksReachTheOutsideFromTheirHostsAddress) {
  const std::string listen = "TCP-LISTEN:9000";  // fixed-port-ok: the switch's own namespace
  mh_->spawn_on_switch(
      {"/usr/bin/socat", listen + ",bind=" + MultiHost::kOutsideAddress + ",fork,reuseaddr",
       "SYSTEM:echo $SOCAT_PEERADDR"},
      mh_->base() / "peer-echo.log");
  auto [status, out] = mh_->docker("h1", "network create -d overlay app");
  ASSERT_EQ(status, 0) << out;
  std::tie(status, out) =
      mh_->docker("h1",
                  "service create -d --endpoint-mode dnsrr --network app --replicas 3 "
                  "--replicas-max-per-node 1 --name out " +
                      mh_->image() + " /bin/busybox sleep 1d");
  ASSERT_EQ(status, 0) << out;
  const auto tasks = mh_->running_tasks("out", "app", 3);
  ASSERT_EQ(tasks.size(), 3U) << mh_->diagnostics();
  std::set<std::string> hosts;
  for (const auto& task : tasks) {
    hosts.insert(task.node);
    const std::string expected = mh_->host(task.node).address() + "\n";
    std::string seen;
    multihost_eventually(
        [&] {
          seen = mh_->in_task(task, std::string("nc -w 5 ") + MultiHost::kOutsideAddress + " 9000")
                     .second;
          return seen == expected;
        },
        90s);
    EXPECT_EQ(seen, expected)
        << task.node << "\n"
        << mh_->host(task.node).exec({"/usr/sbin/nft", "list", "ruleset"}).out;
  }
  EXPECT_EQ(hosts, (std::set<std::string>{"h1", "h2", "h3"}));
}

}  // namespace
}  // namespace vorn::e2e
