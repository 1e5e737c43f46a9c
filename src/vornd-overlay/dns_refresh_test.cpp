// The manager's DNS listener refresh over a real supervisor on a test port.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "vorn-base/async/runtime.hpp"
#include "vorn-base/log/log_capture.hpp"
#include "vorn-base/testing/async_run.hpp"
#include "vorn-base/testing/free_ports.hpp"
#include "vorn-base/testing/temp_dir.hpp"
#include "vornd-overlay/manager.hpp"
#include "vornd-overlay/testing/overlay_state.hpp"

namespace vorn::daemon::overlay_manager {
namespace {

using logging::Level;
namespace t = testing;

class DnsRefresh : public ::testing::Test {
 protected:
  // The resolver file exists but is empty, so binding finds no upstreams. Seeding the identity
  // comes last because refresh_dns looks up gateways by its node id and collects none without it.
  DnsRefresh() {
    std::ofstream(resolv) << "";
    auto tools = OverlayTools::system("vorn");
    tools.dns.port = port;
    tools.dns.resolv_conf = resolv.string();
    manager = t::test_manager(rt.executor(), std::move(tools));
    seed(t::seed_identity(*manager, t::identity(me, "192.0.2.10")));
  }
  // Clearing the identity makes the refresh pass an empty set, which stops the responder while the
  // runtime is still alive to run that work.
  ~DnsRefresh() override {
    seed(t::seed_identity(*manager, std::nullopt));
    refresh();
  }
  void seed(boost::asio::awaitable<void> work) { vorn::testing::run_on(rt, std::move(work)); }
  void refresh() { vorn::testing::run_on(rt, manager->dns().refresh_dns()); }
  void network(char id, const char* gateway, bool ready) {
    NetworkState state(t::overlay_network(id, std::string(1, id), false, 4789));
    state.network.node_gateways.emplace(me, gateway);
    state.network.node_gateways.emplace(t::id_of('o'), "127.0.9.9");
    state.segment_ready = ready;
    seed(t::seed_network(*manager, std::move(state)));
  }
  std::size_t listening(const std::string& addrs) const {
    return capture.count({.level = Level::info,
                          .message = "overlay DNS responder listening",
                          .fields = {{"addrs", addrs}}});
  }

  logging::ScopedCapture capture;
  Runtime rt{Runtime::Options{.worker_threads = 2, .blocking_threads = 2}};
  std::uint16_t port = vorn::testing::reserve_ports();
  vorn::testing::TempDir dir{"vorn-refresh"};
  std::filesystem::path resolv = dir / "resolv.conf";
  const core::Id me = t::id_of('m');
  std::shared_ptr<OverlayManager> manager;
};

TEST_F(DnsRefresh, ReadyGatewaysBindAscendingOnce) {
  network('b', "127.0.1.2", true);
  network('c', "127.0.0.2", true);
  network('d', "127.0.0.3", false);  // segment not in place yet
  network('e', "fe80::1", true);     // not IPv4
  refresh();
  const std::string p = std::to_string(port);
  EXPECT_EQ(listening("[127.0.0.2:" + p + ", 127.0.1.2:" + p + "]"), 1U);
  capture.clear();
  refresh();
  EXPECT_TRUE(capture.matching({.target = "vornd::overlay"}).empty());
}

// The network stays ready with its gateway; only the identity goes. That alone leaves the wanted
// set empty.
TEST_F(DnsRefresh, NoIdentityStopsTheResponder) {
  network('b', "127.0.0.2", true);
  refresh();
  ASSERT_EQ(listening("[127.0.0.2:" + std::to_string(port) + "]"), 1U);
  seed(t::seed_identity(*manager, std::nullopt));
  refresh();
  EXPECT_EQ(capture.count({.level = Level::info,
                           .message = "no overlay network on this node; DNS responder stopped"}),
            1U);
}

}  // namespace
}  // namespace vorn::daemon::overlay_manager
