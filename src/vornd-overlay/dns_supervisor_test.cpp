/*
 * Drives a real DnsSupervisor on loopback addresses and checks, through captured log events and
 * real UDP queries, when it binds, rebinds, retries or stays idle. The fixture fills the name and
 * scope tables, then each test builds a supervisor and passes it sets of gateway addresses. A test
 * calls supervisor() before run(), which does nothing until one exists. Log counts tell a restart
 * from a call that changed nothing, and a query for "web" shows whether a listener answers.
 */
#include "vornd-overlay/dns_supervisor.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "vorn-base/async/runtime.hpp"
#include "vorn-base/log/log_capture.hpp"
#include "vorn-base/testing/async_run.hpp"
#include "vorn-base/testing/free_ports.hpp"
#include "vorn-base/testing/temp_dir.hpp"
#include "vorn-overlay/testing/dns_peers.hpp"

namespace vorn::daemon::overlay_manager {
namespace {

using namespace std::chrono_literals;
using logging::Level;
using vorn::overlay::testing::Datagram;
using vorn::overlay::testing::FakeUpstream;
using vorn::overlay::testing::UdpClient;
namespace peers = vorn::overlay::testing;

// One letter repeated 25 times, so ids differ by letter and their text is easy to build in the
// expected log fields.
core::Id network(char c) { return core::Id::checked(std::string(25, c)); }
boost::asio::ip::address_v4 v4(const char* text) { return boost::asio::ip::make_address_v4(text); }

// Fails every receive: the listener gives up after its sixteenth.
class DeafSocket final : public vorn::overlay::dns::DatagramSocket {
 public:
  explicit DeafSocket(std::shared_ptr<DatagramSocket> inner) : inner_(std::move(inner)) {}
  boost::asio::awaitable<vorn::overlay::dns::Received> receive_from(
      std::span<std::uint8_t>) override {
    // Completes at once with an error and no bytes, so the listener's run of consecutive errors
    // grows without any traffic.
    co_return vorn::overlay::dns::Received{boost::asio::error::connection_refused, 0, {}};
  }
  boost::system::error_code send_to(std::span<const std::uint8_t> d,
                                    const vorn::overlay::dns::Udp::endpoint& to) override {
    return inner_->send_to(d, to);
  }
  vorn::overlay::dns::Udp::endpoint local_endpoint() const override {
    return inner_->local_endpoint();
  }
  // Cancel and close reach the real socket, which holds the address; otherwise the next bind on
  // the same address could find it still taken.
  void cancel_receive() override { inner_->cancel_receive(); }
  void close() override { inner_->close(); }

 private:
  std::shared_ptr<DatagramSocket> inner_;
};

class DnsSupervisorTest : public ::testing::Test {
 protected:
  DnsSupervisorTest() {
    endpoints.update(
        {vorn::overlay::dns::EndpointRecord{network('n'),
                                            "web",
                                            "web.1",
                                            {boost::asio::ip::make_address("10.0.0.3")},
                                            {},
                                            core::TaskState::Running}});
    scopes.update({vorn::overlay::dns::TaskScope{core::Id::checked(std::string(25, 't')),
                                                 {boost::asio::ip::make_address("127.0.0.5")},
                                                 {network('n')}}});
    std::ofstream(resolv) << "";
  }
  // Stops the responder while the runtime and tables still exist; it does nothing if the test made
  // no supervisor.
  ~DnsSupervisorTest() override { run(GatewayBinds{}); }

  // The port is overwritten whatever the caller passes, so a test's `.port = 0` has no effect. An
  // empty resolv_conf becomes the test's own file, because the supervisor would otherwise fall
  // back to the host's resolver file.
  DnsSupervisor& supervisor(DnsSupervisor::Options options = {}) {
    if (options.resolv_conf.empty()) options.resolv_conf = resolv.string();
    options.port = port;
    made.emplace(rt.executor(), endpoints, scopes, shutdown, std::move(options));
    return *made;
  }
  void run(GatewayBinds wanted) {
    if (made) vorn::testing::run_on(rt, made->set_binds(std::move(wanted)));
  }
  std::optional<Datagram> ask_web(const char* server) {
    UdpClient client("127.0.0.5", 5000);
    return client.ask(peers::query_datagram(1, "web", 1), server, port);
  }

  // Declared first and so destroyed last: the supervisor, declared at the end, goes before the
  // runtime it runs on.
  Runtime rt{Runtime::Options{.worker_threads = 2, .blocking_threads = 2}};
  vorn::overlay::dns::EndpointTable endpoints;
  vorn::overlay::dns::ScopeTable scopes;
  CancellationToken shutdown;
  std::uint16_t port = vorn::testing::reserve_ports();
  vorn::testing::TempDir dir{"vorn-supervisor"};
  std::filesystem::path resolv = dir / "resolv.conf";
  std::optional<DnsSupervisor> made;
};

TEST_F(DnsSupervisorTest, BindsAscendingAndIgnoresTheSameSet) {
  logging::ScopedCapture capture;
  supervisor();
  // Listed in descending order on purpose; the map sorts by address, which gives the ascending
  // order expected in the log.
  const GatewayBinds wanted{{v4("127.0.1.2"), network('b')}, {v4("127.0.0.2"), network('a')}};
  run(wanted);
  const std::string p = std::to_string(port);
  EXPECT_EQ(
      capture.count({.level = Level::info,
                     .message = "overlay DNS responder listening",
                     .fields = {{"addrs", "[127.0.0.2:" + p + ", 127.0.1.2:" + p + "]"},
                                {"networks", "2"},
                                {"gateways", "{127.0.0.2: " + network('a').str() +
                                                 ", 127.0.1.2: " + network('b').str() + "}"}}}),
      1U);
  // The gateway here belongs to network b while "web" is on n. The server is given only the
  // addresses of the set, not its network ids, so the answer does not depend on that pairing.
  ASSERT_TRUE(ask_web("127.0.1.2"));
  capture.clear();
  run(wanted);
  EXPECT_TRUE(capture.matching({.target = "vornd::overlay"}).empty());
  EXPECT_TRUE(ask_web("127.0.0.2"));
}

TEST_F(DnsSupervisorTest, AFailedBindIsRetriedByTheSameSet) {
  logging::ScopedCapture capture;
  supervisor();
  const GatewayBinds foreign{{v4("127.0.0.2"), network('a')}, {v4("192.0.2.1"), network('b')}};
  run(foreign);
  // set_binds stores the set before it tries to bind, so this call compares equal; it tries again
  // only because no responder is running. Hence two errors.
  run(foreign);
  EXPECT_EQ(capture.count({.level = Level::error,
                           .message_contains = "cannot bind the overlay DNS responder"}),
            2U);
  EXPECT_FALSE(ask_web("127.0.0.2"));  // nothing runs, not even on the address that would bind
}

TEST_F(DnsSupervisorTest, RemovingTheLastNetworkStopsThenSaysSo) {
  supervisor();
  run({{v4("127.0.0.2"), network('a')}});
  // Capturing starts after the first bind, so its "listening" event is not among the two counted
  // below.
  logging::ScopedCapture capture;
  run({});
  const auto events = capture.matching({.level = Level::info, .target = "vornd::overlay"});
  ASSERT_EQ(events.size(), 2U);
  EXPECT_EQ(events[0].message, "stopped the overlay DNS responder to rebind it");
  EXPECT_EQ(events[1].message, "no overlay network on this node; DNS responder stopped");
  capture.clear();
  // An empty set equal to the stored one returns early although nothing is serving; without that
  // case each such call would log the stop again.
  run({});
  EXPECT_TRUE(capture.matching({.target = "vornd::overlay"}).empty());
}

// Sets are compared with their network ids, so a new id on an unchanged address is a different
// set. The old server is joined before the new bind, which lets the same address be taken again.
TEST_F(DnsSupervisorTest, ANewNetworkIdOnOneAddressRestarts) {
  supervisor();
  run({{v4("127.0.0.2"), network('a')}});
  logging::ScopedCapture capture;
  run({{v4("127.0.0.2"), network('b')}});
  EXPECT_EQ(capture.count({.message = "stopped the overlay DNS responder to rebind it"}), 1U);
  EXPECT_EQ(capture.count({.message = "overlay DNS responder listening"}), 1U);
  EXPECT_TRUE(ask_web("127.0.0.2"));
}

// An unreadable resolver file costs only the upstreams: the supervisor warns and binds with an
// empty list, and names in the table are still answered.
TEST_F(DnsSupervisorTest, WithoutAResolverFileClusterNamesStillAnswer) {
  logging::ScopedCapture capture;
  supervisor({.resolv_conf = "/nonexistent/resolv.conf",
              .port = 0,
              .binder = vorn::overlay::dns::bind_udp});
  run({{v4("127.0.0.2"), network('a')}});
  EXPECT_EQ(capture.count({.level = Level::warn,
                           .message_contains = "cannot read the host resolvers",
                           .fields = {{"path", "/nonexistent/resolv.conf"}}}),
            1U);
  const auto reply = ask_web("127.0.0.2");
  ASSERT_TRUE(reply);
  EXPECT_EQ(peers::datagram_rcode(*reply), 0);
  // The question takes 21 bytes: a 12-byte header, 5 for the encoded name "web" and 4 for type and
  // class. One A record with a compressed name adds 2 + 2 + 2 + 4 + 2 + 4 = 16.
  EXPECT_EQ(reply->size(), 21U + 16U);
}

TEST_F(DnsSupervisorTest, AListenerThatGaveUpIsReboundByTheSameSet) {
  logging::ScopedCapture capture;
  auto deaf = std::make_shared<std::atomic<bool>>(true);
  supervisor(
      {.resolv_conf = "",
       .port = 0,
       .binder = [deaf](const auto& executor, const vorn::overlay::dns::Udp::endpoint& address) {
         return vorn::overlay::dns::bind_udp(executor, address).map([deaf](auto socket) {
           // exchange returns the old value, so only the first socket bound is wrapped as deaf;
           // the one made by the rebind is returned as it is and can receive.
           if (!deaf->exchange(false)) return socket;
           return std::shared_ptr<vorn::overlay::dns::DatagramSocket>(
               std::make_shared<DeafSocket>(socket));
         });
       }});
  const GatewayBinds wanted{{v4("127.0.0.2"), network('a')}};
  run(wanted);
  // The listener fails on the runtime's threads after run() has returned, so the test polls for
  // its error, for about 10 s at most (1000 waits of 10 ms).
  for (int i = 0; i < 1000 && capture.count({.level = Level::error}) == 0; ++i) {
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_EQ(capture.count({.level = Level::error,
                           .message = "DNS listener giving up after 16 consecutive errors"}),
            1U);
  // The set is unchanged and a server object still exists, but all_listening() is now false, so
  // the supervisor stops it and binds again.
  run(wanted);
  EXPECT_EQ(capture.count({.message = "overlay DNS responder listening"}), 2U);
  EXPECT_TRUE(ask_web("127.0.0.2"));
}

TEST_F(DnsSupervisorTest, ARebindDuringAForwardWaitsForItAndBindsCleanly) {
  // Upstreams are on port 53 of the resolver file's addresses.
  FakeUpstream upstream("127.0.3.9", 53, [](const Datagram& query) {
    // Long enough for the rebind to start while the forward is pending, yet below the supervisor's
    // 2000 ms upstream timeout, so the answer still counts.
    std::this_thread::sleep_for(1500ms);
    return std::vector<Datagram>{FakeUpstream::answer_for(query, peers::datagram_id(query))};
  });
  // Written before the first bind, because the upstreams are read from this file each time the
  // responder is bound.
  std::ofstream(resolv) << "nameserver 127.0.3.9\n";
  logging::ScopedCapture capture;
  supervisor();
  run({{v4("127.0.0.2"), network('a')}});
  UdpClient client("127.0.0.6", 10000);
  const Datagram query = peers::query_datagram(21, "outside.example", 1);
  client.send(query, "127.0.0.2", port);
  // The rebind must not start before the upstream has the query, or there would be no forward in
  // flight to wait for.
  for (int i = 0; i < 1000 && upstream.queries() == 0; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(upstream.queries(), 1U);
  // Only the network id changes, which forces a restart on the very address the old listener
  // holds.
  run({{v4("127.0.0.2"), network('b')}});
  EXPECT_EQ(capture.count({.level = Level::error}), 0U);
  // The client gets its answer although its server was being replaced: the join waits for pending
  // forwards before the old server goes.
  EXPECT_EQ(client.receive(), FakeUpstream::answer_for(query, 21));
  EXPECT_EQ(capture.count({.message = "overlay DNS responder listening"}), 2U);
  EXPECT_TRUE(ask_web("127.0.0.2"));
}

}  // namespace
}  // namespace vorn::daemon::overlay_manager
