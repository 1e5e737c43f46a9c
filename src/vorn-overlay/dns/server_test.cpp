#include "vorn-overlay/dns/server.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <regex>
#include <set>
#include <thread>

#include "vorn-base/async/runtime.hpp"
#include "vorn-base/log/log_capture.hpp"
#include "vorn-base/testing/async_run.hpp"
#include "vorn-base/testing/eventually.hpp"
#include "vorn-base/testing/free_ports.hpp"
#include "vorn-base/testing/temp_dir.hpp"
#include "vorn-overlay/dns/forward_queue.hpp"
#include "vorn-overlay/testing/dns_peers.hpp"

namespace vorn::overlay::dns {
namespace {

using namespace std::chrono_literals;
using logging::Level;
using testing::Datagram;
using testing::FakeUpstream;
using testing::UdpClient;

// Repeats one character 25 times, so 'n' and 'o' stand for two different networks and 't' and 'u'
// for two different tasks.
core::Id server_test_id(char c) { return core::Id::checked(std::string(25, c)); }
Udp::endpoint at(const char* ip, std::uint16_t port) {
  return Udp::endpoint(boost::asio::ip::make_address(ip), port);
}

// Waits (bounded) until `done` holds; the bound only ends a broken test.
bool eventually(const std::function<bool()>& done) { return vorn::testing::eventually(done, 10s); }

// Fails the first `failures` receives, then receives through the real socket.
class FailingSocket final : public DatagramSocket {
 public:
  // Takes a socket that is already bound, so the address is held for real while the receives are
  // made to fail.
  FailingSocket(std::shared_ptr<DatagramSocket> inner, int failures)
      : inner_(std::move(inner)), failures_(failures) {}
  // A made-up failure completes at once and leaves the inner socket untouched, so a datagram that
  // arrives meanwhile stays queued in the kernel. With failures 15, calls 1 to 15 return
  // connection_refused with no bytes and call 16 waits on the real socket.
  boost::asio::awaitable<Received> receive_from(std::span<std::uint8_t> buffer) override {
    if (failures_ > 0) {
      --failures_;
      co_return Received{boost::asio::error::connection_refused, 0, {}};
    }
    // The count stays at zero from here on, so the socket behaves like the inner one for the rest
    // of its life.
    co_return co_await inner_->receive_from(buffer);
  }
  boost::system::error_code send_to(std::span<const std::uint8_t> d,
                                    const Udp::endpoint& to) override {
    return inner_->send_to(d, to);
  }
  Udp::endpoint local_endpoint() const override { return inner_->local_endpoint(); }
  void cancel_receive() override { inner_->cancel_receive(); }
  void close() override { inner_->close(); }

 private:
  std::shared_ptr<DatagramSocket> inner_;
  int failures_;
};

class DnsServerTest : public ::testing::Test {
 protected:
  DnsServerTest() {
    endpoints.update(
        {EndpointRecord{
             server_test_id('n'), "web", "web.1", {ip("10.0.0.3")}, {}, core::TaskState::Running},
         EndpointRecord{
             server_test_id('n'), "web", "web.2", {ip("10.0.0.4")}, {}, core::TaskState::Running},
         EndpointRecord{
             server_test_id('o'), "db", "db.1", {ip("10.0.1.3")}, {}, core::TaskState::Running}});
    scopes.update({TaskScope{server_test_id('t'), {ip("127.0.0.5")}, {server_test_id('n')}}});
  }
  // Joins the server before the members are destroyed, since join() needs the runtime to be still
  // running.
  ~DnsServerTest() override { stop(); }

  static IpAddress ip(const char* text) { return boost::asio::ip::make_address(text); }

  // Must run after the test's table and token changes. The 200 ms upstream timeout keeps tests
  // with silent upstreams short; a test that holds its upstream at a gate passes a long one such
  // as 60 s, so that the forward does not expire under it.
  void start(std::vector<Udp::endpoint> upstreams = {}, const DatagramBinder& binder = bind_udp,
             std::chrono::milliseconds upstream_timeout = 200ms,
             ForwardQueue::Limits forwards = {64, 4096}, SourceShare share = {}) {
    auto bound = DnsServer::bind_with(rt.executor(),
                                      DnsServerConfig{.listeners = {at("127.0.0.2", port)},
                                                      .upstream_timeout = upstream_timeout,
                                                      .max_upstreams = 2,
                                                      .forward_permits = forwards.in_flight,
                                                      .forward_waiting = forwards.waiting,
                                                      .ttl = 30,
                                                      .upstreams = std::move(upstreams),
                                                      .endpoints = endpoints,
                                                      .scopes = scopes,
                                                      .cancel = token},
                                      binder, share);
    // A failed bind is recorded and ends this function, not the calling test; `server` then stays
    // empty, which stop() accepts.
    ASSERT_TRUE(bound) << bound.error().text();
    server.emplace(std::move(*bound));
  }
  // Does nothing without a running server, so a test may call it and the destructor may call it
  // again. The token stays cancelled afterwards: a test that starts a second server first assigns
  // a new one.
  void stop() {
    if (!server) return;
    // Has to come before join(), which waits for listener tasks that run until the token is
    // cancelled.
    token.cancel();
    vorn::testing::run_on(rt, server->join());
    server.reset();
  }
  // One try without repeats, so a dropped reply shows as a failure instead of being hidden by a
  // second query. Error output is merged in, which puts dig's own complaints into the failure
  // message.
  std::string dig(const std::string& args) {
    return testing::run_command("dig @127.0.0.2 -p " + std::to_string(port) + " +tries=1 +time=5 " +
                                args + " 2>&1");
  }

  // Declared before the server and so destroyed after it, as members go in reverse order.
  Runtime rt{Runtime::Options{.worker_threads = 2, .blocking_threads = 2}};
  EndpointTable endpoints;
  ScopeTable scopes;
  // Chosen once per test, so a second start() binds the very same address and proves that the
  // first server let go of it.
  std::uint16_t port = vorn::testing::reserve_ports();
  CancellationToken token;
  std::optional<DnsServer> server;
};

// The upper-case question checks two things: the table finds "web" whatever the case, and the
// answers carry the name as it was asked.
TEST_F(DnsServerTest, DigGetsBothServiceAddressesInBothOrdersFromTheTable) {
  start();
  const std::string out = dig("-b 127.0.0.5 WEB A");
  EXPECT_NE(out.find("status: NOERROR"), std::string::npos) << out;
  EXPECT_NE(out.find("flags: qr aa rd;"), std::string::npos) << out;  // no ra without upstreams
  EXPECT_TRUE(std::regex_search(out, std::regex(R"(WEB\.\s+30\s+IN\s+A\s+10\.0\.0\.3)"))) << out;
  EXPECT_TRUE(std::regex_search(out, std::regex(R"(WEB\.\s+30\s+IN\s+A\s+10\.0\.0\.4)"))) << out;
  // The set collapses repeats, so it ends with two entries exactly when both orders were seen and
  // no other output came. If the orders are equally likely, 50 lookups miss one of them with a
  // chance of about 2 in 2^50.
  std::set<std::string> orders;
  for (int i = 0; i < 50; ++i) orders.insert(dig("-b 127.0.0.5 +short web A"));
  EXPECT_EQ(orders, (std::set<std::string>{"10.0.0.3\n10.0.0.4\n", "10.0.0.4\n10.0.0.3\n"}));
}

// A name that exists without the asked type must give NOERROR with no answers. NXDOMAIN would tell
// the client that the name itself does not exist, for the A type as well.
TEST_F(DnsServerTest, KnownNamesWithoutThatTypeGetAnEmptyAuthoritativeAnswer) {
  start();
  for (const char* type : {"AAAA", "MX"}) {
    const std::string out = dig(std::string("-b 127.0.0.5 web ") + type);
    EXPECT_NE(out.find("status: NOERROR"), std::string::npos) << out;
    EXPECT_NE(out.find("flags: qr aa rd;"), std::string::npos) << out;
    EXPECT_NE(out.find("ANSWER: 0"), std::string::npos) << out;
  }
}

TEST_F(DnsServerTest, ThirtyOneTasksAreCutToThirtyWithTc) {
  std::vector<EndpointRecord> many;
  for (int i = 0; i < 31; ++i) {
    many.push_back(EndpointRecord{server_test_id('n'),
                                  "web",
                                  "web." + std::to_string(i),
                                  {boost::asio::ip::make_address_v4(0x0a000100U + i)},
                                  {},
                                  core::TaskState::Running});
  }
  endpoints.update(std::move(many));
  start();
  // With +ignore dig shows the truncated reply itself; otherwise it would retry over TCP on seeing
  // TC, and this responder speaks UDP.
  const std::string out = dig("-b 127.0.0.5 +ignore web A");
  EXPECT_NE(out.find(" tc "), std::string::npos) << out;
  EXPECT_NE(out.find("ANSWER: 30,"), std::string::npos) << out;
}

// Queries sent faster than they are answered are taken in batches and answered together: a
// burst several batches long, of table names, names without that type and unknown names, gets
// every reply under its own query's ID with that query's answer.
TEST_F(DnsServerTest, ABurstOfQueriesIsAnsweredEachUnderItsOwnId) {
  start();
  UdpClient client("127.0.0.5");
  struct Expected {
    std::uint8_t rcode;
    std::uint16_t answers;
  };
  std::map<std::uint16_t, Expected> expected;
  // Fewer than the client's receive buffer holds, as it reads only once all are sent.
  constexpr std::uint16_t kBurst = 150;
  for (std::uint16_t id = 1; id <= kBurst; ++id) {
    // The ID alone fixes the question and its answer: 6 asks "WEB" and expects two addresses, 3
    // asks "web.1" and expects one, 1 asks for AAAA and expects none, 2 asks "db" and expects
    // rcode 3. Neighbouring queries thus differ, and a reply under the wrong ID shows up.
    switch (id % 3) {
      case 0:
        client.send(testing::query_datagram(id, id % 2 == 0 ? "WEB" : "web.1", 1), "127.0.0.2",
                    port);
        expected[id] = {0, static_cast<std::uint16_t>(id % 2 == 0 ? 2 : 1)};
        break;
      case 1:
        client.send(testing::query_datagram(id, "web", 28), "127.0.0.2", port);
        expected[id] = {0, 0};
        break;
      default:
        client.send(testing::query_datagram(id, "db", 1), "127.0.0.2", port);
        expected[id] = {3, 0};  // another network's name: NXDOMAIN without upstreams
    }
  }
  std::set<std::uint16_t> answered;
  // Counts distinct IDs, as the replies may come in any order. A lost reply ends the loop through
  // the failed receive rather than leaving it waiting.
  while (answered.size() < kBurst) {
    const auto reply = client.receive();
    ASSERT_TRUE(reply) << answered.size() << " of the burst answered";
    const std::uint16_t id = testing::datagram_id(*reply);
    ASSERT_TRUE(expected.contains(id)) << id;
    EXPECT_TRUE(answered.insert(id).second) << "answered twice: " << id;
    EXPECT_EQ(testing::datagram_rcode(*reply), expected[id].rcode) << id;
    // Bytes 6 and 7 of the DNS header hold the answer count, high byte first: 0x00 0x02 is two
    // answers.
    EXPECT_EQ(static_cast<std::uint16_t>((reply->at(6) << 8) | reply->at(7)), expected[id].answers)
        << id;
  }
}

TEST_F(DnsServerTest, NamesOutsideTheAskersScopeAreUnknown) {
  start();
  for (const char* query : {"-b 127.0.0.6 web A", "-b 127.0.0.5 db A"}) {
    const std::string out = dig(query);
    EXPECT_NE(out.find("status: NXDOMAIN"), std::string::npos) << out;
    EXPECT_NE(out.find("flags: qr rd;"), std::string::npos) << out;  // neither aa nor ra
  }
}

TEST_F(DnsServerTest, TheFirstAttachedNetworkThatKnowsTheNameDecides) {
  endpoints.update(
      {EndpointRecord{
           server_test_id('n'), "api", "api.1", {ip("10.0.0.8")}, {}, core::TaskState::Running},
       EndpointRecord{
           server_test_id('o'), "api", "api.2", {ip("10.0.1.8")}, {}, core::TaskState::Running}});
  // Lists network o before n, the reverse of the endpoint records above, so the result shows that
  // the task's own order decides.
  scopes.update({TaskScope{
      server_test_id('t'), {ip("127.0.0.5")}, {server_test_id('o'), server_test_id('n')}}});
  logging::ScopedCapture capture;
  start();
  EXPECT_EQ(dig("-b 127.0.0.5 +short api A"), "10.0.1.8\n");
  EXPECT_EQ(capture.count({.level = Level::debug,
                           .message = "answered from the endpoint table",
                           .fields = {{"task_id", server_test_id('t').str()},
                                      {"network_id", server_test_id('o').str()},
                                      {"searched", "1"},
                                      {"name", "api"},
                                      {"answers", "1"}}}),
            1U);
}

TEST_F(DnsServerTest, UnsupportedQueriesGetNotimpOrFormerrAndBrokenOnesNothing) {
  start();
  const std::string status = dig("-b 127.0.0.5 +opcode=status web");
  EXPECT_NE(status.find("status: NOTIMP"), std::string::npos) << status;
  // The reply to an unsupported opcode has no question section, while the one to an unsupported
  // class below repeats its question.
  EXPECT_NE(status.find("QUERY: 0,"), std::string::npos) << status;
  const std::string chaos = dig("-b 127.0.0.5 -c CH web A");
  EXPECT_NE(chaos.find("status: NOTIMP"), std::string::npos) << chaos;
  EXPECT_NE(chaos.find("QUERY: 1,"), std::string::npos) << chaos;

  // The short wait bounds the two asks below that must get no reply, each of which lasts until the
  // client gives up.
  UdpClient client("127.0.0.5", 500);
  const auto two = client.ask(testing::query_datagram(77, "web", 1, 2), "127.0.0.2", port);
  ASSERT_TRUE(two);
  EXPECT_EQ(testing::datagram_rcode(*two), 1);  // FORMERR
  // Twelve bytes is the bare DNS header, so neither of the two questions is sent back.
  EXPECT_EQ(two->size(), 12U);
  // One byte short of a DNS header. The 12-byte header is the least that a reply could be built
  // from.
  EXPECT_FALSE(client.ask(Datagram(11, 0), "127.0.0.2", port));
  Datagram response = testing::query_datagram(78, "web", 1);
  // Sets the QR bit, which turns the query into a response. A server that answered responses could
  // be drawn into an endless exchange with another one.
  response[2] |= 0x80;
  EXPECT_FALSE(client.ask(response, "127.0.0.2", port));
}

TEST_F(DnsServerTest, ForwardsTheRestToDnsmasqAsDigWouldSeeItDirect) {
  const std::uint16_t upstream_port = vorn::testing::reserve_ports();
  const vorn::testing::TempDir tmp("vorn-dns-hosts");
  const auto hosts = tmp / "hosts";
  std::ofstream(hosts) << "192.0.2.44 outside.example\n";
  const std::string dnsmasq =
      "dnsmasq --keep-in-foreground --no-resolv --no-hosts --user=root "
      "--conf-file=/dev/null --pid-file= --bind-interfaces "
      "--listen-address=127.0.0.9 --port=" +
      std::to_string(upstream_port) + " --addn-hosts=" + hosts.string();
  // The shell puts dnsmasq in the background and prints its process ID. Its own output is
  // redirected away, so the number is what stoi() gets to read.
  const pid_t dnsmasq_pid = std::stoi(testing::run_command(dnsmasq + " >/dev/null 2>&1 & echo $!"));
  const std::string direct_query = "dig @127.0.0.9 -p " + std::to_string(upstream_port) +
                                   " +tries=1 +time=5 +noall +answer +comments outside.example A";
  // Waits until dnsmasq really resolves the name; a forward sent before it has bound its port
  // would fail for a reason outside this test.
  ASSERT_TRUE(eventually(
      [&] { return testing::run_command(direct_query).find("192.0.2.44") != std::string::npos; }));
  start({at("127.0.0.9", upstream_port)});
  // Each dig run picks its own query ID and prints it in the header, so "id: 4711" becomes "id: _"
  // before the texts are compared. The status, flags and counts stay in the comparison.
  const auto strip_id = [](std::string text) {
    return std::regex_replace(text, std::regex(R"(id: \d+)"), "id: _");
  };
  const std::string through = dig("-b 127.0.0.6 +noall +answer +comments outside.example A");
  EXPECT_EQ(strip_id(through), strip_id(testing::run_command(direct_query))) << through;
  EXPECT_NE(through.find("192.0.2.44"), std::string::npos) << through;
  // Replies the server builds itself carry RA once it has upstreams.
  const std::string own = dig("-b 127.0.0.5 web A");
  EXPECT_NE(own.find("flags: qr aa rd ra;"), std::string::npos) << own;
  ::kill(dnsmasq_pid, SIGTERM);
}

// dnsmasq on 127.0.0.9 answering the names of `hosts` (lines of an address and a name), each
// query it receives written to its log.
class LoggingDnsmasq {
 public:
  // Returns once dnsmasq both answers and logs, or after a recorded failure when that takes too
  // long.
  LoggingDnsmasq(std::uint16_t port, const std::string& hosts)
      : tmp_("vorn-dns-flood"), dir_(tmp_.path()) {
    std::ofstream(dir_ / "hosts") << hosts;
    pid_ = std::stoi(testing::run_command(
        "dnsmasq --keep-in-foreground --no-resolv --no-hosts --user=root --conf-file=/dev/null "
        "--pid-file= --bind-interfaces --listen-address=127.0.0.9 --port=" +
        std::to_string(port) + " --addn-hosts=" + (dir_ / "hosts").string() +
        " --log-queries --log-facility=" + (dir_ / "log").string() + " >/dev/null 2>&1 & echo $!"));
    const std::string probe = "dig @127.0.0.9 -p " + std::to_string(port) +
                              " +tries=1 +time=1 +short dnsmasq-probe.invalid";
    // The probe's reply does not matter; its line in the log does, as the tests count queries from
    // that file.
    EXPECT_TRUE(eventually([&] {
      testing::run_command(probe);
      return queries("dnsmasq-probe.invalid") > 0;
    }));
  }
  // Runs before the temporary directory is removed, as members are destroyed after this body.
  ~LoggingDnsmasq() { ::kill(pid_, SIGTERM); }
  // The A queries for `name` it has received.
  std::size_t queries(const std::string& name) const {
    // Opens the log afresh on each call, so a later call sees lines written since.
    std::ifstream log(dir_ / "log");
    // The trailing " from " ends the name, so "outside.example" does not also count a longer name
    // such as "outside.example.org".
    const std::string wanted = "query[A] " + name + " from ";
    std::size_t count = 0;
    for (std::string line; std::getline(log, line);) {
      if (line.find(wanted) != std::string::npos) ++count;
    }
    return count;
  }

 private:
  vorn::testing::TempDir tmp_;
  std::filesystem::path dir_;
  pid_t pid_ = -1;
};

// Asks `name` (A) under `id` and waits up to a second for the reply with that ID; a reply to an
// earlier question that came late is skipped.
std::optional<Datagram> ask_once(UdpClient& client, std::uint16_t id, const std::string& name,
                                 std::uint16_t port) {
  // The client waits a second in each receive, and the deadline below stops the skipping of late
  // replies from going on without end.
  client.set_wait(1000);
  const auto deadline = std::chrono::steady_clock::now() + 1s;
  client.send(testing::query_datagram(id, name, 1), "127.0.0.2", port);
  while (std::chrono::steady_clock::now() < deadline) {
    auto reply = client.receive();
    if (!reply) return std::nullopt;
    // The size test comes first, because the ID may be read from a complete header only.
    if (reply->size() >= 12 && testing::datagram_id(*reply) == id) return reply;
  }
  return std::nullopt;
}

// The flood test runs alone (see the CMake file): beside other busy tests the responder's
// threads cannot drain the flood, and the kernel drops the other task's queries with it.
class DnsFloodTest : public DnsServerTest {};

TEST_F(DnsFloodTest, AFloodFromOneTaskLeavesAnotherAnsweredAndTheUpstreamBounded) {
  // A default share, like the one start() passes on when it is given none, so the limits checked
  // at the end are those the server applied.
  const SourceShare share;  // the daemon's
  const std::uint16_t upstream_port = vorn::testing::reserve_ports();
  LoggingDnsmasq upstream(upstream_port, "192.0.2.44 outside.example\n192.0.2.45 other.example\n");
  // Gives the flooding address a task of its own, so that the warnings can be told apart by task
  // ID.
  scopes.update({TaskScope{server_test_id('t'), {ip("127.0.0.5")}, {server_test_id('n')}},
                 TaskScope{server_test_id('u'), {ip("127.0.0.6")}, {server_test_id('n')}}});
  logging::ScopedCapture capture("warn");
  start({at("127.0.0.9", upstream_port)}, bind_udp, 2000ms);

  // Task u floods with an outside name from four threads, 48,000 datagrams a second in all, 48
  // times its share.
  constexpr int kFloodPerThreadPerMs = 12;
  std::atomic<bool> flooding{true};
  std::atomic<std::size_t> sent{0};
  std::vector<std::thread> flooders;
  const auto flood_start = std::chrono::steady_clock::now();
  for (std::uint16_t i = 0; i < 4; ++i) {
    flooders.emplace_back([&, i] {
      UdpClient flooder("127.0.0.6");
      // Built once per thread, like the address below, to spend the time on sending: each round
      // has one millisecond for its 12 datagrams.
      const Datagram query = testing::query_datagram(i, "outside.example", 1);
      const auto to = testing::socket_address("127.0.0.2", port);
      auto next = std::chrono::steady_clock::now();
      while (flooding) {
        for (int k = 0; k < kFloodPerThreadPerMs; ++k) flooder.send(query, to);
        sent += kFloodPerThreadPerMs;
        // Moves the schedule on by a fixed step instead of counting from now, so a thread that
        // woke late sends its next rounds at once and the average rate holds.
        next += 1ms;
        std::this_thread::sleep_until(next);
      }
    });
  }
  // Lets the flood run well past the start before the other task asks its first question.
  std::this_thread::sleep_for(500ms);
  // Task t meanwhile asks for its own service and for another outside name, in turn.
  UdpClient asker("127.0.0.5");
  constexpr int kAsks = 40;
  int answered = 0;
  std::vector<double> latencies_ms;
  for (std::uint16_t id = 1; id <= kAsks; ++id) {
    // Odd IDs ask the table and even ones the upstream, 20 of each.
    const bool own = id % 2 == 1;
    const auto began = std::chrono::steady_clock::now();
    const auto reply = ask_once(asker, id, own ? "web" : "other.example", port);
    if (reply && testing::datagram_rcode(*reply) == 0 && testing::datagram_id(*reply) == id) {
      ++answered;
      latencies_ms.push_back(
          std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - began)
              .count());
    }
    std::this_thread::sleep_for(20ms);
  }
  // Must be cleared before the joins, since the flooding loops run until they see it.
  flooding = false;
  for (auto& flooder : flooders) flooder.join();
  // Taken after the joins, so the span covers every flood datagram and the limit computed from it
  // below is not too low.
  const double flood_seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - flood_start).count();
  std::sort(latencies_ms.begin(), latencies_ms.end());
  std::cout << "[ measured ] " << sent << " flood datagrams in " << flood_seconds << " s; "
            << answered << " of " << kAsks << " lookups answered, median "
            << (latencies_ms.empty() ? 0.0 : latencies_ms[latencies_ms.size() / 2]) << " ms\n";

  // At least 36 of 40. Even if all 20 table lookups succeed, 16 of the 20 forwarded ones have to
  // as well, so the table's answers cannot hide a starved upstream path.
  EXPECT_GE(answered, kAsks * 9 / 10);
  // The forwards already out come back within the upstream timeout.
  std::this_thread::sleep_for(500ms);
  const std::size_t forwarded = upstream.queries("outside.example");
  std::cout << "[ measured ] the upstream saw " << forwarded << " queries of the flood\n";
  // The most that a share lets through: the burst once, then the rate for each second. At 1,000 a
  // second, a flood of two seconds may cost the upstream the burst plus 2,000 queries.
  EXPECT_LE(static_cast<double>(forwarded), share.burst + share.rate * flood_seconds);
  // The flooder keeps its share.
  EXPECT_GE(forwarded, share.burst);
  EXPECT_GE(capture.count({.level = Level::warn,
                           .message = "DNS client beyond its share of queries; dropping them "
                                      "unanswered",
                           .fields = {{"task_id", server_test_id('u').str()}}}),
            1U);
  // No warning may name task t, so its own slow lookups were never taken for a flood.
  EXPECT_EQ(capture.count({.fields = {{"task_id", server_test_id('t').str()}}}), 0U);
}

TEST_F(DnsServerTest, AnAnswerWithTheWrongIdIsSkippedAndTheRightOneRelayedUnchanged) {
  const std::uint16_t upstream_port = vorn::testing::reserve_ports();
  // Sends the mismatched answer first, so the right one is relayed only if the forward keeps
  // waiting after a packet it rejects.
  FakeUpstream upstream("127.0.0.9", upstream_port, [](const Datagram& query) {
    const auto id = testing::datagram_id(query);
    return std::vector<Datagram>{FakeUpstream::answer_for(query, id + 1),
                                 FakeUpstream::answer_for(query, id)};
  });
  start({at("127.0.0.9", upstream_port)});
  UdpClient client("127.0.0.6");
  const Datagram query = testing::query_datagram(4242, "outside.example", 1);
  const auto reply = client.ask(query, "127.0.0.2", port);
  ASSERT_TRUE(reply);
  // The responder asks upstream under an ID of its own, so this equality also shows that the
  // client's 4242 was put back.
  EXPECT_EQ(*reply, FakeUpstream::answer_for(query, 4242));
}

TEST_F(DnsServerTest, OnlyTheUpstreamsAnswerToTheQuestionItWasAskedIsRelayed) {
  const std::uint16_t upstream_port = vorn::testing::reserve_ports();
  // Keeps the upstream silent until the forged packet is on its way, so the forgery reaches the
  // waiting socket before the true answer.
  testing::Gate gate;
  FakeUpstream upstream("127.0.0.9", upstream_port, [&](const Datagram& query) {
    const auto id = testing::datagram_id(query);
    gate.wait();
    // Under the query's own ID: another name, another type; then another ID; then the answer.
    return std::vector<Datagram>{
        FakeUpstream::answer_for(testing::query_datagram(id, "other.example", 1), id),
        FakeUpstream::answer_for(testing::query_datagram(id, "outside.example", 28), id),
        FakeUpstream::answer_for(query, id + 1), FakeUpstream::answer_for(query, id)};
  });
  logging::ScopedCapture capture;
  start({at("127.0.0.9", upstream_port)}, bind_udp, 60s);
  UdpClient client("127.0.0.6");
  const Datagram query = testing::query_datagram(4242, "outside.example", 1);
  client.send(query, "127.0.0.2", port);
  // From here on the fake upstream knows the ID and source address that the responder used, which
  // the forgery below needs.
  ASSERT_TRUE(eventually([&] { return upstream.queries() == 1; }));
  // A perfect forgery (the ID and question on the wire) from another address comes first.
  UdpClient forger("127.0.0.10");
  Datagram forged = FakeUpstream::answer_for(upstream.received()[0],
                                             testing::datagram_id(upstream.received()[0]));
  // The extra byte makes the forgery differ from the true answer; without it, relaying the wrong
  // packet would pass the comparison below.
  forged.push_back(0xdd);
  forger.send(forged, upstream.senders()[0]);
  gate.open();
  EXPECT_EQ(client.receive(), FakeUpstream::answer_for(query, 4242));
  client.set_wait(300);
  EXPECT_FALSE(client.receive());  // nothing else reaches the client
  // Three, though four packets were wrong: the two other questions and the other ID. The one from
  // the foreign address is not reported with this message.
  EXPECT_EQ(capture.count({.message = "ignoring an upstream packet that does not match the query"}),
            3U);
}

TEST_F(DnsServerTest, QueriesUnderTheSameClientIdLeaveUnderTheirOwnIdsAndGetTheirOwnAnswers) {
  const std::uint16_t upstream_port = vorn::testing::reserve_ports();
  testing::Gate gate;
  FakeUpstream upstream("127.0.0.9", upstream_port, [&](const Datagram& query) {
    gate.wait();
    return std::vector<Datagram>{FakeUpstream::answer_for(query, testing::datagram_id(query))};
  });
  start({at("127.0.0.9", upstream_port)}, bind_udp, 60s);
  UdpClient first("127.0.0.6");
  UdpClient second("127.0.0.7");
  // Both clients use ID 7 throughout, for names of their own and for one name both ask.
  std::vector<Datagram> first_asks;
  std::vector<Datagram> second_asks;
  // Even numbers go to the first client and odd ones to the second, 12 names each; with
  // "same.example" each asks 13 times, 26 queries in all.
  for (int i = 0; i < 24; ++i) {
    (i % 2 == 0 ? first_asks : second_asks)
        .push_back(testing::query_datagram(7, "name" + std::to_string(i) + ".example", 1));
  }
  first_asks.push_back(testing::query_datagram(7, "same.example", 1));
  second_asks.push_back(testing::query_datagram(7, "same.example", 1));
  for (std::size_t i = 0; i < first_asks.size(); ++i) {
    first.send(first_asks[i], "127.0.0.2", port);
    second.send(second_asks[i], "127.0.0.2", port);
  }
  // All 26 are outstanding together while the gate is closed, which is when equal IDs on one
  // socket would clash.
  ASSERT_TRUE(eventually([&] { return upstream.queries() == 26; }));
  const auto received = upstream.received();
  const auto senders = upstream.senders();
  std::set<std::pair<std::uint16_t, std::uint16_t>> on_the_wire;  // source port and ID
  std::size_t client_ids = 0;
  for (std::size_t i = 0; i < received.size(); ++i) {
    on_the_wire.insert({ntohs(senders[i].sin_port), testing::datagram_id(received[i])});
    if (testing::datagram_id(received[i]) == 7) ++client_ids;
  }
  // Source port and ID together must tell the queries apart. The count of 26 also shows that the
  // two "same.example" queries go out separately and are not merged into one.
  EXPECT_EQ(on_the_wire.size(), 26U);
  EXPECT_LE(client_ids, 1U);  // the client's ID does not travel on, but by chance
  gate.open();
  for (auto* side : {&first, &second}) {
    const auto& asks = side == &first ? first_asks : second_asks;
    // Replies may come in any order, hence the sorted collections; as multisets they still reveal
    // a doubled answer or one that belongs to the other client.
    std::multiset<Datagram> wanted;
    for (const auto& ask : asks) wanted.insert(FakeUpstream::answer_for(ask, 7));
    std::multiset<Datagram> got;
    for (std::size_t i = 0; i < asks.size(); ++i) {
      const auto reply = side->receive();
      ASSERT_TRUE(reply);
      got.insert(*reply);
    }
    EXPECT_EQ(got, wanted);
  }
}

TEST_F(DnsServerTest, SilentUpstreamsGiveServfailAfterTwoAttempts) {
  const std::uint16_t base = vorn::testing::reserve_ports();
  const auto silent = [](const Datagram&) { return std::vector<Datagram>{}; };
  FakeUpstream first("127.0.0.9", base, silent);
  FakeUpstream second("127.0.0.10", base, silent);
  FakeUpstream third("127.0.0.11", base, silent);
  logging::ScopedCapture capture;
  // Three upstreams with a limit of two tries: at 200 ms each, SERVFAIL is due after about 400 ms
  // and the third must never be asked.
  start({at("127.0.0.9", base), at("127.0.0.10", base), at("127.0.0.11", base)});
  UdpClient client("127.0.0.6");
  const auto reply =
      client.ask(testing::query_datagram(9, "outside.example", 1), "127.0.0.2", port);
  ASSERT_TRUE(reply);
  EXPECT_EQ(testing::datagram_rcode(*reply), 2);  // SERVFAIL
  EXPECT_EQ(first.queries() + second.queries() + third.queries(), 2U);
  EXPECT_EQ(third.queries(), 0U);
  EXPECT_EQ(capture.count({.level = Level::warn,
                           .message = "no upstream answered; answering SERVFAIL",
                           .fields = {{"name", "outside.example."}}}),
            1U);
}

TEST_F(DnsServerTest, OwnListenersAmongTheUpstreamsAreSkippedUncounted) {
  const std::uint16_t upstream_port = vorn::testing::reserve_ports();
  FakeUpstream upstream("127.0.0.9", upstream_port, [](const Datagram& query) {
    return std::vector<Datagram>{FakeUpstream::answer_for(query, testing::datagram_id(query))};
  });
  logging::ScopedCapture capture;
  // The two own addresses equal the limit of two upstreams per query. If skipping one used up a
  // try, the real upstream in third place would never be reached.
  start({at("127.0.0.2", port), at("127.0.0.2", port), at("127.0.0.9", upstream_port)});
  UdpClient client("127.0.0.6");
  const Datagram query = testing::query_datagram(5, "outside.example", 1);
  EXPECT_EQ(client.ask(query, "127.0.0.2", port), FakeUpstream::answer_for(query, 5));
  EXPECT_EQ(capture.count({.message = "skipping upstream: it is one of our own listeners"}), 2U);
  stop();

  // stop() cancelled the old token, and a server started with it would stop at once.
  token = CancellationToken();
  // With itself as sole upstream nothing is left to ask, so the client gets SERVFAIL; a query sent
  // to its own listener would come back to be forwarded again.
  start({at("127.0.0.2", port)});
  const auto reply = client.ask(query, "127.0.0.2", port);
  ASSERT_TRUE(reply);
  EXPECT_EQ(testing::datagram_rcode(*reply), 2);
}

// A held upstream, each query answered once the gate opens.
FakeUpstream::Reply held_answers(testing::Gate& gate) {
  // Keeps a reference, so the gate has to outlive the upstream; tests get that by declaring the
  // gate first.
  return [&gate](const Datagram& query) {
    gate.wait();
    return std::vector<Datagram>{FakeUpstream::answer_for(query, testing::datagram_id(query))};
  };
}

// Receives `count` replies: their IDs by rcode.
std::map<int, std::set<std::uint16_t>> replies_by_rcode(UdpClient& client, std::size_t count) {
  std::map<int, std::set<std::uint16_t>> out;
  for (std::size_t i = 0; i < count; ++i) {
    const auto reply = client.receive();
    // Stops at the first missing reply, which leaves the result short so that the caller's
    // comparison fails. A repeated ID also shortens it, as the sets hold each ID once.
    if (!reply) break;
    out[testing::datagram_rcode(*reply)].insert(testing::datagram_id(*reply));
  }
  return out;
}

std::set<std::uint16_t> ids(std::uint16_t first, std::uint16_t last) {
  std::set<std::uint16_t> out;
  // Both ends are included. `last` must stay below 65535, the largest value of the type, or the
  // condition would never turn false.
  for (std::uint16_t id = first; id <= last; ++id) out.insert(id);
  return out;
}

// A resolver keeps more queries outstanding than the responder has in flight (dnsperf 100,
// dnsmasq's own limit 150): within its share, every one is answered as the upstream answers.
TEST_F(DnsServerTest, AClientWithinItsShareHasEveryForwardAnsweredBeyondThoseInFlight) {
  const std::uint16_t upstream_port = vorn::testing::reserve_ports();
  testing::Gate gate;
  FakeUpstream upstream("127.0.0.9", upstream_port, held_answers(gate));
  logging::ScopedCapture capture;
  // The held forwards must outlast the test's steps, not time out under them.
  start({at("127.0.0.9", upstream_port)}, bind_udp, 60s, {64, 4096});
  UdpClient client("127.0.0.6");
  for (std::uint16_t id = 1; id <= 200; ++id) {
    client.send(testing::query_datagram(id, "outside.example", 1), "127.0.0.2", port);
  }
  // Exactly the in-flight limit reaches the upstream; the other 136 queries wait inside the
  // responder until the gate opens.
  ASSERT_TRUE(eventually([&] { return upstream.queries() == 64; }));
  gate.open();
  const auto replies = replies_by_rcode(client, 200);
  EXPECT_EQ(replies, (std::map<int, std::set<std::uint16_t>>{{0, ids(1, 200)}}));
  EXPECT_EQ(upstream.queries(), 200U);
  EXPECT_EQ(capture.count({.message = "forward queue full; answering SERVFAIL"}), 0U);
}

// When every waiting place is taken, the client holding the most of them gives up its newest:
// a second client's queries are answered beside a flood, the flood's beyond its part are not.
TEST_F(DnsServerTest, AFloodBeyondTheWaitingPlacesLosesItsOwnQueriesNotAnotherClients) {
  const std::uint16_t upstream_port = vorn::testing::reserve_ports();
  testing::Gate gate;
  FakeUpstream upstream("127.0.0.9", upstream_port, held_answers(gate));
  logging::ScopedCapture capture;
  // Four forwards in flight and eight waiting, small enough to follow each query by its ID.
  start({at("127.0.0.9", upstream_port)}, bind_udp, 60s, {4, 8});
  UdpClient flood("127.0.0.7");
  for (std::uint16_t id = 1; id <= 30; ++id) {
    flood.send(testing::query_datagram(id, "outside.example", 1), "127.0.0.2", port);
  }
  // 4 in flight, 8 waiting, the last 18 refused at once.
  EXPECT_EQ(replies_by_rcode(flood, 18),
            (std::map<int, std::set<std::uint16_t>>{{2, ids(13, 30)}}));
  // The 18 refusals were read first, so the flood has been dealt with in full before this client
  // asks. Each of its three queries then takes a waiting place from the flood, newest first: 12,
  // 11 and 10.
  UdpClient client("127.0.0.6");
  for (std::uint16_t id = 1; id <= 3; ++id) {
    client.send(testing::query_datagram(id, "outside.example", 1), "127.0.0.2", port);
  }
  EXPECT_EQ(replies_by_rcode(flood, 3), (std::map<int, std::set<std::uint16_t>>{{2, ids(10, 12)}}));
  // The 18 refused on arrival and the 3 pushed out later make 21.
  EXPECT_EQ(capture.count({.level = Level::warn,
                           .message = "forward queue full; answering SERVFAIL",
                           .fields = {{"inflight", "4"}}}),
            21U);
  gate.open();
  EXPECT_EQ(replies_by_rcode(client, 3), (std::map<int, std::set<std::uint16_t>>{{0, ids(1, 3)}}));
  // What the flood keeps is its 4 in flight and the 5 oldest of its 8 waiting, IDs 1 to 9.
  EXPECT_EQ(replies_by_rcode(flood, 9), (std::map<int, std::set<std::uint16_t>>{{0, ids(1, 9)}}));
}

TEST_F(DnsServerTest, TheSixteenthReceiveFailureInARowStopsTheListener) {
  logging::ScopedCapture capture;
  start({}, [](const auto& executor, const Udp::endpoint& address) {
    // Wraps the socket on success alone; a bind error passes through map() unchanged and start()
    // reports it.
    return bind_udp(executor, address).map([](std::shared_ptr<DatagramSocket> socket) {
      return std::shared_ptr<DatagramSocket>(std::make_shared<FailingSocket>(socket, 16));
    });
  });
  ASSERT_TRUE(eventually([&] { return !server->all_listening(); }));
  // Each failure is logged, the last one too, and giving up adds a single error record.
  EXPECT_EQ(capture.count({.level = Level::warn, .message = "DNS listener receive failed"}), 16U);
  EXPECT_EQ(capture.count({.level = Level::error,
                           .message = "DNS listener giving up after 16 consecutive errors"}),
            1U);
}

TEST_F(DnsServerTest, FifteenFailuresAndADatagramKeepTheListener) {
  logging::ScopedCapture capture;
  start({}, [](const auto& executor, const Udp::endpoint& address) {
    return bind_udp(executor, address).map([](std::shared_ptr<DatagramSocket> socket) {
      return std::shared_ptr<DatagramSocket>(std::make_shared<FailingSocket>(socket, 15));
    });
  });
  UdpClient client("127.0.0.5");
  // Sent while the receives may still be failing; the query waits in the kernel until the
  // sixteenth receive reaches the real socket.
  const auto reply = client.ask(testing::query_datagram(3, "web", 1), "127.0.0.2", port);
  ASSERT_TRUE(reply);
  EXPECT_EQ(testing::datagram_rcode(*reply), 0);
  EXPECT_TRUE(server->all_listening());
  // Exactly one record carries the count 15, so the failures were counted as one unbroken run that
  // stopped one short of the limit.
  EXPECT_EQ(capture.count({.level = Level::warn,
                           .message = "DNS listener receive failed",
                           .fields = {{"consecutive_errors", "15"}}}),
            1U);
  EXPECT_EQ(capture.count({.level = Level::error}), 0U);
}

TEST_F(DnsServerTest, BindFailuresNameTheAddressAndKeepNothing) {
  const auto none = DnsServer::bind(rt.executor(), DnsServerConfig{});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().text(), "the DNS responder needs at least one listener address");
  DnsServerConfig config;
  config.listeners = {at("127.0.0.2", port), at("192.0.2.1", port)};
  const auto foreign = DnsServer::bind(rt.executor(), config);
  ASSERT_FALSE(foreign);
  // rfind() with position 0 tests for a prefix; the system's own error text follows it and is left
  // open.
  EXPECT_EQ(foreign.error().text().rfind(
                "cannot bind the DNS responder to 192.0.2.1:" + std::to_string(port) + ": ", 0),
            0U)
      << foreign.error().text();
  start();  // the first address was released
}

TEST_F(DnsServerTest, JoinWaitsForForwardsSoTheAddressBindsAgainAndTheClientIsAnswered) {
  const std::uint16_t upstream_port = vorn::testing::reserve_ports();
  FakeUpstream upstream("127.0.0.9", upstream_port, [](const Datagram& query) {
    // Longer than the fixture's usual upstream timeout, hence the 5 s passed to start(), so the
    // forward is still waiting when the server is told to stop.
    std::this_thread::sleep_for(1500ms);
    return std::vector<Datagram>{FakeUpstream::answer_for(query, testing::datagram_id(query))};
  });
  start({at("127.0.0.9", upstream_port)}, bind_udp, 5s);
  UdpClient client("127.0.0.6");
  const Datagram query = testing::query_datagram(11, "outside.example", 1);
  client.send(query, "127.0.0.2", port);
  // Makes sure that the forward is under way; otherwise the cancellation could come before the
  // listener has read the query.
  ASSERT_TRUE(eventually([&] { return upstream.queries() == 1; }));
  stop();
  // The reply was sent before stop() returned and has been waiting in the client's socket since.
  EXPECT_EQ(client.receive(), FakeUpstream::answer_for(query, 11));
  token = CancellationToken();
  // Binds the same address and port at once; a socket left open by the first server would make
  // this fail.
  start();
}

}  // namespace
}  // namespace vorn::overlay::dns
