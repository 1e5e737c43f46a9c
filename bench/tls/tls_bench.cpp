// Full mutual-TLS handshakes per second and unary gRPC calls per second: the TlsListener (live
// identity per handshake, socket pair and pump into a port-less gRPC server) against the
// reference points `openssl s_server` and gRPC's own TLS server, on loopback with the same
// certificates.
//
// BM_HandshakeLatencyListener: one client's full handshakes one after another, with 0 and then
// 1,000 silent connections (opened from 64 loopback addresses, never sending a byte) held open
// against the same listener: handshakes per second and the p99 of one handshake, in one run. The
// aim is a p99 beside the silent connections within twice the one without. A handshake is given
// 20 s at most, and the set stops after 60 s ("completed" says how many finished).
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <grpcpp/grpcpp.h>
#include <grpcpp/security/server_credentials.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <signal.h>
#include <stdio.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "vorn-ca/csr.hpp"
#include "vorn-ca/live_client.hpp"
#include "vorn-ca/root.hpp"
#include "vorn-ca/tls_listener.hpp"
#include "vorn-proto/proto/health.grpc.pb.h"

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using grpc::health::v1::Health;
using grpc::health::v1::HealthCheckRequest;
using grpc::health::v1::HealthCheckResponse;
using vorn::ca::NodeIdentity;
using vorn::core::NodeRole;

class HealthService final : public Health::Service {
  // Answers without reading the request, so the unary benchmarks measure mostly the connection and
  // the gRPC layers. Both servers register the same instance.
  grpc::Status Check(grpc::ServerContext*, const HealthCheckRequest*,
                     HealthCheckResponse* response) override {
    response->set_status(HealthCheckResponse::SERVING);
    return grpc::Status::OK;
  }
};

// Makes a fresh key pair and has `root` sign its request for a random node id, valid for 86,400
// seconds, which is one day. Both identities come from one root, so each side can verify the
// other.
NodeIdentity issue(const vorn::ca::RootCa& root, NodeRole role) {
  const auto pair = vorn::ca::NodeKeyPair::generate();
  const std::string cert = root.sign_node_csr(pair.csr_der(), vorn::core::Id::generate(), role,
                                              "bench", vorn::Duration::from_seconds(86400));
  return NodeIdentity{pair.key_pem(), cert, root.cert_pem()};
}

// Certificates on disk for the openssl tool, a listener and gRPC's own TLS server.
class World {
 public:
  // Built by the first benchmark that asks, and shared by all later ones. Initialisation of a
  // local static is thread-safe, so callers on several threads get the same finished object.
  static World& get() {
    static World world;
    return world;
  }

  std::uint16_t listener_port() const { return listener_->port(); }
  const std::string& grpc_tls_target() const { return grpc_tls_target_; }
  const fs::path& dir() const { return dir_; }
  const NodeIdentity& server() const { return server_; }
  const NodeIdentity& client() const { return client_; }

  std::shared_ptr<grpc::Channel> listener_channel() const {
    return client_config_->create_channel("127.0.0.1:" + std::to_string(listener_->port()));
  }
  std::shared_ptr<grpc::Channel> grpc_tls_channel() const {
    grpc::SslCredentialsOptions options;
    options.pem_root_certs = client_.ca_pem;
    options.pem_private_key = client_.key_pem;
    options.pem_cert_chain = client_.cert_pem;
    grpc::ChannelArguments args;
    // The target is an IP address, so the server's certificate is checked against this name
    // instead.
    args.SetSslTargetNameOverride("vorn-manager");
    // Keeps this channel's connections to itself instead of drawing on the pool that channels in
    // the process share.
    args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
    return grpc::CreateCustomChannel(grpc_tls_target_, grpc::SslCredentials(options), args);
  }

 private:
  // The guard keeps io_.run() from returning while no handler is pending; without it the threads
  // started below could end early.
  World() : work_(asio::make_work_guard(io_)) {
    const vorn::ca::RootCa root = vorn::ca::RootCa::generate("bench");
    server_ = issue(root, NodeRole::Manager);
    client_ = issue(root, NodeRole::Worker);
    // The process id keeps the directories of runs at the same time apart.
    dir_ = fs::temp_directory_path() / ("vorn-bench-tls-" + std::to_string(::getpid()));
    fs::create_directories(dir_);
    write("server.crt", server_.cert_pem);
    write("server.key", server_.key_pem);
    write("client.crt", client_.cert_pem);
    write("client.key", client_.key_pem);
    write("ca.crt", root.cert_pem());

    const auto live = vorn::ca::LiveIdentity::create(server_);
    grpc::ServerBuilder builder;
    builder.RegisterService(&service_);
    // No port is added to this server, so its connections come through the listener, which gets a
    // pointer to it. It must therefore be running before the listener starts and outlast it.
    listener_server_ = builder.BuildAndStart();
    peers_ = std::make_shared<vorn::ca::PeerRegistry>();
    // Port 0 lets the system choose a free port; listener_port() asks the listener which one it
    // got.
    listener_ = vorn::ca::TlsListener::start(
        io_, "127.0.0.1", 0, vorn::ca::live_server_config(live), listener_server_.get(), peers_,
        vorn::ca::ListenerLog::InternalServer);
    // Half the hardware threads, leaving the rest to the clients on the same machine, but at least
    // two: 16 give 8, while 2, or 0 for an unknown count, give 2.
    const unsigned threads = std::max(2U, std::thread::hardware_concurrency() / 2);
    for (unsigned i = 0; i < threads; ++i) threads_.emplace_back([this] { io_.run(); });

    client_config_ = std::make_unique<vorn::ca::LiveClientConfig>(
        vorn::ca::live_client_config(vorn::ca::LiveIdentity::create(client_)));

    // Demands and verifies a client certificate, so the reference server does mutual TLS as well.
    grpc::SslServerCredentialsOptions tls(
        GRPC_SSL_REQUEST_AND_REQUIRE_CLIENT_CERTIFICATE_AND_VERIFY);
    tls.pem_root_certs = root.cert_pem();
    tls.pem_key_cert_pairs.push_back({server_.key_pem, server_.cert_pem});
    grpc::ServerBuilder tls_builder;
    int port = 0;
    tls_builder.AddListeningPort("127.0.0.1:0", grpc::SslServerCredentials(tls), &port);
    tls_builder.RegisterService(&service_);
    grpc_tls_server_ = tls_builder.BuildAndStart();
    // BuildAndStart fills in `port`, so the target can't be put together before that call.
    grpc_tls_target_ = "127.0.0.1:" + std::to_string(port);
  }

  // The listener stops first, so that nothing new reaches the server behind it. The threads must
  // be joined here, since destroying a joinable std::thread ends the process, and they use io_,
  // which has to be alive until then.
  ~World() {
    listener_->stop();
    listener_server_->Shutdown();
    grpc_tls_server_->Shutdown();
    work_.reset();
    io_.stop();
    for (auto& t : threads_) t.join();
    // With an error code, a directory that can't be removed is left behind instead of an exception
    // leaving the destructor.
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  void write(const std::string& name, const std::string& text) const {
    // The temporary stream closes at the end of the statement, so the file is complete before any
    // openssl process opens it.
    std::ofstream(dir_ / name) << text;
  }

  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::vector<std::thread> threads_;
  NodeIdentity server_;
  NodeIdentity client_;
  fs::path dir_;
  // gRPC doesn't take ownership of a registered service. It is declared ahead of both servers so
  // that it is destroyed after them.
  HealthService service_;
  std::unique_ptr<grpc::Server> listener_server_;
  std::shared_ptr<vorn::ca::PeerRegistry> peers_;
  std::shared_ptr<vorn::ca::TlsListener> listener_;
  std::unique_ptr<vorn::ca::LiveClientConfig> client_config_;
  std::unique_ptr<grpc::Server> grpc_tls_server_;
  std::string grpc_tls_target_;
};

// Returns what the command printed, with standard error mixed in, once it has closed its output.
// The result is empty when the pipe can't be opened.
std::string run(const std::string& command) {
  std::string out;
  FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
  if (pipe == nullptr) return out;
  char buffer[4096];
  while (std::size_t n = fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
  ::pclose(pipe);
  return out;
}

// `openssl s_time -new` against a port for a few seconds: full handshakes per second.
double s_time(std::uint16_t port, int seconds) {
  const World& w = World::get();
  const std::string out =
      run("openssl s_time -connect 127.0.0.1:" + std::to_string(port) + " -new -time " +
          std::to_string(seconds) + " -cert " + (w.dir() / "client.crt").string() + " -key " +
          (w.dir() / "client.key").string() + " -CAfile " + (w.dir() / "ca.crt").string());
  // "1234 connections in 5.01s; 246.31 connections/user sec, ..." and the real-time line
  // "1234 connections in 5 real seconds, ..."
  std::smatch match;
  // The line with "user sec" divides by the client's CPU time, so only the wall-clock line is
  // matched: 1234 connections in 5 real seconds give 246.8. When no such line is printed, for
  // instance because openssl is not installed, the result is 0.
  static const std::regex real(R"((\d+) connections in (\d+) real seconds)");
  if (std::regex_search(out, match, real)) {
    return std::stod(match[1]) / std::stod(match[2]);
  }
  return 0;
}

void BM_HandshakesListener(benchmark::State& state) {
  const World& w = World::get();
  // The figure is the counter; the benchmark's own time only shows how long the three-second
  // openssl run took.
  for (auto _ : state) state.counters["handshakes_per_s"] = s_time(w.listener_port(), 3);
}

void BM_HandshakesOpensslServer(benchmark::State& state) {
  const World& w = World::get();
  // Gives a port from 20000 to 39999 that differs between most processes: process id 54321 leaves
  // 14321, so port 34321.
  const std::uint16_t port = 20000 + static_cast<std::uint16_t>(::getpid() % 20000);
  // `exec` replaces the shell with openssl, so the signal sent to the child at the end reaches the
  // server itself. `-Verify` makes a client certificate mandatory, as on the listener.
  const std::string command =
      "exec openssl s_server -quiet -accept 127.0.0.1:" + std::to_string(port) + " -cert " +
      (w.dir() / "server.crt").string() + " -key " + (w.dir() / "server.key").string() +
      " -CAfile " + (w.dir() / "ca.crt").string() +
      " -Verify 1 -naccept 1000000 -no_ticket >/dev/null 2>&1";
  // The command is built before the fork because World's threads are already running: a child
  // forked from a threaded process should do no more than exec or exit, as another thread may have
  // held the allocator's lock.
  const pid_t child = ::fork();
  if (child == 0) {
    ::execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::sleep(1);
  // The one-second sleep before this gives openssl time to load its files and listen.
  for (auto _ : state) state.counters["handshakes_per_s"] = s_time(port, 3);
  ::kill(child, SIGTERM);
  ::waitpid(child, nullptr, 0);
}

void unary_calls(benchmark::State& state, const std::shared_ptr<grpc::Channel>& channel) {
  // Each benchmark thread makes its own stub over the shared channel.
  auto stub = Health::NewStub(channel);
  for (auto _ : state) {
    // A ClientContext serves a single call and can't be reused, so its construction is part of
    // each measured call.
    grpc::ClientContext context;
    HealthCheckRequest request;
    HealthCheckResponse response;
    const grpc::Status status = stub->Check(&context, request, &response);
    if (!status.ok()) state.SkipWithError(status.error_message().c_str());
  }
  // Each thread reports its own iterations, and the library adds them up over the threads.
  state.SetItemsProcessed(state.iterations());
}

// One channel shared by all callers, as a connection pool would.
void BM_UnaryListener(benchmark::State& state) {
  // The first thread creates the channel and the others wait for it; the 64-thread run reuses the
  // one from the single-thread run. World is complete before the channel is, so at exit the
  // channel is destroyed first, while its server is still there.
  static const auto channel = World::get().listener_channel();
  unary_calls(state, channel);
}

void BM_UnaryGrpcTls(benchmark::State& state) {
  static const auto channel = World::get().grpc_tls_channel();
  unary_calls(state, channel);
}

// A client context with the client identity, verifying the server against the root.
SSL_CTX* client_context(const NodeIdentity& id) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  // A memory BIO reads straight from the identity's string without copying it, so `id` must stay
  // alive until the parsing is done.
  BIO* cert_bio = BIO_new_mem_buf(id.cert_pem.data(), static_cast<int>(id.cert_pem.size()));
  X509* cert = PEM_read_bio_X509(cert_bio, nullptr, nullptr, nullptr);
  BIO_free(cert_bio);
  BIO* key_bio = BIO_new_mem_buf(id.key_pem.data(), static_cast<int>(id.key_pem.size()));
  EVP_PKEY* key = PEM_read_bio_PrivateKey(key_bio, nullptr, nullptr, nullptr);
  BIO_free(key_bio);
  BIO* ca_bio = BIO_new_mem_buf(id.ca_pem.data(), static_cast<int>(id.ca_pem.size()));
  X509* ca = PEM_read_bio_X509(ca_bio, nullptr, nullptr, nullptr);
  BIO_free(ca_bio);
  // The context takes its own references to the certificate, the key and the root, so the local
  // ones are released below. The caller owns the returned context and frees it with SSL_CTX_free.
  SSL_CTX_use_certificate(ctx, cert);
  SSL_CTX_use_PrivateKey(ctx, key);
  X509_STORE_add_cert(SSL_CTX_get_cert_store(ctx), ca);
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  X509_free(cert);
  EVP_PKEY_free(key);
  X509_free(ca);
  return ctx;
}

// A TCP connection from `source` to the listener, or -1.
int connect_from(const char* source, std::uint16_t port, int timeout_s) {
  // Close-on-exec keeps these sockets out of the openssl processes other benchmarks start; an
  // inherited copy would hold a connection open after its close here.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  // Set before connecting, because on Linux the send timeout also bounds connect(). The limit
  // applies to each blocking call on the socket.
  const timeval limit{timeout_s, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  // The source port stays 0, so the system picks one when the address is bound.
  sockaddr_in from{};
  from.sin_family = AF_INET;
  ::inet_pton(AF_INET, source, &from.sin_addr);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  ::inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
  // Binding before connecting is what fixes the source address the listener sees. If either call
  // fails, the descriptor is closed here, so a caller owns one only when the result is not -1.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
      ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// One full handshake; false when it failed or took longer than the socket's limit.
bool handshake(SSL_CTX* ctx, std::uint16_t port) {
  const int fd = connect_from("127.0.0.1", port, 20);
  if (fd < 0) return false;
  // A new SSL object with no earlier session set on it, so nothing is resumed and the handshake is
  // a full one.
  SSL* ssl = SSL_new(ctx);
  SSL_set_fd(ssl, fd);
  SSL_set_tlsext_host_name(ssl, "vorn-manager");
  const bool ok = SSL_connect(ssl) == 1;
  // Sends the closing alert without waiting for the peer's. SSL_free doesn't close a descriptor
  // given through SSL_set_fd, hence the separate close after it.
  SSL_shutdown(ssl);
  SSL_free(ssl);
  ::close(fd);
  // The error queue belongs to the thread and outlives the SSL object. Clearing it keeps a failed
  // handshake's errors from being taken for those of the next.
  ERR_clear_error();
  return ok;
}

// range(0) silent connections held while one client handshakes.
void BM_HandshakeLatencyListener(benchmark::State& state) {
  const World& w = World::get();
  const auto silent_count = static_cast<int>(state.range(0));
  std::vector<int> silent;
  for (int i = 0; i < silent_count; ++i) {
    const std::string source = "127.0.1." + std::to_string(2 + i % 64);
    const int fd = connect_from(source.c_str(), w.listener_port(), 5);
    // A connection that could not be opened is left out, and "silent_held" shows how many there
    // really were.
    if (fd >= 0) silent.push_back(fd);
  }
  // Let the listener take them all in before the first measured handshake.
  if (!silent.empty()) std::this_thread::sleep_for(std::chrono::seconds(1));
  // One context serves all handshakes, so parsing the certificates is not in the measured
  // latencies.
  SSL_CTX* ctx = client_context(w.client());
  constexpr int kHandshakes = 200;
  std::vector<double> latencies;
  int failed = 0;
  for (auto _ : state) {
    const auto set_started = std::chrono::steady_clock::now();
    for (int i = 0; i < kHandshakes; ++i) {
      const auto started = std::chrono::steady_clock::now();
      if (!handshake(ctx, w.listener_port())) ++failed;
      const std::chrono::duration<double> took = std::chrono::steady_clock::now() - started;
      // Failed handshakes keep their time in the set, so timeouts show in the p99 and in the rate.
      latencies.push_back(took.count());
      // Checked after each handshake, so there is at least one latency to index below, and the
      // last handshake may run past the 60 seconds.
      if (std::chrono::steady_clock::now() - set_started > std::chrono::seconds(60)) break;
    }
  }
  SSL_CTX_free(ctx);
  // The silent connections must stay open until the last measured handshake is over.
  for (const int fd : silent) ::close(fd);
  std::sort(latencies.begin(), latencies.end());
  double total = 0;
  for (const double l : latencies) total += l;
  // For the full 200 latencies this is index 198, the second slowest; a set cut short at 50 gives
  // index 49, the slowest.
  const std::size_t p99 = std::min(latencies.size() - 1, latencies.size() * 99 / 100);
  state.counters["silent_held"] = static_cast<double>(silent.size());
  state.counters["completed"] = static_cast<double>(latencies.size()) - failed;
  state.counters["failed"] = failed;
  // Divides by the sum of the latencies, which leaves the bookkeeping between handshakes out.
  state.counters["handshakes_per_s"] = static_cast<double>(latencies.size()) / total;
  state.counters["p99_ms"] = latencies[p99] * 1000;
}

BENCHMARK(BM_HandshakesListener)->Iterations(1)->Unit(benchmark::kSecond);
// A single iteration already holds the whole set of up to 200 handshakes, so the library must not
// choose a count of its own.
BENCHMARK(BM_HandshakeLatencyListener)
    ->ArgName("silent")
    ->Arg(0)
    ->Arg(1000)
    ->Iterations(1)
    ->Unit(benchmark::kSecond);
BENCHMARK(BM_HandshakesOpensslServer)->Iterations(1)->Unit(benchmark::kSecond);
// Calls mostly wait for the server, so the rate is taken from wall-clock time; CPU time would make
// it look far higher.
BENCHMARK(BM_UnaryListener)->Threads(1)->Threads(64)->UseRealTime();
BENCHMARK(BM_UnaryGrpcTls)->Threads(1)->Threads(64)->UseRealTime();

}  // namespace
