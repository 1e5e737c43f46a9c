// The way out across three namespaced hosts, all three managers: tasks reach the outside from
// their own host's address.
#include <gtest/gtest.h>

#include <chrono>
#include <set>

#include "multihost.hpp"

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

  std::optional<MultiHost> mh_;
};

// A task on an overlay network reaches a service on the switch, which sees the connection come
// from the address of the task's own host.
TEST_F(MultiHostPorts, TasksReachTheOutsideFromTheirHostsAddress) {
  mh_->spawn_on_switch(
      {"/usr/bin/socat",
       std::string("TCP-LISTEN:9000,bind=") + MultiHost::kOutsideAddress + ",fork,reuseaddr",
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
