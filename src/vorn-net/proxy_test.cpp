/*
 * Tests the header bytes directly and the proxy end to end over real loopback sockets. The fixture
 * runs a ProxyManager on its own runtime, and each test gives it a wanted set through serve or
 * update. Blocking clients made by dial or fetch then connect to the published port, while
 * RecordingMember threads play the members and keep the headers they receive. Results are judged
 * by the bytes that come back, the recorded headers and the captured log events. Rotation is
 * predictable because fetch reads one connection to its end before the next is opened.
 */
#include "vorn-net/proxy.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/ip/address.hpp>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "vorn-base/async/runtime.hpp"
#include "vorn-base/log/log_capture.hpp"
#include "vorn-base/process/runner.hpp"
#include "vorn-base/testing/async_run.hpp"
#include "vorn-base/testing/free_ports.hpp"
#include "vorn-base/testing/temp_dir.hpp"

namespace vorn::net {
namespace {

using boost::asio::ip::tcp;

tcp::endpoint ep(std::string_view address, std::uint16_t port) {
  return {boost::asio::ip::make_address(std::string(address)), port};
}

// Two upper-case digits per byte, so a failed comparison can be read byte by byte against the
// expected text.
std::string hex(const std::vector<std::uint8_t>& bytes) {
  std::string out;
  for (auto b : bytes) out += fmt::format("{:02X}", b);
  return out;
}

TEST(ProxyHeader, NamesClientAndMemberOverIpv4AndIsLocalOtherwise) {
  EXPECT_EQ(hex(proxy_v2_header(ep("10.0.0.5", 40000), ep("10.1.0.2", 80))),
            "0D0A0D0A000D0A515549540A"
            "21"
            "11"
            "000C"
            "0A000005"
            "0A010002"
            "9C40"
            "0050");
  // One IPv6 end on either side is enough for the header without addresses.
  const struct {
    const char* source;
    const char* destination;
  } local_cases[] = {{"::1", "10.1.0.2"}, {"10.0.0.5", "fe80::1"}, {"::ffff:10.0.0.5", "::1"}};
  for (const auto& c : local_cases) {
    const auto header = proxy_v2_header(ep(c.source, 1), ep(c.destination, 2));
    EXPECT_EQ(hex(header), "0D0A0D0A000D0A515549540A20000000") << c.source << " " << c.destination;
  }
}

// ---- blocking sockets for the far ends ----

struct ProxyFd {
  int fd = -1;
  explicit ProxyFd(int f = -1) : fd(f) {}
  ProxyFd(ProxyFd&& o) noexcept : fd(std::exchange(o.fd, -1)) {}
  // Swaps rather than closes: the previous descriptor passes to `o`, whose destructor closes it.
  ProxyFd& operator=(ProxyFd&& o) noexcept {
    std::swap(fd, o.fd);
    return *this;
  }
  ~ProxyFd() {
    if (fd >= 0) ::close(fd);
  }
};

sockaddr_in proxy_sockaddr(std::string_view address, std::uint16_t port) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  ::inet_pton(AF_INET, std::string(address).c_str(), &sa.sin_addr);
  return sa;
}

// Reads give up after 20 s instead of hanging the test run.
void proxy_read_limit(int fd) {
  timeval tv{20, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}

// False on end of stream, an error or the read limit. `out` has the full size even then, so its
// contents count only when the result is true.
bool read_exact(int fd, std::size_t n, std::vector<std::uint8_t>& out) {
  out.resize(n);
  std::size_t got = 0;
  while (got < n) {
    const ssize_t r = ::read(fd, out.data() + got, n - got);
    if (r <= 0) return false;
    got += static_cast<std::size_t>(r);
  }
  return true;
}

// Everything until end of stream; "<timeout>" appended when the read limit was reached.
std::string read_to_end(int fd) {
  std::string out;
  char buf[4096];
  for (;;) {
    const ssize_t r = ::read(fd, buf, sizeof buf);
    if (r == 0) return out;
    // errno tells the read limit from a real failure. The marker becomes part of the text, so a
    // comparison fails visibly instead of passing on a shortened answer.
    if (r < 0) return out + (errno == EAGAIN || errno == EWOULDBLOCK ? "<timeout>" : "<error>");
    out.append(buf, static_cast<std::size_t>(r));
  }
}

void write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    // MSG_NOSIGNAL makes a closed peer an ordinary error here; a SIGPIPE would end the whole test
    // process. The write then stops silently, and the test notices by what it reads.
    const ssize_t w = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (w <= 0) return;
    data.remove_prefix(static_cast<std::size_t>(w));
  }
}

// A connection to the proxy from 127.0.0.1; none when refused.
std::optional<ProxyFd> dial(std::uint16_t port) {
  ProxyFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  auto sa = proxy_sockaddr("127.0.0.1", port);
  // On failure the descriptor is closed by ProxyFd when the function returns.
  if (::connect(fd.fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) return std::nullopt;
  proxy_read_limit(fd.fd);
  return fd;
}

std::uint16_t local_port_of(int fd) {
  sockaddr_in sa{};
  socklen_t len = sizeof sa;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  return ntohs(sa.sin_port);
}

// A task endpoint behind the proxy: reads and records the 28-byte header of every connection,
// then serves it with `serve` on its own thread.
class RecordingMember {
 public:
  using Serve = std::function<void(int fd)>;
  RecordingMember(std::string address, Serve serve)
      : address_(std::move(address)), serve_(std::move(serve)) {
    listener_ = ProxyFd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    const int on = 1;
    ::setsockopt(listener_.fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    // Port 0 lets the kernel choose a free port, which is read back after the bind. Several
    // members can therefore share 127.0.0.1.
    auto sa = proxy_sockaddr(address_, 0);
    EXPECT_EQ(::bind(listener_.fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    EXPECT_EQ(::listen(listener_.fd, 64), 0);
    port_ = local_port_of(listener_.fd);
    // Started last, when port_ is set and the members declared below the thread have been
    // constructed.
    thread_ = std::thread([this] { accept_loop(); });
  }
  // The shutdown wakes the blocked accept4, which fails and ends the loop. The accept thread is
  // joined first, so served_ no longer grows while its threads are joined. A connection still
  // being served holds the destructor up until it ends.
  ~RecordingMember() {
    ::shutdown(listener_.fd, SHUT_RDWR);
    thread_.join();
    for (auto& t : served_) t.join();
  }
  // Answers its name and closes.
  static Serve named(std::string name) {
    return [name](int fd) { write_all(fd, name); };
  }
  ProxyEndpoint endpoint() const { return {*core::Ipv4Addr::parse(address_), port_}; }
  tcp::endpoint tcp_endpoint() const { return ep(address_, port_); }
  std::vector<std::vector<std::uint8_t>> headers() const {
    std::lock_guard lock(mutex_);
    return headers_;
  }
  std::size_t accepted() const { return accepted_.load(); }

 private:
  void accept_loop() {
    for (;;) {
      const int fd = ::accept4(listener_.fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) return;
      // Counted before the header is read, so a bare connection shows up too. A count of 0 means
      // the member was not dialled at all.
      ++accepted_;
      served_.emplace_back([this, fd] {
        ProxyFd conn(fd);
        proxy_read_limit(fd);
        std::vector<std::uint8_t> header;
        // A connection that ends before 28 bytes is neither recorded nor served.
        if (!read_exact(fd, 28, header)) return;
        {
          // Recorded before serve_ answers, so a test that has read the answer will find the
          // header in headers().
          std::lock_guard lock(mutex_);
          headers_.push_back(header);
        }
        serve_(fd);
      });
    }
  }
  std::string address_;
  Serve serve_;
  ProxyFd listener_;
  std::uint16_t port_ = 0;
  std::thread thread_;
  std::vector<std::thread> served_;
  mutable std::mutex mutex_;
  std::vector<std::vector<std::uint8_t>> headers_;
  std::atomic<std::size_t> accepted_{0};
};

// An endpoint nothing listens on (connections are refused).
ProxyEndpoint refusing(std::string_view address) {
  return {*core::Ipv4Addr::parse(address), vorn::testing::reserve_ports()};
}

struct ProxyFixture : ::testing::Test {
  Runtime rt{Runtime::Options{.worker_threads = 2}};
  CancellationToken shutdown;
  std::shared_ptr<ProxyManager> proxy = ProxyManager::create(shutdown);
  std::uint16_t port = vorn::testing::reserve_ports();
  // Captures from debug level, since the messages on refused members and an empty pool are logged
  // at debug.
  logging::ScopedCapture capture{"debug"};

  // Clears the listeners while the runtime is still alive to run the coroutine.
  void TearDown() override {
    shutdown.cancel();
    update({});
  }
  void update(ProxyWanted wanted) { vorn::testing::run_on(rt, proxy->update(std::move(wanted))); }
  // Each call hands over the complete wanted set, so a listener on any other port is removed by
  // it.
  void serve(std::vector<ProxyEndpoint> members) {
    update({{ProxyKey{port, core::PortProtocol::Tcp}, std::move(members)}});
  }
  // One connection's whole answer.
  std::string fetch() {
    auto fd = dial(port);
    if (!fd) return "<refused>";
    return read_to_end(fd->fd);
  }
  std::size_t count(std::string_view message) {
    return capture.count({.target = std::string(kProxyTarget), .message = std::string(message)});
  }
  // The proxy's events so far, one a line with their fields: what a failed dial is told with.
  std::string proxy_log() const {
    std::string out;
    for (const auto& event : capture.matching({.target = std::string(kProxyTarget)})) {
      out += event.message;
      for (const auto& field : event.fields) {
        out += " " + field.name + "=" + event.field_text(field.name).value_or("?");
      }
      out += "\n";
    }
    return out;
  }
  // Whether the published port can be bound again (the listener has let go of it).
  static bool port_free_eventually(std::uint16_t p) {
    // Polls for up to about 5 s (500 times 10 ms). The accept loop closes its socket only after it
    // has seen the cancellation, so the port may still be held when update returns.
    for (int i = 0; i < 500; ++i) {
      if (vorn::testing::free_ports_detail::bindable(p)) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
};

std::vector<std::uint8_t> expected_header(const tcp::endpoint& client,
                                          const tcp::endpoint& member) {
  return proxy_v2_header(client, member);
}

TEST_F(ProxyFixture, ConnectionsRotateOverTheMembersAndEachGetsTheHeader) {
  RecordingMember a("127.0.0.1", RecordingMember::named("a"));
  RecordingMember b("127.0.0.1", RecordingMember::named("b"));
  RecordingMember c("127.0.0.1", RecordingMember::named("c"));
  serve({a.endpoint(), b.endpoint(), c.endpoint()});
  std::string order;
  for (int i = 0; i < 6; ++i) order += fetch();
  // The counter runs from 0 to 5 over three members, giving the indexes 0 1 2 0 1 2.
  EXPECT_EQ(order, "abcabc");
  EXPECT_EQ(count("proxy listener bound (PROXY protocol v2)"), 1U);
  const auto headers = a.headers();
  // Member a got picks 0 and 3. Only the first 16 bytes are compared below, as the addresses and
  // ports follow them and the client port is not fixed.
  ASSERT_EQ(headers.size(), 2U);
  EXPECT_EQ(hex(std::vector<std::uint8_t>(headers[0].begin(), headers[0].begin() + 16)),
            "0D0A0D0A000D0A515549540A2111000C");
}

TEST_F(ProxyFixture, RefusedMembersAreSkippedAtMostOnceAndTwoAttemptsAtMost) {
  RecordingMember good("127.0.0.1", RecordingMember::named("good"));
  RecordingMember third("127.0.0.1", RecordingMember::named("third"));
  const auto dead1 = refusing("127.0.0.1");
  const auto dead2 = refusing("127.0.0.1");

  // The first refusing: the next one serves, and the header names the client and that member.
  serve({dead1, good.endpoint()});
  auto fd = dial(port);
  ASSERT_TRUE(fd) << "port " << port << ": " << std::strerror(errno) << "\n" << proxy_log();
  // Read while the socket is open; this is the source port the header has to carry.
  const std::uint16_t client_port = local_port_of(fd->fd);
  EXPECT_EQ(read_to_end(fd->fd), "good");
  ASSERT_EQ(good.headers().size(), 1U);
  EXPECT_EQ(good.headers()[0], expected_header(ep("127.0.0.1", client_port), good.tcp_endpoint()));
  EXPECT_EQ(count("proxy member refused; trying the next"), 1U);

  // One refusing member: one attempt, the second pick is the same member, the client is closed.
  capture.clear();
  serve({dead1});
  EXPECT_EQ(fetch(), "");
  EXPECT_EQ(count("proxy member refused; trying the next"), 1U);

  // The first two refusing: closed after two attempts, the third never dialled.
  capture.clear();
  // Removing the listener discards its counter, which stands at 4 after four picks. Kept, it would
  // start at 4 % 3 = 1 and reach the third member on the second attempt. A new listener starts at
  // 0 and meets both refusing members.
  update({});
  // The old socket must be gone first: a port that is still being listened on cannot be bound
  // again.
  ASSERT_TRUE(port_free_eventually(port));
  serve({dead1, dead2, third.endpoint()});
  EXPECT_EQ(fetch(), "");
  EXPECT_EQ(count("proxy member refused; trying the next"), 2U);
  EXPECT_EQ(third.accepted(), 0U);
}

TEST_F(ProxyFixture, AnEmptyPoolClosesTheConnectionAndUdpGetsNoListener) {
  // A listener is bound even without members, so the client is accepted and then closed, not
  // refused.
  serve({});
  EXPECT_EQ(fetch(), "");
  EXPECT_EQ(count("proxy pool is empty; connection closed"), 1U);

  capture.clear();
  const std::uint16_t udp_port = vorn::testing::reserve_ports();
  RecordingMember a("127.0.0.1", RecordingMember::named("a"));
  update({{ProxyKey{udp_port, core::PortProtocol::Udp}, {a.endpoint()}}});
  // The TCP listener went because the new set does not name it, and the UDP key is skipped, so no
  // key is left.
  EXPECT_TRUE(vorn::testing::run_on(rt, proxy->listening()).empty());
  EXPECT_FALSE(dial(udp_port));
  EXPECT_EQ(capture.count({.target = std::string(kProxyTarget)}), 1U);  // the removal of `port`
}

TEST_F(ProxyFixture, AnEmptyWantedSetRemovesEveryListenerAndFreesThePorts) {
  const std::uint16_t second = vorn::testing::reserve_ports();
  RecordingMember a("127.0.0.1", RecordingMember::named("a"));
  update({{ProxyKey{port, core::PortProtocol::Tcp}, {a.endpoint()}},
          {ProxyKey{second, core::PortProtocol::Tcp}, {a.endpoint()}}});
  EXPECT_EQ(fetch(), "a");
  update({});
  EXPECT_EQ(count("proxy listener removed"), 2U);
  EXPECT_TRUE(vorn::testing::run_on(rt, proxy->listening()).empty());
  EXPECT_TRUE(port_free_eventually(port));
  EXPECT_TRUE(port_free_eventually(second));
}

TEST_F(ProxyFixture, ANewMemberListKeepsTheListenerAndTheRotationCounter) {
  RecordingMember a("127.0.0.1", RecordingMember::named("a"));
  RecordingMember b("127.0.0.1", RecordingMember::named("b"));
  RecordingMember c("127.0.0.1", RecordingMember::named("c"));
  RecordingMember d("127.0.0.1", RecordingMember::named("d"));
  serve({a.endpoint(), b.endpoint()});
  EXPECT_EQ(fetch(), "a") << proxy_log();
  // Two connections follow on the new list: counter 1 gives 1 % 2 = 1, which is d, and counter 2
  // gives index 0, which is c.
  serve({c.endpoint(), d.endpoint()});
  EXPECT_EQ(fetch(), "d");  // the counter stood at 1
  EXPECT_EQ(fetch(), "c");
  EXPECT_EQ(count("proxy listener bound (PROXY protocol v2)"), 1U);
  EXPECT_EQ(count("proxy listener removed"), 0U);
}

TEST_F(ProxyFixture, APortHeldElsewhereFailsEachUpdateUntilFree) {
  RecordingMember a("127.0.0.1", RecordingMember::named("a"));
  std::optional<ProxyFd> holder(ProxyFd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)));
  auto sa = proxy_sockaddr("0.0.0.0", port);
  // Takes the reserved port over as any server does (the reservation holds it for such a bind).
  const int on = 1;
  ASSERT_EQ(::setsockopt(holder->fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on), 0);
  ASSERT_EQ(::bind(holder->fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  // Listening is what makes the proxy's bind fail although both sockets set SO_REUSEADDR.
  ASSERT_EQ(::listen(holder->fd, 1), 0);
  serve({a.endpoint()});
  // The failed key was not stored, so the second call binds again and logs a second error.
  serve({a.endpoint()});
  EXPECT_EQ(capture.count({.level = logging::Level::error,
                           .message = "proxy listener failed to bind",
                           .fields = {{"port", std::to_string(port)}}}),
            2U);
  holder.reset();
  serve({a.endpoint()});
  // This call finds the listener held and only replaces its members, so the count of bound
  // listeners stays at 1.
  serve({a.endpoint()});
  EXPECT_EQ(count("proxy listener bound (PROXY protocol v2)"), 1U);
  EXPECT_EQ(count("proxy listener failed to bind"), 2U);
  EXPECT_EQ(fetch(), "a");
}

TEST_F(ProxyFixture, ARemovedListenersRelayRunsOn) {
  // Echoes every line until the client half-closes.
  RecordingMember echo("127.0.0.1", [](int fd) {
    char buf[256];
    for (;;) {
      const ssize_t r = ::read(fd, buf, sizeof buf);
      if (r <= 0) return;
      write_all(fd, std::string_view(buf, static_cast<std::size_t>(r)));
    }
  });
  serve({echo.endpoint()});
  auto fd = dial(port);
  ASSERT_TRUE(fd);
  write_all(fd->fd, "one");
  char buf[3];
  // Getting "one" back proves the relay was connected before the listener is removed; otherwise
  // the test could pass or fail by timing.
  ASSERT_EQ(::recv(fd->fd, buf, 3, MSG_WAITALL), 3);
  update({});
  EXPECT_EQ(count("proxy listener removed"), 1U);
  write_all(fd->fd, "two");
  ::shutdown(fd->fd, SHUT_WR);
  // The cancel reaches the accept loop, while the relay does not watch the token. The half-close
  // ends the echo's read loop, and its close then ends this read.
  EXPECT_EQ(read_to_end(fd->fd), "two");
}

// A member that answers without a length and closes (HTTP/1.0) ends the client's connection, and
// a client's half-close reaches the member with the reply still coming back.
TEST_F(ProxyFixture, TheEndOfEachDirectionIsPassedOnAsAHalfClose) {
  RecordingMember http("127.0.0.1", [](int fd) {
    std::string request;
    char c;
    while (request.find("\r\n\r\n") == std::string::npos && ::read(fd, &c, 1) == 1) request += c;
    write_all(fd, "HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\n\r\nclose-delimited body\n");
  });
  serve({http.endpoint()});
  // The response has no Content-Length, so curl knows the body is complete only when the
  // connection closes. If the proxy kept it open, curl would stop after 20 s with a non-zero exit
  // code.
  CommandSpec curl("/usr/bin/curl", {"-sS", "--http1.0", "--max-time", "20",
                                     fmt::format("http://127.0.0.1:{}/", port)});
  const auto out = SystemRunner().run_sync(curl);
  EXPECT_EQ(out.exit_code, 0) << out.err;
  EXPECT_EQ(out.out, "close-delimited body\n");

  RecordingMember after_eof("127.0.0.1", [](int fd) {
    // Answers only after end of stream. Were the half-close not passed on, this read would run
    // into its limit and "<timeout>" would stand in the text, if an answer came at all.
    const std::string got = read_to_end(fd);
    write_all(fd, "got:" + got);
  });
  serve({after_eof.endpoint()});
  auto fd = dial(port);
  ASSERT_TRUE(fd);
  write_all(fd->fd, "ping");
  ::shutdown(fd->fd, SHUT_WR);
  EXPECT_EQ(read_to_end(fd->fd), "got:ping");
}

// An independent reader of the header: haproxy accepting the PROXY protocol answers each request
// with the source address and port it was told.
TEST_F(ProxyFixture, HaproxyAcceptingTheProtocolSeesTheRealClient) {
  const std::filesystem::path haproxy = "/usr/sbin/haproxy";
  if (!std::filesystem::exists(haproxy)) GTEST_SKIP() << "haproxy is not installed";
  const std::uint16_t member_port = vorn::testing::reserve_ports();
  // Removed after the reaper below has ended haproxy.
  const vorn::testing::TempDir dir("vorn-proxy-haproxy");
  const auto config = dir / "haproxy.cfg";
  std::ofstream(config) << fmt::format(
      "defaults\n"
      "  mode http\n"
      "  timeout connect 5s\n"
      "  timeout client 20s\n"
      "  timeout server 20s\n"
      "frontend member\n"
      "  bind 127.0.0.2:{} accept-proxy\n"
      "  http-request return status 200 content-type text/plain lf-string \"%[src]:%[src_port]\"\n",
      member_port);
  const std::string config_text = config.string();
  // The argument pointers refer into config_text, which therefore has to outlive the spawn. -db
  // keeps haproxy in the foreground, so the pid from the spawn is the process to end.
  char* argv[] = {const_cast<char*>("haproxy"), const_cast<char*>("-db"), const_cast<char*>("-f"),
                  const_cast<char*>(config_text.c_str()), nullptr};
  pid_t pid = 0;
  ASSERT_EQ(::posix_spawn(&pid, haproxy.c_str(), nullptr, nullptr, argv, environ), 0);
  // A destructor does the cleanup because a failing ASSERT returns from the middle of the test.
  struct Reap {
    pid_t pid;
    ~Reap() {
      ::kill(pid, SIGTERM);
      ::waitpid(pid, nullptr, 0);
    }
  } reap{pid};
  bool up = false;
  // A successful spawn does not mean that haproxy listens yet, so its port is tried for about 5 s.
  for (int i = 0; i < 500 && !up; ++i) {
    ProxyFd probe(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    auto sa = proxy_sockaddr("127.0.0.2", member_port);
    up = ::connect(probe.fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
    if (!up) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(up) << "haproxy did not start listening";

  serve({{*core::Ipv4Addr::parse("127.0.0.2"), member_port}});
  // -w appends curl's own address and port after the body, separated by a space, so one output
  // holds both views of the same connection.
  CommandSpec curl("/usr/bin/curl", {"-sS", "--max-time", "20", "-w", " %{local_ip}:%{local_port}",
                                     fmt::format("http://127.0.0.1:{}/", port)});
  const auto out = SystemRunner().run_sync(curl);
  ASSERT_EQ(out.exit_code, 0) << out.err;
  const auto space = out.out.find(' ');
  ASSERT_NE(space, std::string::npos) << out.out;
  EXPECT_EQ(out.out.substr(0, space), out.out.substr(space + 1));
  EXPECT_TRUE(out.out.starts_with("127.0.0.1:")) << out.out;
}

}  // namespace
}  // namespace vorn::net
