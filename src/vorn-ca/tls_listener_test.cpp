#include "vorn-ca/tls_listener.hpp"

#include <arpa/inet.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <fstream>
#include <iostream>
#include <thread>

#include "vorn-base/log/log_capture.hpp"
#include "vorn-ca/live_client.hpp"
#include "vorn-ca/ossl.hpp"
#include "vorn-ca/root.hpp"
#include "vorn-ca/testing/support.hpp"
#include "vorn-proto/proto/health.grpc.pb.h"

namespace vorn::ca {
namespace {

using core::NodeRole;
using grpc::health::v1::Health;
using grpc::health::v1::HealthCheckRequest;
using grpc::health::v1::HealthCheckResponse;
using logging::EventMatch;
using logging::Level;
using testing::identity_for;
using testing::run;

// Answers SERVING and remembers the CN of the caller's verified certificate.
class HealthService final : public Health::Service {
 public:
  explicit HealthService(std::shared_ptr<PeerRegistry> peers) : peers_(std::move(peers)) {}
  grpc::Status Check(grpc::ServerContext* context, const HealthCheckRequest*,
                     HealthCheckResponse* response) override {
    const auto chain = peers_->chain(context->peer());
    std::lock_guard lock(mutex_);
    last_caller_.clear();
    if (chain && !chain->empty()) {
      auto identity = PeerIdentity::from_certificate(chain->front());
      if (identity) last_caller_ = identity->node_id.str();
    }
    response->set_status(HealthCheckResponse::SERVING);
    return grpc::Status::OK;
  }
  std::string last_caller() const {
    std::lock_guard lock(mutex_);
    return last_caller_;
  }

 private:
  std::shared_ptr<PeerRegistry> peers_;
  mutable std::mutex mutex_;
  std::string last_caller_;
};

// A gRPC server behind a TlsListener on 127.0.0.1, run by two threads.
class Served {
 public:
  Served(NodeIdentity identity, bool mutual, TlsListenerLimits limits = {})
      : peers_(std::make_shared<PeerRegistry>()), service_(peers_) {
    live_ = LiveIdentity::create(std::move(identity));
    grpc::ServerBuilder builder;
    builder.RegisterService(&service_);
    server_ = builder.BuildAndStart();
    auto config = mutual ? live_server_config(live_) : live_anonymous_server_config(live_);
    listener_ = TlsListener::start(io_, "127.0.0.1", 0, config, server_.get(), peers_,
                                   ListenerLog::InternalServer, limits);
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  ~Served() {
    listener_->stop();
    server_->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(1));
    work_.reset();
    io_.stop();
    for (auto& t : threads_) t.join();
  }

  std::string target() const { return "127.0.0.1:" + std::to_string(listener_->port()); }
  std::uint16_t port() const { return listener_->port(); }
  void stop_listening() { listener_->stop(); }
  LiveIdentity& live() { return *live_; }
  const HealthService& service() const { return service_; }
  const PeerRegistry& peers() const { return *peers_; }

 private:
  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_ =
      boost::asio::make_work_guard(io_);
  std::shared_ptr<PeerRegistry> peers_;
  HealthService service_;
  std::unique_ptr<grpc::Server> server_;
  std::shared_ptr<LiveIdentity> live_;
  std::shared_ptr<TlsListener> listener_;
  std::vector<std::thread> threads_;
};

grpc::Status check(const std::shared_ptr<grpc::Channel>& channel) {
  auto stub = Health::NewStub(channel);
  grpc::ClientContext context;
  context.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(5));
  HealthCheckRequest request;
  HealthCheckResponse response;
  return stub->Check(&context, request, &response);
}

bool wait_for(const logging::ScopedCapture& capture, const EventMatch& match, std::size_t count,
              std::chrono::seconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (capture.count(match) < count) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// Files for the openssl tool.
struct ClientFiles {
  ClientFiles(const testing::TempDir& dir, const NodeIdentity& id, std::string_view name)
      : cert(dir.write(std::string(name) + ".crt", id.cert_pem)),
        key(dir.write(std::string(name) + ".key", id.key_pem)),
        ca(dir.write(std::string(name) + ".ca", id.ca_pem)) {}
  std::filesystem::path cert, key, ca;
};

std::string s_client(std::uint16_t port, const ClientFiles* client, const ClientFiles& trust,
                     std::string_view extra = "") {
  std::string command = fmt::format("openssl s_client -connect 127.0.0.1:{} -CAfile {} -alpn h2 {}",
                                    port, trust.ca.string(), extra);
  if (client != nullptr) {
    command += fmt::format(" -cert {} -key {}", client->cert.string(), client->key.string());
  }
  return run(command + " </dev/null").output;
}

std::string serial_of(const testing::TempDir& dir, std::string_view pem_or_output) {
  const auto file = dir.write("serial-input", pem_or_output);
  return run("openssl x509 -noout -serial -in " + file.string()).output;
}

TEST(TlsListener, ServesTheLiveIdentityAndSwapsItWithoutRestart) {
  const RootCa root = RootCa::generate("c");
  testing::TempDir dir;
  const NodeIdentity a = identity_for(root, NodeRole::Manager, "c");
  const NodeIdentity b = identity_for(root, NodeRole::Manager, "c");
  const NodeIdentity client = identity_for(root, NodeRole::Worker, "c");
  const ClientFiles client_files(dir, client, "client");
  logging::ScopedCapture capture;
  Served served(a, true);

  std::string out = s_client(served.port(), &client_files, client_files);
  EXPECT_NE(out.find("ALPN protocol: h2"), std::string::npos) << out;
  EXPECT_NE(out.find("Verify return code: 0 (ok)"), std::string::npos) << out;
  EXPECT_EQ(serial_of(dir, out), serial_of(dir, a.cert_pem));

  // A gRPC client on the live client configuration, dialled by IP.
  const auto live_client = LiveIdentity::create(client);
  const LiveClientConfig config = live_client_config(live_client);
  const auto channel = config.create_channel(served.target());
  const grpc::Status first = check(channel);
  ASSERT_TRUE(first.ok()) << first.error_message();
  EXPECT_EQ(served.service().last_caller(), PeerIdentity::from_pem(client.cert_pem)->node_id.str());

  const SwapSummary summary = served.live().swap(b);
  EXPECT_EQ(summary.role, NodeRole::Manager);
  out = s_client(served.port(), &client_files, client_files);
  EXPECT_EQ(serial_of(dir, out), serial_of(dir, b.cert_pem));
  EXPECT_TRUE(check(channel).ok());  // the open connection is unaffected

  NodeIdentity mismatched = identity_for(root, NodeRole::Manager, "c");
  mismatched.key_pem = a.key_pem;
  try {
    served.live().swap(mismatched);
    ADD_FAILURE() << "swapped";
  } catch (const TlsError& e) {
    EXPECT_EQ(e.side(), "identity");
  }
  out = s_client(served.port(), &client_files, client_files);
  EXPECT_EQ(serial_of(dir, out), serial_of(dir, b.cert_pem));

  out = s_client(served.port(), &client_files, client_files, "-tls1_2");
  EXPECT_NE(out.find("Cipher is ECDHE-ECDSA-AES256-GCM-SHA384"), std::string::npos) << out;

  // No client certificate: refused in the handshake, with the rotation hint naming the peer.
  s_client(served.port(), nullptr, client_files);
  EXPECT_TRUE(wait_for(capture,
                       {.level = Level::warn,
                        .target = "vorn_cluster::server",
                        .message_contains = "refused an internal TLS connection: the peer's "
                                            "certificate does not verify"},
                       1, std::chrono::seconds(5)));
  const auto warned = capture.matching({.level = Level::warn, .target = "vorn_cluster::server"});
  ASSERT_FALSE(warned.empty());
  EXPECT_TRUE(warned.front().field_text("peer")->starts_with("127.0.0.1:"));
}

TEST(TlsListener, ClientRefusesServersThatAreNotManagersOfItsCluster) {
  const RootCa root = RootCa::generate("c");
  const RootCa other = RootCa::generate("d");
  const NodeIdentity client = identity_for(root, NodeRole::Worker, "c");
  const auto live_client = LiveIdentity::create(client);
  auto clock = std::make_shared<ManualClock>(std::chrono::steady_clock::time_point(),
                                             std::chrono::system_clock::now());
  const LiveClientConfig config = live_client_config(live_client, "vorn-manager", clock);
  logging::ScopedCapture capture;
  const EventMatch any_diagnosis{.level = Level::warn, .target = "vorn_ca::live"};

  {
    Served worker(identity_for(root, NodeRole::Worker, "c"), false);
    EXPECT_FALSE(check(config.create_channel(worker.target())).ok());
    EXPECT_EQ(capture.count(any_diagnosis), 0U);  // a name mismatch is not diagnosed
  }
  {
    Served foreign(identity_for(other, NodeRole::Manager, "d"), false);
    const EventMatch different_cluster{
        .level = Level::warn,
        .target = "vorn_ca::live",
        .message_contains = "the peer presented a certificate for a different cluster",
        .fields = {{"peer_cluster_id", "d"}, {"cluster_id", "c"}}};
    EXPECT_FALSE(check(config.create_channel(foreign.target())).ok());
    EXPECT_EQ(capture.count(different_cluster), 1U);
    clock->advance(std::chrono::seconds(59));
    EXPECT_FALSE(check(config.create_channel(foreign.target())).ok());
    EXPECT_EQ(capture.count(different_cluster), 1U);
    clock->advance(std::chrono::seconds(1));
    EXPECT_FALSE(check(config.create_channel(foreign.target())).ok());
    EXPECT_EQ(capture.count(different_cluster), 2U);
  }
  {
    // Same cluster, a root this node does not trust: the rotation diagnosis.
    const RootCa rotated = RootCa::generate("c");
    Served stranger(identity_for(rotated, NodeRole::Manager, "c"), false);
    clock->advance(std::chrono::seconds(60));
    EXPECT_FALSE(check(config.create_channel(stranger.target())).ok());
    EXPECT_EQ(capture.count({.level = Level::warn,
                             .message_contains = "That is what a root CA rotation",
                             .fields = {{"cluster_id", "c"}}}),
              1U);
  }
  {
    // An expired manager certificate of this cluster: refused, not diagnosed.
    Served expired(identity_for(root, NodeRole::Manager, "c", Duration::from_seconds(60)), false);
    clock->advance(std::chrono::hours(24));
    const std::size_t before = capture.count(any_diagnosis);
    EXPECT_FALSE(check(config.create_channel(expired.target())).ok());
    EXPECT_EQ(capture.count(any_diagnosis), before);
  }
}

// A blocking TLS client bound to `source`, presenting `identity`; true when the handshake
// completes.
bool handshake_from(const char* source, std::uint16_t port, const NodeIdentity& identity) {
  // A server that closes the connection first fails the handshake; its write must not end the
  // process.
  ::signal(SIGPIPE, SIG_IGN);
  ossl::SslCtxPtr ctx(SSL_CTX_new(TLS_client_method()));
  const auto leaf = ossl::from_der(*first_certificate(identity.cert_pem));
  const auto key = *private_key(identity.key_pem);
  SSL_CTX_use_certificate(ctx.get(), leaf.get());
  SSL_CTX_use_PrivateKey(ctx.get(), key.get());
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in from{};
  from.sin_family = AF_INET;
  inet_pton(AF_INET, source, &from.sin_addr);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
  timeval timeout{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) == 0 &&
            ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0;
  if (ok) {
    ossl::SslPtr ssl(SSL_new(ctx.get()));
    SSL_set_fd(ssl.get(), fd);
    ok = SSL_connect(ssl.get()) == 1;
    // The server's refusal of our certificate shows only on the first read (TLS 1.3); an
    // accepted connection receives the gRPC server's settings frame.
    char byte;
    if (ok) ok = SSL_peek(ssl.get(), &byte, 1) > 0;
    ERR_clear_error();
  }
  ::close(fd);
  return ok;
}

int idle_connection(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
  EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
  return fd;
}

bool closed_by_server(int fd) {
  timeval timeout{15, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  char byte;
  return ::recv(fd, &byte, 1, 0) == 0;
}

TEST(TlsListener, IdleConnectionsCannotStarveOtherClients) {
  const RootCa root = RootCa::generate("c");
  const NodeIdentity client = identity_for(root, NodeRole::Worker, "c");
  logging::ScopedCapture capture("debug");
  Served served(identity_for(root, NodeRole::Manager, "c"), true);

  std::vector<int> idle;
  for (int i = 0; i < 300; ++i) idle.push_back(idle_connection(served.port()));
  // Beyond 16 per address, each newcomer takes the slot of its address's oldest silent one.
  EXPECT_TRUE(wait_for(capture,
                       {.level = Level::debug,
                        .message = "closing a connection that sent no ClientHello to free a TLS "
                                   "handshake slot",
                        .fields = {{"limit", "16"}}},
                       284, std::chrono::seconds(10)));
  // Another address is served meanwhile.
  EXPECT_TRUE(handshake_from("127.0.0.2", served.port(), client));

  // The 16 held connections time out after 10 s; the server closes every one of the 300.
  EXPECT_TRUE(wait_for(capture,
                       {.level = Level::debug,
                        .target = "vorn_cluster::server",
                        .message = "TLS handshake timed out",
                        .fields = {{"timeout", "10s"}}},
                       16, std::chrono::seconds(15)));
  std::size_t closed = 0;
  for (const int fd : idle) {
    closed += closed_by_server(fd) ? 1 : 0;
    ::close(fd);
  }
  EXPECT_EQ(closed, 300U);
  EXPECT_TRUE(handshake_from("127.0.0.1", served.port(), client));
}

TEST(TlsListener, ASwapToANewRootAcceptsClientsOfThatRoot) {
  const RootCa old_root = RootCa::generate("c");
  const RootCa new_root = RootCa::generate("c");
  const NodeIdentity old_client = identity_for(old_root, NodeRole::Worker, "c");
  const NodeIdentity new_client = identity_for(new_root, NodeRole::Worker, "c");
  Served served(identity_for(old_root, NodeRole::Manager, "c"), true);
  EXPECT_TRUE(handshake_from("127.0.0.1", served.port(), old_client));
  EXPECT_FALSE(handshake_from("127.0.0.1", served.port(), new_client));
  served.live().swap(identity_for(new_root, NodeRole::Manager, "c"));
  EXPECT_TRUE(handshake_from("127.0.0.1", served.port(), new_client));
  EXPECT_FALSE(handshake_from("127.0.0.1", served.port(), old_client));
}

// A client that has sent its ClientHello and then goes quiet. The hello is made into memory and
// written by hand: a client reading its socket could find the server's answer already there and
// finish its side of the handshake (TLS 1.3 needs nothing more from the server).
struct HelloOnly {
  explicit HelloOnly(std::uint16_t port) : ctx(SSL_CTX_new(TLS_client_method())) {
    fd = idle_connection(port);
    ssl.reset(SSL_new(ctx.get()));
    BIO* const out = BIO_new(BIO_s_mem());
    SSL_set_bio(ssl.get(), BIO_new(BIO_s_mem()), out);
    EXPECT_EQ(SSL_get_error(ssl.get(), SSL_connect(ssl.get())), SSL_ERROR_WANT_READ);
    char* hello = nullptr;
    const long size = BIO_get_mem_data(out, &hello);
    EXPECT_GT(size, 0);
    EXPECT_EQ(::send(fd, hello, static_cast<std::size_t>(size), 0), size);
    // The server's answer shows it has read the ClientHello.
    pollfd readable{fd, POLLIN, 0};
    EXPECT_EQ(::poll(&readable, 1, 5000), 1);
  }
  ~HelloOnly() { ::close(fd); }
  ossl::SslCtxPtr ctx;
  ossl::SslPtr ssl;
  int fd = -1;
};

TEST(TlsListener, AcceptingWaitsForASlotWhenEveryHandshakeIsPastItsClientHello) {
  const RootCa root = RootCa::generate("c");
  const NodeIdentity client = identity_for(root, NodeRole::Worker, "c");
  logging::ScopedCapture capture("debug");
  Served served(identity_for(root, NodeRole::Manager, "c"), true,
                TlsListenerLimits{.max_handshakes = 2,
                                  .max_handshakes_per_address = 16,
                                  .handshake_timeout = std::chrono::milliseconds(1500)});
  const HelloOnly first(served.port());
  const HelloOnly second(served.port());
  const auto start = std::chrono::steady_clock::now();
  // Both slots are held by handshakes under way until they time out; then this one is taken.
  // The first time-out frees the slot it needs; the other one may be logged a moment later.
  EXPECT_TRUE(handshake_from("127.0.0.2", served.port(), client));
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1000));
  EXPECT_GE(capture.count({.message = "TLS handshake timed out"}), 1U);
  EXPECT_TRUE(
      wait_for(capture, {.message = "TLS handshake timed out"}, 2, std::chrono::seconds(5)));
  EXPECT_EQ(capture.count({.message_contains = "sent no ClientHello"}), 0U);
}

// A connection from `source` that sends nothing.
int silent_connection(const std::string& source, std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in from{};
  from.sin_family = AF_INET;
  inet_pton(AF_INET, source.c_str(), &from.sin_addr);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from), 0);
  EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
  return fd;
}

TEST(TlsListener, SilentConnectionsGiveTheirSlotsToAValidPeer) {
  const RootCa root = RootCa::generate("c");
  const NodeIdentity client = identity_for(root, NodeRole::Worker, "c");
  logging::ScopedCapture capture("debug");
  // Without eviction the peer would wait a minute for a slot, far past its call's deadline.
  Served served(identity_for(root, NodeRole::Manager, "c"), true,
                TlsListenerLimits{.handshake_timeout = std::chrono::seconds(60)});
  // 1,000 silent connections from 64 addresses, under the per-address share.
  std::vector<int> silent;
  for (int i = 0; i < 1000; ++i) {
    silent.push_back(silent_connection(fmt::format("127.0.10.{}", 1 + i % 64), served.port()));
  }
  ASSERT_TRUE(wait_for(capture, {.message_contains = "sent no ClientHello"}, 1000 - 256,
                       std::chrono::seconds(30)));

  const auto live_client = LiveIdentity::create(client);
  const auto channel = live_client_config(live_client).create_channel(served.target());
  const auto start = std::chrono::steady_clock::now();
  const grpc::Status status = check(channel);
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(status.ok()) << status.error_message();
  std::cout << "[ measured ] a valid peer's call beside 1,000 silent connections took "
            << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms\n";
  EXPECT_EQ(served.service().last_caller(), PeerIdentity::from_pem(client.cert_pem)->node_id.str());
  for (const int fd : silent) ::close(fd);
}

// Whether the server has closed `fd` already (no waiting).
bool closed_already(int fd) {
  pollfd readable{fd, POLLIN, 0};
  if (::poll(&readable, 1, 0) != 1) return false;
  char byte;
  return ::recv(fd, &byte, 1, MSG_DONTWAIT) == 0;
}

TEST(TlsListener, SilentConnectionsFromOneAddressGiveWayToItsRealHandshakes) {
  const RootCa root = RootCa::generate("c");
  const NodeIdentity client = identity_for(root, NodeRole::Worker, "c");
  logging::ScopedCapture capture("debug");
  Served served(identity_for(root, NodeRole::Manager, "c"), true);
  // 100 silent connections a second from 127.0.0.1, held open by their client, for 6 s.
  std::atomic<bool> flooding{true};
  std::vector<int> silent;
  std::thread flood([&] {
    auto next = std::chrono::steady_clock::now();
    while (flooding) {
      silent.push_back(silent_connection("127.0.0.1", served.port()));
      next += std::chrono::milliseconds(10);
      std::this_thread::sleep_until(next);
    }
  });
  // Real handshakes from the same address, spread over the flood once its share is full.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  int succeeded = 0;
  for (int i = 0; i < 12; ++i) {
    succeeded += handshake_from("127.0.0.1", served.port(), client) ? 1 : 0;
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
  }
  flooding = false;
  flood.join();
  EXPECT_EQ(succeeded, 12);
  EXPECT_GT(silent.size(), 500U);
  // Every silent connection but the newest 16 was closed to make room.
  const std::size_t evicted = silent.size() - 16;
  EXPECT_TRUE(wait_for(capture,
                       {.message = "closing a connection that sent no ClientHello to free a TLS "
                                   "handshake slot",
                        .fields = {{"limit", "16"}}},
                       evicted, std::chrono::seconds(5)));
  std::size_t closed = 0;
  for (const int fd : silent) closed += closed_already(fd) ? 1 : 0;
  EXPECT_GE(closed, evicted);
  EXPECT_EQ(capture.count({.message_contains = "too many TLS handshakes in progress"}), 0U);
  for (const int fd : silent) ::close(fd);
}

TEST(TlsListener, AnAddressWhoseHandshakesAreAllPastTheirClientHelloTurnsNewcomersAway) {
  const RootCa root = RootCa::generate("c");
  logging::ScopedCapture capture("debug");
  Served served(identity_for(root, NodeRole::Manager, "c"), true,
                TlsListenerLimits{.max_handshakes_per_address = 2});
  const HelloOnly first(served.port());
  const HelloOnly second(served.port());
  const int newcomer = silent_connection("127.0.0.1", served.port());
  EXPECT_TRUE(closed_by_server(newcomer));
  ::close(newcomer);
  EXPECT_EQ(capture.count({.message = "closing a connection: too many TLS handshakes in progress "
                                      "from its address",
                           .fields = {{"limit", "2"}}}),
            1U);
  // The handshakes under way keep their connections.
  EXPECT_FALSE(closed_already(first.fd));
  EXPECT_FALSE(closed_already(second.fd));
  EXPECT_EQ(capture.count({.message_contains = "sent no ClientHello"}), 0U);
}

// The resident set of this process, in bytes.
std::size_t resident_bytes() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("VmRSS:")) return std::stoull(line.substr(6)) * 1024;
  }
  return 0;
}

TEST(TlsListener, AnOversizedMessageIsRefusedFromItsLengthPrefix) {
  const RootCa root = RootCa::generate("c");
  logging::ScopedCapture capture("debug");
  Served served(identity_for(root, NodeRole::Manager, "c"), false);
  const std::size_t before = resident_bytes();

  // 16 anonymous clients at once, each declaring 256 MiB and sending what the initial windows
  // allow; gRPC would widen the windows for the whole message and hold it.
  EXPECT_EQ(testing::send_oversized_messages(served.port(), 16, 256U << 20, 60000), 16U);
  const std::size_t after = resident_bytes();
  std::cout << "[ measured ] resident set before " << (before >> 20) << " MiB, after 16 oversized "
            << "messages " << (after >> 20) << " MiB\n";
  EXPECT_LT(after, before + (64U << 20));
  EXPECT_EQ(
      capture.count({.message = "closing a connection: its client sent what the server does "
                                "not take",
                     .fields = {{"reason", "stream 1 declared a message of 268435456 bytes"}}}),
      16U);
}

TEST(TlsListener, BootstrapListenerLogsItsOwnLines) {
  const RootCa root = RootCa::generate("c");
  logging::ScopedCapture capture("debug");
  const auto live = LiveIdentity::create(identity_for(root, NodeRole::Manager, "c"));
  boost::asio::io_context io;
  auto peers = std::make_shared<PeerRegistry>();
  HealthService service(peers);
  grpc::ServerBuilder builder;
  builder.RegisterService(&service);
  auto server = builder.BuildAndStart();
  auto listener = TlsListener::start(io, "127.0.0.1", 0, live_anonymous_server_config(live),
                                     server.get(), peers, ListenerLog::NodeCaBootstrap);
  std::thread runner([&] { io.run(); });
  // A plain-text client.
  const int fd = idle_connection(listener->port());
  ASSERT_EQ(::send(fd, "GET / HTTP/1.1\r\n\r\n", 18, 0), 18);
  EXPECT_TRUE(wait_for(capture,
                       {.level = Level::debug,
                        .target = "vornd::cluster::async_stream",
                        .message = "NodeCA bootstrap handshake failed"},
                       1, std::chrono::seconds(5)));
  ::close(fd);
  listener->stop();
  server->Shutdown();
  io.stop();
  runner.join();
}

TEST(TlsListener, StopEndsAcceptingAndKeepsOpenConnections) {
  const RootCa root = RootCa::generate("c");
  const NodeIdentity client = identity_for(root, NodeRole::Worker, "c");
  logging::ScopedCapture capture("debug");
  auto served = std::make_unique<Served>(identity_for(root, NodeRole::Manager, "c"), true);
  const auto channel =
      live_client_config(LiveIdentity::create(client)).create_channel(served->target());
  ASSERT_TRUE(check(channel).ok());
  served->stop_listening();
  EXPECT_TRUE(wait_for(
      capture,
      {.level = Level::debug, .message = "internal gRPC server stopped; ending the accept loop"}, 1,
      std::chrono::seconds(5)));
  EXPECT_FALSE(handshake_from("127.0.0.1", served->port(), client));
  EXPECT_TRUE(check(channel).ok());  // the connection made before still serves
}

TEST(PeerRegistryTest, OnlyTheSettingPumpErasesAnEntry) {
  PeerRegistry registry;
  const auto old_ticket = registry.set(7, {"old"});
  const auto new_ticket = registry.set(7, {"new"});  // descriptor 7 reused
  registry.erase(7, old_ticket);
  ASSERT_TRUE(registry.chain("fd:7").has_value());
  EXPECT_EQ(registry.chain("fd:7")->front(), "new");
  registry.erase(7, new_ticket);
  EXPECT_FALSE(registry.chain("fd:7").has_value());
}

TEST(CertificateRejection, RecognisesRefusedCertificatesOnly) {
  EXPECT_TRUE(
      is_certificate_rejection(ERR_PACK(ERR_LIB_SSL, 0, SSL_R_PEER_DID_NOT_RETURN_A_CERTIFICATE)));
  EXPECT_TRUE(is_certificate_rejection(ERR_PACK(ERR_LIB_SSL, 0, SSL_R_CERTIFICATE_VERIFY_FAILED)));
  EXPECT_FALSE(is_certificate_rejection(ERR_PACK(ERR_LIB_SSL, 0, SSL_R_WRONG_VERSION_NUMBER)));
  EXPECT_TRUE(is_certificate_rejection(std::string_view("InvalidCertificate(UnknownIssuer)")));
  EXPECT_FALSE(is_certificate_rejection(std::string_view("connection reset")));
}

}  // namespace
}  // namespace vorn::ca
